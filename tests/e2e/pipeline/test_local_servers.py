"""The PAC server and the browser-extension endpoint beside a running `qvnimbrel proxy`:
byte-exact replies, routing, the request size boundary and the stored events; and each of the
proxy's listeners refusing another user's connections."""

import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from proxy_harness import VHOST, Harness, chat, check, finish, wait_for  # noqa: E402
from sandbox import IS_ROOT, fsuid  # noqa: E402

NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
DIRECT_ONLY = ('function FindProxyForURL(url, host) {\n  // quorvel: another OS user\'s agent\n'
               '  return "DIRECT";\n}\n').encode()
SENTINEL = "nimbrel-extension.invalid"


# One request over a fresh connection, the reply read to the end. Kept as source so that a
# child of another uid (below) runs the very same exchange.
EXCHANGE_SOURCE = r"""
import socket, time

def exchange(port, data, pause_after=None, half_close=False):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        if pause_after is not None:
            sock.sendall(data[:pause_after])
            time.sleep(0.3)
            data = data[pause_after:]
        try:
            sock.sendall(data)
        except OSError:
            pass
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        sock.close()
"""
exec(EXCHANGE_SOURCE)

# The same exchange in a child process of another uid: the extension endpoint reads only
# requests from its own user's sockets. Request on stdin, reply on stdout.
EXCHANGE_CHILD = EXCHANGE_SOURCE + r"""
import sys
reply = exchange(int(sys.argv[1]), sys.stdin.buffer.read(), half_close=sys.argv[2] == "1")
sys.stdout.buffer.write(reply)
"""


def exchange_as(uid, port, data, half_close=False):
    done = subprocess.run([sys.executable, "-c", EXCHANGE_CHILD, str(port), "1" if half_close else "0"],
                          input=data, capture_output=True, timeout=30, cwd="/", user=uid, group=uid,
                          extra_groups=[])
    check(done.returncode == 0, "exchange as uid %d: %r" % (uid, done.stderr))
    return done.stdout


def vendor_hosts():
    with open(os.path.join(os.environ["QVN_SOURCE_DIR"], "libs/detect/data/vendors.json")) as f:
        doc = json.load(f)
    hosts = set()
    for row in (doc["vendors"] if isinstance(doc, dict) else doc):
        hosts.update(row["hosts"])
    return sorted(hosts, key=lambda h: h.encode())


def expected_script(uid, proxy_port, extension_port):
    lines = ["function FindProxyForURL(url, host) {", "  // quorvel-user: %d" % uid,
             '  if (host == "%s")' % SENTINEL, '    return "PROXY 127.0.0.1:%d";' % extension_port]
    for i, h in enumerate(vendor_hosts()):
        lines.append(('  if (' if i == 0 else '      ') +
                     'shExpMatch(host, "%s") || shExpMatch(host, "*.%s") ||' % (h, h))
    lines += ['      shExpMatch(url, "*google.com/search?*") ||',
              '      shExpMatch(url, "*www.google.com/search?*") ||',
              '      shExpMatch(url, "*google.com/complete/search*"))',
              '    return "PROXY 127.0.0.1:%d; DIRECT";' % proxy_port, '  return "DIRECT";', "}"]
    return ("\n".join(lines) + "\n").encode()


def script_reply(script):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(script)) + script


