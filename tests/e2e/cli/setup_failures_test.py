"""stop and uninstall when a desktop setting cannot be cleared: the failure is reported as
one."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

from clihelp import Sandbox, check, eq, finish

UID = 1308
CLEAR_FAILED = ("could not clear the desktop proxy setting: {tool} {mode} failed: {why}; "
                "{tool} {url} failed: {why}")
boxes = []


def box(**kw):
    b = Sandbox(UID, **kw)
    boxes.append(b)
    return b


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

finally:
    for b in boxes:
        b.close()
finish()
