"""Another user's listeners on this user's uid-derived ports are never taken for this user's
agent: `start` fails with a sentence naming the port, launches nothing and changes no proxy
setting, and `status` says who holds the proxy port."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import subprocess

from clihelp import IS_ROOT, QVN, Listener, Sandbox, agent_proxies, check, eq, finish, wait_for
from sandbox import socket_as

if not IS_ROOT:
    print("skipped: listeners of another user need root")
    finish()
    sys.exit(0)

user = Sandbox(1308, real_gsettings=True)
stranger = Sandbox(1397)
try:
    env = user.env(QUORVEL_API_KEY="k", QUORVEL_BASE_URL="http://127.0.0.1:9/api/v1")

    def proxy_setting():
        got = []
        for key in ("mode", "autoconfig-url"):
            r = subprocess.run(user.as_user(["gsettings", "get", "org.gnome.system.proxy", key]),
                               env=env, capture_output=True, text=True, cwd=user.root, timeout=30)
            got.append(r.stdout.strip())
        return got

    untouched = proxy_setting()
    eq(untouched[0], "'none'", "no proxy setting before")
    log_path = os.path.join(user.state, "qvnimbrel-proxy.log")
    cases = [
        (["start", "--yes"], user.proxy, "the port of this user's proxy"),
        (["start", "--proxy-only"], user.proxy, "the port of this user's proxy"),
        (["start", "--yes"], user.pac, "this user's PAC port"),
        (["start", "--yes"], user.extension, "this user's extension port"),
    ]
    for args, port, name in cases:
        what = "%s with another user on %d" % (" ".join(args), port)
        lst = Listener(stranger, port)
        try:
            r = user.run(*args, env=env)
            eq((r.returncode, r.stdout, r.stderr),
               (1, "", "error: another user (uid %d) holds 127.0.0.1:%d, %s: it is not this "
                "user's agent, so protection was not turned on and no proxy setting was "
                "changed\n" % (stranger.uid, port, name)), what)
            eq(proxy_setting(), untouched, what + ": the proxy setting")
            eq(agent_proxies(user.uid), set(), what + ": nothing launched")
            check(not os.path.exists(log_path), what + ": no proxy log")
            if port == user.proxy and args[1] == "--yes":
                r = user.run("status", env=env)
                lines = [line for line in r.stdout.splitlines() if line.startswith("  Proxy port")]
                eq(lines, ["  Proxy port %d:   held by another user (uid %d)" % (port, stranger.uid)],
                   "status with another user on the proxy port")
        finally:
            lst.stop()

    # Another user takes the proxy port while `start` launches: the child cannot bind it (a
    # socket of that user holds it), then that user listens there. `start` ends its child and
    # takes back the proxy setting it made, rather than leave it sending traffic there.
    os.makedirs(user.state, mode=0o700, exist_ok=True)
    os.chown(user.state, user.uid, user.uid)
    held = socket_as(stranger.uid)
    held.bind(("127.0.0.1", user.proxy))
    try:
        proc = subprocess.Popen(user.as_user([QVN, "start", "--yes"]), env=env, cwd=user.root,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The child writes to the log before it ends (its bind fails), and `start` itself
        # writes nothing there: a log with something in it and no child running means it came
        # and went, however slowly it started.
        check(wait_for(lambda: os.path.exists(log_path) and os.path.getsize(log_path) > 0 and
                       not agent_proxies(user.uid), 30), "the launched child ended")
        held.listen(8)
        out, err = proc.communicate(timeout=30)
        eq((proc.returncode, err),
           (1, "error: another user (uid %d) holds 127.0.0.1:%d, the port of this user's proxy, "
            "since the proxy was launched: it is not this user's agent, so the proxy process "
            "was ended and the proxy setting put back\n" % (stranger.uid, user.proxy)),
           "another user takes the proxy port during the launch")
        eq(proxy_setting()[0], "'none'", "the proxy setting is put back")
        eq(agent_proxies(user.uid), set(), "no child left running")
        check(not os.path.exists(os.path.join(user.state, "proxy.pid")), "no PID file")
    finally:
        held.close()
finally:
    stranger.close()
    user.close()
finish()
