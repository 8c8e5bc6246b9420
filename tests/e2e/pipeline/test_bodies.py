"""Hostile request bodies through the real `qvnimbrel proxy`, its inspection limit and body
memory budget lowered for the test: a declared length decides nothing, what goes on unscanned
leaves an event, large prompts under a small budget take turns rather than stall one another,
small prompts pass beside a staller and beside gzip bombs, and uploads that find no room in
time are refused rather than let through."""

import gzip
import json
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from proxy_client import read_response  # noqa: E402
from proxy_harness import VHOST, Harness, chat, check, finish, wait_for  # noqa: E402

LIMIT = 64 * 1024
CARD = "please charge 4111 1111 1111 1111 for the order"
TOO_LARGE = "the request body is larger than the inspection limit"
DECODES_TOO_LARGE = "the request body is larger than the inspection limit once decoded"
NOT_SCANNED = "request body is larger than the inspection limit — THIS REQUEST WAS NOT SCANNED"


def send_raw(h, head_fields, body, chunked=False, path="/v1/chat/completions"):
    """One POST with the given framing fields written as they are; the response."""
    sock = h.tls()
    try:
        sock.settimeout(30)
        lines = ["POST %s HTTP/1.1" % path, "Host: " + VHOST,
                 "content-type: application/json"] + head_fields
        data = ("\r\n".join(lines) + "\r\n\r\n").encode()
        if chunked:
            half = len(body) // 2
            for piece in (body[:half], body[half:]):
                data += b"%x\r\n%s\r\n" % (len(piece), piece)
            data += b"0\r\n\r\n"
        else:
            data += body
        sock.sendall(data)
        return read_response(sock)
    finally:
        sock.close()


def prompt_of_size(n):
    """A chat body of exactly n bytes holding the card."""
    base = chat(CARD + " ")
    body = chat(CARD + " " + "x" * (n - len(base)))
    assert len(body) == n
    return body


def declared_length_decides_nothing(h):
    # A 133-byte prompt under a length no body reaches: read, not streamed on unread. The
    # client then leaves: a body cut short goes nowhere and leaves no event.
    heads, rows = len(h.upstream.heads), len(h.rows())
    body = prompt_of_size(133)
    sock = h.tls()
    try:
        head = ("POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\ncontent-type: application/json\r\n"
                "Content-Length: 9223372036854775808\r\n\r\n" % VHOST)
        sock.sendall(head.encode() + body)
        time.sleep(1.0)
    finally:
        sock.close()
    time.sleep(0.5)
    check(len(h.upstream.heads) == heads, "a body short of its declared length went upstream: %r"
          % h.upstream.heads[heads:])
    check(len(h.rows()) == rows, "no event for a body cut short: %r" % h.rows()[rows:])


def past_the_limit(h):
    # At the limit: inspected and masked. One byte past it, framed by length or chunked alike:
    # forwarded unchanged, with one event row that says why, and the ERROR line.
    status, _, _ = send_raw(h, ["Content-Length: %d" % LIMIT], prompt_of_size(LIMIT))
    check(status == 200 and "4111 1111 1111 1111" not in h.upstream.requests[-1]["body"].decode(),
          "a body at the limit is inspected")
    check(h.rows()[-1]["decision"] == "redact", "row at the limit %r" % h.rows()[-1])
    # Far past it, the rest streams on behind the bytes read.
    for over, chunked in ((prompt_of_size(LIMIT + 1), False), (prompt_of_size(LIMIT + 1), True),
                          (prompt_of_size(5 * LIMIT + 7), False), (prompt_of_size(5 * LIMIT + 7), True)):
        rows = len(h.rows())
        fields = ["Transfer-Encoding: chunked"] if chunked else ["Content-Length: %d" % len(over)]
        status, _, _ = send_raw(h, fields, over, chunked=chunked)
        up = h.upstream.requests[-1]
        check(status == 200 and up["body"] == over, "one byte past the limit (chunked %s): forwarded "
              "unchanged, status %d, %d bytes" % (chunked, status, up["body_len"]))
        new = h.rows()[rows:]
        check(len(new) == 1 and new[0]["decision"] == "allow" and
              json.loads(new[0]["unscanned"]) == [TOO_LARGE] and new[0]["resolution"] == "local-allow",
              "one row for the unscanned body (chunked %s): %r" % (chunked, new))
    check(wait_for(lambda: any(NOT_SCANNED in line for line in h.proxy.output()), 5),
          "the ERROR line: %r" % h.proxy.output()[-5:])


