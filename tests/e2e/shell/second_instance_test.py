"""A second launch hands over to the running shell and ends; the first one surfaces its
window and logs the hand-over once per launch."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from shell_harness import ShellEnv, run_under_display, slow, stop, wait_for  # noqa: E402

run_under_display()
LINE = "second instance attempted; surfacing the UI"

with ShellEnv() as env:
    env.connect_device()
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    time.sleep(0.5)
    window = env.window()
    check(window is None or not window["mapped"], "hidden at start (connected device)")

    for launch in (1, 2):
        started = time.monotonic()
        second = subprocess.run([env.shell], env=env.env(), capture_output=True, timeout=60)
        eq(second.returncode, 0, "second launch %d exit status" % launch)
        # Promptly, not at the end of some long wait (a bound a loaded machine can keep).
        check(time.monotonic() - started < 30, "second launch %d ends within 30 s" % launch)
        wait_for(lambda: env.day_log().count(LINE) == launch, slow(10),
                 "hand-over line %d" % launch)
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10), "the window surfaced")
    registrations = [e for e in env.watcher_events() if "registered" in e]
    eq(len(registrations), 1, "tray registrations")
    check(shell.poll() is None, "the first shell runs on")
    stop(shell)

finish()
