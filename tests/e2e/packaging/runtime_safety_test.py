"""The AppImage runtime under hostile images: images crafted here with mksquashfs (an entry
whose own name holds a "/", a link where a directory of the image goes, an earlier
squashfs-root holding a link) never change anything outside the target."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402

RUNTIME = os.path.join(os.environ["QVN_BIN"], "qvn-appimage-runtime")
REFUSED = "AppImage: the image holds an entry with an unusable name: "

APPRUN = """#!/bin/sh
if [ "$1" = wait ]; then
  echo "$APPDIR" > "$OWD/appdir-$2"
  while :; do sleep 0.05; done
fi
echo "ran from $APPDIR"
"""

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
    os.chmod(os.path.join(appdir, "AppRun"), 0o755)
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
    # the link, and the file below it lands in the target.
    app = make_image("linked-dir", {"lnkAAAAA": ("link", outside),
                                    "lnkBBBBB/profile.txt": b"from the image\n"},
                     [(b"lnkBBBBB", b"lnkAAAAA")])
    for mode, args in (("extract", ["--appimage-extract"]), ("run", [])):
        before = outside_the_targets()
        r = run(app, *args)
        eq(r.returncode, 0, "linked directory, %s mode: exit status: %s" % (mode, r.stderr))
        eq(outside_the_targets(), before, "linked directory, %s mode: nothing outside changed"
           % mode)
        eq(os.listdir(tmp), [], "linked directory, %s mode: nothing left in TMPDIR" % mode)
    placed = os.path.join(target, "lnkAAAAA")
    check(os.path.isdir(placed) and not os.path.islink(placed),
          "linked directory: a real directory in place of the link")
    check(os.path.isfile(os.path.join(placed, "profile.txt")),
          "linked directory: its file is in the target")
    shutil.rmtree(target)

    # An earlier squashfs-root whose usr is a link elsewhere: usr becomes a directory of its
    # own, and the programs land below it.
    app = make_image("plain", {"usr/bin/program": b"#!/bin/sh\n", "usr/share/data.txt": b"d\n"})
    elsewhere = os.path.join(root, "elsewhere")
    os.makedirs(os.path.join(elsewhere, "bin"))
    os.makedirs(target)
    os.symlink(elsewhere, os.path.join(target, "usr"))
    before = outside_the_targets()
    r = run(app, "--appimage-extract")
    eq(r.returncode, 0, "squashfs-root with a linked usr: exit status: " + r.stderr)
    eq(outside_the_targets(), before, "squashfs-root with a linked usr: nothing outside changed")
    usr = os.path.join(target, "usr")
    check(os.path.isdir(usr) and not os.path.islink(usr),
          "squashfs-root with a linked usr: usr is a directory again")
    check(os.path.isfile(os.path.join(usr, "bin/program")),
          "squashfs-root with a linked usr: the program is below it")
    shutil.rmtree(target)

finally:
    shutil.rmtree(root, ignore_errors=True)
finish()
