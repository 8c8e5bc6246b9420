"""The page's side of the bridge in the real shell: the qv scheme and its policy, calls
from the page and their answers, the navigation and new-window lock, events into the
page, and a page call that takes long while the window stays responsive. Runs the test
twin of the shell under a private display and session bus, through its hooks."""

import json
import os
import socket
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from events_schema import EVENTS_SCHEMA  # noqa: E402
from sandbox import exe_pids, processes  # noqa: E402
from shell_harness import ShellEnv, run_under_display, slow, stop, wait_for  # noqa: E402

run_under_display()

CALL = """
const call = async (cmd, args) => JSON.parse(
  await window.webkit.messageHandlers.qv.postMessage(JSON.stringify({cmd, args})));
"""


def js(env, body, check=True):
    result = env.probe("ctl", "eval", json.dumps({"js": body}), check=check)
    return json.loads(result.stdout) if result.returncode == 0 else result


def call(env, cmd, args):
    return js(env, CALL + "return await call(%s, %s);" % (json.dumps(cmd), json.dumps(args)))


class Listener:
    """A loopback port that records whether anything connected to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.sock.close()


def install_event_recorder(env):
    # Records every event handed to the page, then lets the page's own handler run.
    js(env, """
window.__recorded = [];
const pageEmit = window.__qvEmit;
window.__qvEmit = (name, payload, target) => {
  window.__recorded.push([name, payload, target]);
  if (pageEmit) pageEmit(name, payload, target);
};
return true;""")


def recorded(env):
    return js(env, "return window.__recorded;")


with ShellEnv(hooks=True) as env:
    # An xdg-open that only records, first on PATH: nothing may reach it here.
    opened = env.path("opened.log")
    env.write_script(env.stubs, "xdg-open", '#!/bin/sh\necho "$*" >> %s\n' % opened)
    env.base_env["PATH"] = env.stubs + ":" + env.base_env["PATH"]

    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10), "the main window")

    where = js(env, "return [location.href, location.origin, isSecureContext];")
    eq(where, ["qv://app/index.html", "qv://app", True], "the page's address")
    eq(js(env, "return document.getElementById('root').childNodes.length > 0;"), True,
       "the page's module script ran under the policy")

    # Calls and their answers.
    answer = call(env, "copy_diagnostics", {})
    eq(answer.get("ok"), True, "copy_diagnostics resolves")
    check(str(answer.get("value", "")).startswith(
        "Quorvel Nimbrel 0.8.2\nplatform: linux\nlogs: "), "the diagnostics text")
    eq(call(env, "nope", {}), {"ok": False, "error": "command `nope` not found"},
       "an unknown command")
    eq(call(env, "State", {}), {"ok": False, "error": "command `State` not found"},
       "names are compared byte for byte")
    eq(call(env, "plugin:updater|check", {}),
       {"ok": False, "error": "command `plugin:updater|check` not allowed"},
       "a framework command")
    eq(call(env, "set_protection", {"enabled": "yes"}),
       {"ok": False, "error": "invalid args `enabled` for command `set_protection`: "
                              "expected a boolean, found a string"},
       "set_protection with a string")
    # The shell answers a polled call whose reply is unchanged with the tag the page holds:
    # every change to what the reply holds must still reach the page, and an unchanged store
    # gives the same text.
    os.makedirs(env.in_state(), exist_ok=True)
    db = sqlite3.connect(env.in_state("events.db"))
    db.executescript(EVENTS_SCHEMA)
    now = time.time()
    db.executemany("INSERT INTO events (ts, host, app, decision, preview) VALUES (?, ?, ?, ?, ?)",
                   [(now - 60 * i, "chat.example.com", "Chat", "allow", "draft %d" % i)
                    for i in range(60)])
    db.commit()
    texts = lambda: js(env, """
