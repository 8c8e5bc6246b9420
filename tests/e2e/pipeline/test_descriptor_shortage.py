"""Events under a descriptor shortage: the proxy runs with `ulimit -n 64` and 100 clients send
a prompt each at once. Every prompt that reached the vendor must have its event row."""

import concurrent.futures
import json
import os
import re
import sys
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from proxy_harness import Harness, ProxyRun, chat, check, finish  # noqa: E402

CLIENTS = 100
PROMPT = "descriptor shortage prompt number %d"


def send(h, i):
    try:
        status, _, _ = h.post("/v1/chat/completions", chat(PROMPT % i))
        return status
    # Refused, reset, or closed before the CONNECT was answered (the check of the client's
    # user needs a descriptor too) while the proxy had no descriptor to spare.
    except (OSError, RuntimeError) as error:
        return repr(error)


def numbers(texts):
    found = set()
    for text in texts:
        match = re.search(r"descriptor shortage prompt number (\d+)", text)
        if match:
            found.add(int(match.group(1)))
    return found


def main():
    with Harness(start=False) as h:
        h.proxy = ProxyRun(h.argv(), h.env, h.port,
                           wrap=["prlimit", "--nofile=64:64", "--"] + h.wrap)
        h.proxy.wait_listening()
        started = time.time()
        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            outcomes = list(pool.map(lambda i: send(h, i), range(CLIENTS)))
        elapsed = time.time() - started

        forwarded = numbers(json.loads(r["body"])["messages"][0]["content"]
                            for r in h.upstream.requests if r["body"])
        recorded = numbers(row["preview"] for row in h.rows())
        lost_warnings = [line for line in h.proxy.output() if "events could not be stored" in line]
        summary = "%d of %d forwarded, %d rows, %.1f s, outcomes %r, warnings %r" % (
            len(forwarded), CLIENTS, len(recorded), elapsed,
            sorted(set(map(str, outcomes))), lost_warnings[:3])
        check(len(forwarded) >= 10, "too few prompts reached the vendor: " + summary)
        check(forwarded <= recorded,
              "forwarded without an event row: %r; %s" % (sorted(forwarded - recorded), summary))
        check(not lost_warnings, "events were lost: " + summary)
        print("ok:", summary)
    finish()


if __name__ == "__main__":
    main()
