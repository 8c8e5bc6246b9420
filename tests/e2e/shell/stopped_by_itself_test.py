"""Protection that stopped by itself, through `qvshell-probe script` and the fake agent: the
proxy is killed and another user has its ports, so every restart fails the way the agent's
`start --yes` fails then (the fake agent answers with its text). While the switch stays on,
the status snapshot is degraded with the supervisor's reason, whole (its last part says what
was done to the desktop setting), while the supervisor retries, once it gave up, and after the
shell starts again with the proxy still dead (a logout and login); the tray then turns
protection off while the supervisor retries."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import signal

from shellhelp import Shellbox, check, eq, finish, wait_for

UID = 1319
SPEED = 20  # the supervisor's pauses of 10 s to 120 s take 0.5 s to 6 s

TAKEN = ("error: another user (uid 1002) holds 127.0.0.1:{proxy}, the port of this user's "
         "proxy: it is not this user's agent, so protection was not turned on; the desktop "
         "proxy setting, which named this user's PAC address while no agent of this user served "
         "it, was turned off (CA trust left in place)")


def has_log(script, *parts):
    return any(all(p in line for p in parts) for line in script.log())


def passes(script):
    """The supervisor's passes done: it announces a pause before its first pass and after each
    pass, once the pass stored its state."""
    return len([o for _, o in script.lines() if o.get("sleep") == "supervisor"]) - 1


def state(script, seq):
    """The snapshot of a `state` call made now, as the page's poll from a window that may not
    check (so from the interception status cache alone)."""
    script.send({"invoke": "state"})
    return reply(script, seq)


def reply(script, seq):
    check(script.wait_line(lambda o: o.get("seq") == seq and "reply" in o, 60), "%d answers" % seq)
    answer = [o for _, o in script.lines() if o.get("seq") == seq and "reply" in o][0]
    check("ok" in answer, "%d resolves: %r" % (seq, answer))
    return answer.get("ok") or {}


def read_flag(sb):
    try:
        with open(sb.flag_path) as f:
            return f.read()
    except OSError:
        return None


def status(script, seq):
    script.send({"invoke": "protection_status"})
    return reply(script, seq)


sb = Shellbox(UID)
try:
    taken = TAKEN.format(proxy=sb.proxy)
    retrying = ("the inspection proxy could not be restarted, so Quorvel keeps trying \u2014 "
                "check whether another program is using port %d (%s)" % (sb.proxy, taken))
    gave_up = ("the inspection proxy could not be restarted after 5 attempts, so Quorvel has "
               "stopped trying \u2014 check whether another program is using port %d (%s)"
               % (sb.proxy, taken))

    script = sb.start_script()
    script.send({"invoke": "set_protection", "args": {"enabled": True}})
    script.send({"wait": True})
    check(script.wait_line(lambda o: o.get("reply") == "set_protection", 120), "turned on")
    for name in ("proxy", "pac"):
        with open(os.path.join(sb.fake_dir, name + ".pid")) as f:
            os.kill(int(f.read().strip()), signal.SIGKILL)
    sb.control(mode="fail", stderr=taken + "\n")
    script.send({"start": "background", "speed": SPEED})
    check(wait_for(lambda: passes(script) >= 1, 60), "the supervisor's first pass")
    check(has_log(script, "restart failed", "attempt=1"),
          "the first restart failed: %r" % script.log())
    snapshot = state(script, 4)
    eq((snapshot.get("protected"), snapshot.get("degraded"), snapshot.get("degradation_reason")),
       (False, True, retrying), "retrying: degraded with the supervisor's reason")
    answer = status(script, 5)
    eq({k: answer.get(k) for k in ("enabled", "running")},
       {"enabled": True, "running": False}, "the switch stays on, nothing runs")

    check(wait_for(lambda: passes(script) >= 5, 90), "five passes")
    check(has_log(script, "giving up restarting the proxy"),
          "the supervisor gave up: %r" % script.log())
    snapshot = state(script, 6)
    eq((snapshot.get("protected"), snapshot.get("degraded"), snapshot.get("degradation_reason")),
       (False, True, gave_up), "given up: the give-up text, whole")

    # Turned off: no reason any more, whatever the supervisor last said.
    sb.control(mode="ok")
    script.send({"invoke": "set_protection", "args": {"enabled": False}})
    reply(script, 7)
    snapshot = state(script, 8)
    eq((snapshot.get("degraded"), snapshot.get("degradation_reason")), (False, None), "off: not degraded")
    eq(script.finish(), 0, "script exit")

    # A logout and login: the shell starts with the switch on and the proxy still dead.
    sb.write_file(sb.flag_path, '{"enabled":true}')
    sb.control(mode="fail", stderr=taken + "\n")
    script = sb.start_script()
    script.send({"start": "background", "speed": SPEED})
    check(wait_for(lambda: has_log(script, "could not re-arm protection on launch"), 60),
          "the re-arm failed: %r" % script.log())
    check(wait_for(lambda: has_log(script, "restart failed", "attempt=1"), 60),
          "the supervisor's first restart failed: %r" % script.log())
    # The re-arm may still have run at the supervisor's first pass, so which pass failed is not
    # known: the snapshots are asked for until its state is stored (each poll a new step).
    seq = [1]

    def reason():
        seq[0] += 1
        return state(script, seq[0]).get("degradation_reason")
    check(wait_for(lambda: reason() == retrying, 30),
          "after a new start, the reason once the supervisor has one")
    # The tray turns protection off while the supervisor retries: `stop`, the switch off, and
    # no restart after it.
    script.send({"tray": "toggle"})
    script.send({"wait": True})
    check(script.wait_line(lambda o: o.get("ui") == "toggle", 30), "the tray's choice")
    eq([o for _, o in script.lines() if o.get("ui") == "toggle"][0],
       {"ui": "toggle", "text": "Disconnecting\u2026", "enabled": False}, "the choice turns off")
    check(wait_for(lambda: read_flag(sb) == '{"enabled":false}', 60),
          "the switch is off: %r" % script.log())
    eq(sb.agent_calls()[-1]["argv"], ["stop"], "turned off with `stop`")
    restarts = len([c for c in sb.agent_calls() if c["argv"] == ["start", "--yes"]])
    done = passes(script)
    check(wait_for(lambda: passes(script) >= done + 2, 60), "two more supervisor passes")
    eq(len([c for c in sb.agent_calls() if c["argv"] == ["start", "--yes"]]), restarts,
       "no restart once protection is off")
    eq(script.finish(), 0, "script exit")
finally:
    sb.close()

finish()
