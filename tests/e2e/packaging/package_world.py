"""Shared parts of the package tests: where the builds and packages lie, the test images
of the self-update and removal tests, and a throwaway desktop home."""

import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.environ["QVN_SUPPORT"])
from sandbox import Sandbox, terminate  # noqa: E402

BIN = os.environ["QVN_BIN"]
BUILD = os.path.dirname(os.path.abspath(BIN))
SOURCE = os.environ["QVN_SOURCE_DIR"]
PACKAGES = os.path.join(BUILD, "packages")
# The test images: the tree built again (almost all of it from the compiler cache) with a
# test update key and a closed built-in feed, packaged with the shell's test twin, once as
# 0.8.2 and once as 0.9.0.
IMAGES = os.path.join(PACKAGES, "images")
KEYS = os.path.join(PACKAGES, "keys")
OLD_IMAGE = os.path.join(IMAGES, "Quorvel_0.8.2_amd64.AppImage")
NEW_IMAGE = os.path.join(IMAGES, "Quorvel_0.9.0_amd64.AppImage")
SECRET_KEY = os.path.join(KEYS, "update.key")
OTHER_SECRET_KEY = os.path.join(KEYS, "other.key")


class DesktopHome(Sandbox):
    """The sandbox as a desktop user's, as the agent's tests use it, with a session of its own
    on the test's display and bus: `id` prints 1000, so the agent never touches the system's
    certificate store; `sudo` fails; `update-ca-certificates` only records; gsettings (on a
    keyfile in HOME) and certutil are the real tools, on an empty NSS database of the user.
    close() ends the programs it started with SIGTERM (SIGKILL after 20 s), last first."""

    def __init__(self, prefix, dirs=()):
        super().__init__(prefix, dirs=dirs, session=True, env={"GSETTINGS_BACKEND": "keyfile"},
                         stubs={"id": "echo 1000\n", "sudo": "exit 1\n",
                                "update-ca-certificates": "exit 0\n"})
        nssdb = os.path.join(self.home, ".pki", "nssdb")
        os.makedirs(nssdb)
        subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True,
                       capture_output=True)

    def close(self):
        for proc in reversed(self.procs):
            terminate(proc, 20)
        super().close()


def keyfile(env):
    path = os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile")
    if not os.path.exists(path):
        path = os.path.join(env["HOME"], ".config", "glib-2.0", "settings", "keyfile")
    return open(path).read() if os.path.exists(path) else ""


def trusts_ca(env):
    db = "sql:" + os.path.join(env["HOME"], ".pki", "nssdb")
    out = subprocess.run(["certutil", "-d", db, "-L"], capture_output=True, text=True).stdout
    return any(line.split()[:1] == ["quorvel-nimbrel"] for line in out.splitlines())


def processes_running(argv0):
    """Pids whose first argument is argv0."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args and args[0] == argv0.encode():
            pids.append(int(entry))
    return pids


def page_call(probe, env, image, cmd, wait=True):
    """A command through the running shell's page, as the window's script sends it; None while
    no shell answers. A shell that starts in the tray makes its page only when its window is
    first shown, so a call that finds no page surfaces the window the way a user would, by
    launching the image a second time, and is sent again."""
    call = ("window.webkit.messageHandlers.qv.postMessage(JSON.stringify({cmd: %s, args: {}}))"
            % json.dumps(cmd))
    body = ("return JSON.parse(await %s);" % call) if wait else (call + "; return null;")
    def send():
        r = subprocess.run([probe, "ctl", "eval", json.dumps({"js": body})], env=env,
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    status, out = send()
    if status != 0 and "there is no page" in out:
        subprocess.run([image], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        deadline = time.monotonic() + 30
        status, out = send()
        while status != 0 and time.monotonic() < deadline:
            time.sleep(0.2)
            status, out = send()
    return json.loads(out) if status == 0 else None
