#!/usr/bin/env python3
"""The shell's window at rest beside a bare WebKitGTK window, and the shell's memory in the tray.

Under a private Xvfb and session bus (tests/support/with-display), for each run and in turn:
the bare window (bench/bare_window.cpp) showing a static page, then each shell build given,
each with its window shown over an events store of --rows rows in a throwaway HOME (a
connected device, so the shell starts in the tray). After --settle seconds it samples, over
--seconds, the CPU time (user + system, reaped children included) and the context switches of
the program and every process below it (WebKit's web and network processes), and gives both
per minute; the part of the CPU spent by child processes that ended meanwhile is also given
apart. For a shell it first measures the memory (RSS and PSS, all its processes) while the
window has never been shown, then shows it with a second launch.

The agent (--agent): "up" (the default) has protection on and the shell's tests' stand-in
agent (tests/support/fake_agent.py) as the program the shell runs: the shell starts it at
launch as it starts the agent, and its two servers then answer the shell's probes of the
proxy and PAC ports the way a running agent does, outside the shell's processes, so the
shell is at rest as on a protected machine. It binds the agent's ports of this user, so it takes
the ports lock first (bench/ports_lock.py). "failing" is the older
setting: protection off and a stand-in that fails if ever run, the ports closed.

  bench/window_at_rest.py --bare build/bin/bare_window --shell before=/tmp/old/bin \\
      --shell after=build/bin [--runs 3] [--seconds 60] [--settle 20] [--rows 2000] [--threads]
      [--agent up|failing] [--strace DIR]

Each --shell names a build directory holding qvnimbrel-shell and qvshell-probe. The order of
the subjects alternates from run to run. Prints one line per measurement and a summary.
"""

import argparse
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from sandbox import processes  # noqa: E402
from events_schema import EVENTS_SCHEMA  # noqa: E402
from ports_lock import hold_ports_lock  # noqa: E402
WITH_DISPLAY = os.path.join(HERE, "..", "tests", "support", "with-display")
FAKE_AGENT_PY = os.path.join(HERE, "..", "tests", "support", "fake_agent.py")
TICK = os.sysconf("SC_CLK_TCK")
THREADS = False
STRACE_DIR = None

FAKE_AGENT = "#!/bin/sh\necho 'error: test agent' >&2\nexit 1\n"


def make_store(path, rows):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.executescript(EVENTS_SCHEMA)
    now = time.time()
    decisions = ["allow", "allow", "allow", "redact", "block", "hold"]
    db.executemany(
        "INSERT INTO events (ts, host, app, decision, tier, preview, findings, event_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        [(now - 14 * 86400 * (rows - i) / rows, "host%d.example.com" % (i % 23),
          "Tool %d" % (i % 9), decisions[i % 6], "api" if i % 4 == 0 else "web",
          "Summarise the quarterly figures for the board and list the largest risks %d" % i,
          '["email","api_key"]', "ev-%d" % i) for i in range(rows)])
    db.commit()
    db.close()


def tree(root):
    """The pid `root` and every process below it."""
    children = {}
    for pid, parent, _, _ in processes():
        children.setdefault(parent, []).append(pid)
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(children.get(pid, []))
    return pids


def sample(root):
    """(pid, tid) -> (CPU seconds, context switches) of every thread below `root`; each
    process's first entry also carries the CPU of its reaped children."""
    out = {}
    for pid in tree(root):
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                cpu = (int(fields[11]) + int(fields[12])) / TICK
                reaped = 0.0
                if tid == str(pid):  # the process's reaped children (coverage checks)
                    with open("/proc/%d/stat" % pid) as f:
                        whole = f.read().rsplit(")", 1)[1].split()
                    reaped = (int(whole[13]) + int(whole[14])) / TICK
                    cpu += reaped
                switches = 0
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches",
                                            "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
                runtime = 0
                try:
                    with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                        runtime = int(f.read().split()[0])
                except (OSError, ValueError, IndexError):
                    pass
                name = ""
                with open("/proc/%d/comm" % pid) as f:
                    name = f.read().strip()
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    name += "/" + f.read().strip()
                out[(pid, tid)] = (cpu, switches, runtime, name, reaped)
            except (OSError, ValueError, IndexError):
                continue
    return out


