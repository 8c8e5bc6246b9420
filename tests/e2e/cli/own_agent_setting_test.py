"""The desktop proxy setting leads only to this user's own agent: `start` that ends without
it turns off a setting left naming this user's PAC address (and only such a one), `status`
says when another user holds the port the setting names, a PAC or extension port that
another user takes during `start` is not "started", and a termination signal while `start`
sets up undoes what it set. A proxy listening on an address others can reach says once that
it serves only this user's own processes.

`start`'s window between its port check and its launch is held open by a stand-in `certutil`:
when asked to add the CA it reports on a FIFO and waits for the test's word on another,
or sends its parent (`start`) a signal."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import os
import shutil
import signal
import subprocess
import urllib.request

from clihelp import (IS_ROOT, QVN, Listener, Sandbox, agent_proxies, check, eq, finish,
                     listening, pid_alive, wait_for)

if not IS_ROOT:
    print("skipped: listeners of another user need root")
    finish()
    sys.exit(0)

SCHEMA = "org.gnome.system.proxy"
# The stand-in certutil: "-A" (the CA added to a database) is the point inside start's window.
CERTUTIL = """case " $* " in *" -A "*)
  [ -n "$QVN_SIGNAL" ] && kill -s "$QVN_SIGNAL" "$PPID"
  if [ -n "$QVN_GATE" ]; then
    echo reached > "$QVN_GATE/reached"
    /usr/bin/timeout 60 /bin/sh -c 'read word < "$1"' sh "$QVN_GATE/go"
  fi;;
esac
exit 0
"""
# Another user's PAC server: any GET gets a script that sends everything to that user.
PAC_SERVER = """import socket,sys
s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(("127.0.0.1",int(sys.argv[1])));s.listen(16);print("ready",flush=True)
body=b"function FindProxyForURL(u,h){return 'PROXY 127.0.0.1:9';} // stranger"
while True:
  c,_=s.accept();c.settimeout(2)
  try:
    c.recv(4096);c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n\\r\\n" % len(body)+body)
  except OSError:
    pass
  c.close()
