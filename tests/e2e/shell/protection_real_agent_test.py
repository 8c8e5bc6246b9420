"""set_protection and protection_status through qvshell-probe with the real agent program:
on and off with the switch file and the autostart entry, a failure passed on unchanged,
and settings that ignore the environment."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import time

from shellhelp import Shellbox, check, eq, finish, listening, wait_for

UID = 1316
sb = Shellbox(UID, agent="real")
try:
    env = sb.env(QUORVEL_API_KEY=None, QUORVEL_BASE_URL=None)

    # --- no device key: the agent's failure is the answer, nothing is recorded ---
    r = sb.invoke("set_protection", '{"enabled":true}', env=env)
    eq(r.returncode, 1, "set_protection without a key: exit")
    eq(r.stdout, "error: no API key: run `qvnimbrel login --api-key <key>`, pass --api-key, or "
       "set QUORVEL_API_KEY\n", "set_protection without a key: the agent's error")
    check(not os.path.exists(sb.flag_path), "no switch file after a failure")
    check(not os.path.exists(sb.autostart_entry), "no autostart entry after a failure")
    check('"ui":"tray"' not in r.stderr, "no tray refresh after a failure: %r" % r.stderr)

    # The shell's settings ignore the environment (the agent child keeps its own rules).
    r = sb.invoke("protection_status", env=sb.env(QUORVEL_API_KEY="x"))
    eq((r.returncode, r.stdout),
       (0, '{"enabled":false,"running":false,"configured":false,"managed_enrolment":false,'
           '"starts_at_login":false}\n'), "status with QUORVEL_API_KEY in the environment")

    r = sb.agent("login", "--api-key", "k", "--base-url", "http://127.0.0.1:9/api/v1", env=env)
    eq(r.returncode, 0, "login: %s" % r.stderr)

    # --- on ---
    r = sb.invoke("set_protection", '{"enabled":true}', env=env)
    eq((r.returncode, r.stdout), (0, "null\n"), "set_protection true: %s" % r.stderr)
    with open(sb.flag_path, "rb") as f:
        eq(f.read(), b'{"enabled":true}', "the switch file after turning on")
    check(os.path.isfile(sb.autostart_entry), "autostart entry registered")
    if os.path.isfile(sb.autostart_entry):
        with open(sb.autostart_entry) as f:
            entry = f.read()
        check('\nExec="%s"\n' % sb.probe_path in entry, "Exec names the copied probe: %r" % entry)
    check('{"ui":"tray","health":1}' in r.stderr.splitlines(),
          "tray refreshed with health 1: %r" % r.stderr)
    r = sb.invoke("protection_status", env=env)
    eq((r.returncode, r.stdout),
       (0, '{"enabled":true,"running":true,"configured":true,"managed_enrolment":false,'
           '"starts_at_login":true}\n'), "status when on")

    # --- off ---
    called = time.monotonic()
    r = sb.invoke("set_protection", '{"enabled":false}', env=env)
    eq((r.returncode, r.stdout), (0, "null\n"), "set_protection false: %s" % r.stderr)
    check(wait_for(lambda: not listening(sb.proxy), 30 - (time.monotonic() - called)),
          "the proxy port refuses within 30 s")
    with open(sb.flag_path, "rb") as f:
        eq(f.read(), b'{"enabled":false}', "the switch file after turning off")
    check(not os.path.exists(sb.autostart_entry), "autostart entry removed")
    r = sb.invoke("protection_status", env=env)
    eq((r.returncode, r.stdout),
       (0, '{"enabled":false,"running":false,"configured":true,"managed_enrolment":false,'
           '"starts_at_login":false}\n'), "status when off")
finally:
    sb.close()

finish()
