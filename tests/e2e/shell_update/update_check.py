"""The shell's update checks through qvshell-probe against a TLS fake Engine: the floor and
policy requests, the feed, announcing, installing a signed package, the schedule and the
tray's texts."""
import glob
import json
import os
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_world import (FEED_PATH, World, check, eq, run_in_world, sign,  # noqa: E402
                          ui_lines)

DASH = "\u2014"


def requests_to(world, path_prefix):
    return [r for r in world.engine.requests() if r["path"].startswith(path_prefix)]


def notice(out):
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return (lines[0]["title"], lines[0]["body"]) if lines else None


def test_up_to_date(world):
    world.connect()
    world.script()
    rc, out, err = world.probe(["tray-check"])
    eq(rc, 0, "tray-check exit")
    eq(notice(out), ("Quorvel is up to date", "Version 0.8.2"), "up-to-date notice")
    eq([(e["name"], e["payload"]) for e in ui_lines(err, "event")], [("update-none", None)],
       "a manual check that finds nothing sends update-none")
    config = json.loads(world.read_state("update.json"))
    check(isinstance(config["last_check"], int) and config["last_check"] > 1_700_000_000,
          "last_check recorded")
    cohort = config["cohort_id"]
    check(len(cohort) == 16, "cohort id made")

    floor = requests_to(world, "/agent/policy")
    eq([r["path"] for r in floor], ["/agent/policy?channel=stable"], "floor request")
    policy = requests_to(world, "/api/v1/agent/managed-policy")
    eq(len(policy), 1, "one managed-policy request")
    names = [n for n in policy[0]["header_names"]
             if n.lower() not in ("host", "user-agent", "accept")]
    eq(names, ["X-API-Key", "X-QV-Agent-Version", "X-QV-Proxy-Restarts",
                  "X-QV-Supervisor-State"], "managed-policy headers in order")
    eq([policy[0]["headers"][n] for n in names], ["K1", "0.8.2", "0", "quiet"],
       "managed-policy header values")
    feed = requests_to(world, "/agent/update/")
    eq([r["path"] for r in feed], [FEED_PATH], "feed request path")
    eq(feed[0]["headers"].get("X-QV-Cohort"), cohort, "cohort header")
    for r in floor + feed:
        check("X-API-Key" not in r["headers"], f"no key on {r['path']}")
    check("K1" not in err, "the key is in no log line")


def test_notify(world):
    world.connect()
    world.write_state("update.json", {"mode": "notify"})
    world.script(feed={"status": 200, "body_json": world.release()})
    rc, out, err = world.probe(["tray-check"])
    eq(notice(out), (f"Update available {DASH} v0.9.0", "Open Quorvel to install it."),
       "notify: available notice")
    events = ui_lines(err, "event")
    eq([e["name"] for e in events], ["update-available"], "notify: one event")
    if events:
        eq(json.dumps(events[0]["payload"], separators=(",", ":"), ensure_ascii=False),
           '{"version":"0.9.0","current_version":"0.8.2","notes":"Fixes",'
           '"pub_date":"2025-03-04 9:05:07.5 +00:00:00"}', "UpdateInfo payload")
    eq(requests_to(world, "/pkg/"), [], "notify downloads nothing")


def leftovers(world):
    return glob.glob(os.path.join(world.app_dir, ".Quorvel.AppImage.update-*"))


def foreign_appimage(world):
    """Another AppImage program's file and the variables its runtime passes to the programs
    started from it (the probe does not lie inside its APPDIR)."""
    other = os.path.join(world.dir, "editor")
    os.makedirs(os.path.join(other, "mount"), exist_ok=True)
    path = os.path.join(other, "Editor.AppImage")
    with open(path, "wb") as f:
        f.write(b"#!/bin/sh\necho editor\n")
    os.chmod(path, 0o755)
    return path, {"APPIMAGE": path, "APPDIR": os.path.join(other, "mount")}


