"""The events table as the agent leaves it (with every column added since the first release),
for tests and benchmarks that write a store of their own."""

EVENTS_SCHEMA = """
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL NOT NULL, host TEXT NOT NULL DEFAULT '',
    app TEXT NOT NULL DEFAULT '', surface TEXT NOT NULL DEFAULT 'desktop',
    decision TEXT NOT NULL, threat TEXT NOT NULL DEFAULT '', tier TEXT NOT NULL DEFAULT 'web',
    preview TEXT NOT NULL DEFAULT '', event_id TEXT NOT NULL DEFAULT '',
    findings TEXT NOT NULL DEFAULT '', resolution TEXT NOT NULL DEFAULT 'engine',
    local_score REAL, path TEXT NOT NULL DEFAULT '', unscanned TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts DESC);
"""
