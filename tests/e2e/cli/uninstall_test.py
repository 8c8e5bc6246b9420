"""uninstall: ending this user's shells, interception removal, the state directory."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import signal
import subprocess
import time

from clihelp import IS_ROOT, Listener, Sandbox, check, eq, finish, wait_for, wait_running

UID = 1302


def ignores_sigterm(pid):
    """Whether the process has set SIGTERM to be ignored (the stub's first command)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigIgn:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    except OSError:
        pass
    return False


sb = Sandbox(UID)
others = []
try:
    def make_state():
        os.makedirs(os.path.join(sb.state, "sub"), exist_ok=True)
        with open(os.path.join(sb.state, "config.json"), "w") as f:
            f.write("{}")
        if IS_ROOT:
            for d, _, files in os.walk(sb.state):
                os.chown(d, sb.uid, sb.uid)
                for name in files:
                    os.chown(os.path.join(d, name), sb.uid, sb.uid)

    header = "Quorvel Nimbrel — uninstall (qvnimbrel 0.8.2)"

    # A desktop shell that ends on SIGTERM, with --keep-data.
    bindir = os.path.join(sb.root, "app")
    os.mkdir(bindir)
    shell_exe = os.path.join(bindir, "qvnimbrel-shell")
    with open("/bin/sleep", "rb") as src, open(shell_exe, "wb") as dst:
        dst.write(src.read())
    os.chmod(shell_exe, 0o755)
    shell = sb.spawn([shell_exe, "600"])
    make_state()
    check(wait_running(shell, [shell_exe, "600"]), "the shell runs")
    r = sb.run("uninstall", "--keep-data")
    eq(r.returncode, 0, "uninstall --keep-data exit: %s" % r.stderr)
    eq(r.stdout.splitlines(), [
        header,
        "  proxy:     no PID file — not running",
        "  app:       stopped (1 process(es))",
        "  Interception:      removed (PAC cleared, CA trust removed)",
        "  Local state:       kept (--keep-data)",
        "Uninstall complete.",
    ], "uninstall --keep-data lines")
    check(wait_for(lambda: shell.poll() is not None, 3), "the shell was ended")
    check(os.path.isdir(sb.state), "--keep-data keeps the state directory")

    # Another user's shell is never signalled (and does not count).
    if IS_ROOT:
        stranger = Sandbox(1398)
        others.append(stranger)
        foreign = stranger.spawn([shell_exe, "600"])
        check(wait_running(foreign, [shell_exe, "600"]), "another user's shell runs")
        r = sb.run("uninstall", "--keep-data")
        check("  app:       not running" in r.stdout.splitlines(),
              "another user's shell is not ours: %r" % r.stdout)
        check(foreign.poll() is None, "another user's shell is left running")

    # A shell that ignores SIGTERM keeps the state directory.
    scriptdir = os.path.join(sb.root, "app2")
    os.mkdir(scriptdir)
    stubborn_exe = sb.write_script(scriptdir, "qvnimbrel-shell",
                                   "#!/bin/bash\ntrap '' TERM\nwhile :; do sleep 0.2; done\n")
    stubborn = sb.spawn([stubborn_exe])
    check(wait_for(lambda: ignores_sigterm(stubborn.pid), 60), "the stubborn shell runs")
    t0 = time.monotonic()
    r = sb.run("uninstall")
    elapsed = time.monotonic() - t0
    eq(r.returncode, 1, "uninstall with a stubborn shell")
    lines = r.stdout.splitlines()
    check("  app:       STILL RUNNING after 3s" in lines, "still-running line: %r" % lines)
    eq(lines[-1], "  Local state:       KEPT - the app is still running", "state kept")
    eq(r.stderr, "Uninstall incomplete — the following remain:\n"
       "  - the desktop app is STILL RUNNING - local state kept; quit Quorvel Nimbrel and re-run "
       "`qvnimbrel uninstall`\n", "remaining list on stderr")
    check(2.9 <= elapsed < 10, "waited about 3 s (%.1f)" % elapsed)
    check(os.path.isdir(sb.state), "state kept while the app runs")
    stubborn.send_signal(signal.SIGKILL)
    stubborn.wait(timeout=5)

    # A proxy still on the derived port wins over a running shell, and comes first.
    stubborn = sb.spawn([stubborn_exe])
    lst = Listener(sb, sb.proxy)
    try:
        check(wait_for(lambda: ignores_sigterm(stubborn.pid), 60), "the stubborn shell runs")
        r = sb.run("uninstall")
        eq(r.returncode, 1, "uninstall with the proxy port taken")
        eq(r.stdout.splitlines()[-1], "  Local state:       KEPT - the proxy is still running",
           "proxy keeps the state")
        items = r.stderr.splitlines()[1:]
        check(len(items) == 2 and "the proxy is STILL RUNNING" in items[0]
              and "the desktop app is STILL RUNNING" in items[1], "item order: %r" % items)
    finally:
        lst.stop()
        stubborn.send_signal(signal.SIGKILL)
        stubborn.wait(timeout=5)

    # Plain uninstall removes the state directory, then reports it absent.
    link_target = os.path.join(sb.root, "outside")
    os.mkdir(link_target)
    open(os.path.join(link_target, "keep-me"), "w").close()
    os.symlink(link_target, os.path.join(sb.state, "sub", "link"))
    r = sb.run("uninstall")
    eq((r.returncode, r.stdout.splitlines()[-2:]),
       (0, ["  Local state:       removed (%s)" % sb.state, "Uninstall complete."]),
       "uninstall removes the state directory")
    check(not os.path.exists(sb.state), "state directory gone")
    check(os.path.exists(os.path.join(link_target, "keep-me")), "links were not followed")
    r = sb.run("uninstall")
    eq((r.returncode, r.stdout.splitlines()[-2]),
       (0, "  Local state:       already absent (%s)" % sb.state), "second uninstall")

    # Without HOME the state directory is relative: refused, reported as remaining.
    cwd = os.path.join(sb.root, "cwd")
    os.makedirs(os.path.join(cwd, ".quorvel"))
    if IS_ROOT:
        os.chown(cwd, sb.uid, sb.uid)
        os.chown(os.path.join(cwd, ".quorvel"), sb.uid, sb.uid)
    r = sb.run("uninstall", env=sb.env(HOME=None), cwd=cwd)
    eq(r.returncode, 1, "relative state directory is not deleted")
    check(r.stdout.splitlines()[-1].startswith("  Local state:       FAILED (.quorvel — "),
          "relative refusal line: %r" % r.stdout)
    check(os.path.isdir(os.path.join(cwd, ".quorvel")), "relative directory kept")
finally:
    for o in others:
        o.close()
    sb.close()
finish()
