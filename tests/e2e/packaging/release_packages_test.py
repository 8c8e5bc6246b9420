"""The packages of the Release build, made by scripts/package, checked without installing
anything: the Debian package's control data and file list, lintian without an error, the
desktop entry valid and naming the installed icon; the package extracted into a temporary
root runs `qvnimbrel --version`, and the shell, launched through its desktop entry, finds
the agent beside it and turns protection on (re-armed from the switch file) against a
stand-in Engine. The AppImage starts the shell window (whose class the desktop entry names)
on a fresh machine and --appimage-extract writes squashfs-root/. Both programs and the
AppImage runtime are hardened, and the package carries its md5sums. Binds this user's agent
ports."""

import hashlib
import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
from package_world import BUILD, PACKAGES, SOURCE, DesktopHome, keyfile  # noqa
from checks import check, eq, finish  # noqa: E402
from fake_engine import FakeEngine  # noqa: E402
from shell_harness import PROBE, ShellEnv, run_under_display, slow, wait_for  # noqa: E402
from sandbox import exe_pids, listening, ports_of, terminate  # noqa: E402

run_under_display()

out = os.path.join(PACKAGES, "release")
r = subprocess.run([os.path.join(SOURCE, "scripts", "package"), "--build", BUILD, "--out", out],
                   capture_output=True, text=True, timeout=300)
if r.returncode != 0:
    print(r.stdout + r.stderr)
    sys.exit(1)
deb = os.path.join(out, "quorvel-nimbrel_0.8.2_amd64.deb")
appimage = os.path.join(out, "Quorvel_0.8.2_amd64.AppImage")
ICON = "com.quorvel.Nimbrel"
DESKTOP = "usr/share/applications/com.quorvel.Nimbrel.desktop"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)


# Control data and files.
info = run(["dpkg-deb", "--field", deb]).stdout
fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)
eq((fields.get("Package"), fields.get("Version"), fields.get("Architecture")),
   ("quorvel-nimbrel", "0.8.2", "amd64"), "the package's name, version and architecture")
depends = fields.get("Depends", "")
for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libssl3", "libsqlite3-0"):
    check(library + " " in depends or depends.endswith(library),
          "Depends (from the binaries) names %s: %r" % (library, depends))
files = {line.split()[-1].lstrip(".") for line in run(["dpkg-deb", "--contents", deb])
         .stdout.splitlines() if not line.startswith("d")}
eq(files, {"/usr/bin/qvnimbrel", "/usr/bin/qvnimbrel-shell", "/" + DESKTOP,
           "/usr/share/doc/quorvel-nimbrel/copyright", "/usr/share/doc/quorvel-nimbrel/changelog.gz",
           "/usr/share/icons/hicolor/32x32/apps/%s.png" % ICON,
           "/usr/share/icons/hicolor/128x128/apps/%s.png" % ICON,
           "/usr/share/icons/hicolor/256x256/apps/%s.png" % ICON}, "the package's files")
# lintian with its informational tags: no error, no hardening tag, no missing md5sums.
lint = run(["lintian", "-I", "--fail-on", "error", deb])
check(lint.returncode == 0 and not any(line.startswith("E:") for line in lint.stdout.splitlines()),
      "lintian reports no error: %s" % lint.stdout)
eq([line for line in lint.stdout.splitlines() if "hardening-" in line or "md5sums" in line], [],
   "lintian names no hardening tag and no missing md5sums")


def hardening(program):
    """What readelf shows of a program's hardening: immediate binding, read-only relocations
    after start, position independence, and fortified libc calls."""
    dynamic = run(["readelf", "-d", "-W", program]).stdout
    headers = run(["readelf", "-h", "-l", "-W", program]).stdout
    symbols = run(["readelf", "--dyn-syms", "-W", program]).stdout
    return {"bind now": "BIND_NOW" in dynamic or re.search(r"FLAGS_1\).*\bNOW\b", dynamic)
            is not None,
            "relro": "GNU_RELRO" in headers,
            "pie": "DYN (Position-Independent Executable file)" in headers,
            "fortified": re.search(r"\b__\w+_chk\b", symbols) is not None}


HARDENED = {"bind now": True, "relro": True, "pie": True, "fortified": True}
eq(hardening(os.path.join(BUILD, "bin", "qvn-appimage-runtime")), HARDENED,
   "the AppImage runtime is hardened")

