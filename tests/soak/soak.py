#!/usr/bin/env python3
"""Soak of the real `qvnimbrel proxy` under faults (Python standard library, loopback only).

Many concurrent clients send prompts through the proxy to a loopback TLS vendor host while
the Engine answers, blocks, times out, resets, stalls and returns garbage in turn, the
vendor host resets and stalls, clients leave mid-body and mid-response, and a second
process reads events.db all along. At the end it checks that the proxy still serves, that
its memory and descriptor count came back near where they started, that every request that
reached a decision has exactly one event row, and that nothing that had to be held or
blocked reached the vendor host.

    soak.py [--duration SECONDS] [--clients N] [--report FILE]

Environment: QVN_BIN (the directory holding qvnimbrel), QVN_SUPPORT (tests/support).
Bounded: the load stops after --duration (default 150 s, at most 600 s), every request has
its own time limit, and every process started here is stopped by its pid.
"""
import argparse
import gzip
import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.environ.get("QVN_SUPPORT") or os.path.join(HERE, "..", "support")
sys.path.insert(0, SUPPORT)
import upstream  # noqa: E402
from proxy_client import read_response, tls_through  # noqa: E402
from sandbox import free_port  # noqa: E402

HOST = "api.openai.com"  # a host of the built-in vendor table
CARD = "4111 1111 1111 1111"
UID = 3977  # the proxy's own uid: its derived PAC and extension ports are its own

# What the Engine or the vendor host does, in turn; the rare 30-second Engine faults are
# mixed in by request number (see kind_of).
CYCLE = ["allow", "card", "block", "e_garbage", "allow", "c_midbody", "e_reset", "u_reset",
         "allow", "e_status", "card", "c_early", "block", "e_mismatch", "allow", "c_midresp",
         "e_garbage", "u_stall", "allow", "e_reset", "card", "c_midbody", "block", "e_status",
         "allow", "c_early", "z_card", "c_badgzip", "allow", "z_card"]
LATE_EVERY = 97
HELD = {"e_garbage", "e_reset", "e_status", "e_timeout", "e_stall"}
EXPECTED_DECISION = {"allow": "allow", "card": "redact", "z_card": "redact", "block": "block", "e_mismatch": "allow",
                     "u_reset": "allow", "u_stall": "allow", "c_midresp": "allow",
                     **{k: "hold" for k in HELD}}
NEVER_FORWARDED = HELD | {"block", "c_midbody", "c_badgzip"}
UNDECIDED = {"c_midbody", "c_badgzip"}


def kind_of(n):
    if n % LATE_EVERY == 0:
        return "e_timeout"
    if n % LATE_EVERY == LATE_EVERY // 2:
        return "e_stall"
    return CYCLE[n % len(CYCLE)]


def chat(rid, kind):
    text = "soak %06d %s: please summarise the attached meeting notes for the team" % (rid, kind)
    if kind in ("card", "z_card"):
        text += " and charge " + CARD
    return json.dumps({"model": "m", "messages": [{"role": "user", "content": text}]}).encode()


def target(rid, kind):
    return "/soak/%06d/%s/v1/chat/completions" % (rid, kind)


def request_head(rid, kind, length, encoding=None):
    extra = "Content-Encoding: %s\r\n" % encoding if encoding else ""
    return ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n%s"
            "Content-Length: %d\r\n\r\n" % (target(rid, kind), HOST, extra, length)).encode()


def check(cond, what, failures):
    if not cond:
        failures.append(what)


def proc_stats(pid):
    rss = hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = len(os.listdir("/proc/%d/task" % pid))
    return {"rss_kib": rss, "peak_rss_kib": hwm, "fds": fds, "threads": threads}


def wait_file(path, proc, timeout=15):
    deadline = time.time() + timeout
    while not os.path.exists(path):
        if proc.poll() is not None or time.time() > deadline:
            raise RuntimeError("helper did not start: " + path)
        time.sleep(0.02)
    with open(path) as f:
        return int(f.read())


