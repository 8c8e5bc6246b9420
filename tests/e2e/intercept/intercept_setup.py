#!/usr/bin/python3
"""Interception set-up end to end through qvn-probe and the real desktop tools.

The whole test runs in a private mount namespace: a tmpfs covers the system CA
directory (/usr/local/share/ca-certificates) and /etc/ssl/certs, and /etc/os-release is
replaced by a Debian one, so nothing of the machine's own trust store is touched. Users
other than root run through setpriv with their own throwaway HOME; `sudo` and
`update-ca-certificates` are argument-recording stubs.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, finish  # noqa: E402
from sandbox import Sandbox, fsuid  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QVN_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "../../..")))
PROBE = os.path.join(os.environ.get("QVN_BIN", os.path.join(SOURCE, "build/bin")), "qvn-probe")
CA_FIXTURE = os.path.join(SOURCE, "libs/intercept/tests/fixtures/test-ca.pem")
SYSTEM_DIR = "/usr/local/share/ca-certificates"
SYSTEM_FILE = SYSTEM_DIR + "/quorvel-nimbrel.crt"
USER = 7395  # n = 3395: proxy 30185, PAC 30186 (a uid few other tests pick)
PROXY_PORT, PAC_PORT = 20000 + 3 * (USER % 4000), 20001 + 3 * (USER % 4000)
PAC_URL = f"http://127.0.0.1:{PAC_PORT}/u/{USER}/proxy.pac"
REAL_TOOLS = ["gsettings", "certutil", "id", "rm"]

class Desk(Sandbox):
    """The sandbox of one uid with only the named real tools on PATH (through tools/) behind
    the named stubs of stubs/ here, and the test CA in HOME."""

    def __init__(self, name, uid, tools=REAL_TOOLS, stubs=()):
        super().__init__("qvn-intercept-e2e-%s-" % name, uid, dirs=("tools",),
                         env={"GSETTINGS_BACKEND": "keyfile"})
        self.tools = self.path("tools")
        self.base_env["PATH"] = f"{self.stubs}:{self.tools}"
        for tool in tools:
            os.symlink(shutil.which(tool), os.path.join(self.tools, tool))
        for stub in stubs:
            name_in_path = "gsettings" if stub == "gsettings-no-schema" else stub
            target = os.path.join(self.stubs, name_in_path)
            shutil.copy(os.path.join(HERE, "stubs", stub), target)
            os.chmod(target, 0o755)
        with open(CA_FIXTURE) as ca:
            self.write_file(os.path.join(self.home, ".mitmproxy", "mitmproxy-ca-cert.pem"),
                            ca.read())
        # The key file only has to be there and private: the system store takes a CA whose
        # files only their user can read and change.
        self.write_file(os.path.join(self.home, ".mitmproxy", "mitmproxy-ca.pem"),
                        "stand-in key\n", mode=0o600)
        os.chmod(os.path.join(self.home, ".mitmproxy"), 0o755)

    def probe(self, *args, **extra):
        return self.run([PROBE] + list(args), env=self.env(**extra))

    def certutil(self, *args):
        return self.run([shutil.which("certutil")] + list(args))

    def keyfile(self):
        path = os.path.join(self.home, ".config/glib-2.0/settings/keyfile")
        return open(path).read() if os.path.exists(path) else ""

    def firefox_profile(self):
        root = os.path.join(self.home, ".mozilla/firefox")
        profile = os.path.join(root, "abc.default")
        os.makedirs(profile)
        with open(os.path.join(root, "profiles.ini"), "w") as f:
            f.write("[Install1]\nDefault=abc.default\n\n[Profile0]\nName=default\n"
                    "IsRelative=1\nPath=abc.default\n")
        for base, dirs, files in os.walk(os.path.join(self.home, ".mozilla")):
            for entry in dirs + files + [""]:
                os.lchown(os.path.join(base, entry), self.uid, self.uid)
        made = self.certutil("-d", "sql:" + profile, "-N", "--empty-password")
        check(made.returncode == 0, "firefox profile database created", made.stderr)
        return "sql:" + profile

    def lists_ca(self, db):
        out = self.certutil("-d", db, "-L").stdout
        return any(line.split()[:2] == ["quorvel-nimbrel", "C,,"] for line in out.splitlines()
                   if line.strip())


def serve_agent_ports(stop):
    """A PAC server carrying this user's owner line and a bare listener on the proxy port, both
    this user's (only a listener of the user's own counts as the user's agent)."""
    with fsuid(USER):
        proxy = socket.create_server(("127.0.0.1", PROXY_PORT))
        pac = socket.create_server(("127.0.0.1", PAC_PORT))
    pac.settimeout(0.2)

    def loop():
        # Connections accepted on this thread are the user's too.
        with fsuid(USER):
            serve()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = pac.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(2)
                conn.recv(2048)
                body = f"// quorvel-user: {USER}\nfunction FindProxyForURL(u, h) {{ return \"DIRECT\"; }}\n"
                conn.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                              "Connection: close\r\n\r\n" + body).encode())
        pac.close()
        proxy.close()

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    return thread


