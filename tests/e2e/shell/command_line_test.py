"""The shell's command line: --version and --help answer and end without a session, a
display or a folder of their own; an unknown option is a usage error; a start that fails
says why on standard error as well as in the log."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from shell_harness import ShellEnv, run_under_display  # noqa: E402

run_under_display()

USAGE_LINE = "Usage: qvnimbrel-shell [--version | --help]"


def files_under(root):
    found = []
    for directory, dirs, files in os.walk(root):
        found += [os.path.relpath(os.path.join(directory, n), root) for n in dirs + files]
    return sorted(found)


with ShellEnv() as env:
    # No display and no session bus: a start would fail at once, and these must not start.
    bare = env.env(DISPLAY=None, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
    before = {d: files_under(d) for d in (env.home, env.runtime, env.tmp)}

    def run(*args):
        return subprocess.run([env.shell] + list(args), env=bare, capture_output=True,
                              text=True, timeout=60, cwd=env.root)

    r = run("--version")
    eq((r.returncode, r.stdout, r.stderr), (0, "qvnimbrel-shell 0.8.2\n", ""), "--version")
    r = run("--help")
    eq((r.returncode, r.stderr), (0, ""), "--help: exit status and no error")
    eq(r.stdout.splitlines()[:1], [USAGE_LINE], "--help: the usage")
    help_text = r.stdout
    check("--version" in help_text and "--help" in help_text, "--help names both options")
    eq(run("--help", "--version").stdout, help_text, "the first of the two is answered")

    cases = [
        (["--bogus"], "--bogus"),
        (["-v"], "-v"),
        (["--version", "--bogus"], "--bogus"),
        (["--versions"], "--versions"),
    ]
    for args, unknown in cases:
        r = run(*args)
        eq((r.returncode, r.stdout), (2, ""), "%s: exit status 2, nothing on stdout" % args)
        eq(r.stderr, "error: unexpected argument '%s' found\n\n%s" % (unknown, help_text),
           "%s: the usage on stderr" % args)
    eq({d: files_under(d) for d in before}, before, "no folder or file was made")

    # The toolkit's own display option keeps its meaning: a display that cannot be opened
    # ends the start, and the reason is on standard error in one line and in the log.
    with_bus = env.env(DISPLAY=None)
    r = subprocess.run([env.shell, "--display", ":4711", "later-argument"], env=with_bus,
                       capture_output=True, text=True, timeout=60, cwd=env.root)
    eq(r.returncode, 1, "a display that cannot be opened: exit status")
    eq(r.stderr, "qvnimbrel-shell: the shell failed to start: cannot open display: :4711\n",
       "the reason on standard error")
    check(re.search(r"ERROR .*the shell failed to start error=\"?cannot open display: :4711",
                    env.day_log()), "the reason in the log: " + env.day_log())

    # No session bus: the same, with the bus's own reason.
    r = subprocess.run([env.shell], env=bare, capture_output=True, text=True, timeout=60,
                       cwd=env.root)
    eq(r.returncode, 1, "no session bus: exit status")
    errors = r.stderr.splitlines()
    check(len(errors) == 1 and errors[0].startswith(
        "qvnimbrel-shell: the shell failed to start: cannot connect to the session bus"),
        "no session bus: one line on standard error: %r" % r.stderr)

finish()
