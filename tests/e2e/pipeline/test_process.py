"""The `qvnimbrel proxy` process: signals while requests hang, the drain that lets a request
in flight finish, revocation and the local sign-out, the first run without tools.json, and a
listen port that is taken."""

import json
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from proxy_harness import VHOST, Harness, chat, check, finish, header, wait_for  # noqa: E402
from sandbox import listening  # noqa: E402

HANGING_ENGINE = {"POST /api/v1/guard": [{"status": 200, "delay": 60,
                                          "body_json": {"decision": "allow", "event_id": "late"}}]}


def in_background(fn):
    def run():
        try:
            fn()
        except Exception:
            pass  # the connection is cut when the proxy ends
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def signals():
    """A signal while a prompt waits for a verdict that does not come and a response streams:
    at the drain's bound the prompt is answered 503 (nothing was sent, retry) and the stream is
    cut; the process exits 0."""
    for name in ("SIGTERM", "SIGHUP", "SIGINT"):
        with Harness(engine_script=HANGING_ENGINE) as h:
            # One prompt waits for the Engine, one response streams slowly from the upstream.
            replies = []
            in_background(lambda: replies.append(
                h.post("/v1/chat/completions", chat("a prompt that waits for the engine"))))
            in_background(lambda: h.request("GET", "/sse?n=100&delay=5"))
            check(wait_for(lambda: h.guard_requests(), 10), "the Engine got the prompt")
            check(wait_for(lambda: any(r["target"].startswith("/sse") for r in h.upstream.requests), 10),
                  "the upstream got the slow request")
            started = time.time()
            h.proxy.proc.send_signal(getattr(signal, name))
            code = h.proxy.wait_exit(5)
            took = time.time() - started
            h.proxy.finish()
            check(code == 0, "%s exit status %r, stderr %r" % (name, code, h.proxy.stderr()))
            # At the drain's bound, not after the open requests (the Engine answers after
            # 60 s, the stream runs for 500 s); the limit leaves a loaded machine room to
            # schedule the signal and the exit.
            check(took < 10.0, "%s took %.2f s" % (name, took))
            out = h.proxy.output()
            check(out and out[-1] == "qvnimbrel proxy exiting on " + name, "%s output %r" % (name, out))
            check(h.rows() == [], "no event for the cut request: %r" % h.rows())
            # The prompt still waiting for its verdict at the drain's bound is answered, not cut:
            # nothing of it went on, and its client is told to send it again.
            check(wait_for(lambda: replies, 5), "%s: the waiting prompt got no reply" % name)
            status, headers, body = replies[0] if replies else (None, [], b"{}")
            check(status == 503 and header(headers, "connection") == "close" and
                  header(headers, "retry-after") == "5" and
                  header(headers, "content-type") == "application/json",
                  "%s: the waiting prompt's reply %r" % (name, replies[0]))
            check(json.loads(body) == {"error": "Quorvel is restarting; nothing was sent — retry shortly"},
                  "%s: the waiting prompt's reply body %r" % (name, body))
            check(not any(r["target"].startswith("/v1/") for r in h.upstream.requests),
                  "%s: nothing of the waiting prompt went upstream" % name)


def drain():
    """SIGTERM while a prompt waits for the Engine: the listener closes at once, the prompt is
    still answered whole and recorded, and the process then exits 0 without waiting out the
    drain's bound. (A request that does not finish within the bound is cut: signals().)"""
    script = {"POST /api/v1/guard": [{"status": 200, "delay": 2,
                                      "body_json": {"decision": "allow", "event_id": "e1"}}]}
    with Harness(engine_script=script) as h:
        expected = h.post("/v1/chat/completions", chat("a prompt before the signal"))
        check(expected[0] == 200, "the first prompt %r" % (expected,))
        replies = []
        sender = in_background(lambda: replies.append(
            h.post("/v1/chat/completions", chat("a prompt in flight at the signal"))))
        check(wait_for(lambda: len(h.guard_requests()) == 2, 10), "the Engine got the prompt")
        h.proxy.proc.send_signal(signal.SIGTERM)
        check(wait_for(lambda: not listening(h.port, timeout=0.5), 1.5), "the listener closes at once")
        code = h.proxy.wait_exit(10)
        sender.join(10)
        h.proxy.finish()
        check(code == 0, "exit status %r, stderr %r" % (code, h.proxy.stderr()))
        check(len(replies) == 1, "the prompt in flight got no reply")
        status, headers, body = replies[0]
        prompt = chat("a prompt in flight at the signal")
        check(status == 200 and json.loads(body)["body_len"] == len(prompt),
              "the upstream's whole reply %r" % (replies[0],))
        check(header(headers, "connection") == "close", "the reply closes: %r" % (headers,))
        check(h.upstream.requests[-1]["body"] == prompt, "the prompt went on upstream")
        check(len(h.rows()) == 2, "both prompts recorded: %r" % h.rows())
        check(h.proxy.output()[-1] == "qvnimbrel proxy exiting on SIGTERM", "%r" % h.proxy.output())


