"""A throwaway HOME, a plain fake Engine, a fake browser and a fixed host name for the
shell's account commands through `qvshell-probe invoke`."""
import json
import os
import shutil
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.environ.get("QVN_SUPPORT", "tests/support"))
from fake_engine import FakeEngine  # noqa: E402
from checks import FAILURES, check, eq, finish, run_in_world  # noqa: E402,F401
from sandbox import Sandbox, write_script  # noqa: E402
from sandbox import free_port as closed_port  # noqa: E402,F401

PROBE = os.path.join(os.environ.get("QVN_BIN", "build/bin"), "qvshell-probe")
HERE = os.path.dirname(os.path.abspath(__file__))


class World(Sandbox):
    def __init__(self):
        super().__init__("qvn-shell-account-", dirs=("bin", "managed"))
        self.dir = self.root
        os.makedirs(self.state, mode=0o700)
        self.bin = self.path("bin")
        shutil.copy(os.path.join(HERE, "fake_browser.py"), os.path.join(self.bin, "xdg-open"))
        write_script(self.bin, "hostname", "#!/bin/sh\necho ' test-laptop '\n")
        self.browser_log = self.path("browser.jsonl")
        self.managed_root = self.path("managed")
        self.engine = FakeEngine(self.dir, {})
        self.engine.__enter__()

    def close(self):
        self.engine.__exit__(None, None, None)
        super().close()

    @property
    def config_path(self):
        return os.path.join(self.state, "config.json")

    def write_config(self, value):
        if value is None:
            if os.path.exists(self.config_path):
                os.remove(self.config_path)
            return
        with open(self.config_path, "w") as f:
            json.dump(value, f)
        os.chmod(self.config_path, 0o600)

    def config_bytes(self):
        with open(self.config_path, "rb") as f:
            return f.read()

    def config_mode(self):
        return stat.S_IMODE(os.stat(self.config_path).st_mode)

    def managed(self, value):
        path = os.path.join(self.managed_root, "etc", "quorvel", "managed.json")
        if value is None:
            if os.path.exists(path):
                os.remove(path)
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(value, f)
        os.chmod(path, 0o644)

    def browser_pages(self, expected=0):
        """The pages the fake browser got, waiting a moment for at least `expected`: it
        writes them down after the shell has answered."""
        deadline = time.monotonic() + 3
        while True:
            pages = []
            if os.path.exists(self.browser_log):
                with open(self.browser_log) as f:
                    pages = [json.loads(line) for line in f if line.strip()]
            if len(pages) >= expected or time.monotonic() > deadline:
                return pages
            time.sleep(0.05)

    def reset_browser(self):
        for path in (self.browser_log, self.browser_log + ".link", self.browser_log + ".opened"):
            if os.path.exists(path):
                os.remove(path)

    def env(self, browser="approve", deadline=None, user=True):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env.update({"HOME": self.home, "PATH": self.bin + ":" + env.get("PATH", "/usr/bin:/bin"),
                    "FAKE_BROWSER_MODE": browser, "FAKE_BROWSER_LOG": self.browser_log,
                    "QVSHELL_MANAGED_ROOT": self.managed_root,
                    "QVSHELL_BUILTIN_FEED": f"https://127.0.0.1:{closed_port()}/feed",
                    "QVNIMBREL_LOG": "debug"})
        env.pop("APPIMAGE", None)
        if deadline is not None:
            env["QVSHELL_APPROVAL_DEADLINE"] = str(deadline)
        if not user:
            env.pop("USER", None)
            env.pop("LOGNAME", None)
        else:
            env["USER"] = "tester"
        return env

    def invoke(self, command, args=None, timeout=60, **env_options):
        argv = [PROBE, "invoke", command]
        if args is not None:
            argv.append(json.dumps(args))
        proc = subprocess.run(argv, env=self.env(**env_options), capture_output=True,
                              timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()
