"""The sandbox of the program tests: a throwaway directory with a home, a temporary directory
and recording stubs first on PATH, an explicit environment, a uid of the test's own when the
tests run as root, and waiting for a condition or a listening port."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

IS_ROOT = os.geteuid() == 0


def ports_of(uid):
    """The agent's proxy, PAC and extension ports for a uid, derived as the agent does."""
    n = uid % 4000
    return 20000 + 3 * n, 20001 + 3 * n, 20002 + 3 * n


def free_port():
    """A loopback port that nothing listens on at the moment."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@contextlib.contextmanager
def fsuid(uid):
    """Runs the block with this thread's file-system user set to `uid` (root only; otherwise,
    or for uid None, nothing changes). A socket belongs to the file-system user of the thread
    that makes it, so the sockets made in the block are `uid`'s: the agent serves its own
    user's sockets only. Other threads keep theirs."""
    if not IS_ROOT or uid is None:
        yield
        return
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    previous = libc.setfsuid(uid)
    try:
        yield
    finally:
        libc.setfsuid(previous)


def socket_as(uid, family=socket.AF_INET):
    """A TCP socket that belongs to `uid`, for talking to an agent that runs under that uid."""
    with fsuid(uid):
        return socket.socket(family, socket.SOCK_STREAM)


def connect_as(uid, port, host="127.0.0.1", timeout=None):
    """socket.create_connection to (host, port) over a socket of `uid` (see socket_as)."""
    sock = socket_as(uid, socket.AF_INET6 if ":" in host else socket.AF_INET)
    try:
        sock.settimeout(timeout)
        sock.connect((host, port))
    except BaseException:
        sock.close()
        raise
    return sock


def listening(port, host="127.0.0.1", timeout=0.4):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_for(predicate, seconds, what=None, step=0.05):
    """Asks `predicate` every `step` seconds until it gives a true value, which is returned,
    or `seconds` have passed on the monotonic clock: then its last value, or, when `what`
    names the awaited thing, an AssertionError. A wait ends early only on success, so a
    generous bound changes nothing a test checks."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            break
        time.sleep(step)
    if not value and what is not None:
        raise AssertionError("timed out waiting for " + what)
    return value


def processes():
    """(pid, parent pid, command name, state) of every process of the moment."""
    table = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            table.append((int(entry), int(fields[1]), stat[stat.index("(") + 1:stat.rindex(")")],
                          fields[0]))
        except (OSError, ValueError, IndexError):
            continue
    return table


def exe_pids(path):
    """Pids of the processes of the moment whose executable is `path`."""
    pids = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % entry) == path:
                pids.append(int(entry))
        except OSError:
            pass
    return pids


def terminate(proc, grace=5):
    """Ends a child: SIGTERM, then SIGKILL when it has not exited within `grace` seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def kill_all(procs):
    """Kills every child still running and waits up to 5 s for each."""
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


def as_user(uid, argv):
    """argv run as `uid` (with its own group and no others) when the tests run as root."""
    if IS_ROOT and uid != 0:
        return ["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                "--"] + argv
    return argv


def write_script(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def overlay(env, extra):
    """env with `extra` laid over it: a value of None removes the variable."""
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


# The first line of every stub: the call, as "name args", appended to $STUB_LOG (when the
# environment still has it: a run by root for another user's home drops it).
RECORD = ('#!/bin/sh\nprintf "%s %s\\n" "$(/usr/bin/basename "$0")" "$*" '
          '>> "${STUB_LOG:-/dev/null}"\n')


class Sandbox:
    """One test's throwaway world below `root`: home/, tmp/ and stubs/ (first on PATH, each
    stub recording its calls in stub-calls.log), with the directories named in `dirs`.
    `stubs` maps a name to what its script does after recording the call. When the tests
    run as root and a uid is given, home/ and tmp/ belong to that uid and as_user(), run()
    and spawn() run programs as it, so the uid-derived ports are this test's own. `env`
    lays variables over the base environment (a value of None removes one); tests may
    change base_env for every later run. With `session`, a desktop session of its own on
    the test's display and session bus: a private runtime/ as XDG_RUNTIME_DIR and
    XDG_CONFIG_HOME in home/."""

    write_script = staticmethod(write_script)

    def __init__(self, prefix="qvn-test-", uid=None, stubs=None, dirs=(), env=None,
                 session=False):
        self.uid = uid if IS_ROOT and uid is not None else os.geteuid()
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.stubs = os.path.join(self.root, "stubs")
        self.calls = os.path.join(self.root, "stub-calls.log")
        self.state = os.path.join(self.home, ".quorvel")
        owned = [self.home, self.tmp]
        if session:
            self.runtime = os.path.join(self.root, "runtime")
            owned.append(self.runtime)
        for d in owned + [self.stubs] + [os.path.join(self.root, d) for d in dirs]:
            os.mkdir(d, 0o755)
        open(self.calls, "w").close()
        os.chmod(self.calls, 0o666)
        for name, tail in (stubs or {}).items():
            self.stub(name, tail)
        if session:
            os.chmod(self.runtime, 0o700)
        if IS_ROOT:
            for d in owned:
                os.chown(d, self.uid, self.uid)
        self.base_env = {
            "HOME": self.home,
            "PATH": self.stubs + ":/usr/bin:/bin",
            "TMPDIR": self.tmp,
            "LANG": "C.UTF-8",
            "STUB_LOG": self.calls,
            "NO_COLOR": "1",
        }
        if session:
            self.base_env.update({
                "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                "XDG_RUNTIME_DIR": self.runtime,
                "DISPLAY": os.environ.get("DISPLAY", ""),
                "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
                "NO_AT_BRIDGE": "1",
            })
        overlay(self.base_env, env or {})
        self.procs = []

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def stub(self, name, tail):
        """A recording stub `name` that then runs the shell text `tail`."""
        return write_script(self.stubs, name, RECORD + tail)

    def env(self, **extra):
        return overlay(dict(self.base_env), extra)

    def as_user(self, argv):
        return as_user(self.uid, argv)

    def run(self, argv, stdin=None, env=None, timeout=60, cwd=None):
        return subprocess.run(self.as_user(list(argv)), input=stdin, capture_output=True,
                              text=True, env=env if env is not None else self.env(),
                              cwd=cwd or self.root, timeout=timeout)

    def spawn(self, argv, env=None, **kw):
        p = subprocess.Popen(self.as_user(list(argv)),
                             env=env if env is not None else self.env(), **kw)
        self.procs.append(p)
        return p

    def write_file(self, path, text, mode=0o644):
        """Writes `text` at `path` (creating its directory), owned by the sandbox's uid."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        if IS_ROOT:
            os.chown(os.path.dirname(path), self.uid, self.uid)
            os.chown(path, self.uid, self.uid)
        return path

    def write_state(self, name, text):
        """A file of the state directory (made private when missing)."""
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        path = os.path.join(self.state, name)
        with open(path, "w") as f:
            f.write(text)
        if IS_ROOT:
            os.chown(self.state, self.uid, self.uid)
            os.chown(path, self.uid, self.uid)
        return path

    def stub_calls(self, *names):
        """The recorded stub calls, of the named stubs only when names are given."""
        with open(self.calls) as f:
            lines = [line for line in f.read().splitlines() if line]
        return [line for line in lines if not names or line.split(" ", 1)[0] in names]

    def close(self):
        kill_all(self.procs)
        if IS_ROOT:
            subprocess.run(["chmod", "-R", "u+rwX", self.root])
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
