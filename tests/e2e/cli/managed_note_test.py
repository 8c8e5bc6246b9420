"""The managed configuration's Engine URL wins over --base-url, with a note. Root only: the
managed file is placed in a private mount namespace (an overlay on /etc), never on the
machine itself."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import subprocess
import sys

from clihelp import IS_ROOT, QVN, Sandbox, check, eq, finish

if not IS_ROOT:
    print("skipped: needs root for a private mount namespace")
    sys.exit(0)

MANAGED = "http://127.0.0.1:9/managed"
sb = Sandbox(0)
try:
    upper = os.path.join(sb.root, "upper")
    work = os.path.join(sb.root, "work")
    os.makedirs(os.path.join(upper, "quorvel"))
    os.mkdir(work)
    managed = os.path.join(upper, "quorvel", "managed.json")
    with open(managed, "w") as f:
        f.write('{"engine_url": "%s"}' % MANAGED)
    os.chmod(managed, 0o644)

    def run_isolated(*args):
        script = ('mount -t overlay overlay -o lowerdir=/etc,upperdir="$1",workdir="$2" /etc '
                  '&& shift 2 && exec "$@"')
        return subprocess.run(["/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", upper,
                               work, QVN] + list(args), env=sb.env(QUORVEL_API_KEY=None),
                              capture_output=True, text=True, timeout=60)

    probe = run_isolated("ports")
    if probe.returncode != 0:
        print("skipped: no overlay mount here: %s" % probe.stderr)
        sys.exit(0)

    note = ("note: --base-url ignored; your organisation's managed configuration sets the "
            "Engine URL to %s" % MANAGED)
    no_key = ("error: no API key: run `qvnimbrel login --api-key <key>`, pass --api-key, or set "
              "QUORVEL_API_KEY")
    r = run_isolated("proxy", "--base-url", "http://other.test/api/v1")
    eq((r.returncode, r.stderr.splitlines()), (1, [note, no_key]), "note before the key error")
    r = run_isolated("proxy", "--base-url", MANAGED)
    eq(r.stderr.splitlines(), [no_key], "no note when the flag equals the managed URL")

    r = run_isolated("login", "--api-key", "k", "--base-url", "http://other.test/api/v1")
    eq(r.returncode, 0, "login under a managed URL")
    eq(r.stderr, "note: your organisation's managed configuration sets the Engine URL to %s; "
       "the saved base_url is not used while it does\n" % MANAGED, "login note")
    # Notices of the settings: `proxy` shows them as warnings before the key error; a
    # launching `start` shows them on stderr after all of its result lines.
    upper2 = os.path.join(sb.root, "upper2")
    work2 = os.path.join(sb.root, "work2")
    os.makedirs(os.path.join(upper2, "quorvel"))
    os.mkdir(work2)
    with open(os.path.join(upper2, "quorvel", "managed.json"), "w") as f:
        f.write('{"disclosure": "bogus"}')
    os.chmod(os.path.join(upper2, "quorvel", "managed.json"), 0o644)
    notice = ("warning: the Disclosure `bogus` set by your organisation's managed configuration "
              "is not `masked` or `metadata_only`; using `metadata_only`, which sends the Engine "
              "no prompt content")

    def run_noticed(box, *args, env, timeout=60):
        script = ('mount -t overlay overlay -o lowerdir=/etc,upperdir="$1",workdir="$2" /etc '
                  '&& shift 2 && exec "$@"')
        return subprocess.run(["/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", upper2,
                               work2] + box.as_user([QVN] + list(args)), env=env,
                              capture_output=True, text=True, timeout=timeout)

    launcher = Sandbox(1311)
    try:
        r = run_noticed(launcher, "proxy", env=launcher.env(QUORVEL_API_KEY=None), timeout=10)
        eq((r.returncode, r.stderr.splitlines()), (1, [notice, no_key]),
           "proxy: notices, then the error")
        os.mkdir(launcher.state, 0o700)
        os.chown(launcher.state, launcher.uid, launcher.uid)
        env = launcher.env(QUORVEL_API_KEY="k-NOTICE", QUORVEL_BASE_URL="http://127.0.0.1:9")
        r = run_noticed(launcher, "start", "--proxy-only", env=env)
        eq((r.returncode, r.stdout.splitlines()[-1], r.stderr), (0, "  qvnimbrel test-browser",
                                                                 notice + "\n"),
           "start: notices on stderr after the result lines")
        r = launcher.run("stop", env=env)
        check("  proxy:     stopped (pid " in r.stdout, "the launched proxy was stopped")
    finally:
        launcher.close()

    check(not os.path.exists("/etc/quorvel/managed.json") or
          open("/etc/quorvel/managed.json").read() != open(managed).read(),
          "the machine's /etc was not touched")
finally:
    sb.close()
finish()
