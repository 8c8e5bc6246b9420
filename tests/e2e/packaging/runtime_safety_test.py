"""The AppImage runtime under hostile images and unlucky runs: images crafted here with
mksquashfs (an entry whose own name holds a "/", a link where a directory of the image goes,
an earlier squashfs-root holding a link) never change anything outside the target; the
directory of a killed run is removed by the next start, and one a signal interrupts while it
is being extracted goes at once; an unusable TMPDIR (one another user can change, one the
runtime cannot list, one too long for AppRun's path or for the image's longest path among
them) falls back to /tmp and says so; in a user namespace that maps nobody no folder is
trusted and the run ends saying why; a noexec or full temporary folder is named. The start-up clean-up never removes anything
through a mount (one at a run directory's name, or below a finished run's directory), and
removes trees deeper than PATH_MAX with few descriptors. Preloaded hooks land the unlucky
moments: another start's clean-up between mkdtemp and the open of the fresh directory, a
signal right after AppRun was reaped. Every path and name the runtime prints is escaped."""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402

RUNTIME = os.path.join(os.environ["QVN_BIN"], "qvn-appimage-runtime")
HOOKS = os.path.join(os.environ["QVN_BIN"], "qvn_runtime_hooks.so")
REFUSED = "AppImage: the image holds an entry with an unusable name: "

APPRUN = """#!/bin/sh
if [ "$1" = exec ]; then
  exec "$APPDIR/$2"
fi
if [ "$1" = hold ]; then
  echo "$APPDIR" > "$OWD/appdir-$2"
  exec "$APPDIR/usr/bin/waiter" 600
fi
if [ "$1" = wait ]; then
  echo "$APPDIR" > "$OWD/appdir-$2"
  while :; do sleep 0.05; done
fi
echo "ran from $APPDIR"
echo "identity ${QUORVEL_APPIMAGE_IDENTITY:-none}"
"""

# The folders made here are writable by their owner alone, as the runtime requires of a
# temporary folder and of the folders above it.
os.umask(0o022)
root = tempfile.mkdtemp(prefix="qvn-runtime-safety-")


