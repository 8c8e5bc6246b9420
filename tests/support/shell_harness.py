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
import tempfile
import time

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


# A loaded 2-core machine starts GTK, WebKit and the display slowly: every bounded wait for
# a condition is stretched by this much. A wait only ever ends early on success, so a longer
# bound changes nothing that a test checks.
SLOW_MACHINE_SLACK = 6


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout * SLOW_MACHINE_SLACK
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class ShellEnv:
    def __init__(self, hooks=False):
        self.root = tempfile.mkdtemp(prefix="qvn-shell-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "runtime")
        self.app = os.path.join(self.root, "app")
        for d in (self.home, self.runtime, self.app, os.path.join(self.root, "tmp")):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)
        source = os.path.join(BIN, "test-shell" if hooks else "", "qvnimbrel-shell")
        self.shell = os.path.join(self.app, "qvnimbrel-shell")
        shutil.copy2(source, self.shell)
        agent = os.path.join(self.app, "qvnimbrel")
        with open(agent, "w") as f:
            f.write(FAKE_AGENT)
        os.chmod(agent, 0o755)
        self.socket = os.path.join(self.root, "hooks.sock")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": self.runtime,
            "TMPDIR": os.path.join(self.root, "tmp"),
            "DISPLAY": os.environ.get("DISPLAY", ""),
            "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }
        if hooks:
            self.env["QVN_SHELL_TEST_SOCKET"] = self.socket
        self.processes = []
        self.watcher_log = os.path.join(self.root, "watcher.log")
        self.notes_log = os.path.join(self.root, "notifications.log")

    # Files of the state directory.
    def state(self, *parts):
        return os.path.join(self.home, ".quorvel", *parts)

    def write_state(self, name, text):
        os.makedirs(self.state(), exist_ok=True)
        with open(self.state(name), "w") as f:
            f.write(text)

    def connect_device(self):
        """A device key and an Engine URL on a closed loopback port."""
        self.write_state("config.json", json.dumps(
            {"api_key": "qv_test_key", "base_url": "http://127.0.0.1:9"}))

    def day_log(self):
        name = "nimbrel.log." + time.strftime("%Y-%m-%d", time.gmtime())
        path = self.state("logs", name)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # Processes.
    def _start_service(self, args):
        proc = subprocess.Popen([PROBE] + args, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.processes.append(proc)
        line = proc.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError("%s did not start: %s" % (args[0], proc.stderr.read()))
        return proc

    def start_watcher(self):
        return self._start_service(["sni-watcher", "--log", self.watcher_log])

    def start_notifications(self, *flags):
        return self._start_service(["notifications", "--log", self.notes_log] + list(flags))

    def start_shell(self, env=None, args=()):
        out = open(os.path.join(self.root, "shell-%d.out" % len(self.processes)), "w+")
        proc = subprocess.Popen([self.shell] + list(args), env=dict(self.env, **(env or {})),
                                stdout=out, stderr=subprocess.STDOUT, cwd=self.root)
        proc.output_file = out
        self.processes.append(proc)
        return proc

    def wait_until_set_up(self, proc=None):
        """The tray item is registered (and, with hooks, the hooks answer)."""
        wait_for(lambda: any("registered" in e for e in self.watcher_events()), 15,
                 "the tray item")
        if "QVN_SHELL_TEST_SOCKET" in self.env:
            wait_for(lambda: os.path.exists(self.socket), 15, "the test hooks")

    @staticmethod
    def output(proc):
        proc.output_file.flush()
        proc.output_file.seek(0)
        return proc.output_file.read()

    def probe(self, *args, check=True):
        result = subprocess.run([PROBE] + list(args), env=self.env, capture_output=True,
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
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stop(proc, timeout=60):
    """SIGTERM and wait; the seconds it took."""
    start = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout)
    return time.monotonic() - start


class Checks:
    """Collects failed checks so one run reports them all."""

    def __init__(self):
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
            print("FAIL: " + message, flush=True)

    def equal(self, got, want, message):
        self.check(got == want, "%s: got %r, want %r" % (message, got, want))

    def done(self):
        if self.failures:
            print("%d check(s) failed" % len(self.failures))
            sys.exit(1)
        print("all checks passed")