const post = (cmd) => window.webkit.messageHandlers.qv.postMessage(JSON.stringify({cmd, args: {}}));
return [await post("state"), await post("state")];""")
    first, again = texts()
    check(len(first) > 4096 and '"preview":"draft 0"' in first, "a large state reply")
    eq(again, first, "an unchanged store gives the same text")
    for what, sql, seen in [
            ("a new event", "INSERT INTO events (ts, host, app, decision, preview) VALUES "
             "(%f, 'chat.example.com', 'Chat', 'block', 'newest')" % (now + 1), '"newest"'),
            ("an event's resolution", "UPDATE events SET resolution = 'user' WHERE preview = "
             "'draft 3'", '"resolution":"user"'),
            ("the oldest events gone", "DELETE FROM events WHERE preview <> 'newest'", None)]:
        db.execute(sql)
        db.commit()
        changed, _ = texts()
        check(changed != first and (seen is None or seen in changed), "%s is seen" % what)
        first = changed
    check('"draft' not in first, "no removed event is left")
    db.close()

    malformed = js(env, """
const post = async (text) => JSON.parse(await window.webkit.messageHandlers.qv.postMessage(text));
return [await post("state"), await post("{}"), await post('{"cmd":"state","args":[]}'),
        await post(7)];""")
    eq(malformed, [{"ok": False, "error": "malformed call"}] * 4, "malformed calls")
    check(not os.path.exists(os.path.join(env.home, "agent-calls")), "no agent ran")

    # The policy: an inline script does not run and is reported once.
    blocked = js(env, """
let violations = 0;
document.addEventListener("securitypolicyviolation", () => violations++);
window.__inlineRan = false;
const script = document.createElement("script");
script.textContent = "window.__inlineRan = true";
document.body.appendChild(script);
await new Promise((resolve) => setTimeout(resolve, 500));
return [window.__inlineRan, violations];""")
    eq(blocked, [False, 1], "an inline script is blocked")

    # The lock: no navigation away, no new window, nothing to the opener without a click.
    listener = Listener()
    js(env, "location.href = 'http://127.0.0.1:%d/'; return true;" % listener.port)
    time.sleep(1)
    eq(js(env, "return location.href;"), "qv://app/index.html", "the page stays")
    eq(listener.connections, 0, "no request reached the loopback port")
    listener.close()
    eq(js(env, "return window.open('https://example.test/');"), None, "window.open")
    time.sleep(0.5)
    check(not os.path.exists(opened), "nothing was handed to the opener")
    windows = env.probe("ctl", "window")
    eq(json.loads(windows.stdout)["visible"], True, "the main window stays")

    # Events into the page, in order, with their targets.
    install_event_recorder(env)
    env.ctl("emit", {"name": "update-none", "payload": None, "target": None})
    wait_for(lambda: recorded(env), slow(10), "the update-none event")
    eq(recorded(env), [["update-none", None, None]], "update-none")
    js(env, "window.__recorded = []; return true;")
    env.probe("tray-click", "Check for updates")
    wait_for(lambda: len(recorded(env)) >= 2, slow(10), "the tray's events")
    eq(recorded(env)[:2], [["window-visibility", True, "main"],
                           ["navigate", {"section": "settings"}, "main"]],
       "Check for updates")
    js(env, "window.__recorded = []; return true;")
    env.probe("wm-close", "--name", "Quorvel")
    wait_for(lambda: recorded(env), slow(10), "the close's event")
    eq(recorded(env), [["window-visibility", False, "main"]], "a close")

    # A long call does not hold the window or other calls.
    js(env, CALL + "window.__slow = call('__sleep', {ms: 5000}); return true;")
    started = time.monotonic()
    quick = call(env, "copy_diagnostics", {})
    quick_seconds = time.monotonic() - started
    eq(quick.get("ok"), True, "a call during a long one")
    started = time.monotonic()
    env.probe("ctl", "window")
    window_seconds = time.monotonic() - started
    # Generous bounds: both must come well before the long call ends.
    check(quick_seconds < 3, "a call waited %.1f s behind a long one" % quick_seconds)
    check(window_seconds < 3, "the window query waited %.1f s" % window_seconds)
    eq(js(env, "return await window.__slow;"), {"ok": True, "value": None},
       "the long call's answer")

    check(shell.poll() is None, "the shell runs on")
    stop(shell)


# The clipboard: page script alone reads nothing of what the user copied; the Help
# screen's Copy diagnostics, a real click, still fills it.
with ShellEnv(hooks=True) as env:
    env.connect_device()  # past the Welcome screen, to reach Help
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    env.probe("tray-click", "Open Quorvel")  # a connected device starts with the window hidden
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10), "the main window")
    env.ctl("clipboard", {"set": "what the user copied last"})
    read = js(env, """
