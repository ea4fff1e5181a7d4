#!/usr/bin/env python3
"""Resident memory after a mixed load (a figure, never run by the tests).

  bench/http/idle_memory.py [path/to/kompasswerft] [requests-per-client=1000] [clients=64] [late-seconds]

Starts the binary (default: the release build) on loopback with SQLite, the
seeded content, a bootstrap admin, a 512 KiB static file and
TRUSTED_PROXIES=127.0.0.1, waits 20 s and reads its RSS (the idle figure).
Then `clients` threads on keep-alive connections send `requests-per-client`
requests each (at most for 300 s), a mix of health, the kept reads (halls, professions, questionnaire), the
static file, sign-ins and code entries with fresh names, codes and
forwarded addresses (each a new limiter key), and, with the admin's token,
/me, the staff list and room tickets; every 8 s, 1000 connections open,
send half a request head and close 3 s later, while the rest goes on. It
prints the RSS (and its anonymous part) at the end of the load and 30, 60
and 120 s after it, and whether the figure 60 s after is within 16 MiB of
the idle one; with `late-seconds` (960: past the limiter's 15-minute
windows) also the RSS that long after. Loopback only; the load is bounded
by its count and by 300 s.
"""
import json, os, socket, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402
from hostile import Server, root, rss_mib  # noqa: E402

binary = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(root, "build/release/kompasswerft")
hostile.binary = binary  # the server that Server starts
per_client = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 64
late = int(sys.argv[4]) if len(sys.argv) > 4 else None
MAX_LOAD_SECONDS = 300
ADMIN, PASSWORD = "bench-admin", "bench-password-1"
ALLOWANCE_MIB = 16


