#!/usr/bin/python3
"""Added latency of an inspected prompt through `qvnimbrel proxy`, against the upstream direct.

    python3 bench/proxy_pipeline_load.py [--bin BUILD/bin] [--requests 300]

Runs on loopback in a temporary HOME with the fake Engine answering at once and the Python
TLS upstream of tests/support; stops everything it started. Printed: the warm median and p99
of one kept-alive connection, direct and through the proxy (every request inspected and sent
to the Engine), and the Engine's own median round trip as the proxy's curl client sees it
(logged request times). Goal: the proxy adds under 2 ms at the median over direct, of which
the Engine round trip is the only wait.
"""

import argparse
import os
import ssl
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
os.environ.setdefault("QVN_SUPPORT", os.path.join(ROOT, "tests", "support"))
os.environ.setdefault("QVN_SOURCE_DIR", ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))


def timed(sock_factory, host, body, n):
    from proxy_client import http_request
    sock = sock_factory()
    sock.settimeout(30)
    times = []
    try:
        for i in range(n):
            started = time.perf_counter()
            status, _, _ = http_request(sock, "POST", "/v1/chat/completions", host,
                                        headers=(("content-type", "application/json"),), body=body)
            times.append(time.perf_counter() - started)
            if status != 200:
                raise RuntimeError("status %d" % status)
    finally:
        sock.close()
    times = times[5:]  # warm-up
    times.sort()
    return statistics.median(times) * 1000, times[int(len(times) * 0.99) - 1] * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--requests", type=int, default=300)
    args = parser.parse_args()
    os.environ["QVN_BIN"] = os.path.abspath(args.bin)
    import socket
    from proxy_harness import VHOST, Harness, chat

    body = chat("Summarise the main arguments of the attached meeting notes in three bullet points.")
    with Harness() as h:
        def direct():
            ctx = ssl.create_default_context(cafile=h.pki.ca_cert)
            raw = socket.create_connection(("127.0.0.1", h.upstream.port))
            return ctx.wrap_socket(raw, server_hostname=VHOST)

        d_med, d_p99 = timed(direct, VHOST, body, args.requests)
        p_med, p_p99 = timed(h.tls, VHOST, body, args.requests)
        rows = len(h.rows())
        guards = len(h.guard_requests())
    print("direct        median %.3f ms  p99 %.3f ms" % (d_med, d_p99))
    print("through proxy median %.3f ms  p99 %.3f ms  (%d events, %d Engine calls)" % (p_med, p_p99, rows, guards))
    print("added at the median: %.3f ms (goal: under 2 ms)" % (p_med - d_med))


if __name__ == "__main__":
    main()
