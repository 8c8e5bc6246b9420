"""`connect` where config.json cannot be written: a read-only or full file system, a folder
that cannot be written, a file or a dangling link where the folder goes, a quota reached.
Each must fail before the enrolment, so the fake Engine receives no claim and the one-time
token or approval is not spent. The file systems are made in a private mount namespace
(`unshare -m`, root only); a case that cannot be made here is skipped with a message."""
import json
import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_world import PROBE, World, check, eq, run_in_world  # noqa: E402
from connect import DASH, NOT_CONNECTED, enrol_requests, script  # noqa: E402

CONFIG = b'{"dashboard_url":"http://dash.test"}'
# Exit status of a set-up that could not make its case.
CANNOT = 77


def namespaces_work():
    if os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True)
    return probe.returncode == 0


def connect_after(world, setup, runner=(), path_first=None):
    """Runs `setup` (sh, with $STATE the state folder) in a private mount namespace, then
    `connect` in it, through `runner` when given. None when the set-up could not be made."""
    env = world.env(user=False)
    env["STATE"] = world.state
    if path_first:
        env["PATH"] = path_first + ":" + env["PATH"]
    # The set-up runs in a shell of its own, where `set -e` holds; its mounts stay in the
    # namespace.
    env["SETUP"] = "set -e\n" + setup
    sh = 'sh -c "$SETUP" || exit %d\nexec "$@"' % CANNOT
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", sh, "sh",
                           *runner, PROBE, "invoke", "connect"], env=env, capture_output=True,
                          timeout=60)
    if proc.returncode == CANNOT:
        return None
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def expect_not_enrolled(world, name, result, reason):
    rc, out, err = result
    check(rc == 1 and out.startswith("could not save config: ")
          and out.endswith(f" {DASH} this device was not enrolled\n") and reason in out,
          f"{name}: {out!r} {err[-2000:]!r}")
    eq(enrol_requests(world), [], f"{name}: no claim reached the service")


# Root passes any quota; without CAP_SYS_RESOURCE it is held to it like everyone.
NO_QUOTA_PASS = ["setpriv", "--bounding-set", "-sys_resource", "--inh-caps", "-sys_resource"]
def tmpfs(size, options="", config=CONFIG):
    """A set-up: a tmpfs over the state folder, with `config` as config.json in it."""
    return (f'mount -t tmpfs -o size={size},mode=0700{options} tmpfs "$STATE"\n'
            f"printf '%s' '{config.decode()}' > \"$STATE/config.json\"\n"
            'chmod 600 "$STATE/config.json"')


# Fills the state folder, only when it is a small file system of the test's own, and never
# with more than 4 MiB.
FILL = ('mountpoint -q "$STATE" && dd if=/dev/zero of="$STATE/filler" bs=4k count=1024 '
        '2>/dev/null')


# Set-ups in the namespace, what runs the probe there, and the reason connect must give.
MOUNT_CASES = [
    ("read-only file system",
     'mount --bind "$STATE" "$STATE"\nmount -o remount,bind,ro "$STATE"', (),
     "Read-only file system"),
    ("full file system",
     tmpfs("64k") + "\n" + FILL + " || true", (),
     "No space left on device"),
    # Immutable: not even root may add a file, and its mode is already 0700, so nothing
    # puts it right.
    ("folder that cannot be written",
     tmpfs("1m") + '\nchattr +i "$STATE"', (),
     "Operation not permitted"),
    ("quota reached",
     tmpfs("1m", ",usrquota,usrquota_block_hardlimit=16k") + "\n" +
     'mountpoint -q "$STATE"\n' + " ".join(NO_QUOTA_PASS) +
     ' dd if=/dev/zero of="$STATE/filler" bs=4k count=1024 2>/dev/null || true',
     NO_QUOTA_PASS, "Disk quota exceeded"),
]


