"""set_protection through qvshell-probe with the fake agent: argument checks, how the
agent is started and its failures passed on, no zombies, one change at a time."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json
import os
import threading
import time

from shellhelp import Shellbox, check, eq, finish, listening, wait_for
from sandbox import processes  # noqa: E402

UID = 1317
sb = Shellbox(UID)


def children_of(pid):
    """(pid, state) of every live child process of `pid`."""
    return [(child, state) for child, parent, _, state in processes() if parent == pid]


try:
    # --- arguments are checked before anything runs ---
    for args in ('{"enabled":"true"}', '{"enabled":null}', "{}"):
        r = sb.invoke("set_protection", args)
        eq(r.returncode, 1, "set_protection %s: exit" % args)
        check("`enabled`" in r.stdout and "`set_protection`" in r.stdout,
              "set_protection %s names the argument and the command: %r" % (args, r.stdout))
    eq(sb.agent_calls(), [], "no agent ran for rejected arguments")

    # --- the agent's start: exact argv, stdin at its end, stdout the null device, no
    # inherited descriptor, SIGPIPE at its default ---
    r = sb.invoke("set_protection", '{"enabled":true}')
    eq((r.returncode, r.stdout), (0, "null\n"), "set_protection true: %s" % r.stderr)
    r = sb.invoke("set_protection", '{"enabled":false}')
    eq((r.returncode, r.stdout), (0, "null\n"), "set_protection false: %s" % r.stderr)
    calls = sb.agent_calls()
    eq([c["argv"] for c in calls], [["start", "--yes"], ["stop"]], "argv of the two runs")
    for c in calls:
        eq((c["stdin_eof"], c["stdout"], c["fds"], c["sigpipe_ignored"]),
           (True, "/dev/null", [0, 1, 2], False), "the agent's start %r" % c["argv"])

    # --- failures come back unchanged ---
    cases = [
        ({"mode": "fail", "stderr": "warning: a\nerror: no API key saved\n"},
         "warning: a\nerror: no API key saved\n"),
        ({"mode": "bad_utf8"}, "error: bad \ufffd\ufffd bytes\n"),
    ]
    for control, text in cases:
        sb.control(**control)
        r = sb.invoke("set_protection", '{"enabled":true}')
        eq((r.returncode, r.stdout), (1, text), "failure text for %r" % control)
    sb.control(mode="big_stderr")
    r = sb.invoke("set_protection", '{"enabled":true}')
    eq(r.returncode, 1, "200 KB of error output: exit")
    check(0 < len(r.stdout.encode()) <= 64 * 1024 + 1, "the kept text is at most 64 KiB: %d"
          % len(r.stdout.encode()))
    with open(sb.flag_path, "rb") as f:
        eq(f.read(), b'{"enabled":false}', "failures record nothing")

    os.rename(os.path.join(sb.bin, "qvnimbrel"), os.path.join(sb.bin, "agent-elsewhere"))
    before = len(sb.agent_calls())
    r = sb.invoke("set_protection", '{"enabled":true}')
    eq((r.returncode, r.stdout),
       (1, "could not locate the qvnimbrel sidecar: No such file or directory (os error 2)\n"),
       "a missing agent")
    eq(len(sb.agent_calls()), before, "nothing started without an agent")
    os.rename(os.path.join(sb.bin, "agent-elsewhere"), os.path.join(sb.bin, "qvnimbrel"))

    # --- no zombies, no stray agents: on and off three times in one run ---
    sb.control(mode="ok")
    script = sb.start_script()
    zombie_since = {}
    longest = [0.0]
    sampling = [True]

    def sample():
        while sampling[0]:
            now = time.monotonic()
            kids = children_of(script.proc.pid)
            zombies = {pid for pid, state in kids if state == "Z"}
            for pid in zombies:
                zombie_since.setdefault(pid, now)
                longest[0] = max(longest[0], now - zombie_since[pid])
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    for _ in range(3):
        for enabled in (True, False):
            script.send({"invoke": "set_protection", "args": {"enabled": enabled}})
            script.send({"wait": True})
    check(script.wait_line(lambda o: o.get("seq") == 11, 120), "six changes answered")
    check(wait_for(lambda: children_of(script.proc.pid) == [], 30),
          "no child left at the end: %r" % children_of(script.proc.pid))
    sampling[0] = False
    sampler.join()
    # Reaped promptly; a child never reaped fails the check above.
    check(longest[0] <= 3.0, "a zombie lived %.2f s" % longest[0])
    eq(script.finish(), 0, "script exit")
    replies = [o for _, o in script.lines() if "reply" in o]
    eq([o.get("ok", "missing") for o in replies], [None] * 6, "six changes succeeded")

    # --- the last request wins ---
    open(os.path.join(sb.fake_dir, "calls.jsonl"), "w").close()
    sb.control(mode="ok", slow=2)
    script = sb.start_script()
    script.send({"invoke": "set_protection", "args": {"enabled": True}})
    # Each call runs on a task of its own; the second is sent once the first's agent runs,
    # so that the order they reach the shell is the order they were sent.
    check(wait_for(lambda: len(sb.agent_calls("begin")) == 1, 60), "the first change's agent")
    script.send({"invoke": "set_protection", "args": {"enabled": False}})
    check(script.wait_line(lambda o: o.get("seq") == 2, 60), "the stop is answered")
    check(script.wait_line(lambda o: o.get("seq") == 1, 60), "the start is answered")
    replies = [o for _, o in script.lines() if "reply" in o]
    eq(replies, [{"reply": "set_protection", "seq": 1, "ok": None},
                 {"reply": "set_protection", "seq": 2, "ok": None}], "both answered in order")
    # The stop overtook the slow start; should that start still bring the proxy up, the
    # switch applies the last choice again once its agent has ended.
    # The stop is answered once the port is down, which can be before its agent wrote
    # its first line.
    wait_for(lambda: len(sb.agent_calls("begin")) >= 2, 30)
    begins = sb.agent_calls("begin")
    eq([c["argv"] for c in begins][:2], [["start", "--yes"], ["stop"]], "start, then stop")
    with open(sb.flag_path, "rb") as f:
        eq(f.read(), b'{"enabled":false}', "the last change wins")
    # The shell stays up, as the real one does, until the slow start has ended: the proxy
    # it may bring up is the shell's to take down again.
    check(wait_for(lambda: any(c["argv"] == ["start", "--yes"] for c in sb.agent_calls("end")),
                   30), "the slow start ends")
    check(wait_for(lambda: not listening(sb.proxy) and not listening(sb.pac), 30),
          "nothing listens")
    eq(script.finish(), 0, "script exit")

    # --- a start that hangs holds nothing up: the off after it is answered while that
    # start's agent still waits, and the machine ends off once it has gone on ---
    open(os.path.join(sb.fake_dir, "calls.jsonl"), "w").close()
    release = os.path.join(sb.tmp, "release-start")
    sb.control(mode="ok", hold=release)
    script = sb.start_script()
    script.send({"invoke": "set_protection", "args": {"enabled": True}})
    check(wait_for(lambda: len(sb.agent_calls("begin")) == 1, 60), "the hung start's agent")
    asked = time.monotonic()
    script.send({"invoke": "set_protection", "args": {"enabled": False}})
    answered = script.wait_line(lambda o: o.get("seq") == 2, 60)
    took = [at for at, o in script.lines() if o.get("seq") == 2]
    check(answered, "the off is answered")
    if took:
        print("off answered %.2f s after it was asked" % (took[0] - asked), flush=True)
        # Far inside the start's 90 s bound; the point is that the start is still hung.
        check(took[0] - asked < 30, "the off waited %.1f s" % (took[0] - asked))
    eq([c for c in sb.agent_calls("end") if c["argv"] == ["start", "--yes"]], [],
       "the start still hangs")
    replies = sorted((o for _, o in script.lines() if "reply" in o), key=lambda o: o["seq"])
    eq(replies, [{"reply": "set_protection", "seq": 1, "ok": None},
                 {"reply": "set_protection", "seq": 2, "ok": None}], "both answered as done")
    with open(sb.flag_path, "rb") as f:
        eq(f.read(), b'{"enabled":false}', "the off is recorded")
    # The hung start goes on at last and brings the proxy up; the shell sets it right.
    open(release, "w").close()
    check(wait_for(lambda: any(c["argv"] == ["start", "--yes"] for c in sb.agent_calls("end")),
                   30), "the start ends")
    check(wait_for(lambda: not listening(sb.proxy) and not listening(sb.pac), 60),
          "off again after the late start")
    eq(script.finish(), 0, "script exit")
    with open(sb.flag_path, "rb") as f:
        eq(f.read(), b'{"enabled":false}', "the last choice stays recorded")
finally:
    sb.close()

finish()
