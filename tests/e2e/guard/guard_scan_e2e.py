#!/usr/bin/env python3
"""Every outcome of the guard scan against the fake Engine, and the wire details."""
import json

from common import FakeEngine, check, finish, items_input, msg, probe, workdir

PROMPT = items_input([msg("please summarise this")])
FINDINGS_ONLY = items_input(findings=[{"category": "api_key_leak", "count": 2}])
GOOD = json.dumps({"decision": "block", "event_id": "ev-1", "threat_type": "pii_leak",
                   "redacted_messages": [{"content": "a [EMAIL]"}]})

MISMATCH = "engine answered 2xx with JSON that is not a guard response (client/server contract mismatch)"
TIMEOUT = "guard scan exceeded the request timeout"
REJECTED = "this device's credential was rejected"
POLICY = "an access rule in this organisation rejected this request"
UNRECOGNISED = "the engine rejected this request and the reason was not recognised"
REQUEST_MISMATCH = "engine rejected the guard request body (client/server contract mismatch)"
NO_VERDICT = "the engine gives no usable verdict"


class Run:
    def __init__(self, engine, inp=PROMPT, url=None, key="test-key", deadline_ms=None, repeat=1):
        engine.clear_log()
        args = ["scan", "--engine-url", url or engine.url, "--api-key", key, "--repeat", str(repeat)]
        if deadline_ms:
            args += ["--deadline-ms", str(deadline_ms)]
        r = probe(*args, stdin=inp)
        self.ok = r.returncode == 0
        self.verdicts = [json.loads(line) for line in r.stdout.decode().splitlines()]
        self.v = self.verdicts[0] if self.verdicts else {}
        self.logs = [line for line in r.stderr.decode().splitlines() if "qvnimbrel_guard" in line]
        self.requests = engine.requests()

    def elapsed(self):
        """Seconds the first scan took, as the probe measured it around the scan alone."""
        return self.v.get("elapsed_ms", float("inf")) / 1000.0

    def codes(self):
        return [(u["index"], u["reason"], u["detail"]) for u in self.v.get("unscanned", [])]

    def logged(self, level, text, status=None):
        for line in self.logs:
            if f" {level} " in f" {line} " and text in line and f"url={self.url_field}" in line:
                if status is None or f"status={status}" in line:
                    return True
        return False


def scenario(engine, replies, **kw):
    engine.rescript({"POST /guard": replies})
    run = Run(engine, **kw)
    run.url_field = engine.url + "/guard"
    return run


def failed_open(v, code, flag):
    """An allow the Engine did not give, carrying the code that says why."""
    return (v.get("decision") == "allow" and v.get("threats") == [] and v.get("event_id") is None
            and v.get("unscanned") == [{"index": -1, "reason": code, "detail": code}]
            and v.get("engine_unreachable") is flag)


