"""The shell's own ends: the tray's quit item, a restart into a new shell process, and a
restart whose new process cannot start (the shell keeps its name and tray)."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from shell_harness import Checks, ShellEnv, run_under_display, stop, wait_for  # noqa: E402

run_under_display()
c = Checks()


def shell_pids(env):
    """Processes running this test's copy of the shell (its path is unique to the test)."""
    out = subprocess.run(["pgrep", "-f", "^" + env.shell], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell(args=["--from-test"])
    env.wait_until_set_up()
    with open("/proc/%d/comm" % shell.pid) as f:
        c.equal(f.read().strip(), "qvnimbrel-shell", "the process name")
    env.probe("tray-click", "Quit Quorvel")
    c.equal(shell.wait(60), 0, "the quit item's exit status")
    wait_for(lambda: any("gone" in e for e in env.watcher_events()), 10, "the tray item gone")

with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell(args=["--from-test"])
    env.wait_until_set_up()
    env.probe("ctl", "restart", check=False)
    c.equal(shell.wait(60), 0, "the old shell ends with 0 on a restart")
    try:
        wait_for(lambda: len([e for e in env.watcher_events() if "registered" in e]) == 2, 15,
                 "the new shell's tray")
        wait_for(lambda: env.probe("ctl", "tray", check=False).returncode == 0, 15,
                 "the new shell's hooks")
        pids = shell_pids(env)
        c.equal(len(pids), 1, "one new shell")
        with open("/proc/%d/cmdline" % pids[0], "rb") as f:
            c.equal(f.read().split(b"\0")[:-1], [env.shell.encode(), b"--from-test"],
                    "the new shell's arguments")
        c.equal(env.tray()["title"], "Quorvel Nimbrel \u2014 Off", "the new shell's tray")
    finally:
        for pid in shell_pids(env):
            os.kill(pid, 9)

with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    moved = env.shell + ".moved"
    os.rename(env.shell, moved)
    result = env.probe("ctl", "restart", check=False)
    c.equal(result.returncode, 1, "a failed restart is reported")
    c.check("No such file" in result.stderr, "the start error: " + result.stderr)
    c.check(shell.poll() is None, "the shell runs on after a failed restart")
    # The log writer runs on its own thread: wait for the line rather than read once.
    wait_for(lambda: "could not restart the shell" in env.day_log(), 10, "the failure is logged")
    c.equal(env.tray()["status"], "Active", "the tray is back")
    second = subprocess.run([moved], env=env.env, capture_output=True, timeout=60)
    c.equal(second.returncode, 0, "a launch after a failed restart hands over")
    wait_for(lambda: "second instance attempted" in env.day_log(), 10, "the hand-over")
    stop(shell)

c.done()
