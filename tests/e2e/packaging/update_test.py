"""Self-update on real AppImages: the 0.8.2 test image, started under a virtual display and
a private session bus with a connected device in automatic mode, finds 0.9.0 on a loopback
TLS feed (trusted through SSL_CERT_FILE), downloads it, verifies it with the update key it
was built with and replaces its own file (same path, mode kept); install_update then
restarts it through the image, and the running shell reports 0.9.0. A bad signature,
another key's signature and an older release leave the file as it was and the old shell
running. A file swapped in at the path while the shell runs is never overwritten; a second
install during a stalled download is answered at once, and SIGTERM removes the partial
download."""

import base64
import json
import os
import platform
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.dont_write_bytecode = True
from package_world import (NEW_IMAGE, OLD_IMAGE, OTHER_SECRET_KEY, SECRET_KEY,  # noqa: E402
                           DesktopHome, page_call, processes_running)
from checks import check, eq, finish  # noqa: E402
from fake_engine import FakeEngine  # noqa: E402
from shell_harness import PROBE, run_under_display, slow, wait_for  # noqa: E402
from sandbox import Sandbox, terminate  # noqa: E402
from upstream import make_pki  # noqa: E402

run_under_display()

FEED = "/agent/update/stable/linux/%s/0.8.2" % platform.machine()


def sign(secret, path):
    subprocess.run(["minisign", "-S", "-s", secret, "-m", path, "-x", path + ".minisig",
                    "-t", "Quorvel"], check=True, capture_output=True)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def content(path):
    with open(path, "rb") as f:
        return f.read()


def shell_processes(root_pid):
    """The qvnimbrel-shell processes among root_pid's descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat_line = f.read()
        except OSError:
            continue
        fields = stat_line.rsplit(")", 1)[1].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "qvnimbrel-shell":
                    found.append(pid)
        except OSError:
            pass
        todo.extend(children.get(pid, []))
    return found


class Run(DesktopHome):
    """One start of the old image in a desktop home of its own."""

    def __init__(self, name, engine, pki, update_mode=None):
        super().__init__("qvn-package-update-%s-" % name, dirs=("app",))
        self.socket = self.path("hooks.sock")
        self.base_env.update({"SSL_CERT_FILE": pki.ca_cert, "QVN_SHELL_TEST_SOCKET": self.socket,
                              "QVNIMBREL_LOG": "debug"})
        config = json.dumps({"base_url": engine.url + "/api/v1", "api_key": "K1"})
        os.chmod(self.write_state("config.json", config), 0o600)
        if update_mode:
            self.write_state("update.json", json.dumps({"mode": update_mode}))
        self.image = self.path("app", "Quorvel.AppImage")
        shutil.copyfile(OLD_IMAGE, self.image)
        os.chmod(self.image, 0o750)
        watcher = self.spawn([PROBE, "sni-watcher", "--log", self.path("watcher.log")],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if watcher.stdout.readline().strip() != "ready":
            raise AssertionError("the tray watcher did not start")
        self.out = open(self.path("shell.out"), "w+")
        self.shell = self.spawn([self.image], stdout=self.out, stderr=subprocess.STDOUT,
                                cwd=self.root)

    def page_call(self, cmd, wait=True):
        """A command through the window's page; without wait, sent and not awaited."""
        return page_call(PROBE, self.env(), self.image, cmd, wait)

    def version(self):
        """The running shell's version from copy_diagnostics; None while none answers."""
        reply = self.page_call("copy_diagnostics")
        if not reply or not reply.get("ok"):
            return None
        return reply["value"].split("\n", 1)[0]

    def day_log(self):
        logs = os.path.join(self.state, "logs")
        text = ""
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
        return text

    def wait(self, predicate, seconds, what):
        """wait_for, and on a time-out the shell's output and log to tell why."""
        try:
            return wait_for(predicate, slow(seconds), what)
        except AssertionError:
            self.out.flush()
            self.out.seek(0)
            print("--- shell output\n" + self.out.read()[-4000:])
            print("--- shell log\n" + self.day_log()[-6000:])
            raise

    def close(self):
        # The restarted shell is no child of this test: its runtime is found by its argv.
        for pid in processes_running(self.image):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        try:
            for proc in reversed(self.procs):
                terminate(proc, 20)
            wait_for(lambda: not processes_running(self.image), slow(20),
                     "the restarted shell to end")
        finally:
            self.out.close()
            super().close()


