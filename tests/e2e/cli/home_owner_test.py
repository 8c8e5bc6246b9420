"""Root running a command with HOME set to another user's home (as `sudo -E` does): the run
goes on as that user, so nothing in that home leads root out of it, at any moment, and that
user's CA never reaches the system store.

The run as the user has an environment of its own, whose PATH is a standard one, and root's
process stays only to pass its output on: the user gets nothing of root's terminal, session,
environment, keyring or umask, whatever root ran it from; root's process writes no core when
the user's run ends by a fault, and ends when asked whatever its own output does.

The whole test runs in a private mount namespace: a throwaway folder is bound over the
system CA folder, a user database that knows the home's owner over /etc/passwd and
/etc/group, and each sandbox's stand-in tools over /usr/local/bin, where the user's standard
PATH finds them first. Needs root, unshare, setpriv, certutil and keyctl; skipped otherwise."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import fcntl
import hashlib
import os
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time

from clihelp import (IS_ROOT, QVN, Sandbox, agent_proxies, check, eq, finish, pid_alive,
                     wait_for)

UID = 1309
NAME = "qvnowner"
EXTRA_GID = 1399  # a group the user is a member of
SYSTEM_DIR = "/usr/local/share/ca-certificates"
SYSTEM_FILE = SYSTEM_DIR + "/quorvel-nimbrel.crt"
CERTUTIL = shutil.which("certutil") or "/usr/bin/certutil"
CA_FIXTURE = os.path.join(os.environ.get("QVN_SOURCE_DIR", ""),
                          "libs/intercept/tests/fixtures/test-ca.pem")
KEY_ENV = {"QUORVEL_API_KEY": "k", "QUORVEL_BASE_URL": "http://127.0.0.1:9"}
with open("/proc/sys/kernel/overflowuid") as _f:
    OVERFLOW = int(_f.read())
SECRET = "ROOT_SECRET=only-for-root"  # in root's environment, never in the user's
boxes = []


def box():
    """A sandbox of the user's, whose stand-in tools the user's runs find first."""
    b = Sandbox(UID, real_gsettings=True)
    boxes.append(b)
    subprocess.run(["mount", "--bind", b.stubs, "/usr/local/bin"], check=True)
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
    overflowed = sb.path("overflowed")
    os.mkdir(overflowed, 0o755)
    os.chown(overflowed, OVERFLOW, OVERFLOW)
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
        ("overflow id", overflowed, "HOME %s belongs to the overflow id %d, which stands for a "
         "user this namespace does not map, so it cannot be run as its owner: %s" % (
             overflowed, OVERFLOW, act_for)),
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
       (1, "", "error: could not go on as %s (uid %d): root's rights could still be taken "
        "back\n" % (NAME, UID)), "capabilities kept across the change of ids, and no note")

    # Root's own home reached through a link the user may change: the run uses the folder
    # the link led to, never the link again.
    roots = sb.path("roots-home")
    os.mkdir(roots, 0o755)
    link = os.path.join(sb.tmp, "home-link")  # in a folder of the user's
    os.symlink(roots, link)
    r = as_root(sb, "login", "--api-key", "k", HOME=link)
    eq((r.returncode, r.stdout.split(" (")[0]),
       (0, "Saved credentials to %s/.quorvel/config.json" % roots), "root's home behind a link")


# Looks through the processes of its own user for anything of root's: root's terminal among
# their descriptors or as their controlling terminal, root's session, root's marked
# variable. Appends what it finds, and each program under test it could look into, to a file.
SCAN = r"""
import os, sys
tty, sid, marker, program, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], \
    sys.argv[5]
