"""Shared harness of the desktop shell's program tests: qvshell-probe copied out of the
build tree beside the real agent or the fake one, a throwaway HOME, recording stubs for
`id`, `sudo` and `update-ca-certificates` first on PATH, and runs as another uid when we
are root (so the uid-derived ports never collide with other tests)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import FAILURES, check, eq, finish  # noqa: E402,F401
from sandbox import (IS_ROOT, Sandbox, kill_all, listening, ports_of,  # noqa: E402,F401
                     processes, wait_for)

BIN = os.environ["QVN_BIN"]
SUPPORT = os.environ["QVN_SUPPORT"]

STUBS = {"id": "echo 1000\n", "sudo": "exit 1\n", "update-ca-certificates": "exit 0\n"}


class Shellbox(Sandbox):
    def __init__(self, uid, agent="fake"):
        """agent: "fake" (tests/support/fake_agent.py), "real" (a copy of qvnimbrel)."""
        super().__init__("qvn-shell-", uid, STUBS, dirs=("bin",), env={
            "GSETTINGS_BACKEND": "keyfile",
            "QVNIMBREL_LOG": "info,qvnimbrel_shell=debug",
        })
        self.base_env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        self.bin = self.path("bin")
        self.calls_log = self.calls
        self.probe_path = os.path.join(self.bin, "qvshell-probe")
        shutil.copy2(os.path.join(BIN, "qvshell-probe"), self.probe_path)
        if agent == "real":
            shutil.copy2(os.path.join(BIN, "qvnimbrel"), os.path.join(self.bin, "qvnimbrel"))
        else:
            subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "fake_agent.py"),
                            "--install", self.bin], check=True)
        self.fake_dir = os.path.join(self.home, "fake-agent")
        os.mkdir(self.fake_dir, 0o755)
        if IS_ROOT:
            os.chown(self.fake_dir, self.uid, self.uid)
        self.proxy, self.pac, _ = ports_of(self.uid)
        # The servers of the previous run on these ports may still be closing; a listener
        # that stays is a process left behind by another run, and every result would lie.
        if not wait_for(lambda: not listening(self.proxy) and not listening(self.pac), 60):
            super().close()
            raise RuntimeError("ports %d/%d of uid %d are taken by another process"
                               % (self.proxy, self.pac, self.uid))

    @property
    def flag_path(self):
        return os.path.join(self.state, "protection.json")

    @property
    def autostart_entry(self):
        return os.path.join(self.home, ".config", "autostart", "qvnimbrel-shell.desktop")

    def control(self, **settings):
        self.write_file(os.path.join(self.fake_dir, "control.json"), json.dumps(settings))

    def agent_calls(self, event="begin"):
        try:
            with open(os.path.join(self.fake_dir, "calls.jsonl")) as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in entries if e["event"] == event]

    def agent(self, *args, env=None):
        return subprocess.run(self.as_user([os.path.join(self.bin, "qvnimbrel")] + list(args)),
                              env=env or self.env(), capture_output=True, text=True, timeout=120,
                              cwd=self.root)

    def invoke(self, *args, env=None, timeout=150):
        return subprocess.run(self.as_user([self.probe_path, "invoke"] + list(args)),
                              env=env or self.env(), capture_output=True, text=True,
                              timeout=timeout, cwd=self.root)

    def start_script(self, env=None):
        """A `script` run fed step by step: send() a step, lines() of its output so far."""
        p = subprocess.Popen(self.as_user([self.probe_path, "script"]), env=env or self.env(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=self.root)
        self.procs.append(p)
        return Script(p)

    def interception_in_place(self):
        """What a real `start` leaves and the fake agent does not: a CA by the agent's nickname
        trusted in the user's NSS database, and GNOME's proxy set to this user's PAC address.
        The interception check then finds protection in place while the fake servers run."""
        nssdb = os.path.join(self.home, ".pki", "nssdb")
        noise = self.path("noise")
        with open(noise, "wb") as f:
            f.write(os.urandom(64))
        os.chmod(noise, 0o644)
        pac_url = "http://127.0.0.1:%d/u/%d/proxy.pac" % (self.pac, self.uid)
        for argv in (["/bin/mkdir", "-p", nssdb],
                     ["/usr/bin/certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"],
                     ["/usr/bin/certutil", "-S", "-x", "-n", "quorvel-nimbrel", "-s", "CN=test CA",
                      "-t", "C,,", "-k", "rsa", "-g", "1024", "-d", "sql:" + nssdb, "-z", noise],
                     ["/usr/bin/gsettings", "set", "org.gnome.system.proxy", "autoconfig-url",
                      pac_url],
                     ["/usr/bin/gsettings", "set", "org.gnome.system.proxy", "mode", "auto"]):
            r = self.run(argv)
            if r.returncode != 0:
                raise RuntimeError("%s: %s" % (argv, r.stderr))

    def stop_agents(self):
        """Ends every server a fake or real agent left running (by its recorded pid), once
        the fake agents still running (a slowed start, say) have ended."""
        wait_for(lambda: len(self.agent_calls("end")) >= len(self.agent_calls("begin")), 20)
        for name in ("proxy.pid", "pac.pid"):
            try:
                with open(os.path.join(self.fake_dir, name)) as f:
                    os.kill(int(f.read().strip()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        try:
            with open(os.path.join(self.state, "proxy.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        wait_for(lambda: not listening(self.proxy) and not listening(self.pac), 10)

    def close(self):
        kill_all(self.procs)
        self.stop_agents()
        super().close()


class Script:
    """A running `qvshell-probe script`: its output lines are gathered by a thread."""

    def __init__(self, proc):
        import threading
        self.proc = proc
        self.out = []
        self.err = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._read, args=(proc.stdout, self.out)),
                        threading.Thread(target=self._read, args=(proc.stderr, self.err))]
        for t in self.threads:
            t.daemon = True
            t.start()

    def _read(self, stream, sink):
        for line in stream:
            with self.lock:
                sink.append((time.monotonic(), line.rstrip("\n")))

    def send(self, step):
        self.proc.stdin.write(json.dumps(step) + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout=150):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=timeout)
        for t in self.threads:
            t.join(timeout=5)
        return code

    def lines(self):
        """Standard output lines as JSON objects, with the time each arrived."""
        with self.lock:
            got = list(self.out)
        parsed = []
        for at, line in got:
            try:
                parsed.append((at, json.loads(line)))
            except ValueError:
                parsed.append((at, {"unparsed": line}))
        return parsed

    def ui(self, kind=None):
        return [obj for _, obj in self.lines()
                if "ui" in obj and (kind is None or obj["ui"] == kind)]

    def log(self):
        with self.lock:
            return [line for _, line in self.err]

    def wait_line(self, predicate, seconds):
        return wait_for(lambda: any(predicate(obj) for _, obj in self.lines()), seconds)

