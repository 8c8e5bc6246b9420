"""Protected and degraded with the real agent: login against a closed loopback Engine,
`start --yes` on GNOME settings in a keyfile and a test NSS database in the throwaway
HOME, then the status poll from the main window; the GNOME proxy set to None by hand while
protection is on turns it degraded, and the tray Not working; the proxy ended by its pid (not
with `stop`, so the desktop setting stays) turns it degraded."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json
import os
import signal

from status_harness import QVN, Box, check, eq, finish, listening, ports_of, wait_for

PAC_DOWN = "the PAC server is not running, so this computer is sending AI traffic directly"


box = Box(1347)
proxy_pid = None
try:
    env = box.env()
    r = box.run([QVN, "login", "--api-key", "k-STATUS", "--base-url",
                 "http://127.0.0.1:9/api/v1"], env=env)
    check(r.returncode == 0, "login: %s" % r.stderr)
    nssdb = os.path.join(box.home, ".pki", "nssdb")
    r = box.run(["/bin/mkdir", "-p", nssdb])
    r = box.run(["/usr/bin/certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"])
    check(r.returncode == 0, "a test NSS database: %s" % r.stderr)
    r = box.run([QVN, "start", "--yes"], env=env, timeout=120)
    check(r.returncode == 0, "start --yes: %s %s" % (r.stdout, r.stderr))
    pid_path = os.path.join(box.state, "proxy.pid")
    if os.path.exists(pid_path):
        proxy_pid = int(open(pid_path).read())

    snapshot = box.value("state", window="main")
    eq((snapshot["protected"], snapshot["degraded"], snapshot["degradation_reason"]),
       (True, False, None), "protected with the agent running: %r" % snapshot.get("coverage"))

    calls = len(box.stub_calls("gsettings", "certutil"))
    check(calls > 0, "the main window's poll checked interception")
    other = box.value("state", window="other")
    eq(other["coverage"]["ca_trusted"], False, "another window's poll uses its own empty cache")
    eq(len(box.stub_calls("gsettings", "certutil")), calls, "another window's poll runs no tool")

    # Protection is on (as the window's switch records it), and the user sets GNOME's proxy to
    # None by hand: the proxy still runs, but nothing is routed to it.
    box.write_file(os.path.join(box.state, "protection.json"), '{"enabled":true}')
    r = box.run(["/usr/bin/gsettings", "set", "org.gnome.system.proxy", "mode", "none"], env=env)
    check(r.returncode == 0, "the proxy set to None: %s" % r.stderr)
    steps = [{"invoke": "state", "window": "main"}, {"wait": True}, {"invoke": "protection_status"},
             {"wait": True}]
    r = box.run([os.path.join(box.app, "qvshell-probe"), "script"],
                stdin="".join(json.dumps(step) + "\n" for step in steps), env=env, timeout=120)
    check(r.returncode == 0, "script run: %r" % r.stderr)
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    snapshot = [o for o in lines if o.get("seq") == 1][0]["ok"]
    eq((snapshot["protected"], snapshot["degraded"], snapshot["degradation_reason"]),
       (False, True, "not covering gnome"), "degraded with the proxy set to None by hand")
    eq(snapshot["coverage"]["services"], [{"service": "gnome", "covered": False}],
       "gnome is not covered")
    eq([o["health"] for o in lines if o.get("ui") == "tray"], [2],
       "the tray's refresh with the status says Not working")
    r = box.run(["/usr/bin/gsettings", "set", "org.gnome.system.proxy", "mode", "auto"], env=env)
    check(r.returncode == 0, "the proxy set back to auto: %s" % r.stderr)
    snapshot = box.value("state", window="main")
    eq((snapshot["protected"], snapshot["degraded"]), (True, False), "protected again")

    if proxy_pid:
        os.kill(proxy_pid, signal.SIGTERM)
        proxy, pac, _ = ports_of(box.uid)
        check(wait_for(lambda: not listening(proxy) and not listening(pac), 5),
              "the proxy and the PAC server ended")
        snapshot = box.value("state", window="main")
        eq((snapshot["protected"], snapshot["degraded"], snapshot["degradation_reason"]),
           (False, True, PAC_DOWN), "degraded with the proxy ended")
        calls = len(box.stub_calls("gsettings", "certutil"))
        box.value("state", window="other")
        eq(len(box.stub_calls("gsettings", "certutil")), calls,
           "another window's poll runs no tool")
finally:
    if proxy_pid:
        try:
            os.kill(proxy_pid, signal.SIGKILL)
        except OSError:
            pass
    box.close()
finish()
