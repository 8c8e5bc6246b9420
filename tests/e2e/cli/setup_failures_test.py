"""start, stop and uninstall when a desktop or trust step fails: the failure is reported as
one, and a start that fails puts back what it had set."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import stat

from clihelp import IS_ROOT, Sandbox, check, eq, finish, listening, ports_of, wait_for

UID = 1308
CLEAR_FAILED = ("could not clear the desktop proxy setting: {tool} {mode} failed: {why}; "
                "{tool} {url} failed: {why}")
PAC_URL = "http://127.0.0.1:%d/u/%d/proxy.pac" % (ports_of(UID)[1], UID)
boxes = []


def box(**kw):
    b = Sandbox(UID, **kw)
    boxes.append(b)
    return b


def tool(sb, *argv):
    """A program other than the one under test, run as the sandbox's user."""
    return super(Sandbox, sb).run(list(argv))


def gsettings(sb, *args):
    return tool(sb, "gsettings", *args).stdout.strip()


def proxy_setting(sb):
    return (gsettings(sb, "get", "org.gnome.system.proxy", "mode"),
            gsettings(sb, "get", "org.gnome.system.proxy", "autoconfig-url"))


try:
    # --- stop and uninstall with a desktop tool that cannot write the setting ---
    desktops = [
        ("GNOME", {"gsettings": "[ \"$1\" = set ] && { echo 'read-only key' >&2; exit 1; }\n"
                                "[ \"$1\" = get ] && echo \"'auto'\"\nexit 0\n"}, {},
         CLEAR_FAILED.format(tool="gsettings set", mode="mode", url="autoconfig-url",
                             why="read-only key")),
        ("KDE", {"kwriteconfig6": "[ \"$1\" = --help ] && exit 0\n"
                                  "echo 'kioslaverc is not writable' >&2; exit 1\n"},
         {"KDE_FULL_SESSION": "true"},
         CLEAR_FAILED.format(tool="kwriteconfig6", mode="ProxyType", url="Proxy Config Script",
                             why="kioslaverc is not writable")),
        # `set` exits 0 and the desktop keeps its value (dconf without a session bus): the
        # setting is read back.
        ("GNOME keeping its value",
         {"gsettings": "[ \"$1\" = get ] && [ \"$3\" = mode ] && echo \"'auto'\"\n"
                       "[ \"$1\" = get ] && [ \"$3\" = autoconfig-url ] && echo \"'%s'\"\n"
                       "exit 0\n" % PAC_URL}, {},
         "could not clear the desktop proxy setting: gsettings set mode failed: it reads 'auto' "
         "afterwards, not 'none'; gsettings set autoconfig-url failed: it reads '%s' afterwards, "
         "not ''" % PAC_URL),
        # An installed gsettings that fails every call is a failure, not "no GNOME".
        ("GNOME failing every call", {"gsettings": "echo 'dconf: no session bus' >&2; exit 1\n"},
         {}, "could not clear the desktop proxy setting: gsettings --version failed: dconf: no "
             "session bus"),
    ]
    for name, stubs, extra, failed in desktops:
        sb = box()
        for stub, body in stubs.items():
            sb.stub(stub, body)
        sb.base_env.update(extra)
        r = sb.run("stop")
        eq((r.returncode, r.stdout.splitlines(), r.stderr),
           (1, ["Quorvel Nimbrel — stopping", "  proxy:     no PID file — not running",
                "  intercept: FAILED (%s)" % failed], "error: %s\n" % failed),
           "%s: stop that cannot clear the PAC" % name)
        r = sb.run("uninstall", "--keep-data")
        eq(r.returncode, 1, "%s: uninstall that cannot clear the PAC" % name)
        check("  Interception:      FAILED (%s)" % failed in r.stdout.splitlines(),
              "%s: interception line: %r" % (name, r.stdout))
        eq(r.stderr, "Uninstall incomplete — the following remain:\n"
           "  - interception not fully removed: %s\n" % failed, "%s: what remains" % name)

    # --- a start that fails after the desktop step puts the earlier setting back ---
    key_env = {"QUORVEL_API_KEY": "k", "QUORVEL_BASE_URL": "http://127.0.0.1:9"}
    manual = ("'manual'", "'http://pac.example/own.pac'")

    sb = box(real_gsettings=True)
    sb.base_env.update(key_env)
    gsettings(sb, "set", "org.gnome.system.proxy", "mode", "manual")
    gsettings(sb, "set", "org.gnome.system.proxy", "autoconfig-url", "http://pac.example/own.pac")
    eq(proxy_setting(sb), manual, "the user's own setting")
    sb.stub("certutil", "case \" $* \" in *\" -A \"*) echo 'SEC_ERROR_READ_ONLY' >&2; "
                        "exit 255;; esac\nexit 0\n")
    r = sb.run("start", "--yes")
    eq((r.returncode, r.stderr), (1, "error: could not enable interception: certutil -A (user NSS "
                                     "DB) failed: SEC_ERROR_READ_ONLY\n"),
       "start whose NSS step fails")
    eq(proxy_setting(sb), manual, "the NSS failure put the desktop setting back")

    # No state directory yet (the key comes from the environment): start makes it, private,
    # as the other commands do, and the proxy logs there.
    sb.stub("certutil", "exit 0\n")
    check(not os.path.exists(sb.state), "no state directory")
    r = sb.run("start", "--proxy-only")
    eq((r.returncode, r.stderr), (0, ""), "start --proxy-only without a state directory")
    st = os.stat(sb.state)
    eq((stat.S_IMODE(st.st_mode), st.st_uid), (0o700, sb.uid), "the state directory it made")
    check(os.path.exists(os.path.join(sb.state, "qvnimbrel-proxy.log")), "the proxy logs there")
    eq(proxy_setting(sb), manual, "proxy-only leaves the desktop setting")
    eq(sb.run("stop").returncode, 0, "stop")
    check(wait_for(lambda: not listening(sb.proxy), 10), "the proxy stopped")

    # --- uninstall with a Firefox database that became root's after start ---
    if IS_ROOT:
        sb = box(real_gsettings=True)
        os.remove(os.path.join(sb.stubs, "certutil"))  # the real one, as the user
        profile = os.path.join(sb.home, ".mozilla", "firefox", "abc.default")
        sb.write_file(os.path.join(os.path.dirname(profile), "profiles.ini"),
                      "[Profile0]\nPath=abc.default\n")
        os.mkdir(profile)
        for d in (os.path.join(sb.home, ".mozilla"), os.path.dirname(profile), profile):
            os.chown(d, sb.uid, sb.uid)
        made = tool(sb, "certutil", "-d", "sql:" + profile, "-N", "--empty-password")
        eq(made.returncode, 0, "profile database made: %s" % made.stderr)
        sb.base_env.update(key_env)
        eq(sb.run("start", "--proxy-only").returncode, 0, "the user's agent runs")
        try:
            r = sb.run("start", "--yes")  # the reuse path: interception only
        finally:
            sb.run("stop")
            check(wait_for(lambda: not listening(sb.proxy), 10), "the agent stopped")
        eq(r.returncode, 0, "start trusts the CA: %s" % r.stderr)

        def profile_trusts():
            out = tool(sb, "certutil", "-d", "sql:" + profile, "-L").stdout
            return any(line.split()[:1] == ["quorvel-nimbrel"] for line in out.splitlines())

        check(profile_trusts(), "the profile trusts the CA after start")
        for name in ("cert9.db", "key4.db"):  # a `sudo firefox` run
            os.chown(os.path.join(profile, name), 0, 0)
            os.chmod(os.path.join(profile, name), 0o600)
        r = sb.run("uninstall", "--keep-data")
        eq(r.returncode, 1, "uninstall that cannot clean the profile: %s" % r.stdout)
        line = [x for x in r.stdout.splitlines() if x.startswith("  Interception:")]
        check(line and line[0].startswith(
            "  Interception:      FAILED (the CA may still be trusted in %s, which was not "
            "cleaned: certutil -L failed: " % profile), "the profile is named: %r" % line)
        check("CA trust removed" not in r.stdout, "no claim of removed trust")
        os.chmod(os.path.join(profile, "cert9.db"), 0o644)
        os.chmod(os.path.join(profile, "key4.db"), 0o644)
        check(profile_trusts(), "and the profile does still trust it")
finally:
    for b in boxes:
        b.close()
finish()
