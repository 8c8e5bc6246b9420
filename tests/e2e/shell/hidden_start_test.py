"""A shell that starts in the tray makes no web view until its window is first shown, and
the page then shows what was sent while there was none: an update announced while hidden.
Runs the test shell under a private display and session bus, through its hooks."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from sandbox import processes  # noqa: E402
from shell_harness import ShellEnv, run_under_display, slow, wait_for  # noqa: E402

run_under_display()

UPDATE = {"version": "0.9.0", "current_version": "0.8.2", "notes": "Fixes",
          "pub_date": "2025-03-04 9:05:07.5 +00:00:00"}


def descendants(pid):
    """The command names of every process below `pid`."""
    children = {}
    for child, parent, name, _ in processes():
        children.setdefault(parent, []).append((child, name))
    names, todo = [], [pid]
    while todo:
        for child, name in children.get(todo.pop(), []):
            names.append(name)
            todo.append(child)
    return names


def page_text(env):
    result = env.probe("ctl", "eval", json.dumps({"js": "return document.body.innerText;"}),
                       check=False)
    return json.loads(result.stdout) if result.returncode == 0 else ""


with ShellEnv(hooks=True) as env:
    env.connect_device()  # a connected device starts in the tray, its window hidden
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    check(not (env.window() or {}).get("mapped"), "the window starts hidden")
    env.ctl("emit", {"name": "update-available", "payload": UPDATE, "target": None})

    eq([n for n in descendants(shell.pid) if n.startswith("WebKit")], [],
       "no web process while the window was never shown")
    nopage = env.probe("ctl", "eval", json.dumps({"js": "return 1;"}), check=False)
    check(nopage.returncode != 0 and "there is no page" in nopage.stdout + nopage.stderr,
          "no page while the window was never shown")

    second = subprocess.run([env.shell], env=env.env(), capture_output=True, timeout=60)
    eq(second.returncode, 0, "the second launch surfaces the window")
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10), "the main window")
    check(any(n.startswith("WebKitWebProces") for n in descendants(shell.pid)),
          "a web process once the window is shown")
    try:
        wait_for(lambda: "Update available (v0.9.0)." in page_text(env), slow(15),
                 "the announced update on the page")
    except AssertionError as error:
        check(False, "%s; the page shows: %r" % (error, page_text(env)[:400]))
    check(shell.poll() is None, "the shell still runs")

finish()
