"""Shared set-up of the `qvnimbrel proxy` tests: a throwaway HOME, the TLS upstream standing
in for a vendor host, the fake Engine, the proxy process and the events store.

    with Harness(engine_script={...}, env={...}) as h:
        status, headers, body = h.post("/v1/chat/completions", chat("..."))
        h.upstream.requests, h.engine.requests(), h.rows()

Everything started here is stopped by pid when the block ends, also on failure.
"""

import gzip
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])

import upstream  # noqa: E402
from fake_engine import FakeEngine  # noqa: E402
from proxy_client import ChildOutput, http_request, read_response, tls_through  # noqa: E402
from checks import check, finish  # noqa: E402,F401
from sandbox import free_port, wait_for  # noqa: E402,F401

QVN_BIN = os.environ["QVN_BIN"]
VHOST = "api.openai.com"  # a host of the built-in vendor table
UPSTREAM_PORT_HOSTS = [VHOST, "claude.ai"]

ALLOW_E1 = {"POST /api/v1/guard": [{"status": 200, "body_json": {"decision": "allow", "event_id": "e1"}}]}


def chat(content, model="m"):
    return json.dumps({"model": model, "messages": [{"role": "user", "content": content}]}).encode()


class ProxyRun:
    """One `qvnimbrel proxy` process; its stdout lines are collected as they come."""

    def __init__(self, argv, env, port, wrap=None):
        cmd = list(wrap or []) + argv
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self.port = port
        self._output = ChildOutput(self.proc)

    def wait_listening(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("proxy exited early: %r %r" % (self.output(), self.stderr()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("proxy did not listen: %r" % self.output())

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def finish(self):
        """Joins the readers after the process ended."""
        self._output.join()

    def output(self):
        return [line.rstrip("\n") for line in self._output.lines]

    def stderr(self):
        return self._output.err.decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait_exit(5) is None:
                self.proc.kill()
                self.proc.wait()
        self.finish()


class Harness:
    def __init__(self, engine_script=None, env=None, tools='{"unmonitored":[]}', config=None,
                 start=True, api_key_env=True, managed=None, uid=None, test_agent=False,
                 engine_tls=False):
        # test_agent runs the program's test twin, whose inspection limit and wait for body
        # memory a test may lower through QVNIMBREL_TEST_* in `env`.
        self.agent = os.path.join(QVN_BIN, "test-agent" if test_agent else "", "qvnimbrel")
        self.engine_script = engine_script if engine_script is not None else ALLOW_E1
        self.extra_env = env or {}
        self.tools = tools
        self.config = config
        self.start_proxy = start
        # The proxy runs under its own uid, so that its PAC and extension ports (derived from
        # the uid) are its own; `managed` is the text of a root-owned managed.json shown at
        # /etc/quorvel in a private mount namespace.
        self.uid = uid if uid is not None else test_uid()
        self.managed = managed
        self.api_key_env = api_key_env
        # The fake Engine over HTTPS, with the upstream's test certificate (which names
        # 127.0.0.1 and is trusted through SSL_CERT_FILE).
        self.engine_tls = engine_tls
        self.proxy = None
        self.upstream = None
        self.engine = None

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="qvn-proxy-e2e-")
        try:
            self.home = os.path.join(self.tmp, "home")
            self.state = os.path.join(self.home, ".quorvel")
            os.makedirs(self.state, mode=0o700)
            if self.tools is not None:
                with open(os.path.join(self.state, "tools.json"), "w") as f:
                    f.write(self.tools)
            self.pki = upstream.make_pki(os.path.join(self.tmp, "pki"), UPSTREAM_PORT_HOSTS)
            self.upstream = upstream.Upstream(self.pki)
            self.upstream.start()
            self.engine = FakeEngine(self.tmp, self.engine_script,
                                     tls=(self.pki.cert, self.pki.key) if self.engine_tls else None)
            self.engine.__enter__()
            if self.config is not None:
                cfg = dict(self.config)
                cfg.setdefault("base_url", self.engine.url + "/api/v1")
                with open(os.path.join(self.state, "config.json"), "w") as f:
                    json.dump(cfg, f)
                os.chmod(os.path.join(self.state, "config.json"), 0o600)
            base = dict(os.environ)
            for var in ("QUORVEL_BASE_URL", "QUORVEL_API_KEY", "QVNIMBREL_LOCAL_CLASSIFIER",
                        "QVNIMBREL_LOCAL_SAMPLE_RATE", "QVNIMBREL_ON_ENGINE_UNREACHABLE",
                        "QVNIMBREL_LOG"):
                base.pop(var, None)
            base["HOME"] = self.home
            if self.api_key_env:
                base["QUORVEL_API_KEY"] = "k"
            base.update(self.extra_env)
            self.env = upstream.proxy_env(self.tmp, UPSTREAM_PORT_HOSTS, self.pki, base=base)
            self.port = free_port()
            self.wrap = self._wrap()
            chown_tree(self.tmp, self.uid)
            if self.start_proxy:
                self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _wrap(self):
        drop = ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid, "--clear-groups"]
        if self.managed is None:
            return drop
        root = os.path.join(self.tmp, "etc-overlay")
        os.makedirs(os.path.join(root, "up", "quorvel"))
        os.makedirs(os.path.join(root, "work"))
        with open(os.path.join(root, "up", "quorvel", "managed.json"), "w") as f:
            f.write(self.managed)
        script = ("mount -t overlay overlay -o lowerdir=/etc,upperdir=%s,workdir=%s /etc && "
                  'exec "$@"') % (os.path.join(root, "up"), os.path.join(root, "work"))
        return ["unshare", "-m", "sh", "-c", script, "sh"] + drop

    def ports(self):
        n = self.uid % 4000
        return 20000 + 3 * n, 20001 + 3 * n, 20002 + 3 * n

    def argv(self, listen=None):
        return [self.agent, "proxy", "--listen",
                listen or "127.0.0.1:%d" % self.port, "--base-url", self.engine.url + "/api/v1"]

    def start(self, wait=True):
        self.proxy = ProxyRun(self.argv(), self.env, self.port, wrap=self.wrap)
        if wait:
            self.proxy.wait_listening()
        return self.proxy

    def __exit__(self, *exc):
        if self.proxy is not None:
            self.proxy.stop()
        if self.engine is not None:
            self.engine.__exit__(None, None, None)
        if self.upstream is not None:
            self.upstream.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    # Requests through the proxy.
    def tls(self, host=VHOST):
        return tls_through(self.port, host, self.upstream.port, self.pki_ca(), uid=self.uid)

    def pki_ca(self):
        return os.path.join(self.home, ".mitmproxy", "mitmproxy-ca-cert.pem")

    def request(self, method, path, body=None, headers=(), host=VHOST):
        sock = self.tls(host)
        try:
            sock.settimeout(30)
            return http_request(sock, method, path, host, headers=headers, body=body)
        finally:
            sock.close()

    def post(self, path, body, headers=(("content-type", "application/json"),), host=VHOST):
        return self.request("POST", path, body, headers, host)

    # The events store.
    def rows(self):
        path = os.path.join(self.state, "events.db")
        if not os.path.exists(path):
            return []
        db = sqlite3.connect(path)
        db.row_factory = sqlite3.Row
        try:
            return [dict(r) for r in db.execute("select * from events order by id")]
        except sqlite3.OperationalError:
            return []
        finally:
            db.close()

    def guard_requests(self):
        return [r for r in self.engine.requests() if r["path"].endswith("/guard")]


def test_uid():
    """A uid of its own per test script, so parallel runs do not share derived ports."""
    return 3000 + (os.getpid() % 900)


def chown_tree(top, uid):
    os.chmod(top, 0o755)
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            if name.startswith("etc-overlay") or "/etc-overlay" in path:
                continue
            os.lchown(path, uid, uid)
    os.lchown(top, uid, uid)


def header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None
