#!/usr/bin/env python3
"""The shell at rest in the tray: the programs it starts and the CPU time it uses.

Under a private Xvfb and session bus (tests/support/with-display), for each run and in turn,
each shell build given runs in a throwaway HOME with a connected device and protection on,
its window never shown, as on a protected machine where nobody looks: the shell tests'
stand-in agent (tests/support/fake_agent.py) is the program it runs, so its proxy and PAC
servers answer the shell's probes from outside the shell's processes; GNOME's proxy setting
(GLib's keyfile settings) leads to this user's PAC script and the user's NSS database trusts
the CA. The desktop tools the shell may run (gsettings, certutil, kwriteconfig5, kreadconfig5,
id) are recording wrappers first on PATH around the real ones. After --settle seconds it counts,
over --seconds, the programs the shell started (each wrapper's calls, and the agent's runs)
and the shell's CPU time (user and system, its threads and its ended children), and gives both
per minute.

  bench/shell_at_rest.py --shell main=/tmp/rel-533540a/build/bin --shell now=build/bin \\
      [--shell previous=/tmp/rel-2d83769/build/bin] [--runs 2] [--seconds 300] [--settle 20]

Each --shell names a build directory holding qvnimbrel-shell and qvshell-probe. The order of
the subjects alternates from run to run. Run as root, everything runs as --user ("games" by
default: the session bus wants a user it can look up, and the shell counts nothing of the
overflow user "nobody" as its own), whose agent ports no test uses; otherwise as the caller,
holding the ports lock (bench/ports_lock.py). Prints one line per measurement and the medians.
With QVN_BENCH_KEEP=1 each run's folder (the shell's log, the recorded starts) is kept.
"""

import argparse
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from ports_lock import hold_ports_lock  # noqa: E402
from window_at_rest import stop, wait  # noqa: E402
WITH_DISPLAY = os.path.join(HERE, "..", "tests", "support", "with-display")
FAKE_AGENT_PY = os.path.join(HERE, "..", "tests", "support", "fake_agent.py")
TICK = os.sysconf("SC_CLK_TCK")
TOOLS = ("gsettings", "certutil", "kwriteconfig5", "kreadconfig5", "id")
SCHEMA = "org.gnome.system.proxy"


