"""Two processes rewrite config.json 300 times each while a third reads it: every read
sees a whole file with its key, and no temporary file is left behind."""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from probe import PROBE, check, eq, finish, temp_dir  # noqa: E402

ROUNDS = 300
DEADLINE = time.monotonic() + 500
T = temp_dir()
F = f"{T}/.quorvel/config.json"
subprocess.run([PROBE, "config-save", F, "--api-key", "S"], check=True)

errors = []


def writer(key):
    for _ in range(ROUNDS):
        if time.monotonic() > DEADLINE:
            errors.append("writer ran out of time")
            return
        proc = subprocess.run([PROBE, "config-save", F, "--api-key", key], capture_output=True)
        if proc.returncode != 0:
            errors.append(proc.stderr.decode(errors="replace"))


threads = [threading.Thread(target=writer, args=(k,)) for k in ("L" * 300, "S")]
for t in threads:
    t.start()
torn = reads = 0
while any(t.is_alive() for t in threads) and time.monotonic() < DEADLINE:
    out = subprocess.run([PROBE, "config-load", F], capture_output=True).stdout
    reads += 1
    if b"api_key" not in out:
        torn += 1
for t in threads:
    t.join()
eq(errors, [], "writer errors")
eq(torn, 0, f"torn reads out of {reads}")
check(reads > 0, "the reader ran")
eq(os.listdir(f"{T}/.quorvel"), ["config.json"], "no temporary file left")
finish()