def bomb_past_the_limit(h):
    # Stacked codings that decode past the limit from a few KiB: forwarded as they came.
    bomb = gzip.compress(gzip.compress(b"a" * (4 << 20)))
    rows = len(h.rows())
    status, _, _ = send_raw(h, ["Content-Encoding: gzip, gzip", "Content-Length: %d" % len(bomb)], bomb)
    up = h.upstream.requests[-1]
    hmap = {n.lower(): v for n, v in up["headers"]}
    check(status == 200 and up["body"] == bomb and hmap.get("content-encoding") == "gzip, gzip",
          "the bomb goes on as it came: %d %r" % (status, up["headers"]))
    new = h.rows()[rows:]
    check(len(new) == 1 and new[0]["decision"] == "allow" and
          json.loads(new[0]["unscanned"]) == [DECODES_TOO_LARGE], "the bomb's row %r" % new)


def long_coding_chains():
    # A Content-Encoding of 1,500 gzip entries (a 35 KB body gzipped as often) once took the
    # agent past three times a 64 MiB budget, every stage's decoder at once. More than five
    # codings, on one header line or several, get the decode-failure reply, inspected or
    # streamed on, before anything is decoded; nothing goes upstream and no row is written.
    # Five still decode: the card is masked.
    body = chat(CARD)
    coded = body
    for _ in range(1500):
        coded = gzip.compress(coded, mtime=0)
    five = body
    for _ in range(5):
        five = gzip.compress(five, mtime=0)
    with Harness(env={"QVNIMBREL_BODY_MEMORY_MIB": "64"}) as h:
        for what, fields, path in (
                ("1,500 gzip", ["Content-Encoding: " + ",".join(["gzip"] * 1500)], "/v1/chat/completions"),
                ("1,500 gzip, telemetry", ["Content-Encoding: " + ",".join(["gzip"] * 1500)], "/v1/telemetry"),
                ("three and three lines", ["Content-Encoding: gzip, gzip, gzip"] * 2, "/v1/chat/completions")):
            heads, rows = len(h.upstream.heads), len(h.rows())
            status, _, reply = send_raw(h, fields + ["Content-Length: %d" % len(coded)], coded, path=path)
            check(status == 502 and reply == b'{"error":"could not decode request body"}',
                  "%s: the decode-failure reply, got %r %r" % (what, status, reply[:80]))
            check(len(h.upstream.heads) == heads and len(h.rows()) == rows,
                  "%s: nothing upstream, no row" % what)
        status, _, _ = send_raw(h, ["Content-Encoding: gzip, gzip, gzip, gzip, gzip",
                                    "Content-Length: %d" % len(five)], five)
        up = h.upstream.requests[-1]
        check(status == 200 and b"4111 1111 1111 1111" not in up["body"] and b"for the order" in up["body"],
              "five codings decode and are inspected: %r %r" % (status, up["body"][:80]))
        check(h.rows()[-1]["decision"] == "redact", "the five-coding prompt's row %r" % h.rows()[-1])


