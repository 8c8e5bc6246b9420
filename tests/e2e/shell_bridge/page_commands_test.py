"""Every read-only command of the page answers the same from the window's page as through
qvshell-probe invoke: the page reaches the real table. Rows whose bodies are not in this
build are skipped (the probe answers "not found"). Probes this user's agent ports, so it
holds the agent_ports lock."""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from shell_harness import BIN, ShellEnv, run_under_display, slow, stop, wait_for  # noqa: E402

run_under_display()

# Commands that read only, need no network and start no process beyond quick probes.
READ_ONLY = ["protection_status", "get_update_settings", "this_device", "device_identity",
             "check_now", "disclosure_notice", "list_tools", "managed_settings",
             "removal_offer", "copy_diagnostics"]


def page_call(env, cmd):
    body = ("return JSON.parse(await window.webkit.messageHandlers.qv.postMessage("
            "JSON.stringify({cmd: %s, args: {}})));" % json.dumps(cmd))
    return json.loads(env.probe("ctl", "eval", json.dumps({"js": body})).stdout)


with ShellEnv(hooks=True) as env:
    # The probe runs beside the same fake agent as the shell, in the same HOME.
    probe = os.path.join(env.app, "qvshell-probe")
    shutil.copy2(os.path.join(BIN, "qvshell-probe"), probe)
    env.base_env["GSETTINGS_BACKEND"] = "keyfile"
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    reached = 0
    for cmd in READ_ONLY:
        headless = subprocess.run([probe, "invoke", cmd], env=env.env(), capture_output=True,
                                  timeout=60)
        if headless.returncode == 3:
            continue
        reached += 1
        text = headless.stdout.decode().rstrip("\n")
        want = ({"ok": True, "value": json.loads(text)} if headless.returncode == 0
                else {"ok": False, "error": text})
        got = page_call(env, cmd)
        if cmd == "copy_diagnostics":
            # The log's tail moves on between the two calls; the head is the same.
            got["value"] = got.get("value", "").split("--- ")[0]
            want["value"] = want["value"].split("--- ")[0]
        eq(got, want, "%s from the page and headless" % cmd)
    check(reached >= 2, "the page reached %d of the read-only commands" % reached)
    check(not os.path.exists(os.path.join(env.home, "agent-calls")), "no agent ran")
    stop(shell)

finish()
