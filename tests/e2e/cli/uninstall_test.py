"""uninstall: ending this user's shells, interception removal, the state directory."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import shutil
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
        "  Login autostart:   none",
        "  Web view data:     none",
        "  Web view cache:    none",
        "  Tray icons:        not looked for (XDG_RUNTIME_DIR is not an absolute path)",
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

    # The shell's login autostart entry goes, where the shell's switch writes it: under
    # $XDG_CONFIG_HOME when that is absolute, else under ~/.config. One that cannot be
    # removed is listed among what remains.
    def make_entry(config_home, as_dir=False):
        entry = os.path.join(config_home, "autostart", "qvnimbrel-shell.desktop")
        os.makedirs(entry if as_dir else os.path.dirname(entry), exist_ok=True)
        if as_dir:
            open(os.path.join(entry, "x"), "w").close()
        else:
            with open(entry, "w") as f:
                f.write("[Desktop Entry]\n")
        if IS_ROOT:
            for d, dirs, files in os.walk(config_home):
                os.chown(d, sb.uid, sb.uid)
                for name in files:
                    os.chown(os.path.join(d, name), sb.uid, sb.uid)
        return entry

    home_entry = make_entry(os.path.join(sb.home, ".config"))
    xdg_entry = make_entry(os.path.join(sb.root, "xdg"))
    r = sb.run("uninstall", "--keep-data",
               env=sb.env(XDG_CONFIG_HOME=os.path.join(sb.root, "xdg")))
    eq(r.returncode, 0, "uninstall with XDG_CONFIG_HOME: %s" % r.stderr)
    check("  Login autostart:   removed (%s)" % xdg_entry in r.stdout.splitlines(),
          "the XDG entry removed: %r" % r.stdout)
    check(not os.path.lexists(xdg_entry) and os.path.exists(home_entry),
          "only the entry of the XDG rule goes")
    r = sb.run("uninstall", "--keep-data")
    check("  Login autostart:   removed (%s)" % home_entry in r.stdout.splitlines(),
          "the ~/.config entry removed: %r" % r.stdout)
    check(not os.path.lexists(home_entry), "~/.config entry gone")
    stuck = make_entry(os.path.join(sb.home, ".config"), as_dir=True)
    r = sb.run("uninstall", "--keep-data")
    eq(r.returncode, 1, "an entry that cannot be removed leaves the uninstall incomplete")
    check(r.stderr.startswith("Uninstall incomplete — the following remain:\n"
                              "  - login autostart entry %s remains: " % stuck),
          "the entry is listed: %r" % r.stderr)
    shutil.rmtree(stuck)

    # The web view's folders that earlier shells wrote outside the state directory go too:
    # data under $XDG_DATA_HOME when that is absolute, the cache under ~/.cache without
    # XDG_CACHE_HOME.
    def make_folder(path):
        os.makedirs(os.path.join(path, "WebKitCache"), exist_ok=True)
        with open(os.path.join(path, "WebKitCache", "entry"), "w") as f:
            f.write("cached")
        if IS_ROOT:
            for d, _, files in os.walk(os.path.dirname(path)):
                os.chown(d, sb.uid, sb.uid)
                for name in files:
                    os.chown(os.path.join(d, name), sb.uid, sb.uid)
        return path

    data_home = os.path.join(sb.root, "xdg-data")
    old_data = make_folder(os.path.join(data_home, "qvnimbrel-shell"))
    old_cache = make_folder(os.path.join(sb.home, ".cache", "qvnimbrel-shell"))
    home_data = make_folder(os.path.join(sb.home, ".local", "share", "qvnimbrel-shell"))
    r = sb.run("uninstall", "--keep-data", env=sb.env(XDG_DATA_HOME=data_home))
    eq(r.returncode, 0, "uninstall with the old web view folders: %s" % r.stderr)
    lines = r.stdout.splitlines()
    check("  Web view data:     removed (%s)" % old_data in lines
          and "  Web view cache:    removed (%s)" % old_cache in lines,
          "the old web view folders are listed as removed: %r" % lines)
    check(not os.path.lexists(old_data) and not os.path.lexists(old_cache),
          "the old web view folders are gone")
    check(os.path.exists(home_data), "only the data folder of the XDG rule goes")
    r = sb.run("uninstall", "--keep-data")
    check("  Web view data:     removed (%s)" % home_data in r.stdout.splitlines()
          and not os.path.lexists(home_data), "~/.local/share's folder goes: %r" % r.stdout)

    # The shell's tray icon folder under the runtime directory goes; what a link in it
    # points to stays. Without an absolute XDG_RUNTIME_DIR nothing is looked for, and a
    # link or another user's folder in its place is left alone.
    def chown_tree(top):
        if IS_ROOT:
            for d, _, files in os.walk(top):
                os.chown(d, sb.uid, sb.uid)
                for name in files:
                    os.chown(os.path.join(d, name), sb.uid, sb.uid)

    runtime = os.path.join(sb.root, "runtime")
    icons = os.path.join(runtime, "qvnimbrel-shell")
    outside = os.path.join(sb.root, "icons-outside")
    os.makedirs(icons)
    os.makedirs(outside)
    for folder in (icons, outside):
        with open(os.path.join(folder, "qvnimbrel-protected.png"), "wb") as f:
            f.write(b"\x89PNG")
    os.symlink(outside, os.path.join(icons, "link"))
    chown_tree(runtime)
    chown_tree(outside)
    tray_line = "  Tray icons:        "
    not_looked_for = "not looked for (XDG_RUNTIME_DIR is not an absolute path)"
    cases = [
        ("unset", None, not_looked_for),
        ("empty", "", not_looked_for),
        ("relative", "runtime", not_looked_for),
        ("no folder", os.path.join(sb.root, "xdg"), "none"),
    ]
    for what, value, shown in cases:
        r = sb.run("uninstall", "--keep-data", env=sb.env(XDG_RUNTIME_DIR=value), cwd=sb.root)
        check(tray_line + shown in r.stdout.splitlines(), "%s: %r" % (what, r.stdout))
        check(os.path.isdir(icons), "%s: the folder is not touched" % what)
    r = sb.run("uninstall", "--keep-data", env=sb.env(XDG_RUNTIME_DIR=runtime))
    eq(r.returncode, 0, "uninstall with the tray icon folder: %s" % r.stderr)
    check(tray_line + "removed (%s)" % icons in r.stdout.splitlines(),
          "the tray icon folder is listed as removed: %r" % r.stdout)
    check(not os.path.lexists(icons), "the tray icon folder is gone")
    eq(os.listdir(outside), ["qvnimbrel-protected.png"], "the link's target stays")
    os.symlink(outside, icons)
    r = sb.run("uninstall", "--keep-data", env=sb.env(XDG_RUNTIME_DIR=runtime))
    eq(r.returncode, 0, "a link in the folder's place: %s" % r.stderr)
    check(tray_line + "left in place (%s is not this user's folder)" % icons
          in r.stdout.splitlines(), "a link is not ours: %r" % r.stdout)
    check(os.path.islink(icons) and os.listdir(outside) == ["qvnimbrel-protected.png"],
          "the link and its target stay")
    os.remove(icons)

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

    # A path that cannot be read is never "none": the autostart entry under a config folder
    # this user may not enter, the PID file and the state directory in a folder it may not
    # read. Each is a failure that names the path, for stop and uninstall.
    denied = "Permission denied (os error 13)"
    closed = os.path.join(sb.root, "closed")  # this user's, but shut to it
    os.mkdir(closed, 0o755)
    if IS_ROOT:
        os.chown(closed, sb.uid, sb.uid)
    os.chmod(closed, 0)
    entry = os.path.join(closed, "autostart", "qvnimbrel-shell.desktop")
    r = sb.run("uninstall", "--keep-data", env=sb.env(XDG_CONFIG_HOME=closed))
    eq(r.returncode, 1, "an autostart entry that cannot be looked at: %s" % r.stdout)
    check("  Login autostart:   FAILED (%s — cannot be read: %s)" % (entry, denied)
          in r.stdout.splitlines(), "the autostart line names the path: %r" % r.stdout)
    check("  - login autostart entry %s may remain: it cannot be read (%s)" % (entry, denied)
          in r.stderr.splitlines(), "and it is in the remaining list: %r" % r.stderr)
    make_state()
    sb.write_state("proxy.pid", "4242\n")
    os.chmod(sb.state, 0)
    pid_path = os.path.join(sb.state, "proxy.pid")
    r = sb.run("stop")
    eq((r.returncode, r.stdout.splitlines()[1], r.stderr.splitlines()[-1:]),
       (1, "  proxy:     FAILED (%s — cannot be read: %s)" % (pid_path, denied),
        ["error: the proxy may still be running: %s cannot be read (%s)" % (pid_path, denied)]),
       "stop with a PID file that cannot be read")
    os.chmod(sb.state, 0o700)
    os.chmod(os.path.dirname(sb.state), 0)  # the home itself, so the state folder is unseen
    try:
        r = sb.run("uninstall", cwd=sb.root)
    finally:
        os.chmod(os.path.dirname(sb.state), 0o755)
    lines = r.stdout.splitlines()
    eq(r.returncode, 1, "uninstall in a home that cannot be read: %r" % r.stdout)
    check("  proxy:     FAILED (%s — cannot be read: %s)" % (pid_path, denied) in lines,
          "the PID file is named: %r" % lines)
    check("  Local state:       FAILED (%s — cannot be read: %s)" % (sb.state, denied) in lines,
          "the state directory is not \"already absent\": %r" % lines)
    check("Uninstall complete." not in lines, "and it does not claim to be complete")
    check(os.path.isdir(sb.state), "the state directory is still there")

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