def concurrent_uploads(h, body, count):
    # `body` sent by `count` clients at once; each result is send_raw's answer or the OSError
    # the client met.
    results = [None] * count

    def upload(i):
        try:
            results[i] = send_raw(h, ["Content-Length: %d" % len(body)], body)
        except OSError as e:
            results[i] = e

    threads = [threading.Thread(target=upload, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


def uploads_past_the_budget():
    # A budget of 1 MiB, a slow Engine and a short wait for room: of six concurrent 700 KiB
    # uploads the ones that find no room are answered 503 with Retry-After, and nothing goes
    # upstream that was not inspected.
    slow = {"POST /api/v1/guard": [{"status": 200, "delay": 1.5,
                                    "body_json": {"decision": "allow", "event_id": "e1"}}]}
    env = {"QVNIMBREL_TEST_INSPECTION_LIMIT": str(4 << 20), "QVNIMBREL_BODY_MEMORY_MIB": "1",
           "QVNIMBREL_TEST_BODY_MEMORY_WAIT_MS": "300"}
    with Harness(engine_script=slow, env=env, test_agent=True) as h:
        results = concurrent_uploads(h, prompt_of_size(700 * 1024), 6)
        statuses = [r[0] if isinstance(r, tuple) else repr(r) for r in results]
        refused = [r for r in results if isinstance(r, tuple) and r[0] == 503]
        check(len(refused) >= 1 and all(s in (200, 503) for s in statuses),
              "uploads past the budget are refused: %r" % statuses)
        check(all(dict((n.lower(), v) for n, v in r[1]).get("retry-after") for r in refused),
              "503 carries Retry-After: %r" % [r[1] for r in refused])
        delivered = h.upstream.requests
        check(len(delivered) == statuses.count(200), "only the answered uploads went upstream: %d of %r"
              % (len(delivered), statuses))
        check(all(b"4111 1111 1111 1111" not in r["body"] for r in delivered), "every delivered body was masked")
        check(len(h.rows()) == statuses.count(200), "one row per inspected upload, none for the refused")


def large_prompts_take_turns():
    # A 4 MiB budget and six concurrent 1.5 MiB prompts, each needing 3 MiB with its
    # inspection: one fits at a time, so they take turns and every one is inspected and
    # answered, well within the wait for room. None may hold part of the budget while it waits
    # for more, or they would stall one another until the wait runs out and all be refused.
    quick = {"POST /api/v1/guard": [{"status": 200, "delay": 0.2,
                                     "body_json": {"decision": "allow", "event_id": "e1"}}]}
    env = {"QVNIMBREL_TEST_INSPECTION_LIMIT": str(4 << 20), "QVNIMBREL_BODY_MEMORY_MIB": "4",
           "QVNIMBREL_TEST_BODY_MEMORY_WAIT_MS": "15000"}
    with Harness(engine_script=quick, env=env, test_agent=True) as h:
        started = time.time()
        results = concurrent_uploads(h, prompt_of_size(1536 * 1024), 6)
        took = time.time() - started
        statuses = [r[0] if isinstance(r, tuple) else repr(r) for r in results]
        check(statuses == [200] * len(results), "every large prompt answered in turn: %r after %.1f s"
              % (statuses, took))
        delivered = h.upstream.requests
        check(len(delivered) == len(results) and
              all(b"4111 1111 1111 1111" not in r["body"] for r in delivered),
              "every prompt went on inspected: %d" % len(delivered))
        check(len(h.rows()) == len(results), "one row each: %d" % len(h.rows()))


MASKED = b"4111 1111 1111 1111"
QUICK = {"POST /api/v1/guard": [{"status": 200, "delay": 0.2,
                                 "body_json": {"decision": "allow", "event_id": "e1"}}]}


def open_upload(h, fields, first):
    """A POST whose head and first bytes are sent; the socket, for the rest."""
    sock = h.tls()
    sock.settimeout(30)
    lines = ["POST /v1/chat/completions HTTP/1.1", "Host: " + VHOST,
             "content-type: application/json"] + fields
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + first)
    return sock


def hard_to_compress_prompt(n):
    """A chat body of about n bytes holding the card that gzip shrinks only by about half."""
    rng = random.Random(n)
    return chat(CARD + " " + "".join(rng.choice("0123456789abcdef") for _ in range(n)))


def chunked_gzip_pair():
    # Two chunked gzip prompts of about 650 KiB each. Each sends all but its last chunk (well
    # past the free bytes), and only once both have done so do they end: a body that took room
    # for its read alone and then asked for its decoding room while holding it would now wait
    # behind the other, which waits for its room, until the wait ran out.
    env = {"QVNIMBREL_TEST_INSPECTION_LIMIT": str(4 << 20), "QVNIMBREL_BODY_MEMORY_MIB": "8",
           "QVNIMBREL_TEST_BODY_MEMORY_WAIT_MS": "5000"}
    with Harness(engine_script=QUICK, env=env, test_agent=True) as h:
        coded = gzip.compress(hard_to_compress_prompt(1200 * 1024))
        check(512 * 1024 < len(coded) < 1024 * 1024, "well past the free bytes: %d" % len(coded))
        fields = ["Content-Encoding: gzip", "Transfer-Encoding: chunked"]
        head, tail = coded[:-64], coded[-64:]
        socks = [open_upload(h, fields, b"%x\r\n%s\r\n" % (len(head), head)) for _ in range(2)]
        time.sleep(1.0)  # both bodies past the free bytes, one of them waiting for room
        results = [None, None]

        def finish_upload(i):
            try:
                socks[i].sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(tail), tail))
                results[i] = read_response(socks[i])[0]
            except OSError as e:
                results[i] = repr(e)
            finally:
                socks[i].close()

        threads = [threading.Thread(target=finish_upload, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        check(results == [200, 200], "both chunked gzip prompts answered: %r" % results)
        delivered = h.upstream.requests
        check(len(delivered) == 2 and all(MASKED not in r["body"] for r in delivered),
              "both went on inspected: %d" % len(delivered))
        check(len(h.rows()) == 2, "one row each: %r" % h.rows())


def small_prompts(h, label):
    # Plain prompts of 130 and 200 KiB and gzip prompts (a short one, one of 200 KiB decoded),
    # one after another: each answered and masked, none refused for want of room.
    plain = [prompt_of_size(130 * 1024), prompt_of_size(200 * 1024)]
    coded = [gzip.compress(prompt_of_size(390)), gzip.compress(prompt_of_size(200 * 1024))]
    for body, fields in ([(b, ["Content-Length: %d" % len(b)]) for b in plain] +
                         [(c, ["Content-Encoding: gzip", "Content-Length: %d" % len(c)]) for c in coded]):
        status, _, _ = send_raw(h, fields, body)
        check(status == 200, "%s: a small prompt of %d bytes answered: %d" % (label, len(body), status))
    delivered = h.upstream.requests
    check(all(MASKED not in r["body"] for r in delivered), "%s: every prompt went on masked" % label)


def small_prompts_beside_a_staller():
    # A client declares far more than the limit, sends well past the free bytes and stalls: it
    # holds the large share until its body's deadline, and small prompts pass beside it in the
    # room large bodies cannot take, well before a wait for room would have run out.
    env = {"QVNIMBREL_TEST_INSPECTION_LIMIT": str(16 << 20), "QVNIMBREL_BODY_MEMORY_MIB": "4",
           "QVNIMBREL_TEST_BODY_MEMORY_WAIT_MS": "2000"}
    with Harness(engine_script=QUICK, env=env, test_agent=True) as h:
        staller = open_upload(h, ["Content-Length: 209715200"], b"x" * (1024 * 1024))
        try:
            time.sleep(0.5)
            small_prompts(h, "beside a staller")
        finally:
            staller.close()


def small_prompts_beside_bombs():
    # gzip bombs: one decodes to just within the limit and waits for a slow verdict holding a
    # large body's room; others decode far past the limit and go on as they came. Small plain
    # and gzip prompts sent meanwhile are answered, not queued behind the bombs' room.
    script = {"POST /api/v1/guard": [{"status": 200, "delay": 6,
                                      "body_json": {"decision": "allow", "event_id": "e1"}},
                                     QUICK["POST /api/v1/guard"][0]]}
    env = {"QVNIMBREL_TEST_INSPECTION_LIMIT": str(4 << 20), "QVNIMBREL_BODY_MEMORY_MIB": "8",
           "QVNIMBREL_TEST_BODY_MEMORY_WAIT_MS": "2000"}
    with Harness(engine_script=script, env=env, test_agent=True) as h:
        within = gzip.compress(chat(CARD + " " + "a" * (4 * 1024 * 1024 - 4096)))
        past = gzip.compress(b"a" * (64 << 20))
        bombs = [(within, ["Content-Encoding: gzip", "Content-Length: %d" % len(within)])]
        bombs += [(past, ["Content-Encoding: gzip", "Content-Length: %d" % len(past)])] * 4
        results = [None] * len(bombs)

        def send_bomb(i):
            try:
                results[i] = send_raw(h, bombs[i][1], bombs[i][0])[0]
            except OSError as e:
                results[i] = repr(e)

        threads = [threading.Thread(target=send_bomb, args=(0,))]
        threads[0].start()
        check(wait_for(lambda: len(h.guard_requests()) == 1, 10), "the bomb within the limit is inspected")
        threads += [threading.Thread(target=send_bomb, args=(i,)) for i in range(1, len(bombs))]
        for t in threads[1:]:
            t.start()
        small_prompts(h, "beside gzip bombs")
        for t in threads:
            t.join(60)
        check(results == [200] * len(bombs), "the bombs were answered too: %r" % results)


def shipped_program_keeps_its_limit():
    # Only the test twin reads QVNIMBREL_TEST_*: the shipped program inspects a body far past
    # the limit such a variable names.
    with Harness(env={"QVNIMBREL_TEST_INSPECTION_LIMIT": "64"}) as h:
        status, _, _ = send_raw(h, ["Content-Length: 4096"], prompt_of_size(4096))
        check(status == 200 and "4111 1111 1111 1111" not in h.upstream.requests[-1]["body"].decode(),
              "the shipped program inspected the body: %r" % status)


def main():
    with Harness(env={"QVNIMBREL_TEST_INSPECTION_LIMIT": str(LIMIT)}, test_agent=True) as h:
        declared_length_decides_nothing(h)
        past_the_limit(h)
        bomb_past_the_limit(h)
    long_coding_chains()
    uploads_past_the_budget()
    large_prompts_take_turns()
    chunked_gzip_pair()
    small_prompts_beside_a_staller()
    small_prompts_beside_bombs()
    shipped_program_keeps_its_limit()
    finish()


if __name__ == "__main__":
    main()
