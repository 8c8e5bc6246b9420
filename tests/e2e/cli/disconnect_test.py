"""disconnect against a recording loopback Engine: revoke outcomes and the local half."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import http.server
import json
import os
import threading

from clihelp import IS_ROOT, Sandbox, check, eq, finish
from sandbox import free_port as closed_port

UID = 1304


class Engine:
    """Answers every request with a fixed status and records method, path and headers."""

    def __init__(self):
        self.status = 204
        self.requests = []
        engine = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_DELETE(self):
                engine.requests.append((self.command, self.path, dict(self.headers)))
                self.send_response(engine.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = do_DELETE

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


sb = Sandbox(UID)
engine = Engine()
try:
    cfg = os.path.join(sb.state, "config.json")
    base = "http://127.0.0.1:%d/api/v1" % engine.port
    env = sb.env(QUORVEL_API_KEY=None, QUORVEL_BASE_URL=None)

    def login(base_url, key="k"):
        r = sb.run("login", "--api-key", key, "--base-url", base_url, "--dashboard-url", "D",
                   env=env)
        check(r.returncode == 0, "login: %s" % r.stderr)

    tail = ["", "Interception is unaffected — run `qvnimbrel stop` to turn it off."]

    # 204: revoked, key removed, other settings kept.
    login(base)
    r = sb.run("disconnect", env=env)
    eq(r.returncode, 0, "disconnect on 204: %s" % r.stderr)
    eq(r.stdout.splitlines(),
       ["Quorvel Nimbrel — disconnecting", "  credential: revoked and removed"] + tail,
       "disconnect lines")
    eq(len(engine.requests), 1, "one revoke request")
    method, path, headers = engine.requests[0]
    eq((method, path), ("DELETE", "/api/v1/fleet/devices/self"), "revoke request line")
    eq((headers.get("X-API-Key"), headers.get("X-Quorvel-SDK")), ("k", "nimbrel-desktop"),
       "revoke headers")
    eq(json.load(open(cfg)), {"base_url": base, "dashboard_url": "D"}, "key removed, rest kept")

    # 401: already revoked counts as done, without a warning.
    login(base)
    engine.status = 401
    r = sb.run("disconnect", env=env)
    eq((r.returncode, "WARNING" in r.stdout), (0, False), "disconnect on 401")
    check("api_key" not in json.load(open(cfg)), "401 removes the key")

    # 500: nothing removed, config byte-identical.
    login(base)
    engine.status = 500
    before = open(cfg, "rb").read()
    r = sb.run("disconnect", env=env)
    eq(r.returncode, 1, "disconnect on 500")
    eq(r.stderr, "error: the engine refused the revoke (HTTP 500) — this device is still "
       "enrolled and its credential still works\n"
       "       nothing was removed; re-run when the engine is reachable,\n"
       "       or `qvnimbrel disconnect --force` to remove it locally anyway.\n",
       "revoke refused text")
    eq(open(cfg, "rb").read(), before, "config.json unchanged after a refused revoke")

    # Engine down: refused without --force; --force removes the key with the WARNING block.
    login("http://127.0.0.1:%d/api/v1" % closed_port(), key="k-FORCED-SECRET")
    r = sb.run("disconnect", env=env)
    eq(r.returncode, 1, "unreachable engine without --force")
    check(r.stderr.startswith("error: could not reach the engine: "), "unreachable text")
    r = sb.run("disconnect", "--force", env=env)
    eq(r.returncode, 0, "unreachable engine with --force: %s" % r.stderr)
    out = r.stdout.splitlines()
    logged = [l for l in out if "ERROR" in l]
    check(len(logged) == 1 and "forced disconnect: removing the local credential anyway" in
          logged[0] and 'error="could not reach the engine: ' in logged[0],
          "one error-level log record with the revoke error: %r" % logged)
    check("k-FORCED-SECRET" not in r.stdout + r.stderr, "the key is never logged or printed")
    eq([l for l in out if l not in logged], [
        "Quorvel Nimbrel — disconnecting",
        "  credential: revoked and removed",
        "  WARNING:    the server-side revoke FAILED and --force was given.",
        "              This device's key may still be accepted by the engine.",
        "              Revoke it from the dashboard to finish.",
    ] + tail, "forced disconnect lines")
    check("api_key" not in json.load(open(cfg)), "forced disconnect removes the key")

    # No key anywhere: error, nothing on stdout.
    r = sb.run("disconnect", env=env)
    eq((r.returncode, r.stdout), (1, ""), "disconnect without a key")
    check(r.stderr.startswith("error: no API key: "), "no key text")

    # Key only in the environment, no config.json: the file is written without a key.
    os.remove(cfg)
    engine.status = 204
    r = sb.run("disconnect", env=sb.env(QUORVEL_API_KEY="envkey", QUORVEL_BASE_URL=base))
    eq(r.returncode, 0, "disconnect with the key from the environment")
    eq(json.load(open(cfg)), {}, "config.json written without a key")
    check("envkey" not in r.stdout + r.stderr, "the key is never printed")

    # A config.json that cannot be read counts as empty: the revoke goes through and the
    # file is rewritten without a key, so a re-run is never stuck on it.
    engine.requests.clear()
    with open(cfg, "wb") as f:
        f.write(b'{"base_url": "http://mine.test", "api_key": "envkey", "dashboard_url": ')
    r = sb.run("disconnect", env=sb.env(QUORVEL_API_KEY="envkey", QUORVEL_BASE_URL=base))
    eq(r.returncode, 0, "disconnect with an unreadable config.json: %s" % r.stderr)
    eq(r.stdout.splitlines(),
       ["Quorvel Nimbrel — disconnecting", "  credential: revoked and removed"] + tail,
       "disconnect lines with an unreadable config.json")
    eq(len(engine.requests), 1, "one revoke request with an unreadable config.json")
    eq(open(cfg, "rb").read(), b"{}", "an unreadable config.json is rewritten as {}")

    # QUORVEL_API_KEY names another key than the saved one: that key is revoked, and the saved
    # device key, never revoked and still valid, stays on the device and is said to.
    login(base, key="saved-device-key")
    engine.status = 204
    engine.requests.clear()
    r = sb.run("disconnect", env=sb.env(QUORVEL_API_KEY="other-key", QUORVEL_BASE_URL=None))
    eq(r.returncode, 0, "disconnect with another key in the environment: %s" % r.stderr)
    eq([h.get("X-API-Key") for _, _, h in engine.requests], ["other-key"], "the key revoked")
    eq(json.load(open(cfg)).get("api_key"), "saved-device-key", "the saved key is kept")
    eq(r.stdout.splitlines(), [
        "Quorvel Nimbrel — disconnecting",
        "  credential: revoked: the API key from QUORVEL_API_KEY",
        "  kept:       the different API key saved in config.json: it was not revoked and",
        "              still works; unset QUORVEL_API_KEY and disconnect again to revoke it",
    ] + tail, "lines naming the revoked and the kept key")
    check("saved-device-key" not in r.stdout + r.stderr and "other-key" not in r.stdout + r.stderr,
          "no key is printed")

    # A key is judged as the engine reads it: the header carries the blanks at either end as
    # given, and the engine drops them. Such a key is the saved one (revoked, so removed); a
    # key that differs in more than those blanks is another one (the saved key kept).
    for saved, given, removed in (("KEY-A", " KEY-A", True), ("KEY-A", "KEY-A ", True),
                                  ("KEY-A", "\tKEY-A\t", True), (" KEY-A", "KEY-A", True),
                                  ("KEY-A", " KEY-B ", False)):
        case = "%r given, %r saved" % (given, saved)
        with open(cfg, "w") as f:
            json.dump({"base_url": base, "api_key": saved}, f)
        engine.requests.clear()
        r = sb.run("disconnect", env=sb.env(QUORVEL_API_KEY=given, QUORVEL_BASE_URL=None))
        eq(r.returncode, 0, "%s: disconnect: %s" % (case, r.stderr))
        eq([h.get("X-API-Key").strip(" \t") for _, _, h in engine.requests], [given.strip(" \t")],
           "%s: the key the engine read" % case)
        if removed:
            eq(r.stdout.splitlines(),
               ["Quorvel Nimbrel — disconnecting", "  credential: revoked and removed"] + tail,
               "%s: lines" % case)
            eq(json.load(open(cfg)), {"base_url": base}, "%s: the revoked key is removed" % case)
        else:
            eq(r.stdout.splitlines()[1:3], [
                "  credential: revoked: the API key from QUORVEL_API_KEY",
                "  kept:       the different API key saved in config.json: it was not revoked and",
            ], "%s: lines" % case)
            eq(json.load(open(cfg)).get("api_key"), saved, "%s: the saved key is kept" % case)

    # A saved key that can never be sent: not "could not reach the engine", nothing sent, and
    # --force takes it off the device.
    engine.requests.clear()
    with open(cfg, "w") as f:
        json.dump({"base_url": base, "api_key": "bad\u0001key"}, f)
    r = sb.run("disconnect", env=env)
    eq(r.returncode, 1, "disconnect with an unsendable key")
    eq(r.stderr.splitlines(), [
        "error: the API key read from config.json is not usable: it is empty, longer than 4096 "
        "bytes or holds a control character (a line break, say), so it cannot be sent to the "
        "engine to be revoked",
        "       nothing was removed; `qvnimbrel disconnect --force` removes it from this",
        "       device (the engine is not told).",
    ], "unsendable key text")
    eq(engine.requests, [], "nothing sent for an unsendable key")
    eq(json.load(open(cfg)).get("api_key"), "bad\u0001key", "the unsendable key is kept without --force")
    r = sb.run("disconnect", "--force", env=env)
    eq(r.returncode, 0, "forced disconnect with an unsendable key: %s" % r.stderr)
    check("api_key" not in json.load(open(cfg)), "--force removes the unsendable key")
finally:
    engine.close()
    sb.close()
finish()
