#!/usr/bin/env python3
"""The soak's second process on events.db: polls the store the way the shell does (its own
connection per read, read-only) and writes every row it has not seen yet as one JSON line.

    events_reader.py DB OUT_FILE INTERVAL_SECONDS STOP_FILE

Runs until STOP_FILE exists (then reads once more) or for at most 900 s. Lines:
    {"row": {...}}          a new row (id, decision, path, resolution, event_id)
    {"error": "..."}        a read that failed (busy, locked, ...)
"""
import json
import os
import sqlite3
import sys
import time


def read_new(db_path, last_id):
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=2.0)
    try:
        return db.execute("select id, decision, path, resolution, event_id from events "
                          "where id > ? order by id", (last_id,)).fetchall()
    finally:
        db.close()


def main(db_path, out_path, interval, stop_file):
    last_id = 0
    deadline = time.time() + 900
    with open(out_path, "a", encoding="utf-8") as out:
        while True:
            final = os.path.exists(stop_file) or time.time() > deadline
            if os.path.exists(db_path):
                try:
                    for rid, decision, path, resolution, event_id in read_new(db_path, last_id):
                        out.write(json.dumps({"row": {"id": rid, "decision": decision, "path": path,
                                                      "resolution": resolution,
                                                      "event_id": event_id}}) + "\n")
                        last_id = rid
                except sqlite3.Error as e:
                    out.write(json.dumps({"error": str(e)}) + "\n")
                out.flush()
            if final:
                return
            time.sleep(interval)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4])