def test_automatic_install(world):
    world.connect()
    world.remove_state("update.json")
    world.reset_appimage(0o750)
    with open(os.path.join(world.app_dir, ".Quorvel.AppImage.update-Ab12Cd"), "w") as f:
        f.write("left by an interrupted install")
    world.script(feed={"status": 200, "body_json": world.release()})
    rc, out, err = world.probe(["update-loop", "--checks", "1"])
    eq(out, "WAIT 21600\n", "one periodic check then the normal wait")
    with open(world.appimage, "rb") as f, open(world.package, "rb") as p:
        check(f.read() == p.read(), "the AppImage was replaced by the package")
    eq(stat.S_IMODE(os.stat(world.appimage).st_mode), 0o750, "the AppImage keeps its mode")
    eq([(e["name"], e["payload"]) for e in ui_lines(err, "event")],
       [("update-staged", {"version": "0.9.0"})], "update-staged event")
    check("update staged - relaunch to apply" in err, "staged log line")
    eq(leftovers(world), [], "no temporary file left, an earlier one removed")

    # A package signed with another key: nothing replaced, no event, a failed check.
    world.reset_appimage(0o750)
    bad = sign(world.other_secret, world.package, "other")
    world.script(feed={"status": 200, "body_json": world.release(signature=bad)})
    rc, out, err = world.probe(["tray-check"])
    eq(notice(out), ("Couldn't check for updates", "Check your connection and try again."),
       "bad signature: failed notice")
    with open(world.appimage) as f:
        eq(f.read(), "#!/bin/sh\necho old\n", "bad signature: AppImage untouched")
    eq(ui_lines(err, "event"), [], "bad signature: no event")
    check("signature did not verify" in err and "tray update check failed" in err,
          "bad signature: logged")
    eq(leftovers(world), [], "bad signature: no temporary file left")

    # A package address that is not https is a download error.
    world.script(feed={"status": 200, "body_json": world.release(
        url=world.engine.url.replace("https:", "http:") + "/pkg/Quorvel_0.9.0.AppImage")})
    rc, out, err = world.probe(["tray-check"])
    eq(notice(out)[0], "Couldn't check for updates", "http package: failed")
    eq(requests_to(world, "/pkg/"), [], "http package: never fetched")

    # Not started from an AppImage: announced, never downloaded.
    world.script(feed={"status": 200, "body_json": world.release()})
    rc, out, err = world.probe(["tray-check"], appimage=False)
    eq(notice(out), (f"Update available {DASH} v0.9.0", "Open Quorvel to install it."),
       "no AppImage: announced")
    eq([e["name"] for e in ui_lines(err, "event")], ["update-available"],
       "no AppImage: update-available")
    check("install failed; falling back to notify" in err and "AppImage" in err,
          "no AppImage: logged with the reason")
    eq(requests_to(world, "/pkg/"), [], "no AppImage: nothing downloaded")

    # Another AppImage program's variables: its file is no copy of this program to replace.
    foreign, variables = foreign_appimage(world)
    world.script(feed={"status": 200, "body_json": world.release()})
    rc, out, err = world.probe(["tray-check"], appimage=variables)
    eq([e["name"] for e in ui_lines(err, "event")], ["update-available"],
       "another program's AppImage: announced")
    with open(foreign, "rb") as f:
        eq(f.read(), b"#!/bin/sh\necho editor\n", "another program's AppImage: untouched")
    eq(requests_to(world, "/pkg/"), [], "another program's AppImage: nothing downloaded")

    # A release that is not newer is no update.
    world.script(feed={"status": 200, "body_json": world.release(version="0.8.2")})
    rc, out, err = world.probe(["tray-check"])
    eq(notice(out)[0], "Quorvel is up to date", "same version: up to date")


