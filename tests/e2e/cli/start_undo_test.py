"""What `start` puts back is what it read, a desktop tool that never ends does not hold it,
and a reused agent that goes away inside its window is named as gone.

Stand-in desktop tools in front of the real gsettings (keyfile back-end in the throwaway
HOME): one whose first read of the PAC URL fails, one whose `set` never ends (it waits on a
background `sleep` of its own), and a certutil that holds `start` inside its window until the
test's word on a FIFO, or fails to add the CA."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import fcntl
import glob
import os
import shutil
import signal
import subprocess
import time

from clihelp import (IS_ROOT, QVN, Listener, Sandbox, agent_proxies, check, eq, finish,
                     listening, pid_alive, wait_for)

if not IS_ROOT:
    print("skipped: the other user's listener needs root")
    sys.exit(77)

SCHEMA = "org.gnome.system.proxy"
GSETTINGS = shutil.which("gsettings")
EARLIER = ("'auto'", "'http://intranet.example/corp.pac'")
# "-A" (the CA added to a database) is the point inside start's window.
CERTUTIL = """case " $* " in *" -A "*)
  if [ -n "$QVN_GATE" ]; then
    echo reached > "$QVN_GATE/reached"
    /usr/bin/timeout 60 /bin/sh -c 'read word < "$1"' sh "$QVN_GATE/go"
  fi
  [ -n "$QVN_CERT_FAIL" ] && { echo 'SEC_ERROR_READ_ONLY: the database is read-only' >&2; exit 1; };;
esac
exit 0
"""
# The first read of the PAC URL fails; every other call is the real gsettings.
FIRST_URL_READ_FAILS = """if [ "$1 $3" = "get autoconfig-url" ] && [ ! -e "$QVN_FLAG" ]; then
  : > "$QVN_FLAG"; echo 'dconf: the settings could not be read' >&2; exit 1
fi
exec %s "$@"
""" % GSETTINGS
# `set` never ends (while QVN_HANG names an existing file): it waits on a sleep it started,
# whose pid it leaves in the gate folder.
SET_NEVER_ENDS = """if [ "$1" = set ] && [ -e "$QVN_HANG" ]; then
  /bin/sleep 1000 & echo $! > "$QVN_GATE/sleep.$$"; wait; exit 0
fi
exec %s "$@"
""" % GSETTINGS

user = Sandbox(1353, real_gsettings=True)
stranger = Sandbox(1393)
strangers = []
gate = user.path("gate")


def gsettings(*args):
    return subprocess.run(user.as_user([GSETTINGS] + list(args)), env=env, capture_output=True,
                          text=True, cwd=user.root, timeout=30).stdout.strip()


def setting():
    return (gsettings("get", SCHEMA, "mode"), gsettings("get", SCHEMA, "autoconfig-url"))


def set_setting(mode, url):
    gsettings("set", SCHEMA, "autoconfig-url", url)
    gsettings("set", SCHEMA, "mode", mode)


def lock_is_free():
    """Nothing holds start.lock (a missing one is free too)."""
    try:
        fd = os.open(os.path.join(user.state, "start.lock"), os.O_RDWR)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def sleeps():
    """The pids of the stand-in's sleeps so far."""
    found = []
    for path in glob.glob(os.path.join(gate, "sleep.*")):
        with open(path) as f:
            text = f.read().strip()
        if text:
            found.append(int(text))
    return found


