"""The shell's start: the day log and its modes, retention, the first tray, the window
shown only while no device is connected, the log filter, the failure paths, SIGTERM."""

import os
import re
import sys
import time

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402
from shell_harness import BIN, ShellEnv, run_under_display, slow, stop, wait_for  # noqa: E402

run_under_display()

START_LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z .*agent starting.* version=0\.8\.2", re.M)
OFF_TRAY = {
    "id": "qvnimbrel",
    "title": "Quorvel Nimbrel \u2014 Off",
    "status": "Active",
    "icon": "qvnimbrel-unprotected",
    "menu": [
        {"label": "Protection: Off", "enabled": False},
        {"separator": True},
        {"label": "Turn protection on", "enabled": True},
        {"separator": True},
        {"label": "Open Quorvel", "enabled": True},
        {"label": "Check for updates", "enabled": True},
        {"separator": True},
        {"label": "Quit Quorvel", "enabled": True},
    ],
}


def age(path, days):
    when = time.time() - days * 86400
    os.utime(path, (when, when))


# First start on a fresh machine: no config.json, no protection.json.
with ShellEnv() as env:
    os.umask(0o022)
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    wait_for(lambda: START_LINE.search(env.day_log()), slow(10), "the start line")
    day = "nimbrel.log." + time.strftime("%Y-%m-%d", time.gmtime())
    eq(oct(os.stat(env.in_state()).st_mode & 0o777), "0o700", "state directory mode")
    eq(oct(os.stat(env.in_state("logs")).st_mode & 0o777), "0o700", "logs mode")
    eq(oct(os.stat(env.in_state("logs", day)).st_mode & 0o777), "0o600", "day file mode")
    eq(env.tray(), OFF_TRAY, "first tray")
    window = wait_for(lambda: (env.window() or {}).get("mapped") and env.window(), slow(10),
                      "the main window")
    eq((window["width"], window["height"], window["x"], window["y"]), (900, 640, 510, 220),
       "the window at 900x640, centred")
    took = stop(shell)
    # Promptly, not at the end of some long wait (a bound a loaded machine can keep).
    check(took < 10.0, "SIGTERM ends the shell within 10 s (took %.2f s)" % took)
    eq(shell.returncode, -15, "the shell ends by SIGTERM")
    check(not os.path.exists(os.path.join(env.home, "agent-calls")),
          "nothing runs the agent while no protection was ever turned on")

    # Retention at the next start.
    logs = env.in_state("logs")
    for name, days in (("nimbrel.log.2000-01-01", 12), ("nimbrel.log.2000-01-02", 1),
                       ("other.log", 30)):
        with open(os.path.join(logs, name), "w") as f:
            f.write("old\n")
        age(os.path.join(logs, name), days)
    shell = env.start_shell()
    env.wait_until_set_up()
    wait_for(lambda: len(START_LINE.findall(env.day_log())) == 2, slow(10),
             "the second start line")
    check(not os.path.exists(os.path.join(logs, "nimbrel.log.2000-01-01")),
          "a 12-day-old log file is removed")
    check(os.path.exists(os.path.join(logs, "nimbrel.log.2000-01-02")),
          "a 1-day-old log file stays")
    check(os.path.exists(os.path.join(logs, "other.log")), "other.log stays")
    stop(shell)

# A connected device: the window stays hidden, the tray is there.
with ShellEnv() as env:
    env.connect_device()
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    eq(env.tray()["title"], "Quorvel Nimbrel \u2014 Off", "tray of a connected device")
    time.sleep(1)
    window = env.window()
    check(window is None or not window["mapped"], "no window for a connected device")
    stop(shell)

# A connected device where no tray host runs (no watcher on the bus at start): the window
# shows, so the launch shows something; a watcher that comes later gets the tray item. The
# tray library's stand-in icon, made while no watcher runs, looks its icon folder up in the
# icon theme's search path: preloaded, that array ends before an unreadable page, so a read
# past its end ends the shell here rather than only under some allocators.
with ShellEnv() as env:
    env.connect_device()
    lookups = env.path("icon-path-lookups")
    shell = env.start_shell(env={"LD_PRELOAD": os.path.join(BIN, "qvn_guarded_icon_path.so"),
                                 "QVN_ICON_PATH_LOG": lookups})
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10),
             "the window of a connected device with no tray host")
    wait_for(lambda: os.path.exists(lookups) and "appindicator" in open(lookups).read(),
             slow(10), "the tray library's stand-in icon")
    env.start_watcher()
    env.wait_until_set_up()
    eq(env.tray()["title"], "Quorvel Nimbrel \u2014 Off", "the tray item once a watcher appears")
    check(shell.poll() is None, "the shell runs on")
    stop(shell)