def test_floor_and_schedule(world):
    world.connect()
    world.write_state("update.json", {"mode": "off", "min_version": "0.9.0"})
    rc, out, _ = world.probe(["next-interval"])
    eq(out, "1800\n", "below the floor: 30 minutes")
    # A floor reply that is not 2xx keeps the stored floor; below it, "off" installs.
    world.reset_appimage()
    world.script(feed={"status": 200, "body_json": world.release()},
                 floor={"status": 404, "body_json": {"detail": "Not Found"}})
    rc, out, err = world.probe(["update-loop", "--checks", "2"])
    eq(out, "WAIT 1800\nWAIT 1800\n", "below the floor the loop waits 30 minutes")
    eq(json.loads(world.read_state("update.json"))["min_version"], "0.9.0", "floor kept")
    eq([e["name"] for e in ui_lines(err, "event")], ["update-staged", "update-staged"],
       "below the floor every check installs")
    # A floor that is no version keeps the 6-hour interval; {} removes the floor.
    world.script(floor={"status": 200, "body_json": {"min_version": "latest"}})
    rc, out, err = world.probe(["update-loop", "--checks", "1"])
    eq(json.loads(world.read_state("update.json"))["min_version"], "latest", "floor stored")
    check("min-version floor updated" in err, "floor change logged")
    eq(out, "WAIT 21600\n", "an unreadable floor keeps 6 hours")
    world.script(floor={"status": 200, "body_json": {}})
    rc, out, err = world.probe(["update-loop", "--checks", "1"])
    eq(json.loads(world.read_state("update.json"))["min_version"], None, "floor removed")
    eq(ui_lines(err, "event"), [], "mode off: a periodic check sends nothing")
    eq(requests_to(world, "/agent/update/"), [], "mode off: the feed is not asked")


def test_policy_and_channels(world):
    world.connect()
    world.remove_state("policy.json")
    world.write_state("update.json", {"mode": "notify"})
    # A channel pinned by this check's policy reply is used by this check's feed request.
    world.script(policy={"status": 200, "body_json": {"fleet": True, "pinned_channel": "beta"}},
                 channel_path=f"/agent/update/beta/linux/{os.uname().machine}/0.8.2")
    rc, out, err = world.probe(["tray-check"])
    eq([r["path"] for r in requests_to(world, "/agent/policy")],
       ["/agent/policy?channel=stable"], "the floor used the channel before the reply")
    check(len(requests_to(world, "/agent/update/beta/")) == 1, "the feed used the pinned channel")
    eq(json.loads(world.read_state("policy.json")),
       {"fleet": True, "force_update_mode": None, "pinned_channel": "beta",
        "min_version_override": None}, "policy stored")
    check("managed update policy updated" in err, "policy change logged")
    # A policy reply of 404 leaves policy.json as it was.
    before = world.read_state("policy.json")
    world.script(policy={"status": 404, "body": ""})
    world.probe(["tray-check"])
    eq(world.read_state("policy.json"), before, "404 keeps policy.json")
    # The channel is percent-encoded in the feed path and the floor query.
    world.remove_state("policy.json")
    world.write_state("update.json", {"mode": "notify", "channel": "a?b=c/.."})
    world.script(channel_path=f"/agent/update/a%3Fb%3Dc%2F../linux/{os.uname().machine}/0.8.2")
    rc, out, err = world.probe(["tray-check"])
    eq([r["path"] for r in requests_to(world, "/agent/policy")],
       ["/agent/policy?channel=a%3Fb%3Dc%2F.."], "encoded floor query")
    eq(notice(out)[0], "Quorvel is up to date", "encoded channel reached its feed (204)")


def test_refusals(world):
    world.remove_state("config.json")
    world.script()
    rc, out, err = world.probe(["tray-check"])
    eq(notice(out), ("Not connected yet",
                     "Quorvel checks for updates once this device is connected."),
       "not connected")
    eq(world.engine.requests(), [], "not connected: no request")
    world.connect()
    managed = world.write_managed({"updater_enabled": "off"})
    rc, out, err = world.probe(["tray-check"])
    eq(notice(out), ("Update checks are turned off",
                     "Your organisation manages software updates on this device."),
       "turned off by the organisation")
    eq(len(requests_to(world, "/api/v1/agent/managed-policy")), 1,
       "turned off: the managed-policy request is still sent")
    eq(requests_to(world, "/agent/update/"), [], "turned off: no feed request")
    os.remove(managed)


def invoke(world, command, appimage=True):
    return world.probe(["invoke", command], appimage=appimage)