def exit_after_refused_prompt(h):
    """Sends a prompt the Engine answers 401 and returns the proxy's exit status."""
    try:
        h.post("/v1/chat/completions", chat("please summarise this for me"))
    except Exception:
        pass  # the proxy may end before it answers
    code = h.proxy.wait_exit(10)
    h.proxy.finish()
    return code


def revocation():
    script = {"POST /api/v1/guard": [{"status": 401, "body": '{"error":"revoked"}'}]}
    with Harness(engine_script=script, config={"api_key": "k", "dashboard_url": "http://127.0.0.1:9/d"},
                 api_key_env=False) as h:
        code = exit_after_refused_prompt(h)
        check(code == 0, "revocation exit %r %r" % (code, h.proxy.stderr()))
        check("qvnimbrel: this device's access was revoked — signed out" in h.proxy.output(), "line %r" % h.proxy.output())
        with open(os.path.join(h.state, "config.json")) as f:
            config = json.load(f)
        check("api_key" not in config and config.get("base_url", "").endswith("/api/v1"), "config %r" % config)
        check(config.get("dashboard_url") == "http://127.0.0.1:9/d", "config %r" % config)
        with open(os.path.join(h.state, "protection.json")) as f:
            check(json.load(f) == {"enabled": False}, "protection.json")

    # The refused key came from the environment: the saved key is dropped, and protection
    # turned off, only when it is that key as the engine reads it (a header value loses the
    # blanks at either end). A different saved key was never refused: it stays, protection
    # stays on, and the last line says which key was refused and that the saved one was kept.
    kept = ("qvnimbrel: the engine refused the API key from QUORVEL_API_KEY — kept: the "
            "different API key saved in config.json: it was not refused, so this device stays "
            "signed in")
    for env_key, saved_key, signed_out in (("k", "saved-k", False),
                                           ("saved-k ", "saved-k", True),
                                           ("saved-k", "\tsaved-k", True)):
        case = "%r refused, %r saved" % (env_key, saved_key)
        with Harness(engine_script=script, config={"api_key": saved_key},
                     env={"QUORVEL_API_KEY": env_key}) as h:
            code = exit_after_refused_prompt(h)
            check(code == 0, "%s: exit %r %r" % (case, code, h.proxy.stderr()))
            read = {r["headers"].get("X-API-Key") for r in h.guard_requests()}
            check(read == {env_key.strip(" \t")}, "%s: the key the engine read %r" % (case, read))
            with open(os.path.join(h.state, "config.json")) as f:
                config = json.load(f)
            protection = os.path.join(h.state, "protection.json")
            if signed_out:
                check("api_key" not in config, "%s: the saved key is dropped: %r" % (case, config))
                with open(protection) as f:
                    check(json.load(f) == {"enabled": False}, "%s: protection.json" % case)
                check(h.proxy.output()[-1:] == ["qvnimbrel: this device's access was revoked — signed out"],
                      "%s: line %r" % (case, h.proxy.output()))
            else:
                check(config.get("api_key") == saved_key, "%s: the saved key is kept: %r" % (case, config))
                check(not os.path.exists(protection), "%s: protection is not turned off" % case)
                check(h.proxy.output()[-1:] == [kept], "%s: line %r" % (case, h.proxy.output()))
                said = "\n".join(h.proxy.output()) + h.proxy.stderr()
                check("will be dropped" not in said and
                      "API key saved in config.json will be kept" in said,
                      "%s: the log line announces no drop: %r" % (case, said))
                check(saved_key not in said, "%s: no key is printed" % case)

    # `start` hands the saved key to the proxy through the environment. The device is then
    # disconnected and signed in again with a new key while the proxy runs: the refusal of
    # the old key leaves the new one saved and protection alone.
    with Harness(engine_script=script, config={"api_key": "k"}) as h:
        config_file = os.path.join(h.state, "config.json")
        with open(config_file) as f:
            reconnected = dict(json.load(f), api_key="k-new")
        with open(config_file, "w") as f:  # in place: owner and mode stay the proxy's
            json.dump(reconnected, f)
        code = exit_after_refused_prompt(h)
        check(code == 0, "revocation of a replaced key exit %r %r" % (code, h.proxy.stderr()))
        with open(config_file) as f:
            check(json.load(f) == reconnected, "the new key stays saved")
        check(not os.path.exists(os.path.join(h.state, "protection.json")),
              "protection is not turned off for the new key")
        check(h.proxy.output()[-1:] == [
            "qvnimbrel: the engine refused the API key saved in config.json when the proxy "
            "started — kept: the different API key saved in config.json: it was not refused, so "
            "this device stays signed in"], "line after a reconnect %r" % h.proxy.output())

    # A config.json that cannot be read counts as empty: the key from the environment is
    # signed out all the same, the file rewritten as {} and protection turned off.
    with Harness(engine_script=script, config={}, start=False) as h:
        config_file = os.path.join(h.state, "config.json")
        with open(config_file, "w") as f:  # in place: owner and mode stay the proxy's
            f.write('{"base_url": "http://mine.test", "api_key": ')
        h.start()
        code = exit_after_refused_prompt(h)
        check(code == 0, "revocation over a damaged config.json exit %r %r" % (code, h.proxy.stderr()))
        with open(config_file, "rb") as f:
            check(f.read() == b"{}", "a damaged config.json is rewritten as {}")
        with open(os.path.join(h.state, "protection.json")) as f:
            check(json.load(f) == {"enabled": False}, "protection.json after a damaged config.json")

    # A config.json that cannot be replaced (a directory here, since the proxy may make its
    # state directory writable again): the sign-out fails and the process says so.
    with Harness(engine_script=script, start=False) as h:
        os.mkdir(os.path.join(h.state, "config.json"))
        h.start()
        code = exit_after_refused_prompt(h)
        check(code == 1, "failed sign-out exit %r" % code)
        check("error: this device was revoked but signing out locally failed: " in h.proxy.stderr(),
              "stderr %r" % h.proxy.stderr())
        check(not os.path.exists(os.path.join(h.state, "protection.json")), "protection.json untouched")