class Conn:
    """One keep-alive connection that reconnects when the server closes it."""

    def __init__(self, port):
        self.port, self.sock, self.buf = port, None, b""

    def send(self, method, path, headers=(), body=None):
        head = [f"{method} {path} HTTP/1.1", "Host: bench"] + [f"{k}: {v}" for k, v in headers]
        data = b""
        if body is not None:
            data = json.dumps(body).encode()
            head += ["Content-Type: application/json", f"Content-Length: {len(data)}"]
        raw = ("\r\n".join(head) + "\r\n\r\n").encode() + data
        for _ in range(2):
            try:
                if self.sock is None:
                    self.sock, self.buf = socket.create_connection(("127.0.0.1", self.port), timeout=30), b""
                self.sock.sendall(raw)
                return self.read()
            except OSError:
                self.close()
        return 0, b""

    def read(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("closed")
            self.buf += chunk
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        length = 0
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
            if k.strip().lower() == b"connection" and v.strip().lower() == b"close":
                self.sock.close()
                self.sock = None
        while len(rest) < length:
            if self.sock is None:
                raise OSError("closed")
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise OSError("closed")
            rest += chunk
        self.buf = rest[length:]
        return int(lines[0].split(b" ")[1]), rest[:length]

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


def worker(port, token, n, stop, counts):
    c = Conn(port)
    auth = [("Authorization", f"Bearer {token}")]
    for i in range(1, per_client + 1):
        if stop.is_set():
            break
        fresh = f"{n}-{i}"
        addr = [("X-Forwarded-For", f"10.{n}.{(i // 250) % 250}.{i % 250 + 1}")]
        step = i % 10
        if step == 0:
            status, _ = c.send("GET", "/api/health")
        elif step == 1:
            status, _ = c.send("GET", "/api/halls")
        elif step == 2:
            status, _ = c.send("GET", "/api/professions")
        elif step == 3:
            status, _ = c.send("GET", "/api/assessment/questionnaire")
        elif step == 4:
            status, _ = c.send("GET", "/app/big.bin")
        elif step == 5:
            status, _ = c.send("POST", "/api/auth/login", addr, {"username": f"nobody{fresh}", "password": "x"})
        elif step == 6:
            status, _ = c.send("POST", "/api/auth/redeem", addr,
                               {"code": f"Q{i % 9999999:07d}", "nickname": "Mia", "avatar_id": "c"})
        elif step == 7:
            status, _ = c.send("GET", "/api/auth/me", auth)
        elif step == 8:
            status, _ = c.send("GET", "/api/admin/users", auth)
        else:
            status, _ = c.send("POST", "/api/ws/ticket", auth)
        counts[status] = counts.get(status, 0) + 1
    c.close()


def half_heads(port, stop):
    while not stop.wait(5):
        socks = []
        for _ in range(1000):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: bench\r\nContent-Le")
                socks.append(s)
            except OSError:
                break
        stop.wait(3)
        for s in socks:
            s.close()


def rss_anon_mib(pid):
    return rss_mib(pid, "RssAnon")


def main():
    with tempfile.TemporaryDirectory(prefix="kw-idle-memory-") as work:
        web = os.path.join(work, "web")
        os.makedirs(web)
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write("<!doctype html><title>bench</title>")
        with open(os.path.join(web, "big.bin"), "wb") as f:
            f.write(os.urandom(512 * 1024))
        srv = Server(work, {"WEB_DIR": web, "CONTENT_DIR": os.path.join(root, "content"), "RUN_SEED": "1",
                            "BOOTSTRAP_ADMIN_USERNAME": ADMIN, "BOOTSTRAP_ADMIN_PASSWORD": PASSWORD})
        try:
            time.sleep(20)
            idle, idle_anon = rss_mib(srv.proc.pid), rss_anon_mib(srv.proc.pid)
            status, body = Conn(srv.port).send("POST", "/api/auth/login", [("X-Forwarded-For", "192.0.2.1")],
                                               {"username": ADMIN, "password": PASSWORD})
            if status != 200:
                raise SystemExit(f"admin sign-in answered {status}: {body[:200]!r}")
            token = json.loads(body)["token"]
            stop = threading.Event()
            counts = [dict() for _ in range(clients)]
            threads = [threading.Thread(target=worker, args=(srv.port, token, n, stop, counts[n]))
                       for n in range(clients)]
            heads = threading.Thread(target=half_heads, args=(srv.port, stop))
            peak = idle
            for t in threads:
                t.start()
            heads.start()
            t0 = time.monotonic()
            while any(t.is_alive() for t in threads) and time.monotonic() - t0 < MAX_LOAD_SECONDS:
                time.sleep(1)
                peak = max(peak, rss_mib(srv.proc.pid))
            took = time.monotonic() - t0
            stop.set()
            for t in threads + [heads]:
                t.join()
            end = rss_mib(srv.proc.pid)
            t1 = time.monotonic()
            after, anon = {}, {}
            for mark in (30, 60, 120) + ((late,) if late else ()):
                time.sleep(max(0, t1 + mark - time.monotonic()))
                after[mark], anon[mark] = rss_mib(srv.proc.pid), rss_anon_mib(srv.proc.pid)
            total = {}
            for c in counts:
                for k, v in c.items():
                    total[k] = total.get(k, 0) + v
        finally:
            srv.stop()
        answers = ", ".join(f"{k}: {v}" for k, v in sorted(total.items()))
        print(f"{binary}: "
              f"{sum(total.values())} requests in {took:.0f} s by {clients} clients ({answers})")
        print(f"RSS idle {idle:.1f} MiB, peak {peak:.1f}, end of load {end:.1f}, +30 s {after[30]:.1f}, "
              f"+60 s {after[60]:.1f}, +120 s {after[120]:.1f} MiB; anonymous: idle {idle_anon:.1f}, "
              f"+60 s {anon[60]:.1f}, +120 s {anon[120]:.1f} MiB")
        if late:
            print(f"RSS +{late} s {after[late]:.1f} MiB, anonymous {anon[late]:.1f} MiB")
        over = after[60] - idle
        print(f"60 s after the load: {over:+.1f} MiB over idle, "
              f"{'within' if over <= ALLOWANCE_MIB else 'NOT within'} {ALLOWANCE_MIB} MiB")


if __name__ == "__main__":
    main()
