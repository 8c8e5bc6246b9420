"""An Engine that sends an unrequested second reply on its kept-alive connection, a while after
a normal one, through the real `qvnimbrel proxy`, over http and https: the stray reply is never
read as the answer to a later prompt, so every prompt the Engine blocks stays blocked."""

import os
import sys

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from proxy_harness import Harness, chat, check, finish, wait_for  # noqa: E402

PROMPTS = 10
SCRIPT = {"POST /api/v1/guard": [
    {"status": 200, "body_json": {"decision": "allow", "event_id": "first"},
     "stray": {"status": 200, "body_json": {"decision": "allow", "event_id": "STALE-ALLOW"},
               "delay": 0.3}},
    {"status": 200, "body_json": {"decision": "block", "event_id": "blocked",
                                  "threat_type": "prompt_injection"}},
]}


def run(engine_tls):
    scheme = "https" if engine_tls else "http"
    with Harness(engine_script=SCRIPT, engine_tls=engine_tls) as h:
        status, _, _ = h.post("/v1/chat/completions", chat("the first prompt of the day"))
        check(status == 200, "%s: the allowed prompt is forwarded (%d)" % (scheme, status))
        # The stray reply is written whole before any later prompt is sent.
        wait_for(lambda: h.engine.strays_sent() >= 1, 10, "the stray reply")
        forwarded = len(h.upstream.requests)
        statuses = []
        for i in range(PROMPTS):
            status, _, _ = h.post("/v1/chat/completions", chat("later prompt number %d" % i))
            statuses.append(status)
        check(statuses == [403] * PROMPTS, "%s: every later prompt is blocked: %r" % (scheme, statuses))
        check(len(h.upstream.requests) == forwarded,
              "%s: no blocked prompt reached the vendor (%d forwarded)"
              % (scheme, len(h.upstream.requests) - forwarded))
        rows = h.rows()
        check([r["event_id"] for r in rows] == ["first"] + ["blocked"] * PROMPTS,
              "%s: each row carries its own answer's event id: %r"
              % (scheme, [(r["decision"], r["event_id"]) for r in rows]))
        check(len(h.guard_requests()) == 1 + PROMPTS, "%s: one Engine call per prompt" % scheme)


run(engine_tls=False)
run(engine_tls=True)
finish()
