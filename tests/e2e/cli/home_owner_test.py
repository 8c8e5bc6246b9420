"""Root running a command with HOME set to another user's home (as `sudo -E` does): the run
goes on as that user, so nothing in that home leads root out of it, at any moment, and that
user's CA never reaches the system store.

The whole test runs in a private mount namespace: a throwaway folder is bound over the
system CA folder, and a user database that knows the home's owner over /etc/passwd and
/etc/group. Needs root, unshare and setpriv; skipped otherwise."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import hashlib
import os
import shutil
import signal
import subprocess
import tempfile

from clihelp import IS_ROOT, QVN, Sandbox, agent_proxies, check, eq, finish

UID = 1309
NAME = "qvnowner"
EXTRA_GID = 1399  # a group the user is a member of
SYSTEM_DIR = "/usr/local/share/ca-certificates"
SYSTEM_FILE = SYSTEM_DIR + "/quorvel-nimbrel.crt"
CERTUTIL = shutil.which("certutil") or "/usr/bin/certutil"
CA_FIXTURE = os.path.join(os.environ.get("QVN_SOURCE_DIR", ""),
                          "libs/intercept/tests/fixtures/test-ca.pem")
KEY_ENV = {"QUORVEL_API_KEY": "k", "QUORVEL_BASE_URL": "http://127.0.0.1:9"}
boxes = []


def box():
    b = Sandbox(UID, real_gsettings=True)
    boxes.append(b)
    return b


def as_root(sb, *args, **extra):
    """The program under test run by root (no setpriv) with the sandbox's environment, whose
    HOME is the user's."""
    return subprocess.run([QVN] + list(args), capture_output=True, text=True,
                          env=sb.env(**extra), cwd=sb.root, timeout=60)


def as_owner(sb, *argv):
    return subprocess.run(sb.as_user(list(argv)), capture_output=True, text=True,
                          env=sb.env(), cwd=sb.root, timeout=60)


def note(sb, start=False):
    text = "note: HOME %s belongs to %s (uid %d), so this runs as that user" % (sb.home, NAME,
                                                                                 UID)
    if start:
        text += ("; the CA in that home is not added to the system certificate store, since "
                 "%s can read its key" % NAME)
    return text + "\n"


def lists_ca(db):
    out = subprocess.run([CERTUTIL, "-d", "sql:" + db, "-L"], capture_output=True,
                         text=True).stdout
    return any(line.split()[:1] == ["quorvel-nimbrel"] for line in out.splitlines())


def snapshot(folder):
    """Each file's name, owner, mode and SHA-256."""
    files = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        st = os.stat(path)
        with open(path, "rb") as f:
            files[name] = (st.st_uid, oct(st.st_mode), hashlib.sha256(f.read()).hexdigest())
    return files


def user_database(sb, path):
    """An NSS database of the user's at `path` (its folders made as the user)."""
    made = as_owner(sb, "mkdir", "-p", path)
    eq(made.returncode, 0, "folder %s: %s" % (path, made.stderr))
    made = as_owner(sb, CERTUTIL, "-d", "sql:" + path, "-N", "--empty-password")
    eq(made.returncode, 0, "database %s: %s" % (path, made.stderr))


def root_database(sb, with_ca):
    """A database outside the home that only root may read or change."""
    path = sb.path("outside-db")
    os.mkdir(path, 0o700)
    subprocess.run([CERTUTIL, "-d", "sql:" + path, "-N", "--empty-password"], check=True)
    if with_ca:
        subprocess.run([CERTUTIL, "-d", "sql:" + path, "-A", "-t", "C,,", "-n",
                        "quorvel-nimbrel", "-i", CA_FIXTURE], check=True)
    for name in os.listdir(path):
        os.chmod(os.path.join(path, name), 0o600)
    return path


def swapping_certutil(sb, op, target, outside):
    """A certutil that, at its `op` call on the database `target`, replaces that folder with
    a link to `outside` (as whoever runs it), then runs the real certutil: the swap always
    lands between anything checked before and the use."""
    sb.stub("certutil", (
        'db=""; seen=0; prev=""\n'
        'for a in "$@"; do [ "$prev" = -d ] && db="$a"; [ "$a" = "%s" ] && seen=1; '
        'prev="$a"; done\n'
        'if [ $seen = 1 ] && [ "$db" = "sql:%s" ] && [ ! -L "%s" ]; then\n'
        '  mv "%s" "%s.moved" && ln -s "%s" "%s"\n'
        'fi\n'
        'exec %s "$@"\n') % (op, target, target, target, target, outside, target, CERTUTIL))


