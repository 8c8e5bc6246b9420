"""start interrupted while it waits for its proxy: the child is ended with it, never left
running unrecorded; an ignored signal does not interrupt it.

The proxy log is a FIFO whose buffer the test has filled, so the launched child blocks on
its first line of output, alive and not listening, until the test reads the FIFO."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import errno
import os
import select
import signal
import subprocess
import threading

from clihelp import IS_ROOT, QVN, Sandbox, agent_proxies, check, eq, finish, pid_alive, wait_for

UID = 1306
sb = Sandbox(UID)


class BlockedLog:
    """The proxy log as a FIFO with a full buffer: every write to it blocks until drain()."""

    def __init__(self, path):
        os.mkfifo(path, 0o666)
        os.chmod(path, 0o666)
        if IS_ROOT:
            os.chown(path, sb.uid, sb.uid)
        self.reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.filler = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        for chunk in (b"x" * 4096, b"x"):
            while True:
                try:
                    os.write(self.filler, chunk)
                except BlockingIOError:
                    break
        self.text = b""
        self.stopping = threading.Event()
        self.thread = None

    def drain(self):
        """Reads everything written from now on, in the background, until close()."""
        def run():
            while not self.stopping.is_set():
                ready, _, _ = select.select([self.reader], [], [], 0.05)
                if not ready:
                    continue
                try:
                    data = os.read(self.reader, 65536)
                except OSError as e:
                    if e.errno == errno.EAGAIN:
                        continue
                    raise
                self.text += data
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def close(self):
        self.stopping.set()
        if self.thread:
            self.thread.join(5)
        os.close(self.filler)
        os.close(self.reader)


def start_waiting(log, ignore=()):
    """Runs `start --proxy-only` until its launched child is blocked on the log."""
    def ignore_signals():
        for s in ignore:
            signal.signal(s, signal.SIG_IGN)
    before = agent_proxies(sb.uid)
    proc = subprocess.Popen(sb.as_user([QVN, "start", "--proxy-only"]), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=sb.root, preexec_fn=ignore_signals)
    sb.procs.append(proc)
    check(wait_for(lambda: agent_proxies(sb.uid) - before, 30), "start launched its proxy")
    children = agent_proxies(sb.uid) - before
    return proc, (min(children) if children else None)


try:
    pid_path = os.path.join(sb.state, "proxy.pid")
    log_path = os.path.join(sb.state, "qvnimbrel-proxy.log")
    lock_path = os.path.join(sb.state, "start.lock")
    os.makedirs(sb.state)
    if IS_ROOT:
        os.chown(sb.state, sb.uid, sb.uid)
    env = sb.env(QUORVEL_API_KEY="k-1", QUORVEL_BASE_URL="http://127.0.0.1:9/api/v1")

    earlier = agent_proxies(sb.uid)
    # Each termination signal during the readiness wait ends the child, then `start`, which
    # dies of that signal; nothing is recorded and nothing keeps running.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        name = signal.Signals(sig).name
        log = BlockedLog(log_path)
        try:
            proc, child = start_waiting(log)
            proc.send_signal(sig)
            out, err = proc.communicate(timeout=30)
            eq(proc.returncode, -sig, "%s ends start as that signal (stderr %r)" % (name, err))
            eq(out, "Quorvel Nimbrel — starting (PROXY-ONLY: no system changes)\n",
               "%s: only the launch banner" % name)
            check(child is not None and not pid_alive(child), "%s: the child was ended" % name)
            check(not agent_proxies(sb.uid) - earlier, "%s: no proxy left running" % name)
            check(not os.path.exists(pid_path), "%s: no PID file" % name)
            check(not os.path.exists(lock_path), "%s: no start.lock left" % name)
        finally:
            log.close()
            os.unlink(log_path)

    # An ignored SIGHUP (a start under nohup) stays ignored: the start goes on, and once the
    # child can write its log it listens and is recorded.
    log = BlockedLog(log_path)
    try:
        proc, child = start_waiting(log, ignore=(signal.SIGHUP,))
        proc.send_signal(signal.SIGHUP)
        check(not wait_for(lambda: proc.poll() is not None, 0.5), "an ignored SIGHUP is ignored")
        log.drain()
        out, err = proc.communicate(timeout=30)
        eq(proc.returncode, 0, "start after an ignored SIGHUP: %r" % err)
        check("  proxy:    listening on 127.0.0.1:%d (pid %s)" % (sb.proxy, child) in out,
              "the launched child is the one listening: %r" % out)
        with open(pid_path) as f:
            eq(f.read(), str(child), "the PID file records the child")
        r = sb.run("stop")
        eq(r.stdout.splitlines()[1], "  proxy:     stopped (pid %s)" % child, "stop finds it")
        check(wait_for(lambda: not pid_alive(child), 10), "stop ended the proxy")
        check(b"qvnimbrel proxy exiting on SIGTERM" in log.text, "the proxy logged its end")
    finally:
        for pid in agent_proxies(sb.uid) - earlier:
            os.kill(pid, signal.SIGKILL)
        log.close()
finally:
    sb.close()
finish()
