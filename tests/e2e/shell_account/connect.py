"""`connect` through qvshell-probe: the browser approval with a fake browser, the managed
enrolment token, the enrolment request and its errors, and config.json."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_world import PROBE, World, check, eq, run_in_world  # noqa: E402

DASH = "\u2014"
PAGE = ('<!doctype html><meta charset=utf-8><title>Quorvel</title><body style="font:16px '
        '-apple-system,system-ui,sans-serif;padding:3rem;color:#111"><p>{}</p></body>')


def page(message):
    body = PAGE.format(message)
    return ("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            f"Content-Length: {len(body.encode())}\r\nConnection: close\r\n\r\n{body}")


WAITING = page("Waiting for approval\u2026")
CONNECTED = page("Connected. You can close this tab and return to Quorvel.")
NOT_CONNECTED = page("Quorvel could not connect this device. Return to Quorvel to see why and "
                     "try again.")
MISMATCH = page("This link did not match the pending request.")
MALFORMED = page("Malformed request.")
MISMATCH_TEXT = ("the approval callback did not match this device's request "
                 f"{DASH} start Connect again")

ENROLLED = {"status": 200, "body_json": {
    "api_key": "DK-secret-1", "identity_verified": True, "account_email": "ann@org.test",
    "account_name": "Org", "end_user_label": "Ann"}}


def enrol_requests(world):
    return [r for r in world.engine.requests() if r["path"] == "/api/v1/enroll"]


def script(world, enroll=ENROLLED):
    world.engine.rescript({"POST /api/v1/enroll": [enroll]})
    world.engine.clear_log()


def test_browser_connect(world):
    base = world.engine.url + "/api/v1"
    world.write_config({"base_url": base, "dashboard_url": "http://dash.test"})
    world.reset_browser()
    script(world)
    rc, out, err = world.invoke("connect")
    eq((rc, out), (0, '{"account_email":"ann@org.test","organization_name":"Org",'
                         '"linked":true,"attribution_label":"Ann"}\n'), "connect result")
    with open(world.browser_log + ".link") as f:
        link = f.read()
    check(link.startswith("http://dash.test/devices/link?cb=http://127.0.0.1:"), "link: " + link)
    check("/callback&state=" in link and len(link.split("&state=")[1]) == 32, "link state")
    eq([p["reply"] for p in world.browser_pages(2)], [WAITING, CONNECTED], "callback pages")
    requests = enrol_requests(world)
    eq(len(requests), 1, "one enrolment request")
    if requests:
        r = requests[0]
        eq(json.loads(r["body"]), {"token": "T1", "device_name": "test-laptop",
                                      "platform": "linux", "end_user_id": "alice+bob",
                                      "coverage": "proxy"}, "enrolment body")
        check(r["body"].startswith('{"token":"T1","device_name"'), "enrolment body key order")
        eq(r["headers"].get("Content-Type"), "application/json", "content type")
        check("X-API-Key" not in r["headers"] and "X-Quorvel-SDK" not in r["headers"],
              "enrolment without fleet headers")
    eq(json.loads(world.config_bytes()),
       {"base_url": base, "api_key": "DK-secret-1", "dashboard_url": "http://dash.test"},
       "config.json after connect")
    eq(world.config_mode(), 0o600, "config.json mode")
    check("DK-secret-1" not in err and "=T1" not in err and '"T1"' not in err,
          "neither the key nor the token is logged")
    # The post-connect check ran (its floor request reached the Engine).
    check(any(r["path"].startswith("/agent/policy") for r in world.engine.requests()),
          "post-connect update check")

    # Without a saved base URL the effective one is written.
    world.write_config({})
    world.reset_browser()
    world.managed({"engine_url": base})
    rc, out, err = world.invoke("connect")
    eq(rc, 0, "connect with a managed Engine URL")
    eq(json.loads(world.config_bytes()), {"base_url": base, "api_key": "DK-secret-1"},
       "base_url written when absent")
    world.managed(None)


def test_browser_failures(world):
    base = world.engine.url + "/api/v1"
    before = {"base_url": base, "api_key": "OLD"}
    for mode in ("wrong-state", "empty-token"):
        world.write_config(before)
        saved = world.config_bytes()
        world.reset_browser()
        script(world)
        rc, out, err = world.invoke("connect", browser=mode)
        eq((rc, out), (1, MISMATCH_TEXT + "\n"), f"{mode}: error")
        eq([p["reply"] for p in world.browser_pages(1)], [MISMATCH], f"{mode}: page")
        eq(world.config_bytes(), saved, f"{mode}: config.json unchanged")
        eq(enrol_requests(world), [], f"{mode}: no enrolment")

    world.reset_browser()
    rc, out, err = world.invoke("connect", browser="long-line")
    eq(rc, 0, "long line then the real callback")
    eq([p["reply"] for p in world.browser_pages(3)], [MALFORMED, WAITING, CONNECTED],
       "long line pages")

    world.write_config(before)
    saved = world.config_bytes()
    started = time.monotonic()
    rc, out, err = world.invoke("connect", browser="silent", deadline=2)
    took = time.monotonic() - started
    eq((rc, out), (1, "timed out waiting for browser approval\n"), "silent browser")
    check(took < 6, f"the wait ends at its deadline ({took:.1f} s)")
    eq(world.config_bytes(), saved, "timed out: config.json unchanged")

    # Enrolment errors on the browser way: the browser, held until the enrolment has ended,
    # is not told "Connected".
    cases = [
        ({"status": 403, "body_json": {"detail": "  expired  "}}, "expired"),
        ({"status": 403, "body": ""},
         f"this enrollment link is invalid or has expired {DASH} start Connect again"),
        ({"status": 500, "body": "<html>", "type": "text/html"}, "enrollment failed (HTTP 500)"),
        ({"status": 200, "body_json": {"api_key": 7}},
         "unreadable server response: the server did not return a device key"),
    ]
    for reply, text in cases:
        world.reset_browser()
        script(world, reply)
        rc, out, err = world.invoke("connect")
        eq((rc, out), (1, text + "\n"), f"browser enrolment error {reply['status']}")
        eq(world.config_bytes(), saved, "enrolment error: config.json unchanged")
        eq([p["reply"] for p in world.browser_pages(2)], [WAITING, NOT_CONNECTED],
           f"browser enrolment error {reply['status']}: pages")

    # Nothing listens at the Engine.
    world.write_config({"base_url": "http://127.0.0.1:1/api/v1"})
    world.reset_browser()
    rc, out, err = world.invoke("connect")
    check(rc == 1 and out.startswith("could not reach the server: "), "unreachable: " + out)
    eq([p["reply"] for p in world.browser_pages(2)], [WAITING, NOT_CONNECTED],
       "unreachable: pages")


def test_sign_in_wait(world):
    """While connect waits for the browser, the window opens the same link again and ends
    the wait at once; once nothing waits, both answer false and do nothing."""
    world.write_config({"base_url": world.engine.url + "/api/v1"})
    saved = world.config_bytes()
    world.reset_browser()
    script(world)
    steps = [{"invoke": "connect"}, {"sleep": 1}, {"invoke": "reopen_sign_in"}, {"sleep": 1},
             {"invoke": "cancel_sign_in"}, {"wait": True},
             {"invoke": "cancel_sign_in"}, {"invoke": "reopen_sign_in"}]
    started = time.monotonic()
    proc = subprocess.run([PROBE, "script"], input="\n".join(map(json.dumps, steps)).encode(),
                          env=world.env(browser="silent"), capture_output=True, timeout=60)
    took = time.monotonic() - started
    replies = {}
    for line in proc.stdout.decode().splitlines():
        reply = json.loads(line)
        if "reply" in reply:
            replies[reply["seq"]] = reply.get("ok", reply.get("error"))
    eq(replies, {1: "the sign-in was cancelled", 3: True, 5: True, 7: False, 8: False},
       "connect, reopen and cancel")
    check(took < 10, f"the cancel ended the wait at once ({took:.1f} s)")
    with open(world.browser_log + ".opened") as f:
        opened = f.read().splitlines()
    eq(len(opened), 2, "the link was opened twice")
    check(len(set(opened)) == 1 and "&state=" in opened[0], "the same link both times")
    eq(enrol_requests(world), [], "cancelled: no enrolment")
    eq(world.config_bytes(), saved, "cancelled: config.json unchanged")


def test_managed_connect(world):
    base = world.engine.url + "/api/v1"
    world.write_config(None)
    world.managed({"engine_url": base, "enrolment_token": "ET-1"})
    world.reset_browser()
    script(world, {"status": 200, "body_json": {"api_key": "DK2"}})
    rc, out, err = world.invoke("connect", user=False)
    eq((rc, out), (0, '{"account_email":null,"organization_name":null,"linked":false,'
                         '"attribution_label":"test-laptop"}\n'), "managed connect result")
    requests = enrol_requests(world)
    if requests:
        eq(json.loads(requests[0]["body"]),
           {"token": "ET-1", "device_name": "test-laptop", "platform": "linux",
            "end_user_id": None, "coverage": "proxy"}, "managed enrolment body")
    eq(world.browser_pages(), [], "no browser on the managed way")
    eq(json.loads(world.config_bytes()), {"base_url": base, "api_key": "DK2"},
       "managed: config.json")
    script(world, {"status": 403, "body": ""})
    rc, out, err = world.invoke("connect")
    eq(out, f"this device could not be enrolled {DASH} your organisation's enrolment token "
               "was not accepted; ask your IT administrator for a new one\n", "managed 403")
    world.managed(None)


def test_key_that_cannot_be_kept(world):
    """A config.json that cannot be rewritten stops connect before the token is spent; a save
    that fails after the enrolment says the device was enrolled and where the key belonged."""
    base = world.engine.url + "/api/v1"
    world.managed({"engine_url": base, "enrolment_token": "ET-1"})
    broken = b'{"api_key":"old",}'
    for way, user in (("managed", False), ("browser", True)):
        if way == "browser":
            world.managed(None)
        with open(world.config_path, "wb") as f:
            f.write(broken)
        world.reset_browser()
        script(world)
        rc, out, err = world.invoke("connect", user=user)
        check(rc == 1 and out.startswith("could not save config: cannot read " + world.config_path)
              and out.endswith(f"{DASH} this device was not enrolled\n"), f"{way}: {out!r}")
        eq(enrol_requests(world), [], f"{way}: no enrolment sent")
        eq(world.browser_pages(), [], f"{way}: no browser opened")
        eq(world.config_bytes(), broken, f"{way}: config.json left as it was")

    # The file breaks while the enrolment is on its way.
    world.managed({"engine_url": base, "enrolment_token": "ET-1"})
    world.write_config({})
    script(world, dict(ENROLLED, delay=1))
    proc = subprocess.Popen([PROBE, "invoke", "connect"], env=world.env(user=False),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not enrol_requests(world) and time.monotonic() < deadline:
        time.sleep(0.02)
    with open(world.config_path, "wb") as f:
        f.write(broken)
    out, _ = proc.communicate(timeout=60)
    out = out.decode()
    check(proc.returncode == 1 and out.startswith(
        f"this device was enrolled, but its key could not be saved in {world.config_path}: "
        f"cannot read {world.config_path}: ") and out.endswith(
        f"{DASH} connect again once the file can be written\n"), "enrolled, not saved: " + out)
    eq(len(enrol_requests(world)), 1, "one enrolment")
    world.managed(None)


def main():
    run_in_world(World, (test_browser_connect, test_browser_failures, test_sign_in_wait,
                          test_managed_connect, test_key_that_cannot_be_kept))


if __name__ == "__main__":
    main()
