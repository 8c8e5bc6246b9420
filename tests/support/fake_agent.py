#!/usr/bin/python3
"""A stand-in for the agent program `qvnimbrel` in the desktop shell's tests.

`fake_agent.py --install DIR [INTERPRETER]` writes DIR/qvnimbrel, a wrapper that runs it. It works in $HOME/fake-agent/:
  control.json  what to do (read at every call; missing means {"mode": "ok"}):
      mode         "ok" (default), "fail", "noop" (exit 0, never listen), "signal" (killed
                   by SIGKILL), "big_stderr" (200 KB of error output, exit 1), "bad_utf8",
                   "split_utf8" (error output in pieces split inside characters, exit 1),
                   "proxy_dies" (as "ok", but the proxy stand-in binds its port without
                   ever listening and is killed before the exit 0)
      stderr, exit the error output and exit status of "fail" (default exit 1); "noop" and
                   "proxy_dies" write `stderr` too when it is given
      stop_mode    "noop": `stop` exits 0 and leaves both servers running; "fail": `stop`
                   ends both servers, waits until the proxy port refuses connections, then
                   writes `stop_stderr` and exits `stop_exit` (default 1); "signal": `stop`
                   ends both servers and is killed by SIGKILL
      stop_hold    a path: a failing `stop` waits until it exists before it exits
      stop_delay   seconds a failing `stop` waits before it exits
      hold         a path: `start --yes` first waits until it exists
      slow         seconds `start --yes` then sleeps before it does anything
      proxy_port, pac_port, uid   override the ports and PAC owner derived from this uid
  calls.jsonl   one line when a call begins and one when it ends: argv, times, whether
                standard input is at end of file, what descriptor 1 is, the open
                descriptors, whether SIGPIPE is ignored
  proxy.pid, pac.pid   the two servers `start --yes` left running
`start --yes` starts a proxy stand-in (accepts and closes) and a PAC server (answers
/u/{uid}/proxy.pac with the owner line), each detached in its own session, waits until both
listen, and exits 0 (at once when the proxy port already listens). `stop` sends SIGTERM to
both and exits 0 without waiting.
"""

import sys

sys.dont_write_bytecode = True

import json
import os
import select
import signal
import socket
import subprocess
import time

BASE = os.path.join(os.environ.get("HOME", "/nonexistent"), "fake-agent")


