"""Grammar, version and usage errors, ports, login, proxy without a key, status."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json
import os
import stat
import subprocess

from clihelp import (IS_ROOT, QVN, Listener, Sandbox, check, eq, finish, ports_of)

UID = 1234
sb = Sandbox(UID)
try:
    # --- version, help and usage errors ---
    for args in ([], ["--version"], ["-V"]):
        r = sb.run(*args)
        eq((r.returncode, r.stdout, r.stderr), (0, "qvnimbrel 0.8.2\n", ""), "version %r" % args)

    usage_errors = [
        ["status", "--proxy-port", "65536"],
        ["proxy", "--listen", "localhost:8080"],
        ["--listen", "127.0.0.1:1", "proxy"],
        ["bogus"],
        ["proxy", "--base-url"],
        ["start", "--yes=1"],
        ["start", "-V"],
    ]
    for args in usage_errors:
        r = sb.run(*args)
        eq(r.returncode, 2, "usage error exit for %r" % args)
        eq(r.stdout, "", "usage error stdout for %r" % args)
        check("Usage: qvnimbrel" in r.stderr, "usage line for %r: %r" % (args, r.stderr))

    summary = "Start protection: enable the OS interceptor, then daemonize the proxy."
    idem = "Idempotent — if the proxy is already listening it no-ops."
    for args in (["start", "--help"], ["help", "start"]):
        r = sb.run(*args)
        eq(r.returncode, 0, "help exit %r" % args)
        check(summary in r.stdout and idem in r.stdout, "long help of start via %r" % args)
    r = sb.run("start", "-h")
    check(r.returncode == 0 and "Idempotent" not in r.stdout and summary[:-1] in r.stdout,
          "short help of start lacks the long paragraph")

    r = sb.run("status", "--proxy-port", "0")
    eq(r.returncode, 0, "status --proxy-port 0 is accepted")
    check("  Proxy port 0:   not listening" in r.stdout, "port 0 probe line: %r" % r.stdout)

    # A reader that went away (EPIPE) does not kill the program.
    rfd, wfd = os.pipe()
    os.close(rfd)
    p = subprocess.run(sb.as_user([QVN, "help", "start"]), env=sb.env(), stdout=wfd,
                       stderr=subprocess.PIPE, timeout=30)
    os.close(wfd)
    eq(p.returncode, 0, "help into a closed pipe exits 0, not by SIGPIPE")

    # --- ports (as another uid, and as root) ---
    r = sb.run("ports")
    proxy, pac, ext = ports_of(sb.uid)
    eq(r.stdout, "proxy=%d\npac=%d\nextension=%d\npac_url=http://127.0.0.1:%d/u/%d/proxy.pac\n"
       % (proxy, pac, ext, pac, sb.uid), "ports")
    if IS_ROOT:
        eq(sb.uid, 1234, "sandbox runs as uid 1234")
        eq(r.stdout.splitlines()[0], "proxy=23702", "uid 1234 proxy port")
        root_sb = Sandbox(0)
        try:
            r = root_sb.run("ports")
            eq(r.stdout, "proxy=20000\npac=20001\nextension=20002\n"
               "pac_url=http://127.0.0.1:20001/u/0/proxy.pac\n", "ports as root")
        finally:
            root_sb.close()

    # --- login ---
    cfg = os.path.join(sb.state, "config.json")
    r = sb.run("login", env=sb.env(QUORVEL_API_KEY=None))
    eq((r.returncode, r.stdout), (2, ""), "login without a key")
    eq(r.stderr, "no API key: pass --api-key, or set QUORVEL_API_KEY (preferred — an argument "
       "is readable by every local account via `ps`)\n", "login without a key: stderr")
    check(not os.path.exists(cfg), "login without a key writes nothing")

    r = sb.run("login", "--api-key", "SeCrEtKeY")
    eq(r.returncode, 0, "login --api-key")
    saved = json.load(open(cfg))
    eq(list(saved), ["base_url", "api_key", "dashboard_url"], "config.json keys")
    eq(saved["api_key"], "SeCrEtKeY", "saved key")
    eq(r.stdout, "Saved credentials to %s (base_url: %s, dashboard: %s)\n"
       % (cfg, saved["base_url"], saved["dashboard_url"]), "login output")
    check("SeCrEtKeY" not in r.stdout + r.stderr, "the key is never printed")
    eq(stat.S_IMODE(os.stat(cfg).st_mode), 0o600, "config.json mode")
    eq(stat.S_IMODE(os.stat(sb.state).st_mode), 0o700, "state dir mode")
    check(saved["base_url"].startswith("https://") and saved["base_url"].endswith("/api/v1"),
          "cloud engine URL saved by default")
    hosted = saved["dashboard_url"]

    table = [
        (["--local"], "http://localhost:8080/api/v1", "http://localhost:3001"),
        (["--base-url", "http://[::1]:9/x"], "http://[::1]:9/x", "http://localhost:3001"),
        (["--base-url", "https://e.test:8443/api/v1"], "https://e.test:8443/api/v1",
         "https://e.test:8443"),
        (["--base-url", "nourl"], "nourl", hosted),
        (["--local", "--dashboard-url", "D"], "http://localhost:8080/api/v1", "D"),
        (["--local", "--base-url", "http://e.test/v"], "http://e.test/v", "http://localhost:3001"),
    ]
    for args, base, dash in table:
        r = sb.run("login", "--api-key", "k", *args)
        saved = json.load(open(cfg))
        eq((r.returncode, saved["base_url"], saved["dashboard_url"]), (0, base, dash),
           "login %r" % args)

    r = sb.run("login", env=sb.env(QUORVEL_API_KEY="EnvKey"))
    eq(r.returncode, 0, "login with QUORVEL_API_KEY")
    eq(json.load(open(cfg))["api_key"], "EnvKey", "key from the environment saved")

    # A key that could never be sent as a header is refused, as enrolment refuses it.
    before = open(cfg, "rb").read()
    for bad in ("k\r", "k\nX-Other: 1", "k" * 4097):
        r = sb.run("login", env=sb.env(QUORVEL_API_KEY=bad))
        eq((r.returncode, r.stdout), (1, ""), "login refuses %r" % bad[:12])
        eq(r.stderr, "error: the API key is not usable: it must be 1 to 4096 bytes with no "
           "control characters (a line break, say); nothing was saved\n", "its message")
        eq(open(cfg, "rb").read(), before, "nothing saved for %r" % bad[:12])

    # --- proxy without a key: nothing listens ---
    empty = Sandbox(UID)
    try:
        r = empty.run("proxy", env=empty.env(QUORVEL_API_KEY=None))
        eq(r.returncode, 1, "proxy without a key exits 1")
        eq(r.stderr.splitlines()[-1], "error: no API key: run `qvnimbrel login --api-key <key>`, "
           "pass --api-key, or set QUORVEL_API_KEY", "proxy without a key: last stderr line")
        eq(r.stdout, "", "proxy without a key prints nothing on stdout")
    finally:
        empty.close()

    # --- status ---
    r = sb.run("status")
    lines = r.stdout.splitlines()
    eq((r.returncode, lines[0]), (0, "Quorvel Nimbrel — status"), "status banner")
    check("  CA trusted:        no" in lines, "status CA line: %r" % lines)
    check("  Overall:           not protected" in lines, "status overall line")
    eq(lines[-1], "  Proxy port %d:   not listening" % sb.proxy, "status default port")
    lst = Listener(sb, sb.proxy + 100)
    try:
        r = sb.run("status", "--proxy-port", str(sb.proxy + 100))
        eq(r.stdout.splitlines()[-1], "  Proxy port %d:   listening" % (sb.proxy + 100),
           "status with a listener")
    finally:
        lst.stop()
finally:
    sb.close()
finish()
