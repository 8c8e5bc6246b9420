"""The AppImage runtime on a small image: the variables AppRun gets (the identity of the
image the runtime opened among them), arguments and exit status passed through, the private
extraction directory gone after the run, a signal forwarded and one ignored at the start kept
ignored, a launcher's ignored SIGCHLD breaking no wait, --appimage-extract, the FUSE mount
where FUSE works (and no mount left by a squashfuse that fails after mounting), and a file
without an image."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402

RUNTIME = os.path.join(os.environ["QVN_BIN"], "qvn-appimage-runtime")

APPRUN = """#!/bin/sh
if [ "$1" = wait ]; then
  trap 'echo term > "$OWD/got-term"; exit 9' TERM
  while read -r key value; do
    if [ "$key" = SigIgn: ]; then echo "$value" > "$OWD/ignored"; fi
  done < /proc/$$/status
  echo $$ > "$OWD/apprun-pid"
  echo "$APPDIR" > "$OWD/appdir"
  while :; do sleep 0.05; done
fi
if [ "$1" = status ]; then
  while read -r key value; do
    if [ "$key" = SigIgn: ]; then echo "$value" > "$OWD/ignored"; fi
  done < /proc/$$/status
  sh -c 'exit 3'
  echo "inner $?" > "$OWD/inner"
  exit "$2"
fi
python3 - "$@" <<'PY'
import json, os, sys
d = os.environ["APPDIR"]
print(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(),
                  "env": {k: os.environ.get(k) for k in ("APPIMAGE", "APPDIR", "ARGV0", "OWD",
                                                         "QUORVEL_APPIMAGE_IDENTITY")},
                  "mode": oct(os.stat(d).st_mode & 0o777),
                  "mounted": any(l.split()[1] == d for l in open("/proc/mounts")),
                  "data": open(os.path.join(d, "usr/share/data.txt")).read()}))