terminal = os.stat(tty).st_rdev
lines = []
for pid in filter(str.isdigit, os.listdir("/proc")):
    at = "/proc/" + pid
    try:
        if os.stat(at).st_uid != os.getuid():
            continue
        with open(at + "/cmdline", "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
        with open(at + "/stat") as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        with open(at + "/environ", "rb") as f:
            environ = f.read().split(b"\0")
        fds = [os.readlink(at + "/fd/" + fd) for fd in os.listdir(at + "/fd")]
    except (OSError, ValueError):
        continue
    who = "%s %s" % (pid, " ".join(argv[:2]))
    if int(fields[3]) == sid:
        lines.append("found: %s sits in root's session" % who)
    if int(fields[4]) == terminal:
        lines.append("found: %s has root's terminal as its own" % who)
    if tty in fds:
        lines.append("found: %s holds root's terminal" % who)
    if marker.encode() in environ:
        lines.append("found: %s carries %s" % (who, marker))
    if argv[:1] == [program]:
        lines.append("looked into: %s" % " ".join(argv[1:2]))
with open(out, "a") as f:
    f.write("".join(line + "\n" for line in lines))
"""


def in_terminal(sb, args, env, before, after=None):
    """Root runs the program as from a shell on a terminal: a session of its own whose
    controlling terminal is a fresh pseudo-terminal, on standard input, output and error.
    `before(tty, sid)` runs once both are known and before the program starts, `after()`
    once it has ended, while the terminal is still there. Returns the exit status and what
    appeared on the terminal."""
    master, slave = os.openpty()
    tty = os.ttyname(slave)
    go_read, go_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(master)
            os.close(go_write)
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.read(go_read, 1)
            os.chdir(sb.root)
            os.execve(QVN, [QVN] + list(args), env)
        finally:
            os._exit(127)
    os.close(slave)
    os.close(go_read)
    before(tty, pid)
    os.write(go_write, b"go")
    os.close(go_write)
    shown = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if not select.select([master], [], [], deadline - time.monotonic())[0]:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # no one holds the terminal any more
            break
        if not chunk:
            break
        shown += chunk
    try:
        os.kill(pid, signal.SIGKILL)  # only when it outlived the deadline
    except ProcessLookupError:
        pass
    _, status = os.waitpid(pid, 0)
    if after:
        after()
    os.close(master)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace").replace("\r\n",
                                                                                    "\n")


def nothing_of_roots_terminal():
    """Root runs start and status for the user's home from a terminal, with a marked variable
    in its environment. Every process of the user's, looked at while the run goes on (from
    the desktop tool the run calls) and after it (the proxy start launched), has no
    descriptor of root's terminal, no place in root's session and none of root's variables."""
    sb = box()
    found = os.path.join(sb.tmp, "found")  # the user's folder
    scan = sb.path("scan.py")
    with open(scan, "w") as f:
        f.write(SCAN)
    os.chmod(scan, 0o644)
    args = []

    def look_from_the_desktop_tool(tty, sid):
        args[:] = [tty, str(sid), SECRET, QVN, found]
        sb.stub("gsettings", "/usr/bin/python3 %s %s\nexec /usr/bin/gsettings \"$@\"\n" % (
            scan, " ".join(args)))

    def look_after_start():
        # The proxy start launched, looked at once start has ended.
        r = as_owner(sb, "/usr/bin/python3", scan, *args)
        eq(r.returncode, 0, "the look after start: %s" % r.stderr)

    env = sb.env(**KEY_ENV)
    env["ROOT_SECRET"] = SECRET.split("=", 1)[1]
    for command in (["start", "--yes"], ["status"]):
        what = " ".join(command)
        if os.path.exists(found):
            os.remove(found)
        status, shown = in_terminal(sb, command, env, look_from_the_desktop_tool,
                                    look_after_start if command[0] == "start" else None)
        eq(status, 0, "%s from root's terminal: %s" % (what, shown))
        check(shown.startswith(note(sb, start=command[0] == "start")),
              "%s: the note comes first, once the run is the user's: %r" % (what, shown))
        check("Quorvel Nimbrel — " in shown, "%s: the run's output reaches root: %r" % (
            what, shown))
        with open(found) as f:
            lines = f.read().splitlines()
        check(("looked into: %s" % command[0]) in lines,
              "%s: the run itself was looked into: %r" % (what, lines))
        if command[0] == "start":
            check("looked into: proxy" in lines, "the proxy was looked into: %r" % lines)
        eq([line for line in lines if line.startswith("found: ")], [],
           "%s: nothing of root's in the user's processes" % what)
    for pid in agent_proxies(UID):
        os.kill(pid, signal.SIGKILL)


def uninstall_with_roots_config_home():
    """Root's uninstall for the user's home with root's own XDG_CONFIG_HOME, which the user
    cannot enter: the user's run does not get it, and removes the user's autostart entry
    from the home's own config folder, leaving root's alone."""
    sb = box()
    roots = sb.path("root-config")
    os.makedirs(os.path.join(roots, "autostart"))
    os.chmod(roots, 0o700)
    roots_entry = os.path.join(roots, "autostart", "qvnimbrel-shell.desktop")
    with open(roots_entry, "w") as f:
        f.write("[Desktop Entry]\n")
    entry = os.path.join(sb.home, ".config", "autostart", "qvnimbrel-shell.desktop")
    sb.write_file(entry, "[Desktop Entry]\n")
    os.chown(os.path.join(sb.home, ".config"), UID, UID)
    r = as_root(sb, "uninstall", "--keep-data", XDG_CONFIG_HOME=roots)
    check("  Login autostart:   removed (%s)" % entry in r.stdout.splitlines(),
          "the user's entry is the one looked at: %r" % r.stdout)
    check(not os.path.exists(entry), "and it is gone")
    check(os.path.exists(roots_entry), "root's own entry is left alone")
    eq(r.returncode, 0, "uninstall: %s" % r.stderr)


