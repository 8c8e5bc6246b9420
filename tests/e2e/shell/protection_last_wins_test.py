"""A burst of alternating set_protection calls with the real agent program ends in the last
one asked for: every call is answered, the switch file says on, and the proxy is up once
the agents of the overtaken changes have ended.

QVN_BURST_RUNS sets how many bursts run (3 by default), QVN_BURST_CALLS their length (20)."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import time

from shellhelp import Shellbox, check, eq, finish, listening, processes, wait_for

UID = 1323
RUNS = int(os.environ.get("QVN_BURST_RUNS", "3"))
CALLS = int(os.environ.get("QVN_BURST_CALLS", "20"))


def agents_of(pid):
    """Pids of the live (not yet reaped counts too) child processes of `pid`: the agents."""
    return [child for child, parent, _, _ in processes() if parent == pid]


def steady(predicate, seconds, within):
    """True once `predicate` has held for `seconds` in a row, within `within` seconds."""
    since = [None]

    def held():
        now = time.monotonic()
        if not predicate():
            since[0] = None
            return False
        since[0] = since[0] or now
        return now - since[0] >= seconds

    return wait_for(held, within)


sb = Shellbox(UID, agent="real")
try:
    env = sb.env(QUORVEL_API_KEY=None, QUORVEL_BASE_URL=None)
    r = sb.agent("login", "--api-key", "k", "--base-url", "http://127.0.0.1:9/api/v1", env=env)
    eq(r.returncode, 0, "login: %s" % r.stderr)

    wanted = [i % 2 == 1 for i in range(CALLS)]  # off, on, ... on: the last asks for on
    for run in range(1, RUNS + 1):
        started = time.monotonic()
        script = sb.start_script(env=env)
        # Sent at once, without waiting: each runs on a task thread of its own, so the
        # threads reach the switch in any order while the calls were asked in this one.
        for enabled in wanted:
            script.send({"invoke": "set_protection", "args": {"enabled": enabled}})
        check(script.wait_line(lambda o: len([1 for _, x in script.lines() if "reply" in x])
                               >= CALLS, 150), "run %d: every call answered" % run)
        replies = sorted((o for _, o in script.lines() if "reply" in o), key=lambda o: o["seq"])
        eq([o.get("ok", o.get("error")) for o in replies], [None] * CALLS,
           "run %d: every call succeeded" % run)
        # The shell stays up while overtaken agents may still act, as the real one does.
        settled = steady(lambda: not agents_of(script.proc.pid) and listening(sb.proxy), 1.0, 120)
        check(settled, "run %d: the proxy is up once every agent has ended" % run)
        with open(sb.flag_path, "rb") as f:
            eq(f.read(), b'{"enabled":true}', "run %d: the switch file" % run)
        eq(script.finish(), 0, "run %d: script exit" % run)
        check(listening(sb.proxy), "run %d: the proxy is still up after the shell ended" % run)
        print("run %d: %.1f s" % (run, time.monotonic() - started), flush=True)
        # The next burst starts from off.
        r = sb.invoke("set_protection", '{"enabled":false}', env=env)
        eq((r.returncode, r.stdout), (0, "null\n"), "run %d: off again: %s" % (run, r.stderr))
        check(wait_for(lambda: not listening(sb.proxy), 30), "run %d: the proxy is down" % run)
finally:
    sb.close()

finish()
