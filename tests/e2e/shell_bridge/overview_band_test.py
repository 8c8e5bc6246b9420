"""The Overview's status band in the real shell: a fresh home monitors no AI tool, so the
band says that nothing is checked while protection runs, and after the page switches one
tool on it is "You’re protected" at the next poll. The shell answers `state` and
`set_tool_monitored` itself; only what no throwaway home can give is put into the page's
answers: protection running, the certificate trusted and the interception in place. Runs the test twin of the shell
under a private display and session bus, through its hooks."""

import json
import os
import sys

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from shell_harness import ShellEnv, run_under_display, slow, stop, wait_for  # noqa: E402

run_under_display()

# Wraps the page's bridge: protection_status answers running, and a state reply has its
# certificate trusted and says protected; every call still goes to the shell.
RUNNING = """
const handler = window.webkit.messageHandlers.qv;
const send = handler.postMessage.bind(handler);
const wrapped = async (text) => {
  // Without the reply the page holds, so that every answer comes whole and is changed here.
  const { cmd, args } = JSON.parse(text);
  const reply = JSON.parse(await send(JSON.stringify({ cmd, args })));
  if (cmd === 'protection_status' && reply.ok) {
    reply.value = { ...reply.value, enabled: true, running: true, configured: true };
  }
  if (cmd === 'state' && reply.ok && reply.value) {
    reply.value.coverage.ca_trusted = true;
    reply.value.protected = true;
  }
  return JSON.stringify(reply);
};
window.webkit = { messageHandlers: { qv: { postMessage: wrapped } } };
return window.webkit.messageHandlers.qv.postMessage === wrapped;
"""

CALL = """
return JSON.parse(await window.webkit.messageHandlers.qv.postMessage(
  JSON.stringify({cmd: %s, args: %s})));
"""


def js(env, body):
    return json.loads(env.probe("ctl", "eval", json.dumps({"js": body})).stdout)


def title(env):
    return js(env, "return document.querySelector('[data-screen-title]')?.textContent ?? null;")


with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10), "the main window")
    wait_for(lambda: title(env) is not None, slow(15), "the Overview")

    eq(js(env, RUNNING), True, "the page's answers are wrapped")
    state = js(env, CALL % (json.dumps("state"), "{}"))
    eq(state["value"]["monitored_tools"], 0, "a fresh home monitors no tool")
    check(not os.path.exists(env.in_state("tools.json")), "the poll creates no tools.json")
    try:
        wait_for(lambda: title(env) == "No AI tool is being checked", slow(10), "the band")
    except AssertionError:
        pass
    eq(title(env), "No AI tool is being checked", "the band with no tool monitored")
    eq(js(env, "return [...document.querySelectorAll('.qv-band button')].map(b => b.textContent);"),
       ["Choose AI tools", "Turn off protection"], "the band's buttons")

    answer = js(env, CALL % (json.dumps("set_tool_monitored"),
                             json.dumps({"name": "Claude", "monitored": True})))
    eq(answer, {"ok": True, "value": None}, "one tool switched on")
    try:
        wait_for(lambda: title(env) == "You\u2019re protected", slow(10), "the band again")
    except AssertionError:
        pass
    eq(title(env), "You\u2019re protected", "the band once a tool is monitored")
    eq(js(env, CALL % (json.dumps("state"), "{}"))["value"]["monitored_tools"], 1,
       "the snapshot counts the tool")
    stop(shell)

finish()
