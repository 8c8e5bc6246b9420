#!/usr/bin/env python3
"""The device revoke's outcomes and texts against the fake Engine."""
import time

from common import FakeEngine, check, finish, probe, workdir

PATH = "DELETE /fleet/devices/self"


def revoke(engine, replies, url=None, key="dev-key", timeout_s=None):
    engine.rescript({PATH: replies})
    engine.clear_log()
    args = ["revoke", "--engine-url", url or engine.url, "--api-key", key]
    if timeout_s:
        args += ["--timeout-s", str(timeout_s)]
    start = time.monotonic()
    r = probe(*args)
    return r.returncode, r.stdout.decode().strip(), engine.requests(), time.monotonic() - start


with workdir() as tmp, FakeEngine(tmp, {}) as engine:
    for status, body, code, text in (
            (204, "", 0, "ok"),
            (200, "<html>done</html>", 0, "ok"),
            (401, "", 1, "this device is already revoked"),
            (403, "{}", 1, "the engine refused the revoke (HTTP 403)"),
            (500, "{}", 1, "the engine refused the revoke (HTTP 500)"),
            (302, "", 1, "the engine refused the revoke (HTTP 302)")):
        rc, out, reqs, _ = revoke(engine, [{"status": status, "body": body, "type": "text/html"}])
        check(rc == code and out == text and len(reqs) == 1, f"{status}: {out!r}")

    rc, out, reqs, _ = revoke(engine, [{"status": 204}], url=engine.url + "//")
    check(rc == 0 and reqs and reqs[0]["path"] == "/fleet/devices/self" and reqs[0]["method"] == "DELETE",
          "path /fleet/devices/self for a base ending in //")
    names = reqs[0]["header_names"] if reqs else []
    check([n for n in names if n not in ("Host",)] == ["X-API-Key", "X-Quorvel-SDK"] and
          reqs[0]["headers"]["X-Quorvel-SDK"] == "nimbrel-desktop", f"headers: {names}")

    rc, out, reqs, _ = revoke(engine, [{"status": 204}], key="dev\nX-Injected: y")
    check(rc == 1 and out.startswith("could not reach the engine: ") and reqs == [],
          "a key holding a line feed: unreachable and nothing sent")

    # The times include starting the probe, which a loaded machine can make slow: the upper
    # bounds leave room for that and stay far below how long the Engine stalls (60 s).
    rc, out, reqs, wall = revoke(engine, [{"status": 204, "delay": 60}], timeout_s=2)
    check(rc == 1 and out.startswith("could not reach the engine: ") and 1.5 < wall < 12,
          f"a silent Engine: unreachable after the time-out ({wall:.1f} s)")

    # Ending before the time-out shows that the body was not waited for.
    rc, out, reqs, wall = revoke(engine, [{"status": 500, "body": "x", "stall_body": 60}],
                                 timeout_s=20)
    check(rc == 1 and out == "the engine refused the revoke (HTTP 500)" and wall < 20,
          f"the reply body is never read ({wall:.1f} s)")

finish()