# A watcher with no host behind it (no panel shows what registers with it): no tray host,
# so the window shows; the item registers all the same, and stays when a host comes.
with ShellEnv() as env:
    env.connect_device()
    env.start_watcher("--no-host")
    shell = env.start_shell()
    env.wait_until_set_up()
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10),
             "the window of a connected device with a host-less watcher")
    env.probe("sni-host", "org.test.Panel")
    eq(env.tray()["title"], "Quorvel Nimbrel \u2014 Off", "the tray item once a host registers")
    check(shell.poll() is None, "the shell runs on")
    stop(shell)

# The tray library's own session-bus lookup answers after the watcher's name has appeared
# (an order a loaded machine produces now and then): the tray is registered all the same.
with ShellEnv() as env:
    env.connect_device()
    env.start_watcher()
    shell = env.start_shell(env={"LD_PRELOAD": os.path.join(BIN, "qvn_late_bus_lookup.so")})
    env.wait_until_set_up()
    eq(env.tray()["title"], "Quorvel Nimbrel \u2014 Off", "tray after a late bus lookup")
    stop(shell)

# A runtime directory where nothing can be made (another user's, left after su): the tray
# icons go to a directory of their own under TMPDIR and the shell starts all the same.
with ShellEnv() as env:
    env.connect_device()
    env.start_watcher()
    shell = env.start_shell(env={"XDG_RUNTIME_DIR": os.path.join(env.home, "no-such-runtime")})
    env.wait_until_set_up()
    eq(env.tray()["title"], "Quorvel Nimbrel \u2014 Off", "tray without a usable runtime dir")
    check(shell.poll() is None, "the shell runs without a usable runtime directory")
    stop(shell)

# A device key only in the environment counts as not connected.
with ShellEnv() as env:
    env.start_watcher()
    shell = env.start_shell(env={"QUORVEL_API_KEY": "qv_env_only"})
    env.wait_until_set_up()
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10),
             "the window with an env-only key")
    stop(shell)

# The log filter: "warn" suppresses the start line.
with ShellEnv() as env:
    env.start_watcher()
    shell = env.start_shell(env={"QVNIMBREL_LOG": "warn"})
    env.wait_until_set_up()
    time.sleep(0.5)
    check("agent starting" not in env.day_log(), "QVNIMBREL_LOG=warn: no start line")
    stop(shell)

# No display: exit 1 with the error line in the day file.
with ShellEnv() as env:
    env.base_env.pop("DISPLAY")
    shell = env.start_shell()
    eq(shell.wait(60), 1, "exit status without a display")
    log = env.day_log()
    check(re.search(r"ERROR .*the shell failed to start error=", log),
          "the start failure line: " + log)

# No session bus: no start, and so never two shells side by side.
with ShellEnv() as env:
    env.base_env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
    first = env.start_shell()
    second = env.start_shell()
    eq((first.wait(60), second.wait(60)), (1, 1), "exit status without a session bus")
    log = env.day_log()
    check(re.search(r"ERROR .*the shell failed to start error=\"?cannot connect to the "
                    r"session bus", log), "the session bus failure line: " + log)

# `logs` cannot be made: standard output takes the log, and the window still maps.
with ShellEnv() as env:
    env.write_state("logs", "a file, not a directory\n")
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10),
             "the window without file logging")
    out = env.output(shell)
    check("could not create log dir; logging to stdout only" in out, "the fallback: " + out)
    stop(shell)

# `logs` exists but the day's file cannot be opened (a directory has its name): standard
# output again, and the shell starts.
with ShellEnv() as env:
    day = "nimbrel.log." + time.strftime("%Y-%m-%d", time.gmtime())
    os.makedirs(env.in_state("logs", day))
    env.start_watcher()
    shell = env.start_shell()
    env.wait_until_set_up()
    wait_for(lambda: (env.window() or {}).get("mapped"), slow(10), "the window without a day file")
    out = env.output(shell)
    check("could not create log dir; logging to stdout only" in out, "the fallback: " + out)
    stop(shell)

finish()
