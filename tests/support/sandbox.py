"""What the program tests' sandboxes share: a uid of their own, stub scripts, an explicit
environment, and waiting for a condition or a listening port."""

import os
import signal
import socket
import subprocess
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


def listening(port, host="127.0.0.1", timeout=0.4):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_for(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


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
