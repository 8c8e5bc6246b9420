"""Helpers for driving qvn-probe from the settings and events tests."""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ.get("QVN_SUPPORT", os.path.join(os.path.dirname(__file__),
                                                              "..", "..", "support")))
from checks import FAILURES, check, eq, finish  # noqa: E402,F401

PROBE = os.path.join(os.environ.get("QVN_BIN", "build/bin"), "qvn-probe")


def run(args, env=None, stdin=None, home=None, extra_env=None, timeout=60):
    """Runs the probe; returns (exit status, stdout, stderr) as bytes."""
    if env is None:
        env = dict(os.environ)
    if home is not None:
        env["HOME"] = home
    if extra_env:
        env.update(extra_env)
    proc = subprocess.run([PROBE] + list(args), input=stdin, env=env,
                          capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def out_json(args, **kw):
    rc, out, err = run(args, **kw)
    if rc != 0:
        raise AssertionError(f"{args}: exit {rc}: {err!r}")
    return json.loads(out)


def temp_dir():
    """A fresh directory, removed when the script ends."""
    d = tempfile.mkdtemp(prefix="qvn-e2e-")
    atexit.register(shutil.rmtree, d, ignore_errors=True)
    return d


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def mode(path):
    return oct(os.stat(path).st_mode & 0o7777)[2:]
