"""Two processes insert 1,000 events each at once while a reader polls the newest 200:
nothing is lost, ids stay consecutive, every read is a JSON array, and the store then
prunes to its keep limit."""
import json
import os
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "config"))
from probe import PROBE, check, eq, finish, temp_dir  # noqa: E402

EACH = 1000
T = temp_dir()
DB = f"{T}/s/events.db"
lines = [("".join(json.dumps({"decision": "allow", "host": f"w{w}", "preview": f"p{i}"}) + "\n"
                  for i in range(EACH))).encode() for w in (1, 2)]
writers = [subprocess.Popen([PROBE, "events-insert", DB, "--keep", "2000"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE) for _ in lines]
try:
    for proc, data in zip(writers, lines):
        proc.stdin.write(data)
        proc.stdin.close()
    bad_reads = 0
    for _ in range(50):
        out = subprocess.run([PROBE, "events-recent", DB, "--limit", "200"],
                             capture_output=True, timeout=60).stdout
        try:
            if not isinstance(json.loads(out), list):
                bad_reads += 1
        except ValueError:
            bad_reads += 1
        time.sleep(0.02)
    for proc in writers:
        eq(proc.wait(timeout=330), 0, "writer exit")
finally:
    for proc in writers:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

eq(bad_reads, 0, "every read is a JSON array")
con = sqlite3.connect(DB)
eq(con.execute("select count(*), min(id), max(id) from events").fetchall(),
   [(2000, 1, 2000)], "all 2000 events stored with consecutive ids")
eq(con.execute("select count(distinct host) from events").fetchall(), [(2,)], "both writers")
con.close()

# The 2001st insert prunes the oldest row.
subprocess.run([PROBE, "events-insert", DB, "--keep", "2000"], check=True, timeout=60,
               input=b'{"decision":"block"}\n')
con = sqlite3.connect(DB)
eq(con.execute("select count(*), min(id), max(id) from events").fetchall(), [(2000, 2, 2001)],
   "pruned to keep")
con.close()
check(True, "")
finish()