def test_commands(world):
    world.connect()
    world.write_state("update.json", {"mode": "automatic"})
    world.remove_state("policy.json")
    world.reset_appimage()
    world.script()
    rc, out, err = invoke(world, "check_now")
    eq((rc, out), (0, "null\n"), "check_now with nothing newer")
    eq([(e["name"], e["payload"]) for e in ui_lines(err, "event")], [("update-none", None)],
       "check_now sends update-none")
    before = world.read_state("update.json")
    world.engine.clear_log()
    rc, out, err = invoke(world, "install_update")
    eq((rc, out), (1, "No update available\n"), "install_update with nothing newer")
    eq(world.read_state("update.json"), before, "install_update leaves last_check")
    eq(requests_to(world, "/agent/policy"), [], "install_update sends no floor request")

    # A failed check fails with every feed's cause, the organisation's first, and leaves
    # last_check alone; its log line passes the documented filter.
    world.script(feed={"status": 500, "body": ""})
    before = world.read_state("update.json")
    for command in ("check_now", "install_update"):
        rc, out, err = invoke(world, command)
        check(rc == 1 and out.startswith("the update feed answered HTTP 500; ")
              and "127.0.0.1" in out, f"{command} with a failing feed: {out!r}")
    eq(world.read_state("update.json"), before, "a failed check records no last_check")
    rc, out, err = invoke(world, "check_now")
    check(any("qvnimbrel::updater" in line and "update check failed" in line
              and "HTTP 500" in line for line in err.splitlines()),
          "the failed check's debug line is logged: " + err)
    # An Engine URL without TLS: the check is refused before any request.
    world.write_state("config.json", {"base_url": "http" + world.engine.url[5:] + "/api/v1",
                                      "api_key": "K1"})
    rc, out, err = invoke(world, "check_now")
    check(rc == 1 and out.startswith("update URL http://") and out.endswith(
        " does not use https\n"), "check_now refused without TLS: " + out)
    world.connect()

    # A release installs whatever the mode, and the new file starts.
    world.write_state("update.json", {"mode": "off"})
    world.script(feed={"status": 200, "body_json": world.release()})
    rc, out, err = invoke(world, "install_update", appimage=False)
    eq((rc, out.strip()), (1, "this copy of Quorvel can't update itself: it was not started "
                                 "from its AppImage"), "install_update without an AppImage")
    foreign, variables = foreign_appimage(world)
    rc, out, err = invoke(world, "install_update", appimage=variables)
    eq((rc, out.strip()), (1, "this copy of Quorvel can't update itself: it was not started "
                                 "from its AppImage"), "install_update from another AppImage")
    with open(foreign, "rb") as f:
        eq(f.read(), b"#!/bin/sh\necho editor\n", "another program's AppImage left as it was")
    eq((stat.S_IMODE(os.stat(foreign).st_mode), os.listdir(os.path.dirname(foreign))),
       (0o755, ["Editor.AppImage", "mount"]), "its mode kept, nothing left beside it")
    rc, out, err = invoke(world, "install_update")
    eq((rc, out), (0, ""), "install_update answers nothing and ends")
    restarts = ui_lines(err, "restart")
    eq([r["argv"][:1] for r in restarts], [[os.path.realpath(world.appimage)]],
       "restart of the AppImage")
    for _ in range(100):
        if os.path.exists(world.marker):
            break
        time.sleep(0.05)
    check(os.path.exists(world.marker), "the new file was started")
    eq(ui_lines(err, "event"), [], "install_update sends no event")

    # Updates turned off by the organisation.
    managed = world.write_managed({"updater_enabled": "false"})
    for command in ("check_now", "install_update"):
        rc, out, err = invoke(world, command)
        eq((rc, out), (1, "Software updates are turned off by your organisation\n"),
           f"{command} turned off")
    os.remove(managed)


def test_verify_package(world):
    sig = os.path.join(world.dir, "Quorvel_0.9.0.AppImage.minisig")
    sign(world.secret, world.package)
    rc, out, _ = world.probe(["verify-package", world.package, sig])
    eq((rc, out), (0, "ok\n"), "verify-package: good")
    sign(world.other_secret, world.package)
    rc, out, _ = world.probe(["verify-package", world.package, sig])
    eq(rc, 1, "verify-package: other key")
    check(out.startswith("the update's signature did not verify: "), "verify-package: reason")


def main():
    run_in_world(World, (test_up_to_date, test_notify, test_automatic_install,
                         test_floor_and_schedule, test_policy_and_channels, test_refusals,
                         test_commands, test_verify_package))


if __name__ == "__main__":
    main()