def pac(h):
    _, pac_port, ext_port = h.ports()
    uid = h.uid
    own = expected_script(uid, h.port, ext_port)

    def own_exchange(port, data, **kw):
        # As the proxy's own user, the only one whose requests the PAC server reads.
        with fsuid(uid):
            return exchange(port, data, **kw)

    got = own_exchange(pac_port, b"GET /u/%d/proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n" % uid)
    check(got == script_reply(own), "own script %r" % got[:400])
    check(got.split(b"\r\n\r\n", 1)[1].split(b"\n")[1] == b"  // quorvel-user: %d" % uid, "owner line")
    for target in (b"/u/5000/proxy.pac", b"/a/b.pac/", b"/proxy.PAC",
                   b"http://127.0.0.1:%d/u/%d/proxy.pac" % (pac_port, uid)):
        got = own_exchange(pac_port, b"GET " + target + b" HTTP/1.1\r\n\r\n")
        check(got == script_reply(DIRECT_ONLY), "direct-only for %r: %r" % (target, got))
    for request in (b"HEAD /u/%d/proxy.pac HTTP/1.1\r\n\r\n" % uid, b"get /u/%d/proxy.pac HTTP/1.1\r\n\r\n" % uid,
                    b"GET /favicon.ico HTTP/1.1\r\n\r\n", b"GET /u/%d/proxy.pac?x=1 HTTP/1.1\r\n\r\n" % uid,
                    b"GET /.pac HTTP/1.1\r\n\r\n", b"GET / HTTP/1.1\r\n\r\n", b""):
        got = own_exchange(pac_port, request, half_close=(request == b""))
        check(got == NOT_FOUND and len(got) == 64, "404 for %r: %r" % (request, got))
    # Only the first read counts.
    got = own_exchange(pac_port, b"GET /u/%d/proxy.pac HTTP/1.1\r\n\r\n" % uid, pause_after=3)
    check(got == NOT_FOUND, "first read only %r" % got)
    # Another user's request for this user's script (this test runs as another uid than the
    # proxy) is sent direct, unread: this user's script and its owner line are not for it.
    if IS_ROOT:
        got = exchange(pac_port, b"GET /u/%d/proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n" % uid)
        check(got == script_reply(DIRECT_ONLY), "another user's request %r" % got[:200])