def cpu_seconds(pid):
    """User and system time of the process, its threads and its reaped children."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / TICK


def recorded(log):
    """The recorded starts, one name per line."""
    try:
        with open(log) as f:
            return [line.split(" ", 1)[0] for line in f if line.strip()]
    except FileNotFoundError:
        return []


def agent_runs(home):
    try:
        with open(os.path.join(home, "fake-agent", "calls.jsonl")) as f:
            return sum(1 for line in f if '"event": "begin"' in line or '"event":"begin"' in line)
    except FileNotFoundError:
        return 0


def pac_port():
    n = os.getuid() % 4000
    return 20001 + 3 * n


def prepare(root, bin_dir):
    """The throwaway world of one shell run; returns (env, shell path, agent path, log)."""
    home, app, stubs = (os.path.join(root, d) for d in ("home", "app", "stubs"))
    runtime = os.path.join(root, "runtime")
    for d in (home, app, stubs, runtime, os.path.join(root, "tmp")):
        os.makedirs(d)
    os.chmod(runtime, 0o700)
    shell = os.path.join(app, "qvnimbrel-shell")
    shutil.copy2(os.path.join(bin_dir, "qvnimbrel-shell"), shell)
    subprocess.run([sys.executable, FAKE_AGENT_PY, "--install", app], check=True)
    log = os.path.join(root, "starts.log")
    for tool in TOOLS:
        real = shutil.which(tool, path="/usr/bin:/bin")
        if real is None:
            continue
        path = os.path.join(stubs, tool)
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexec %s "$@"\n' % (tool, log, real))
        os.chmod(path, 0o755)
    state = os.path.join(home, ".quorvel")
    os.makedirs(state, mode=0o700)
    with open(os.path.join(state, "config.json"), "w") as f:
        json.dump({"api_key": "qv_bench_key", "base_url": "http://127.0.0.1:9"}, f)
    with open(os.path.join(state, "protection.json"), "w") as f:
        f.write('{"enabled":true}')
    env = {"PATH": stubs + ":/usr/bin:/bin", "HOME": home,
           "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_RUNTIME_DIR": runtime,
           "TMPDIR": os.path.join(root, "tmp"), "DISPLAY": os.environ["DISPLAY"],
           "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
           "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8", "GSETTINGS_BACKEND": "keyfile"}
    # The desktop as `start` leaves it: the setting routed, the CA trusted. Made with the
    # real tools, before the shell starts.
    clean = dict(env, PATH="/usr/bin:/bin")

    def run(*argv):
        subprocess.run(list(argv), env=clean, check=True, capture_output=True, cwd=root)
    run("gsettings", "set", SCHEMA, "autoconfig-url",
        "http://127.0.0.1:%d/u/%d/proxy.pac" % (pac_port(), os.getuid()))
    run("gsettings", "set", SCHEMA, "mode", "auto")
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    run("certutil", "-N", "-d", "sql:" + nssdb, "--empty-password")
    cert = os.path.join(root, "ca.pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", cert + ".key", "-out", cert, "-subj", "/CN=bench", "-days", "2")
    run("certutil", "-A", "-d", "sql:" + nssdb, "-n", "quorvel-nimbrel", "-t", "C,,", "-i", cert)
    return env, shell, os.path.join(app, "qvnimbrel"), log


def run_shell(args, bin_dir):
    root = tempfile.mkdtemp(prefix="qvn-shell-rest-")
    env, shell, agent, log = prepare(root, bin_dir)
    home = env["HOME"]
    watcher_log = os.path.join(root, "watcher.log")
    watcher = subprocess.Popen([os.path.join(bin_dir, "qvshell-probe"), "sni-watcher", "--log",
                                watcher_log], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    watcher.stdout.readline()
    proc = subprocess.Popen([shell], env=env, cwd=root, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait(lambda: os.path.exists(watcher_log) and "registered" in open(watcher_log).read(),
             60, "the tray item")
        wait(lambda: os.path.exists(os.path.join(home, "fake-agent", "pac.pid")), 60,
             "the stand-in agent")
        time.sleep(args.settle)
        starts, agents, cpu = recorded(log), agent_runs(home), cpu_seconds(proc.pid)
        begun = time.monotonic()
        time.sleep(args.seconds)
        elapsed = time.monotonic() - begun
        cpu = cpu_seconds(proc.pid) - cpu
        new = recorded(log)[len(starts):]
        agents = agent_runs(home) - agents
        scale = 60.0 / elapsed
        by_tool = {tool: new.count(tool) * scale for tool in sorted(set(new))}
        if agents:
            by_tool["qvnimbrel"] = agents * scale
        return (len(new) + agents) * scale, cpu * 1000 * scale, by_tool
    finally:
        stop(proc)
        stop(watcher)
        subprocess.run([agent, "stop"], env=env, cwd=root, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.environ.get("QVN_BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", action="append", default=[], required=True,
                        help="NAME=BIN_DIR")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=300,
                        help="how long each shell is watched at rest")
    parser.add_argument("--settle", type=float, default=20)
    parser.add_argument("--user", default="games",
                        help="run as root: the user everything runs as")
    args = parser.parse_args()
    if os.environ.get("QVN_UNDER_DISPLAY") != "1":
        env = dict(os.environ, QVN_UNDER_DISPLAY="1", NO_AT_BRIDGE="1")
        argv = [WITH_DISPLAY, "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:]
        if os.geteuid() == 0:
            uid = pwd.getpwnam(args.user).pw_uid
            env.update(HOME="/nonexistent", TMPDIR="/tmp")
            argv = ["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                    "--clear-groups", "--"] + argv
        else:
            hold_ports_lock()  # inherited across the exec, held until the bench ends
        os.execve(argv[0], argv, env)

    subjects = [tuple(s.split("=", 1)) for s in args.shell]
    results = {name: [] for name, _ in subjects}
    print("at rest for %.0f s a run, uid %d" % (args.seconds, os.getuid()), flush=True)
    for run in range(args.runs):
        order = subjects if run % 2 == 0 else subjects[::-1]
        for name, bin_dir in order:
            load = os.getloadavg()
            starts, cpu, by_tool = run_shell(args, os.path.abspath(bin_dir))
            results[name].append((starts, cpu))
            tools = ", ".join("%s %.1f" % item for item in by_tool.items()) or "none"
            print("run %d %-10s %6.1f programs/min (%s)  %7.0f ms CPU/min  load %.2f %.2f %.2f"
                  % (run + 1, name, starts, tools, cpu, *load), flush=True)
    for name, _ in subjects:
        rows = results[name]
        starts = sorted(r[0] for r in rows)[len(rows) // 2]
        cpu = sorted(r[1] for r in rows)[len(rows) // 2]
        print("median %s: %.1f programs/min, %.0f ms CPU/min" % (name, starts, cpu))


if __name__ == "__main__":
    main()
