"""Helpers for driving qvn-probe from the settings and events tests."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

PROBE = os.path.join(os.environ.get("QVN_BIN", "build/bin"), "qvn-probe")
FAILURES = []
TEMP_DIRS = []  # removed by finish()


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


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print(f"FAIL: {what}", file=sys.stderr)


def equal(actual, expected, what):
    check(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")


def temp_dir():
    d = tempfile.mkdtemp(prefix="qvn-e2e-")
    TEMP_DIRS.append(d)
    return d


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def mode(path):
    return oct(os.stat(path).st_mode & 0o7777)[2:]


def finish():
    for d in TEMP_DIRS:
        shutil.rmtree(d, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("ok")
