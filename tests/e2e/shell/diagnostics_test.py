"""qvshell-probe diagnostics prints the diagnostics text of HOME byte for byte."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import eq, finish  # noqa: E402

probe = os.path.join(os.environ["QVN_BIN"], "qvshell-probe")
header = "Quorvel Nimbrel 0.8.2\nplatform: linux\nlogs: {}\n\n"
no_log = "(no log file yet \u2014 this agent has not written one)"


def diagnostics(home):
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    out = subprocess.run([probe, "diagnostics"], env=env, capture_output=True, timeout=30)
    return out.returncode, out.stdout.decode("utf-8")


with tempfile.TemporaryDirectory() as home:
    logs = os.path.join(home, ".quorvel", "logs")
    eq(diagnostics(home), (0, header.format(logs) + no_log), "no logs directory")
    os.makedirs(logs)
    with open(os.path.join(logs, "nimbrel.log.2026-12-13"), "wb") as f:
        f.write(b"".join(b"line %d\r\n" % i for i in range(1, 1001)))
    with open(os.path.join(logs, "nimbrel.log"), "wb") as f:
        f.write(b"bare\n")
    want = header.format(logs) + "--- last 200 lines ---\n" + "\n".join(
        "line %d" % i for i in range(801, 1001))
    eq(diagnostics(home), (0, want), "1000 CRLF lines, the bare file sorting first")
    # Nothing of the shell's own logging is created by the probe.
    eq(sorted(os.listdir(logs)), ["nimbrel.log", "nimbrel.log.2026-12-13"], "no new files")

finish()