def first_run():
    with Harness(tools=None) as h:
        status, _, _ = h.post("/v1/chat/completions", chat("pay with 4111 1111 1111 1111"))
        check(status == 200 and h.upstream.requests[-1]["body"] == chat("pay with 4111 1111 1111 1111"),
              "nothing is inspected on a first run")
        check(h.rows() == [] and h.guard_requests() == [], "no row and no Engine call")
        with open(os.path.join(h.state, "tools.json")) as f:
            listed = json.load(f)["unmonitored"]
        with open(os.path.join(os.environ["QVN_SOURCE_DIR"], "libs/detect/data/vendors.json")) as f:
            doc = json.load(f)
        labels = []
        for row in (doc["vendors"] if isinstance(doc, dict) else doc):
            if row["label"] not in labels:
                labels.append(row["label"])
        check(listed == labels, "every vendor label %r" % listed)

        with open(os.path.join(h.state, "tools.json"), "w") as f:
            f.write('{"unmonitored":[]}')
        changed = time.time()
        while not h.rows() and time.time() - changed < 3.5:
            h.post("/v1/chat/completions", chat("what is the weather like on Mars?"))
            if not h.rows():
                time.sleep(0.25)
        check(h.rows(), "the change was seen within 3 s")


def listen_port_taken():
    with Harness(start=False) as h:
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", h.port))
        blocker.listen(1)
        try:
            proxy = h.start(wait=False)
            code = proxy.wait_exit(10)
            proxy.finish()
        finally:
            blocker.close()
        check(code == 1, "exit %r" % code)
        check(proxy.stderr().startswith("error: proxy run: Address already in use (os error 98)"),
              "stderr %r" % proxy.stderr())
        check(not any("exiting" in l for l in proxy.output()), "no signal line")


def main():
    signals()
    drain()
    revocation()
    first_run()
    listen_port_taken()
    finish()


if __name__ == "__main__":
    main()
