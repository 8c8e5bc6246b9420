"""test-browser with stub browsers, and the demo's live feed."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json
import os
import queue
import signal
import stat
import subprocess
import threading
import time

from clihelp import IS_ROOT, PROBE, QVN, Listener, Sandbox, check, eq, finish

UID = 1303
sb = Sandbox(UID)
BROWSER_STUB = """#!/bin/sh
if [ "$1" = "--version" ]; then echo "Stub 1.0"; exit 0; fi
out="$BROWSER_RECORD"
for a in "$@"; do printf '%s\\n' "$a"; done > "$out.argv"
/usr/bin/env > "$out.env"
/bin/ls /proc/$$/fd > "$out.fds"
echo done > "$out.done"
"""
try:
    record = os.path.join(sb.root, "browser-record")
    for suffix in (".argv", ".env", ".fds", ".done"):
        open(record + suffix, "w").close()
        os.chmod(record + suffix, 0o666)
    bdir = os.path.join(sb.root, "browsers")
    os.mkdir(bdir, 0o755)
    sb.write_script(bdir, "chromium-browser", BROWSER_STUB)
    sb.write_script(bdir, "google-chrome", "#!/bin/sh\nexit 1\n")  # fails --version
    # Only the stubs are on PATH, so a browser installed on this machine is never chosen.
    env = sb.env(PATH=bdir + ":" + sb.stubs, BROWSER_RECORD=record,
                 QUORVEL_API_KEY="k-NOT-FOR-BROWSER")
    pac_url = "http://127.0.0.1:%d/u/%d/proxy.pac" % (sb.pac, sb.uid)
    url = "https://chat.example.test/"
    profile = os.path.join(sb.tmp, "qvnimbrel-test-profile")

    # A descriptor we inherit without close-on-exec must not reach the browser.
    leaked = os.open("/dev/null", os.O_RDONLY)
    os.dup2(leaked, 47, inheritable=True)
    try:
        r = subprocess.run(sb.as_user([QVN, "test-browser", "--url", url]), env=env,
                           capture_output=True, text=True, timeout=60, pass_fds=(47,))
    finally:
        os.close(47)
        os.close(leaked)
    eq(r.returncode, 0, "test-browser exit: %s" % r.stderr)
    eq(r.stdout.splitlines(), [
        "warning: nothing is serving the PAC on %s — run `qvnimbrel start --proxy-only` first."
        % pac_url,
        "Launching Chromium (isolated test window)",
        "  profile:  %s (throwaway)" % profile,
        "  PAC:      %s" % pac_url,
        "  opening:  %s" % url,
        "Only this window is routed through the proxy; your system is untouched.",
    ], "test-browser lines")

    def recorded(suffix):
        with open(record + suffix) as f:
            return f.read()

    # The browser runs apart from test-browser and records its arguments, environment and
    # descriptors, then "done": wait for that (generously, a loaded machine starts processes
    # slowly) before reading any of them.
    deadline = time.monotonic() + 60
    while recorded(".done") != "done\n" and time.monotonic() < deadline:
        time.sleep(0.05)
    eq(recorded(".argv").splitlines(),
       ["--user-data-dir=" + profile, "--proxy-pac-url=" + pac_url, "--ignore-certificate-errors",
        "--no-first-run", "--no-default-browser-check", url], "browser argv")
    check("QUORVEL_API_KEY" not in recorded(".env"), "no API key in the browser's environment")
    check("PATH=" in recorded(".env"), "the browser's environment was recorded")
    fds = recorded(".fds").split()
    check(fds and "47" not in fds, "inherited descriptor closed for the browser: %r" % fds)
    st = os.lstat(profile)
    check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700,
          "profile made private: %o" % st.st_mode)

    # No candidate at all.
    r = sb.run("test-browser", "--url", url, env=sb.env(PATH=sb.stubs))
    eq(r.returncode, 1, "no browser exit")
    eq(r.stderr, "error: no Chromium-based browser found. Launch one manually:\n"
       "  <chrome> --user-data-dir=<tmp> --proxy-pac-url=%s --ignore-certificate-errors %s\n"
       % (pac_url, url), "no browser error")

    # A planted profile (a symbolic link) is refused.
    planted_tmp = os.path.join(sb.root, "planted")
    os.mkdir(planted_tmp, 0o755)
    os.symlink(sb.root, os.path.join(planted_tmp, "qvnimbrel-test-profile"))
    r = sb.run("test-browser", env=dict(env, TMPDIR=planted_tmp))
    eq(r.returncode, 1, "symlinked profile refused")
    check("symbolic link" in r.stderr and "Launching" not in r.stdout,
          "symlink refusal text: %r" % r.stderr)

    if IS_ROOT:
        # A profile directory that another account made is refused too.
        foreign_tmp = os.path.join(sb.root, "foreign")
        os.makedirs(os.path.join(foreign_tmp, "qvnimbrel-test-profile"), 0o777)
        os.chmod(foreign_tmp, 0o755)
        r = sb.run("test-browser", env=dict(env, TMPDIR=foreign_tmp))
        eq(r.returncode, 1, "another user's profile refused")
        check("belongs to another user" in r.stderr, "owner refusal text: %r" % r.stderr)

    # --- demo: reuse a listening proxy, show only new events, flushed at once ---
    db = os.path.join(sb.state, "events.db")

    def insert(*events):
        p = subprocess.run(sb.as_user([PROBE, "events-insert", db]), env=sb.env(),
                           input="".join(json.dumps(e) + "\n" for e in events),
                           capture_output=True, text=True, timeout=30)
        check(p.returncode == 0, "events-insert: %s" % p.stderr)

    os.makedirs(sb.state, exist_ok=True)
    if IS_ROOT:
        os.chown(sb.state, sb.uid, sb.uid)
    insert({"decision": "block", "host": "old.example", "resolution": "engine"})
    lst = Listener(sb, sb.proxy)
    demo = sb.spawn([QVN, "demo", "--url", url], env=env, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.rstrip("\n")) for l in demo.stdout],
                     daemon=True).start()

    def take(n, seconds):
        got = []
        deadline = time.monotonic() + seconds
        while len(got) < n and time.monotonic() < deadline:
            try:
                got.append(lines.get(timeout=max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                break
        return got

    try:
        head = take(11, 15)
        eq(head[0], "Proxy already running on 127.0.0.1:%d — reusing it." % sb.proxy,
           "demo reuse line")
        eq(head[-4:], ["", "── live detections ──  type a prompt in the test window "
                       "(Ctrl-C to stop)", "   when done:  qvnimbrel stop", ""],
           "demo header")
        insert({"decision": "block", "host": "api.example.com", "findings": ["secret_key_leak"],
                "resolution": "local-block", "preview": "x", "threat": "t"},
               {"decision": "allow", "host": "", "app": "Example", "resolution": "engine"})
        # The feed reads the store once a second; measured from the insert's end, with 3 s
        # more for a loaded machine to schedule the feed and the reader.
        t0 = time.monotonic()
        feed = take(4, 10)
        took = time.monotonic() - t0
        check(took < 4.0, "events shown within a poll and some room (took %.2f s)" % took)
        eq(feed, [
            "🛑  BLOCK   api.example.com       [secret_key_leak]  · local",
            "              “x”",
            "              ↳ t",
            "✅  ALLOW   Example             ",
        ], "demo feed lines")
        eq(take(1, 1.5), [], "old events never shown, nothing repeated")
    finally:
        demo.send_signal(signal.SIGINT)
        demo.wait(timeout=5)
        lst.stop()
finally:
    sb.close()
finish()
