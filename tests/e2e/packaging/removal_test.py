"""Removal from the AppImage: in a throwaway HOME where the desktop proxy setting (GNOME, in
a keyfile) and the CA trust (the user's NSS database) are set and the device is connected,
the 0.8.2 test image's window offers removal; remove_quorvel runs the agent's uninstall
from inside the image, the shell quits (1.5 s later, or earlier by the agent's SIGTERM), the removal log ends with
"Uninstall complete." and the state directory, the proxy setting, the CA trust, the
tray's icon folder and the web view folders that earlier shells wrote outside the state
directory are gone.
Nothing binds the agent's ports: no proxy runs."""

import json
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
from package_world import (BIN, OLD_IMAGE, SOURCE, DesktopHome, keyfile,  # noqa: E402
                           page_call, processes_running, trusts_ca)
from checks import check, eq, finish  # noqa: E402
from shell_harness import PROBE, run_under_display, slow, wait_for  # noqa: E402

run_under_display()

CA_FIXTURE = os.path.join(SOURCE, "libs/intercept/tests/fixtures/test-ca.pem")

desk = DesktopHome("qvn-package-removal-", dirs=("app",))
root = desk.root
image = desk.path("app", "Quorvel.AppImage")
try:
    desk.base_env["QVN_SHELL_TEST_SOCKET"] = desk.path("hooks.sock")
    env = desk.env()
    home = desk.home
    state = desk.state
    r = desk.run([os.path.join(BIN, "qvnimbrel"), "login", "--api-key", "k-REMOVE",
                  "--base-url", "http://127.0.0.1:9/api/v1"])
    check(r.returncode == 0, "login: %s" % r.stderr)
    os.makedirs(os.path.join(home, ".mitmproxy"))
    shutil.copy(CA_FIXTURE, os.path.join(home, ".mitmproxy", "mitmproxy-ca-cert.pem"))
    r = desk.run([os.path.join(BIN, "qvn-probe"), "intercept-enable"])
    check(r.returncode == 0, "interception set up: %s" % r.stderr)
    check("mode='auto'" in keyfile(env), "the desktop proxy setting is on")
    check(trusts_ca(env), "the user's NSS database trusts the CA")

    # Where earlier shells' web views wrote, outside the state directory.
    old_web = [os.path.join(home, ".cache", "qvnimbrel-shell"),
               os.path.join(home, ".local", "share", "qvnimbrel-shell")]
    for folder in old_web:
        os.makedirs(os.path.join(folder, "WebKitCache"))

    shutil.copy2(OLD_IMAGE, image)
    watcher = desk.spawn([PROBE, "sni-watcher", "--log", os.path.join(root, "w.log")],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    check(watcher.stdout.readline().strip() == "ready", "the tray watcher started")
    out = open(os.path.join(root, "shell.out"), "w+")
    shell = desk.spawn([image], stdout=out, stderr=subprocess.STDOUT, cwd=root)

    offer = wait_for(lambda: page_call(PROBE, env, image, "removal_offer"), slow(20),
                     "the window's page")
    eq(offer, {"ok": True, "value": {"platform": "linux", "root_step": None}},
       "removal is offered from the AppImage")
    check(os.path.isdir(os.path.join(state, "webview")),
          "the window's web view keeps its data in the state directory")
    icons = os.path.join(env["XDG_RUNTIME_DIR"], "qvnimbrel-shell")
    check(os.path.isdir(icons), "the shell keeps its tray icons in the runtime directory")
    log = os.path.join(env["TMPDIR"], "quorvel-uninstall.log")
    # The agent's uninstall ends the shell with SIGTERM, which can come before the reply has
    # reached the page; the reply itself is checked against a stand-in agent in the shell's
    # own removal test.
    reply = page_call(PROBE, env, image, "remove_quorvel")
    check(reply in (None, {"ok": True, "value": log}), "remove_quorvel: the log path: %r" % reply)
    # The shell quits 1.5 s after the call, unless the agent's SIGTERM to running shells
    # ends it first (the runtime reports that as 128 + 15).
    status = shell.wait(60)
    check(status in (0, 128 + 15), "the shell ended: status %r" % status)

    def log_text():
        try:
            with open(log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    wait_for(lambda: "Uninstall complete." in log_text() or "incomplete" in log_text(), slow(20),
             "the end of the removal")
    text = log_text()
    check(text.startswith("Quorvel Nimbrel \u2014 uninstall (qvnimbrel 0.8.2)"),
          "the image's agent ran the removal: %r" % text)
    eq(text.splitlines()[-1:], ["Uninstall complete."], "the removal log's last line")
    check(not os.path.exists(state), "the state directory is gone")
    eq([f for f in old_web if os.path.lexists(f)], [],
       "no web view folder of the shell is left")
    check("  Web view data:     removed (%s)" % old_web[1] in text.splitlines(),
          "the removal log lists the old web view data: %r" % text)
    check(not os.path.lexists(icons), "the tray icon folder is gone")
    ini = keyfile(env)
    check("mode='auto'" not in ini and "mode='none'" in ini,
          "the desktop proxy setting is cleared: %r" % ini)
    check(not trusts_ca(env), "the CA trust is gone")
    eq([e for e in os.listdir(env["TMPDIR"]) if e.startswith(".mount_")], [],
       "the image's mount or extraction is gone")
finally:
    for pid in processes_running(image):
        os.kill(pid, 15)
    desk.close()
finish()
