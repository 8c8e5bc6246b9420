"""The lock that keeps a bench that binds this user's agent ports apart from the tests that bind
them too (CTest's `agent_ports` resource lock holds only within one ctest run).

The lock is the file named by QVN_PORTS_LOCK, by default qvn-agent-ports.lock in the temporary
folder (TMPDIR, else /tmp). A bench takes it before it starts anything and holds it until it
exits; run tests beside it under `flock` on the same file:

    flock "${QVN_PORTS_LOCK:-${TMPDIR:-/tmp}/qvn-agent-ports.lock}" ctest --test-dir build -R ...
"""

import fcntl
import os
import sys
import tempfile

ENV = "QVN_PORTS_LOCK"


def ports_lock_path():
    return os.environ.get(ENV) or os.path.join(tempfile.gettempdir(), "qvn-agent-ports.lock")


def hold_ports_lock():
    """Waits for the lock and keeps it until the process ends; returns the open file."""
    path = ports_lock_path()
    f = open(path, "a")  # noqa: SIM115 - held for the life of the process
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("waiting for the ports lock %s" % path, file=sys.stderr, flush=True)
        fcntl.flock(f, fcntl.LOCK_EX)
    return f
