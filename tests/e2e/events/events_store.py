"""The events store through qvn-probe: schema, journal, prune, normalisation, reading,
legacy migration, an unopenable store and a database removed while a process runs."""
import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "config"))
from probe import check, eq, finish, mode, out_json, run, temp_dir, write  # noqa: E402

os.umask(0o022)


def fresh_db():
    d = temp_dir()
    return d, f"{d}/s/events.db"


def sql(db, statement):
    con = sqlite3.connect(db)
    try:
        rows = con.execute(statement).fetchall()
        con.commit()
        return rows
    finally:
        con.close()


def insert(db, events, keep=None):
    lines = "".join(json.dumps(e) + "\n" for e in events).encode()
    args = ["events-insert", db] + (["--keep", str(keep)] if keep is not None else [])
    rc, _, err = run(args, stdin=lines)
    eq(rc, 0, f"events-insert exit ({err!r})")


# Schema and prune.
T, DB = fresh_db()
insert(DB, [{"decision": "allow", "host": "h", "preview": f"p{i}"} for i in range(6)], keep=5)
eq(sql(DB, "select count(*), min(id), max(id) from events"), [(5, 2, 6)], "prune to 5")
eq(sql(DB, "pragma journal_mode"), [("wal",)], "journal mode")
eq(sql(DB, "select group_concat(name, ',') from pragma_table_info('events')")[0][0],
   "id,ts,host,app,surface,decision,threat,tier,preview,event_id,findings,resolution,"
   "local_score,path,unscanned", "columns")
eq(sql(DB, "select name from sqlite_master where type='index'"),
   [("idx_events_ts",), ("idx_events_stats",)], "index")
eq((mode(f"{T}/s"), mode(DB)), ("700", "600"), "directory and database modes")

# Normalisation.
T, DB = fresh_db()
insert(DB, [{"decision": "Allow"}, {"decision": ""},
            {"decision": "block", "surface": "", "tier": "", "resolution": "",
             "findings": ["a", "b"]},
            {"decision": "hold", "surface": " "},
            {"decision": "redact", "preview": "\u00e9" * 200}])
eq(sql(DB, "select count(*) from events"), [(3,)], "three rows stored")
eq(sql(DB, "select surface, tier, resolution, findings, unscanned from events "
           "where decision='block'"), [("desktop", "web", "engine", '["a","b"]', "")],
   "block row defaults")
eq(sql(DB, "select surface from events where decision='hold'"), [(" ",)], "blank surface kept")
eq(sql(DB, "select length(preview), length(cast(preview as blob)) from events "
              "where decision='redact'"), [(140, 280)], "preview cut by characters")

# Reading.
T, DB = fresh_db()
insert(DB, [{"decision": d, "ts": i + 0.5, "local_score": 0.25 if d == "hold" else None}
            for i, d in enumerate(["hold", "allow", "hold", "block"] * 3 + ["hold"] * 4)])
held = out_json(["events-recent", DB, "--decision", "hold", "--limit", "5"])
eq(len(held), 5, "five held rows")
check(all(r["decision"] == "hold" and r["local_score"] == 0.25 for r in held), "all held")
check(all(a["id"] > b["id"] for a, b in zip(held, held[1:])), "ids strictly descending")
newest = max(r[0] for r in sql(DB, "select id from events"))
sql(DB, f"update events set findings='[1,2]' where id={newest}")
row = out_json(["events-recent", DB, "--limit", "1"])[0]
eq(row["findings"], [], "findings [1,2] read as empty")
eq(set(row), {"id", "ts", "host", "app", "surface", "decision", "threat", "tier", "preview",
                 "event_id", "findings", "unscanned", "resolution", "local_score"}, "row fields")
sql(DB, "update events set host=x'00ff' where id=(select min(id) from events)")
eq(out_json(["events-recent", DB, "--limit", "100000"]), [], "one bad row spoils the list")
eq(len(out_json(["events-recent", DB, "--limit", "1"])), 1, "rows above the bad one read")

# Legacy migration, twice (the second process meets "duplicate column name").
T, L = fresh_db()
os.makedirs(os.path.dirname(L))
con = sqlite3.connect(L)
con.executescript("""CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts REAL NOT NULL,
    host TEXT NOT NULL DEFAULT '',
    app TEXT NOT NULL DEFAULT '',
    surface TEXT NOT NULL DEFAULT 'desktop',
    decision TEXT NOT NULL,
    threat TEXT NOT NULL DEFAULT '',
    tier TEXT NOT NULL DEFAULT 'web',
    preview TEXT NOT NULL DEFAULT '',
    event_id TEXT NOT NULL DEFAULT '',
    findings TEXT NOT NULL DEFAULT ''
);
INSERT INTO events(ts, decision) VALUES (1.5, 'block');""")
con.close()
for attempt in (1, 2):
    rows = out_json(["events-recent", L])
    eq(len(rows), 1, f"legacy row, run {attempt}")
    if rows:
        eq({k: rows[0][k] for k in ("ts", "resolution", "local_score", "unscanned",
                                    "findings")},
           {"ts": 1.5, "resolution": "engine", "local_score": None, "unscanned": [],
            "findings": []}, f"legacy row values, run {attempt}")
    eq(sql(L, "select count(*) from pragma_table_info('events')"), [(15,)],
       f"15 columns, run {attempt}")

# An unopenable store: empty list, silent insert.
T, _ = fresh_db()
write(f"{T}/f", "")
eq(run(["events-recent", f"{T}/f/e.db"])[:2], (0, b"[]\n"), "unopenable store reads []")
eq(run(["events-insert", f"{T}/f/e.db"], stdin=b'{"decision":"allow"}\n')[0], 0,
   "unopenable store insert exits 0")

# The database is removed while the process runs: the next event is still stored.
T, DB = fresh_db()
insert(DB, [{"decision": "allow"}, {"__delete_db": True}, {"decision": "block"}])
eq(sql(DB, "select count(*), max(decision) from events"), [(1, "block")],
   "store recovers after removal")
eq(mode(DB), "600", "recreated database mode")

finish()
