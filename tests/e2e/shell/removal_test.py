"""Removal from inside the window, through a copy of qvshell-probe beside a fake agent
that records its arguments and whether its standard input is at end of file."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import datetime
import json
import os
import re
import shutil
import stat

from status_harness import IS_ROOT, QVN, Box, check, eq, finish, wait_for

LOG_TIME = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z ")


def logged_at(text, message):
    """The time of the first log line holding `message`, in seconds; None when there is none."""
    for line in text.splitlines():
        found = LOG_TIME.match(line)
        if found and message in line:
            return datetime.datetime.strptime(found.group(1), "%Y-%m-%dT%H:%M:%S.%f").timestamp()
    return None


NOT_OFFERED = ("removing Quorvel from inside the app is not offered here — on this platform, "
               "uninstall it the way you installed it")

box = Box(1346)
try:
    ran = os.path.join(box.tmp, "agent-ran")
    log = os.path.join(box.tmp, "quorvel-uninstall.log")
    base = box.env(APPIMAGE=None)

    eq(box.value("removal_offer", env=base), None, "not offered without APPIMAGE")
    r = box.invoke("remove_quorvel", env=base)
    eq((r.returncode, r.stdout), (1, NOT_OFFERED + "\n"), "not offered: the rejection")

    offered = box.env(APPIMAGE="", TMPDIR=box.tmp)
    program = os.path.join(box.app, "qvnimbrel")
    r = box.invoke("remove_quorvel", env=offered)
    eq(r.returncode, 1, "no agent beside the probe")
    check(("(%s)" % program) in r.stdout, "the rejection names %s: %r" % (program, r.stdout))

    box.script(box.app, "qvnimbrel",
               '#!/bin/sh\n'
               'if read -r line; then input=data; else input=eof; fi\n'
               'echo "argv:$*" > "%s"\necho "stdin:$input" >> "%s"\n'
               'echo "out: removing"\necho "err: warning" >&2\n' % (ran, ran))
    eq(box.value("removal_offer", env=offered), {"platform": "linux", "root_step": None},
       "offered with an empty APPIMAGE")

    # A planted link is refused and nothing runs.
    os.symlink(os.path.join(box.root, "elsewhere"), log)
    r = box.invoke("remove_quorvel", env=offered)
    check(r.returncode == 1 and r.stdout.startswith("could not open %s: " % log),
          "a symbolic link is refused: %r" % r.stdout)
    check(not os.path.exists(ran) and not os.path.exists(os.path.join(box.root, "elsewhere")),
          "nothing ran and nothing was written through the link")
    os.remove(log)

    # An older, longer log is truncated.
    with open(log, "w") as f:
        f.write("old line\n" * 200)
    if box.uid != os.geteuid():
        os.chown(log, box.uid, box.uid)
    r = box.invoke("remove_quorvel", env=offered)
    eq(r.stdout.splitlines()[:1], [json.dumps(log)], "the answer is the log path")
    eq(r.returncode, 0, "the probe exits 0")
    check('{"ui":"exit","code":0}' in r.stderr, "the shell quit: %r" % r.stderr)
    # Timed between the shell's own log lines, so a slow start of the probe is not counted.
    started = logged_at(r.stderr, "removal started - running the CLI teardown and quitting")
    quitting = logged_at(r.stderr, "quitting so the removal can finish")
    check(started is not None, "the start is logged")
    elapsed = quitting - started if started and quitting else -1.0
    check(1.3 <= elapsed <= 3.5, "the quit came 1.5 s after the call (%.2f s)" % elapsed)

    # The agent runs apart from the shell and may still be writing when the probe has ended.
    def read(path):
        try:
            with open(path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    wait_for(lambda: len(read(ran)) == 2 and len(read(log)) == 2, 60)
    eq(read(ran), ["argv:uninstall", "stdin:eof"], "the agent's argv and input")
    eq(sorted(read(log)), ["err: warning", "out: removing"],
       "the log holds both output streams and nothing older")
    st = os.stat(log)
    eq((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, box.uid), "the log's mode and owner")

    # With the real agent: the removal takes the tray's icon folder under the runtime
    # directory too. Only as root, where the agent runs under the box's own uid: its
    # uninstall ends every desktop shell of its user.
    if IS_ROOT:
        runtime = os.path.join(box.root, "runtime")
        icons = os.path.join(runtime, "qvnimbrel-shell")
        os.makedirs(icons)
        with open(os.path.join(icons, "qvnimbrel-protected.png"), "wb") as f:
            f.write(b"\x89PNG")
        for path in (runtime, icons, os.path.join(icons, "qvnimbrel-protected.png")):
            os.chown(path, box.uid, box.uid)
        os.remove(program)
        shutil.copy2(QVN, program)
        r = box.invoke("remove_quorvel", env=box.env(APPIMAGE="", TMPDIR=box.tmp,
                                                     XDG_RUNTIME_DIR=runtime))
        eq(r.returncode, 0, "the removal with the real agent started: %r" % r.stdout)
        wait_for(lambda: any(line.startswith("Uninstall") for line in read(log)), 60)
        check("  Tray icons:        removed (%s)" % icons in read(log),
              "the removal log lists the tray icons: %r" % read(log))
        check(not os.path.lexists(icons), "the tray icon folder is gone")
finally:
    box.close()
finish()
