"""Shared harness of the status, tools, managed-view and removal tests: qvshell-probe in a
throwaway HOME, recording stubs first on PATH for id (prints 1000), sudo (fails) and
update-ca-certificates, and recording wrappers around gsettings and certutil that log and
then run the real tool. As root every program runs under a uid of its own (setpriv), so
the uid-derived ports are this test's own."""

import json
import os
import shutil
import sys

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import FAILURES, check, eq, finish  # noqa: E402,F401
from sandbox import (IS_ROOT, Sandbox, listening, ports_of,  # noqa: E402,F401
                     wait_for, write_script)

BIN = os.environ["QVN_BIN"]
PROBE = os.path.join(BIN, "qvshell-probe")
QVN = os.path.join(BIN, "qvnimbrel")
QVN_PROBE = os.path.join(BIN, "qvn-probe")


class Box(Sandbox):
    script = staticmethod(write_script)

    def __init__(self, uid):
        stubs = {"id": "echo 1000\n", "sudo": "exit 1\n", "update-ca-certificates": "exit 0\n"}
        for tool in ("gsettings", "certutil"):
            stubs[tool] = 'exec /usr/bin/%s "$@"\n' % tool
        super().__init__("qvn-status-", uid, stubs, dirs=("app",),
                         env={"TZ": "UTC", "GSETTINGS_BACKEND": "keyfile"})
        self.app = self.path("app")
        shutil.copy2(PROBE, self.app)

    def invoke(self, command, args=None, window="other", env=None):
        argv = [os.path.join(self.app, "qvshell-probe"), "invoke", "--window", window, command]
        if args is not None:
            argv.append(json.dumps(args))
        return self.run(argv, env=env)

    def value(self, command, args=None, window="other", env=None):
        """The answer of a call that must resolve, as JSON."""
        r = self.invoke(command, args, window, env)
        check(r.returncode == 0, "%s resolves: %r %r" % (command, r.stdout, r.stderr))
        try:
            return json.loads(r.stdout)
        except ValueError:
            return None

    def script_run(self, steps, env=None):
        """Runs steps in one probe process; the replies by sequence number."""
        text = "".join(json.dumps(step) + "\n" for step in steps)
        r = self.run([os.path.join(self.app, "qvshell-probe"), "script"], stdin=text, env=env,
                     timeout=120)
        check(r.returncode == 0, "script run: %r" % r.stderr)
        replies = {}
        for line in r.stdout.splitlines():
            try:
                item = json.loads(line)
            except ValueError:
                continue
            if "reply" in item:
                replies[item["seq"]] = item
        return replies

    def insert_events(self, events):
        db = os.path.join(self.state, "events.db")
        r = self.run([QVN_PROBE, "events-insert", db],
                     stdin="".join(json.dumps(e) + "\n" for e in events))
        check(r.returncode == 0, "events-insert: %r" % r.stderr)
