#!/usr/bin/env python3
"""Figures for hostile clients and failing parts (never run by the tests).

  bench/http/hostile.py [path/to/kompasswerft]

Against the release binary on loopback:
  1. resident memory after 500 connections that declare a 1 MiB body and
     send one byte, and after they have closed;
  2. resident memory before, right after and 10 s after 192 sign-ins;
  3. with KW_TEST_PG_URL set (run under scripts/with-postgres.sh): health and
     static-file (100 KB) latency while every PostgreSQL process is stopped
     (SIGSTOP) and 32 sign-ins wait on it;
  4. time from SIGTERM to exit while a client trickles a body (default limits).
"""
import os, resource, signal, socket, subprocess, sys, tempfile, threading, time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/release/kompasswerft")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_mib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0


class Server:
    def __init__(self, work, env=None):
        self.port = free_port()
        e = {k: v for k, v in os.environ.items() if not k.startswith(("BOOTSTRAP_", "KOMPASSWERFT_LOG"))}
        e.update({"BIND_ADDR": f"127.0.0.1:{self.port}", "DATABASE_URL": f"sqlite:{work}/kw.db",
                  "SCENES_DIR": f"{work}/scenes", "NO_COLOR": "1", "PROGRESS_HMAC_SECRET": "bench",
                  "TRUSTED_PROXIES": "127.0.0.1"})
        e.update(env or {})
        self.log = open(f"{work}/server-{self.port}.log", "w")
        self.proc = subprocess.Popen([binary], cwd=work, env=e, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("server did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(60)


def request(port, raw, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(raw)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    finally:
        s.close()
    return int(head.split(b" ")[1]) if head else 0


def login_raw(name, address):
    body = ('{"username":"%s","password":"not the password"}' % name).encode()
    return (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"X-Forwarded-For: " + address.encode() + b"\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\nConnection: close\r\n\r\n" + body)


def declared_bodies(work):
    srv = Server(work)
    time.sleep(0.5)
    before = rss_mib(srv.proc.pid)
    socks = []
    for _ in range(500):
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 1048576\r\n\r\n{")
        socks.append(s)
    time.sleep(2)
    held = rss_mib(srv.proc.pid)
    for s in socks:
        s.close()
    time.sleep(2)
    after = rss_mib(srv.proc.pid)
    srv.stop()
    print(f"500 connections declaring 1 MiB: RSS {before:.0f} MiB before, {held:.0f} MiB while open, "
          f"{after:.0f} MiB after they closed")


def sign_ins(work):
    srv = Server(work)
    time.sleep(0.5)
    before = rss_mib(srv.proc.pid)
    names = [(f"nobody{i}", f"10.9.{i // 250}.{i % 250}") for i in range(192)]
    threads = []
    for chunk in range(16):
        part = names[chunk::16]
        t = threading.Thread(target=lambda p=part: [request(srv.port, login_raw(n, a)) for n, a in p])
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    right_after = rss_mib(srv.proc.pid)
    time.sleep(10)
    later = rss_mib(srv.proc.pid)
    srv.stop()
    print(f"192 sign-ins (16 at a time): RSS {before:.0f} MiB before, {right_after:.0f} MiB right after, "
          f"{later:.0f} MiB 10 s later")


def postgres_processes(url):
    # Every process of the test cluster: the postmaster (listening on the
    # URL's port) and its children.
    port = url.rsplit(":", 1)[1].split("/")[0]
    # The blank after the port keeps other clusters (port 5433 vs 54331) out.
    out = subprocess.run(["pgrep", "-f", f"postgres.*-p {port} "], capture_output=True, text=True).stdout.split()
    pids = set(int(p) for p in out)
    for pid in list(pids):
        kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
        pids.update(int(k) for k in kids)
    return sorted(pids)


def postgres_stopped(work):
    url = os.environ.get("KW_TEST_PG_URL")
    if not url:
        print("PostgreSQL stopped: skipped (run under scripts/with-postgres.sh)")
        return
    web = os.path.join(work, "web")
    os.makedirs(web, exist_ok=True)
    with open(os.path.join(web, "file.bin"), "wb") as f:
        f.write(os.urandom(100 * 1024))
    with open(os.path.join(web, "index.html"), "w") as f:  # the client mount needs its start page
        f.write("<!doctype html><title>bench</title>")
    srv = Server(work, {"DATABASE_URL": url, "WEB_DIR": web})
    time.sleep(1)
    pids = postgres_processes(url)
    if not pids:
        print("PostgreSQL stopped: no PostgreSQL processes found")
        srv.stop()
        return
    for p in pids:
        os.kill(p, signal.SIGSTOP)
    try:
        waiting = [threading.Thread(target=lambda i=i: request(srv.port, login_raw(f"admin{i}", f"10.8.0.{i}"), 60))
                   for i in range(32)]
        for t in waiting:
            t.daemon = True
            t.start()
        time.sleep(1)
        for what, raw in (("health", b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                          ("100 KB file", b"GET /app/file.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")):
            times = []
            for _ in range(20):
                t0 = time.monotonic()
                status = request(srv.port, raw)
                times.append((time.monotonic() - t0) * 1000)
            times.sort()
            print(f"PostgreSQL stopped, 32 sign-ins waiting: {what} status {status}, "
                  f"median {times[10]:.1f} ms, max {times[-1]:.1f} ms")
    finally:
        for p in pids:
            os.kill(p, signal.SIGCONT)
    srv.stop()


def trickle_stop(work):
    srv = Server(work)
    s = socket.create_connection(("127.0.0.1", srv.port))
    s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Content-Length: 100000\r\n\r\n{")
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            try:
                s.send(b" ")
            except OSError:
                return
            time.sleep(1)

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(1)
    t0 = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    srv.proc.wait(120)
    took = time.monotonic() - t0
    stop.set()
    t.join()
    s.close()
    print(f"SIGTERM to exit with a client trickling a body: {took:.1f} s")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="kw-hostile-") as work:
        declared_bodies(work)
        sign_ins(work)
        postgres_stopped(work)
        trickle_stop(work)
