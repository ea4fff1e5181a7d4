#!/usr/bin/env python3
"""Resident memory while clients hang on one large answer (never run by the tests).

  bench/http/large_answer.py [server-binary ...]   (default build/release/kompasswerft)
  scripts/with-postgres.sh bench/http/large_answer.py ...   (the same on PostgreSQL)

Seeds a SQLite (or PostgreSQL) database with the bundled content and PROFESSIONS large
professions (a long description and a reward of many small values each),
so that GET /api/professions answers about 52 MiB. Each binary then serves
a copy of that database (the database itself on PostgreSQL), RUNS times, each run with a fresh server:

  1. idle: RSS a second after the start;
  2. one client reads the whole list (its length and SHA-256 are kept):
     one read is the highest RSS sampled meanwhile;
  3. CLIENTS clients ask for the list at once and read nothing until the
     server has used no CPU for a second: peak is the highest RSS sampled
     meanwhile, held the RSS at the end of that time; building is that time
     less the idle second, CPU the server's user and system time in it;
  4. they close: RSS once the server is idle again, and 5 s later;
  5. one client reads the whole list again, which must be the same bytes.

Each figure is the median of the runs with the spread (min-max).
"""
import hashlib, json, os, shutil, socket, sqlite3, statistics, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402  (its Server, rss_mib)

PROFESSIONS = int(os.environ.get("PROFESSIONS", "39"))
CLIENTS = int(os.environ.get("CLIENTS", "20"))
# The clients hang until the server has been idle for a second (every answer
# built and waiting on its socket), HANG seconds at most: the server gives
# up on a write after IO_TIMEOUT_SECS (30).
HANG = float(os.environ.get("HANG", "25"))
RUNS = int(os.environ.get("RUNS", "3"))
# Set by scripts/with-postgres.sh: the server reads PostgreSQL instead of SQLite.
PG_URL = os.environ.get("KW_TEST_PG_URL")
LIST = b"GET /api/professions HTTP/1.1\r\nHost: x\r\n\r\n"


def rows():
    words = ("Werkstück", "Ausbildung", "Schichtplan", "Prüfung", "Kundschaft", "Lötstelle", "Messprotokoll")
    for i in range(PROFESSIONS):
        description = " ".join(words[(i + k) % len(words)] + str(k) for k in range(80000))
        reward = [{"stufe": k, "punkte": k * 3 % 17, "abzeichen": f"a{i}-{k}"} for k in range(2500)]
        yield (f"zz-gross-{i:03d}", f"Großer Beruf {i}", description,
               '{"interest":["technik","handwerk"],"difficulty":3}', json.dumps(reward, ensure_ascii=False))


def seed(work):
    srv = hostile.Server(work, server_env())  # migrates and seeds the bundled content
    srv.stop()
    insert = "INSERT INTO professions (slug, title, description, stats, reward) VALUES "
    if PG_URL:
        # Dollar-quoted: none of the texts holds a dollar sign.
        with open(f"{work}/seed.sql", "w") as f:
            for r in rows():
                f.write(insert + "($t$" + "$t$, $t$".join(r[:3]) + f"$t$, '{r[3]}'::jsonb, $t${r[4]}$t$::jsonb);\n")
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", "-d", PG_URL, "-f", f"{work}/seed.sql"], check=True)
        return
    db = sqlite3.connect(f"{work}/kw.db")
    for r in rows():
        db.execute(insert + "(?, ?, ?, ?, ?)", r)
    db.commit()
    db.close()


def server_env():
    return {"DATABASE_URL": PG_URL} if PG_URL else {}


def read_list(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(LIST.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
    data = bytearray()
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], len(body), hashlib.sha256(body).hexdigest()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_idle(pid, limit, samples=None):
    """Samples RSS until the server has used no CPU for a second (or `limit` s)."""
    end = time.monotonic() + limit
    last, since = cpu_seconds(pid), time.monotonic()
    while time.monotonic() < end:
        if samples is not None:
            samples.append(hostile.rss_mib(pid))
        time.sleep(0.02)
        now = cpu_seconds(pid)
        if now - last > 0.02:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1:
            return


def one_run(binary, template):
    work = tempfile.mkdtemp(prefix="kw-large-")
    try:
        if not PG_URL:
            shutil.copy(f"{template}/kw.db", f"{work}/kw.db")
        hostile.binary = binary
        srv = hostile.Server(work, server_env())
        pid = srv.proc.pid
        time.sleep(1)
        idle = hostile.rss_mib(pid)
        one = []
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                one.append(hostile.rss_mib(pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        status, size, digest = read_list(srv.port)
        sampling.set()
        sampler.join()
        samples = []
        socks = []
        for _ in range(CLIENTS):
            s = socket.create_connection(("127.0.0.1", srv.port))
            socks.append(s)
        for s in socks:
            s.sendall(LIST)
        started, cpu = time.monotonic(), cpu_seconds(pid)
        wait_idle(pid, HANG, samples)
        hung = time.monotonic() - started
        cpu = cpu_seconds(pid) - cpu
        held = hostile.rss_mib(pid)
        for s in socks:
            s.close()
        wait_idle(pid, 30)
        after1 = hostile.rss_mib(pid)
        time.sleep(5)
        after5 = hostile.rss_mib(pid)
        status2, size2, digest2 = read_list(srv.port)
        srv.stop()
        if (status2, size2, digest2) != (status, size, digest):
            raise SystemExit(f"{binary}: the list changed between reads")
        return {"idle": idle, "one read": max(one), "peak": max(samples), "held": held, "after": after1, "after 5 s": after5,
                "hung": hung, "cpu": cpu, "bytes": size, "sha256": digest, "status": status.decode()}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def cell(values):
    return f"{statistics.median(values):.0f} ({min(values):.0f}-{max(values):.0f})"


def main():
    binaries = sys.argv[1:] or [os.path.join(hostile.root, "build/release/kompasswerft")]
    template = tempfile.mkdtemp(prefix="kw-large-seed-")
    try:
        hostile.binary = binaries[0]
        seed(template)
        print(time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), f"{os.cpu_count()} CPUs,",
              "PostgreSQL," if PG_URL else "SQLite,",
              f"{PROFESSIONS} large professions, {CLIENTS} clients hanging {HANG:g} s, {RUNS} runs")
        keys = ("idle", "one read", "peak", "held", "after", "after 5 s")
        print("| binary | list | " + " | ".join(f"RSS {k} MiB" for k in keys) + " | building s | CPU s |")
        print("|---|---|" + "---|" * (len(keys) + 2))
        digests = set()
        for b in binaries:
            runs = [one_run(b, template) for _ in range(RUNS)]
            digests.update(r["sha256"] for r in runs)
            size = runs[0]["bytes"] / (1 << 20)
            print(f"| {b} | {runs[0]['status']}, {size:.1f} MiB | " +
                  " | ".join(cell([r[k] for r in runs]) for k in keys) +
                  f" | {statistics.median(r['hung'] - 1 for r in runs):.1f}"
                  f" | {statistics.median(r['cpu'] for r in runs):.1f} |", flush=True)
        print("the same bytes from every binary" if len(digests) == 1 else f"DIFFERENT answers: {sorted(digests)}")
    finally:
        shutil.rmtree(template, ignore_errors=True)


if __name__ == "__main__":
    main()