def start_in_background(extra):
    proc = subprocess.Popen(user.as_user([QVN, "start", "--yes"]), env=dict(env, **extra),
                            cwd=user.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    user.procs.append(proc)
    return proc


def ended(proc, seconds, what):
    """proc's (status, stderr) once it ended within `seconds`; killed and None when not."""
    try:
        _, err = proc.communicate(timeout=seconds)
        return proc.returncode, err
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate(timeout=10)
        check(False, what + ": start did not end within %ds" % seconds)
        return None


try:
    env = user.env(QUORVEL_API_KEY="k", QUORVEL_BASE_URL="http://127.0.0.1:9/api/v1")
    user.stub("certutil", CERTUTIL)
    os.makedirs(user.state, mode=0o700)
    os.chown(user.state, user.uid, user.uid)
    os.mkdir(gate, 0o777)
    os.chmod(gate, 0o777)
    for name in ("reached", "go"):
        os.mkfifo(os.path.join(gate, name), 0o666)
        os.chmod(os.path.join(gate, name), 0o666)
    earlier = agent_proxies(user.uid)

    # --- a read that fails stops start before any change ---
    set_setting(*[v.strip("'") for v in EARLIER])
    eq(setting(), EARLIER, "the user's own automatic setting")
    user.stub("gsettings", FIRST_URL_READ_FAILS)
    open(user.calls, "w").close()
    r = user.run("start", "--yes",
                 env=dict(env, QVN_FLAG=os.path.join(user.tmp, "read-failed"), QVN_CERT_FAIL="1"))
    eq((r.returncode, r.stderr),
       (1, "error: could not enable interception: nothing was changed, since the desktop proxy "
        "setting could not be read to be put back if a later step failed: gsettings get "
        "autoconfig-url failed: dconf: the settings could not be read\n"), "a failed URL read")
    eq(setting(), EARLIER, "the user's setting is as it was")
    check(not any(call.split()[1:2] == ["set"] for call in user.stub_calls("gsettings")),
          "nothing was written: %r" % user.stub_calls("gsettings"))
    check(not any(" -A " in call for call in user.stub_calls("certutil")),
          "the CA step was not reached: %r" % user.stub_calls("certutil"))

    # --- a `gsettings set` that never ends, then SIGTERM ---
    user.stub("gsettings", SET_NEVER_ENDS)
    hang = os.path.join(user.tmp, "hang")
    open(hang, "w").close()
    os.chmod(hang, 0o666)

    def first_set_ends():
        # The undo's writes go to the real gsettings.
        if sleeps():
            os.remove(hang)
            return True
        return False

    proc = start_in_background({"QVN_HANG": hang, "QVN_GATE": gate})
    check(wait_for(first_set_ends, 30), "start reached its first write")
    began = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    outcome = ended(proc, 15, "SIGTERM")
    if outcome:
        eq(outcome, (-signal.SIGTERM, ""), "SIGTERM ends start as that signal")
        check(time.monotonic() - began < 10, "within seconds")
    eq(setting(), EARLIER, "the setting is as before")
    check(wait_for(lambda: not any(pid_alive(pid) for pid in sleeps()), 10),
          "the tool's own child was ended with it")
    check(lock_is_free(), "start.lock is free")
    eq(agent_proxies(user.uid) - earlier, set(), "no proxy launched")

    # A second signal while the undo's own write hangs ends start at once, saying so.
    for path in glob.glob(os.path.join(gate, "sleep.*")):
        os.remove(path)
    open(hang, "w").close()
    proc = start_in_background({"QVN_HANG": hang, "QVN_GATE": gate})
    check(wait_for(lambda: len(sleeps()) == 1, 30), "start reached its first write")
    proc.send_signal(signal.SIGTERM)
    check(wait_for(lambda: len(sleeps()) == 2, 15), "the undo's write hangs too")
    proc.send_signal(signal.SIGTERM)
    outcome = ended(proc, 10, "a second SIGTERM")
    if outcome:
        eq(outcome, (-signal.SIGTERM,
                     "warning: a second signal ended start while it put back what it had set, so "
                     "the desktop proxy setting may still name this user's PAC address and the CA "
                     "may still be trusted (`qvnimbrel stop` turns that setting off)\n"),
           "a second SIGTERM during the undo")
    check(wait_for(lambda: not any(pid_alive(pid) for pid in sleeps()), 10),
          "no tool is left behind")
    check(lock_is_free(), "start.lock is free after the second signal")
    os.remove(hang)
    os.remove(os.path.join(user.stubs, "gsettings"))
    eq(setting(), EARLIER, "no write took")

    # --- the reused agent goes away between start's two checks ---
    for taker in (None, user.pac):
        what = "the agent ends inside the window" + (", another user takes its PAC port"
                                                      if taker else "")
        agent = user.spawn([QVN, "proxy"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        check(wait_for(lambda: all(listening(p) for p in (user.proxy, user.pac, user.extension)),
                       30), what + ": the agent listens")
        proc = start_in_background({"QVN_GATE": gate})
        with open(os.path.join(gate, "reached")) as f:  # start has made the setting
            f.read()
        agent.kill()
        agent.wait(timeout=10)
        check(wait_for(lambda: not listening(user.proxy), 10), what + ": the agent is gone")
        if taker:
            strangers.append(Listener(stranger, taker))
        with open(os.path.join(gate, "go"), "w") as f:
            f.write("go\n")
        outcome = ended(proc, 60, what)
        if taker:
            said = ("error: another user (uid %d) holds 127.0.0.1:%d, this user's PAC port: it is "
                    "not this user's agent, so protection was not turned on\n"
                    % (stranger.uid, user.pac))
        else:
            said = ("error: nothing listens on 127.0.0.1:%d, the port of this user's proxy, any "
                    "more: the agent seen there has gone, so protection was not turned on\n"
                    % user.proxy)
        if outcome:
            eq(outcome, (1, said), what)
        eq(setting(), EARLIER, what + ": the setting is put back")
        for listener in strangers:
            listener.stop()
        strangers.clear()
finally:
    for pid in agent_proxies(user.uid):
        os.kill(pid, signal.SIGKILL)
    for pid in sleeps():  # a start that failed to end its tool
        if pid_alive(pid):
            os.kill(pid, signal.SIGKILL)
    for listener in strangers:
        listener.stop()
    stranger.close()
    user.close()
finish()