def control():
    try:
        with open(os.path.join(BASE, "control.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def ports(ctl):
    uid = int(ctl.get("uid", os.getuid()))
    n = uid % 4000
    return uid, int(ctl.get("proxy_port", 20000 + 3 * n)), int(ctl.get("pac_port", 20001 + 3 * n))


def stdin_at_eof():
    try:
        ready, _, _ = select.select([0], [], [], 0.5)
        return bool(ready) and os.read(0, 1) == b""
    except OSError:
        return False


def open_fds():
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            os.readlink("/proc/self/fd/" + name)
            found.append(int(name))
        except OSError:
            pass
    return sorted(found)


def sigpipe_ignored():
    """As the program was started: the interpreter ignores SIGPIPE itself, so the wrapper
    (see install) hands over the mask it was given."""
    mask = os.environ.get("FAKE_AGENT_SIGIGN")
    if mask is None:
        return None
    return bool(int(mask, 16) & (1 << (signal.SIGPIPE - 1)))


def install(directory, interpreter="/bin/sh"):
    """Writes DIRECTORY/qvnimbrel: a wrapper that notes the ignored-signal mask it was
    started with and runs this script. A missing interpreter makes the start fail."""
    path = os.path.join(directory, "qvnimbrel")
    with open(path, "w") as f:
        f.write("#!%s\n"
                "FAKE_AGENT_SIGIGN=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status) "
                "exec /usr/bin/python3 %s \"$@\"\n" % (interpreter, os.path.abspath(__file__)))
    os.chmod(path, 0o755)
    return path


def record(entry):
    os.makedirs(BASE, exist_ok=True)
    with open(os.path.join(BASE, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.4):
            return True
    except OSError:
        return False


def serve(kind, port, uid):
    """The body of one detached server. "unlistened" binds the port, says so in
    unlistened.ready, and never listens."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    if kind == "unlistened":
        open(os.path.join(BASE, "unlistened.ready"), "w").close()
        while True:
            time.sleep(60)
    s.listen(64)
    body = ("// quorvel-user: %d\nfunction FindProxyForURL(url, host) "
            "{ return \"PROXY 127.0.0.1:%d\"; }\n" % (uid, port - 1)).encode()
    while True:
        c, _ = s.accept()
        if kind == "pac":
            c.settimeout(2)
            try:
                request = c.recv(4096).decode("latin-1")
                path = request.split(" ")[1] if " " in request else ""
                if path == "/u/%d/proxy.pac" % uid:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig"
                              b"\r\nContent-Length: " + str(len(body)).encode() +
                              b"\r\nConnection: close\r\n\r\n" + body)
                else:
                    c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                              b"Connection: close\r\n\r\n")
            except OSError:
                pass
        c.close()


def start_servers(ctl, proxy_listens=True):
    """Starts the proxy and PAC stand-ins and waits until they serve; without
    `proxy_listens`, until the proxy stand-in has bound its port (it never listens)."""
    uid, proxy, pac = ports(ctl)
    if listening(proxy):
        return 0
    ready = os.path.join(BASE, "unlistened.ready")
    if os.path.exists(ready):
        os.remove(ready)
    for kind, port in (("proxy", proxy), ("pac", pac)):
        if listening(port):
            continue
        serve_as = kind if proxy_listens or kind == "pac" else "unlistened"
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", serve_as,
                              str(port), str(uid)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
        with open(os.path.join(BASE, kind + ".pid"), "w") as f:
            f.write("%d\n" % p.pid)

    def served():
        proxy_ready = listening(proxy) if proxy_listens else os.path.exists(ready)
        return proxy_ready and listening(pac)

    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not served():
        time.sleep(0.05)
    return 0


def stop_servers():
    for kind in ("proxy", "pac"):
        path = os.path.join(BASE, kind + ".pid")
        try:
            with open(path) as f:
                pid = int(f.read().strip())
            os.remove(path)
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            pass
    return 0


def kill_proxy():
    """Ends the proxy stand-in."""
    path = os.path.join(BASE, "proxy.pid")
    with open(path) as f:
        pid = int(f.read().strip())
    os.remove(path)
    os.kill(pid, signal.SIGKILL)


def wait_until_refused(port, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and listening(port):
        time.sleep(0.02)


def failing_stop(ctl):
    """`stop` that ends the servers and then fails, as one that cannot clear the desktop
    setting does."""
    stop_servers()
    wait_until_refused(ports(ctl)[1])
    deadline = time.monotonic() + 30
    while ctl.get("stop_hold") and not os.path.exists(ctl["stop_hold"]):
        if time.monotonic() >= deadline:
            break
        time.sleep(0.02)
    time.sleep(float(ctl.get("stop_delay", 0)))
    sys.stderr.write(ctl.get("stop_stderr", "error: stop failed\n"))
    return int(ctl.get("stop_exit", 1))


def main(argv):
    if argv[:1] == ["--install"]:
        install(*argv[1:3])
        return 0
    if argv[:1] == ["--serve"]:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        serve(argv[1], int(argv[2]), int(argv[3]))
        return 0
    ctl = control()
    begin = time.time()
    record({"event": "begin", "argv": argv, "time": begin, "stdin_eof": stdin_at_eof(),
            "stdout": os.readlink("/proc/self/fd/1"), "fds": open_fds(),
            "sigpipe_ignored": sigpipe_ignored(), "pid": os.getpid()})
    mode = ctl.get("mode", "ok")
    status = 0
    if argv == ["start", "--yes"]:
        while ctl.get("hold") and not os.path.exists(ctl["hold"]):
            time.sleep(0.02)
        time.sleep(float(ctl.get("slow", 0)))
        if mode == "fail":
            sys.stderr.write(ctl.get("stderr", "error: failed\n"))
            status = int(ctl.get("exit", 1))
        elif mode == "noop":
            sys.stderr.write(ctl.get("stderr", ""))
            status = 0
        elif mode == "proxy_dies":
            # Its proxy never accepts a connection, so no probe can see it up.
            status = start_servers(ctl, proxy_listens=False)
            kill_proxy()
            sys.stderr.write(ctl.get("stderr", ""))
        elif mode == "signal":
            record({"event": "end", "argv": argv, "time": time.time(), "status": "SIGKILL"})
            os.kill(os.getpid(), signal.SIGKILL)
        elif mode == "big_stderr":
            sys.stderr.write(("x" * 99 + "\n") * 2000)
            status = 1
        elif mode == "bad_utf8":
            sys.stderr.flush()
            os.write(2, b"error: bad \xff\xfe bytes\n")
            status = 1
        elif mode == "split_utf8":
            sys.stderr.flush()
            # Each piece is read on its own; the last one ends inside a character.
            for piece in (b"error: caf\xc3", b"\xa9 \xff \xe2", b"\x82\xac and \xf0\x9f\x98"):
                os.write(2, piece)
                time.sleep(0.3)
            status = 1
        else:
            status = start_servers(ctl)
    elif argv == ["stop"]:
        stop_mode = ctl.get("stop_mode")
        if stop_mode == "noop":
            status = 0
        elif stop_mode == "fail":
            status = failing_stop(ctl)
        elif stop_mode == "signal":
            stop_servers()
            # The servers have ended before this `stop` dies, as with a real agent whose
            # `stop` is killed after it ended the proxy.
            wait_until_refused(ports(ctl)[1])
            record({"event": "end", "argv": argv, "time": time.time(), "status": "SIGKILL"})
            os.kill(os.getpid(), signal.SIGKILL)
        else:
            status = stop_servers()
    else:
        sys.stderr.write("error: the fake agent does not know %r\n" % (argv,))
        status = 2
    sys.stderr.flush()
    record({"event": "end", "argv": argv, "time": time.time(), "status": status})
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
