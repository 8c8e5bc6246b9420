"""A real proxy-only launch: start, the idempotent second start, stop, a second stop."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import signal
import subprocess
import time

from clihelp import QVN, Sandbox, check, eq, finish, listening, pid_alive, wait_for

UID = 1305
sb = Sandbox(UID)
pid = None
try:
    env = sb.env(QUORVEL_API_KEY=None, QUORVEL_BASE_URL=None)
    r = sb.run("login", "--api-key", "k-LIFECYCLE", "--base-url", "http://127.0.0.1:9/api/v1",
               env=env)
    check(r.returncode == 0, "login: %s" % r.stderr)
    open(sb.calls, "w").close()
    pid_path = os.path.join(sb.state, "proxy.pid")
    log_path = os.path.join(sb.state, "qvnimbrel-proxy.log")
    lock_path = os.path.join(sb.state, "start.lock")

    r = sb.run("start", "--proxy-only", env=env)
    eq(r.returncode, 0, "start --proxy-only: %s" % r.stderr)
    check(not os.path.exists(lock_path), "a start leaves no start.lock")
    pid = int(open(pid_path).read())
    eq(open(pid_path).read(), str(pid), "proxy.pid holds digits only")
    eq(r.stdout.splitlines(), [
        "Quorvel Nimbrel — starting (PROXY-ONLY: no system changes)",
        "Quorvel Nimbrel — started",
        "  proxy:    listening on 127.0.0.1:%d (pid %d)" % (sb.proxy, pid),
        "  engine:   http://127.0.0.1:9/api/v1/guard",
        "  log:      %s" % log_path,
        "  PAC:      http://127.0.0.1:%d/u/%d/proxy.pac (system proxy NOT modified)"
        % (sb.pac, sb.uid),
        "  intercept: none — nothing on this machine is routed",
        "",
        "Test it in an isolated browser (no impact on your real traffic):",
        "  qvnimbrel test-browser",
    ], "start lines")
    eq(open("/proc/%d/cmdline" % pid, "rb").read(),
       b"\0".join([QVN.encode(), b"proxy", b"--listen", b"127.0.0.1:%d" % sb.proxy,
                   b"--base-url", b"http://127.0.0.1:9/api/v1"]) + b"\0",
       "the child's command line holds no key")
    environ = open("/proc/%d/environ" % pid, "rb").read().split(b"\0")
    check(b"QUORVEL_API_KEY=k-LIFECYCLE" in environ, "the key is in the child's environment")
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    eq(int(fields[3]), pid, "the child leads its own session (Ctrl-C cannot reach it)")
    fds = sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % pid))
    eq([os.readlink("/proc/%d/fd/%d" % (pid, fd)) for fd in (0, 1, 2)],
       ["/dev/null", log_path, log_path], "child's standard streams")
    check(listening(sb.proxy), "the proxy accepts connections")
    check(os.path.exists(os.path.join(sb.home, ".mitmproxy", "mitmproxy-ca-cert.pem")),
          "the CA was made")
    eq(sb.stub_calls(), [], "proxy-only runs no desktop tool")

    # Idempotent, also without any key.
    os.remove(os.path.join(sb.state, "config.json"))
    r = sb.run("start", "--proxy-only", env=env)
    eq((r.returncode, r.stdout, r.stderr),
       (0, "Proxy already listening on 127.0.0.1:%d — nothing to do.\n" % sb.proxy, ""),
       "second start")
    eq(open(pid_path).read(), str(pid), "proxy.pid unchanged")

    r = sb.run("stop", env=env)
    eq((r.returncode, r.stdout.splitlines()), (0, [
        "Quorvel Nimbrel — stopping",
        "  proxy:     stopped (pid %d)" % pid,
        "  intercept: PAC cleared (CA trust left in place)",
        "Stopped.",
    ]), "stop")
    check(not os.path.exists(pid_path), "proxy.pid removed")
    check(wait_for(lambda: not pid_alive(pid) and not listening(sb.proxy), 3),
          "the proxy ended and its port closed within 3 s")
    check(open(log_path).read().rstrip("\n").endswith("qvnimbrel proxy exiting on SIGTERM"),
          "the log ends with the proxy's exit line")
    check("k-LIFECYCLE" not in open(log_path).read(), "the key is not in the log")
    pid = None
    r = sb.run("stop", env=env)
    eq(r.stdout.splitlines()[1], "  proxy:     no PID file — not running", "second stop")

    # demo starts the proxy itself; Ctrl-C at the terminal (SIGINT to the foreground
    # process group) ends the feed but not the proxy.
    bdir = os.path.join(sb.root, "browsers")
    os.mkdir(bdir, 0o755)
    sb.write_script(bdir, "chromium", "#!/bin/sh\nexit 0\n")
    demo_env = sb.env(PATH=bdir, QUORVEL_API_KEY="k-LIFECYCLE",
                      QUORVEL_BASE_URL="http://127.0.0.1:9/api/v1")
    demo = sb.spawn([QVN, "demo"], env=demo_env, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, process_group=0)
    got = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and "   when done:  qvnimbrel stop" not in got:
        got.append(demo.stdout.readline().rstrip("\n"))
    check(got[:2] == ["Quorvel Nimbrel — starting (PROXY-ONLY: no system changes)",
                      "Quorvel Nimbrel — started"], "demo launches the proxy: %r" % got)
    check("Launching Chromium (isolated test window)" in got, "demo opens the test browser")
    pid = int(open(pid_path).read())
    os.killpg(demo.pid, signal.SIGINT)
    demo.wait(timeout=5)
    check(demo.returncode != 0, "the demo ended on Ctrl-C")
    time.sleep(0.3)
    check(pid_alive(pid) and listening(sb.proxy), "the proxy outlives the demo's Ctrl-C")
    r = sb.run("stop", env=env)
    eq(r.stdout.splitlines()[1], "  proxy:     stopped (pid %d)" % pid, "stop after the demo")
    check(wait_for(lambda: not pid_alive(pid), 3), "the demo's proxy ended")
    pid = None

    # Starts at the same time: one launches the proxy, the others wait for it and find it
    # listening; no start.lock is left behind.
    starts = [sb.spawn([QVN, "start", "--proxy-only"], env=demo_env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True) for _ in range(4)]
    outs = [p.communicate(timeout=60)[0] for p in starts]
    check(all(p.returncode == 0 for p in starts), "concurrent starts: %r" % outs)
    launched = [o for o in outs if "  proxy:    listening on 127.0.0.1:%d (pid" % sb.proxy in o]
    idle = [o for o in outs if "nothing to do" in o]
    eq((len(launched), len(idle)), (1, 3), "one of four concurrent starts launches: %r" % outs)
    check(not os.path.exists(lock_path), "concurrent starts leave no start.lock")

    # uninstall right after a launch: the proxy is stopped and the state removed.
    pid = int(open(pid_path).read())
    r = sb.run("uninstall", env=env)
    eq((r.returncode, r.stderr), (0, ""), "uninstall of a running proxy")
    lines = r.stdout.splitlines()
    eq(lines[1], "  proxy:     stopped (pid %d)" % pid, "uninstall stops the proxy")
    eq(lines[-2:], ["  Local state:       removed (%s)" % sb.state, "Uninstall complete."],
       "uninstall removes the state once the proxy is gone")
    check(wait_for(lambda: not pid_alive(pid), 3), "the proxy ended")
    pid = None
finally:
    if pid is not None and pid_alive(pid):
        os.kill(pid, 9)
    sb.close()
finish()
