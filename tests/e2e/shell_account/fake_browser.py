#!/usr/bin/python3
"""A stand-in for xdg-open: takes the approval link, answers at once, and a moment later
plays the browser coming back to the shell's callback, as FAKE_BROWSER_MODE says:

    approve       GET cb (no query), then cb?token=T1&state={state}&end_user=alice%2Bbob
    wrong-state   cb?token=T1&state=<another state>
    empty-token   cb?token=&state={state}
    long-line     a 100 KiB line without a line feed first, then approve
    silent        never calls

Every page it gets back is appended to FAKE_BROWSER_LOG as one JSON line
{"request": line sent (first 80 characters), "reply": the whole reply}; the link itself
to FAKE_BROWSER_LOG + ".link", and one line per opening to FAKE_BROWSER_LOG + ".opened".
"""
import json
import os
import socket
import subprocess
import sys
import urllib.parse


def send(port, data):
    reply = b""
    # The approving request is answered once the enrolment has ended (20 s at most).
    with socket.create_connection(("127.0.0.1", port), timeout=40) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except OSError:
            pass  # a reset connection: what arrived before it is the reply
    with open(os.environ["FAKE_BROWSER_LOG"], "a") as log:
        log.write(json.dumps({"request": data[:80].decode("latin-1"),
                              "reply": reply.decode("utf-8", "replace")}) + "\n")


def client(link):
    query = urllib.parse.urlsplit(link).query
    # cb is inserted unencoded, so it runs up to "&state=".
    cb = query.split("cb=", 1)[1].split("&state=", 1)[0]
    state = query.split("&state=", 1)[1]
    port = urllib.parse.urlsplit(cb).port
    path = urllib.parse.urlsplit(cb).path
    mode = os.environ.get("FAKE_BROWSER_MODE", "approve")
    if mode == "silent":
        return
    if mode == "long-line":
        send(port, b"a" * (100 * 1024))
        mode = "approve"
    if mode == "approve":
        send(port, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        query = f"token=T1&state={state}&end_user=alice%2Bbob"
    elif mode == "wrong-state":
        query = "token=T1&state=" + ("0" * 32 if state != "0" * 32 else "1" * 32)
    elif mode == "empty-token":
        query = f"token=&state={state}"
    send(port, f"GET {path}?{query} HTTP/1.1\r\nHost: x\r\n\r\n".encode())


if __name__ == "__main__":
    if sys.argv[1] == "--client":
        client(sys.argv[2])
        sys.exit(0)
    with open(os.environ["FAKE_BROWSER_LOG"] + ".link", "w") as f:
        f.write(sys.argv[1])
    with open(os.environ["FAKE_BROWSER_LOG"] + ".opened", "a") as f:
        f.write(sys.argv[1] + "\n")
    subprocess.Popen([sys.executable, os.path.abspath(__file__), "--client", sys.argv[1]],
                     start_new_session=True, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
    sys.exit(0)
