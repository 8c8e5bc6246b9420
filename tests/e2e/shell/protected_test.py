"""Protected and degraded with the real agent: login against a closed loopback Engine,
`start --yes` on GNOME settings in a keyfile and a test NSS database in the throwaway
HOME, then the status poll from the main window; the GNOME proxy set to None by hand while
protection is on turns it degraded, and the tray Not working; so do a session where no desktop
service is reported (a gsettings without the GNOME proxy schema) and the CA deleted from the
NSS database by hand, as `qvnimbrel status` says; the proxy ended by its pid (not with `stop`,
so the desktop setting stays) while protection is on turns it degraded, the supervisor's
restart to come."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json
import os
import signal

from status_harness import QVN, Box, check, eq, finish, listening, ports_of, wait_for

RESTARTING = "the inspection proxy stopped; Quorvel is restarting it"
BY_HAND = ("no desktop proxy setting Quorvel can change was found, so nothing is routed to it "
           "\u2014 set your session or browser proxy to automatic configuration with this URL: ")


def status_and_tray(box, env):
    """A main-window poll and a protection status in one shell process: the snapshot, and the
    health the status gave the tray."""
    steps = [{"invoke": "state", "window": "main"}, {"wait": True},
             {"invoke": "protection_status"}, {"wait": True}]
    r = box.run([os.path.join(box.app, "qvshell-probe"), "script"],
                stdin="".join(json.dumps(step) + "\n" for step in steps), env=env, timeout=120)
    check(r.returncode == 0, "script run: %r" % r.stderr)
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    snapshots = [o for o in lines if o.get("seq") == 1]
    check(len(snapshots) == 1, "the snapshot: %r" % r.stdout)
    return (snapshots[0].get("ok") if snapshots else {}), \
        [o["health"] for o in lines if o.get("ui") == "tray"]


def overall(box, env):
    r = box.run([QVN, "status"], env=env)
    for line in r.stdout.splitlines():
        if line.strip().startswith("Overall:"):
            return line.split(":", 1)[1].strip()
    return None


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

    # No desktop service reported (a desktop other than GNOME or KDE): `status` says not
    # protected, and so do the window, with where to point a proxy setting by hand, and the
    # tray.
    bare = dict(env, XDG_DATA_DIRS=box.path("no-schemas"))
    os.makedirs(bare["XDG_DATA_DIRS"], exist_ok=True)
    eq(overall(box, bare), "not protected", "`status` with no desktop service reported")
    snapshot, trays = status_and_tray(box, bare)
    eq(snapshot["coverage"]["services"], [], "no desktop service reported")
    eq((snapshot["coverage"]["ca_trusted"], snapshot["coverage"]["proxy_listening"]),
       (True, True), "the CA trusted and the proxy listening")
    eq((snapshot["protected"], snapshot["degraded"]), (False, True),
       "not protected with no desktop service reported")
    pac_url = box.run([QVN, "ports"], env=env).stdout.split("pac_url=")[1].split()[0]
    eq(snapshot["degradation_reason"], BY_HAND + pac_url, "the way to route traffic by hand")
    eq(trays, [2], "the tray says Not working with no desktop service reported")

    # The CA deleted from the user's NSS database by hand: the tray agrees with the window.
    r = box.run(["/usr/bin/certutil", "-D", "-d", "sql:" + nssdb, "-n", "quorvel-nimbrel"],
                env=env)
    check(r.returncode == 0, "the CA deleted by hand: %s" % r.stderr)
    eq(overall(box, env), "not protected", "`status` with the CA deleted")
    snapshot, trays = status_and_tray(box, env)
    eq((snapshot["coverage"]["ca_trusted"], snapshot["protected"], snapshot["degraded"]),
       (False, False, True), "not protected with the CA deleted")
    eq(trays, [2], "the tray says Not working with the CA deleted")

    if proxy_pid:
        os.kill(proxy_pid, signal.SIGTERM)
        proxy, pac, _ = ports_of(box.uid)
        check(wait_for(lambda: not listening(proxy) and not listening(pac), 5),
              "the proxy and the PAC server ended")
        snapshot = box.value("state", window="main")
        eq((snapshot["protected"], snapshot["degraded"], snapshot["degradation_reason"]),
           (False, True, RESTARTING), "degraded with the proxy ended while protection is on")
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