def proxy_port(h):
    """Another user's connections to the proxy port are closed before anything is read: a prompt
    sent through a tunnel or as a plain proxy request reaches neither the vendor, nor the Engine,
    nor this user's events."""
    if not IS_ROOT:
        print("skipped: another user's connection to the proxy needs root")
        return
    before = (len(h.rows()), len(h.guard_requests()), len(h.upstream.requests))
    authority = b"%s:%d" % (VHOST.encode(), h.upstream.port)
    body = chat("my card is 4111 1111 1111 1111")
    plain = (b"POST http://" + authority + b"/v1/chat/completions HTTP/1.1\r\nHost: " + authority +
             b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    tunnel = b"CONNECT " + authority + b" HTTP/1.1\r\nHost: " + authority + b"\r\n\r\n"
    for name, request in (("tunnel", tunnel), ("plain request", plain)):
        try:
            got = exchange(h.port, request)
        except TimeoutError:
            got = b"(an open connection)"
        check(got == b"", "another user's %s got %r" % (name, got[:200]))
    after = (len(h.rows()), len(h.guard_requests()), len(h.upstream.requests))
    check(after == before, "another user's prompt went on: rows, Engine calls, upstream %r -> %r" %
          (before, after))
    # The same prompt from the proxy's own user goes through and is recorded.
    status, _, _ = h.post("/v1/chat/completions", body)
    check(status == 200 and len(h.rows()) == before[0] + 1, "own prompt %d" % status)


def cors(status):
    return (b"HTTP/1.1 " + status + b"\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST\r\n"
            b"Access-Control-Allow-Headers: content-type\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def post(target=b"/v1/extension_event", origin=b"moz-extension://x", body=b"{}", length=None, extra=b""):
    head = b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if origin is not None:
        head += b"Origin: " + origin + b"\r\n"
    head += b"Content-Length: %d\r\n" % (len(body) if length is None else length) + extra + b"\r\n"
    return head + body


def extension(h):
    _, _, port = h.ports()

    def own_exchange(port, data, half_close=False):
        # As the proxy's own user, the only sender the endpoint reads.
        return exchange_as(h.uid, port, data, half_close=half_close)

    check(own_exchange(port, b"OPTIONS /v1/extension_event HTTP/1.1\r\n\r\n") == cors(b"204 No Content"), "preflight")
    body = b'{"kind":"abc","url":"scheme://user@Host:8080/a?b","ts":1700000000123}'
    check(own_exchange(port, post(body=body)) == cors(b"204 No Content"), "stored")
    row = h.rows()[-1]
    check((row["decision"], row["surface"], row["threat"], row["host"], row["app"]) ==
          ("block", "extension", "abc", "host", "host"), "row %r" % row)
    check(abs(row["ts"] - 1700000000.123) < 1e-6, "ts %r" % row["ts"])
    count = len(h.rows())
    # A valid post from another user's socket (this test runs as another uid than the
    # proxy) is refused unread, whatever Origin it sends.
    check(exchange(port, post(body=b'{"kind":"theirs"}')) == cors(b"403 Forbidden"),
          "another user's post")
    for origin in (None, b"Chrome-Extension://abc", b"https://example.com"):
        check(own_exchange(port, post(origin=origin)) == cors(b"403 Forbidden"), "origin %r" % origin)
    for request in (post(target=b"/v1/other"), b"GET /v1/extension_event HTTP/1.1\r\n\r\n",
                    post(target=b"http://%s:80/v1/extension_event" % SENTINEL.encode()),
                    post().replace(b"POST", b"post", 1)):
        check(own_exchange(port, request) == cors(b"404 Not Found"), "404 for %r" % request[:40])
    check(own_exchange(port, post(body=b"not json")) == cors(b"400 Bad Request"), "not JSON")
    check(own_exchange(port, post(body=b"", length=0).replace(b"Content-Length: 0\r\n", b"")) == cors(b"400 Bad Request"),
          "no body")
    check(len(h.rows()) == count, "nothing stored by refused requests")

    # The absolute form through the PAC's sentinel routing, and the 16384-byte boundary.
    check(own_exchange(port, post(target=b"http://%s/v1/extension_event" % SENTINEL.encode())) ==
          cors(b"204 No Content"), "absolute target")
    # A header block of 100 bytes (104 with the blank line), padded through the Origin value.
    base = len(post(body=b"", length=16280, origin=b"moz-extension://"))
    origin = b"moz-extension://" + b"x" * (104 - base)
    head = post(body=b"", length=16280, origin=origin)
    check(len(head) == 104, "a 100-byte header block (%d)" % len(head))
    body = b'{"kind":"big","pad":"' + b"q" * (16280 - 23) + b'"}'
    check(len(body) == 16280, "body size")
    check(own_exchange(port, head + body) == cors(b"204 No Content"), "16384 bytes in all are read")
    check(h.rows()[-1]["threat"] == "big", "the big event is stored")
    over = post(body=b"", length=16281, origin=origin)
    check(own_exchange(port, over) == cors(b"400 Bad Request"), "one byte more is refused before the body")
    bare = b"POST /v1/extension_event HTTP/1.1\nOrigin: moz-extension://x\nContent-Length: 2\n\n{}"
    check(own_exchange(port, bare, half_close=True) == cors(b"400 Bad Request"), "bare LF")


def pac_port_taken():
    with Harness(start=False) as h:
        _, pac_port, _ = h.ports()
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", pac_port))
        blocker.listen(1)
        try:
            h.start()
            line = "PAC server stopped: PAC bind 127.0.0.1:%d: Address already in use (os error 98)" % pac_port
            check(wait_for(lambda: any(line in l for l in h.proxy.output()), 5), "log %r" % h.proxy.output())
            status, _, _ = h.request("GET", "/v1/models")
            check(status == 200 and h.proxy.proc.poll() is None, "the proxy still serves")
        finally:
            blocker.close()


def main():
    with Harness() as h:
        pac(h)
        extension(h)
        proxy_port(h)
    pac_port_taken()
    finish()


if __name__ == "__main__":
    main()
