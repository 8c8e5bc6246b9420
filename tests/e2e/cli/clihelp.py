"""Shared harness of the command-line tests: a throwaway HOME, recording stubs for the
desktop tools first on PATH, and runs of the real program, as another uid when we are
root (so the uid-derived ports never collide with other tests)."""

import os
import subprocess
import sys

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import FAILURES, check, eq, finish  # noqa: E402,F401
from sandbox import (IS_ROOT, Sandbox as _Sandbox, listening, ports_of,  # noqa: E402,F401
                     wait_for)

QVN = os.path.join(os.environ["QVN_BIN"], "qvnimbrel")
PROBE = os.path.join(os.environ["QVN_BIN"], "qvn-probe")

# gsettings outside GNOME: it runs and lists its schemas, the proxy schema is not among them
# (a gsettings that fails is a broken desktop, not an absent one).
NO_GNOME_GSETTINGS = ("case \"$1\" in --version) echo 2.74.6;; "
                      "list-schemas) echo org.gnome.system.locale;; "
                      "*) echo 'No such schema \"org.gnome.system.proxy\"' >&2; exit 1;; esac\n")

STUB_TOOLS = {
    # name: exit status (no KDE session is set); gsettings is NO_GNOME_GSETTINGS
    "kwriteconfig6": 1,
    "kwriteconfig5": 1,
    "kwriteconfig": 1,
    "kreadconfig6": 1,
    "kreadconfig5": 1,
    "kreadconfig": 1,
    "certutil": 0,
    "update-ca-certificates": 0,
    "sudo": 0,
}


class Sandbox(_Sandbox):
    """The sandbox with the desktop tools stubbed (see STUB_TOOLS) and `id` printing 1000."""

    def __init__(self, uid, real_gsettings=False):
        """real_gsettings: run the real gsettings on a keyfile in the throwaway HOME
        instead of a stub that fails (no GNOME)."""
        stubs = {name: "exit %d\n" % status for name, status in STUB_TOOLS.items()}
        if not real_gsettings:
            stubs["gsettings"] = NO_GNOME_GSETTINGS
        stubs["id"] = "echo 1000\n"
        super().__init__("qvn-cli-", uid, stubs,
                         env={"GSETTINGS_BACKEND": "keyfile"} if real_gsettings else None)
        self.real_gsettings = real_gsettings
        self.proxy, self.pac, self.extension = ports_of(self.uid)

    def run(self, *args, env=None, timeout=60, cwd=None):
        """The program under test run with `args`."""
        return super().run([QVN] + list(args), env=env, timeout=timeout, cwd=cwd)


class Listener:
    """A loopback listener that accepts and closes, bound as the sandbox's user."""

    def __init__(self, sandbox, port, host="127.0.0.1"):
        # The client closes first (the listener waits for its end of stream), so the
        # TIME_WAIT entries stay on the client side and the port can be bound again at once.
        code = ("import socket,sys\n"
                "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
                "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                "s.bind((sys.argv[1],int(sys.argv[2])));s.listen(64)\n"
                "print('ready',flush=True)\n"
                "while True:\n c,_=s.accept()\n c.settimeout(2)\n"
                " try:\n  c.recv(1)\n except OSError:\n  pass\n"
                " c.close()\n")
        self.proc = sandbox.spawn(["/usr/bin/python3", "-c", code, host, str(port)],
                                  stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("listener on %s:%d did not start" % (host, port))

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=5)


def cmdline(pid):
    """The command line of a process; empty when it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def wait_running(proc, argv, seconds=60):
    """Waits until a spawned process runs `argv` (the start of its command line): as root a
    spawn goes through setpriv first, and a loaded machine can take a while to exec."""
    return wait_for(lambda: cmdline(proc.pid)[:len(argv)] == list(argv), seconds)


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (OSError, IndexError):
        return False


def agent_proxies(uid=None):
    """Live `qvnimbrel proxy` processes started from the program under test (only those of
    `uid`, when given)."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if uid is not None and os.stat("/proc/" + entry).st_uid != uid:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) > 1 and argv[0] == QVN.encode() and argv[1] == b"proxy" and \
                pid_alive(int(entry)):
            found.add(int(entry))
    return found