def tree(top, skip=()):
    """Every path below `top` (not below those in `skip`) with what it is: a link's target,
    a file's bytes, or a directory. Links are not followed."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if path in skip:
                continue
            if os.path.islink(path):
                seen[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                seen[path] = ("dir",)
            else:
                with open(path, "rb") as f:
                    seen[path] = ("file", f.read())
    return seen


def make_image(name, entries, patches=()):
    """An AppImage of our runtime and an image of `entries` (path -> bytes for a file,
    ("link", target) for a link), with each (old, new) byte string of `patches` replaced in
    the image. The image is left uncompressed so that entry names can be found and edited."""
    appdir = os.path.join(root, "src-" + name)
    os.makedirs(appdir)
    for path, what in dict({"AppRun": APPRUN.encode()}, **entries).items():
        full = os.path.join(appdir, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(what, tuple):
            os.symlink(what[1], full)
        else:
            with open(full, "wb") as f:
                f.write(what)
    for program in ["AppRun"] + [p for p in entries if p.startswith("usr/bin/")]:
        os.chmod(os.path.join(appdir, program), 0o755)
    image = os.path.join(root, name + ".sqfs")
    subprocess.run(["mksquashfs", appdir, image, "-root-owned", "-noappend", "-noI", "-noD",
                    "-noF", "-noX", "-quiet"], check=True, stdout=subprocess.DEVNULL)
    with open(image, "rb") as f:
        data = f.read()
    for old, new in patches:
        assert len(old) == len(new) and data.count(old) == 1, (name, old)
        data = data.replace(old, new)
    app = os.path.join(root, "apps", name + ".AppImage")
    os.makedirs(os.path.dirname(app), exist_ok=True)
    with open(RUNTIME, "rb") as f:
        runtime = f.read()
    with open(app, "wb") as f:
        f.write(runtime + data)
    os.chmod(app, 0o755)
    shutil.rmtree(appdir)
    os.remove(image)
    return app


try:
    tmp = os.path.join(root, "tmp")
    work = os.path.join(root, "work")
    outside = os.path.join(root, "outside")
    for d in (tmp, work, outside):
        os.makedirs(d)
    with open(os.path.join(outside, "profile.txt"), "w") as f:
        f.write("the user's own file\n")
    # Without squashfuse on PATH the runtime extracts.
    nofuse = os.path.join(root, "nofuse-bin")
    os.makedirs(nofuse)
    for tool in ("sh", "sleep"):
        os.symlink(shutil.which(tool), os.path.join(nofuse, tool))
    env = {"TMPDIR": tmp, "LANG": "C.UTF-8", "PATH": nofuse}
    target = os.path.join(work, "squashfs-root")

    def run(app, *args, **kw):
        return subprocess.run([app] + list(args), cwd=work, env=dict(env, **kw),
                              capture_output=True, text=True, timeout=60)

    def outside_the_targets():
        return tree(root, skip=(target, tmp, os.path.join(root, "apps")))

    # Mounts are made in a private mount namespace, so that none reaches the machine.
    # Only as root: in a user namespace of another user root's folders (/tmp among them)
    # belong to nobody the namespace knows, and the runtime refuses them as temporary folders.
    namespace = [shutil.which("unshare"), "-m", "--propagation", "private"]
    mount = shutil.which("mount")
    can_mount = os.geteuid() == 0 and subprocess.run(
        namespace + [mount, "-t", "tmpfs", "tmpfs", work], capture_output=True).returncode == 0

    def in_namespace(script, *args, **kw):
        """Runs the shell `script` with `args` in a private mount namespace; its output."""
        return subprocess.run(namespace + ["/bin/sh", "-c", script, "sh"] + list(args),
                              cwd=work, env=dict(env, **kw), capture_output=True, text=True,
                              timeout=120)

    # Entries whose own name is unusable: refused in both modes, nothing written through
    # the link that precedes them, and in run mode nothing left in TMPDIR.
    refused = [
        ("slash", {"h": ("link", outside), "hXprofile.txt": b"overwritten\n"},
         [(b"hXprofile.txt", b"h/profile.txt")], "h/profile.txt"),
        ("control", {"escXQname": b"x"}, [(b"escXQname", b"e/\x1b\\names")],
         "e/\\x1b\\x5cnames"),
    ]
    for name, entries, patches, shown in refused:
        app = make_image(name, entries, patches)
        for mode, args in (("extract", ["--appimage-extract"]), ("run", [])):
            before = outside_the_targets()
            r = run(app, *args)
            eq(r.returncode, 1, "%s, %s mode: exit status" % (name, mode))
            check(REFUSED + shown + "\n" in r.stderr, "%s, %s mode: the message" % (name, mode),
                  r.stderr)
            check("ran from" not in r.stdout, "%s, %s mode: AppRun did not run" % (name, mode))
            eq(outside_the_targets(), before, "%s, %s mode: nothing outside changed" % (name, mode))
            eq(os.listdir(tmp), [], "%s, %s mode: nothing left in TMPDIR" % (name, mode))
            shutil.rmtree(target, ignore_errors=True)

    # A link that an image lists before a directory of the same name: the directory replaces
    # the link, and the file below it lands in the target. And an earlier squashfs-root whose
    # usr is a link elsewhere: usr becomes a directory of its own, with the programs below
    # it. Each with openat2, and with the walk of descriptors that stands in for it where
    # the kernel lacks it.
    linked_dir = make_image("linked-dir", {"lnkAAAAA": ("link", outside),
                                           "lnkBBBBB/profile.txt": b"from the image\n"},
                            [(b"lnkBBBBB", b"lnkAAAAA")])
    with open(shutil.which("sleep"), "rb") as f:
        waiter = f.read()
    app = make_image("plain", {"usr/bin/program": b"#!/bin/sh\n", "usr/share/data.txt": b"d\n",
                               "usr/bin/waiter": waiter})
    elsewhere = os.path.join(root, "elsewhere")
    os.makedirs(os.path.join(elsewhere, "bin"))
    mark = os.path.join(root, "apps", "openat2-refused")
    resolvers = [("openat2", {}),
                 ("walk", {"LD_PRELOAD": os.path.join(os.environ["QVN_BIN"], "qvn_no_openat2.so"),
                           "QVN_NO_OPENAT2_MARK": mark})]
    for resolver, extra in resolvers:
        for mode, args in (("extract", ["--appimage-extract"]), ("run", [])):
            what = "linked directory, %s mode, %s" % (mode, resolver)
            before = outside_the_targets()
            r = run(linked_dir, *args, **extra)
            eq(r.returncode, 0, "%s: exit status: %s" % (what, r.stderr))
            eq(outside_the_targets(), before, what + ": nothing outside changed")
            eq(os.listdir(tmp), [], what + ": nothing left in TMPDIR")
        placed = os.path.join(target, "lnkAAAAA")
        check(os.path.isdir(placed) and not os.path.islink(placed),
              "linked directory, %s: a real directory in place of the link" % resolver)
        check(os.path.isfile(os.path.join(placed, "profile.txt")),
              "linked directory, %s: its file is in the target" % resolver)
        shutil.rmtree(target)

        what = "squashfs-root with a linked usr, " + resolver
        os.makedirs(target)
        os.symlink(elsewhere, os.path.join(target, "usr"))
        before = outside_the_targets()
        r = run(app, "--appimage-extract", **extra)
        eq(r.returncode, 0, what + ": exit status: " + r.stderr)
        eq(outside_the_targets(), before, what + ": nothing outside changed")
        usr = os.path.join(target, "usr")
        check(os.path.isdir(usr) and not os.path.islink(usr), what + ": usr is a directory again")
        check(os.path.isfile(os.path.join(usr, "bin/program")),
              what + ": the program is below it")
        shutil.rmtree(target)
        if extra:
            check(os.path.exists(mark), what + ": openat2 was tried and refused")
            os.remove(mark)

    # --appimage-extract lists each entry's path with its control bytes (and backslashes)
    # escaped, as the refusal does, so that no name drives the terminal.
    shown = make_image("shown", {"usr/ctlAAAAAA": b"x"},
                       [(b"ctlAAAAAA", b"c\x1b[2J\x07\\a\x7f")])
    r = run(shown, "--appimage-extract")
    eq(r.returncode, 0, "control bytes in a name: exit status: " + r.stderr)
    check("squashfs-root/usr/c\\x1b[2J\\x07\\x5ca\\x7f\n" in r.stdout,
          "control bytes in a name: listed escaped", r.stdout)
    check(not any(c in r.stdout for c in "\x1b\x07\x7f"),
          "control bytes in a name: none reaches the output", repr(r.stdout))
    check(os.path.isfile(os.path.join(target, "usr", "c\x1b[2J\x07\\a\x7f")),
          "control bytes in a name: the file has its own name")
    shutil.rmtree(target)

    # An earlier squashfs-root that is a symbolic link is refused, and said to be one.
    os.symlink(elsewhere, target)
    before = outside_the_targets()
    r = run(app, "--appimage-extract")
    eq(r.returncode, 1, "squashfs-root is a link: exit status")
    eq(r.stderr, "AppImage: cannot extract into squashfs-root: it is a symbolic link, not a "
       "folder; remove or rename it, then extract again\n", "squashfs-root is a link: the message")
    eq(outside_the_targets(), before, "squashfs-root is a link: nothing outside changed")
    os.remove(target)

    def start_waiting(app, tag, mode="wait"):
        marker = os.path.join(work, "appdir-" + tag)
        proc = subprocess.Popen([app, mode, tag], cwd=work, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(marker) as f:
            appdir = f.read().strip()
        os.remove(marker)
        return proc, appdir

    def children(pid):
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if entry.isdigit() and int(fields[1]) == pid:
                found.append(int(entry))
        return found

    def end(proc):
        for child in children(proc.pid):
            os.kill(child, signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
        proc.wait(30)

    # A run killed outright leaves its directory; the next start removes it, and leaves the
    # directory of a run still going, another user's, and a planted link alone.
    killed, killed_dir = start_waiting(app, "killed")
    apprun = children(killed.pid)
    killed.kill()
    killed.wait(30)
    for pid in apprun:
        os.kill(pid, signal.SIGKILL)
    check(os.path.isdir(killed_dir), "SIGKILL: the killed run's directory is left at first")
    live, live_dir = start_waiting(app, "live")
    planted = os.path.join(tmp, ".mount_Quorvel-LINKED")
    os.symlink(outside, planted)
    others = None
    if os.geteuid() == 0:
        others = os.path.join(tmp, ".mount_Quorvel-OTHERS")
        os.makedirs(os.path.join(others, "usr"))
        os.chown(others, 4242, 4242)
    # Runtimes before the lock named their directories without the dash: one of them may be
    # a live run of an older copy.
    older = os.path.join(tmp, ".mount_QuorvelOLDER1")
    os.makedirs(os.path.join(older, "usr"))
    before = outside_the_targets()
    r = run(app)
    eq(r.returncode, 0, "after SIGKILL: the next run: " + r.stderr)
    check(not os.path.exists(killed_dir), "after SIGKILL: the next start removed the directory")
    check(os.path.isdir(os.path.join(live_dir, "usr")), "a live run's directory is kept")
    check(os.path.islink(planted), "a planted link is not removed")
    check(os.path.isdir(older), "an older runtime's directory (no lock, no dash) is kept")
    if others:
        check(os.path.isdir(os.path.join(others, "usr")), "another user's directory is kept")
        shutil.rmtree(others)
    eq(outside_the_targets(), before, "after SIGKILL: nothing outside changed")
    os.remove(planted)
    shutil.rmtree(older)
    live.send_signal(signal.SIGTERM)
    live.wait(30)
    eq(os.listdir(tmp), [], "after SIGKILL: nothing is left in TMPDIR")

    # A runtime killed on its own leaves AppRun's program running from its directory: the
    # directory stays while the program runs, and goes at the start after it ended.
    orphaned, orphan_dir = start_waiting(app, "orphan", "hold")
    program = children(orphaned.pid)
    orphaned.kill()
    orphaned.wait(30)
    r = run(app)
    eq(r.returncode, 0, "killed alone: the next run: " + r.stderr)
    check(os.path.isfile(os.path.join(orphan_dir, "usr/bin/waiter")),
          "killed alone: the directory stays while its program runs")
    for pid in program:
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while any(os.path.exists("/proc/%d" % pid) for pid in program) and \
            time.monotonic() < deadline:
        time.sleep(0.02)
    r = run(app)
    eq(r.returncode, 0, "killed alone, program ended: the next run: " + r.stderr)
    eq(os.listdir(tmp), [], "killed alone, program ended: the directory is removed")

    # The start-up clean-up never removes anything through a mount: not what is bound at a
    # run directory's name (the same file system: the same device number), and not what is
    # mounted below a finished run's directory, which goes but for the way to the mounts.
    bound = os.path.join(root, "bound")
    nested = os.path.join(root, "nested")
    for d in (bound, nested):
        os.makedirs(d)
        with open(os.path.join(d, "keep.txt"), "w") as f:
            f.write("mounted elsewhere\n")
    bound_run = os.path.join(tmp, ".mount_Quorvel-BOUND1")
    finished = os.path.join(tmp, ".mount_Quorvel-NESTED")
    os.makedirs(bound_run)
    for d in ("usr/bound", "usr/share/tmpfs"):
        os.makedirs(os.path.join(finished, d))
    with open(os.path.join(finished, "usr/data.txt"), "w") as f:
        f.write("left by a killed run\n")
    if not can_mount:
        print("no private mount namespace here: the clean-up under mounts was skipped")
    else:
        r = in_namespace(
            '"$1" --bind "$2" "$3" && "$1" --bind "$4" "$5/usr/bound" && '
            '"$1" -t tmpfs tmpfs "$5/usr/share/tmpfs" && echo x > "$5/usr/share/tmpfs/keep.txt" '
            '&& "$6"; echo "status $?"; test -f "$5/usr/share/tmpfs/keep.txt" && echo "tmpfs kept"',
            mount, bound, bound_run, nested, finished, app)
        check("ran from %s/.mount_Quorvel-" % tmp in r.stdout and "status 0\n" in r.stdout,
              "mounts in TMPDIR: the run works", r.stdout + r.stderr)
        for d in (bound, nested):
            check(os.path.isfile(os.path.join(d, "keep.txt")),
                  "mounts in TMPDIR: nothing removed through the mount at " + d)
        check("tmpfs kept" in r.stdout, "mounts in TMPDIR: the nested tmpfs is kept", r.stdout)
        check(not os.path.exists(os.path.join(finished, "usr/data.txt")),
              "mounts in TMPDIR: the finished run's own files are removed")
    shutil.rmtree(finished)
    os.rmdir(bound_run)
    eq(os.listdir(tmp), [], "mounts in TMPDIR: nothing else is left")

    # Trees whose absolute path is longer than PATH_MAX: a killed run's directory made deep
    # here (with links out of it), removed by the next start with few descriptors to spare.
    # An image with such a deep tree is never unpacked under a TMPDIR that leaves no room for
    # it: it goes to /tmp, where its directory is removed once an entry is refused.
    deep = os.path.join(tmp, ".mount_Quorvel-DEEP01")
    os.makedirs(deep)
    fd = os.open(deep, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(2000):
        name = "d" * 200 if level < 30 else "d"
        if level % 500 == 0:
            os.symlink(outside, "out", dir_fd=fd)
            os.close(os.open("file", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.symlink(outside, "out", dir_fd=fd)
    os.close(fd)
    before = outside_the_targets()
    r = subprocess.run([app], cwd=work, env=env, capture_output=True, text=True, timeout=120,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16)))
    eq(r.returncode, 0, "deep killed run: the next run: " + r.stderr)
    check(not os.path.exists(deep), "deep killed run: its directory is removed")
    eq(outside_the_targets(), before, "deep killed run: nothing outside changed")

    long_tmp = os.path.join(root, "long", *["t" * 200] * 9)
    os.makedirs(long_tmp)
    deep_image = make_image("deep", {os.path.join("deepdir", *["d" * 200] * 12, "file"): b"x",
                                     "zzzXname": b"y"}, [(b"zzzXname", b"zzz/name")])
    r = run(deep_image, TMPDIR=long_tmp)
    eq(r.returncode, 1, "deep refused image: exit status")
    eq(r.stderr, "AppImage: cannot make a temporary directory in %s: its path is too long for "
       "the run's files; using /tmp\n%szzz/name\n" % (long_tmp, REFUSED),
       "deep refused image: the messages")
    eq(os.listdir(long_tmp), [], "deep refused image: nothing was made in the long TMPDIR")

    # Another start's clean-up removes this start's fresh directory between mkdtemp and its
    # open (the hook holds this start there meanwhile): this start makes another one in the
    # same folder. And the image file swapped meanwhile: AppRun is told the identity of the
    # file the runtime opened, not of the one at the path now.
    hold = os.path.join(root, "hold")
    os.makedirs(hold)
    identity = "%d:%d" % (os.stat(app).st_dev, os.stat(app).st_ino)
    held = subprocess.Popen([app], cwd=work, env=dict(env, LD_PRELOAD=HOOKS,
                                                      QVN_HOOK_MKDTEMP_DIR=hold),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(hold, "made")) and time.monotonic() < deadline:
        time.sleep(0.02)
    with open(os.path.join(hold, "made")) as f:
        fresh = f.read()
    r = run(app)
    eq(r.returncode, 0, "swept between mkdtemp and open: the other start: " + r.stderr)
    check(not os.path.exists(fresh), "swept between mkdtemp and open: the other start swept it")
    shutil.copy2(app, app + ".new")
    os.replace(app + ".new", app)
    with open(os.path.join(hold, "go"), "w"):
        pass
    out, err = held.communicate(timeout=60)
    eq(held.returncode, 0, "swept between mkdtemp and open: exit status: " + err)
    check("ran from %s/.mount_Quorvel-" % tmp in out,
          "swept between mkdtemp and open: the run stays in TMPDIR", out)
    eq(err, "", "swept between mkdtemp and open: nothing said")
    check("identity %s\n" % identity in out,
          "image swapped while unpacking: AppRun gets the opened file's identity", out)
    now = os.stat(app)
    check("identity %d:%d\n" % (now.st_dev, now.st_ino) in run(app).stdout,
          "a plain run: AppRun gets the image's identity")

    # A signal that comes right after AppRun was reaped is not passed on to its pid, which
    # may belong to another process by then.
    mark = os.path.join(root, "reaped-pid-signalled")
    r = run(app, LD_PRELOAD=HOOKS, QVN_HOOK_REAP_MARK=mark)
    eq(r.returncode, 0, "signal after the reap: exit status: " + r.stderr)
    check("ran from" in r.stdout, "signal after the reap: AppRun ran")
    check(not os.path.exists(mark), "signal after the reap: no signal sent to the reaped pid")
    eq(os.listdir(tmp), [], "after the hooks: nothing is left in TMPDIR")

    # A signal while the image is being extracted: the partial directory goes at once, and
    # AppRun never starts. The runtime is stopped as soon as its directory appears, so that
    # the signal lands in the middle of the extraction.
    big = make_image("big", {"usr/share/big.bin": b"\0" * (48 << 20)})
    landed = False
    for attempt in range(5):
        proc = subprocess.Popen([big, "wait", "big"], cwd=work, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not os.listdir(tmp) and proc.poll() is None and time.monotonic() < deadline:
            pass
        os.kill(proc.pid, signal.SIGSTOP)
        if children(proc.pid):
            os.kill(proc.pid, signal.SIGCONT)
            end(proc)
            shutil.rmtree(tmp)
            os.makedirs(tmp)
            continue
        landed = True
        os.kill(proc.pid, signal.SIGTERM)
        os.kill(proc.pid, signal.SIGCONT)
        status = proc.wait(30)
        eq(status, 128 + signal.SIGTERM, "SIGTERM while extracting: the exit status")
        eq(os.listdir(tmp), [], "SIGTERM while extracting: the partial directory is removed")
        check(not os.path.exists(os.path.join(work, "appdir-big")),
              "SIGTERM while extracting: AppRun did not start")
        break
    check(landed, "SIGTERM while extracting: the signal never landed during the extraction")

    # An unusable TMPDIR: the run goes to /tmp instead, and says so in one line.
    not_a_folder = os.path.join(root, "a-file")
    with open(not_a_folder, "w") as f:
        f.write("x")

    def folder_of_length(name, length):
        """A folder made below the test's root whose path is `length` characters long."""
        path = os.path.join(root, name)
        while length - len(path) > 101:
            path += "/" + "l" * 100
        if length - len(path) == 1:
            path = path[:-1]
        path += "/" + "l" * (length - len(path) - 1)
        os.makedirs(path)
        assert len(path) == length
        return path

    # A TMPDIR of 4,070 characters holds the run's directory but not AppRun's path in it: it
    # is refused before anything is unpacked there.
    too_long = folder_of_length("too-long", 4070)
    unusable = [("missing", os.path.join(root, "missing"), "No such file or directory"),
                ("a file", not_a_folder, "Not a directory"),
                ("relative", "relative/tmp", "not an absolute path"),
                ("4,070 characters", too_long, "its path is too long for the run's files")]
    if os.geteuid() != 0:
        locked = os.path.join(root, "locked")
        os.makedirs(locked, 0o500)
        unusable.append(("not writable", locked, "Permission denied"))
    for what, folder, why in unusable:
        r = run(app, TMPDIR=folder)
        eq(r.returncode, 0, "%s TMPDIR: the run works: %s" % (what, r.stderr))
        check("ran from /tmp/.mount_Quorvel-" in r.stdout, what + " TMPDIR: /tmp is used", r.stdout)
        eq(r.stderr, "AppImage: cannot make a temporary directory in %s: %s; using /tmp\n"
           % (folder, why), what + " TMPDIR: the message")
    eq(os.listdir(too_long), [], "4,070 characters TMPDIR: nothing was made in it")

    # A TMPDIR of 4,000 characters leaves room for AppRun's path but not for the longest path
    # of this image, a program of 128 characters that AppRun starts: the folder is refused
    # before the image is unpacked or mounted there, and the program runs from /tmp.
    inner = "usr/bin/" + "p" * 120
    long_inner = make_image("long-inner", {inner: b'#!/bin/sh\necho "program ran from $APPDIR"\n'})
    no_room = folder_of_length("no-room", 4000)
    inner_modes = [("unpacked", env["PATH"])]
    if os.access("/dev/fuse", os.R_OK | os.W_OK) and shutil.which("squashfuse"):
        inner_modes.append(("mounted", os.environ.get("PATH", "/usr/bin:/bin")))
    else:
        print("FUSE does not work here: the mounted image with a long path was skipped")
    for mode, path in inner_modes:
        what = "room for AppRun but not for the image's longest path, %s" % mode
        r = run(long_inner, "exec", inner, TMPDIR=no_room, PATH=path)
        eq((r.returncode, r.stderr), (0, "AppImage: cannot make a temporary directory in %s: "
                                          "its path is too long for the run's files; using /tmp\n"
                                          % no_room), what + ": the run and the message")
        check("program ran from /tmp/.mount_Quorvel-" in r.stdout, what + ": /tmp is used",
              r.stdout)
        eq(os.listdir(no_room), [], what + ": nothing was made in TMPDIR")

    # Nothing the runtime prints is raw: the image's own path, with and without
    # --appimage-extract, and TMPDIR (the run folder and a full folder are named escaped
    # further down).
    marked = os.path.join(root, "apps", "Quorvel\x1b]0;owned\x07\\.AppImage")
    shutil.copy(RUNTIME, marked)
    escaped = os.path.join(root, "apps", "Quorvel\\x1b]0;owned\\x07\\x5c.AppImage")
    for args in ([], ["--appimage-extract"]):
        r = run(marked, *args)
        eq((r.returncode, r.stderr),
           (1, "AppImage: this file holds no SquashFS image after its runtime: %s\n" % escaped),
           "an image path with an escape sequence, %s: the message" % (args or "run"))
    r = run(app, TMPDIR=os.path.join(root, "tmp\x1b[31m"))
    eq(r.stderr, "AppImage: cannot make a temporary directory in %s/tmp\\x1b[31m: No such file "
       "or directory; using /tmp\n" % root, "a TMPDIR with an escape sequence: the message")

    # A temporary folder another user can change is refused: that user could rename the fresh
    # run directory and put one of theirs in its place, whose AppRun the run would start. So is
    # one the runtime cannot list, where a killed run's directory would stay for good. A link
    # counts for where it leads: the folders checked are those above the folder reached. As
    # root, the runtime runs as another user, so that a 0300 folder is one it cannot read.
    setpriv = shutil.which("setpriv")
    runner = os.geteuid()
    as_runner = []
    if runner == 0 and setpriv:
        runner = 4242
        as_runner = [setpriv, "--reuid=4242", "--regid=4242", "--clear-groups"]
    elif runner == 0:
        print("no setpriv here: the temporary folders are tried as root, the 0300 one skipped")
    os.chmod(root, 0o755)
    users = os.path.join(root, "users")
    os.makedirs(users)
    user_app = os.path.join(users, "Quorvel.AppImage")
    shutil.copy(app, user_app)

    def folder(name, mode, owner=None):
        path = os.path.join(users, name)
        os.makedirs(path, exist_ok=True)
        if owner is not None:
            os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def as_link(name, to):
        path = os.path.join(users, name)
        os.symlink(to, path)
        return path

    shared = folder("shared", 0o777)
    below_shared = folder("shared/mine", 0o700, runner)
    own = folder("own", 0o700, runner)
    changeable = [
        ("0777", folder("open", 0o777), "another user can change it"),
        ("group-writable", folder("group", 0o770, runner), "another user can change it"),
        ("below a 0777 folder", below_shared,
         "another user can change %s, a folder above it" % shared),
        ("a link to below a 0777 folder", as_link("to-shared", below_shared),
         "another user can change %s, a folder above it" % shared),
    ]
    if os.geteuid() == 0:
        changeable.append(("another user's sticky folder", folder("sticky", 0o1777, 4343),
                           "another user can change it"))
    if runner != 0:
        changeable.append(("0300", folder("unlisted", 0o300, runner), "Permission denied"))
    # A sticky folder of root's, as /tmp is (the test's own when it is not root).
    sticky = folder("sticky-root", 0o1777, 0 if os.geteuid() == 0 else None)
    usable = [("its own", own, own), ("a sticky", sticky, sticky),
              ("a link in a 0777 folder to its own", as_link("shared/to-own", own), own)]

    def run_as_runner(tmpdir):
        return subprocess.run(as_runner + [user_app], cwd=users, env=dict(env, TMPDIR=tmpdir),
                              capture_output=True, text=True, timeout=60)

    for what, tmpdir, why in changeable:
        r = run_as_runner(tmpdir)
        eq(r.returncode, 0, "%s TMPDIR: the run works: %s" % (what, r.stderr))
        check("ran from /tmp/.mount_Quorvel-" in r.stdout, what + " TMPDIR: /tmp is used",
              r.stdout)
        eq(r.stderr, "AppImage: cannot make a temporary directory in %s: %s; using /tmp\n"
           % (tmpdir, why), what + " TMPDIR: the message")
        if not os.access(tmpdir, os.R_OK):
            os.chmod(tmpdir, 0o700)
        eq(os.listdir(tmpdir), [], what + " TMPDIR: nothing was made in it")
    for what, tmpdir, real in usable:
        r = run_as_runner(tmpdir)
        eq((r.returncode, r.stderr), (0, ""), what + " TMPDIR: the run works")
        check("ran from %s/.mount_Quorvel-" % real in r.stdout, what + " TMPDIR: it is used",
              r.stdout)
        eq(os.listdir(real), [], what + " TMPDIR: nothing is left in it")

    # In a user namespace that maps nobody (unshare -U alone), the run's own id and the owner
    # of every folder (another user's sticky one, /tmp) read as the overflow id: no folder can
    # be told apart from another user's, so the run ends with one sentence and unpacks nothing.
    # As root, the run is another user's and the sticky folder a third user's.
    unshare = shutil.which("unshare")
    unmapped = None
    if unshare:
        unmapped = subprocess.run(as_runner + [unshare, "-U", shutil.which("id"), "-u"],
                                  capture_output=True, text=True, env=env)
    if unmapped is None or unmapped.returncode != 0:
        print("no user namespace can be made here: the run in a namespace that maps nobody was "
              "skipped")
    else:
        with open("/proc/sys/kernel/overflowuid") as f:
            overflow = f.read().strip()
        eq(unmapped.stdout.strip(), overflow, "in the namespace: the run's id is the overflow id")
        theirs = os.path.join(users, "sticky") if os.geteuid() == 0 else sticky
        r = subprocess.run(as_runner + [unshare, "-U", user_app], cwd=users,
                           env=dict(env, TMPDIR=theirs), capture_output=True, text=True,
                           timeout=60)
        eq((r.returncode, r.stdout, r.stderr),
           (1, "", "AppImage: cannot make a temporary directory: this user namespace does not map "
            "your user (you run as the overflow id %s), so no folder can be told apart from "
            "another user's; start the AppImage outside the namespace or with your user "
            "mapped\n" % overflow), "a namespace that maps nobody: the run ends and says why")
        eq(os.listdir(theirs), [], "a namespace that maps nobody: nothing was made in TMPDIR")

    # In a private mount namespace: a noexec TMPDIR is named as such, and with /tmp unusable
    # too each folder is named with its reason.
    noexec = os.path.join(root, "noexec\x1b[2J")
    os.makedirs(noexec)
    # /tmp is made read-only by binding it onto itself, so that this test's own files in it
    # stay where they are.
    script = ('"$4" -t tmpfs -o noexec tmpfs "$1" && "$3" 2>&1; echo "status $?";'
              '"$4" --bind /tmp /tmp && "$4" -o remount,bind,ro /tmp && '
              'TMPDIR="$2" "$3" 2>&1; echo "status $?"')
    if not can_mount:
        print("no private mount namespace here: the noexec and read-only cases were skipped")
    else:
        r = subprocess.run(namespace + ["/bin/sh", "-c", script, "sh", noexec, not_a_folder, app,
                                        mount],
                           cwd=work, env=dict(env, TMPDIR=noexec),
                           capture_output=True, text=True, timeout=60)
        outputs = r.stdout.split("status ")
        eq(len(outputs), 3, "namespace script: both runs happened: %r %r" % (r.stdout, r.stderr))
        if len(outputs) == 3:
            eq(outputs[0], "AppImage: cannot start AppRun from %s/noexec\\x1b[2J: its file "
               "system does not allow running programs; set TMPDIR to another folder\n" % root,
               "noexec TMPDIR: the message, escaped")
            check(outputs[1].startswith("1\n"), "noexec TMPDIR: exit status 1", outputs[1])
            eq(outputs[1][2:], "AppImage: cannot make a temporary directory in %s: Not a "
               "directory\nAppImage: cannot make a temporary directory in /tmp: Read-only "
               "file system\n" % not_a_folder, "no usable folder: the message")
            check(outputs[2].startswith("1"), "no usable folder: exit status 1", outputs[2])

        # A read-only TMPDIR is named as the unusable folder; a full one is named as full.
        full = os.path.join(root, "full\x07")
        os.makedirs(full)
        r = in_namespace('"$1" -t tmpfs -o ro tmpfs "$2" && "$3" 2>&1; echo "status $?"; '
                         '"$1" -t tmpfs -o size=1m tmpfs "$2" && TMPDIR="$2" "$4" 2>&1; '
                         'echo "status $?"; ls -A "$2"', mount, full, app, big, TMPDIR=full)
        outputs = r.stdout.split("status ")
        eq(len(outputs), 3, "read-only and full TMPDIR: both runs happened: %r %r"
           % (r.stdout, r.stderr))
        if len(outputs) == 3:
            check(outputs[0].startswith("AppImage: cannot make a temporary directory in %s/"
                                        "full\\x07: Read-only file system; using /tmp\nran "
                                        "from /tmp/" % root), "read-only TMPDIR: the message",
                  outputs[0])
            check(outputs[1].startswith("0\n"), "read-only TMPDIR: the run works", outputs[1])
            check("AppImage: the temporary folder %s/full\\x07 is full; free some space there "
                  "or set TMPDIR to another folder\n" % root in outputs[1],
                  "full TMPDIR: the message, escaped", outputs[1])
            eq(outputs[2], "1\n", "full TMPDIR: exit status 1, nothing left in it")
finally:
    # rm copes with trees deeper than PATH_MAX, left if the runtime did not remove them.
    subprocess.run(["rm", "-rf", root])
finish()
