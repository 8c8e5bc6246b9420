"""A throwaway world for the shell's update checks: HOME, a TLS fake Engine trusted
through SSL_CERT_FILE, a minisign key made here, an "AppImage" and signed packages."""
import base64
import json
import os
import platform
import subprocess
import sys

sys.path.insert(0, os.environ.get("QVN_SUPPORT", "tests/support"))
from fake_engine import FakeEngine  # noqa: E402
from checks import FAILURES, check, eq, finish, run_in_world  # noqa: E402,F401
from sandbox import Sandbox  # noqa: E402
from sandbox import free_port as closed_port  # noqa: E402
from upstream import make_pki  # noqa: E402

PROBE = os.path.join(os.environ.get("QVN_BIN", "build/bin"), "qvshell-probe")
ARCH = platform.machine()
FEED_PATH = f"/agent/update/stable/linux/{ARCH}/0.8.2"


def minisign_keys(directory):
    pub = os.path.join(directory, "k.pub")
    sec = os.path.join(directory, "k.key")
    subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True,
                   capture_output=True)
    with open(pub, "rb") as f:
        return base64.b64encode(f.read()).decode(), sec


def sign(secret_key, path, comment="Quorvel 0.9.0"):
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path, "-t", comment], check=True,
                   capture_output=True)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


class World(Sandbox):
    def __init__(self):
        super().__init__("qvn-shell-update-")
        self.dir = self.root
        os.makedirs(self.state, mode=0o700)
        self.pki = make_pki(os.path.join(self.dir, "pki"), ["localhost"])
        self.key_b64, self.secret = minisign_keys(self.dir)
        other_dir = os.path.join(self.dir, "other")
        os.makedirs(other_dir)
        _, self.other_secret = minisign_keys(other_dir)
        self.managed_root = os.path.join(self.dir, "managed")
        os.makedirs(self.managed_root)
        self.app_dir = os.path.join(self.dir, "app")
        os.makedirs(self.app_dir)
        self.appimage = os.path.join(self.app_dir, "Quorvel.AppImage")
        self.marker = os.path.join(self.dir, "started")
        self.package = os.path.join(self.dir, "Quorvel_0.9.0.AppImage")
        with open(self.package, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" > {self.marker}\n")
        os.chmod(self.package, 0o755)
        self.signature = sign(self.secret, self.package)
        self.engine = FakeEngine(self.dir, {}, tls=(self.pki.cert, self.pki.key))
        self.engine.__enter__()
        self.reset_appimage()

    def close(self):
        self.engine.__exit__(None, None, None)
        super().close()

    def reset_appimage(self, mode=0o750):
        with open(self.appimage, "w") as f:
            f.write("#!/bin/sh\necho old\n")
        os.chmod(self.appimage, mode)
        if os.path.exists(self.marker):
            os.remove(self.marker)

    def release(self, version="0.9.0", signature=None, url=None):
        return {"version": version, "notes": "Fixes", "pub_date": "2025-03-04T09:05:07.500Z",
                "platforms": {f"linux-{ARCH}": {
                    "url": url or self.engine.url + "/pkg/Quorvel_0.9.0.AppImage",
                    "signature": signature or self.signature}}}

    def script(self, feed=None, floor=None, policy=None, channel_path=FEED_PATH):
        """The fake Engine's replies: the feed (a release or 204), the floor and the policy."""
        self.engine.rescript({
            "GET /agent/policy": [floor or {"status": 200, "body_json": {"min_version": None}}],
            "GET /api/v1/agent/managed-policy": [policy or {"status": 200,
                                                            "body_json": {"fleet": False}}],
            "GET " + channel_path: [feed or {"status": 204}],
            "GET /pkg/Quorvel_0.9.0.AppImage": [{"status": 200, "body_file": self.package,
                                                 "type": "application/octet-stream"}],
        })
        self.engine.clear_log()

    def connect(self, key="K1"):
        self.write_state("config.json", {"base_url": self.engine.url + "/api/v1", "api_key": key})
        os.chmod(os.path.join(self.state, "config.json"), 0o600)

    def write_state(self, name, value):
        with open(os.path.join(self.state, name), "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))

    def write_managed(self, settings):
        """The organisation's managed file (below managed_root) holding `settings`; its path."""
        return self.write_file(os.path.join(self.managed_root, "etc", "quorvel", "managed.json"),
                               json.dumps(settings))

    def read_state(self, name):
        with open(os.path.join(self.state, name)) as f:
            return f.read()

    def remove_state(self, name):
        path = os.path.join(self.state, name)
        if os.path.exists(path):
            os.remove(path)

    def env(self, appimage=True):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env.update({"HOME": self.home, "SSL_CERT_FILE": self.pki.ca_cert,
                    "QVSHELL_UPDATE_KEY": self.key_b64,
                    "QVSHELL_BUILTIN_FEED": f"https://127.0.0.1:{closed_port()}/feed",
                    "QVSHELL_MANAGED_ROOT": self.managed_root,
                    "QVNIMBREL_LOG": "info,qvnimbrel=debug"})
        env.pop("SSL_CERT_DIR", None)
        env.pop("APPIMAGE", None)
        env.pop("APPDIR", None)
        env.pop("QUORVEL_APPIMAGE_IDENTITY", None)
        if appimage is True:
            # The AppImage runtime's variables: the image, where it is mounted, which is
            # where the running program lies, and the device and inode of the file it opened.
            st = os.stat(self.appimage)
            env["APPIMAGE"] = self.appimage
            env["APPDIR"] = os.path.dirname(os.path.realpath(PROBE))
            env["QUORVEL_APPIMAGE_IDENTITY"] = "%d:%d" % (st.st_dev, st.st_ino)
        elif appimage:
            env.update(appimage)
        return env

    def probe(self, args, appimage=True, timeout=60):
        """appimage: True runs the probe as if from self.appimage, False without AppImage
        variables, a dict with these variables as given."""
        proc = subprocess.run([PROBE] + args, env=self.env(appimage), capture_output=True,
                              timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def ui_lines(stderr, kind):
    """The host effects of one kind printed on stderr, as dicts."""
    lines = []
    for line in stderr.splitlines():
        if line.startswith("{"):
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if value.get("ui") == kind:
                lines.append(value)
    return lines