with Sandbox("qvn-package-update-") as world:
    root = world.root
    pki = make_pki(os.path.join(root, "pki"), ["localhost"])
    package = os.path.join(root, "Quorvel_0.9.0_amd64.AppImage")
    shutil.copyfile(NEW_IMAGE, package)
    good = sign(SECRET_KEY, package)
    other_key = sign(OTHER_SECRET_KEY, package)
    tampered = os.path.join(root, "tampered.AppImage")
    with open(tampered, "wb") as f:
        data = content(package)
        f.write(data[:-1] + bytes([data[-1] ^ 1]))
    bad = sign(SECRET_KEY, tampered)
    older = os.path.join(root, "Quorvel_0.8.1_amd64.AppImage")
    shutil.copyfile(OLD_IMAGE, older)
    older_signature = sign(SECRET_KEY, older)

    with FakeEngine(root, {}, tls=(pki.cert, pki.key)) as engine:
        def script(version, url_name, signature):
            release = {"version": version, "notes": "Fixes",
                       "pub_date": "2025-03-04T09:05:07.500Z",
                       "platforms": {"linux-" + platform.machine(): {
                           "url": engine.url + "/pkg/" + url_name, "signature": signature}}}
            engine.rescript({
                "GET /agent/policy": [{"status": 200, "body_json": {"min_version": None}}],
                "GET /api/v1/agent/managed-policy": [{"status": 200,
                                                      "body_json": {"fleet": False}}],
                "GET " + FEED: [{"status": 200, "body_json": release}],
                "GET /pkg/" + url_name: [{"status": 200, "body_file": package
                                          if url_name.startswith("Quorvel_0.9") else older,
                                          "type": "application/octet-stream"}],
            })

        def fetched(path):
            return [r for r in engine.requests() if r["path"].split("?")[0] == path]

        # The package and a signature that do not verify under the image's key, and a
        # release older than the running one: nothing is replaced, the old shell goes on.
        refusals = [
            ("bad signature", "0.9.0", "Quorvel_0.9.0_amd64.AppImage", bad, True),
            ("another key", "0.9.0", "Quorvel_0.9.0_amd64.AppImage", other_key, True),
            ("older release", "0.8.1", "Quorvel_0.8.1_amd64.AppImage", older_signature, False),
        ]
        for name, version, url_name, signature, downloads in refusals:
            script(version, url_name, signature)
            run = Run(name.replace(" ", "-"), engine, pki)
            try:
                before = content(run.image)
                run.wait(lambda: fetched(FEED), 30, name + ": the feed is read")
                if downloads:
                    run.wait(lambda: "update download failed" in run.day_log(), 30,
                             name + ": the installation fails")
                    check("signature did not verify" in run.day_log(),
                          name + ": the signature is what failed")
                else:
                    time.sleep(3)
                    eq(fetched("/pkg/" + url_name), [], name + ": nothing is downloaded")
                check(content(run.image) == before, name + ": the AppImage is byte for byte "
                      "the same")
                eq(stat.S_IMODE(os.stat(run.image).st_mode), 0o750, name + ": its mode")
                eq(sorted(os.listdir(os.path.dirname(run.image))), ["Quorvel.AppImage"],
                   name + ": no temporary file is left beside it")
                eq(run.shell.poll(), None, name + ": the old shell is running")
                eq(run.version(), "Quorvel Nimbrel 0.8.2", name + ": and reports 0.8.2")
            finally:
                run.close()
            engine.clear_log()

        # A file put at the AppImage's path while the shell runs (a newer manual download) is
        # the user's: install_update refuses it before downloading and leaves it as it is.
        script("0.9.0", "Quorvel_0.9.0_amd64.AppImage", good)
        run = Run("swapped", engine, pki, update_mode="notify")
        try:
            run.wait(lambda: fetched(FEED), 30, "swapped: the launch check reads the feed")
            # The window's page first, made while the started file is still in place.
            eq(run.version(), "Quorvel Nimbrel 0.8.2", "swapped: the old shell answers")
            # Another copy of the image, not the package the feed offers: an install over it
            # would show in its bytes.
            swapped = content(OLD_IMAGE)
            shutil.copyfile(OLD_IMAGE, run.image + ".part")
            os.chmod(run.image + ".part", 0o750)
            os.rename(run.image + ".part", run.image)
            reply = run.page_call("install_update")
            eq(reply, {"ok": False, "error": "the AppImage at %s was replaced since Quorvel "
                       "started; start the new file to update it" % run.image},
               "swapped: install_update refuses with the reason")
            eq(fetched("/pkg/Quorvel_0.9.0_amd64.AppImage"), [], "swapped: nothing downloaded")
            check(content(run.image) == swapped, "swapped: the new file is byte for byte kept")
            eq(sorted(os.listdir(os.path.dirname(run.image))), ["Quorvel.AppImage"],
               "swapped: no temporary file beside it")
            eq(run.shell.poll(), None, "swapped: the shell runs on")
        finally:
            run.close()
        engine.clear_log()

        # A download that stalls holds the install lock: a second install is answered at once,
        # and SIGTERM to the shell removes the partial file.
        engine.rescript({
            "GET /agent/policy": [{"status": 200, "body_json": {"min_version": None}}],
            "GET /api/v1/agent/managed-policy": [{"status": 200, "body_json": {"fleet": False}}],
            "GET " + FEED: [{"status": 200, "body_json": {
                "version": "0.9.0", "platforms": {"linux-" + platform.machine(): {
                    "url": engine.url + "/pkg/stalled", "signature": good}}}}],
            "GET /pkg/stalled": [{"status": 200, "body_file": package, "stall_body": 120,
                                  "type": "application/octet-stream"}],
        })
        run = Run("stalled", engine, pki)
        try:
            before = content(run.image)
            run.wait(lambda: fetched("/pkg/stalled"), 30, "stalled: the download starts")
            asked = time.monotonic()
            reply = run.page_call("install_update")
            took = time.monotonic() - asked
            eq(reply, {"ok": False, "error": "an update is already being downloaded; it is "
                       "installed when the download completes"},
               "stalled: the second install is told one runs")
            # Not waiting for the download, which stalls for 120 s: a loaded machine may take
            # a few seconds for the page call itself.
            check(took < 30, "stalled: and answered before the download (%.1f s)" % took)
            folder = os.path.dirname(run.image)
            partial = [n for n in os.listdir(folder) if n.startswith(".Quorvel.AppImage.update-")]
            eq(len(partial), 1, "stalled: the partial file lies beside the AppImage")
            shells = shell_processes(run.shell.pid)
            check(shells, "stalled: the shell process is found")
            for pid in shells:
                os.kill(pid, signal.SIGTERM)
            run.wait(lambda: not os.path.exists(os.path.join(folder, partial[0])), 10,
                     "stalled: SIGTERM removes the partial file")
            check(content(run.image) == before, "stalled: the AppImage is unchanged")
        finally:
            run.close()
        engine.clear_log()

        # A good package: staged by the check at launch, then installed again and restarted
        # through the image by install_update.
        script("0.9.0", "Quorvel_0.9.0_amd64.AppImage", good)
        run = Run("good", engine, pki)
        try:
            new = content(package)
            run.wait(lambda: content(run.image) == new, 30, "the AppImage is replaced")
            eq(stat.S_IMODE(os.stat(run.image).st_mode), 0o750, "the mode is kept")
            run.wait(lambda: "update staged" in run.day_log(), 30, "the staged log line")
            eq(run.version(), "Quorvel Nimbrel 0.8.2", "the old shell runs until it restarts")
            old_pid = run.shell.pid
            run.page_call("install_update", wait=False)
            eq(run.shell.wait(60 * 6), 0, "the old image's run ends with status 0")
            run.wait(lambda: run.version() == "Quorvel Nimbrel 0.9.0", 60,
                     "the restarted shell reports 0.9.0")
            restarted = processes_running(run.image)
            check(restarted and old_pid not in restarted,
                  "the new shell runs from the same path: %r" % restarted)
            check(content(run.image) == new, "the file is the new package")
        finally:
            run.close()
finish()
