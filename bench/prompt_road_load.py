#!/usr/bin/python3
"""Large bodies and slow Engine answers on the prompt's road through `qvnimbrel proxy`.

    python3 bench/prompt_road_load.py [--bin BUILD/bin] [--before OLD/bin]
        [--budget-mib 64] [--large 8] [--large-mib 24]
        [--slow 8] [--slow-delay 10] [--quick 24] [--engine http https] [--only budget|slow]

Two runs per build (the builds of --bin and --before in turn, each on a fresh proxy):

- budget: QVNIMBREL_BODY_MEMORY_MIB=--budget-mib and --large concurrent chat prompts of
  --large-mib MiB each, the Engine allowing at once. Printed: each prompt's status and
  seconds, in the order they finished. Target: every one 200, the last within 20 s (two
  cores), under a 64 MiB budget with eight 24 MiB prompts.
- slow verdicts: an Engine (plain http://, then https://, or as --engine says) that answers
  the first --slow prompts after --slow-delay seconds, those prompts sent at once, then 0.5 s
  later --quick ordinary prompts, on a fresh proxy. Printed: the ordinary prompts' median and
  slowest seconds. Target: each under 2 s, http and https alike.

Runs on loopback in a temporary HOME with the fake Engine and the Python TLS upstream of
tests/support, the proxy under a uid of its own (run it as root); stops everything it started.
It takes the ports lock first (bench/ports_lock.py).
"""

import argparse
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
os.environ.setdefault("QVN_SUPPORT", os.path.join(ROOT, "tests", "support"))
os.environ.setdefault("QVN_SOURCE_DIR", ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)
from ports_lock import hold_ports_lock  # noqa: E402

VERDICT = {"decision": "allow", "event_id": "e1"}


def concurrently(h, bodies, started_at):
    """Posts each body on a connection of its own at once; [(name, status, seconds)] in the
    order they finished."""
    done = []
    lock = threading.Lock()

    def send(name, body):
        from proxy_client import http_request
        from proxy_harness import VHOST
        try:
            sock = h.tls()
            try:
                # Longer than the budget's 30 s wait, so that a refusal is seen, not a time-out.
                sock.settimeout(120)
                status = http_request(sock, "POST", "/v1/chat/completions", VHOST,
                                      headers=(("content-type", "application/json"),), body=body)[0]
            finally:
                sock.close()
        except (OSError, EOFError) as e:
            status = type(e).__name__
        with lock:
            done.append((name, status, time.time() - started_at))

    threads = [threading.Thread(target=send, args=item) for item in bodies]
    for t in threads:
        t.start()
    return threads, done


def budget_run(label, args):
    from proxy_harness import Harness, chat
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    env = {"QVNIMBREL_BODY_MEMORY_MIB": str(args.budget_mib)}
    filler = "lorem ipsum dolor sit amet " * ((args.large_mib << 20) // 27)
    with Harness(engine_script=script, env=env) as h:
        bodies = [("large %d" % i, chat("%d %s" % (i, filler))) for i in range(args.large)]
        started = time.time()
        threads, done = concurrently(h, bodies, started)
        for t in threads:
            t.join(600)
        rows = len(h.rows())
    ok = sum(1 for _, status, _ in done if status == 200)
    print("%-8s budget %d MiB, %d x %d MiB at once: %d of %d answered 200, %d rows, last after %.1f s"
          % (label, args.budget_mib, args.large, args.large_mib, ok, len(done), rows,
             max(t for _, _, t in done)))
    print("%-8s   finished: %s" % (label, ", ".join("%s %.1f s" % (status, t) for _, status, t in done)))


def slow_verdict_run(label, args, scheme):
    from fake_engine import FakeEngine
    from proxy_harness import Harness, chat
    script = {"POST /api/v1/guard": [{"status": 200, "delay": args.slow_delay, "body_json": VERDICT}]
              * args.slow + [{"status": 200, "body_json": VERDICT}]}
    with Harness(engine_script=script, start=False) as h:
        if scheme == "https":
            # The same fake Engine over TLS, with the test CA the proxy trusts.
            h.engine.__exit__(None, None, None)
            h.engine = FakeEngine(h.tmp, script, name="engine-tls", tls=(h.pki.cert, h.pki.key))
            h.engine.__enter__()
        h.start()
        started = time.time()
        slow = [("slow %d" % i, chat("slow prompt %d about the notes" % i)) for i in range(args.slow)]
        slow_threads, _ = concurrently(h, slow, started)
        time.sleep(0.5)
        quick = [("quick %d" % i, chat("ordinary prompt %d about the notes" % i)) for i in range(args.quick)]
        quick_started = time.time()
        quick_threads, quick_done = concurrently(h, quick, quick_started)
        for t in quick_threads + slow_threads:
            t.join(600)
    times = sorted(t for _, _, t in quick_done)
    ok = sum(1 for _, status, _ in quick_done if status == 200)
    failed = sorted(set(str(status) for _, status, _ in quick_done if status != 200))
    print("%-8s %d verdicts of %.0f s, then %d ordinary prompts (%s Engine): %d answered 200, "
          "median %.2f s, slowest %.2f s%s" % (label, args.slow, args.slow_delay, args.quick,
                                               h.engine.url.split(":")[0], ok,
                                               statistics.median(times), times[-1],
                                               " (others: %s)" % ", ".join(failed) if failed else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--before", help="a bin directory of an earlier build to run beside")
    ap.add_argument("--budget-mib", type=int, default=64)
    ap.add_argument("--large", type=int, default=8)
    ap.add_argument("--large-mib", type=int, default=24)
    ap.add_argument("--slow", type=int, default=8)
    ap.add_argument("--slow-delay", type=float, default=10.0)
    ap.add_argument("--quick", type=int, default=24)
    ap.add_argument("--only", choices=["budget", "slow"], help="one of the two runs")
    ap.add_argument("--engine", nargs="+", choices=["http", "https"], default=["http", "https"],
                    help="the Engine's schemes for the slow-verdict run")
    opts = ap.parse_args()
    ports_lock = hold_ports_lock()  # noqa: F841 - held until the bench exits
    builds = [("after", opts.bin)] + ([("before", opts.before)] if opts.before else [])
    os.environ["QVN_BIN"] = os.path.abspath(opts.bin)
    import proxy_harness
    for label, bin_dir in builds:
        proxy_harness.QVN_BIN = os.path.abspath(bin_dir)
        if opts.only in (None, "budget"):
            budget_run(label, opts)
        if opts.only in (None, "slow"):
            for scheme in opts.engine:
                slow_verdict_run(label, opts, scheme)


if __name__ == "__main__":
    main()
