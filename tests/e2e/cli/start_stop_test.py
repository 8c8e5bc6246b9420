"""start (nothing to do, reuse, launch failures, log appending), stop and the PID table."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import signal
import socket
import subprocess
import time

from clihelp import (IS_ROOT, QVN, Listener, Sandbox, agent_proxies, check, eq, finish,
                     listening, pid_alive, wait_for, wait_running)
from sandbox import socket_as

UID = 1301
sb = Sandbox(UID, real_gsettings=True)
others = []
SCHEMA = "org.gnome.system.proxy"


def setting():
    """The desktop proxy setting as the real gsettings reads it."""
    return tuple(subprocess.run(sb.as_user(["gsettings", "get", SCHEMA, key]), env=sb.env(),
                                capture_output=True, text=True, cwd=sb.root,
                                timeout=30).stdout.strip() for key in ("mode", "autoconfig-url"))


def fake_agent_proxy(box, workdir):
    """A process whose command line reads `qvnimbrel proxy` (cat blocked on a FIFO)."""
    fifo = os.path.join(workdir, "proxy")
    if not os.path.exists(fifo):
        os.mkfifo(fifo, 0o666)
        os.chmod(fifo, 0o666)
    return box.spawn(["/bin/bash", "-c", "exec -a qvnimbrel cat proxy"], cwd=workdir)


def hold_port(host, port):
    """Binds without listening and without SO_REUSEADDR: a proxy cannot bind the port and a
    connect is refused, so the launched child never becomes ready, whatever it is. The socket
    is the sandbox user's, as a listener of that user's that `start` may find there would be."""
    s = socket_as(sb.uid, socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.bind((host, port))
    return s


try:
    pid_path = os.path.join(sb.state, "proxy.pid")
    log_path = os.path.join(sb.state, "qvnimbrel-proxy.log")
    key_env = sb.env(QUORVEL_API_KEY=None)

    # --- no key, nothing listening: refused before anything changes ---
    r = sb.run("start", "--proxy-only", env=key_env)
    eq(r.returncode, 1, "start without a key")
    eq(r.stderr, "error: no API key: run `qvnimbrel login --api-key <key>`, pass --api-key, or "
       "set QUORVEL_API_KEY\n", "start without a key: stderr")
    check(not os.path.exists(os.path.join(sb.home, ".mitmproxy")), "no CA made without a key")

    # --- something listens: nothing to do with --proxy-only, reuse without it ---
    lst = Listener(sb, sb.proxy)
    try:
        r = sb.run("start", "--proxy-only", env=key_env)
        eq((r.returncode, r.stdout, r.stderr),
           (0, "Proxy already listening on 127.0.0.1:%d — nothing to do.\n" % sb.proxy, ""),
           "start --proxy-only with a listener")
        check(not os.path.exists(sb.state), "nothing to do touches no files")
        eq(sb.stub_calls(), [], "nothing to do runs no tool")

        # A listener of this user's that is not the agent is never taken for it: the setting
        # would name a PAC address that nothing of this user serves.
        r = sb.run("start", "--yes", env=key_env)
        eq((r.returncode, r.stdout, r.stderr),
           (1, "", "error: a process of this user that is not its agent (pid %d, \"python3\") "
            "holds 127.0.0.1:%d, the port of this user's proxy: it is not this user's agent, so "
            "protection was not turned on and no proxy setting was changed\n"
            % (lst.proc.pid, sb.proxy)), "start --yes with a stray listener")
        eq(setting(), ("'none'", "''"), "the desktop setting is as it was")
        check(not os.path.exists(os.path.join(sb.home, ".mitmproxy")), "no CA made or trusted")
        eq(sb.stub_calls("certutil"), [], "no CA trusted")
    finally:
        lst.stop()

    # --- the user's own agent runs: reused without --proxy-only ---
    agent_env = sb.env(QUORVEL_API_KEY="k", QUORVEL_BASE_URL="http://127.0.0.1:9")
    r = sb.run("start", "--proxy-only", env=agent_env)
    eq(r.returncode, 0, "the agent runs: %s" % r.stderr)
    with open(pid_path) as f:
        agent = f.read()
    try:
        r = sb.run("start", "--yes", env=key_env)
        lines = r.stdout.splitlines()
        eq(r.returncode, 0, "reuse path exit: %s" % r.stderr)
        eq(lines[:2], ["Quorvel Nimbrel — started",
                       "  proxy:    already listening on 127.0.0.1:%d (reused)" % sb.proxy],
           "reuse path lines")
        check(lines[2].startswith("  intercept: CA trusted: no · 1/1 network services covered"),
              "reuse coverage line: %r" % lines)
        eq(lines[3], "  WARNING:  interception is NOT active — run `qvnimbrel status` for detail",
           "reuse warning line")
        check(os.path.exists(os.path.join(sb.home, ".mitmproxy", "mitmproxy-ca-cert.pem")),
              "reuse prepares the CA")
        with open(pid_path) as f:
            eq(f.read(), agent, "reuse records no other proxy")
        eq(r.stderr, "", "reuse prints no notices")

        r = sb.run("status", env=key_env)
        eq(r.stdout.splitlines()[1:5], [
            "  CA trusted:        no",
            "  Network services:",
            "    - gnome                covered",
            "  Overall:           not protected",
        ], "status after interception was enabled")
    finally:
        eq(sb.run("stop").returncode, 0, "the agent is stopped")
        check(wait_for(lambda: not listening(sb.proxy), 10), "the agent stopped")

    # Full mode with no usable desktop: the interception step fails before any launch.
    no_desktop = Sandbox(UID)
    others.append(no_desktop)
    r = no_desktop.run("start", env=no_desktop.env(QUORVEL_API_KEY="k",
                                                   QUORVEL_BASE_URL="http://127.0.0.1:9"))
    eq(r.returncode, 1, "start without a usable desktop")
    check(r.stderr.startswith("error: could not enable interception: "),
          "interception error: %r" % r.stderr)
    check(not os.path.exists(os.path.join(no_desktop.state, "qvnimbrel-proxy.log")),
          "nothing launched after a failed interception step")

    # --- launch: the child gets the key only through its environment; a child that never
    # accepts is ended and left unrecorded ---
    os.makedirs(sb.state, exist_ok=True)
    if IS_ROOT:
        os.chown(sb.state, sb.uid, sb.uid)
    env = sb.env(QUORVEL_API_KEY="k-SECRET-1", QUORVEL_BASE_URL="http://127.0.0.1:9/api/v1")
    open(sb.calls, "w").close()
    held = hold_port("127.0.0.1", sb.proxy)
    t0 = time.monotonic()
    r = sb.run("start", "--proxy-only", env=env)
    elapsed = time.monotonic() - t0
    held.close()
    eq(r.returncode, 1, "start with a proxy that never listens")
    err = r.stderr.strip()
    check(err.startswith("error: proxy process started (pid ") and err.endswith(
        ") but never accepted connections on 127.0.0.1:%d within 10s — see %s"
        % (sb.proxy, log_path)), "readiness error: %r" % err)
    check(9.5 <= elapsed < 20, "readiness wait lasts about 10 s (%.1f)" % elapsed)
    eq(r.stdout, "Quorvel Nimbrel — starting (PROXY-ONLY: no system changes)\n",
       "launch banner")
    child = int(err.split("(pid ")[1].split(")")[0])
    check(not pid_alive(child), "the unready child was ended")
    check(not os.path.exists(pid_path), "no PID file for an unready child")
    check(not os.path.exists(os.path.join(sb.state, "start.lock")),
          "a failed start leaves no start.lock")
    eq(sb.stub_calls(), [], "proxy-only runs no desktop tool")
    log1 = open(log_path).read()
    check("qvnimbrel proxy listening on 127.0.0.1:%d → http://127.0.0.1:9/api/v1/guard" % sb.proxy
          in log1, "the child ran with the key from its environment: %r" % log1)
    check("k-SECRET-1" not in log1 + r.stdout + r.stderr, "the key is never printed")

    # Second launch on IPv6 appends to the same log.
    held = hold_port("::1", sb.proxy)
    r = sb.run("start", "--proxy-only", "--listen", "[::1]:%d" % sb.proxy, env=env)
    held.close()
    eq(r.returncode, 1, "second unready launch")
    check("never accepted connections on [::1]:%d within 10s" % sb.proxy in r.stderr,
          "IPv6 listen address in the error: %r" % r.stderr)
    log2 = open(log_path).read()
    check(log2.startswith(log1) and "listening on [::1]:%d" % sb.proxy in log2[len(log1):],
          "launches append to one log")

    # A child that died while something else accepts on its port is not recorded: the
    # port is held so the child cannot bind, then starts accepting for someone else.
    held = hold_port("127.0.0.1", sb.proxy)
    try:
        logged = os.path.getsize(log_path)
        proc = subprocess.Popen(sb.as_user([QVN, "start", "--proxy-only"]), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Wait until the launched child has come and gone, then accept for someone else. The
        # child writes to the log before it ends (its bind fails), and `start` itself writes
        # nothing there: a longer log and no child running means it came and went, however
        # slowly it started.
        check(wait_for(lambda: os.path.getsize(log_path) > logged and not agent_proxies(), 30),
              "the launched child ended")
        held.listen(8)
        out, err = proc.communicate(timeout=30)
        eq(proc.returncode, 1, "start whose child is gone")
        check("exited although something accepts connections on 127.0.0.1:%d" % sb.proxy in err,
              "dead child error: %r" % err)
        check(not os.path.exists(pid_path), "no PID file for a dead child")
        check(not os.path.exists(os.path.join(sb.state, "start.lock")),
              "a failed start leaves no start.lock")
    finally:
        held.close()

    # --- stop and the PID table ---
    def stop():
        r = sb.run("stop")
        eq(r.returncode, 0, "stop exits 0")
        lines = r.stdout.splitlines()
        eq([lines[0], lines[2], lines[3]],
           ["Quorvel Nimbrel — stopping", "  intercept: PAC cleared (CA trust left in place)",
            "Stopped."], "stop lines")
        check(not os.path.exists(pid_path), "stop removes proxy.pid")
        return lines[1]

    def write_pid(text):
        with open(pid_path, "w") as f:
            f.write(text)

    eq(stop(), "  proxy:     no PID file — not running", "stop without a PID file")

    work = os.path.join(sb.root, "decoy")
    os.mkdir(work)
    fake = fake_agent_proxy(sb, work)
    check(wait_running(fake, ["qvnimbrel", "proxy"]), "the decoy agent proxy runs")
    write_pid("+%d\n" % fake.pid)
    eq(stop(), "  proxy:     stopped (pid %d)" % fake.pid, "stop with '+pid\\n'")
    check(wait_for(lambda: fake.poll() is not None, 3), "the agent proxy got SIGTERM")
    eq(fake.returncode, -signal.SIGTERM, "ended by SIGTERM")

    sleeper = sb.spawn(["/bin/sleep", "600"])
    for text in ("-1", "", "+", "%d0000000000" % sleeper.pid):
        write_pid(text)
        eq(stop(), "  proxy:     PID file unreadable — skipping", "stop with %r" % text)
    # A live process that is not our `qvnimbrel proxy` is never signalled.
    write_pid(str(sleeper.pid))
    eq(stop(), "  proxy:     not running (pid %d already gone)" % sleeper.pid,
       "stop with another program's pid")
    if IS_ROOT:
        stranger = Sandbox(1399)
        others.append(stranger)
        foreign = fake_agent_proxy(stranger, work)
        check(wait_running(foreign, ["qvnimbrel", "proxy"]), "another user's decoy runs")
        write_pid(str(foreign.pid))
        eq(stop(), "  proxy:     not running (pid %d already gone)" % foreign.pid,
           "stop with another user's agent proxy")
        check(foreign.poll() is None, "another user's process is left alone")
    time.sleep(0.2)
    check(sleeper.poll() is None, "the decoy outlived every stop")
finally:
    for o in others:
        o.close()
    sb.close()
finish()