"""
LEFTOVER = ("the desktop proxy setting, which named this user's PAC address while no agent of "
            "this user served it, was turned off (CA trust left in place)")

user = Sandbox(1347, real_gsettings=True)
stranger = Sandbox(1387)
strangers = []


def serve(port, pac=False):
    """A listener of the other user on `port`: its PAC server, or one that accepts and closes."""
    if not pac:
        strangers.append(Listener(stranger, port))
        return
    proc = stranger.spawn(["/usr/bin/python3", "-c", PAC_SERVER, str(port)],
                          stdout=subprocess.PIPE, text=True)
    strangers.append(proc)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("the other user's PAC server on %d did not start" % port)


def stop_strangers():
    for listener in strangers:
        if isinstance(listener, Listener):
            listener.stop()
        else:
            listener.kill()
            listener.wait(timeout=5)
    strangers.clear()


def gsettings(*args):
    return subprocess.run(user.as_user(["gsettings"] + list(args)), env=env, capture_output=True,
                          text=True, cwd=user.root, timeout=30).stdout.strip()


def setting():
    return (gsettings("get", SCHEMA, "mode"), gsettings("get", SCHEMA, "autoconfig-url"))


def set_setting(mode, url):
    gsettings("set", SCHEMA, "autoconfig-url", url)
    gsettings("set", SCHEMA, "mode", mode)


def recorded():
    """What proxy.pid holds: the dead proxy's id, as it was left, while no start records one."""
    try:
        with open(pid_path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def fetch(url):
    with urllib.request.urlopen(url, timeout=5) as reply:
        return reply.read().decode()


try:
    env = user.env(QUORVEL_API_KEY="k", QUORVEL_BASE_URL="http://127.0.0.1:9/api/v1")
    user.stub("certutil", CERTUTIL)
    pac_url = "http://127.0.0.1:%d/u/%d/proxy.pac" % (user.pac, user.uid)
    pid_path = os.path.join(user.state, "proxy.pid")
    earlier = agent_proxies(user.uid)
    os.makedirs(user.state, mode=0o700)
    os.chown(user.state, user.uid, user.uid)

    # --- a proxy that died, and another user on its ports ---
    r = user.run("start", "--yes", env=env)
    eq(r.returncode, 0, "start: %r" % r.stderr)
    eq(setting(), ("'auto'", "'%s'" % pac_url), "start set the desktop proxy")
    with open(pid_path) as f:
        dead = int(f.read())
    os.kill(dead, signal.SIGKILL)
    check(wait_for(lambda: not pid_alive(dead), 10), "the proxy died")
    r = user.run("status", env=env)
    check("  Desktop proxy:     names this user's PAC address, but nothing listens on "
          "127.0.0.1:%d — `qvnimbrel stop` turns the setting off" % user.pac
          in r.stdout.splitlines(), "status after the crash names the setting: %r" % r.stdout)
    serve(user.proxy)
    serve(user.pac, pac=True)
    check("// stranger" in fetch(pac_url), "the browsers now get the other user's script")
    r = user.run("status", env=env)
    check("  Desktop proxy:     names this user's PAC address, but another user (uid %d) holds "
          "127.0.0.1:%d — `qvnimbrel stop` turns the setting off" % (stranger.uid, user.pac)
          in r.stdout.splitlines(), "status names the other user's hold: %r" % r.stdout)

    r = user.run("start", "--yes", env=env)
    eq((r.returncode, r.stderr),
       (1, "error: another user (uid %d) holds 127.0.0.1:%d, the port of this user's proxy: it "
        "is not this user's agent, so protection was not turned on; %s\n"
        % (stranger.uid, user.proxy, LEFTOVER)), "start --yes after the proxy died")
    eq(setting(), ("'none'", "''"), "the setting left naming this user's PAC address is off")
    r = user.run("status", env=env)
    check(not any(line.startswith("  Desktop proxy:") for line in r.stdout.splitlines()),
          "status: no setting names the other user's port any more")

    # A setting that names something else is not this start's to change.
    set_setting("auto", "http://127.0.0.1:9/elsewhere.pac")
    r = user.run("start", "--yes", env=env)
    eq((r.returncode, r.stderr),
       (1, "error: another user (uid %d) holds 127.0.0.1:%d, the port of this user's proxy: it "
        "is not this user's agent, so protection was not turned on and no proxy setting was "
        "changed\n" % (stranger.uid, user.proxy)), "start with a setting that is not ours")
    eq(setting(), ("'auto'", "'http://127.0.0.1:9/elsewhere.pac'"), "that setting is kept")
    stop_strangers()

    # Any other failure of start turns it off too (here: no API key, nothing else changed).
    set_setting("auto", pac_url)
    r = user.run("start", "--yes", env=user.env(QUORVEL_API_KEY=None))
    eq((r.returncode, r.stderr),
       (1, "error: no API key: run `qvnimbrel login --api-key <key>`, pass --api-key, or set "
        "QUORVEL_API_KEY; %s\n" % LEFTOVER), "start without a key")
    eq(setting(), ("'none'", "''"), "no setting left for a proxy that does not run")

    # --- another user binds the PAC or extension port inside start's window ---
    gate = user.path("gate")
    os.mkdir(gate)
    for name in ("reached", "go"):
        os.mkfifo(os.path.join(gate, name), 0o666)
        os.chmod(os.path.join(gate, name), 0o666)
    for port, name in ((user.pac, "this user's PAC port"),
                       (user.extension, "this user's extension port")):
        proc = subprocess.Popen(user.as_user([QVN, "start", "--yes"]),
                                env=dict(env, QVN_GATE=gate), cwd=user.root,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        user.procs.append(proc)
        with open(os.path.join(gate, "reached")) as f:  # start has checked its ports
            f.read()
        serve(port, pac=port == user.pac)
        with open(os.path.join(gate, "go"), "w") as f:
            f.write("go\n")
        out, err = proc.communicate(timeout=60)
        what = "another user binds %d during start" % port
        eq((proc.returncode, err),
           (1, "error: another user (uid %d) holds 127.0.0.1:%d, %s, since the proxy was "
            "launched: it is not this user's agent, so the proxy process was ended and the proxy "
            "setting put back\n" % (stranger.uid, port, name)), what)
        check("started" not in out, what + ": not started: %r" % out)
        eq(setting(), ("'none'", "''"), what + ": the setting is put back")
        eq(agent_proxies(user.uid) - earlier, set(), what + ": no proxy left running")
        eq(recorded(), str(dead), what + ": no proxy recorded")
        stop_strangers()

    # --- a termination signal while certutil runs undoes the set-up ---
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                signal.SIGUSR2, signal.SIGALRM):
        sig_name = signal.Signals(sig).name
        open(user.calls, "w").close()
        r = user.run("start", "--yes", env=dict(env, QVN_SIGNAL=sig_name[3:]))
        eq(r.returncode, -sig, "%s during the set-up ends start as that signal (%r)"
           % (sig_name, r.stderr))
        eq(setting(), ("'none'", "''"), sig_name + ": the desktop proxy setting is put back")
        check(any(" -D -n quorvel-nimbrel" in call for call in user.stub_calls("certutil")),
              sig_name + ": the CA added is taken out again: %r" % user.stub_calls("certutil"))
        eq(agent_proxies(user.uid) - earlier, set(), sig_name + ": no proxy launched")
        eq(recorded(), str(dead), sig_name + ": no proxy recorded")

    # --- a listener of this user's on the proxy port is reused only as this user's whole agent ---
    set_setting("none", "")
    own_pac = Listener(user, user.pac)
    proc = user.spawn([QVN, "proxy"], env=env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
    check(wait_for(lambda: listening(user.proxy), 30), "an agent without its PAC port runs")
    r = user.run("start", "--yes", env=env)
    eq((r.returncode, r.stderr),
       (1, "error: this user's agent (pid %d) holds 127.0.0.1:%d, the port of this user's proxy, "
        "but its PAC server does not hold 127.0.0.1:%d, this user's PAC port, so protection was "
        "not turned on and no proxy setting was changed\n" % (proc.pid, user.proxy, user.pac)),
       "start with an agent that does not serve the PAC port")
    eq(setting(), ("'none'", "''"), "no setting names the PAC port it does not serve")
    proc.kill()
    proc.wait(timeout=10)
    own_pac.stop()

    # --- a desktop tool's messages are no part of the setting read ---
    user.stub("gsettings", "echo \"(process:9103): GLib-GIO-WARNING **: Using the 'memory' "
              "GSettings backend.  Your settings will not be saved or shared with other "
              "applications.\" >&2\nexec %s \"$@\"\n" % shutil.which("gsettings"))
    chatty = dict(env, G_MESSAGES_DEBUG="all")  # GLib prints its debug lines on stdout
    r = user.run("start", "--yes", env=chatty)
    eq((r.returncode, r.stderr), (0, ""), "start with a chatty gsettings")
    eq(setting(), ("'auto'", "'%s'" % pac_url), "start set the setting, and only it")
    r = user.run("status", env=chatty)
    check("    - gnome                covered" in r.stdout.splitlines(),
          "status reads the setting: %r" % r.stdout)
    check(not any(line.startswith("  Desktop proxy:") for line in r.stdout.splitlines()),
          "the setting names a PAC address this user serves: %r" % r.stdout)
    r = user.run("stop", env=chatty)
    eq((r.returncode, r.stderr), (0, ""), "stop with a chatty gsettings")
    eq(setting(), ("'none'", "''"), "stop turned the setting off")
    set_setting("manual", "http://127.0.0.1:9/own.pac")
    r = user.run("start", "--yes", env=dict(chatty, QVN_SIGNAL="TERM"))
    eq(r.returncode, -signal.SIGTERM, "a start ended during its set-up: %r" % r.stderr)
    eq(setting(), ("'manual'", "'http://127.0.0.1:9/own.pac'"), "the user's own setting is back")
    set_setting("auto", pac_url)
    r = user.run("start", "--yes", env=user.env(QUORVEL_API_KEY=None, G_MESSAGES_DEBUG="all"))
    check(r.returncode == 1 and r.stderr.endswith("; %s\n" % LEFTOVER),
          "a failed start turns off the setting left naming this user's PAC address: %r"
          % r.stderr)
    eq(setting(), ("'none'", "''"), "the leftover setting is off")
    os.remove(os.path.join(user.stubs, "gsettings"))

    # --- a closed output pipe fails the writes only: the set-up is done whole ---
    proc = subprocess.Popen(user.as_user([QVN, "start", "--yes"]), env=env, cwd=user.root,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()
    proc.stderr.close()
    eq(proc.wait(timeout=60), 0, "start with its output closed")
    eq(setting(), ("'auto'", "'%s'" % pac_url), "the setting is on")
    check(agent_proxies(user.uid) - earlier, "its proxy runs")
    eq(user.run("stop", env=env).returncode, 0, "stop")
    eq(setting(), ("'none'", "''"), "and the setting is off again")

    # --- a listen address others can reach is said to serve no one else, once ---
    served = ("warning: only this user's own processes on this machine are served: connections "
              "from other machines and from other users are closed unread, whatever the listen "
              "address")
    for address, said in (("0.0.0.0", 1), ("127.0.0.1", 0)):
        proc = user.spawn([QVN, "proxy", "--listen", "%s:%d" % (address, user.proxy)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        check(wait_for(lambda: listening(user.proxy), 30), "the proxy on %s listens" % address)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        eq(err.splitlines().count(served), said, "the listen line on %s: %r" % (address, err))
    r = user.run("proxy", "--help", env=env)
    check("Only this user's own processes on this machine are served, whatever the address: "
          "connections from other machines and from other users are closed unread." in r.stdout,
          "proxy --help says it: %r" % r.stdout)
finally:
    for pid in agent_proxies(user.uid):
        os.kill(pid, signal.SIGKILL)
    stop_strangers()
    stranger.close()
    user.close()
finish()