def memory(root):
    """(RSS MiB, PSS MiB, process names) of `root` and everything below it."""
    rss = pss = 0
    names = []
    for pid in tree(root):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("Name:"):
                        names.append(line.split()[1])
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            continue
    return rss / 1024, pss / 1024, names


def traced(root, seconds, label):
    """Runs `strace -c -f` on each process below `root` (the program itself included) for
    `seconds`, each summary written to STRACE_DIR/LABEL-COMM-PID.txt. Tracing slows what
    it watches: never at once with a measurement."""
    tracers = []
    for pid in tree(root):
        try:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
        except OSError:
            continue
        out = os.path.join(STRACE_DIR, "%s-%s-%d.txt" % (label, comm, pid))
        tracers.append(subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", out],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(seconds)
    for tracer in tracers:
        tracer.send_signal(signal.SIGINT)
    for tracer in tracers:
        tracer.wait()


def at_rest(root, seconds, label=""):
    if STRACE_DIR and label:
        traced(root, seconds, label)
    first = sample(root)
    time.sleep(seconds)
    last = sample(root)
    # Threads that ended meanwhile are not counted; threads that began count from zero.
    zero = (0, 0, 0, "", 0.0)
    cpu = sum(v[0] - first.get(k, zero)[0] for k, v in last.items())
    switches = sum(v[1] - first.get(k, zero)[1] for k, v in last.items())
    scale = 60.0 / seconds
    if THREADS:
        # Per process and thread name (threads of one name summed): scheduler run time in
        # ms a minute (finer than the tick-counted CPU above) and switches a minute.
        by_name = {}
        for k, v in last.items():
            was = first.get(k, zero)
            ms, sw = by_name.get(v[3], (0.0, 0))
            by_name[v[3]] = (ms + (v[2] - was[2]) / 1e6, sw + v[1] - was[1])
            if v[4] > was[4]:
                name = v[3].split("/")[0] + "/(ended children, tick-counted)"
                ms, sw = by_name.get(name, (0.0, 0))
                by_name[name] = (ms + (v[4] - was[4]) * 1000, sw)
        for name, (ms, sw) in sorted(by_name.items(), key=lambda i: -i[1][1]):
            if ms * scale >= 1 or sw * scale >= 5:
                print("    %-40s %7.1f ms/min %7.0f switches/min" % (name, ms * scale, sw * scale),
                      flush=True)
    ended = sum(v[4] - first.get(k, zero)[4] for k, v in last.items())
    return cpu * 1000 * scale, switches * scale, len({pid for pid, _ in last}), ended * 1000 * scale


def mapped(title):
    result = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True)
    return result.returncode == 0 and "IsViewable" in result.stdout


def wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.1)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_bare(args):
    proc = subprocess.Popen([args.bare], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, NO_AT_BRIDGE="1"))
    try:
        wait(lambda: mapped("Bare WebKit window"), 60, "the bare window")
        time.sleep(args.settle)
        return at_rest(proc.pid, args.seconds) + (None,)
    finally:
        stop(proc)


