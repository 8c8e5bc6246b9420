"""Shared helpers of the filetext program tests: run qvn-probe and read its status."""
import os
import subprocess
import sys

sys.dont_write_bytecode = True

PROBE = os.path.join(os.environ["QVN_BIN"], "qvn-probe")
FIXTURES = os.path.join(os.environ["QVN_SOURCE_DIR"], "libs", "filetext", "tests", "fixtures")
sys.path.insert(0, FIXTURES)
sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, finish  # noqa: E402,F401


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def file_text(name, data, timeout=120):
    """Returns (text bytes, status name) of `qvn-probe file-text NAME`."""
    proc = subprocess.run([PROBE, "file-text", name], input=data, capture_output=True,
                          timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"file-text {name}: exit {proc.returncode}: {proc.stderr[-500:]!r}")
    status = proc.stderr.decode("utf-8", "replace").strip().rsplit("status: ", 1)[-1]
    return proc.stdout, status
