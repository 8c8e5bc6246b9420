"""The tray's toggle through `qvshell-probe script` and the fake agent: two quick choices
start one change; a failed change surfaces the window and says why."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

from shellhelp import Shellbox, check, eq, finish

UID = 1320

sb = Shellbox(UID)
try:
    sb.control(mode="ok", slow=3)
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

finish()