PY
exit 7
"""

# TMPDIR below is writable by its owner alone, as the runtime requires.
os.umask(0o022)
root = tempfile.mkdtemp(prefix="qvn-runtime-")
try:
    appdir = os.path.join(root, "AppDir")
    os.makedirs(os.path.join(appdir, "usr/share"))
    with open(os.path.join(appdir, "AppRun"), "w") as f:
        f.write(APPRUN)
    os.chmod(os.path.join(appdir, "AppRun"), 0o755)
    with open(os.path.join(appdir, "usr/share/data.txt"), "w") as f:
        f.write("payload " * 50000)
    os.chmod(os.path.join(appdir, "usr/share/data.txt"), 0o640)
    os.symlink("usr/share/data.txt", os.path.join(appdir, "data-link"))
    image = os.path.join(root, "image.sqfs")
    subprocess.run(["mksquashfs", appdir, image, "-root-owned", "-noappend", "-comp", "zstd",
                    "-quiet"], check=True, stdout=subprocess.DEVNULL)
    app = os.path.join(root, "bin", "Test.AppImage")
    os.makedirs(os.path.dirname(app))
    with open(app, "wb") as out:
        for part in (RUNTIME, image):
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out)
    os.chmod(app, 0o755)
    tmp = os.path.join(root, "tmp")
    work = os.path.join(root, "work")
    os.makedirs(tmp)
    os.makedirs(work)
    # Without squashfuse on PATH the runtime extracts.
    nofuse = os.path.join(root, "nofuse-bin")
    os.makedirs(nofuse)
    for tool in ("sh", "sleep"):
        os.symlink(shutil.which(tool), os.path.join(nofuse, tool))
    os.symlink(os.path.realpath(sys.executable), os.path.join(nofuse, "python3"))
    # An identity inherited from the run that started this one is never passed on.
    base_env = {"TMPDIR": tmp, "LANG": "C.UTF-8", "QUORVEL_APPIMAGE_IDENTITY": "1:1"}

    def run(path_dir, *args):
        env = dict(base_env, PATH=path_dir)
        return subprocess.run([os.path.join("..", "bin", "Test.AppImage")] + list(args),
                              cwd=work, env=env, capture_output=True, text=True, timeout=60)

    def seen(r):
        try:
            return json.loads(r.stdout)
        except ValueError:
            print("AppRun said: %r %r" % (r.stdout[:500], r.stderr[:2000]))
            return {}

    modes = [("extracted", nofuse, False)]
    fuse_works = os.access("/dev/fuse", os.R_OK | os.W_OK) and shutil.which("squashfuse")
    if fuse_works:
        modes.append(("mounted", os.environ.get("PATH", "/usr/bin:/bin"), True))
    for what, path_dir, mounted in modes:
        r = run(path_dir, "one", "two words", "")
        got = seen(r)
        eq(r.returncode, 7, what + ": AppRun's exit status is the runtime's")
        eq(got.get("argv"), ["one", "two words", ""], what + ": the arguments")
        env = got.get("env", {})
        eq(env.get("APPIMAGE"), app, what + ": APPIMAGE is the image's absolute path")
        eq(env.get("QUORVEL_APPIMAGE_IDENTITY"), "%d:%d" % (os.stat(app).st_dev,
                                                            os.stat(app).st_ino),
           what + ": QUORVEL_APPIMAGE_IDENTITY is the image's device and inode")
        eq(env.get("ARGV0"), "../bin/Test.AppImage", what + ": ARGV0")
        eq(env.get("OWD"), work, what + ": OWD")
        eq(got.get("cwd"), work, what + ": AppRun runs in the caller's directory")
        check((env.get("APPDIR") or "").startswith(tmp + "/"), what + ": APPDIR in TMPDIR")
        check(got.get("data") == "payload " * 50000, what + ": a file's content")
        if not mounted:
            eq(got.get("mode"), "0o700", what + ": the private directory's mode")
        eq(got.get("mounted"), mounted, what + ": mounted or not")
        eq(os.listdir(tmp), [], what + ": nothing is left in TMPDIR")
    if not fuse_works:
        print("FUSE does not work here: the mounted case was skipped")
    else:
        # The mount helper starts with SIGPIPE at its default, though the runtime ignores it.
        recording = os.path.join(root, "recording-bin")
        os.makedirs(recording)
        helper = os.path.join(recording, "squashfuse")
        with open(helper, "w") as f:
            f.write("#!/bin/sh\nwhile read -r key value; do\n"
                    "  if [ \"$key\" = SigIgn: ]; then echo \"$value\" > %s; fi\n"
                    "done < /proc/$$/status\nexec %s \"$@\"\n"
                    % (os.path.join(root, "helper-ignored"), shutil.which("squashfuse")))
        os.chmod(helper, 0o755)
        r = run(recording + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "one")
        eq(seen(r).get("mounted"), True, "the recording mount helper mounted the image")
        with open(os.path.join(root, "helper-ignored")) as f:
            eq(int(f.read(), 16) & (1 << (signal.SIGPIPE - 1)), 0,
               "the mount helper does not inherit the runtime's ignored SIGPIPE")

    def start_waiting(path_dir, ignored=()):
        """The runtime started on AppRun's endless wait, with the signals `ignored` ignored as
        nohup or a script's background job leaves them; once AppRun waits."""
        for name in ("appdir", "got-term", "ignored", "apprun-pid"):
            if os.path.exists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))

        def ignore():
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        proc = subprocess.Popen([app, "wait"], cwd=work, env=dict(base_env, PATH=path_dir),
                                preexec_fn=ignore)
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(work, "appdir")) and time.monotonic() < deadline:
            time.sleep(0.05)
        return proc

    def read(name):
        with open(os.path.join(work, name)) as f:
            return f.read().strip()

    # A signal to the runtime reaches AppRun, and the directory still goes.
    proc = start_waiting(nofuse)
    proc.send_signal(signal.SIGTERM)
    eq(proc.wait(30), 9, "SIGTERM: AppRun's status after its trap")
    check(os.path.exists(os.path.join(work, "got-term")), "SIGTERM reached AppRun")
    eq(os.listdir(tmp), [], "SIGTERM: nothing is left in TMPDIR")

    # Started with SIGHUP and SIGINT ignored (nohup, a background job of a script): they stay
    # ignored in the runtime and in AppRun, which both outlive them; SIGTERM is still passed
    # on. Both when the image is unpacked and when it is mounted.
    for what, path_dir, mounted in modes:
        proc = start_waiting(path_dir, (signal.SIGHUP, signal.SIGINT))
        ignored = int(read("ignored"), 16)
        eq([bool(ignored & (1 << (number - 1))) for number in
            (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)],
           [True, True, False, False], what + ", HUP and INT ignored: AppRun's ignored signals")
        for pid in (proc.pid, int(read("apprun-pid"))):
            try:
                os.kill(pid, signal.SIGHUP)
                os.kill(pid, signal.SIGINT)
            except ProcessLookupError:
                pass  # ended by the first: the status below tells
        proc.send_signal(signal.SIGTERM)
        eq(proc.wait(30), 9, what + ", HUP and INT ignored: both outlived them, SIGTERM was "
           "passed on")
        check(os.path.exists(os.path.join(work, "got-term")),
              what + ", HUP and INT ignored: SIGTERM reached AppRun")
        eq(os.listdir(tmp), [], what + ", HUP and INT ignored: nothing is left in TMPDIR")

    # Started by a launcher that leaves SIGCHLD ignored (some language runtimes and supervisors
    # do), whose children the kernel would reap unasked: the runtime still learns how
    # squashfuse and AppRun ended, so AppRun's status comes back exactly, and nothing (no
    # mount, no squashfuse) is left behind. AppRun starts with SIGCHLD at its default, so the
    # waits of its own shell work too.
    def ignore_sigchld():
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)

    def squashfuse_serving():
        """The squashfuse processes that serve this test's image."""
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if os.path.basename(argv[0]) == b"squashfuse" and app.encode() in argv:
                found.append(int(entry))
        return found

    def mounts_below(top):
        with open("/proc/self/mountinfo") as f:
            return [line.split()[4] for line in f if line.split()[4].startswith(top + "/")]

    for what, path_dir, mounted in modes:
        for status in (0, 7):
            case = "%s, SIGCHLD ignored by the launcher, AppRun exits %d" % (what, status)
            for name in ("ignored", "inner"):
                if os.path.exists(os.path.join(work, name)):
                    os.remove(os.path.join(work, name))
            r = subprocess.run([app, "status", str(status)], cwd=work,
                               env=dict(base_env, PATH=path_dir), preexec_fn=ignore_sigchld,
                               capture_output=True, text=True, timeout=60)
            eq((r.returncode, r.stderr), (status, ""), case + ": the status and no message")
            if not os.path.exists(os.path.join(work, "inner")):
                check(False, case + ": AppRun ran", r.stderr)
            else:
                eq(read("inner"), "inner 3", case + ": AppRun's shell learns its child's status")
                eq(int(read("ignored"), 16) & (1 << (signal.SIGCHLD - 1)), 0,
                   case + ": AppRun starts with SIGCHLD at its default")
            eq(mounts_below(tmp), [], case + ": no mount is left")
            # squashfuse ends on its own once its file system is unmounted, which it may take
            # a moment to notice.
            deadline = time.monotonic() + 30
            while squashfuse_serving() and time.monotonic() < deadline:
                time.sleep(0.05)
            eq(squashfuse_serving(), [], case + ": no squashfuse is left")
            eq(os.listdir(tmp), [], case + ": nothing is left in TMPDIR")

    # A squashfuse that mounts the image and then fails: its mount is undone, and the image
    # is unpacked into the run's own directory instead of into the read-only mount.
    if fuse_works:
        failing = os.path.join(root, "failing-bin")
        os.makedirs(failing)
        with open(os.path.join(failing, "squashfuse"), "w") as f:
            f.write("#!/bin/sh\n%s \"$@\" || exit 2\nexit 1\n" % shutil.which("squashfuse"))
        os.chmod(os.path.join(failing, "squashfuse"), 0o755)
        r = run(failing + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "one")
        what = "squashfuse mounted and failed"
        eq(r.returncode, 7, what + ": AppRun's exit status: " + r.stderr)
        eq(seen(r).get("mounted"), False, what + ": the image was unpacked")
        eq(mounts_below(tmp), [], what + ": no mount is left")
        deadline = time.monotonic() + 30
        while squashfuse_serving() and time.monotonic() < deadline:
            time.sleep(0.05)
        eq(squashfuse_serving(), [], what + ": no squashfuse is left")
        eq(os.listdir(tmp), [], what + ": nothing is left in TMPDIR")

    # --appimage-extract writes squashfs-root/ with modes and links, over an earlier one.
    for attempt in ("first", "again"):
        r = run(nofuse, "--appimage-extract")
        eq(r.returncode, 0, attempt + ": --appimage-extract succeeds: " + r.stderr)
        out = os.path.join(work, "squashfs-root")
        check("squashfs-root/AppRun" in r.stdout.splitlines(), attempt + ": paths are listed")
        data = os.path.join(out, "usr/share/data.txt")
        eq(stat.S_IMODE(os.stat(data).st_mode), 0o640, attempt + ": a file's mode")
        eq(stat.S_IMODE(os.stat(os.path.join(out, "AppRun")).st_mode), 0o755,
           attempt + ": AppRun is executable")
        eq(os.readlink(os.path.join(out, "data-link")), "usr/share/data.txt",
           attempt + ": a symbolic link")

    # The runtime alone, or followed by something else, holds no image.
    for name, tail in (("bare", b""), ("not squashfs", b"junk" * 100)):
        bad = os.path.join(root, "bin", "bad")
        with open(bad, "wb") as out:
            with open(RUNTIME, "rb") as f:
                out.write(f.read() + tail)
        os.chmod(bad, 0o755)
        r = subprocess.run([bad], capture_output=True, text=True, env=dict(base_env, PATH=nofuse),
                           timeout=30)
        eq(r.returncode, 1, name + ": exit status")
        check("holds no SquashFS image" in r.stderr, name + ": the message: " + r.stderr)
finally:
    # A mount a failed run left behind goes before its folder.
    with open("/proc/self/mountinfo") as f:
        for point in [line.split()[4] for line in f if line.split()[4].startswith(root + "/")]:
            subprocess.run(["umount", "-l", point], capture_output=True)
    shutil.rmtree(root, ignore_errors=True)
finish()
