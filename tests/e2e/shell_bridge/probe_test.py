"""The page's command dispatcher and the qv scheme, driven headless through qvshell-probe.

The probe is copied into a throwaway directory beside a fake agent that records its
arguments and fails, with HOME in a fresh directory, so no command can reach the real
agent, this user's state or the machine's settings.
"""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from sandbox import Sandbox as _Sandbox, free_port, write_script  # noqa: E402


class Sandbox(_Sandbox):
    def __init__(self):
        super().__init__("qvn-bridge-", dirs=("bin",), env={
            "PATH": "/usr/bin:/bin", "LANG": None, "STUB_LOG": None, "NO_COLOR": None,
            "QVNIMBREL_LOG": "info"})
        self.bin = self.path("bin")
        self.base_env.update({"XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                              "TMPDIR": self.root})
        shutil.copy2(os.path.join(os.environ["QVN_BIN"], "qvshell-probe"), self.bin)
        self.agent_log = os.path.join(self.home, "agent-calls.log")
        write_script(self.bin, "qvnimbrel",
                     '#!/bin/sh\necho "$*" >> "$HOME/agent-calls.log"\n'
                     'echo "error: test agent" >&2\nexit 1\n')
        # Any Engine address the shell might use is a closed loopback port.
        self.write_state("config.json", json.dumps(
            {"base_url": f"http://127.0.0.1:{free_port()}/api/v1"}))

    def probe(self, *args, stdin=None):
        return subprocess.run([os.path.join(self.bin, "qvshell-probe"), *args],
                              input=stdin, capture_output=True, env=self.env(),
                              cwd=self.root, timeout=60)


def refused_names(box):
    for name, text in [
        ("State", "command `State` not found"),
        ("state ", "command `state ` not found"),
        ("nope", "command `nope` not found"),
        ("", "command `` not found"),
        ("plugin:updater|check", "command `plugin:updater|check` not allowed"),
        ("plugin:window|set_size", "command `plugin:window|set_size` not allowed"),
        ("plugin:event|listen", "command `plugin:event|listen` not allowed"),
    ]:
        run = box.probe("invoke", name)
        eq(run.returncode, 3, f"exit status of invoke {name!r}")
        eq(run.stdout, (text + "\n").encode(), f"answer to invoke {name!r}")
    check(not os.path.exists(box.agent_log), "a refused name ran the agent")


def usage_errors(box):
    for args in [("invoke",), ("invoke", "state", "[]"), ("invoke", "state", "{"),
                 ("invoke", "state", "null"), ("invoke", "--window", "side", "state"),
                 ("invoke", "a", "{}", "extra"), ("serve",)]:
        run = box.probe(*args)
        eq(run.returncode, 2, f"exit status of {args}")
        eq(run.stdout, b"", f"standard output of {args}")


def assets(box):
    page = box.probe("serve", "/index.html")
    eq(page.returncode, 0, "serve /index.html")
    html = page.stdout.decode()
    check("<title>Quorvel Nimbrel</title>" in html, "the entry page's title")
    check('id="root"' in html, "the entry page's root element")

    head = box.probe("serve", "--headers", "/index.html")
    eq(head.returncode, 0, "serve --headers /index.html")
    lines = head.stdout.decode().splitlines()
    eq(lines[0], "Status: 200", "status line")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    eq(headers.get("Content-Type"), "text/html; charset=utf-8", "type of the entry page")
    policy = headers.get("Content-Security-Policy", "")
    base = ("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'")
    eq(len(base), 93, "length of the fixed policy")
    check(policy.startswith(base), f"the policy begins with the fixed text: {policy!r}")
    hashes = policy[len(base):].split()

    # Every module script the page loads is served as a script, and its hash is listed.
    modules = re.findall(r'<script[^>]*type="module"[^>]*src="([^"]+)"', html)
    check(len(modules) >= 1, "the entry page loads a module script")
    eq(len(hashes), len(modules), "one policy hash per module script")
    for src, listed in zip(modules, hashes):
        path = "/" + src[2:] if src.startswith("./") else src
        script = box.probe("serve", path)
        eq(script.returncode, 0, f"serve {path}")
        digest = base64.b64encode(hashlib.sha256(script.stdout).digest()).decode()
        eq(listed, f"'sha256-{digest}'", f"policy hash of {path}")
        eq(len(listed), 53, "length of a policy hash")
        script_head = box.probe("serve", "--headers", path).stdout.decode()
        check("Content-Type: text/javascript\n" in script_head, f"type of {path}")
        check(f"Content-Security-Policy: {policy}\n" in script_head, f"policy on {path}")

    for path in ["/nope", "/", "/index.html/", "/INDEX.html"]:
        missing = box.probe("serve", path)
        eq(missing.returncode, 1, f"serve {path}")
        eq(missing.stdout, b"", f"body of {path}")
        lines = box.probe("serve", "--headers", path).stdout.decode().splitlines()
        eq(lines[0], "Status: 404", f"status of {path}")
        check(f"Content-Security-Policy: {policy}" in lines, f"policy on the 404 of {path}")


def script_replies(box):
    steps = "\n".join([
        json.dumps({"invoke": "nope", "args": {}}),
        "",
        json.dumps({"invoke": "plugin:tray|new"}),
        json.dumps({"wait": True}),
        json.dumps({"sleep": 0.1}),
    ]) + "\n"
    run = box.probe("script", stdin=steps.encode())
    eq(run.returncode, 0, "script exit status")
    lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
    eq(lines, [
        {"reply": "nope", "seq": 1, "error": "command `nope` not found"},
        {"reply": "plugin:tray|new", "seq": 3, "error": "command `plugin:tray|new` not allowed"},
    ], "script replies")
    bad = box.probe("script", stdin=b'{"invoke":"nope"}\n[1]\n')
    eq(bad.returncode, 2, "a line that is no step")
    bad = box.probe("script", stdin=b'{"frobnicate":1}\n')
    eq(bad.returncode, 2, "an unknown step")


def diagnostics(box):
    # The same text as the shell core's own diagnostics, as one JSON string.
    run = box.probe("invoke", "copy_diagnostics")
    eq(run.returncode, 0, "copy_diagnostics exit status")
    text = json.loads(run.stdout)
    check(text.startswith("Quorvel Nimbrel 0.8.2\nplatform: linux\nlogs: "),
          f"diagnostics text: {text[:80]!r}")
    eq(text, box.probe("diagnostics").stdout.decode(), "copy_diagnostics equals diagnostics")
    eq(run.stdout.count(b"\n"), 1, "one line of compact JSON")
    # Arguments the command does not declare are ignored.
    eq(box.probe("invoke", "copy_diagnostics", '{"x":null}').stdout, run.stdout,
       "undeclared arguments")
    # Two calls in one script run side by side and both answer.
    steps = (json.dumps({"invoke": "copy_diagnostics"}) + "\n") * 2
    lines = [json.loads(line) for line in box.probe("script", stdin=steps.encode())
             .stdout.decode().splitlines()]
    eq(sorted(line["seq"] for line in lines), [1, 2], "both calls answered")
    check(all(line.get("ok") == text for line in lines), "both with the full text")


def state_files(box):
    """Every file of the state directory with its bytes and modification time."""
    found = {}
    for folder, _, names in os.walk(os.path.join(box.home, ".quorvel")):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[path] = (f.read(), os.stat(path).st_mtime_ns)
    return found


def argument_errors(box):
    # Rows whose bodies are not in this build are skipped (they answer "not found").
    box.probe("invoke", "list_tools")
    before = state_files(box)
    cases = [
        ("set_tool_monitored", {"name": "ChatGPT", "monitored": "yes"}, "monitored",
         "expected a boolean, found a string"),
        ("set_tool_monitored", {}, "name", "missing required key name"),
        ("set_tool_monitored", {"monitored": 1}, "name", "missing required key name"),
        ("set_protection", {"enabled": None}, "enabled", "expected a boolean, found null"),
        ("set_protection", {"enabled": "true"}, "enabled", "expected a boolean, found a string"),
        ("set_protection", {}, "enabled", "missing required key enabled"),
        ("set_update_settings", {"mode": "Off", "channel": "stable"}, "mode",
         'expected one of "automatic", "notify", "off", found another string'),
        ("set_update_settings", {"mode": "notify"}, "channel", "missing required key channel"),
    ]
    for command, args, name, reason in cases:
        run = box.probe("invoke", command, json.dumps(args))
        if run.returncode == 3:
            continue
        eq(run.returncode, 1, f"{command} {args} exit status")
        eq(run.stdout.decode(),
           f"invalid args `{name}` for command `{command}`: {reason}\n", f"{command} {args}")
    check(state_files(box) == before, "an argument error touched the state directory")
    check(not os.path.exists(box.agent_log), "an argument error ran the agent")


def relaunch(box):
    run = box.probe("invoke", "relaunch")
    eq(run.returncode, 0, "relaunch exit status")
    eq(run.stdout, b"", "relaunch is never answered")
    restart = [json.loads(line) for line in run.stderr.decode().splitlines()
               if line.startswith('{"ui":"restart"')]
    eq(len(restart), 1, "one restart line")
    check(not os.path.exists(box.agent_log), "relaunch ran the agent")


def main():
    box = Sandbox()
    try:
        refused_names(box)
        usage_errors(box)
        assets(box)
        script_replies(box)
        diagnostics(box)
        argument_errors(box)
        relaunch(box)
    finally:
        box.close()
    finish()


if __name__ == "__main__":
    main()
