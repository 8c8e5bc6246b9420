"""Runs the real desktop shell for a program test.

Every test runs under tests/support/with-display (a private Xvfb and session bus): call
run_under_display() first; it starts the script again inside that wrapper. A ShellEnv
copies qvnimbrel-shell (or its test twin) into a fresh directory beside a fake
`qvnimbrel` that records its arguments and fails, with HOME, XDG_CONFIG_HOME,
XDG_RUNTIME_DIR and TMPDIR inside that directory; it starts qvshell-probe's fake tray
watcher and notification server on demand and stops everything it started by pid.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from sandbox import Sandbox, wait_for

BIN = os.environ.get("QVN_BIN", "")
SUPPORT = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(BIN, "qvshell-probe")

FAKE_AGENT = """#!/bin/sh
printf '%s\\n' "$*" >> "$HOME/agent-calls"
echo "error: test agent" >&2
exit 1
"""


def run_under_display():
    """Starts this script again under with-display unless it already runs there."""
    if os.environ.get("QVN_UNDER_DISPLAY") == "1":
        return
    env = dict(os.environ, QVN_UNDER_DISPLAY="1", NO_AT_BRIDGE="1")
    wrapper = os.path.join(SUPPORT, "with-display")
    os.execve(wrapper, [wrapper, sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:], env)


# A loaded 2-core machine starts GTK, WebKit and the display slowly: every bounded wait of
# these tests for a condition is stretched by this much (a wait only ever ends early on
# success, so a longer bound changes nothing that a test checks).
SLOW_MACHINE_SLACK = 6


def slow(seconds):
    return seconds * SLOW_MACHINE_SLACK


class ShellEnv(Sandbox):
    def __init__(self, hooks=False):
        super().__init__("qvn-shell-", dirs=("app",), session=True, env={
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "STUB_LOG": None,
            "NO_COLOR": None,
        })
        self.app = self.path("app")
        source = os.path.join(BIN, "test-shell" if hooks else "", "qvnimbrel-shell")
        self.shell = os.path.join(self.app, "qvnimbrel-shell")
        shutil.copy2(source, self.shell)
        self.write_script(self.app, "qvnimbrel", FAKE_AGENT)
        self.socket = self.path("hooks.sock")
        if hooks:
            self.base_env["QVN_SHELL_TEST_SOCKET"] = self.socket
        self.watcher_log = self.path("watcher.log")
        self.notes_log = self.path("notifications.log")

    # Files of the state directory.
    def in_state(self, *parts):
        return os.path.join(self.state, *parts)

    def connect_device(self):
        """A device key and an Engine URL on a closed loopback port."""
        self.write_state("config.json", json.dumps(
            {"api_key": "qv_test_key", "base_url": "http://127.0.0.1:9"}))

    def day_log(self):
        name = "nimbrel.log." + time.strftime("%Y-%m-%d", time.gmtime())
        path = self.in_state("logs", name)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # Processes.
    def _start_service(self, args):
        proc = subprocess.Popen([PROBE] + args, env=self.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        line = proc.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError("%s did not start: %s" % (args[0], proc.stderr.read()))
        return proc

    def start_watcher(self, *flags):
        return self._start_service(["sni-watcher", "--log", self.watcher_log] + list(flags))

    def start_notifications(self, *flags):
        return self._start_service(["notifications", "--log", self.notes_log] + list(flags))

    def start_shell(self, env=None, args=()):
        out = open(self.path("shell-%d.out" % len(self.procs)), "w+")
        proc = subprocess.Popen([self.shell] + list(args), env=self.env(**(env or {})),
                                stdout=out, stderr=subprocess.STDOUT, cwd=self.root)
        proc.output_file = out
        self.procs.append(proc)
        return proc

    def wait_until_set_up(self, proc=None):
        """The tray item is registered (and, with hooks, the hooks answer)."""
        wait_for(lambda: any("registered" in e for e in self.watcher_events()), slow(15),
                 "the tray item")
        if "QVN_SHELL_TEST_SOCKET" in self.base_env:
            wait_for(lambda: os.path.exists(self.socket), slow(15), "the test hooks")

    @staticmethod
    def output(proc):
        proc.output_file.flush()
        proc.output_file.seek(0)
        return proc.output_file.read()

    def probe(self, *args, check=True):
        result = subprocess.run([PROBE] + list(args), env=self.env(), capture_output=True,
                                text=True, timeout=120)
        if check and result.returncode != 0:
            raise AssertionError("qvshell-probe %s failed: %s" % (args, result.stderr))
        return result

    def tray(self):
        return json.loads(self.probe("tray").stdout)

    def ctl(self, op, request=None):
        args = ["ctl", op] + ([json.dumps(request)] if request is not None else [])
        return json.loads(self.probe(*args).stdout)

    def watcher_events(self):
        if not os.path.exists(self.watcher_log):
            return []
        with open(self.watcher_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def notifications(self):
        if not os.path.exists(self.notes_log):
            return []
        with open(self.notes_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def window(self, title="Quorvel"):
        """Map state and geometry of the top-level window with that title, from xwininfo;
        None when there is none."""
        result = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True,
                                timeout=60)
        if result.returncode != 0:
            return None
        info = {}
        for key, pattern in (("x", r"Absolute upper-left X:\s+(-?\d+)"),
                             ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                             ("width", r"Width:\s+(\d+)"), ("height", r"Height:\s+(\d+)")):
            info[key] = int(re.search(pattern, result.stdout).group(1))
        info["mapped"] = "IsViewable" in result.stdout
        return info

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        super().close()


def stop(proc, timeout=60):
    """SIGTERM and wait; the seconds it took."""
    start = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout)
    return time.monotonic() - start