const outcome = async (read) => { try { return await read(); } catch (e) { return e.name; } };
const area = document.createElement("textarea");
document.body.appendChild(area);
area.focus();
const pasted = [document.execCommand("paste"), area.value];
area.remove();
return [await outcome(() => navigator.clipboard.readText()),
        await outcome(async () => (await navigator.clipboard.read()).length), pasted];""")
    eq(read, ["NotAllowedError", "NotAllowedError", [False, ""]],
       "no clipboard text without a gesture")
    env.ctl("emit", {"name": "navigate", "payload": {"section": "help"}, "target": "main"})
    # The button's centre, measured past the screen's entry animation; on a loaded machine a
    # click can still miss it while the view settles, so a click that copied nothing is made
    # again (a copy that fails says so on the button, which the failure message shows).
    where_copy = """
for (let i = 0; i < 50; i++) {
  const button = [...document.querySelectorAll("button")]
    .find((b) => /^(Copy diagnostics|Copied|Could not read logs)/.test(b.textContent));
  if (button) {
    await new Promise((resolve) => setTimeout(resolve, 600));
    button.scrollIntoView({ block: "center" });
    const r = button.getBoundingClientRect();
    return [r.x + r.width / 2, r.y + r.height / 2, button.textContent];
  }
  await new Promise((resolve) => setTimeout(resolve, 100));
}
return null;"""
    copied, labels = False, []
    for _ in range(3):
        where = js(env, where_copy)
        check(where is not None, "the Help screen's Copy diagnostics")
        if where is None:
            break
        labels.append(where[2])
        env.ctl("click", {"x": where[0], "y": where[1]})
        try:
            wait_for(lambda: str(env.ctl("clipboard", {})).startswith(
                "Quorvel Nimbrel 0.8.2\n"), slow(3), "the diagnostics on the clipboard")
            copied = True
            break
        except AssertionError:
            pass
    check(copied, "the diagnostics on the clipboard (the button said %r)" % labels)
    if copied:
        check(js(env, "return [...document.querySelectorAll('button')].some("
                      "(b) => b.textContent === 'Copied \u2014 paste it to us');"),
              "the button says the text was copied")

    stop(shell)


def children(pid, name_prefix):
    return [child for child, parent, name, _ in processes()
            if parent == pid and name.startswith(name_prefix)]


def shell_pids(env):
    """Processes running this test's copy of the shell (its path is unique to the test)."""
    return exe_pids(env.shell)


# A web process that dies is replaced and the page loads again.
with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    eq(js(env, "return location.href;"), "qv://app/index.html", "the first page")
    web = wait_for(lambda: children(shell.pid, "WebKitWebProces"), slow(10), "the web process")
    for pid in web:
        os.kill(pid, 9)
    wait_for(lambda: "web view process ended; reloading" in env.day_log(), slow(10),
             "the reload warning")
    check("reason=" in env.day_log().split("web view process ended; reloading")[1]
          .splitlines()[0], "the warning names the reason")
    eq(wait_for(lambda: js(env, "return location.href;", check=False), slow(15),
                "the new page"),
       "qv://app/index.html", "the page after the web process ended")
    eq(call(env, "copy_diagnostics", {}).get("ok"), True, "calls after the reload")
    stop(shell)

# relaunch is never answered: a new shell takes over and the old one ends.
with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    try:
        # The shell may end before the script's own value gets back: that is not checked.
        js(env, CALL + "window.__relaunch = call('relaunch', {}); return true;", check=False)
        eq(shell.wait(10), 0, "the old shell ends with 0")
        wait_for(lambda: len([e for e in env.watcher_events() if "registered" in e]) == 2, slow(15),
                 "the new shell's tray")
        wait_for(lambda: env.probe("ctl", "tray", check=False).returncode == 0, slow(15),
                 "the new shell's hooks")
        eq(len(shell_pids(env)), 1, "one new shell")
        eq(env.day_log().count("agent starting"), 2, "the new shell logged its start")
        eq(js(env, "return location.href;"), "qv://app/index.html", "the new page")
        later = env.start_shell()
        eq(later.wait(10), 0, "a later launch hands over to the new shell")
    finally:
        for pid in shell_pids(env):
            os.kill(pid, 9)

finish()