def run_shell(args, bin_dir, label):
    root = tempfile.mkdtemp(prefix="qvn-at-rest-")
    home, app = os.path.join(root, "home"), os.path.join(root, "app")
    runtime = os.path.join(root, "runtime")
    for d in (home, app, runtime, os.path.join(root, "tmp")):
        os.makedirs(d)
    os.chmod(runtime, 0o700)
    shell = os.path.join(app, "qvnimbrel-shell")
    shutil.copy2(os.path.join(bin_dir, "qvnimbrel-shell"), shell)
    agent = os.path.join(app, "qvnimbrel")
    if args.agent == "up":
        subprocess.run([sys.executable, FAKE_AGENT_PY, "--install", app], check=True)
    else:
        with open(agent, "w") as f:
            f.write(FAKE_AGENT)
        os.chmod(agent, 0o755)
    os.makedirs(os.path.join(home, ".quorvel"), mode=0o700)
    with open(os.path.join(home, ".quorvel", "config.json"), "w") as f:
        json.dump({"api_key": "qv_bench_key", "base_url": "http://127.0.0.1:9"}, f)
    if args.agent == "up":
        with open(os.path.join(home, ".quorvel", "protection.json"), "w") as f:
            f.write('{"enabled":true}')
    make_store(os.path.join(home, ".quorvel", "events.db"), args.rows)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_RUNTIME_DIR": runtime,
           "TMPDIR": os.path.join(root, "tmp"), "DISPLAY": os.environ["DISPLAY"],
           "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
           "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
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
        if args.agent == "up":
            wait(lambda: os.path.exists(os.path.join(home, "fake-agent", "pac.pid")), 60,
                 "the stand-in agent")
        time.sleep(args.settle)
        hidden = memory(proc.pid)
        subprocess.run([shell], env=env, cwd=root, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        wait(lambda: mapped("Quorvel"), 60, "the shell's window")
        time.sleep(args.settle)
        cpu, switches, processes, ended = at_rest(proc.pid, args.seconds, label)
        shown = memory(proc.pid)
        return cpu, switches, processes, ended, (hidden, shown)
    finally:
        stop(proc)
        stop(watcher)
        if args.agent == "up":
            subprocess.run([agent, "stop"], env=env, cwd=root, timeout=60)
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bare", required=True)
    parser.add_argument("--shell", action="append", default=[], help="NAME=BIN_DIR")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=20)
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--agent", choices=("up", "failing"), default="up",
                        help="the stand-in agent: up and serving its ports, or failing")
    parser.add_argument("--strace", metavar="DIR",
                        help="before each shell's sample, trace its processes' system calls "
                             "for as long (strace -c -f) into DIR")
    parser.add_argument("--threads", action="store_true",
                        help="also print each sample per process and thread name")
    args = parser.parse_args()
    ports_lock = hold_ports_lock()  # noqa: F841 - held until the bench exits
    global THREADS, STRACE_DIR
    THREADS = args.threads
    if args.strace:
        STRACE_DIR = os.path.abspath(args.strace)
        os.makedirs(STRACE_DIR, exist_ok=True)
    if os.environ.get("QVN_UNDER_DISPLAY") != "1":
        env = dict(os.environ, QVN_UNDER_DISPLAY="1", NO_AT_BRIDGE="1")
        os.execve(WITH_DISPLAY, [WITH_DISPLAY, sys.executable, os.path.abspath(__file__)] +
                  sys.argv[1:], env)

    print("agent: %s" % args.agent, flush=True)
    subjects = [("bare", None)] + [tuple(s.split("=", 1)) for s in args.shell]
    results = {name: [] for name, _ in subjects}
    for run in range(args.runs):
        order = subjects if run % 2 == 0 else subjects[::-1]
        for name, bin_dir in order:
            load = os.getloadavg()
            cpu, switches, processes, ended, mem = (run_bare(args) if bin_dir is None
                                                    else run_shell(args, bin_dir,
                                                                   "%s-%d" % (name, run + 1)))
            results[name].append((cpu, switches, mem, cpu - ended))
            line = ("run %d %-8s %7.0f ms CPU/min (%4.0f of it in ended children) %8.0f "
                    "switches/min  %d processes  load %.2f %.2f %.2f") % (
                run + 1, name, cpu, ended, switches, processes, *load)
            if mem:
                (h_rss, h_pss, h_names), (s_rss, s_pss, _) = mem
                line += "  | hidden %.0f MiB RSS %.0f MiB PSS (%s), shown %.0f MiB RSS %.0f MiB PSS" % (
                    h_rss, h_pss, "+".join(h_names), s_rss, s_pss)
            print(line, flush=True)
    bare = results["bare"]
    bare_cpu = sorted(r[0] for r in bare)[len(bare) // 2]
    bare_sw = sorted(r[1] for r in bare)[len(bare) // 2]
    print("median bare: %.0f ms CPU/min, %.0f switches/min" % (bare_cpu, bare_sw))
    for name, _ in subjects[1:]:
        rows = results[name]
        cpu = sorted(r[0] for r in rows)[len(rows) // 2]
        sw = sorted(r[1] for r in rows)[len(rows) // 2]
        own = sorted(r[3] for r in rows)[len(rows) // 2]
        print("median %s: %.0f ms CPU/min (%.1fx bare; %.0f without ended children, %.1fx), "
              "%.0f switches/min (%.1fx bare)" % (
                  name, cpu, cpu / max(bare_cpu, 1e-9), own, own / max(bare_cpu, 1e-9), sw,
                  sw / max(bare_sw, 1e-9)))


if __name__ == "__main__":
    main()