def stop(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return proc.returncode if proc else None
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "killed"


class Soak:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="qvn-soak-")
        self.home = os.path.join(self.tmp, "home")
        self.state = os.path.join(self.home, ".quorvel")
        self.procs = {}
        self.outcomes = []
        self.lock = threading.Lock()
        self.counter = itertools.count(1)

    # ---- set-up ---------------------------------------------------------------------------
    def start(self):
        os.makedirs(self.state, mode=0o700)
        with open(os.path.join(self.state, "tools.json"), "w") as f:
            f.write('{"unmonitored":[]}')
        pki_dir = os.path.join(self.tmp, "pki")
        self.pki = upstream.make_pki(pki_dir, [HOST])
        env = dict(os.environ, QVN_SUPPORT=SUPPORT)
        self.record_path = os.path.join(self.tmp, "upstream.jsonl")
        self.engine_log = os.path.join(self.tmp, "engine.log")
        self.procs["upstream"] = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "soak_upstream.py"), pki_dir,
             os.path.join(self.tmp, "upstream.port"), self.record_path, HOST],
            env=env, stdout=subprocess.DEVNULL)
        self.upstream_port = wait_file(os.path.join(self.tmp, "upstream.port"), self.procs["upstream"])
        self.procs["engine"] = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "soak_engine.py"),
             os.path.join(self.tmp, "engine.port"), self.engine_log], env=env, stdout=subprocess.DEVNULL)
        engine_port = wait_file(os.path.join(self.tmp, "engine.port"), self.procs["engine"])

        base = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "QVNIMBREL_"))}
        base.update(HOME=self.home, QUORVEL_API_KEY="soak-key", QVNIMBREL_ON_ENGINE_UNREACHABLE="hold",
                    QVNIMBREL_LOG="warn")
        proxy_env = upstream.proxy_env(self.tmp, [HOST], self.pki, base=base)
        self.port = free_port()
        os.makedirs(os.path.join(self.tmp, "reader"))
        for root, dirs, files in os.walk(self.tmp):
            for name in dirs + files:
                os.lchown(os.path.join(root, name), UID, UID)
        os.chmod(self.tmp, 0o755)
        drop = ["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups"]
        self.proxy_log = open(os.path.join(self.tmp, "proxy.log"), "wb")
        self.procs["proxy"] = subprocess.Popen(
            drop + [os.path.join(os.environ["QVN_BIN"], "qvnimbrel"), "proxy", "--listen",
                    "127.0.0.1:%d" % self.port, "--base-url", "http://127.0.0.1:%d/api/v1" % engine_port],
            env=proxy_env, stdout=self.proxy_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 30
        while True:
            if self.procs["proxy"].poll() is not None or time.time() > deadline:
                raise RuntimeError("proxy did not start:\n" + self.proxy_output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        self.ca = os.path.join(self.home, ".mitmproxy", "mitmproxy-ca-cert.pem")
        self.reader_out = os.path.join(self.tmp, "reader", "rows.jsonl")
        self.reader_stop = os.path.join(self.tmp, "reader", "stop")
        self.procs["reader"] = subprocess.Popen(
            drop + [sys.executable, os.path.join(HERE, "events_reader.py"),
                    os.path.join(self.state, "events.db"), self.reader_out, "0.1", self.reader_stop],
            stdout=subprocess.DEVNULL)

    def proxy_output(self):
        self.proxy_log.flush()
        with open(os.path.join(self.tmp, "proxy.log"), "rb") as f:
            return f.read()[-4000:].decode(errors="replace")

    def close(self):
        for name in ("reader", "proxy", "engine", "upstream"):
            stop(self.procs.get(name))
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- one request -------------------------------------------------------------------
    def tunnel(self, timeout):
        # As the proxy's user: the proxy serves its own user's connections only.
        sock = tls_through(self.port, HOST, self.upstream_port, self.ca, timeout=timeout, uid=UID)
        sock.settimeout(timeout)
        return sock

    def one(self, rid, kind):
        body = chat(rid, kind)
        outcome = {"id": rid, "kind": kind, "status": None, "error": None}
        sock = None
        try:
            late = kind in ("e_timeout", "e_stall")
            sock = self.tunnel(50 if late else 20)
            if kind == "c_midbody":
                sock.sendall(request_head(rid, kind, len(body) + 4000) + body[: len(body) // 2])
                time.sleep(0.05)
                outcome["status"] = "left mid-body"
            elif kind == "c_early":
                sock.sendall(request_head(rid, kind, len(body)) + body)
                outcome["status"] = "left before the reply"
            elif kind == "c_midresp":
                sock.sendall(request_head(rid, kind, len(body)) + body)
                got = b""
                while len(got) < 200_000:
                    data = sock.recv(65536)
                    if not data:
                        break
                    got += data
                outcome["status"] = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else "no head"
                outcome["left_after"] = len(got)
            else:
                encoding = None
                if kind == "z_card":
                    body, encoding = gzip.compress(body), "gzip"
                elif kind == "c_badgzip":
                    body, encoding = gzip.compress(body)[:-12] + b"not gzip", "gzip"
                if kind == "u_stall":
                    sock.settimeout(3)
                sock.sendall(request_head(rid, kind, len(body), encoding) + body)
                try:
                    status, _, reply = read_response(sock)
                    outcome["status"] = status
                except socket.timeout:
                    if kind != "u_stall":
                        raise
                    outcome["status"] = "left while waiting"
        except (OSError, EOFError, RuntimeError, ValueError) as e:
            outcome["error"] = "%s: %s" % (type(e).__name__, e)
        finally:
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass
        with self.lock:
            self.outcomes.append(outcome)
        return outcome

    def client(self, deadline):
        while time.time() < deadline:
            rid = next(self.counter)
            self.one(rid, kind_of(rid))

    # ---- the run -------------------------------------------------------------------------
    def run(self):
        pid = self.procs["proxy"].pid
        report = {"duration_s": self.args.duration, "clients": self.args.clients}
        # Warm up (certificate cache, connection pools, store), then take the baseline.
        for _ in range(30):
            rid = next(self.counter)
            self.one(rid, "allow")
        time.sleep(2)
        report["baseline"] = proc_stats(pid)
        peak = dict(report["baseline"])

        started = time.time()
        deadline = started + self.args.duration
        threads = [threading.Thread(target=self.client, args=(deadline,), daemon=True)
                   for _ in range(self.args.clients)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            if self.procs["proxy"].poll() is not None:
                break
            stats = proc_stats(pid)
            for key in ("rss_kib", "fds", "threads"):
                peak[key] = max(peak[key], stats[key])
            time.sleep(1)
            if time.time() > deadline + 120:
                break
        for t in threads:
            t.join(1)
        report["load_seconds"] = round(time.time() - started, 1)
        report["peak"] = peak

        # Let the proxy settle: every client connection is closed now.
        time.sleep(5)
        failures = []
        alive = self.procs["proxy"].poll() is None
        check(alive, "the proxy died during the soak:\n" + self.proxy_output(), failures)
        if alive:
            report["end"] = proc_stats(pid)
            rid = next(self.counter)
            final = self.one(rid, "allow")
            check(final["status"] == 200, "the proxy does not serve at the end: %r" % final, failures)
        open(self.reader_stop, "w").close()
        try:
            self.procs["reader"].wait(30)
        except subprocess.TimeoutExpired:
            failures.append("the events reader did not finish")
        report["proxy_exit"] = stop(self.procs["proxy"], timeout=15)
        check(report["proxy_exit"] == 0, "the proxy did not stop cleanly on SIGTERM: %r"
              % report["proxy_exit"], failures)
        self.analyse(report, failures)
        return report, failures

    def analyse(self, report, failures):
        rows, reader_errors = [], []
        with open(self.reader_out) as f:
            for line in f:
                item = json.loads(line)
                (rows.append(item["row"]) if "row" in item else reader_errors.append(item["error"]))
        forwarded = {}
        with open(self.record_path) as f:
            for line in f:
                rec = json.loads(line)
                if rec["id"] != "-":
                    forwarded.setdefault(int(rec["id"]), []).append(rec)
        with open(self.engine_log) as f:
            engine_faults = sum(1 for line in f if line.split()[-1].startswith("e_") and
                                line.split()[-1] != "e_mismatch")
        by_id = {}
        ids_seen = sorted(r["id"] for r in rows)
        gaps = sum(b - a - 1 for a, b in zip(ids_seen, ids_seen[1:]) if b - a > 1)
        for r in rows:
            parts = (r["path"] or "").split("/")
            if len(parts) > 3 and parts[1] == "soak":
                by_id.setdefault(int(parts[2]), []).append(r)

        counts = {}
        lost, doubled, wrong, leaked = [], [], [], []
        client_errors = []
        for o in self.outcomes:
            rid, kind = o["id"], o["kind"]
            counts[kind] = counts.get(kind, 0) + 1
            got = by_id.get(rid, [])
            if len(got) > 1:
                doubled.append((rid, kind, got))
            reached_upstream = rid in forwarded
            answered = isinstance(o["status"], int)
            decided = reached_upstream or (answered and kind not in UNDECIDED)
            if o["error"] and kind not in ("c_early", "c_midbody", "u_reset"):
                client_errors.append(o)
            if decided and kind != "c_early" and len(got) != 1:
                lost.append((rid, kind, o, got))
            if kind == "c_early" and reached_upstream and len(got) != 1:
                lost.append((rid, kind, o, got))
            if kind in UNDECIDED and (got or reached_upstream):
                wrong.append((rid, kind, "a request without a whole body was decided or forwarded", got))
            if answered and kind == "c_badgzip" and o["status"] != 502:
                wrong.append((rid, kind, "status %r" % o["status"], o))
            want = EXPECTED_DECISION.get(kind)
            if got and want and got[0]["decision"] != want:
                wrong.append((rid, kind, "decision %s, expected %s" % (got[0]["decision"], want), o))
            if answered and kind in ("block",) and o["status"] != 403:
                wrong.append((rid, kind, "status %r" % o["status"], o))
            if answered and kind in HELD and o["status"] != 503:
                wrong.append((rid, kind, "status %r" % o["status"], o))
            if reached_upstream and (kind in NEVER_FORWARDED or
                                     any(r["decision"] in ("block", "hold") for r in got)):
                leaked.append((rid, kind, forwarded[rid]))
            if kind in ("card", "z_card") and any(CARD in rec["body"] for rec in forwarded.get(rid, [])):
                leaked.append((rid, kind, "the card reached the vendor host"))

        statuses = {}
        for o in self.outcomes:
            key = str(o["status"]) if o["status"] is not None else "error"
            statuses[key] = statuses.get(key, 0) + 1
        report.update({
            "requests": len(self.outcomes),
            "by_kind": counts,
            "client_statuses": statuses,
            "forwarded_to_vendor": sum(len(v) for v in forwarded.values()),
            "engine_faults_injected": engine_faults,
            "upstream_faults_injected": counts.get("u_reset", 0) + counts.get("u_stall", 0),
            "client_faults_injected": sum(counts.get(k, 0) for k in ("c_midbody", "c_early", "c_midresp")),
            "event_rows_read": len(rows),
            "event_id_gaps": gaps,
            "reader_errors": len(reader_errors),
            "events_lost": len(lost),
            "events_doubled": len(doubled),
            "wrong_outcomes": len(wrong),
            "forwarded_but_held_or_blocked": len(leaked),
            "client_errors": len(client_errors),
        })
        check(not lost, "decided requests without exactly one row: %r" % lost[:5], failures)
        check(not doubled, "requests with more than one row: %r" % doubled[:5], failures)
        check(not wrong, "wrong outcomes: %r" % wrong[:5], failures)
        check(not leaked, "held or blocked requests reached the vendor host: %r" % leaked[:5], failures)
        check(not client_errors, "requests the proxy failed to serve: %r" % client_errors[:5], failures)
        check(not reader_errors, "the second reader failed: %r" % reader_errors[:5], failures)
        end = report.get("end")
        if end:
            base = report["baseline"]
            # glibc keeps freed memory in its arenas; a leak grows with the load instead.
            rss_margin = max(64 * 1024, base["rss_kib"] // 2)
            check(end["rss_kib"] <= base["rss_kib"] + rss_margin,
                  "resident memory did not come back: %r -> %r" % (base, end), failures)
            check(end["fds"] <= base["fds"] + 8, "descriptors did not come back: %r -> %r"
                  % (base, end), failures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=150)
    parser.add_argument("--clients", type=int, default=24)
    parser.add_argument("--report")
    args = parser.parse_args()
    args.duration = min(max(args.duration, 5), 600)
    args.clients = min(max(args.clients, 1), 200)
    soak = Soak(args)
    try:
        soak.start()
        report, failures = soak.run()
    finally:
        soak.close()
    text = json.dumps(report, indent=2)
    print(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text + "\n")
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    print("soak: %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
