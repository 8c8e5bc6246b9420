"""Removal from inside the window, through a copy of qvshell-probe beside a fake agent
that records its arguments and whether its standard input is at end of file."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json
import os
import stat
import time

from status_harness import Box, check, eq, finish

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
    started = time.monotonic()
    r = box.invoke("remove_quorvel", env=offered)
    elapsed = time.monotonic() - started
    eq(r.stdout.splitlines()[:1], [json.dumps(log)], "the answer is the log path")
    eq(r.returncode, 0, "the probe exits 0")
    check('{"ui":"exit","code":0}' in r.stderr, "the shell quit: %r" % r.stderr)
    check(1.3 <= elapsed <= 3.5, "the quit came 1.5 s after the call (%.2f s)" % elapsed)
    check("removal started - running the CLI teardown and quitting" in r.stderr,
          "the start is logged")
    check(os.path.exists(ran) or time.sleep(1) or os.path.exists(ran), "the agent ran")
    with open(ran) as f:
        eq(f.read().splitlines(), ["argv:uninstall", "stdin:eof"], "the agent's argv and input")
    with open(log) as f:
        eq(sorted(f.read().splitlines()), ["err: warning", "out: removing"],
           "the log holds both output streams and nothing older")
    st = os.stat(log)
    eq((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, box.uid), "the log's mode and owner")
finally:
    box.close()
finish()
