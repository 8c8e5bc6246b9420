"""The tray's three states and the main window's hide, surface and saved geometry,
through the test shell's hooks."""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from shell_harness import ShellEnv, run_under_display, slow, stop, wait_for  # noqa: E402

run_under_display()


def texts(tray):
    return tray["title"], tray["menu"][0]["label"], tray["menu"][2]["label"], tray["icon"]


def shows(env, health, want, what):
    """Checks that the tray shows `want` over the bus once the hooks set `health`. The title
    and the menu reach the bus apart, and the shell's own health poll (every 5 s) may set the
    live health in between, so the health is set again before each look."""
    seen = []

    def look():
        env.ctl("refresh", {"health": health})
        seen.append(texts(env.tray()))
        return seen[-1] == want

    try:
        wait_for(look, slow(5), what)
    except AssertionError:
        pass
    eq(seen[-1], want, what)


with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10), "the main window")

    # A fresh home monitors no AI tool: On says that nothing is checked, with the unprotected
    # shield.
    shows(env, 1, ("Quorvel Nimbrel \u2014 On, but no AI tool is checked",
                   "Protection: On (no AI tool checked)", "Turn protection off",
                   "qvnimbrel-unprotected"), "health 1 with no tool monitored")
    check(not os.path.exists(env.in_state("tools.json")), "the tray's count creates no tools.json")
    env.write_state("tools.json", json.dumps({"unmonitored": ["Claude"]}))
    shows(env, 1, ("Quorvel Nimbrel \u2014 Protected", "Protection: On", "Turn protection off",
                   "qvnimbrel-protected"), "health 1")
    shows(env, 2, ("Quorvel Nimbrel \u2014 Not protecting you", "Protection: Not working",
                   "Turn protection off", "qvnimbrel-unprotected"), "health 2")
    shows(env, 0, ("Quorvel Nimbrel \u2014 Off", "Protection: Off", "Turn protection on",
                   "qvnimbrel-unprotected"), "health 0 after 2")
    eq(env.ctl("tray")["icon"], "qvnimbrel-unprotected", "the model's icon")
    check(env.probe("ctl", "refresh", '{"health":3}', check=False).returncode == 1,
          "a health of 3 is refused")

    before = env.window()
    env.probe("wm-close", "--name", "Quorvel")
    wait_for(lambda: not env.window()["mapped"], slow(10), "the window hidden")
    check(shell.poll() is None, "the shell lives on after a close")
    with open(env.in_state("window-state.json")) as f:
        saved = f.read()
    check(re.fullmatch(r'\{"x":-?\d+,"y":-?\d+,"width":\d+\.\d+,"height":\d+\.\d+\}', saved),
          "window-state.json: " + saved)

    env.probe("tray-click", "Open Quorvel")
    after = wait_for(lambda: env.window()["mapped"] and env.window(), slow(10), "the window again")
    eq(after, before, "the window comes back at the same place and size")

    env.probe("tray-click", "Check for updates")
    wait_for(lambda: any(e["name"] == "navigate" for e in env.ctl("events")), slow(10),
             "the navigate event")
    events = [(e["name"], e["payload"]) for e in env.ctl("events")]
    close_at = events.index(("window-visibility", False))
    check(("window-visibility", True) in events[close_at + 1:],
          "Open Quorvel sends window-visibility true after the close")
    eq(events[-2:], [("window-visibility", True), ("navigate", {"section": "settings"})],
       "Check for updates surfaces on Settings")
    stop(shell)

# A saved geometry partly off screen comes back with its size, pulled inside.
with ShellEnv(hooks=True) as env:
    env.write_state("window-state.json",
                    json.dumps({"x": 1500, "y": -50, "width": 1000, "height": 700}))
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    window = wait_for(lambda: (env.window() or {}).get("mapped") and env.window(), slow(10),
                      "the restored window")
    eq((window["width"], window["height"], window["x"], window["y"]), (1000, 700, 912, 8),
       "restored geometry")
    stop(shell)

# A saved size below the minimum keeps the default geometry with a warning.
with ShellEnv(hooks=True) as env:
    env.write_state("window-state.json", '{"x":10,"y":10,"width":800,"height":640}')
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    window = wait_for(lambda: (env.window() or {}).get("mapped") and env.window(), slow(10),
                      "the window")
    eq((window["width"], window["height"]), (900, 640), "default size")
    check(re.search(r"WARN .*saved window size is below the minimum; using the default "
                    r"geometry width=800\.0 height=640\.0", env.day_log()),
          "the below-minimum warning")
    stop(shell)

finish()