def status_with_an_unreadable_store(store):
    """The user's own status, with a system CA folder the user cannot enter: the CA's trust
    is not "no", but what could not be read."""
    sb = box()
    os.chmod(store, 0o700)
    try:
        r = sb.run("status")
    finally:
        os.chmod(store, 0o755)
    eq(r.returncode, 0, "status: %s" % r.stderr)
    check("  CA trusted:        unknown (%s cannot be read: Permission denied (os error 13))" %
          SYSTEM_FILE in r.stdout.splitlines(), "status says what it could not read: %r" %
          r.stdout)


# Run by the user's run at its first desktop call: what it can reach of root's keyring, the
# umask it got, and whether the user's own run, after its exec, is as open to the user as any
# process of the user's. Then the real gsettings.
LOOK_AROUND = r"""found=%s
if [ ! -e "$found" ]; then
  { keyctl search @s user qvn-root-key 2>&1 || true
    echo "umask $(umask)"
    if cat /proc/$PPID/environ >/dev/null 2>&1; then echo "run: the user's"; else
      echo "run: closed to the user"; fi; } > "$found"
fi
exec /usr/bin/gsettings "$@"
"""


def no_keyring_or_umask_of_roots():
    """Root's start for the user's home from a session keyring that holds a key of root's,
    with umask 000: the user's tool finds no key of root's and gets umask 022, and what the
    run writes in the home, the proxy it launches included, is not writable by others."""
    sb = box()
    found = os.path.join(sb.tmp, "found")
    sb.stub("gsettings", LOOK_AROUND % found)
    roots = ("umask 000; keyctl add user qvn-root-key only-for-root @s >/dev/null && "
             'exec "$0" "$@"')
    try:
        r = subprocess.run(["keyctl", "session", "-", "/bin/sh", "-c", roots, QVN, "start",
                            "--yes"], capture_output=True, text=True, env=sb.env(**KEY_ENV),
                           cwd=sb.root, timeout=60)
        eq(r.returncode, 0, "root's start: %s" % r.stderr)
        with open(found) as f:
            eq(f.read(), "keyctl_search: Required key not available\numask 0022\n"
               "run: the user's\n", "what the user's tool found")
        proxies = agent_proxies(UID)
        check(len(proxies) == 1, "one proxy runs: %r" % proxies)
        for pid in proxies:
            with open("/proc/%d/status" % pid) as f:
                check("Umask:\t0022\n" in f.read(), "the proxy's umask is 022")
        loose = []
        for folder, dirs, files in os.walk(sb.home):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                if not os.path.islink(path) and st.st_mode & 0o022:
                    loose.append("%s %o" % (path, st.st_mode & 0o777))
        check(os.path.isfile(os.path.join(sb.state, "proxy.pid")), "the run wrote proxy.pid")
        check(os.path.isdir(os.path.join(sb.home, ".mitmproxy")), "and the CA folder")
        eq(loose, [], "nothing in the home is writable by others")
    finally:
        as_owner(sb, QVN, "stop")
        for pid in agent_proxies(UID):
            os.kill(pid, signal.SIGKILL)