def test_mounts(world):
    base = world.engine.url + "/api/v1"
    world.managed({"engine_url": base, "enrolment_token": "ET-1"})
    if not namespaces_work():
        print("SKIP: read-only, full, immutable and quota cases need root and a private mount "
              "namespace (unshare -m)", flush=True)
        return
    with open(world.config_path, "wb") as f:
        f.write(CONFIG)
    os.chmod(world.state, 0o700)
    for name, setup, runner, reason in MOUNT_CASES:
        script(world)
        result = connect_after(world, setup, runner)
        if result is None:
            print(f"SKIP: {name}: this system cannot make one here", flush=True)
            continue
        expect_not_enrolled(world, name, result, reason)
    eq(world.config_bytes(), CONFIG, "config.json outside the namespaces unchanged")
    world.managed(None)


def test_disk_fills_during_the_approval(world):
    """The browser way is checked again after the approval: the wait may take minutes."""
    if not namespaces_work():
        print("SKIP: the approval case needs root and a private mount namespace", flush=True)
        return
    world.managed(None)
    wrapper = os.path.join(world.dir, "filling-browser")
    os.makedirs(wrapper, exist_ok=True)
    with open(os.path.join(wrapper, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\n%s\nexec "%s" "$@"\n' % (FILL, os.path.join(world.bin, "xdg-open")))
    os.chmod(os.path.join(wrapper, "xdg-open"), 0o755)
    world.reset_browser()
    script(world)
    config = json.dumps({"base_url": world.engine.url + "/api/v1"}).encode()
    result = connect_after(world, tmpfs("64k", config=config), path_first=wrapper)
    check(result is not None, "a tmpfs can be mounted")
    if result is not None:
        expect_not_enrolled(world, "filled during the approval", result,
                            "No space left on device")
        eq([p["reply"] for p in world.browser_pages(2)][-1:], [NOT_CONNECTED],
           "the browser is told the device was not connected")


def test_no_folder_at_the_state_path(world):
    """A file or a dangling link where the folder goes is refused too, and left as it was."""
    base = world.engine.url + "/api/v1"
    world.managed({"engine_url": base, "enrolment_token": "ET-1"})
    shutil.rmtree(world.state)
    try:
        for name in ("file", "dangling link"):
            if name == "file":
                with open(world.state, "wb") as f:
                    f.write(CONFIG)
            else:
                os.symlink(os.path.join(world.dir, "gone", ".quorvel"), world.state)
            script(world)
            expect_not_enrolled(world, name, world.invoke("connect", user=False), "")
            if name == "file":
                check(stat.S_ISREG(os.lstat(world.state).st_mode), "the file stays")
            else:
                check(os.path.islink(world.state) and not os.path.exists(world.dir + "/gone"),
                      "the link stays dangling")
            os.remove(world.state)
    finally:
        if os.path.lexists(world.state):
            os.remove(world.state)
        os.makedirs(world.state, mode=0o700)
        world.managed(None)


def test_changed_mode_is_put_back_and_nothing_is_left(world):
    """A folder the user made 0500 is made 0700 again and the key saved; the trial file
    written before the claim is gone."""
    base = world.engine.url + "/api/v1"
    world.managed({"engine_url": base, "enrolment_token": "ET-1"})
    world.write_config(None)
    os.chmod(world.state, 0o500)
    script(world, {"status": 200, "body_json": {"api_key": "DK-1"}})
    rc, out, err = world.invoke("connect", user=False)
    eq(rc, 0, f"connected: {out!r} {err[-2000:]!r}")
    eq(len(enrol_requests(world)), 1, "one claim")
    eq(stat.S_IMODE(os.stat(world.state).st_mode), 0o700, "the folder is 0700 again")
    eq([n for n in os.listdir(world.state) if n.startswith("config.json")], ["config.json"],
       "no trial file left beside config.json")
    world.managed(None)


def main():
    run_in_world(World, (test_mounts, test_disk_fills_during_the_approval,
                         test_no_folder_at_the_state_path,
                         test_changed_mode_is_put_back_and_nothing_is_left))


if __name__ == "__main__":
    main()
