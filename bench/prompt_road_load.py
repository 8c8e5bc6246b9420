#!/usr/bin/python3
"""Large bodies and slow Engine answers on the prompt's road through `qvnimbrel proxy`.

    python3 bench/prompt_road_load.py [--bin BUILD/bin] [--before OLD/bin]
        [--budget-mib 64] [--large 8] [--large-mib 24]
        [--slow 8] [--slow-delay 10] [--quick 24] [--engine http https]
        [--only budget|slow|chunked|staller|bombs|zstd-window|arrival|coded-small|chain|
                streamed-coded|streamed-window]
        [--rounds 20] [--streamed 8] [--answer-seconds 3] [--connections 64] [--seconds 10]
        [--window-bodies 24 48] [--window-decoded-mib 8]

These runs per build (the builds of --bin and --before in turn, each on a fresh proxy):

- budget: QVNIMBREL_BODY_MEMORY_MIB=--budget-mib and --large concurrent chat prompts of
  --large-mib MiB each, the Engine allowing at once. Printed: each prompt's status and
  seconds, in the order they finished. Target: every one 200, the last within 20 s (two
  cores), under a 64 MiB budget with eight 24 MiB prompts.
- slow verdicts: an Engine (plain http://, then https://, or as --engine says) that answers
  the first --slow prompts after --slow-delay seconds, those prompts sent at once, then 0.5 s
  later --quick ordinary prompts, on a fresh proxy. Printed: the ordinary prompts' median and
  slowest seconds. Target: each under 2 s, http and https alike.
- chunked gzip pairs: under a 512 MiB budget, --rounds pairs of chunked gzip prompts of about
  340 KiB compressed (600 KiB decoded), then of about 680 KiB (1200 KiB), the two of a pair at
  once. Printed: statuses, p50/p99/slowest seconds. Target: every one 200 in about a second
  (none waits out the 30 s wait for room).
- small prompts beside a staller: small prompts (plain 4, 130 and 200 KiB; gzip of 390 bytes
  and of 200 KiB decoded), one after another for --rounds rounds, first calm, then while a
  client that declared 200 MB has sent 1 MiB and stalls, under a 64 MiB budget. Printed:
  p50/p99 per run and the statuses. Target: all 200, p99 beside the staller near the calm one.
- small prompts beside bombs: the same small prompts, calm, then while eight clients send
  1 GiB gzip bombs (about 1 MiB each) over and over, under a 1024 MiB budget.
- zstd windows: --zstd-prompts zstd prompts of 300 MiB of one byte (about 10 KB coded, with
  the `zstd` program) at once, made with a 128 MiB window (--long=27), an 8 MiB one (under a
  64 MiB and a 16 MiB budget) and a 2 MiB one, each on a fresh proxy. Printed: the
  statuses, the seconds of the last and the proxy's peak resident size. Target: the 128 MiB
  window refused (502), the others forwarded, the peak within the budget and the proxy's own
  size.
- arrival: a gzip prompt of about 302 KiB coded beside a staller (as above, 64 MiB budget),
  its head and body sent in one write, the body 50 ms after the head, and the body in 1-byte
  TLS writes, --rounds times each. Printed: the statuses and seconds per way. Target: the
  same answer every way.
- coded-small: a 4 KiB prompt in gzip, in zstd with its content size (the `zstd` program on
  a file) and in zstd streamed without it (a 2 MiB window), beside the same staller,
  --rounds times each. Printed: the statuses and seconds per coding.
- chain: under a 64 MiB budget, a prompt of 35 KB gzipped 1,500 times and sent with a
  Content-Encoding of 1,500 `gzip` entries (about 7.5 KB), alone and six at once, then six
  prompts of five gzip codings at once, and six of five zstd codings with 8 MiB windows (the
  `zstd` program), each case on a fresh proxy. Printed: the statuses and the proxy's peak
  resident size beside the budget. Target: the 1,500-coding prompts refused (502) with the
  peak near the proxy's own size, the five-coding ones answered 200 within the budget.

- streamed-coded: prompts of a tool the user switched off, so streamed on decoded without
  inspection, in zstd (the `zstd` program, streamed: a 2 MiB window) and in brotli (a stream
  that declares a 4 MiB window, brotli's default), under a 64 MiB budget. First --streamed of
  them at once, each answered by the upstream in a stream of --answer-seconds seconds.
  Printed: the statuses and seconds in the order they finished. Target: all at about
  --answer-seconds, none waiting for another's answer to end. Then --connections clients
  sending them one after another for --seconds seconds, answered at once. Printed: the
  requests answered a second.

- streamed-window: prompts of a tool switched off, streamed on decoded, in zstd with an 8 MiB
  window (the `zstd` program, --long=23, streamed), --window-bodies of them at once (24, then
  48), and 24 in brotli declaring a 16 MiB window (uncompressed meta-blocks), each decoding to
  --window-decoded-mib MiB (4 for brotli) and answered in a stream of --answer-seconds
  seconds, under a 64 MiB budget, each case on a fresh proxy. Printed: the statuses, the
  seconds of the last, the proxy's peak resident size (VmHWM) beside its size before and
  the CPU time it used.
  Target: the peak near the budget and the proxy's own size, however many bodies.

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


def post_prompt(h, headers, body):
    """Posts `body` on a TLS connection of its own; the reply's status, or the name of the
    error that ended the exchange."""
    from proxy_client import http_request
    from proxy_harness import VHOST
    try:
        sock = h.tls()
        try:
            # Longer than the budget's 30 s wait, so that a refusal is seen, not a time-out.
            sock.settimeout(120)
            return http_request(sock, "POST", "/v1/chat/completions", VHOST, headers=headers,
                                body=body)[0]
        finally:
            sock.close()
    except (OSError, EOFError) as e:
        return type(e).__name__


def concurrently(h, bodies, started_at):
    """Posts each body on a connection of its own at once; [(name, status, seconds)] in the
    order they finished."""
    done = []
    lock = threading.Lock()

    def send(name, body):
        status = post_prompt(h, (("content-type", "application/json"),), body)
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


def chunked_gzip(h, coded, results, i, started):
    """Posts `coded` as a chunked gzip body (two chunks); notes (status, seconds)."""
    from proxy_client import read_response
    from proxy_harness import VHOST
    try:
        sock = h.tls()
        try:
            sock.settimeout(120)
            head = ("POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\ncontent-type: application/json\r\n"
                    "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" % VHOST).encode()
            half = len(coded) // 2
            data = head
            for piece in (coded[:half], coded[half:]):
                data += b"%x\r\n%s\r\n" % (len(piece), piece)
            sock.sendall(data + b"0\r\n\r\n")
            status = read_response(sock)[0]
        finally:
            sock.close()
    except (OSError, EOFError) as e:
        status = type(e).__name__
    results[i] = (status, time.time() - started)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def chunked_pairs_run(label, args):
    import gzip
    import random
    from proxy_harness import Harness, chat
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    for kib in (600, 1200):
        rng = random.Random(7)
        text = chat("notes " + "".join(rng.choice("0123456789abcdef") for _ in range(kib * 1024)))
        with Harness(engine_script=script, env={"QVNIMBREL_BODY_MEMORY_MIB": "512"}) as h:
            chunked_pairs(label, args, h, text, gzip.compress(text))


def chunked_pairs(label, args, h, text, coded):
    times, statuses = [], []
    for _ in range(args.rounds):
        results = [None, None]
        started = time.time()
        threads = [threading.Thread(target=chunked_gzip, args=(h, coded, results, i, started))
                   for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        statuses += [status for status, _ in results]
        times += [took for _, took in results]
    print("%-8s chunked gzip pairs (%d KiB coded, %d KiB decoded) under 512 MiB, %d pairs: %d of %d "
          "answered 200 (others: %s), p50 %.2f s, p99 %.2f s, slowest %.2f s"
          % (label, len(coded) >> 10, len(text) >> 10, args.rounds, statuses.count(200), len(statuses),
             ", ".join(sorted(set(str(x) for x in statuses if x != 200))) or "none",
             percentile(times, 0.5), percentile(times, 0.99), max(times)))


def small_prompts():
    import gzip
    from proxy_harness import chat

    def sized(n):
        base = chat("notes ")
        return chat("notes " + "x" * (n - len(base)))

    json_type = ("content-type", "application/json")
    out = [("plain %d KiB" % (n >> 10), (json_type,), sized(n)) for n in (4 << 10, 130 << 10, 200 << 10)]
    out += [("gzip %s" % name, (json_type, ("content-encoding", "gzip")), gzip.compress(sized(n)))
            for name, n in (("390 B", 390), ("200 KiB", 200 << 10))]
    return out


def small_rounds(h, rounds):
    """Each small prompt in turn, `rounds` times; {name: [seconds]} and the statuses."""
    times, statuses = {}, []
    for _ in range(rounds):
        for name, headers, body in small_prompts():
            started = time.time()
            status = post_prompt(h, headers, body)
            times.setdefault(name, []).append(time.time() - started)
            statuses.append(status)
    return times, statuses


def print_small(label, what, calm, beside):
    for name in calm[0]:
        print("%-8s   %-14s calm p50 %.3f s p99 %.3f s | beside %s p50 %.3f s p99 %.3f s"
              % (label, name, percentile(calm[0][name], 0.5), percentile(calm[0][name], 0.99), what,
                 percentile(beside[0][name], 0.5), percentile(beside[0][name], 0.99)))
    for run, (_, statuses) in (("calm", calm), ("beside " + what, beside)):
        others = sorted(set(str(s) for s in statuses if s != 200))
        print("%-8s   %s: %d of %d answered 200%s" % (label, run, statuses.count(200), len(statuses),
                                                     " (others: %s)" % ", ".join(others) if others else ""))


def staller_run(label, args):
    from proxy_harness import VHOST, Harness
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    with Harness(engine_script=script, env={"QVNIMBREL_BODY_MEMORY_MIB": "64"}) as h:
        calm = small_rounds(h, args.rounds)
        staller = h.tls()
        try:
            staller.sendall(("POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\ncontent-type: "
                             "application/json\r\nContent-Length: 209715200\r\n\r\n" % VHOST).encode()
                            + b"x" * (1 << 20))
            time.sleep(0.5)
            beside = small_rounds(h, args.rounds)
        finally:
            staller.close()
    print("%-8s small prompts beside a staller (64 MiB budget; Content-Length 200 MB, 1 MiB sent):"
          % label)
    print_small(label, "staller", calm, beside)


def gzip_bomb(decoded_mib):
    import zlib
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b"\0" * (1 << 20)
    out = [packer.compress(block) for _ in range(decoded_mib)]
    return b"".join(out) + packer.flush()


def bombs_run(label, args):
    from proxy_client import http_request
    from proxy_harness import VHOST, Harness
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    bomb = gzip_bomb(1024)
    stop = threading.Event()
    sent = []

    def keep_bombing(h):
        while not stop.is_set():
            try:
                sock = h.tls()
                try:
                    sock.settimeout(120)
                    sent.append(http_request(sock, "POST", "/v1/chat/completions", VHOST,
                                             headers=(("content-type", "application/json"),
                                                      ("content-encoding", "gzip")), body=bomb)[0])
                finally:
                    sock.close()
            except (OSError, EOFError) as e:
                sent.append(type(e).__name__)

    with Harness(engine_script=script, env={"QVNIMBREL_BODY_MEMORY_MIB": "1024"}) as h:
        calm = small_rounds(h, args.rounds)
        bombers = [threading.Thread(target=keep_bombing, args=(h,)) for _ in range(8)]
        for t in bombers:
            t.start()
        time.sleep(1.0)
        beside = small_rounds(h, args.rounds)
        stop.set()
        for t in bombers:
            t.join(600)
    print("%-8s small prompts beside 8 clients sending 1 GiB gzip bombs (%d KiB each) over and over "
          "(1024 MiB budget; %d bombs sent, statuses %s):"
          % (label, len(bomb) >> 10, len(sent), ", ".join(sorted(set(str(s) for s in sent)))))
    print_small(label, "bombs", calm, beside)


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def zstd_prompt(window_option):
    """300 MiB of one byte through the `zstd` program, streamed (so its frame has no content
    size and keeps the window it was made with)."""
    import subprocess
    zstd = subprocess.Popen(["zstd", "-q", "-3", window_option, "-c"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    result = []
    reader = threading.Thread(target=lambda: result.append(zstd.stdout.read()))
    reader.start()
    block = b"a" * (1 << 20)
    for _ in range(300):
        zstd.stdin.write(block)
    zstd.stdin.close()
    reader.join()
    zstd.wait()
    return result[0]


def zstd_window_run(label, args):
    from proxy_harness import Harness
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    for name, option, budget in (("128 MiB", "--long=27", 64), ("8 MiB", "--long=23", 64),
                                 ("8 MiB", "--long=23", 16), ("2 MiB", "--zstd=wlog=21", 64)):
        body = zstd_prompt(option)
        with Harness(engine_script=script, env={"QVNIMBREL_BODY_MEMORY_MIB": str(budget)}) as h:
            started = time.time()
            bodies = [("zstd %d" % i, body) for i in range(args.zstd_prompts)]
            done = []
            lock = threading.Lock()

            def send(item):
                status = post_prompt(h, (("content-type", "application/json"),
                                         ("content-encoding", "zstd")), item[1])
                with lock:
                    done.append((status, time.time() - started))

            threads = [threading.Thread(target=send, args=(item,)) for item in bodies]
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
            peak = peak_rss_mib(h.proxy.proc.pid)
        print("%-8s %d zstd prompts at once, %s window (%d bytes each), %d MiB budget: statuses %s, "
              "last after %.2f s, peak RSS %.0f MiB"
              % (label, args.zstd_prompts, name, len(body), budget, ", ".join(sorted(set(str(s) for s, _ in done))),
                 max(t for _, t in done), peak))


def hold_large_share(h, stop):
    """A staller that declared 200 MB and sent 1 MiB, then sends a byte every 2 s, so that it
    holds the large share until `stop` is set, not only until its read times out."""
    from proxy_harness import VHOST
    sock = h.tls()
    try:
        sock.sendall(("POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\ncontent-type: "
                      "application/json\r\nContent-Length: 209715200\r\n\r\n" % VHOST).encode()
                     + b"x" * (1 << 20))
        while not stop.wait(2.0):
            sock.sendall(b"x")
    except OSError:
        pass
    finally:
        sock.close()


def arrival_run(label, args):
    import gzip
    import random
    from proxy_client import read_response
    from proxy_harness import VHOST, Harness, chat
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    rng = random.Random(3)
    coded = gzip.compress(chat("notes " + "".join(rng.choice("0123456789abcdef")
                                                  for _ in range(530 * 1024))))
    head = ("POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\ncontent-type: application/json\r\n"
            "Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % (VHOST, len(coded))).encode()
    results = {}

    with Harness(engine_script=script, env={"QVNIMBREL_BODY_MEMORY_MIB": "64"}) as h:
        for _ in range(args.rounds):
            for way in ("one write", "head first", "1-byte pieces"):
                stop = threading.Event()
                staller = threading.Thread(target=hold_large_share, args=(h, stop))
                staller.start()
                time.sleep(0.5)
                started = time.time()
                try:
                    sock = h.tls()
                    try:
                        sock.settimeout(120)
                        if way == "one write":
                            sock.sendall(head + coded)
                        else:
                            sock.sendall(head)
                            if way == "head first":
                                time.sleep(0.05)
                                sock.sendall(coded)
                            else:
                                for i in range(len(coded)):
                                    sock.sendall(coded[i:i + 1])
                        status = read_response(sock)[0]
                    finally:
                        sock.close()
                except (OSError, EOFError) as e:
                    status = type(e).__name__
                results.setdefault(way, []).append((status, time.time() - started))
                stop.set()
                staller.join(30)
    print("%-8s a gzip prompt of %d KiB coded beside a staller (64 MiB budget), %d rounds:"
          % (label, len(coded) >> 10, args.rounds))
    for way, got in results.items():
        print("%-8s   %-14s statuses %s, p50 %.2f s, slowest %.2f s"
              % (label, way, ", ".join(str(s) for s, _ in got),
                 percentile([t for _, t in got], 0.5), max(t for _, t in got)))


def coded_small_run(label, args):
    import gzip
    import subprocess
    import tempfile
    from proxy_harness import Harness, chat
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    prompt = chat("please summarise these notes " + "x" * 4000)
    with tempfile.NamedTemporaryFile() as f:
        f.write(prompt)
        f.flush()
        sized = subprocess.run(["zstd", "-q", "-3", "-c", f.name], stdout=subprocess.PIPE,
                               check=True).stdout
    streamed = subprocess.run(["zstd", "-q", "-3", "-c", "--no-content-size"], input=prompt,
                              stdout=subprocess.PIPE, check=True).stdout
    bodies = [("gzip", "gzip", gzip.compress(prompt)), ("zstd, size declared", "zstd", sized),
              ("zstd, streamed", "zstd", streamed)]
    stop = threading.Event()

    results = {}
    with Harness(engine_script=script, env={"QVNIMBREL_BODY_MEMORY_MIB": "64"}) as h:
        staller = threading.Thread(target=hold_large_share, args=(h, stop))
        staller.start()
        time.sleep(0.5)
        try:
            for _ in range(args.rounds):
                for name, coding, body in bodies:
                    started = time.time()
                    status = post_prompt(h, (("content-type", "application/json"),
                                             ("content-encoding", coding)), body)
                    results.setdefault(name, []).append((status, time.time() - started))
        finally:
            stop.set()
            staller.join(30)
    print("%-8s a 4 KiB prompt beside a staller (64 MiB budget), %d rounds:" % (label, args.rounds))
    for name, got in results.items():
        print("%-8s   %-20s statuses %s, p50 %.2f s, slowest %.2f s"
              % (label, name, ", ".join(str(s) for s, _ in got),
                 percentile([t for _, t in got], 0.5), max(t for _, t in got)))


def chain_run(label, args):
    import gzip
    from proxy_harness import Harness, chat
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    prompt = chat("please summarise these notes " + "x" * 200)

    def coded(coding, times):
        import subprocess
        body = prompt
        for _ in range(times):
            if coding == "gzip":
                body = gzip.compress(body, mtime=0)
            else:
                # Streamed, so that each frame keeps the 8 MiB window, the most zstd may ask.
                body = subprocess.run(["zstd", "-q", "-3", "--long=23", "--no-content-size", "-c"],
                                      input=body, stdout=subprocess.PIPE, check=True).stdout
        return body

    budget = 64
    for name, coding, times, count in (
            ("1,500 gzip codings", "gzip", 1500, 1), ("1,500 gzip codings", "gzip", 1500, 6),
            ("5 gzip codings", "gzip", 5, 6), ("5 zstd codings, 8 MiB windows", "zstd", 5, 6)):
        body = coded(coding, times)
        listed = ",".join([coding] * times)
        with Harness(engine_script=script, env={"QVNIMBREL_BODY_MEMORY_MIB": str(budget)}) as h:
            started = time.time()
            done = []
            lock = threading.Lock()

            def send():
                status = post_prompt(h, (("content-type", "application/json"),
                                         ("content-encoding", listed)), body)
                with lock:
                    done.append(status)

            threads = [threading.Thread(target=send) for _ in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
            seconds = time.time() - started
            peak = peak_rss_mib(h.proxy.proc.pid)
        print("%-8s %d prompt(s) at once with %s (%d bytes each, a %d-byte header), %d MiB budget: "
              "statuses %s, after %.2f s, peak RSS %.0f MiB"
              % (label, count, name, len(body), len(listed), budget,
                 ", ".join(str(s) for s in sorted(done, key=str)), seconds, peak))


def brotli_stored(data, wbits):
    """A brotli stream (RFC 7932) that declares a window of 2**wbits bytes (18 to 24) and holds
    `data` in uncompressed meta-blocks."""
    bits = [1] + [((wbits - 17) >> i) & 1 for i in range(3)]
    out = bytearray()

    def flush_bits():
        while len(bits) % 8:
            bits.append(0)
        out.extend(sum(b << i for i, b in enumerate(bits[k:k + 8])) for k in range(0, len(bits), 8))
        del bits[:]

    for at in range(0, len(data), 65536):
        block = data[at:at + 65536]
        bits.extend([0, 0, 0])  # ISLAST 0, MNIBBLES 4
        bits.extend(((len(block) - 1) >> i) & 1 for i in range(16))
        bits.append(1)  # ISUNCOMPRESSED
        flush_bits()
        out.extend(block)
    bits.extend([1, 1])  # ISLAST, ISLASTEMPTY
    flush_bits()
    return bytes(out)


def unmonitored_tools():
    """tools.json with the test vendor host's tool switched off."""
    import json
    from proxy_harness import VHOST
    with open(os.path.join(ROOT, "libs", "detect", "data", "vendors.json")) as f:
        doc = json.load(f)
    rows = doc["vendors"] if isinstance(doc, dict) else doc
    label = next(row["label"] for row in rows if any(s in VHOST for s in row["host_substrings"]))
    return json.dumps({"unmonitored": [label]})


