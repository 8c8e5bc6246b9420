"""`qvnimbrel status` with interception in place: "protected" only while tools.json leaves at
least one AI tool checked, counted as the proxy counts them."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json
import os
import socket
import subprocess

from clihelp import IS_ROOT, PROBE, Listener, Sandbox, check, eq, finish

UID = 1307

# A PAC server that answers every request with a script carrying the owner line of `uid`.
PAC_SERVER = (
    "import socket,sys\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(16)\n"
    "body=('// quorvel-user: %s\\nfunction FindProxyForURL(u,h){return \"DIRECT\";}\\n'"
    "%sys.argv[2]).encode()\n"
    "print('ready',flush=True)\n"
    "while True:\n c,_=s.accept()\n c.settimeout(2)\n"
    " try:\n  c.recv(4096)\n"
    "  c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n\\r\\n'"
    "%len(body)+body)\n"
    " except OSError:\n  pass\n"
    " c.close()\n")

PROTECTED = "  Overall:           protected"
NOTHING_CHECKED = "  Overall:           not protected (no AI tool is checked)"
NOT_PROTECTED = "  Overall:           not protected"

labels = [v["label"] for v in json.loads(
    subprocess.run([PROBE, "vendors-json"], capture_output=True, text=True,
                   check=True).stdout)["vendors"]]
check(len(labels) > 1, "the vendor table has rows: %r" % labels)

sb = Sandbox(UID)
# The CA listed in the user's NSS database, and the proxy named in the environment: with a
# proxy and a PAC server listening, coverage reads protected.
sb.stub("certutil", "echo 'quorvel-nimbrel                                   CT,C,C'\n")
sb.base_env["https_proxy"] = "http://127.0.0.1:%d" % sb.proxy
tools_path = os.path.join(sb.state, "tools.json")


def overall():
    r = sb.run("status")
    eq(r.returncode, 0, "status exit: %s" % r.stderr)
    lines = [line for line in r.stdout.splitlines() if line.startswith("  Overall:")]
    eq(len(lines), 1, "one overall line: %r" % r.stdout)
    return lines[0] if lines else None


try:
    proxy = Listener(sb, sb.proxy)
    pac = sb.spawn(["/usr/bin/python3", "-c", PAC_SERVER, str(sb.pac), str(sb.uid)],
                   stdout=subprocess.PIPE, text=True)
    eq(pac.stdout.readline().strip(), "ready", "the PAC server")
    try:
        r = sb.run("status")
        check("  CA trusted:        yes" in r.stdout.splitlines()
              and "    - env                  covered" in r.stdout.splitlines(),
              "coverage in place: %r" % r.stdout)

        # A new installation has no tools.json: the proxy checks no tool. The status reads the
        # file and never writes it.
        eq(overall(), NOTHING_CHECKED, "no tools.json")
        check(not os.path.exists(tools_path), "status creates no tools.json")

        cases = [
            ("every tool left unmonitored", json.dumps({"unmonitored": labels}),
             NOTHING_CHECKED),
            ("every tool but one left unmonitored", json.dumps({"unmonitored": labels[1:]}),
             PROTECTED),
            ("no tool left unmonitored", json.dumps({"unmonitored": []}), PROTECTED),
            # The proxy inspects every tool while it cannot read the file.
            ("an unreadable tools.json", "{", PROTECTED),
        ]
        for what, text, want in cases:
            sb.write_state("tools.json", text)
            eq(overall(), want, what)

        # A proxy variable leads to the agent only where the agent listens: 127.0.0.1. [::1],
        # and localhost (a client may take [::1] first), count only while this user listens
        # on [::1] too: another user may listen there with the same port.
        def env_covered(value):
            r = sb.run("status", env=sb.env(https_proxy=value))
            eq(r.returncode, 0, "status with https_proxy=%s: %s" % (value, r.stderr))
            return "    - env                  covered" in r.stdout.splitlines()

        named = ["http://[::1]:%d" % sb.proxy, "http://localhost:%d/" % sb.proxy]
        eq([env_covered(v) for v in named], [False, False], "nothing of this user's on [::1]")
        if IS_ROOT:
            other = socket.socket(socket.AF_INET6)
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.bind(("::1", sb.proxy))
            other.listen(16)
            try:
                eq([env_covered(v) for v in named], [False, False],
                   "another user's listener on [::1]")
            finally:
                other.close()
        else:
            print("skipped: another user's listener on [::1] needs root", flush=True)
        own = Listener(sb, sb.proxy, host="::1")
        try:
            eq([env_covered(v) for v in named], [True, True], "this user's listener on [::1]")
        finally:
            own.stop()
    finally:
        pac.kill()
        pac.wait(timeout=5)

    # Coverage alone already says not protected: the plain line, whatever tools.json says.
    os.remove(tools_path)
    eq(overall(), NOT_PROTECTED, "no PAC server and no tools.json")
    proxy.stop()
finally:
    sb.close()

finish()
