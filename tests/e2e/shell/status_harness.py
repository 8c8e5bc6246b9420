"""Shared harness of the status, tools, managed-view and removal tests: qvshell-probe in a
throwaway HOME, recording stubs first on PATH for id (prints 1000), sudo (fails) and
update-ca-certificates, and recording wrappers around gsettings and certutil that log and
then run the real tool. As root every program runs under a uid of its own (setpriv), so
the uid-derived ports are this test's own."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import FAILURES, check, eq, finish  # noqa: E402,F401
from user_box import (IS_ROOT, as_user, listening, overlay, ports_of,  # noqa: E402,F401
                      wait_for, write_script)

BIN = os.environ["QVN_BIN"]
PROBE = os.path.join(BIN, "qvshell-probe")
QVN = os.path.join(BIN, "qvnimbrel")
QVN_PROBE = os.path.join(BIN, "qvn-probe")


class Box:
    def __init__(self, uid):
        self.uid = uid if IS_ROOT else os.geteuid()
        self.root = tempfile.mkdtemp(prefix="qvn-status-")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.stubs = os.path.join(self.root, "stubs")
        self.app = os.path.join(self.root, "app")
        self.calls = os.path.join(self.root, "stub-calls.log")
        for d in (self.home, self.tmp, self.stubs, self.app):
            os.mkdir(d, 0o755)
        open(self.calls, "w").close()
        os.chmod(self.calls, 0o666)
        record = '#!/bin/sh\nprintf "%s %s\\n" "$(/usr/bin/basename "$0")" "$*" >> "$STUB_LOG"\n'
        self.script(self.stubs, "id", record + "echo 1000\n")
        self.script(self.stubs, "sudo", record + "exit 1\n")
        self.script(self.stubs, "update-ca-certificates", record + "exit 0\n")
        for tool in ("gsettings", "certutil"):
            self.script(self.stubs, tool, record + 'exec /usr/bin/%s "$@"\n' % tool)
        shutil.copy2(PROBE, self.app)
        if IS_ROOT:
            for d in (self.home, self.tmp):
                os.chown(d, self.uid, self.uid)

    @property
    def state(self):
        return os.path.join(self.home, ".quorvel")

    script = staticmethod(write_script)

    def env(self, **extra):
        env = {
            "HOME": self.home,
            "PATH": self.stubs + ":/usr/bin:/bin",
            "TMPDIR": self.tmp,
            "TZ": "UTC",
            "LANG": "C.UTF-8",
            "GSETTINGS_BACKEND": "keyfile",
            "STUB_LOG": self.calls,
            "NO_COLOR": "1",
        }
        return overlay(env, extra)

    def as_user(self, argv):
        return as_user(self.uid, argv)

    def run(self, argv, stdin=None, env=None, timeout=60):
        return subprocess.run(self.as_user(argv), input=stdin, capture_output=True, text=True,
                              env=env if env is not None else self.env(), cwd=self.root,
                              timeout=timeout)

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

    def write_state(self, name, text):
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        path = os.path.join(self.state, name)
        with open(path, "w") as f:
            f.write(text)
        if IS_ROOT:
            os.chown(self.state, self.uid, self.uid)
            os.chown(path, self.uid, self.uid)
        return path

    def stub_calls(self, *names):
        with open(self.calls) as f:
            lines = [line for line in f.read().splitlines() if line]
        return [line for line in lines if not names or line.split(" ", 1)[0] in names]

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)
