"""Fatal errors on the GUI thread and on a worker end the shell by SIGABRT after the
PANIC line; notifications reach a server, or fail with one warning each."""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from shell_harness import ShellEnv, run_under_display, slow, stop, wait_for  # noqa: E402

run_under_display()

for thread in ("gui", "worker"):
    with ShellEnv(hooks=True) as env:
        env.start_watcher()
        shell = env.start_shell()
        env.wait_until_set_up()
        message = "test panic on the %s thread" % thread
        env.probe("ctl", "panic", '{"thread":"%s","message":"%s"}' % (thread, message),
                  check=False)
        eq(shell.wait(60), -signal.SIGABRT, "%s panic ends by SIGABRT" % thread)
        check(re.search(r"ERROR .*PANIC - the agent is aborting location=\S+:\d+:\d+ "
                        r'message="%s"' % message, env.day_log()),
              "%s panic line: %s" % (thread, env.day_log()))
        wait_for(lambda: any("gone" in e for e in env.watcher_events()), slow(10),
                 "the tray item's owner gone (%s)" % thread)

with ShellEnv(hooks=True) as env:
    env.start_watcher()
    env.start_notifications()
    shell = env.start_shell()
    env.wait_until_set_up()
    env.ctl("notify", {"title": "Protection is off", "body": "error: a <b> & c"})
    notes = wait_for(env.notifications, slow(10), "the notification")
    eq(notes, [{"app": "Quorvel Nimbrel", "summary": "Protection is off",
                     "body": "error: a <b> & c"}], "notification as sent")
    stop(shell)

with ShellEnv(hooks=True) as env:
    env.start_watcher()
    env.start_notifications("--markup")
    shell = env.start_shell()
    env.wait_until_set_up()
    env.ctl("notify", {"title": "T", "body": "error: a <b> & c"})
    notes = wait_for(env.notifications, slow(10), "the notification")
    eq(notes[0]["body"], "error: a &lt;b&gt; &amp; c", "body escaped for a markup server")
    stop(shell)

# No notification server: one warning per attempt, and the shell runs on.
with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    env.ctl("notify", {"title": "first", "body": "b"})
    env.ctl("notify", {"title": "second", "body": "b"})
    wait_for(lambda: env.day_log().count("could not show notification") == 2, slow(15),
             "two warnings")
    time.sleep(0.5)
    log = env.day_log()
    eq(log.count("could not show notification"), 2, "one warning per attempt")
    check("WARN qvnimbrel_shell::tray: could not show notification" in log and
          "title=first" in log and "title=second" in log, "the warnings name the titles")
    check(shell.poll() is None, "the shell runs on")
    stop(shell)

finish()