with workdir() as tmp, FakeEngine(tmp, {}) as engine:
    # Engine answer, and the cache.
    r = scenario(engine, [{"status": 200, "body": GOOD}], repeat=2)
    check(r.ok and r.v["decision"] == "block" and r.v["threats"] == ["pii_leak"] and
          r.v["event_id"] == "ev-1" and r.v["redacted_messages"] == ["a [EMAIL]"] and
          r.v["engine_unreachable"] is False, "200 guard response: the Engine's verdict")
    same = [{k: v for k, v in x.items() if k != "elapsed_ms"} for x in r.verdicts]
    check(len(r.requests) == 1 and len(same) == 2 and same[0] == same[1] and r.logs == [],
          "200 guard response: a repeat within 60 s is answered from the cache")
    r = scenario(engine, [{"status": 200, "body": GOOD}], inp=FINDINGS_ONLY, repeat=2)
    check(len(r.requests) == 2, "findings-only requests bypass the cache")
    r = scenario(engine, [{"status": 500}, {"status": 200, "body": GOOD}], repeat=2)
    check(r.verdicts[0]["engine_unreachable"] and r.verdicts[1]["decision"] == "block" and
          len(r.requests) == 2, "a failure is never cached")

    # Reply contract mismatch: JSON of another shape.
    for body in ("null", "{}", '{"decision":"allow"}'):
        r = scenario(engine, [{"status": 200, "body": body}])
        check(failed_open(r.v, "engine_reply_unusable", False) and r.logged("ERROR", MISMATCH) and
              len(r.logs) == 1, f"200 {body}: allow without flag, ERROR contract mismatch")

    # Unreadable 2xx: not JSON, or the body does not arrive.
    for body in ("", "<html><body>gateway</body></html>"):
        r = scenario(engine, [{"status": 200, "body": body, "type": "text/html"}])
        check(failed_open(r.v, "engine_reply_unusable", True) and r.logged("ERROR", NO_VERDICT) and
              "problem=" in r.logs[0] and len(r.logs) == 1,
              f"200 {body[:6]!r}: allow with flag, ERROR once")
    # Times are the scan's own (elapsed_ms, measured in the probe around the scan), so a
    # slow process start on a loaded machine is not counted; the Engine stalls far longer
    # than the bound, so a scan that waited for it cannot pass.
    r = scenario(engine, [{"status": 200, "body": GOOD, "stall_body": 30}], deadline_ms=1000)
    check(r.codes() == [(-1, "engine_timeout", "engine_timeout")] and r.v["engine_unreachable"] and
          r.logged("ERROR", TIMEOUT) and len(r.logs) == 1 and r.elapsed() < 2.5,
          f"200 head then a stalled body: engine_timeout + flag ({r.elapsed():.2f} s)")
    r = scenario(engine, [{"status": 200, "body": "x" * (9 << 20)}])
    check(failed_open(r.v, "engine_reply_unusable", True) and r.logged("ERROR", NO_VERDICT) and
          len(r.logs) == 1, "200 with a body over the size cap: flag, ERROR once")

    # Rejections.
    r = scenario(engine, [{"status": 401, "body": ""}])
    check(failed_open(r.v, "signed_out", False) and r.v["credential_rejected"] is True and
          r.logged("ERROR", REJECTED, 401), "401: signal raised, signed_out without flag, ERROR status=401")
    r = scenario(engine, [{"status": 403, "body": '{"detail":{"error":{"code":"user_not_found"}}}'}])
    check(failed_open(r.v, "signed_out", False) and r.v["credential_rejected"] is True and
          r.logged("ERROR", REJECTED, 403), "403 user_not_found: signal raised")
    r = scenario(engine, [{"status": 403, "body": '{"error":{"type":"access_denied"}}'}])
    check(r.codes() == [(-1, "policy_denied", "policy_denied")] and not r.v["engine_unreachable"] and
          r.v["credential_rejected"] is False and r.logged("WARN", POLICY, 403),
          "403 access_denied: policy_denied, WARN, no signal")
    for body in ('{"detail":{"error":{}},"error":{"code":"user_disabled"}}', "Forbidden"):
        r = scenario(engine, [{"status": 403, "body": body}])
        check(r.codes() == [(-1, "rejection_unrecognised", "rejection_unrecognised")] and
              r.v["credential_rejected"] is False and r.logged("ERROR", UNRECOGNISED, 403),
              f"403 {body[:20]}: rejection_unrecognised")
    for status in (404, 422):
        r = scenario(engine, [{"status": status, "body": "{}"}])
        check(failed_open(r.v, "engine_request_refused", False) and
              r.logged("ERROR", REQUEST_MISMATCH, status), f"{status}: allow without flag, ERROR with status")

    # Unreachable statuses, and no redirect is followed: one ERROR for the two scans.
    for status in (500, 502, 503, 302):
        extra = {"headers": {"Location": engine.url + "/elsewhere"}} if status == 302 else {}
        r = scenario(engine, [dict(status=status, body="{}", **extra)], repeat=2)
        check(all(failed_open(v, "engine_unreachable", True) for v in r.verdicts) and
              r.logged("ERROR", NO_VERDICT, status) and len(r.logs) == 1 and len(r.requests) == 2,
              f"{status}: allow with flag, ERROR once for two scans, one request each")
    r = scenario(engine, [{"status": 200, "body": GOOD, "drop": True}])
    check(failed_open(r.v, "engine_unreachable", True) and r.logged("ERROR", NO_VERDICT) and
          "error=" in r.logs[0], "a connection closed without a reply: flag, ERROR with the error")
    r = scenario(engine, [{"status": 200, "body": '{"decision":"quarantine","event_id":"q"}'}], repeat=2)
    check(r.v.get("decision") == "quarantine" and r.v.get("event_id") == "q" and
          r.v.get("unscanned") == [{"index": -1, "reason": "engine_decision_unknown",
                                    "detail": "engine_decision_unknown"}] and
          r.logged("ERROR", NO_VERDICT) and "decision=quarantine" in r.logs[0] and len(r.logs) == 1,
          "an unknown decision: carried with its code, ERROR once")
    # Ending before the deadline shows that the body was not waited for.
    r = scenario(engine, [{"status": 500, "body": "{}", "stall_body": 30}], deadline_ms=5000)
    check(failed_open(r.v, "engine_unreachable", True) and r.elapsed() < 5.0,
          f"500 with a stalled body is not read ({r.elapsed():.2f} s)")

    # Time-out before the reply head.
    r = scenario(engine, [{"status": 200, "body": GOOD, "delay": 30}], deadline_ms=1000)
    check(r.codes() == [(-1, "engine_timeout", "engine_timeout")] and r.v["engine_unreachable"] and
          r.logged("ERROR", TIMEOUT) and r.elapsed() < 2.0,
          f"slow Engine: engine_timeout + flag ({r.elapsed():.2f} s)")

    # Wire details.
    r = scenario(engine, [{"status": 200, "body": GOOD}], url=engine.url + "///")
    names = r.requests[0]["header_names"] if r.requests else []
    ours = [n for n in names if n in ("X-API-Key", "Content-Type", "X-Quorvel-SDK", "X-QV-Surface")]
    check(ours == ["X-API-Key", "Content-Type", "X-Quorvel-SDK", "X-QV-Surface"],
          f"headers in order: {names}")
    check(not any(n.lower() in ("expect", "accept", "proxy-connection") for n in names),
          "no Expect, no Accept, no proxy")
    h = r.requests[0]["headers"] if r.requests else {}
    check(h.get("X-API-Key") == "test-key" and h.get("Content-Type") == "application/json" and
          h.get("X-Quorvel-SDK") == "nimbrel-desktop" and h.get("X-QV-Surface") == "desktop",
          "header values")
    check(r.requests and r.requests[0]["path"] == "/guard" and r.logs == [],
          "path /guard for an Engine URL ending in ///")
    big = items_input([msg("big")], [{"type": "image", "mime_type": "image/png",
                                      "base64": "A" * (2 << 20)}])
    r = scenario(engine, [{"status": 200, "body": GOOD}], inp=big)
    names = r.requests[0]["header_names"] if r.requests else []
    check(r.v.get("decision") == "block" and names and "Expect" not in names,
          "a 2 MiB request goes without Expect: 100-continue")
    r = scenario(engine, [{"status": 200, "body": GOOD}], key="k\nX-Injected: y")
    check(failed_open(r.v, "engine_unreachable", True) and r.requests == [] and
          r.logged("ERROR", NO_VERDICT) and "not a valid header value" in r.logs[0] and
          not any("X-Injected" in line for line in r.logs),
          "an API key holding a line feed: flag, zero requests, ERROR without the key")

finish()
