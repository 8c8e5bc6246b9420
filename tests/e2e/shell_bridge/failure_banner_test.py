"""A failure's banner in the real shell goes once its state is gone. The page's Retry turns
protection on through the shell, whose agent fails ("error: test agent"), and the banner shows
that text; the page's protection status says protection is on with no proxy running, as after
a proxy that died. When a later poll finds the proxy running again (the supervisor brought it
back), the banner goes; a second failure stays until protection is turned off elsewhere. Only
the protection status and the snapshot's flags are put into the page's answers; every call
still goes to the shell. Runs the test twin of the shell under a private display and session
bus, through its hooks."""

import json
import os
import sys

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from shell_harness import ShellEnv, run_under_display, slow, stop, wait_for  # noqa: E402

run_under_display()

# Wraps the page's bridge: protection_status answers window.qvStatus, and a state reply says
# protected while the proxy runs and degraded with a reason while nothing runs; every call
# still goes to the shell.
WRAP = """
window.qvStatus = { enabled: true, running: false, configured: true };
const handler = window.webkit.messageHandlers.qv;
const send = handler.postMessage.bind(handler);
const wrapped = async (text) => {
  const { cmd, args } = JSON.parse(text);
  const reply = JSON.parse(await send(JSON.stringify({ cmd, args })));
  if (cmd === 'protection_status' && reply.ok) reply.value = { ...reply.value, ...window.qvStatus };
  if (cmd === 'state' && reply.ok && reply.value) {
    const stopped = window.qvStatus.running !== true && window.qvStatus.enabled === true;
    reply.value.coverage.ca_trusted = true;
    reply.value.protected = window.qvStatus.running === true;
    reply.value.degraded = stopped;
    reply.value.degradation_reason = stopped ? 'the inspection proxy could not be restarted' : null;
    reply.value.monitored_tools = 1;
  }
  return JSON.stringify(reply);
};
window.webkit = { messageHandlers: { qv: { postMessage: wrapped } } };
return window.webkit.messageHandlers.qv.postMessage === wrapped;
"""


def js(env, body):
    return json.loads(env.probe("ctl", "eval", json.dumps({"js": body})).stdout)


def title(env):
    return js(env, "return document.querySelector('[data-screen-title]')?.textContent ?? null;")


def banner(env):
    return js(env, "return document.querySelector('.qv-error-banner')?.textContent ?? null;")


def retry(env):
    js(env, "[...document.querySelectorAll('.qv-band button')]"
            ".find(b => b.textContent === 'Retry').click(); return true;")


def settle(env, what, predicate):
    try:
        wait_for(predicate, slow(10), what)
    except AssertionError:
        pass


with ShellEnv(hooks=True) as env:
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10), "the main window")
    wait_for(lambda: title(env) is not None, slow(15), "the Overview")
    eq(js(env, WRAP), True, "the page's answers are wrapped")
    settle(env, "the not-working band", lambda: title(env) == "Protection isn\u2019t working")
    eq(title(env), "Protection isn\u2019t working", "the band while nothing runs")

    retry(env)
    settle(env, "the banner", lambda: banner(env) is not None)
    eq(banner(env), "error: test agent", "the failed Retry's banner")
    check(os.path.exists(os.path.join(env.home, "agent-calls")), "the shell ran the agent")
    # Polls that find the same state keep it.
    js(env, "return await new Promise(r => setTimeout(() => r(true), 6500));")
    eq(banner(env), "error: test agent", "the banner while its state lasts")

    # Recovery: the proxy runs again.
    js(env, "window.qvStatus = { enabled: true, running: true, configured: true }; return true;")
    settle(env, "the banner going", lambda: banner(env) is None)
    eq(banner(env), None, "no banner once the proxy runs again")
    eq(title(env), "You\u2019re protected", "the band after recovery")

    # A second failure, then protection turned off from elsewhere.
    js(env, "window.qvStatus = { enabled: true, running: false, configured: true }; return true;")
    settle(env, "the not-working band", lambda: title(env) == "Protection isn\u2019t working")
    retry(env)
    settle(env, "the banner", lambda: banner(env) is not None)
    eq(banner(env), "error: test agent", "the second failure's banner")
    js(env, "window.qvStatus = { enabled: false, running: false, configured: true }; return true;")
    settle(env, "the banner going", lambda: banner(env) is None)
    eq(banner(env), None, "no banner once protection was turned off elsewhere")
    eq(title(env), "Protection is off", "the band once turned off")
    stop(shell)

finish()
