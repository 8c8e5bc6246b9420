"""The window's status poll, AI Tools view, organisation settings and disclosure line,
through qvshell-probe in a throwaway HOME (no agent runs here)."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json
import os
import stat
import time

from status_harness import Box, check, eq, finish

SNAPSHOT_KEYS = ["protected", "degraded", "degradation_reason", "coverage", "enforced", "stale",
                 "version", "counts", "week", "trend", "recent", "destinations",
                 "monitored_tools"]
EVENT_KEYS = ["id", "ts", "host", "app", "surface", "decision", "threat", "tier", "preview",
              "event_id", "findings", "unscanned", "resolution", "local_score"]
ZERO = {"blocked": 0, "redacted": 0, "allowed": 0, "total": 0}
EMPTY_COVERAGE = {"ca_trusted": False, "services": [], "proxy_listening": False,
                  "pac_serving": False}


def fresh_shape():
    box = Box(1341)
    try:
        snapshot = box.value("state")
        eq(list(snapshot), SNAPSHOT_KEYS, "the snapshot's keys in order")
        eq(snapshot["coverage"], EMPTY_COVERAGE, "the empty coverage")
        eq([snapshot[k] for k in ("protected", "degraded", "degradation_reason", "enforced",
                                  "stale", "version")],
           [False, False, None, None, False, "0.8.2"], "flags on a fresh HOME")
        eq((snapshot["counts"], snapshot["week"]), (ZERO, ZERO), "no events counted")
        eq(snapshot["trend"], [{"total": 0, "blocked": 0}] * 7, "seven empty days")
        eq((snapshot["recent"], snapshot["destinations"]), ([], []), "no events listed")
        eq(snapshot["monitored_tools"], 0, "no tools.json: no tool monitored")
        check(not os.path.exists(os.path.join(box.state, "tools.json")),
              "the poll creates no tools.json")
        db = os.path.join(box.state, "events.db")
        check(os.path.exists(db), "the events store was created")
        if os.path.exists(db):
            eq(stat.S_IMODE(os.stat(db).st_mode), 0o600, "events.db mode")
            eq(stat.S_IMODE(os.stat(box.state).st_mode), 0o700, "state directory mode")
        eq(box.stub_calls("gsettings", "certutil"), [], "a poll from another window runs no tool")
    finally:
        box.close()


def counts():
    box = Box(1342)
    try:
        # Keep "a few seconds ago" inside today.
        while time.time() % 86400 < 10:
            time.sleep(1)
        now = time.time()
        recent = [{"ts": now - 2, "decision": d, "app": "Claude", "host": "claude.ai"}
                  for d in ("allow", "redact", "block", "hold")]
        box.insert_events(recent + [
            {"ts": now - 3 * 86400, "decision": "block", "app": "Claude", "host": "claude.ai"},
            {"ts": now - 8 * 86400, "decision": "allow", "app": "Claude", "host": "claude.ai"},
        ])
        snapshot = box.value("state")
        eq(snapshot["counts"], {"blocked": 1, "redacted": 1, "allowed": 1, "total": 3}, "counts")
        eq(snapshot["week"], {"blocked": 2, "redacted": 1, "allowed": 1, "total": 4}, "week")
        eq(len(snapshot["trend"]), 7, "seven days")
        eq(snapshot["trend"][6], {"total": 3, "blocked": 1}, "today")
        eq(snapshot["trend"][3], {"total": 1, "blocked": 1}, "three days ago")
        pair = [d for d in snapshot["destinations"]
                if (d["app"], d["host"]) == ("Claude", "claude.ai")]
        eq([d["events"] for d in pair], [5], "the destination counts hold too")
        ids = [e["id"] for e in snapshot["recent"]]
        eq(ids, sorted(ids, reverse=True), "recent is newest first")
        eq(len(ids), 6, "every stored event is recent")
        check(all(list(e) == EVENT_KEYS for e in snapshot["recent"]),
              "each recent event has the 14 keys in order and no path")
    finally:
        box.close()


def cache_and_stale():
    box = Box(1343)
    try:
        replies = box.script_run([
            {"invoke": "state", "window": "other"}, {"wait": True},
            {"invoke": "state", "window": "main"}, {"wait": True},
            {"sleep": 2},
            {"invoke": "state", "window": "main"}, {"wait": True},
        ])
        first = replies.get(1, {}).get("ok", {})
        eq(first.get("coverage"), EMPTY_COVERAGE, "before any check the cache is empty")
        calls = box.stub_calls("gsettings", "certutil")
        check(len(calls) > 0, "the main window's poll ran the check")
        # One round: the calls of the second poll from main are none.
        replies = box.script_run([
            {"invoke": "state", "window": "main"}, {"wait": True},
        ])
        one_round = len(box.stub_calls("gsettings", "certutil")) - len(calls)
        eq(len(calls), one_round, "two polls 2 s apart ran the check once")

        for update, policy, stale in [
                ('{"min_version":"0.9.0"}', None, True),
                ('{"min_version":"0.8.2"}', None, False),
                ('{"min_version":"latest"}', None, False),
                (None, '{"fleet":true,"min_version_override":"0.9.0"}', True),
                (None, '{"fleet":false,"min_version_override":"0.9.0"}', False)]:
            for name in ("update.json", "policy.json"):
                path = os.path.join(box.state, name)
                if os.path.exists(path):
                    os.remove(path)
            if update:
                box.write_state("update.json", update)
            if policy:
                box.write_state("policy.json", policy)
            eq(box.value("state")["stale"], stale, "stale with %s %s" % (update, policy))
    finally:
        box.close()


def tools():
    box = Box(1344)
    try:
        rows = box.value("list_tools")
        eq(len(rows), 17, "seventeen tools")
        check(all(list(r) == ["name", "monitored", "events", "org_locked"] for r in rows),
              "row keys in order")
        check(all(r["monitored"] is False and r["events"] == 0 and r["org_locked"] is False
                  for r in rows), "a fresh HOME monitors nothing")
        names = [r["name"] for r in rows]
        tools_path = os.path.join(box.state, "tools.json")
        with open(tools_path) as f:
            eq(json.load(f), {"unmonitored": names}, "tools.json lists the 17 labels")
        eq(box.value("state")["monitored_tools"], 0, "the snapshot counts no tool")

        def snapshot():
            with open(tools_path, "rb") as f:
                return f.read(), os.stat(tools_path).st_mtime_ns

        box.write_state("tools.json", "{")
        before = snapshot()
        check(all(r["monitored"] for r in box.value("list_tools")),
              "an unreadable file monitors every tool")
        eq(box.value("state")["monitored_tools"], 17, "the snapshot counts every tool")
        eq(snapshot(), before, "an unreadable file is left alone")
        r = box.invoke("set_tool_monitored", {"name": "Claude", "monitored": "true"})
        check(r.returncode == 1 and "`monitored`" in r.stdout and "`set_tool_monitored`" in r.stdout,
              "a string for monitored is refused: %r" % r.stdout)
        r = box.invoke("set_tool_monitored", {"monitored": True})
        check(r.returncode == 1 and "`name`" in r.stdout, "a missing name is refused: %r" % r.stdout)
        eq(snapshot(), before, "refused calls leave the file untouched")

        box.write_state("tools.json", json.dumps({"unmonitored": ["Gemini", "Claude", "Claude"]}))
        eq(box.value("set_tool_monitored", {"name": "Claude", "monitored": True}), None,
           "switching on")
        with open(tools_path) as f:
            eq(json.load(f)["unmonitored"], ["Gemini"], "every occurrence is gone")
        box.value("set_tool_monitored", {"name": "Claude", "monitored": False})
        with open(tools_path) as f:
            eq(json.load(f)["unmonitored"], ["Gemini", "Claude"], "appended once")
        eq(box.value("state")["monitored_tools"], 15, "the snapshot counts the other 15")

        box.insert_events([{"decision": "allow", "app": "Claude", "host": "claude.ai"}] * 5 +
                          [{"decision": "allow", "app": "Claude", "host": "api.anthropic.com"}] * 3)
        claude = [r for r in box.value("list_tools") if r["name"] == "Claude"]
        eq([r["events"] for r in claude], [8], "events of one app through two hosts")

        box.write_state("tools.json", json.dumps({"unmonitored": names}))
        replies = box.script_run(
            [{"invoke": "set_tool_monitored", "args": {"name": n, "monitored": True}}
             for n in names[:10]] + [{"wait": True}])
        eq(sorted(replies), list(range(1, 11)), "ten answers")
        with open(tools_path) as f:
            eq(json.load(f)["unmonitored"], names[10:], "ten changes at once all persist")
        eq(box.value("state")["monitored_tools"], 10, "the snapshot counts the ten")
    finally:
        box.close()


def managed_and_disclosure():
    box = Box(1345)
    try:
        eq(box.value("managed_settings"), {"settings": [], "problems": []},
           "no managed configuration")
        eq(box.value("disclosure_notice"),
           {"disclosure": "masked", "deployment": "cloud", "organisation_set": False},
           "the cloud default")
        box.write_state("config.json", json.dumps({"base_url": "https://u:p@engine.test/api/v1"}))
        eq(box.value("disclosure_notice")["deployment"], "self_hosted",
           "user information in the Engine URL")
        # The environment plays no part for the shell.
        env = box.env(QUORVEL_BASE_URL="https://engine.quorvel.example/api/v1")
        eq(box.value("disclosure_notice", env=env)["deployment"], "self_hosted",
           "QUORVEL_BASE_URL is ignored")
    finally:
        box.close()


fresh_shape()
counts()
cache_and_stale()
tools()
managed_and_disclosure()
finish()