def wait_status(proc, seconds):
    """The raw wait status of `proc` (core flag included), or None when it is still running
    after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pid, status = os.waitpid(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return status
        time.sleep(0.05)
    return None


def no_core_of_roots():
    """The user's run ends itself by SIGSEGV while root's process runs under an unlimited core
    limit: root's process ends by SIGSEGV too, without a core. The kernel sets the core flag
    of a wait status only when it wrote a core, wherever kernel.core_pattern sends it, so the
    flag is the check, and the machine's core_pattern stays as it is; where that is a plain
    name, root's working folder must also hold no core. In a sanitizer build the user's run
    turns a SIGSEGV into a report and an exit of its own, so SIGQUIT, which dumps a core as
    well, stands in for it there."""
    sb = box()
    fatal = signal.SIGQUIT if "ASAN_OPTIONS" in os.environ else signal.SIGSEGV
    # The user's own run dumps nothing either: its limit is lowered first.
    sb.stub("gsettings", "prlimit --pid $PPID --core=0\nkill -%s $PPID\nexit 0\n"
            % fatal.name[3:])
    cwd = sb.path("roots-cwd")
    os.mkdir(cwd, 0o700)
    unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
    proc = subprocess.Popen([QVN, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=sb.env(), cwd=cwd,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                                  unlimited))
    status = wait_status(proc, 60)
    if status is None:
        proc.kill()
        proc.wait()
    check(status is not None and os.WIFSIGNALED(status) and os.WTERMSIG(status) == fatal,
          "root's process ends by %s: %r" % (fatal.name, status))
    check(status is not None and not os.WCOREDUMP(status), "without a core")
    eq(os.listdir(cwd), [], "no core in root's working folder")


def full_pipe():
    """A pipe no one reads, filled: (the end root writes to, what to close afterwards)."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return write_end, [read_end, write_end]


def terminal_on_hold():
    """A terminal whose output is suspended, as Ctrl-S does."""
    master, slave = os.openpty()
    termios.tcflow(slave, termios.TCOOFF)
    return slave, [master, slave]


def root_ends_whatever_its_output():
    """Root's standard output takes nothing (a full pipe no one reads, a terminal on hold)
    when the user's run writes and then waits in a tool: SIGTERM to root still reaches the
    run, which ends by it, and root's process ends by it within seconds."""
    for what, make_output in (("a full pipe", full_pipe), ("a terminal on hold",
                                                            terminal_on_hold)):
        sb = box()
        pids = os.path.join(sb.tmp, "pids")
        sb.stub("gsettings", "echo $PPID $$ > %s.new && mv %s.new %s\nexec sleep 60\n" % (
            pids, pids, pids))
        output, to_close = make_output()
        proc = subprocess.Popen([QVN, "stop"], stdout=output, stderr=subprocess.DEVNULL,
                                env=sb.env(), cwd=sb.root)
        tool = None
        try:
            wait_for(lambda: os.path.exists(pids), 30, "the user's run in its tool")
            with open(pids) as f:
                run, tool = (int(x) for x in f.read().split())
            proc.send_signal(signal.SIGTERM)
            status = wait_status(proc, 10)
            check(status is not None and os.WIFSIGNALED(status) and
                  os.WTERMSIG(status) == signal.SIGTERM,
                  "%s: root's process ends by SIGTERM within seconds: %r" % (what, status))
            check(wait_for(lambda: not pid_alive(run), 5), "%s: the user's run ended" % what)
        finally:
            if proc.returncode is None:
                proc.kill()
                proc.wait()
            if tool is not None and pid_alive(tool):
                os.kill(tool, signal.SIGKILL)
            for fd in to_close:
                os.close(fd)


def uninstall_with_a_closed_store(store):
    """Root's uninstall for the user's home, with the system CA folder closed to the user and
    the CA's copy inside: the copy cannot be checked, so nothing says it was removed, the
    output names it, and uninstall exits 1."""
    sb = box()
    with open(SYSTEM_FILE, "w") as f:
        f.write("copy")
    os.chmod(store, 0o700)
    try:
        r = as_root(sb, "uninstall", "--keep-data")
    finally:
        os.chmod(store, 0o755)
        os.remove(SYSTEM_FILE)
    eq(r.returncode, 1, "uninstall: %s" % r.stderr)
    check("removed (PAC cleared" not in r.stdout and "Uninstall complete." not in r.stdout,
          "nothing says the CA trust was removed: %r" % r.stdout)
    check("the CA may still be trusted system-wide: %s could not be checked (Permission denied "
          "(os error 13))" % SYSTEM_FILE in r.stderr, "the copy is named: %r" % r.stderr)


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
        nothing_of_roots_terminal()
        uninstall_with_roots_config_home()
        status_with_an_unreadable_store(store)
        no_keyring_or_umask_of_roots()
        no_core_of_roots()
        root_ends_whatever_its_output()
        uninstall_with_a_closed_store(store)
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
    if not os.path.exists(CERTUTIL) or not shutil.which("keyctl") or \
            not os.path.isdir(SYSTEM_DIR):
        print("skipped: needs certutil, keyctl and %s" % SYSTEM_DIR)
        return 77
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), "--inside"], timeout=170).returncode


if __name__ == "__main__":
    sys.exit(main())
