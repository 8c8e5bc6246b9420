"""The shell's background protection work through `qvshell-probe script` and the fake agent:
re-arming at start, the supervisor and the health poll after the proxy dies, and a failed
write of "off" that the supervisor must not undo."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import signal
import time

from shellhelp import Shellbox, check, eq, finish, wait_for

UID = 1318

STOPPED = "Quorvel stopped protecting you"
PAC_BODY = ("The PAC server stopped, so your AI apps are connecting directly and nothing is "
            "being checked.")
# While every AI tool is left unmonitored, nothing stopped being checked.
STOPPED_UNCHECKED = "Quorvel stopped working"
PROXY_BODY_UNCHECKED = "The inspection proxy stopped. No AI tool is being checked yet."


def notices(script):
    return [(o["title"], o["body"]) for o in script.ui("notify")]


def has_log(script, *parts):
    return any(all(p in line for p in parts) for line in script.log())


def pauses(script, loop):
    """How many pauses the loop ("supervisor" or "health") of a {"speed": N} start has begun:
    one before its first pass and one after each pass."""
    return len([o for _, o in script.lines() if o.get("sleep") == loop])


# The background loops of the cases that wait for nothing to happen run this many times as
# fast: the supervisor's 10 s pauses take 2 s, the health poll's 5 s take 1 s.
SPEED = 5


def kill_server(sb, name):
    with open(os.path.join(sb.fake_dir, name + ".pid")) as f:
        os.kill(int(f.read().strip()), signal.SIGKILL)


# --- re-arm from a switch that reads on ---
sb = Shellbox(UID)
try:
    sb.interception_in_place()
    sb.write_file(sb.flag_path, '{"enabled":true}')
    script = sb.start_script()
    started = time.monotonic()
    script.send({"start": "background"})
    check(wait_for(lambda: len(sb.agent_calls()) == 1, 30), "one start --yes")
    eq([c["argv"] for c in sb.agent_calls()], [["start", "--yes"]], "the re-arm's run")
    check(wait_for(lambda: has_log(script, "re-armed protection from persisted flag"), 60),
          "re-armed: %r" % script.log())
    rearmed = time.monotonic()
    log = script.log()
    first = [i for i, line in enumerate(log) if "re-arming protection from persisted flag..."
             in line]
    done = [i for i, line in enumerate(log) if "re-armed protection from persisted flag" in line]
    check(first and done and first[0] < done[0], "re-arming logged before re-armed")
    # The health poll runs every 5 s from the start; on a loaded machine the re-arm's agent
    # may still run at the first poll, so the poll after the re-arm is the one that counts.
    first_poll = max(started + 5, rearmed)
    time.sleep(max(0.0, first_poll + 6.5 - time.monotonic()))
    late = [o for at, o in script.lines() if o.get("ui") == "tray" and at >= first_poll]
    check(late and late[0]["health"] == 1,
          "the first tray line after 5 s and the re-arm is health 1: %r" % script.lines())
    eq(notices(script), [], "no notification after a re-arm")
    eq(script.finish(), 0, "script exit")
finally:
    sb.close()

# --- a switch file that cannot be read: an error line, no agent ---
sb = Shellbox(UID)
try:
    sb.write_file(sb.flag_path, "[]")
    script = sb.start_script()
    script.send({"start": "background", "speed": SPEED})
    check(wait_for(lambda: has_log(
        script, "not re-arming: the protection flag file exists but cannot be read",
        'why="no boolean `enabled` field"'), 30), "the unreadable switch: %r" % script.log())
    # 15 s of the loops' time: the supervisor's first pass and three of the health poll.
    check(wait_for(lambda: pauses(script, "supervisor") >= 2 and pauses(script, "health") >= 4,
                   60), "the loops' passes: %r" % script.lines())
    eq(sb.agent_calls(), [], "no agent call within 15 s of the loops' time")
    eq(script.finish(), 0, "script exit")
finally:
    sb.close()

# --- the supervisor restarts a dead proxy; the poll notices both ways ---
sb = Shellbox(UID)
try:
    # The proxy stays down from the kill until the supervisor's slowed restart brings it back,
    # at least 12 s: more than two of the health poll's 5 s passes even on a loaded machine.
    sb.control(mode="ok", slow=12)
    sb.interception_in_place()
    script = sb.start_script()
    script.send({"invoke": "set_protection", "args": {"enabled": True}})
    script.send({"wait": True})
    check(script.wait_line(lambda o: o.get("reply") == "set_protection", 120), "turned on")
    script.send({"start": "background"})
    # The re-arm's agent (slowed too) must be done, or it would bring the proxy back itself.
    check(wait_for(lambda: len(sb.agent_calls("end")) == 2, 60), "the re-arm's agent ended")
    kill_server(sb, "proxy")
    # A fresh home has no tools.json, so no AI tool is checked: both notices say so.
    check(wait_for(lambda: (STOPPED_UNCHECKED, PROXY_BODY_UNCHECKED) in notices(script), 60),
          "the proxy notice: %r" % notices(script))
    check(wait_for(lambda: ("Quorvel is on again",
                            "No AI tool is being checked yet. Choose AI tools in Quorvel.")
                   in notices(script), 120), "the came-back notice: %r" % notices(script))
    check(has_log(script, "proxy is not running but protection is enabled \u2014 restarting it",
                  "attempt=1"), "the restarting warning")
    check(has_log(script, "proxy restarted by the supervisor", "revivals=1"), "the revival")

    # Every AI tool checked now.
    sb.write_file(os.path.join(sb.state, "tools.json"), '{"unmonitored":[]}')
    kill_server(sb, "proxy")
    kill_server(sb, "pac")
    check(wait_for(lambda: (STOPPED, PAC_BODY) in notices(script), 60),
          "the PAC notice: %r" % notices(script))
    eq(script.finish(), 0, "script exit")
finally:
    sb.close()

# --- a failed write of "off" is not undone ---
sb = Shellbox(UID)
try:
    script = sb.start_script()
    script.send({"invoke": "set_protection", "args": {"enabled": True}})
    script.send({"wait": True})
    check(script.wait_line(lambda o: o.get("reply") == "set_protection", 30), "turned on")
    script.send({"start": "background", "speed": SPEED})
    os.chmod(sb.state, 0o500)
    script.send({"invoke": "set_protection", "args": {"enabled": False}})
    check(script.wait_line(lambda o: o.get("seq") == 4, 30), "turned off")
    replies = [o for _, o in script.lines() if o.get("seq") == 4]
    eq(replies, [{"reply": "set_protection", "seq": 4, "ok": None}], "off answers null")
    changed = time.monotonic()
    check(has_log(script, "could not persist protection flag"), "the failed write is logged")
    starts_before = len([c for c in sb.agent_calls() if c["argv"] == ["start", "--yes"]])
    # 30 s of the loops' time: three passes of the supervisor after the change.
    passes_before = pauses(script, "supervisor")
    check(wait_for(lambda: pauses(script, "supervisor") >= passes_before + 3, 60),
          "the supervisor's passes: %r" % script.lines())
    starts = len([c for c in sb.agent_calls() if c["argv"] == ["start", "--yes"]])
    eq(starts, starts_before, "no start --yes after the failed write")
    check(all(title != STOPPED for title, _ in notices(script)), "no stopped notice")
    late = [o["health"] for at, o in script.lines() if o.get("ui") == "tray" and at > changed]
    check(late and all(h == 0 for h in late), "tray lines show health 0: %r" % late)
    os.chmod(sb.state, 0o700)
    eq(script.finish(), 0, "script exit")
finally:
    sb.close()

finish()