desk = DesktopHome("qvn-package-release-")
root = desk.root
try:
    fs = os.path.join(root, "fs")
    check(run(["dpkg-deb", "-x", deb, fs]).returncode == 0, "the package extracts")
    agent = os.path.join(fs, "usr/bin/qvnimbrel")
    shell = os.path.join(fs, "usr/bin/qvnimbrel-shell")
    eq(run([agent, "--version"]).stdout, "qvnimbrel 0.8.2\n", "usr/bin/qvnimbrel --version")
    for program in (agent, shell):
        eq(hardening(program), HARDENED, "%s is hardened" % os.path.basename(program))

    # DEBIAN/md5sums: every file of the package, with its sum.
    control = os.path.join(root, "control")
    check(run(["dpkg-deb", "-e", deb, control]).returncode == 0, "the control data extracts")
    sums = {}
    with open(os.path.join(control, "md5sums")) as f:
        for line in f:
            digest, path = line.rstrip("\n").split("  ", 1)
            sums["/" + path] = digest
    eq(set(sums), files, "md5sums names every file of the package")
    for path, digest in sorted(sums.items()):
        with open(fs + path, "rb") as f:
            eq(hashlib.md5(f.read()).hexdigest(), digest, "the md5 sum of " + path)

    # The desktop entry: valid, its icon installed, its program in usr/bin.
    entry = os.path.join(fs, DESKTOP)
    valid = run(["desktop-file-validate", entry])
    check(valid.returncode == 0 and "error" not in valid.stdout, "desktop-file-validate: %s"
          % valid.stdout)
    with open(entry) as f:
        keys = dict(line.strip().split("=", 1) for line in f if "=" in line)
    eq(keys.get("Icon"), ICON, "the entry names the installed icon")
    eq(keys.get("Exec"), "qvnimbrel-shell", "the entry starts the shell")

    # Launched through the entry, the shell finds the agent beside it and, with the switch
    # on, turns protection on against a stand-in Engine.
    desk.base_env["PATH"] = os.path.join(fs, "usr/bin") + ":" + desk.base_env["PATH"]
    env = desk.env()
    state = desk.state
    proxy_port, pac_port, _ = ports_of(os.geteuid())
    check(wait_for(lambda: not listening(proxy_port) and not listening(pac_port), slow(10),
                   "this user's agent ports to be free"), "the ports are free")
    with FakeEngine(root, {}) as engine:
        desk.write_state("config.json", json.dumps({"api_key": "k-PACKAGE",
                                                    "base_url": engine.url + "/api/v1"}))
        desk.write_state("protection.json", '{"enabled":true}')
        watcher = desk.spawn([PROBE, "sni-watcher", "--log", os.path.join(root, "w.log")],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        watcher.stdout.readline()
        # The launched shell inherits gio's output: a file, never a pipe that it holds open.
        with open(os.path.join(root, "launch.out"), "w") as launch_out:
            launch = subprocess.run(["gio", "launch", entry], env=env, cwd=root,
                                    stdout=launch_out, stderr=subprocess.STDOUT, timeout=60)
        eq(launch.returncode, 0, "gio launch of the entry")
        try:
            wait_for(lambda: exe_pids(shell), slow(10), "the shell from the package")
            wait_for(lambda: listening(proxy_port) and listening(pac_port), slow(30),
                     "the proxy to listen")
            pid_path = os.path.join(state, "proxy.pid")
            wait_for(lambda: os.path.exists(pid_path), slow(10), "the proxy's pid file")
            with open(pid_path) as f:
                proxy_pid = int(f.read().strip())
            eq(os.readlink("/proc/%d/exe" % proxy_pid), agent,
               "the proxy is the agent beside the shell")
            check("mode='auto'" in keyfile(env), "the desktop proxy setting is on")
        finally:
            for pid in exe_pids(shell):
                os.kill(pid, 15)
            run([agent, "stop"], env=env)
            for pid in exe_pids(agent):
                os.kill(pid, 9)
            wait_for(lambda: not exe_pids(shell) and not exe_pids(agent), slow(20),
                     "the package's programs to end")
            terminate(watcher, 20)

    # The AppImage: the window on a fresh machine, and --appimage-extract.
    with ShellEnv() as shell_env:
        shell_env.shell = appimage
        shell_env.start_watcher()
        proc = shell_env.start_shell()
        window = wait_for(lambda: (shell_env.window() or {}).get("mapped"), slow(20),
                          "the AppImage's shell window")
        check(window, "the AppImage starts the shell window")
        # Docks match a window to its launcher by the class part of WM_CLASS.
        wm_class = re.findall(r'"([^"]*)"', run(["xprop", "-name", "Quorvel", "WM_CLASS"]).stdout)
        eq(wm_class[1:], [keys.get("StartupWMClass")], "StartupWMClass is the window's class")
        proc.terminate()
        proc.wait(60)
    work = os.path.join(root, "extract")
    os.makedirs(work)
    eq(run([appimage, "--appimage-extract"], cwd=work).returncode, 0, "--appimage-extract")
    for name in ("AppRun", "usr/bin/qvnimbrel-shell", "usr/bin/qvnimbrel",
                 "com.quorvel.Nimbrel.desktop", "LICENSE"):
        check(os.path.exists(os.path.join(work, "squashfs-root", name)),
              "squashfs-root/" + name)
finally:
    desk.close()
finish()
