#!/usr/bin/python3
"""A grown events store under the running proxy: how long prompts wait, how soon the file is back.

    python3 bench/store_scale.py [--bin BUILD/bin] [--before OLD/bin] [--rows 1000000]
                                 [--prompts 100] [--interval 0.1] [--rounds 1]

The agent keeps the newest 2,000 rows, but a file that once grew (a raised limit, an older
build) holds many more. For each build, events.db starts as the same file of --rows rows (one
copy made once per run), `qvnimbrel proxy` starts on it, and --prompts chat prompts go through
it one every --interval seconds on one kept-alive connection (bench/load_client, no warm-up
request, so the first prompt is the first insert into the grown file; the client is the one of
--bin). Printed per build: the
prompts' median, 90th percentile and slowest time, the seconds from the first prompt until the
table holds at most 2,001 rows, and the sizes of events.db and its journal once the proxy has
been idle for five seconds after that. nginx stands in for the vendor and the Engine, as in
bench/pipeline_load.py. Run it as root (the proxies run under a uid of their own); it takes the
ports lock first (bench/ports_lock.py) so that it never runs beside tests that bind the same ports.
"""

import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)
import upstream  # noqa: E402
from pipeline_load import VHOST, client, start_nginx  # noqa: E402
from transport_load import wait_port  # noqa: E402
from sandbox import free_port, terminate  # noqa: E402
from events_schema import EVENTS_SCHEMA  # noqa: E402
from ports_lock import hold_ports_lock  # noqa: E402


def grown_store(path, rows):
    """A store of `rows` rows of the size the proxy writes (a 140-character preview each)."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.executescript(EVENTS_SCHEMA)
    now = time.time() - rows
    preview = ("Please summarise the attached meeting notes in three short bullet points for the "
               "team, and keep the names of the people who spoke out of it, thanks. ")[:140]
    with db:
        db.executemany(
            "INSERT INTO events (ts, host, app, decision, tier, preview, event_id, findings, "
            "local_score, path) VALUES (?, 'api.openai.com', 'ChatGPT', 'allow', 'api', ?, ?, "
            "'', 0.01, '/v1/chat/completions')",
            ((now + i, preview, "evt-%032d" % i) for i in range(rows)))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def rows_in(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        return db.execute("SELECT count(*) FROM events").fetchone()[0]
    finally:
        db.close()


def size_mb(path):
    return os.path.getsize(path) / 1e6 if os.path.exists(path) else 0.0


def run_build(name, bin_dir, client_bin, seed, tmp, pki, up_port, engine_port, opts, uid):
    home = os.path.join(tmp, name)
    state = os.path.join(home, ".quorvel")
    os.makedirs(state, mode=0o700)
    with open(os.path.join(state, "tools.json"), "w") as f:
        f.write('{"unmonitored":[]}')
    db = os.path.join(state, "events.db")
    shutil.copyfile(seed, db)
    os.chmod(db, 0o600)
    for top, dirs, files in os.walk(home):
        os.lchown(top, uid, uid)
        for n in dirs + files:
            os.lchown(os.path.join(top, n), uid, uid)
    base = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "QVNIMBREL_"))}
    env = upstream.proxy_env(tmp, [VHOST], pki, base=dict(base, HOME=home, QUORVEL_API_KEY="k"))
    port = free_port()
    drop = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
    proxy = subprocess.Popen(drop + [os.path.join(bin_dir, "qvnimbrel"), "proxy", "--listen",
                                     "127.0.0.1:%d" % port, "--base-url",
                                     "http://127.0.0.1:%d/api/v1" % engine_port],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(port):
            raise RuntimeError("qvnimbrel proxy did not listen")
        started = time.monotonic()
        # As the proxy's user: the proxy serves its own user's connections only.
        argv = drop + client(client_bin, up_port, None, targets=port, interval=opts.interval,
                             requests=opts.prompts, warm=0, body_bytes=4096,
                             first_serial=2_000_000_000)
        prompts = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True)
        pruned = None
        while time.monotonic() - started < 300:
            if rows_in(db) <= 2001:
                pruned = time.monotonic() - started
                break
            time.sleep(0.1)
        out = prompts.communicate(timeout=120 + opts.prompts * opts.interval * 2)[0]
        got = {k: float(v) for k, v in (p.split("=", 1) for p in out.split())}
        time.sleep(5)
        return dict(got, pruned_s=pruned, db_mb=size_mb(db), wal_mb=size_mb(db + "-wal"),
                    rows=rows_in(db))
    finally:
        terminate(proxy, 10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--before", help="a bin directory of an earlier build to run beside")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--prompts", type=int, default=100)
    ap.add_argument("--interval", type=float, default=0.1)
    ap.add_argument("--rounds", type=int, default=1, help="each build in turn, this many times")
    opts = ap.parse_args()
    ports_lock = hold_ports_lock()  # noqa: F841 - held until the bench exits
    builds = [("after", os.path.abspath(opts.bin))]
    if opts.before:
        builds.append(("before", os.path.abspath(opts.before)))
    uid = 3950 + os.getpid() % 50
    tmp = tempfile.mkdtemp(prefix="qvn-bench-store-")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        pki = upstream.make_pki(os.path.join(tmp, "pki"), [VHOST])
        ngx, up_port, engine_port = start_nginx(tmp, pki)
        procs.append(ngx)
        seed = os.path.join(tmp, "seed.db")
        t0 = time.monotonic()
        grown_store(seed, opts.rows)
        print("a store of %d rows, %.0f MB, made in %.1f s" % (
            opts.rows, size_mb(seed), time.monotonic() - t0))
        results = []
        for r in range(opts.rounds):
            for name, bin_dir in builds:
                res = run_build("%s-%d" % (name, r), bin_dir, builds[0][1], seed, tmp, pki,
                                up_port, engine_port, opts, uid)
                results.append((name, res))
        print("load average %.2f %.2f %.2f" % os.getloadavg())
        print("%d prompts one every %.1f s into the grown store; ms, then seconds until at most "
              "2,001 rows, then MB once idle" % (opts.prompts, opts.interval))
        print("%-7s %8s %8s %9s %6s %10s %8s %8s %7s" % (
            "build", "p50", "p90", "slowest", "errors", "pruned s", "db MB", "wal MB", "rows"))
        for name, res in results:
            print("%-7s %8.2f %8.2f %9.1f %6d %10s %8.1f %8.1f %7d" % (
                name, res.get("p50_ms", 0), res.get("p90_ms", 0), res.get("max_ms", 0),
                res.get("errors", 0), "%.1f" % res["pruned_s"] if res["pruned_s"] else "-",
                res["db_mb"], res["wal_mb"], res["rows"]))
    finally:
        for p in procs:
            terminate(p, 10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
