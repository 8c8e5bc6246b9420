"""`this_device`, `device_identity` and `sign_out` through qvshell-probe against a plain
fake Engine, and the update settings commands."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_world import World, check, closed_port, eq, run_in_world  # noqa: E402

DASH = "\u2014"
STILL_ENROLLED = f" {DASH} this device is still enrolled and its credential still works"


def fleet_requests(world):
    return [r for r in world.engine.requests() if "/fleet/" in r["path"]]


def test_identity(world):
    world.write_config({"base_url": world.engine.url + "//", "api_key": "K1"})
    identity = {"device_id": "d1", "organization_id": "o1", "identity_verified": False,
                "account_email": "ann@org.test", "organization_name": "Org"}
    world.engine.rescript({"GET /fleet/identity": [{"status": 200, "body_json": identity}]})
    world.engine.clear_log()
    rc, out, err = world.invoke("device_identity")
    eq((rc, out), (0, '{"device_id":"d1","device_name":null,"organization_id":"o1",'
                      '"organization_name":"Org","linked":false,"account_email":'
                      '"ann@org.test","account_name":null,"attribution_label":null}\n'),
       "identity view")
    requests = fleet_requests(world)
    eq([r["path"] for r in requests], ["/fleet/identity"], "one slash before fleet")
    if requests:
        names = [n for n in requests[0]["header_names"]
                 if n.lower() not in ("host", "user-agent", "accept")]
        eq(names, ["X-API-Key", "X-Quorvel-SDK"], "fleet headers in order")
        eq(requests[0]["headers"]["X-Quorvel-SDK"], "nimbrel-desktop", "SDK header")
    cases = [
        ({"status": 200, "body_json": {"device_id": "d1", "identity_verified": True}},
         "the engine sent something this version cannot read: "),
        ({"status": 200, "body_json": {"device_id": "d1", "organization_id": "o",
                                       "identity_verified": "true"}},
         "the engine sent something this version cannot read: "),
        ({"status": 403, "body": ""}, "the engine refused the revoke (HTTP 403)"),
        ({"status": 302, "body": "", "headers": {"Location": "https://elsewhere.test/"}},
         "the engine refused the revoke (HTTP 302)"),
    ]
    for reply, text in cases:
        world.engine.rescript({"GET /fleet/identity": [reply]})
        rc, out, err = world.invoke("device_identity")
        check(rc == 1 and out.startswith(text), f"identity {reply}: {out!r}")


def test_this_device(world):
    world.write_config({"base_url": world.engine.url, "api_key": "K1"})
    mine = {"id": "2", "name": "laptop", "platform": "linux", "end_user_id": "ann",
            "last_seen_at": "2025-03-04T09:05:07Z"}
    cases = [
        ({"body_json": {"devices": [{"id": "1", "name": "other"}, mine]}},
         '{"name":"laptop","platform":"linux","last_seen_at":"2025-03-04T09:05:07Z",'
         '"attribution_label":"ann"}'),
        ({"body_json": {"devices": [mine, dict(mine, id="3")]}}, "null"),
        ({"body_json": {"devices": [{"name": "no id", "end_user_id": "x"}]}}, "null"),
        ({"body_json": {}}, "null"),
        ({"body": "<html>", "type": "text/html"}, "null"),
    ]
    for reply, want in cases:
        world.engine.rescript({"GET /fleet/devices": [dict(reply, status=200)]})
        rc, out, err = world.invoke("this_device")
        eq((rc, out), (0, want + "\n"), f"this_device {reply}")
    world.engine.rescript({"GET /fleet/devices": [{"status": 500, "body": ""}]})
    rc, out, err = world.invoke("this_device")
    eq((rc, out), (1, "the engine refused the revoke (HTTP 500)\n"), "this_device 500")


def test_sign_out(world):
    for status in (204, 401):
        world.write_config({"base_url": world.engine.url, "api_key": "K1",
                            "dashboard_url": "http://dash.test"})
        world.engine.rescript({"DELETE /fleet/devices/self": [{"status": status, "body": ""}]})
        rc, out, err = world.invoke("sign_out")
        eq((rc, out), (0, "null\n"), f"sign_out {status}")
        eq(json.loads(world.config_bytes()),
           {"base_url": world.engine.url, "dashboard_url": "http://dash.test"},
           f"sign_out {status}: key removed, the rest kept")
        if status == 401:
            check("device already revoked server-side; completing the local half" in err,
                  "401 logged")
    world.write_config({"base_url": world.engine.url, "api_key": "K1"})
    saved = world.config_bytes()
    world.engine.rescript({"DELETE /fleet/devices/self": [{"status": 403, "body": ""}]})
    rc, out, err = world.invoke("sign_out")
    eq((rc, out), (1, "the engine refused the revoke (HTTP 403)" + STILL_ENROLLED + "\n"),
       "sign_out 403")
    eq(world.config_bytes(), saved, "403 keeps the key")
    world.write_config({"base_url": f"http://127.0.0.1:{closed_port()}", "api_key": "K1"})
    rc, out, err = world.invoke("sign_out")
    check(rc == 1 and out.startswith("could not reach the engine: ") and
          out.endswith(STILL_ENROLLED + "\n"), "sign_out unreachable: " + out)
    world.write_config({"base_url": world.engine.url})
    for command in ("sign_out", "this_device", "device_identity"):
        rc, out, err = world.invoke(command)
        eq((rc, out), (1, "this device is not connected\n"), f"{command} without a key")
    world.write_config({"base_url": world.engine.url, "api_key": "K1\u0001"})
    world.engine.clear_log()
    rc, out, err = world.invoke("device_identity")
    eq(out, "could not reach the engine: the API key is not a valid HTTP header value\n",
       "a key that is no header value is never sent")
    eq(fleet_requests(world), [], "nothing sent for a bad key")
    # Such a key can still be signed out: removed here, the engine not told.
    world.write_config({"base_url": world.engine.url, "api_key": "K1\r",
                        "dashboard_url": "http://dash.test"})
    rc, out, err = world.invoke("sign_out")
    eq((rc, out), (1, "the saved API key is not a valid HTTP header value, so it could not "
                      "be sent: it was removed from this device only and the engine was not "
                      f"told {DASH} ask your IT administrator to revoke it\n"),
       "sign_out of an unsendable key")
    eq(json.loads(world.config_bytes()),
       {"base_url": world.engine.url, "dashboard_url": "http://dash.test"},
       "the unsendable key removed, the rest kept")
    eq(fleet_requests(world), [], "nothing sent for the unsendable key")


def test_update_settings(world):
    world.write_config(None)
    update_json = os.path.join(world.state, "update.json")
    policy_json = os.path.join(world.state, "policy.json")
    for path in (update_json, policy_json):
        if os.path.exists(path):
            os.remove(path)
    rc, out, err = world.invoke("get_update_settings")
    eq(out, '{"mode":"automatic","channel":"stable","current_version":"0.8.2",'
            '"last_check":null,"managed":false,"mode_locked":false,"channel_locked":false}\n',
       "fresh view")
    with open(update_json) as f:
        text = f.read()
    check(text.startswith('{\n  "mode": "automatic",\n  "channel": "stable",\n  "cohort_id": "')
          and text.endswith('"min_version": null\n}'), "update.json written: " + text)
    rc, out, err = world.invoke("set_update_settings", {"mode": "Off", "channel": "beta"})
    check(rc == 1 and "`mode`" in out and "set_update_settings" in out, "bad mode: " + out)
    with open(update_json) as f:
        eq(f.read(), text, "bad mode: file unchanged")
    rc, out, err = world.invoke("set_update_settings", {"mode": "notify"})
    check(rc == 1 and "`channel`" in out, "missing channel: " + out)
    with open(policy_json, "w") as f:
        json.dump({"fleet": True, "force_update_mode": "off"}, f)
    rc, out, err = world.invoke("set_update_settings", {"mode": "notify", "channel": "nightly"})
    eq((rc, out), (0, "null\n"), "a stored choice under a lock")
    rc, out, err = world.invoke("get_update_settings")
    eq(out, '{"mode":"off","channel":"nightly","current_version":"0.8.2","last_check":null,'
               '"managed":true,"mode_locked":true,"channel_locked":false}\n', "locked view")
    with open(policy_json, "w") as f:
        json.dump({"fleet": "true", "force_update_mode": "off"}, f)
    rc, out, err = world.invoke("get_update_settings")
    check(out.startswith('{"mode":"notify"') and '"managed":false' in out, "fleet as text ignored")
    rc, out, err = world.invoke("check_now")
    eq((rc, out), (1, "Connect this device to check for updates\n"), "check_now not connected")
    rc, out, err = world.invoke("install_update")
    eq((rc, out), (1, "Connect this device to check for updates\n"),
       "install_update not connected")


def main():
    run_in_world(World, (test_identity, test_this_device, test_sign_out, test_update_settings))


if __name__ == "__main__":
    main()
