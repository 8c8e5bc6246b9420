"""The shell's own ends: the tray's quit item, a restart into a new shell process, and a
restart whose new process cannot start (the shell keeps its name and tray)."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from shell_harness import ShellEnv, run_under_display, slow, stop, wait_for  # noqa: E402

run_under_display()


def shell_pids(env):
    """Processes running this test's copy of the shell (its path is unique to the test)."""
    out = subprocess.run(["pgrep", "-f", "^" + env.shell], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell(args=["from-test"])
    env.wait_until_set_up()
    with open("/proc/%d/comm" % shell.pid) as f:
        eq(f.read().strip(), "qvnimbrel-shell", "the process name")
    env.probe("tray-click", "Quit Quorvel")
    eq(shell.wait(60), 0, "the quit item's exit status")
    wait_for(lambda: any("gone" in e for e in env.watcher_events()), slow(10),
             "the tray item gone")

with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell(args=["from-test"])
    env.wait_until_set_up()
    env.probe("ctl", "restart", check=False)
    eq(shell.wait(60), 0, "the old shell ends with 0 on a restart")
    try:
        wait_for(lambda: len([e for e in env.watcher_events() if "registered" in e]) == 2, slow(15),
                 "the new shell's tray")
        wait_for(lambda: env.probe("ctl", "tray", check=False).returncode == 0, slow(15),
                 "the new shell's hooks")
        pids = shell_pids(env)
        eq(len(pids), 1, "one new shell")
        with open("/proc/%d/cmdline" % pids[0], "rb") as f:
            eq(f.read().split(b"\0")[:-1], [env.shell.encode(), b"from-test"],
               "the new shell's arguments")
        eq(env.tray()["title"], "Quorvel Nimbrel \u2014 Off", "the new shell's tray")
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
    eq(result.returncode, 1, "a failed restart is reported")
    check("No such file" in result.stderr, "the start error: " + result.stderr)
    check(shell.poll() is None, "the shell runs on after a failed restart")
    # The log writer runs on its own thread: wait for the line rather than read once.
    wait_for(lambda: "could not restart the shell" in env.day_log(), slow(10),
             "the failure is logged")
    eq(env.tray()["status"], "Active", "the tray is back")
    second = subprocess.run([moved], env=env.env(), capture_output=True, timeout=60)
    eq(second.returncode, 0, "a launch after a failed restart hands over")
    wait_for(lambda: "second instance attempted" in env.day_log(), slow(10), "the hand-over")
    stop(shell)

finish()
