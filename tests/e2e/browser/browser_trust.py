"""A real browser through the interception set-up: headless Chromium, run with HOME set to a
throwaway home, takes the PAC URL from the GNOME proxy settings (keyfile backend) that the
set-up wrote, sends a vendor host's page through `qvnimbrel proxy`, and checks the
certificate the proxy presents against the user's NSS database in $HOME/.pki/nssdb.

  1. Desktop proxy set, CA not trusted: the page fails with net::ERR_CERT_AUTHORITY_INVALID,
     and the certificate Chromium refused is the proxy's leaf for the vendor host.
  2. After enable_interception (which adds the CA to that NSS database): the page loads and
     shows the reply of the loopback TLS upstream standing in for the vendor.

The proxy and the set-up run under a uid of their own (setpriv, when root) so that they never
see root's settings and the system trust store branch is never taken. The vendor host name
reaches 127.0.0.1 only inside the proxy (nss_wrapper); the proxy trusts the upstream's test
CA through SSL_CERT_FILE. Skipped (77) only when chromium is not installed.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.environ["QVN_SUPPORT"])

import upstream  # noqa: E402
from sandbox import connect_as, free_port, listening  # noqa: E402

QVN_BIN = os.environ["QVN_BIN"]
VENDOR_HOST = "chatgpt.com"  # a host of the built-in vendor table, so the PAC script routes it
AUTHORITY_ERROR = "net::ERR_CERT_AUTHORITY_INVALID"
BROWSER_TIMEOUT = 90
TOOL_TIMEOUT = 60
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"]


class Failure(Exception):
    pass


def check(cond, what, detail=None):
    if not cond:
        raise Failure(what if detail is None else "%s\n--- detail ---\n%s" % (what, detail))


def agent_ports(uid):
    base = 20000 + 3 * (uid % 4000)
    return base, base + 1


def pick_uid():
    """A uid whose derived PAC port is free; the current one when not root."""
    if os.geteuid() != 0:
        return os.geteuid()
    for i in range(20):
        uid = 4100 + (os.getpid() + i * 37) % 800  # derived ports apart from the other tests'
        if not listening(agent_ports(uid)[1], timeout=0.5):
            return uid
    raise Failure("no uid with a free PAC port found")


def read_text(path, limit=None):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    text = data.decode(errors="replace")
    return text if limit is None else text[-limit:]


def browser_notes(stderr_text):
    """The browser's own error lines, without its noise about the missing session bus."""
    return "\n".join(line for line in stderr_text.splitlines() if "dbus" not in line)


def netlog_events(path):
    """(event name, params) pairs of a Chromium net-log file."""
    text = read_text(path)
    try:
        doc = json.loads(text)
    except ValueError:
        # A browser that had to be killed leaves the log without its closing brackets.
        try:
            doc = json.loads(text.rstrip().rstrip(",") + "]}")
        except ValueError:
            return []
    names = {v: k for k, v in doc.get("constants", {}).get("logEventTypes", {}).items()}
    return [(names.get(e.get("type"), "?"), e.get("params") or {}) for e in doc.get("events", [])]