def gnome_on_coverage_and_uninstall():
    with Desk("gnome", USER, stubs=["sudo", "update-ca-certificates"]) as desk:
        ff_db = desk.firefox_profile()
        user_db = "sql:" + os.path.join(desk.home, ".pki/nssdb")

        targets = json.loads(desk.probe("intercept-targets").stdout)
        check(targets["pac_url"] == PAC_URL, "PAC URL of this uid", targets)

        on = desk.probe("intercept-enable")
        check(on.returncode == 0, "enable as a normal user", on.stderr)
        keyfile = desk.keyfile()
        check("mode='auto'" in keyfile and f"autoconfig-url='{PAC_URL}'" in keyfile,
              "GNOME keyfile points at the PAC URL", keyfile)
        check(desk.lists_ca(user_db), "user NSS database lists quorvel-nimbrel C,,")
        check(desk.lists_ca(ff_db), "Firefox profile lists quorvel-nimbrel C,,")
        check(not os.path.exists(SYSTEM_FILE), "normal user: no system-store copy")

        stop = threading.Event()
        server = serve_agent_ports(stop)
        try:
            cov = desk.probe("intercept-coverage")
        finally:
            stop.set()
            server.join(5)
        check(cov.stdout.strip() ==
              '{"ca_trusted":true,"services":[{"service":"gnome","covered":true}],'
              '"proxy_listening":true,"pac_serving":true}', "coverage JSON when on",
              cov.stdout + cov.stderr)

        off = desk.probe("intercept-clear")
        keyfile = desk.keyfile()
        check(off.returncode == 0 and "mode='none'" in keyfile and "autoconfig-url=''" in keyfile,
              "GNOME keyfile off again", keyfile)
        cov = desk.probe("intercept-coverage")
        check(cov.stdout.strip() ==
              '{"ca_trusted":true,"services":[{"service":"gnome","covered":false}],'
              '"proxy_listening":false,"pac_serving":false}', "coverage JSON when off", cov.stdout)

        # Uninstall as a normal user while the system store still holds the CA.
        shutil.copy(CA_FIXTURE, SYSTEM_FILE)
        gone = desk.probe("intercept-uninstall")
        check(gone.stdout.strip() ==
              "the interception CA is STILL TRUSTED system-wide after uninstall. Removing it from the "
              "system store needs root \u2014 run: sudo rm " + SYSTEM_FILE +
              " && sudo update-ca-certificates --fresh", "system-wide warning for a normal user",
              gone.stdout + gone.stderr)
        check(desk.stub_calls() == [f"sudo [-n] [rm] [-f] [{SYSTEM_FILE}]"],
              "sudo -n rm tried once", desk.stub_calls())
        check(not desk.lists_ca(user_db) and not desk.lists_ca(ff_db), "NSS entries removed")
        check(os.path.exists(os.path.join(desk.home, ".mitmproxy/mitmproxy-ca-cert.pem")),
              "CA files left in place")
        os.remove(SYSTEM_FILE)


def no_desktop_and_no_certutil():
    with Desk("bare", USER, tools=["id"], stubs=["gsettings-no-schema"]) as desk:
        out = desk.probe("intercept-enable")
        expected = (
            "error: gsettings is present but org.gnome.system.proxy is not \u2014 this is not a GNOME "
            "desktop (glib installs gsettings anywhere).\n\n"
            "Set your session or browser proxy to automatic configuration with this URL:\n"
            f"    {PAC_URL}\nOr export a proxy for the programs you want covered:\n"
            f"    export https_proxy=http://127.0.0.1:{PROXY_PORT}\n"
            "Quorvel reads that variable and will report the surface as covered; it never sets it "
            "for you, because it belongs to your shell profile rather than to us.\n")
        check(out.returncode == 1 and out.stderr == expected, "no desktop: reason and instructions",
              out.stderr)

    with Desk("nocertutil", USER, tools=["gsettings", "id"]) as desk:
        out = desk.probe("intercept-enable")
        check(out.returncode == 1 and out.stderr ==
              "error: NSS certutil not found, so browser CA trust is not configured. Install "
              "libnss3-tools and turn protection on again \u2014 no reinstall needed:\n"
              "    sudo apt install libnss3-tools\n", "no certutil: Debian install hint", out.stderr)


def root_system_store():
    with Desk("root", 0, stubs=["update-ca-certificates"]) as desk:
        on = desk.probe("intercept-enable")
        check(on.returncode == 0, "enable as root", on.stderr)
        with open(SYSTEM_FILE, "rb") as copy, open(CA_FIXTURE, "rb") as ca:
            check(copy.read() == ca.read(), "root: CA copied into the system store")
        check(desk.stub_calls() == ["update-ca-certificates"], "root: store updated",
              desk.stub_calls())
        gone = desk.probe("intercept-uninstall")
        check(gone.stdout.strip() == "removed", "root uninstall leaves nothing",
              gone.stdout + gone.stderr)
        check(not os.path.exists(SYSTEM_FILE), "root: system-store file removed")
        check(desk.stub_calls()[-1:] == ["update-ca-certificates [--fresh]"],
              "root: store refreshed", desk.stub_calls())


def inside_namespace():
    with Sandbox("qvn-intercept-e2e-") as world:
        for target in (SYSTEM_DIR, "/etc/ssl/certs"):
            subprocess.run([shutil.which("mount"), "-t", "tmpfs", "-o", "mode=0755", "tmpfs", target], check=True)
        os_release = world.path("os-release")
        with open(os_release, "w") as f:
            f.write('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_ID="12"\n')
        subprocess.run([shutil.which("mount"), "--bind", os_release, "/etc/os-release"], check=True)

        gnome_on_coverage_and_uninstall()
        no_desktop_and_no_certutil()
        root_system_store()
    finish()


def main():
    if "--inside" in sys.argv:
        return inside_namespace()
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("setpriv"):
        print("skipped: needs root, unshare and setpriv")
        return 77
    for tool in REAL_TOOLS:
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return 77
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), "--inside"], timeout=170).returncode


if __name__ == "__main__":
    sys.exit(main())
