"""Shared parts of the package tests: where the builds and packages lie, the test images
of the self-update and removal tests, and a throwaway desktop home."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.environ["QVN_SUPPORT"])
from sandbox import write_script  # noqa: E402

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


def desktop_home(root):
    """HOME, TMPDIR and recording stubs first on PATH (as the agent's tests use them): `id`
    prints 1000, so the agent never touches the system's certificate store; `sudo` fails;
    `update-ca-certificates` only records; gsettings (on a keyfile in HOME) and certutil
    are the real tools. Returns the environment."""
    home = os.path.join(root, "home")
    tmp = os.path.join(root, "tmp")
    stubs = os.path.join(root, "stubs")
    runtime = os.path.join(root, "runtime")
    for d in (home, tmp, stubs, runtime):
        os.makedirs(d, mode=0o700)
    calls = os.path.join(root, "stub-calls.log")
    record = '#!/bin/sh\nprintf "%s %s\\n" "$(/usr/bin/basename "$0")" "$*" >> "' + calls + '"\n'
    write_script(stubs, "id", record + "echo 1000\n")
    write_script(stubs, "sudo", record + "exit 1\n")
    write_script(stubs, "update-ca-certificates", record + "exit 0\n")
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True,
                   capture_output=True)
    return {
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_RUNTIME_DIR": runtime,
        "TMPDIR": tmp,
        "PATH": stubs + ":/usr/bin:/bin",
        "GSETTINGS_BACKEND": "keyfile",
        "DISPLAY": os.environ.get("DISPLAY", ""),
        "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
        "NO_AT_BRIDGE": "1",
        "LANG": "C.UTF-8",
    }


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


def scratch(prefix):
    root = tempfile.mkdtemp(prefix=prefix)
    os.chmod(root, 0o755)
    return root


def remove(root):
    shutil.rmtree(root, ignore_errors=True)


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