class Run:
    """Everything this test starts; stop() ends it all, by pid, also on failure."""

    def __init__(self):
        self.uid = pick_uid()
        self.tmp = tempfile.mkdtemp(prefix="qvn-browser-e2e-")
        os.chmod(self.tmp, 0o755)
        self.wrap = []
        if os.geteuid() == 0:
            self.wrap = [shutil.which("setpriv"), "--reuid=%d" % self.uid,
                         "--regid=%d" % self.uid, "--clear-groups"]
        self.home = os.path.join(self.tmp, "home")
        self.work = os.path.join(self.tmp, "work")
        for d in (self.home, self.work):
            os.makedirs(d)
            os.chown(d, self.uid, self.uid)
        self.pac_url = "http://127.0.0.1:%d/u/%d/proxy.pac" % (agent_ports(self.uid)[1], self.uid)
        self.ca_cert = os.path.join(self.home, ".mitmproxy", "mitmproxy-ca-cert.pem")
        self.upstream = None
        self.proxy = None
        self.proxy_out = os.path.join(self.tmp, "proxy.out")
        self.proxy_err = os.path.join(self.tmp, "proxy.err")

    def user_env(self, **extra):
        """The desktop user's environment: the test home, GNOME settings in a keyfile."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "LANG": "C.UTF-8", "GSETTINGS_BACKEND": "keyfile"}
        env.update(extra)
        return env

    # The vendor stand-in and the proxy.
    def start_upstream(self):
        self.pki = upstream.make_pki(os.path.join(self.tmp, "pki"), [VENDOR_HOST])
        self.upstream = upstream.Upstream(self.pki).start()

    def start_proxy(self):
        self.proxy_port = free_port()
        env = upstream.proxy_env(self.tmp, [VENDOR_HOST], self.pki,
                                 base=self.user_env(QUORVEL_API_KEY="k"))
        argv = self.wrap + [os.path.join(QVN_BIN, "qvnimbrel"), "proxy", "--listen",
                            "127.0.0.1:%d" % self.proxy_port,
                            "--base-url", "http://127.0.0.1:9/api/v1"]
        with open(self.proxy_out, "wb") as out, open(self.proxy_err, "wb") as err:
            self.proxy = subprocess.Popen(argv, env=env, cwd=self.work, stdin=subprocess.DEVNULL,
                                          stdout=out, stderr=err, start_new_session=True)
        deadline = time.time() + 30
        while time.time() < deadline:
            check(self.proxy.poll() is None, "the proxy exited early", self.proxy_log())
            if (listening(self.proxy_port, timeout=0.5) and os.path.exists(self.ca_cert)
                    and self.pac_serves_owner_line()):
                return
            time.sleep(0.1)
        raise Failure("the proxy did not serve its port and the PAC script\n" + self.proxy_log())

    def pac_serves_owner_line(self):
        port = agent_ports(self.uid)[1]
        try:
            # As the proxy's user: the PAC server sends other users direct.
            with connect_as(self.uid if self.wrap else None, port, timeout=1) as s:
                s.settimeout(2)
                s.sendall(("GET /u/%d/proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Connection: close\r\n\r\n" % self.uid).encode())
                data = b""
                while len(data) < 65536:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            return False
        return ("// quorvel-user: %d\n" % self.uid).encode() in data

    def proxy_log(self):
        return "proxy stdout:\n%s\nproxy stderr:\n%s" % (read_text(self.proxy_out, 4000),
                                                          read_text(self.proxy_err, 4000))

    # The interception set-up, through the test driver.
    def probe(self, command):
        argv = self.wrap + [os.path.join(QVN_BIN, "qvn-probe"), command,
                            "--system-store", os.path.join(self.tmp, "system-store.crt")]
        r = subprocess.run(argv, env=self.user_env(), cwd=self.work, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TOOL_TIMEOUT)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def nss_listing(self):
        r = subprocess.run(["certutil", "-d", "sql:" + os.path.join(self.home, ".pki", "nssdb"),
                            "-L"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=TOOL_TIMEOUT)
        return (r.stdout + r.stderr).decode(errors="replace")

    # The browser.
    def browse(self, name, url):
        """Runs headless Chromium on `url`; returns (dom, stderr text, net-log events)."""
        profile = os.path.join(self.work, "profile-" + name)
        netlog = os.path.join(self.work, "netlog-" + name + ".json")
        dom_path = os.path.join(self.tmp, "dom-" + name + ".html")
        err_path = os.path.join(self.tmp, "stderr-" + name + ".txt")
        argv = self.wrap + ["chromium"] + CHROMIUM_FLAGS + [
            "--user-data-dir=" + profile, "--log-net-log=" + netlog, "--dump-dom", url]
        # Chromium reads the GNOME proxy settings when the desktop says it is GNOME.
        env = self.user_env(XDG_CURRENT_DESKTOP="GNOME")
        with open(dom_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen(argv, env=env, cwd=self.work, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, start_new_session=True)
            try:
                proc.wait(BROWSER_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
            finally:
                # The browser's session holds its helpers too: end them with it.
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
                proc.wait()
        return read_text(dom_path), read_text(err_path), netlog_events(netlog)

    def stop(self):
        if self.proxy is not None and self.proxy.poll() is None:
            self.proxy.send_signal(signal.SIGTERM)
            try:
                self.proxy.wait(10)
            except subprocess.TimeoutExpired:
                self.proxy.kill()
                self.proxy.wait()
        if self.upstream is not None:
            self.upstream.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def check_went_through_proxy(run, events, stderr_text):
    """The browser took the PAC URL from the desktop settings, the script sent the vendor host
    to the proxy, and the certificate it got there is the proxy's leaf signed by the local CA."""
    notes = browser_notes(stderr_text)
    configs = [p.get("new_config", {}) for n, p in events if n == "PROXY_CONFIG_CHANGED"]
    check(any(c.get("pac_url") == run.pac_url and c.get("from_system") for c in configs),
          "Chromium did not take %s from the GNOME settings" % run.pac_url,
          "proxy configs seen: %r\n%s" % (configs, notes))
    lists = [p.get("proxy_info", "") for n, p in events
             if n == "PROXY_RESOLUTION_SERVICE_RESOLVED_PROXY_LIST"]
    check(any(x.startswith("PROXY 127.0.0.1:%d" % run.proxy_port) for x in lists),
          "the PAC script did not send %s to the proxy" % VENDOR_HOST,
          "resolved proxy lists: %r\n%s" % (lists, notes))
    leaves = [p["certificates"][0] for n, p in events
              if n == "SSL_CERTIFICATES_RECEIVED" and p.get("certificates")]
    check(leaves, "Chromium received no server certificate", notes)
    leaf = os.path.join(run.tmp, "leaf.pem")
    with open(leaf, "w") as f:
        f.write(leaves[0])
    r = subprocess.run(["openssl", "verify", "-CAfile", run.ca_cert, "-verify_hostname",
                        VENDOR_HOST, leaf], capture_output=True, timeout=TOOL_TIMEOUT)
    check(r.returncode == 0, "the certificate Chromium got is not the local CA's leaf for %s"
          % VENDOR_HOST, (r.stdout + r.stderr).decode(errors="replace"))


