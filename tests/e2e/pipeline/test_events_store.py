"""The `qvnimbrel proxy` process with an events store that cannot be written: every prompt still
goes on, and the default log filter shows when events start to be lost and when they are stored
again. A store locked by another process holds up no other request, and its prompt goes on once
its row is written."""

import json
import os
import platform
import sqlite3
import sys
import threading

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from proxy_harness import Harness, chat, check, finish, wait_for  # noqa: E402

# How each broken store is made in the state directory before the proxy starts.
BROKEN_STORES = {
    "a folder": lambda path: os.mkdir(path),
    "not a database": lambda path: write_bytes(path, b"this is not a database file\n" * 200),
    "truncated": lambda path: truncated_db(path),
    "another schema": lambda path: schema_db(path, "CREATE TABLE events (note TEXT)"),
    "read-only": lambda path: read_only_db(path),
}


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def schema_db(path, sql):
    db = sqlite3.connect(path)
    db.executescript(sql)
    db.close()


def truncated_db(path):
    schema_db(path, "CREATE TABLE events (id INTEGER PRIMARY KEY); "
                    "CREATE TABLE filler (x); INSERT INTO filler VALUES (zeroblob(100000))")
    with open(path, "r+b") as f:
        f.truncate(4096 + 100)


def read_only_db(path):
    write_bytes(path, b"")
    os.chmod(path, 0o400)


def remove_store(path):
    for name in (path, path + "-wal", path + "-shm", path + "-journal"):
        if os.path.isdir(name):
            os.rmdir(name)
        elif os.path.lexists(name):
            os.unlink(name)


def lines_with(h, text):
    return [line for line in h.proxy.output() if text in line]


def broken_store_is_told():
    for what, make in BROKEN_STORES.items():
        with Harness(start=False) as h:
            path = os.path.join(h.state, "events.db")
            make(path)
            if os.path.lexists(path):
                os.lchown(path, h.uid, h.uid)
            h.start()
            prompts = [chat("a prompt while the store is %s, number %d" % (what, i)) for i in range(2)]
            for prompt in prompts:
                status, _, _ = h.post("/v1/chat/completions", prompt)
                check(status == 200, "%s: the prompt goes on: %r" % (what, status))
            check([r["body"] for r in h.upstream.requests] == prompts,
                  "%s: both prompts reached the vendor" % what)
            lost = lines_with(h, "events could not be stored in %s: " % path)
            check(len(lost) == 1 and " ERROR " in lost[0],
                  "%s: one error line that names the store: %r" % (what, h.proxy.output()))
            reason = lost[0].split(path + ": ", 1)[1] if lost else ""
            check(reason and not reason.startswith("("), "%s: the line gives the reason: %r" % (what, lost))

            remove_store(path)
            status, _, _ = h.post("/v1/chat/completions", chat("a prompt once the store is back"))
            check(status == 200, "%s: the prompt after the repair: %r" % (what, status))
            back = lines_with(h, "events are stored again in %s; 2 could not be stored before" % path)
            check(len(back) == 1 and " ERROR " in back[0],
                  "%s: one line once events are stored again: %r" % (what, h.proxy.output()))
            check([r["preview"] for r in h.rows()] == ["a prompt once the store is back"],
                  "%s: the row after the repair: %r" % (what, h.rows()))


# The numbers of the sleep system calls (nanosleep, clock_nanosleep) by machine: a thread that waits
# for SQLite's lock sleeps in one of them between its tries.
SLEEP_CALLS = {"x86_64": {"35", "230"}, "aarch64": {"101", "115"}}


def threads_sleeping(pid):
    """How many threads of `pid` are in a sleep system call now."""
    calls = SLEEP_CALLS[platform.machine()]
    count = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                count += f.read().split(" ", 1)[0] in calls
        except OSError:
            pass  # the thread ended
    return count


def locked_store_holds_up_nothing():
    """Another process holds events.db's lock while a prompt's row waits for it. One request on each
    connection loop (as many loops as processors, taken in turn) is answered meanwhile; the prompt
    is answered once the lock is free, its row stored."""
    with Harness() as h:
        status, _, _ = h.post("/v1/chat/completions", chat("a prompt before the lock"))
        check(status == 200 and len(h.rows()) == 1, "the first prompt and its row: %r" % status)
        check(threads_sleeping(h.proxy.proc.pid) == 0, "no thread of the idle proxy sleeps")

        holder = sqlite3.connect(os.path.join(h.state, "events.db"), isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        released = False
        try:
            replies = []
            sender = threading.Thread(target=lambda: replies.append(
                h.post("/v1/chat/completions", chat("a prompt while the store is locked"))))
            sender.start()
            # Its row waits for the lock: some thread of the proxy sleeps between its tries.
            check(wait_for(lambda: threads_sleeping(h.proxy.proc.pid) > 0, 10),
                  "the prompt's row never waited for the lock")
            answered = []
            for i in range(os.cpu_count()):
                status, _, _ = h.request("GET", "/status/204")
                answered.append(status)
                check(not replies, "request %d came back only after the locked prompt's reply" % i)
            check(answered == [204] * os.cpu_count(), "the other requests: %r" % answered)
            check(not replies, "the locked prompt went on before its row was written")
            holder.execute("COMMIT")
            released = True
            sender.join(30)
        finally:
            if not released:
                holder.execute("ROLLBACK")
            holder.close()
        check(len(replies) == 1 and replies[0][0] == 200,
              "the locked prompt once its row was written: %r" % (replies,))
        body = json.loads(replies[0][2]) if replies else {}
        check(body.get("body_len") == len(chat("a prompt while the store is locked")),
              "the vendor's reply to the locked prompt: %r" % (body,))
        check([r["preview"] for r in h.rows()] ==
              ["a prompt before the lock", "a prompt while the store is locked"],
              "both rows: %r" % h.rows())
        check(not lines_with(h, "events could not be stored"), "no event lost: %r" % h.proxy.output())


def main():
    broken_store_is_told()
    locked_store_holds_up_nothing()
    finish()


if __name__ == "__main__":
    main()
