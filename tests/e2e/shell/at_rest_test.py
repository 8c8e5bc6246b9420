"""The shell at rest starts no program. With protection on and no window, the background
loops learn of changes to the desktop proxy setting and the NSS database from a watch on
their files: the interception check (gsettings, kwriteconfig5, kreadconfig5, certutil, each
a recording wrapper around the real tool) runs at the start, once after each change made by
hand, and at once after the shell's own change, and never else."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import time

from shellhelp import Shellbox, check, eq, finish, wait_for

UID = 1391
TOOLS = ("gsettings", "certutil", "kwriteconfig5", "kreadconfig5")
SCHEMA = "org.gnome.system.proxy"
# Longer than two of the health poll's 5 s passes: a check every 10 s would show twice.
AT_REST = 21
# A change by hand is told within about 10 s.
TOLD_WITHIN = 12


def programs(sb):
    return sb.stub_calls(*TOOLS)


def checks(sb):
    """One listing of the user's NSS database per interception check."""
    return [c for c in sb.stub_calls("certutil") if c.endswith(" -L")]


def trays_after(script, since):
    return [o["health"] for at, o in script.lines() if o.get("ui") == "tray" and at >= since]


sb = Shellbox(UID)
try:
    for tool in TOOLS:
        sb.stub(tool, 'exec /usr/bin/%s "$@"\n' % tool)
    env = sb.env()

    def by_hand(*argv):
        """A change the user makes, with the real tool (never recorded)."""
        r = sb.run(list(argv), env=env)
        check(r.returncode == 0, "%s: %s" % (" ".join(argv), r.stderr))

    # GNOME (settings in a keyfile) routed to this user's PAC script, and the CA trusted in the
    # user's NSS database: protected while the fake agent's servers run.
    by_hand("/usr/bin/gsettings", "set", SCHEMA, "autoconfig-url",
            "http://127.0.0.1:%d/u/%d/proxy.pac" % (sb.pac, sb.uid))
    by_hand("/usr/bin/gsettings", "set", SCHEMA, "mode", "auto")
    nssdb = os.path.join(sb.home, ".pki", "nssdb")
    by_hand("/bin/mkdir", "-p", nssdb)
    by_hand("/usr/bin/certutil", "-N", "-d", "sql:" + nssdb, "--empty-password")
    for name in ("quorvel-nimbrel", "another"):
        cert = os.path.join(sb.tmp, name + ".pem")
        by_hand("/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:P-256", "-nodes", "-keyout", cert + ".key", "-out", cert,
                "-subj", "/CN=" + name, "-days", "2")
    by_hand("/usr/bin/certutil", "-A", "-d", "sql:" + nssdb, "-n", "quorvel-nimbrel", "-t",
            "C,,", "-i", os.path.join(sb.tmp, "quorvel-nimbrel.pem"))
    sb.write_file(sb.flag_path, '{"enabled":true}')

    script = sb.start_script()
    script.send({"start": "background"})
    check(wait_for(lambda: len(checks(sb)) >= 1 and 1 in trays_after(script, 0), 60),
          "the first check, and the tray protected: %r %r" % (programs(sb), script.lines()))
    # Settled: no program for one pass of the health poll.
    last = [None]

    def settled():
        now = len(programs(sb))
        done = now == last[0]
        last[0] = now
        return done
    check(wait_for(settled, 60, step=6), "the start settles")

    # --- at rest: nothing ---
    before = programs(sb)
    time.sleep(AT_REST)
    eq(programs(sb)[len(before):], [], "programs started in %d s at rest" % AT_REST)

    # --- another certificate added to the NSS database by hand: one check ---
    before = len(checks(sb))
    changed = time.monotonic()
    by_hand("/usr/bin/certutil", "-A", "-d", "sql:" + nssdb, "-n", "another", "-t", "C,,", "-i",
            os.path.join(sb.tmp, "another.pem"))
    check(wait_for(lambda: len(checks(sb)) > before, TOLD_WITHIN),
          "a check within %d s of the database's change" % TOLD_WITHIN)
    told = time.monotonic() - changed
    time.sleep(6)  # more than a pass of the health poll
    eq(len(checks(sb)), before + 1, "exactly one check after the database's change")

    # --- the GNOME proxy set to None by hand: one check, and the tray says Not working ---
    before = len(checks(sb))
    changed = time.monotonic()
    by_hand("/usr/bin/gsettings", "set", SCHEMA, "mode", "none")
    check(wait_for(lambda: 2 in trays_after(script, changed), TOLD_WITHIN),
          "Not working within %d s: %r" % (TOLD_WITHIN, trays_after(script, changed)))
    time.sleep(6)
    eq(len(checks(sb)), before + 1, "exactly one check after the setting's change")

    # --- the tray's toggle: Off while the switch is on, then On again, which the tray shows
    # from a check made at once (the setting is still None, so Not working) ---
    toggled = time.monotonic()
    script.send({"tray": "toggle"})
    check(wait_for(lambda: 0 in trays_after(script, toggled), 60), "the toggle turned it off")
    eq([c["argv"] for c in sb.agent_calls()][-1], ["stop"], "the first toggle ran stop")
    before = len(checks(sb))
    toggled = time.monotonic()
    script.send({"tray": "toggle"})
    check(wait_for(lambda: [h for h in trays_after(script, toggled) if h != 0], 60),
          "the second toggle's tray refresh")
    eq([h for h in trays_after(script, toggled) if h != 0][0], 2,
       "the toggle's first refresh shows the setting still set to None")
    eq(len(checks(sb)), before + 1, "one check for the toggle's refresh")
    eq([c["argv"] for c in sb.agent_calls()][-1], ["start", "--yes"], "the toggle turned it on")
    eq(script.finish(), 0, "script exit")
    print("a change by hand was told after %.1f s" % told)
finally:
    sb.close()

finish()