def post_coded(h, path, coding, body):
    """Posts `body` coded with `coding` to `path` on a TLS connection of its own, reading the
    whole answer; its status, or the name of the error that ended the exchange."""
    from proxy_client import http_request
    from proxy_harness import VHOST
    try:
        sock = h.tls()
        try:
            sock.settimeout(120)
            return http_request(sock, "POST", path, VHOST,
                                headers=(("content-type", "application/json"),
                                         ("content-encoding", coding)), body=body)[0]
        finally:
            sock.close()
    except (OSError, EOFError) as e:
        return type(e).__name__


def streamed_coded_run(label, args):
    import subprocess
    from proxy_harness import Harness, chat
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    prompt = chat("please summarise these notes " + "x" * 4000)
    bodies = [("zstd, 2 MiB window", "zstd",
               subprocess.run(["zstd", "-q", "-3", "--no-content-size", "-c"], input=prompt,
                              stdout=subprocess.PIPE, check=True).stdout),
              ("brotli, 4 MiB window", "br", brotli_stored(prompt, 22))]
    # The answer streams for --answer-seconds: one event a second after the first.
    slow_path = "/sse?n=%d&delay=1" % (int(args.answer_seconds) + 1)
    for name, coding, body in bodies:
        env = {"QVNIMBREL_BODY_MEMORY_MIB": "64"}
        with Harness(engine_script=script, env=env, tools=unmonitored_tools()) as h:
            started = time.time()
            done = []
            lock = threading.Lock()

            def send_slow():
                status = post_coded(h, slow_path, coding, body)
                with lock:
                    done.append((status, time.time() - started))

            threads = [threading.Thread(target=send_slow) for _ in range(args.streamed)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
            print("%-8s %d %s prompts of a tool switched off at once (%d bytes each), answers of "
                  "%d s, 64 MiB budget: %s"
                  % (label, args.streamed, name, len(body), args.answer_seconds,
                     ", ".join("%s %.2f s" % (status, t) for status, t in sorted(done, key=lambda x: x[1]))))

            answered = []
            failed = []
            stop_at = time.time() + args.seconds

            def keep_sending():
                while time.time() < stop_at:
                    status = post_coded(h, "/v1/chat/completions", coding, body)
                    with lock:
                        (answered if status == 200 else failed).append(status)

            started = time.time()
            threads = [threading.Thread(target=keep_sending) for _ in range(args.connections)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
            seconds = time.time() - started
            print("%-8s %d clients sending %s prompts of a tool switched off for %d s: %.1f answered "
                  "a second (%d)%s"
                  % (label, args.connections, name, args.seconds, len(answered) / seconds, len(answered),
                     " (others: %s)" % ", ".join(sorted(set(str(s) for s in failed))) if failed else ""))


def meeting_notes(size):
    """About `size` bytes of plain text that compresses well but not to nothing."""
    lines = []
    total = 0
    i = 0
    while total < size:
        line = "line %07d of the meeting notes: nothing secret in it, item %d of %d\n" % (
            i, i % 97, i % 13)
        lines.append(line)
        total += len(line)
        i += 1
    return "".join(lines)


def cpu_seconds(pid):
    """The CPU time (user and system) the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def streamed_window_run(label, args):
    import subprocess
    from proxy_harness import Harness, chat
    script = {"POST /api/v1/guard": [{"status": 200, "body_json": VERDICT}]}
    prompt = chat(meeting_notes(args.window_decoded_mib << 20))
    zstd_body = subprocess.run(["zstd", "-q", "-3", "--long=23", "--no-content-size", "-c"],
                               input=prompt, stdout=subprocess.PIPE, check=True).stdout
    brotli_body = brotli_stored(chat(meeting_notes(4 << 20)), 24)
    cases = [("zstd, 8 MiB window", "zstd", zstd_body, args.window_decoded_mib, n)
             for n in args.window_bodies]
    cases.append(("brotli, 16 MiB window", "br", brotli_body, 4, 24))
    slow_path = "/sse?n=%d&delay=1" % (int(args.answer_seconds) + 1)
    for name, coding, body, decoded_mib, count in cases:
        with Harness(engine_script=script, env={"QVNIMBREL_BODY_MEMORY_MIB": "64"},
                     tools=unmonitored_tools()) as h:
            at_rest = peak_rss_mib(h.proxy.proc.pid)
            cpu_before = cpu_seconds(h.proxy.proc.pid)
            started = time.time()
            done = []
            lock = threading.Lock()

            def send():
                status = post_coded(h, slow_path, coding, body)
                with lock:
                    done.append((status, time.time() - started))

            threads = [threading.Thread(target=send) for _ in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
            peak = peak_rss_mib(h.proxy.proc.pid)
            cpu = cpu_seconds(h.proxy.proc.pid) - cpu_before
        print("%-8s %d %s prompts of a tool switched off at once (%d bytes each, %d MiB decoded), "
              "answers of %d s, 64 MiB budget: statuses %s, last after %.2f s, peak RSS %.0f MiB "
              "(%.0f MiB before), proxy CPU %.2f s"
              % (label, count, name, len(body), decoded_mib, args.answer_seconds,
                 ", ".join("%d x %s" % (sum(1 for s, _ in done if str(s) == status), status)
                           for status in sorted(set(str(s) for s, _ in done))),
                 max((t for _, t in done), default=0.0), peak, at_rest, cpu))
        if any(s != 200 for s, _ in done):
            print("%-8s   why the others were not 200, from the proxy's log: %s"
                  % (label, sorted(set(line.split(" ", 1)[-1]
                                       for line in h.proxy.output() + h.proxy.stderr().splitlines()
                                       if " WARN " in line or " ERROR " in line))[:4]))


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
    ap.add_argument("--only", choices=["budget", "slow", "chunked", "staller", "bombs",
                                       "zstd-window", "arrival", "coded-small", "chain",
                                       "streamed-coded", "streamed-window"],
                    help="one of the runs")
    ap.add_argument("--rounds", type=int, default=20,
                    help="pairs of chunked prompts, and rounds of small prompts")
    ap.add_argument("--zstd-prompts", type=int, default=12,
                    help="zstd prompts sent at once in the zstd-window run")
    ap.add_argument("--streamed", type=int, default=8,
                    help="coded prompts of a tool switched off sent at once, slow answers")
    ap.add_argument("--answer-seconds", type=int, default=3,
                    help="how long the upstream streams each slow answer")
    ap.add_argument("--connections", type=int, default=64,
                    help="clients sending coded prompts of a tool switched off, fast answers")
    ap.add_argument("--seconds", type=int, default=10, help="how long those clients send")
    ap.add_argument("--window-bodies", type=int, nargs="+", default=[24, 48],
                    help="zstd prompts with 8 MiB windows sent at once in the streamed-window run")
    ap.add_argument("--window-decoded-mib", type=int, default=8,
                    help="what each zstd prompt of the streamed-window run decodes to")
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
        if opts.only in (None, "chunked"):
            chunked_pairs_run(label, opts)
        if opts.only in (None, "staller"):
            staller_run(label, opts)
        if opts.only in (None, "bombs"):
            bombs_run(label, opts)
        if opts.only in (None, "zstd-window"):
            zstd_window_run(label, opts)
        if opts.only in (None, "arrival"):
            arrival_run(label, opts)
        if opts.only in (None, "coded-small"):
            coded_small_run(label, opts)
        if opts.only in (None, "chain"):
            chain_run(label, opts)
        if opts.only in (None, "streamed-coded"):
            streamed_coded_run(label, opts)
        if opts.only in (None, "streamed-window"):
            streamed_window_run(label, opts)


if __name__ == "__main__":
    main()