def system_store_stays_with_root():
    """A user's own start makes their CA in their home; root's start for that home then
    leaves the system store alone."""
    sb = box()
    os.remove(os.path.join(sb.stubs, "id"))  # the real one: root is root
    at_update = sb.path("store-at-update")
    sb.stub("update-ca-certificates",
            "cp %s %s 2>/dev/null\nexit 0\n" % (SYSTEM_FILE, at_update))
    ids = os.path.join(sb.tmp, "certutil-ids")  # the user may write there
    sb.stub("certutil", "echo $(/usr/bin/id -u) $(/usr/bin/id -g) $(/usr/bin/id -G) > %s\n"
            "exit 0\n" % ids)
    # Each start takes its reuse path (interception only, no proxy launched): the user's own
    # agent on the user's port, and root's (see roots_own_home) on root's.
    agent = subprocess.run(sb.as_user([QVN, "start", "--proxy-only"]), capture_output=True,
                           text=True, env=sb.env(**KEY_ENV), cwd=sb.root, timeout=60)
    eq(agent.returncode, 0, "the user's agent runs: %s" % agent.stderr)
    try:
        r = sb.run("start", "--yes")
        eq(r.returncode, 0, "the user's own start: %s" % r.stderr)
        ca = os.path.join(sb.home, ".mitmproxy", "mitmproxy-ca-cert.pem")
        eq(os.stat(ca).st_uid, UID, "the user's CA, in the user's home")
        r = as_root(sb, "start", "--yes")
    finally:
        as_owner(sb, QVN, "stop")
    eq(r.returncode, 0, "root's start for the user's home: %s" % r.stderr)
    check(r.stderr.startswith(note(sb, start=True)), "the output says why: %r" % r.stderr)
    check(not os.path.exists(SYSTEM_FILE), "no CA of the user's in the system store")
    check(not os.path.exists(at_update), "the store was not rebuilt with it")
    eq(os.listdir(SYSTEM_DIR), [], "the system store is as it was")
    with open(ids) as f:
        eq(f.read(), "%d %d %d %d\n" % (UID, UID, UID, EXTRA_GID),
           "the tools ran with the user's ids and groups, and no others")


def roots_own_home():
    """Root's start for root's own home puts root's CA into the system store, as long as its
    files are root's alone; a key file others can read keeps it out, and start says why."""
    sb = Sandbox(None, real_gsettings=True)
    boxes.append(sb)
    os.remove(os.path.join(sb.stubs, "id"))
    # Root's starts take their reuse path too: root's own agent on root's port.
    agent = as_root(sb, "start", "--proxy-only", **KEY_ENV)
    eq(agent.returncode, 0, "root's agent runs: %s" % agent.stderr)
    try:
        roots_starts(sb)
    finally:
        as_root(sb, "stop")


def roots_starts(sb):
    r = as_root(sb, "start", "--yes")
    eq(r.returncode, 0, "root's own start: %s" % r.stderr)
    with open(os.path.join(sb.home, ".mitmproxy", "mitmproxy-ca-cert.pem"), "rb") as ca:
        with open(SYSTEM_FILE, "rb") as copy:
            eq(copy.read(), ca.read(), "root's CA is in the system store")
    eq(len(sb.stub_calls("update-ca-certificates")), 1, "and the store was rebuilt")
    os.remove(SYSTEM_FILE)
    key = os.path.join(sb.home, ".mitmproxy", "mitmproxy-ca.pem")
    os.chmod(key, 0o644)
    r = as_root(sb, "start", "--yes")
    eq(r.returncode, 0, "root's own start, key readable by others: %s" % r.stderr)
    check("warning: the CA was not added to the system certificate store, since someone other "
          "than root may read or replace its key: %s can be read by other users\n" % key
          in r.stderr, "the output says why: %r" % r.stderr)
    check(not os.path.exists(SYSTEM_FILE), "not in the system store")
    eq(len(sb.stub_calls("update-ca-certificates")), 1, "and the store was not rebuilt")


def nothing_leads_root_out():
    """A database folder of the home swapped for a link to root's own database at the very
    call that uses it: for start (adding the CA) and uninstall (removing it), in the user
    database and in a Firefox profile."""
    cases = [("start", "-A"), ("uninstall", "-D")]
    for command, op in cases:
        for kind in ("user database", "Firefox profile"):
            what = "%s, %s" % (command, kind)
            sb = box()
            outside = root_database(sb, with_ca=command == "uninstall")
            before = snapshot(outside)
            if kind == "user database":
                target = os.path.join(sb.home, ".pki", "nssdb")
                user_database(sb, target)
            else:
                target = os.path.join(sb.home, ".mozilla", "firefox", "abc.default")
                user_database(sb, target)
                sb.write_file(os.path.join(os.path.dirname(target), "profiles.ini"),
                              "[Profile0]\nPath=abc.default\n")
            swapping_certutil(sb, op, target, outside)
            if command == "start":
                r = as_root(sb, "start", "--yes", **KEY_ENV)
            else:
                r = as_root(sb, "uninstall", "--keep-data")
            check(r.stderr.startswith(note(sb, start=command == "start")),
                  "%s: runs as the user: %r" % (what, r.stderr))
            check(os.path.islink(target), "%s: the swap landed" % what)
            eq(snapshot(outside), before, "%s: root's database is unchanged" % what)
            eq(lists_ca(outside), command == "uninstall", "%s: and trusts what it did" % what)


