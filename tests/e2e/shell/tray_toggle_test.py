"""The tray's toggle through `qvshell-probe script` and the fake agent: two quick choices
start one change; a failed change surfaces the window and says why."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json

from shellhelp import Shellbox, check, eq, finish

UID = 1320

sb = Shellbox(UID)
try:
    sb.control(mode="ok", slow=3)
    # The tray is On only once the interception check finds protection in place.
    sb.interception_in_place()
    script = sb.start_script()
    script.send({"tray": "toggle"})
    script.send({"sleep": 0.2})
    script.send({"tray": "toggle"})
    script.send({"wait": True})
    eq(script.finish(), 0, "script exit")
    eq([c["argv"] for c in sb.agent_calls()], [["start", "--yes"]], "one start --yes")
    eq(script.ui("toggle"), [{"ui": "toggle", "text": "Connecting\u2026", "enabled": False}],
       "one busy toggle item")
    ignored = [line for line in script.log()
               if "tray toggle ignored - one is already in flight" in line]
    eq(len(ignored), 1, "one ignored choice: %r" % script.log())
    trays = script.ui("tray")
    check(trays and trays[-1]["health"] == 1, "the tray ends at health 1: %r" % trays)
    eq(script.ui("notify"), [], "a successful toggle does not notify")
finally:
    sb.close()

sb = Shellbox(UID)
try:
    sb.control(mode="fail", stderr="  error: no API key saved\n")
    script = sb.start_script()
    script.send({"tray": "toggle"})
    script.send({"wait": True})
    eq(script.finish(), 0, "script exit")
    eq(script.ui("surface"), [{"ui": "surface", "section": None}], "the window is surfaced")
    eq(script.ui("notify"), [{"ui": "notify", "title": "Couldn't turn protection on",
                              "body": "error: no API key saved"}], "the failure notice")
finally:
    sb.close()

# An Off whose `stop` ends the proxy but then fails (it could not clear the desktop proxy
# setting) is a failure, though the port closed a second before `stop` exited: the window
# and the tray get `stop`'s error, the switch stays on, and the tray shows the live state.
WHY = ("error: could not clear the desktop proxy setting: gsettings --version failed: "
       "dconf: no session bus")
sb = Shellbox(UID)
try:
    for way in ("window", "tray"):
        sb.control(mode="ok")
        r = sb.invoke("set_protection", '{"enabled":true}')
        eq((r.returncode, r.stdout), (0, "null\n"), "%s: on: %s" % (way, r.stderr))
        sb.control(mode="ok", stop_mode="fail", stop_delay=1, stop_stderr=WHY + "\n")
        if way == "window":
            r = sb.invoke("set_protection", '{"enabled":false}')
            eq((r.returncode, r.stdout), (1, WHY + "\n"), "the window's Off fails")
        else:
            script = sb.start_script()
            script.send({"tray": "toggle"})
            script.send({"wait": True})
            eq(script.finish(), 0, "script exit")
            eq(script.ui("notify"), [{"ui": "notify", "title": "Couldn't turn protection off",
                                      "body": WHY}], "the tray's failure notice")
            trays = script.ui("tray")
            check(trays and trays[-1]["health"] == 2,
                  "the tray ends at Not working (on, proxy down): %r" % trays)
        with open(sb.flag_path, "rb") as f:
            eq(f.read(), b'{"enabled":true}', "%s: protection.json unchanged" % way)
        r = sb.invoke("protection_status")
        status = json.loads(r.stdout) if r.returncode == 0 else None
        eq((status or {}).get("enabled"), True, "%s: the switch reads on: %r" % (way, r.stdout))
        eq((status or {}).get("running"), False, "%s: the proxy is down" % way)
finally:
    sb.close()

finish()