def upstream_targets(run):
    with run.upstream.lock:
        return [r["target"] for r in run.upstream.requests]


def test_untrusted_then_trusted(run):
    base = "https://%s:%d" % (VENDOR_HOST, run.upstream.port)

    # Desktop proxy only: the browser goes to the proxy but does not trust what it presents.
    rc, out, err = run.probe("intercept-set-proxy")
    check(rc == 0 and out.strip() == "set", "setting the desktop proxy failed", out + err)
    path = "/qvn-browser-check/untrusted-" + uuid.uuid4().hex
    dom, stderr_text, events = run.browse("untrusted", base + path)
    check(AUTHORITY_ERROR in stderr_text, "the untrusted load did not fail with the authority "
          "error", browser_notes(stderr_text) + "\n" + run.proxy_log())
    check(path not in dom, "the page showed although the CA is not trusted", dom)
    check_went_through_proxy(run, events, stderr_text)
    check(path not in upstream_targets(run), "the request reached the vendor although the "
          "browser refused the certificate", upstream_targets(run))

    # The full set-up: the CA in the user's NSS database, and the page loads.
    rc, out, err = run.probe("intercept-enable")
    check(rc == 0 and out.strip() == "enabled", "enable_interception failed", out + err)
    listing = run.nss_listing()
    check(any(line.split()[:2] == ["quorvel-nimbrel", "C,,"] for line in listing.splitlines()
              if line.strip()), "the CA is not in $HOME/.pki/nssdb as C,,", listing)
    path = "/qvn-browser-check/trusted-" + uuid.uuid4().hex
    dom, stderr_text, events = run.browse("trusted", base + path)
    notes = browser_notes(stderr_text)
    check("ERR_CERT" not in stderr_text and "Page load failed" not in stderr_text,
          "the trusted load failed", notes + "\n" + run.proxy_log())
    # The upstream answers with a JSON record of the request, shown as the page's text.
    check('"target": "%s"' % path in dom, "the page does not show the vendor's reply",
          dom[:3000] + "\n" + notes)
    check(path in upstream_targets(run), "the vendor stand-in did not get the request",
          upstream_targets(run))
    check_went_through_proxy(run, events, stderr_text)


def main():
    if shutil.which("chromium") is None:
        print("skipped: chromium is not installed")
        return 77
    try:
        run = Run()
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    try:
        run.start_upstream()
        run.start_proxy()
        test_untrusted_then_trusted(run)
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        run.stop()
    print("ok: untrusted load refused with %s; trusted load shows the page" % AUTHORITY_ERROR)
    return 0


if __name__ == "__main__":
    sys.exit(main())