def homes_not_acted_in():
    """A HOME that no one sensible owns, or one this user may not act in: the run is refused
    with what to do instead, before anything is read or changed; `ports` touches no home."""
    sb = box()
    accountless = sb.path("accountless")
    os.mkdir(accountless, 0o755)
    os.chown(accountless, 1398, 1398)
    missing = sb.path("missing")
    act_for = "set HOME to the home of the user to act for, or run qvnimbrel as that user"
    cases = [
        ("unset", None, "HOME is not set to an absolute path, so root has no home to act in: " +
         act_for),
        ("relative", "home", "HOME is not set to an absolute path, so root has no home to act "
         "in: " + act_for),
        ("missing", missing, "HOME %s is not a folder that can be opened (No such file or "
         "directory (os error 2)): %s" % (missing, act_for)),
        ("writable by all", "/tmp", "HOME /tmp is root's, but /tmp can be changed by other users "
         "(mode 1777): set HOME to a folder that only root can change, or run qvnimbrel as the "
         "user whose home it is"),
        ("no account", accountless, "HOME %s belongs to uid 1398, which has no user account "
         "here: run qvnimbrel as that user" % accountless),
    ]
    for name, home, error in cases:
        r = as_root(sb, "stop", HOME=home)
        eq((r.returncode, r.stdout, r.stderr), (1, "", "error: %s\n" % error), "root, " + name)
        r = as_root(sb, "ports", HOME=home)
        eq((r.returncode, r.stdout.splitlines()[:1]), (0, ["proxy=20000"]), "ports, " + name)
    r = subprocess.run(sb.as_user([QVN, "stop"]), capture_output=True, text=True,
                       env=sb.env(HOME=sb.root), cwd=sb.root, timeout=60)
    eq((r.returncode, r.stdout, r.stderr),
       (1, "", "error: HOME %s belongs to uid 0, not to this user (uid %d): run qvnimbrel as "
        "that user, or with HOME set to your own home\n" % (sb.root, UID)),
       "another user's HOME, not run by root")
    check(not os.path.exists(os.path.join(sb.root, ".config")), "nothing was written there")

    # A root that keeps its capabilities when it changes its ids could act with root's rights
    # as the user: such a run does not go on.
    r = subprocess.run(["setpriv", "--securebits", "+no_setuid_fixup", "--", QVN, "stop"],
                       capture_output=True, text=True, env=sb.env(), cwd=sb.root, timeout=60)
    eq((r.returncode, r.stdout, r.stderr),
       (1, "", note(sb) + "error: could not go on as %s (uid %d): root's rights could still be "
        "taken back\n" % (NAME, UID)), "capabilities kept across the change of ids")

    # Root's own home reached through a link the user may change: the run uses the folder
    # the link led to, never the link again.
    roots = sb.path("roots-home")
    os.mkdir(roots, 0o755)
    link = os.path.join(sb.tmp, "home-link")  # in a folder of the user's
    os.symlink(roots, link)
    r = as_root(sb, "login", "--api-key", "k", HOME=link)
    eq((r.returncode, r.stdout.split(" (")[0]),
       (0, "Saved credentials to %s/.quorvel/config.json" % roots), "root's home behind a link")


def inside_namespace():
    os.umask(0o022)  # the modes the CA steps give their files
    users = tempfile.mkdtemp(prefix="qvn-home-owner-")
    try:
        for name, line in (("passwd", "%s:x:%d:%d::/nonexistent:/bin/sh\n" % (NAME, UID, UID)),
                           ("group", "%s:x:%d:\nqvnextra:x:%d:%s\n" % (NAME, UID, EXTRA_GID,
                                                                           NAME))):
            copy = os.path.join(users, name)
            with open("/etc/" + name) as real, open(copy, "w") as f:
                f.write(real.read() + line)
            os.chmod(copy, 0o644)
            subprocess.run(["mount", "--bind", copy, "/etc/" + name], check=True)
        store = os.path.join(users, "store")
        os.mkdir(store, 0o755)
        subprocess.run(["mount", "--bind", store, SYSTEM_DIR], check=True)
        system_store_stays_with_root()
        roots_own_home()
        nothing_leads_root_out()
        homes_not_acted_in()
    finally:
        # The starts that launch a proxy run it as the user, outside the sandboxes' children.
        for pid in agent_proxies(UID):
            os.kill(pid, signal.SIGKILL)
        for b in boxes:
            b.close()
        shutil.rmtree(users, ignore_errors=True)
    finish()


def main():
    if "--inside" in sys.argv:
        return inside_namespace()
    if not IS_ROOT or not shutil.which("unshare") or not shutil.which("setpriv"):
        print("skipped: needs root, unshare and setpriv")
        return 77
    if not os.path.exists(CERTUTIL) or not os.path.isdir(SYSTEM_DIR):
        print("skipped: needs certutil and %s" % SYSTEM_DIR)
        return 77
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), "--inside"], timeout=170).returncode


if __name__ == "__main__":
    sys.exit(main())
