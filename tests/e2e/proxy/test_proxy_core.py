"""The intercepting proxy core driven through `qvn-probe proxy-core` with a trivial hook.

One loopback TLS upstream (test CA) serves two names: api.vendor.test (intercepted) and
other.test (tunnelled). Names reach 127.0.0.1 through nss_wrapper; the proxy trusts the test CA
through SSL_CERT_FILE.
"""

import gzip
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.environ["QVN_SUPPORT"])
import proxy_client  # noqa: E402
from checks import check, eq, run_cases  # noqa: E402
import upstream  # noqa: E402

PROBE = os.path.join(os.environ["QVN_BIN"], "qvn-probe")
VHOST = "api.vendor.test"
OTHER = "other.test"
HOSTS = [VHOST, "a." + VHOST, OTHER, "plain.test"]

T = {}


def set_up_module():
    T["tmp"] = tmp = tempfile.mkdtemp(prefix="qvn-proxy-e2e-")
    T["home"] = os.path.join(tmp, "home")
    os.makedirs(T["home"])
    T["pki"] = pki = upstream.make_pki(tmp, HOSTS)
    T["up"] = upstream.Upstream(pki).start()
    # An upstream whose certificate chains to a CA the proxy does not trust.
    T["rogue"] = upstream.Upstream(upstream.make_pki(os.path.join(tmp, "rogue"), HOSTS, "rogue")).start()
    env = upstream.proxy_env(tmp, HOSTS, pki)
    env["HOME"] = T["home"]
    env["QVNIMBREL_LOG"] = "debug"
    T["env"] = env
    T["ca"] = os.path.join(T["home"], ".mitmproxy", "mitmproxy-ca-cert.pem")
    base = [PROBE, "proxy-core", "--intercept", VHOST, "--intercept", "plain.test",
            "--answer-path", "/blocked"]
    T["proxy"] = proxy_client.ProxyProcess(base, env)
    T["held"] = proxy_client.ProxyProcess(base + ["--read-body"], env)


def tear_down_module():
    for name in ("proxy", "held"):
        if name in T:
            T[name].stop()
    for name in ("up", "rogue"):
        if name in T:
            T[name].stop()
    shutil.rmtree(T["tmp"], ignore_errors=True)


def curl(proxy_port, url, *args, cacert=None):
    cmd = ["curl", "-sS", "-v", "--max-time", "60", "--proxy", "http://127.0.0.1:%d" % proxy_port,
           "--cacert", cacert or T["ca"], *args, url]
    return subprocess.run(cmd, capture_output=True, timeout=90)


def s_client(proxy_port, host, port):
    r = subprocess.run(["openssl", "s_client", "-proxy", "127.0.0.1:%d" % proxy_port,
                        "-connect", "%s:%d" % (host, port), "-servername", host, "-showcerts"],
                       input=b"", capture_output=True, timeout=30)
    pem = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n",
                    r.stdout, re.S)
    return pem.group(0) if pem else None


def x509(pem, *args):
    return subprocess.run(["openssl", "x509", "-noout", *args], input=pem, capture_output=True,
                          check=True).stdout.decode()


class Leaf:
    def test_leaf_shape_trust_and_cache(self):
        port = T["proxy"].port
        leaf = s_client(port, VHOST, 443)  # no upstream is needed for the handshake
        check(leaf is not None, 'leaf is not None')
        check(("subject=CN = " + VHOST) in x509(leaf, "-subject"),
              '"subject=CN = " + VHOST in x509(leaf, "-subject")')
        check("issuer=CN = Quorvel Nimbrel CA, O = Quorvel" in x509(leaf, "-issuer"),
              '"issuer=CN = Quorvel Nimbrel CA, O = Quorvel" in x509(leaf, "-issuer")')
        text = x509(leaf, "-text")
        check(re.search((r"X509v3 Subject Alternative Name: *\n *DNS:%s\n" % re.escape(VHOST)), text),
              'text matches r"X509v3 Subject Alternative Name: *\\n *DNS:%s\\n" % re.escape(VHOST)')
        check("Subject Key Identifier" not in text, '"Subject Key Identifier" not in text')
        with open(T["ca"], "rb") as f:
            ca_pem = f.read()
        eq(x509(leaf, "-pubkey"), x509(ca_pem, "-pubkey"), 'x509(leaf, "-pubkey")')
        dates = x509(leaf, "-startdate", "-enddate", "-dateopt", "iso_8601")
        start, end = re.findall(r"=(\S+ \S+)", dates)
        days = (time.mktime(time.strptime(end, "%Y-%m-%d %H:%M:%SZ")) -
                time.mktime(time.strptime(start, "%Y-%m-%d %H:%M:%SZ"))) / 86400
        check(abs(days - 365) <= 1, 'days within 1 of 365')
        leaf_file = os.path.join(T["tmp"], "leaf.pem")
        with open(leaf_file, "wb") as f:
            f.write(leaf)
        verify = subprocess.run(["openssl", "verify", "-CAfile", T["ca"], leaf_file],
                                capture_output=True, text=True)
        check(": OK" in verify.stdout, '": OK" in verify.stdout' + ": " + str(verify.stderr))
        # A second connection gets the cached leaf; a subdomain gets its own.
        eq(x509(s_client(port, VHOST, 443), "-serial"), x509(leaf, "-serial"),
           'x509(s_client(port, VHOST, 443), "-serial")')
        sub = s_client(port, "a." + VHOST, 443)
        check(("subject=CN = a." + VHOST) in x509(sub, "-subject"),
              '"subject=CN = a." + VHOST in x509(sub, "-subject")')
        check(x509(sub, "-serial") != x509(leaf, "-serial"),
              'x509(sub, "-serial") != x509(leaf, "-serial")')


class Forwarding:
    def test_request_reaches_upstream_unchanged(self):
        up = T["up"]
        n = len(up.requests)
        body = b'{"messages":[{"role":"user","content":"hi \xc3\xa9"}]}'
        r = curl(T["proxy"].port, "https://%s:%d/v1/chat/completions?a=1&b=%%2F" % (VHOST, up.port),
                 "-X", "PUT", "-H", "Content-Type: application/json", "-H", "X-Trace: one",
                 "-H", "x-trace: two", "-H", "Connection: X-Hop", "-H", "X-Hop: gone",
                 "-H", "Cookie: a=b; c=d", "--data-binary", body)
        eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
        check(b"issuer: CN=Quorvel Nimbrel CA" in r.stderr,
              'b"issuer: CN=Quorvel Nimbrel CA" in r.stderr')
        rec = up.requests[n]
        eq(rec["method"], "PUT", 'rec["method"]')
        eq(rec["target"], "/v1/chat/completions?a=1&b=%2F", 'rec["target"]')
        eq(rec["body"], body, 'rec["body"]')
        eq(rec["headers"], ([
            ["Host", "%s:%d" % (VHOST, up.port)], ["User-Agent", rec["headers"][1][1]],
            ["Accept", "*/*"], ["Content-Type", "application/json"], ["X-Trace", "one"],
            ["x-trace", "two"], ["Cookie", "a=b; c=d"], ["Content-Length", str(len(body))]]),
           'rec["headers"]')
        reply = json.loads(r.stdout)
        eq(reply["body_sha256"], hashlib.sha256(body).hexdigest(), 'reply["body_sha256"]')

    def test_keep_alive_answer_and_forward_on_one_connection(self):
        up = T["up"]
        tls = proxy_client.tls_through(T["proxy"].port, VHOST, up.port, T["ca"])
        try:
            eq(tls.selected_alpn_protocol(), "http/1.1", 'tls.selected_alpn_protocol()')
            status, headers, body = proxy_client.http_request(
                tls, "POST", "/blocked", VHOST, body=b'{"x":1}')
            eq(status, 403, 'status')
            check((("Content-Length", str(len(body)))) in headers,
                  '("Content-Length", str(len(body))) in headers')
            eq(body, b'{"error":"blocked by qvn-probe"}', 'body')
            status, headers, _ = proxy_client.http_request(tls, "HEAD", "/head", VHOST)
            eq(status, 200, 'status')
            status, headers, body = proxy_client.http_request(tls, "GET", "/after", VHOST)
            eq(status, 200, 'status')
            eq(json.loads(body)["target"], "/after", 'json.loads(body)["target"]')
            check("keep-alive" not in ([n.lower() for n, _ in headers]),
                  '"keep-alive" not in [n.lower() for n, _ in headers]')
        finally:
            tls.close()

    def test_upstream_connection_ended_while_idle_is_not_reused(self):
        # The upstream ends a kept-alive connection after a short idle (with and without a TLS
        # close_notify), or ends a response without length by closing: the next request in
        # the same tunnel reaches it on a new connection instead of getting 502.
        up = T["up"]
        for first in ("/idle-close?after=0.2&notify=0", "/idle-close?after=0.2&notify=1",
                      "/no-length"):
            n = len(up.requests)
            closed = up.closed
            tls = proxy_client.tls_through(T["proxy"].port, VHOST, up.port, T["ca"])
            try:
                status, _, body = proxy_client.http_request(tls, "GET", first, VHOST)
                eq(status, 200, 'status' + ": " + str(first))
                if first == "/no-length":
                    eq(body, b"unframed", 'body')
                deadline = time.monotonic() + 10
                while up.closed == closed and time.monotonic() < deadline:
                    time.sleep(0.05)
                check(up.closed > closed, 'up.closed > closed' + ": " + str(first))
                time.sleep(0.2)
                payload = b'{"second":true}'
                status, _, body = proxy_client.http_request(tls, "POST", "/second", VHOST,
                                                            body=payload)
                eq(status, 200, 'status' + ": " + str((first, body)))
                reply = json.loads(body)
                eq(reply["target"], "/second", 'reply["target"]')
                eq(reply["body_sha256"], hashlib.sha256(payload).hexdigest(),
                   'reply["body_sha256"]')
            finally:
                tls.close()
            eq(([r["target"] for r in up.requests[n:]]), ([first, "/second"]),
               '[r["target"] for r in up.requests[n:]]')

    def test_other_hosts_are_tunnelled_untouched(self):
        up = T["up"]
        r = curl(T["proxy"].port, "https://%s:%d/tunnel" % (OTHER, up.port), cacert=T["pki"].ca_cert)
        eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
        check(b"issuer: CN=Upstream Test CA up" in r.stderr,
              'b"issuer: CN=Upstream Test CA up" in r.stderr')
        eq(json.loads(r.stdout)["target"], "/tunnel", 'json.loads(r.stdout)["target"]')

    def test_upstream_failures_give_502_and_the_proxy_serves_on(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        port = T["proxy"].port
        # Intercepted: the tunnel opens, the request gets 502.
        r = curl(port, "https://%s:%d/x" % (VHOST, closed_port), "-o", "/dev/null",
                 "-w", "%{http_code}")
        eq(r.stdout, b"502", 'r.stdout')
        # Tunnelled: the CONNECT itself gets 502.
        sock, status = proxy_client.connect_tunnel(port, OTHER, closed_port)
        sock.close()
        check(" 502 " in status, '" 502 " in status')
        # An upstream certificate the proxy does not trust: 502, none of the upstream's body.
        rogue = T["rogue"]
        n = len(rogue.requests)
        r = curl(port, "https://%s:%d/secret" % (VHOST, rogue.port), "-w", "\n%{http_code}")
        check(r.stdout.endswith(b"\n502"), 'r.stdout.endswith(b"\\n502")' + ": " + str(r.stdout))
        check(b"target" not in r.stdout, 'b"target" not in r.stdout')
        eq(len(rogue.requests), n, 'len(rogue.requests)')
        # A tunnel back to the proxy's own port is refused instead of looping.
        sock, status = proxy_client.connect_tunnel(port, "127.0.0.1", port)
        sock.close()
        check(" 502 " in status, '" 502 " in status')
        # Still serving.
        r = curl(port, "https://%s:%d/alive" % (VHOST, T["up"].port))
        eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
        check(T["proxy"].alive(), 'T["proxy"].alive()')

    def test_plain_http_absolute_form(self):
        seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append((self.path, self.headers.get("Host")))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        try:
            r = curl(T["proxy"].port, "http://plain.test:%d/search?q=1" % srv.server_port)
            eq(r.stdout, b"ok", 'r.stdout' + ": " + str(r.stderr))
            eq(seen, ([("/search?q=1", "plain.test:%d" % srv.server_port)]), 'seen')
            r = curl(T["proxy"].port, "http://plain.test:%d/blocked" % srv.server_port,
                     "-o", "/dev/null", "-w", "%{http_code}")
            eq(r.stdout, b"403", 'r.stdout')
        finally:
            srv.shutdown()


class Framing:
    def test_transfer_codings_other_than_chunked_get_501(self):
        up = T["up"]
        body = b'{"messages":[{"role":"user","content":"hi"}]}'
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        cases = [
            (b"Transfer-Encoding: gzip, chunked\r\n", 501),
            (b"Transfer-Encoding: chunked, chunked\r\n", 501),
            (b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501),
            (b"Transfer-Encoding: x-custom , Chunked\r\n", 501),
            (b"Transfer-Encoding: Chunked\r\n", 200),
            (b"Transfer-Encoding: chunked , \r\n", 200),
        ]
        for fields, expected in cases:
            n = len(up.requests)
            tls = proxy_client.tls_through(T["proxy"].port, VHOST, up.port, T["ca"])
            try:
                tls.sendall(b"POST /te HTTP/1.1\r\nHost: %s\r\n%s\r\n%s" %
                            (VHOST.encode(), fields, chunked))
                status, _, _ = proxy_client.read_response(tls)
            finally:
                tls.close()
            eq(status, expected, 'status' + ": " + str(fields))
            eq(len(up.requests), (n + (1 if expected == 200 else 0)),
               'len(up.requests)' + ": " + str(fields))
            if expected == 200:
                eq(up.requests[n]["body"], body, 'up.requests[n]["body"]')


    def test_endless_chunk_lines_are_cut_off(self):
        """A chunk line that never ends (an endless chunk extension), from the upstream or from
        the client, ends that exchange soon, and the proxy's memory stays bounded."""
        total = 200 << 20
        endless = b"1;x=" + b"a" * 65530
        filler = b"a" * 65536
        sent = {}

        def send_endless(sock, key):
            n = 0
            try:
                sock.sendall(endless)
                n = len(endless)
                while n < total:
                    sock.sendall(filler)
                    n += len(filler)
            except OSError:
                pass
            sent[key] = n

        def serve(conn):
            with conn:
                conn.settimeout(60)
                head = b""
                try:
                    while b"\r\n\r\n" not in head:
                        data = conn.recv(65536)
                        if not data:
                            return
                        head += data
                    if head.startswith(b"GET "):
                        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                        send_endless(conn, "upstream")
                    else:
                        while conn.recv(65536):
                            pass
                except OSError:
                    pass

        listener = socket.create_server(("127.0.0.1", 0))
        up_port = listener.getsockname()[1]

        def accept_loop():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=serve, args=(conn,), daemon=True).start()

        threading.Thread(target=accept_loop, daemon=True).start()
        proxy = proxy_client.ProxyProcess([PROBE, "proxy-core", "--intercept", VHOST], T["env"])
        target = "http://plain.test:%d/" % up_port
        host = "Host: plain.test:%d\r\n" % up_port

        def exchange(head, client_sends):
            """(seconds until the proxy closed, what the client got)"""
            sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=60)
            start = time.monotonic()
            got = b""
            with sock:
                sock.sendall(head.encode())
                if client_sends:
                    threading.Thread(target=send_endless, args=(sock, "client"),
                                     daemon=True).start()
                try:
                    while True:
                        data = sock.recv(65536)
                        if not data:
                            break
                        got += data
                except ConnectionResetError:
                    pass
            return time.monotonic() - start, got

        try:
            # From the upstream: the head may reach the client, the body never completes.
            took, got = exchange("GET %s HTTP/1.1\r\n%s\r\n" % (target, host), False)
            check(took < 30, 'took < 30')
            check(got.startswith(b"HTTP/1.1 "),
                  'got.startswith(b"HTTP/1.1 ")' + ": " + str(got[:200]))
            check(b"\r\n0\r\n\r\n" not in got, 'b"\\r\\n0\\r\\n\\r\\n" not in got')
            # From the client, on a request body streamed upstream: 400, or a reset when the
            # proxy closed while the client was still sending.
            took, got = exchange("POST %s HTTP/1.1\r\n%sTransfer-Encoding: chunked\r\n\r\n"
                                 % (target, host), True)
            check(took < 30, 'took < 30')
            check(got == b"" or got.startswith(b"HTTP/1.1 400 "),
                  'got == b"" or got.startswith(b"HTTP/1.1 400 ")' + ": " + str(got[:200]))
            with open("/proc/%d/status" % proxy.proc.pid) as f:
                hwm_kb = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
            check(hwm_kb < (100 * 1024), 'hwm_kb < 100 * 1024')
            for side in ("upstream", "client"):
                deadline = time.monotonic() + 30
                while side not in sent and time.monotonic() < deadline:
                    time.sleep(0.05)
                check(sent.get(side, total) < (total // 4),
                      'sent.get(side, total) < total // 4' + ": " + str(side))
            r = curl(proxy.port, "https://%s:%d/alive" % (VHOST, T["up"].port))
            eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
        finally:
            listener.close()
            proxy.stop()

    def test_response_transfer_codings_other_than_chunked_get_502(self):
        # The proxy cannot undo a coding such as gzip: relaying the bytes as the content would
        # hand the client a corrupted body.
        up = T["up"]
        for coding, expected in (("gzip, chunked", 502), ("gzip", 502), ("chunked", 200)):
            tls = proxy_client.tls_through(T["proxy"].port, VHOST, up.port, T["ca"])
            try:
                status, headers, body = proxy_client.http_request(
                    tls, "GET", "/coded?coding=" + urllib.parse.quote(coding), VHOST)
            finally:
                tls.close()
            eq(status, expected, 'status' + ": " + str(coding))
            if expected == 200:
                eq(gzip.decompress(body), b"gzipped", 'gzip.decompress(body)')
            else:
                check("transfer-encoding" not in ([n.lower() for n, _ in headers]),
                      '"transfer-encoding" not in [n.lower() for n, _ in headers]')


class Robustness:
    def test_out_of_descriptors_backs_off_and_recovers(self):
        # A descriptor limit the proxy cannot raise: clients beyond it make accept fail with
        # EMFILE. The accept loop must pause between attempts (a bounded number of error
        # lines, not a flood) and serve again once descriptors are free.
        proxy = proxy_client.ProxyProcess(
            ["prlimit", "--nofile=48:48", "--", PROBE, "proxy-core", "--intercept", VHOST,
             "--threads", "1"], T["env"])
        clients = []
        try:
            for _ in range(60):
                clients.append(socket.create_connection(("127.0.0.1", proxy.port), timeout=5))

            def failures():
                return sum("Failed to accept incoming connection" in line for line in proxy.lines)

            # The first failure may take a while on a loaded machine; then 1.5 s of retries.
            deadline = time.monotonic() + 60
            while failures() == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            check(failures() > 0, 'failures() > 0')
            time.sleep(1.5)
            check(failures() < 100, 'failures() < 100')
            for c in clients:
                c.close()
            clients = []
            time.sleep(0.5)
            r = curl(proxy.port, "https://%s:%d/recovered" % (VHOST, T["up"].port))
            eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
            check(proxy.alive(), 'proxy.alive()')
        finally:
            for c in clients:
                c.close()
            proxy.stop()


    def test_idle_connections_are_closed(self):
        proxy = proxy_client.ProxyProcess(
            [PROBE, "proxy-core", "--intercept", VHOST, "--idle-timeout", "1"], T["env"])
        try:
            silent = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
            tls = proxy_client.tls_through(proxy.port, VHOST, T["up"].port, T["ca"], timeout=10)
            status, _, _ = proxy_client.http_request(tls, "GET", "/once", VHOST)
            eq(status, 200, 'status')
            # Both the connection that never sent a CONNECT head and the kept-alive tunnel
            # are closed by the proxy (EOF, not the 10 s socket time-out of this test).
            eq(silent.recv(1), b"", 'silent.recv(1)')
            eq(tls.recv(1), b"", 'tls.recv(1)')
            silent.close()
            tls.close()
        finally:
            proxy.stop()


def trickle(sock, data, interval, limit):
    """Sends `data` a byte at a time until the proxy answers; (seconds, answer) when it did
    within `limit` seconds, else (None, b"")."""
    sock.settimeout(interval)
    start = time.monotonic()
    for i in range(len(data)):
        if time.monotonic() - start > limit:
            break
        try:
            sock.sendall(data[i:i + 1])
        except OSError:
            pass
        try:
            answer = sock.recv(4096)
            return time.monotonic() - start, answer
        except socket.timeout:
            pass
    return None, b""


class Deadlines:
    """A request that trickles in is cut at its deadline with 408 (read time-out 2 s, so a
    body's deadline is 2 s plus 1 s per 16 KiB), while the proxy serves others."""

    def test_trickled_heads_and_bodies_get_408(self):
        up = T["up"]
        proxy = proxy_client.ProxyProcess(
            [PROBE, "proxy-core", "--intercept", VHOST, "--read-timeout", "2", "--idle-timeout",
             "2"], T["env"])
        head = b"POST /slow HTTP/1.1\r\nHost: %s\r\nContent-Length: 1000\r\n\r\n" % VHOST.encode()
        sink = socket.socket()  # a plain upstream that accepts and never answers
        sink.bind(("127.0.0.1", 0))
        sink.listen(8)
        plain = b"127.0.0.1:%d" % sink.getsockname()[1]
        try:
            cases = [("body after its head", head, b"x" * 1000),
                     ("head inside the tunnel", b"", head),
                     ("body of a plain proxy request", b"POST http://%s/slow HTTP/1.1\r\nHost: x"
                      b"\r\nContent-Length: 1000\r\n\r\n" % plain, b"x" * 1000),
                     ("first head of a connection", b"", b"GET http://%s/ HTTP/1.1\r\nHost: x\r\n"
                      b"X-Pad: %s\r\n\r\n" % (plain, b"p" * 100))]
            for what, first, slow in cases:
                n = len(up.requests)
                if what.startswith("body of a plain") or what.startswith("first head"):
                    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
                else:
                    sock = proxy_client.tls_through(proxy.port, VHOST, up.port, T["ca"])
                try:
                    sock.sendall(first)
                    # The proxy serves other clients while this one trickles.
                    r = curl(proxy.port, "https://%s:%d/meanwhile" % (VHOST, up.port))
                    eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
                    took, answer = trickle(sock, slow, 0.25, 10)
                    check(took is not None, 'took is not None' + ": " + str(what))
                    check(answer.startswith(b"HTTP/1.1 408 "),
                          'answer.startswith(b"HTTP/1.1 408 ")' + ": " + str((what, answer)))
                    check(took < 4, 'took < 4' + ": " + str(what))
                    sock.settimeout(5)
                    rest = b""
                    while True:  # the connection closes after the answer
                        data = sock.recv(4096)
                        if not data:
                            break
                        rest += data
                finally:
                    sock.close()
                if what.startswith("head"):  # a head cut short is never forwarded
                    check("/slow" not in ([r["target"] for r in up.requests[n:]]),
                          '"/slow" not in [r["target"] for r in up.requests[n:]]' + ": " + str(what))
            check(proxy.alive(), 'proxy.alive()')
        finally:
            sink.close()
            proxy.stop()


class Streaming:
    def test_server_sent_events_arrive_as_sent(self):
        up = T["up"]
        proc = subprocess.Popen(
            ["curl", "-sS", "-N", "--max-time", "30", "--proxy", "http://127.0.0.1:%d" % T["proxy"].port,
             "--cacert", T["ca"], "https://%s:%d/sse?n=2&delay=3" % (VHOST, up.port)],
            stdout=subprocess.PIPE)
        try:
            start = time.time()
            first = proc.stdout.readline()
            first_at = time.time() - start
            rest = proc.stdout.read()
            end_at = time.time() - start
        finally:
            proc.kill()
            proc.wait()
        eq(first, b"data: event 0\n", 'first')
        check(b"data: event 1" in rest, 'b"data: event 1" in rest')
        # The first event came through before the upstream sent the second one.
        check(first_at < (end_at - 2), 'first_at < end_at - 2')

    def test_20_mb_both_ways(self):
        up = T["up"]
        size = 20 * 1024 * 1024
        payload = os.urandom(size)
        path = os.path.join(T["tmp"], "upload.bin")
        with open(path, "wb") as f:
            f.write(payload)
        digest = hashlib.sha256(payload).hexdigest()
        for name in ("proxy", "held"):
            n = len(up.requests)
            # curl sends Expect: 100-continue for a body this large; the proxy answers it.
            r = curl(T[name].port, "https://%s:%d/upload" % (VHOST, up.port),
                     "--data-binary", "@" + path, "-H", "Content-Type: application/octet-stream")
            eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
            check(b"> Expect: 100-continue" in r.stderr, 'b"> Expect: 100-continue" in r.stderr')
            check(b"< HTTP/1.1 100 Continue" in r.stderr, 'b"< HTTP/1.1 100 Continue" in r.stderr')
            rec = up.requests[n]
            eq(rec["body_sha256"], digest, 'rec["body_sha256"]' + ": " + str(name))
            names = [h[0].lower() for h in rec["headers"]]
            check("expect" not in names, '"expect" not in names')
            check("content-length" in names, '"content-length" in names')
        # A chunked upload held whole by the hook goes out with Content-Length only.
        n = len(up.requests)
        r = curl(T["held"].port, "https://%s:%d/upload" % (VHOST, up.port), "--data-binary",
                 "@" + path, "-H", "Transfer-Encoding: chunked")
        eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
        rec = up.requests[n]
        eq(rec["body_sha256"], digest, 'rec["body_sha256"]')
        names = [h[0].lower() for h in rec["headers"]]
        check("content-length" in names, '"content-length" in names')
        check("transfer-encoding" not in names, '"transfer-encoding" not in names')
        # And streamed by the other proxy, it stays chunked.
        n = len(up.requests)
        r = curl(T["proxy"].port, "https://%s:%d/upload" % (VHOST, up.port), "--data-binary",
                 "@" + path, "-H", "Transfer-Encoding: chunked")
        eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
        eq(up.requests[n]["body_sha256"], digest, 'up.requests[n]["body_sha256"]')
        # A 20 MB chunked response.
        out = os.path.join(T["tmp"], "big.bin")
        r = curl(T["proxy"].port, "https://%s:%d/big?bytes=%d" % (VHOST, up.port, size),
                 "-o", out, "-D", "-")
        eq(r.returncode, 0, 'r.returncode' + ": " + str(r.stderr))
        expected = re.search(rb"x-sha256: (\w+)", r.stdout).group(1).decode()
        with open(out, "rb") as f:
            eq(hashlib.sha256(f.read()).hexdigest(), expected,
               'hashlib.sha256(f.read()).hexdigest()')


class WebSocket:
    def exchange(self, proxy):
        up = T["up"]
        tls = proxy_client.tls_through(proxy.port, VHOST, up.port, T["ca"])
        try:
            tls.sendall(("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n\r\n"
                         % VHOST).encode())
            conn = upstream.wrap_conn(tls)
            head = conn.read_until(b"\r\n\r\n")
            check(head.startswith(b"HTTP/1.1 101"),
                  'head.startswith(b"HTTP/1.1 101")' + ": " + str(head))
            check(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head,
                  'b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head')
            got = []
            for opcode, payload in ((0x1, b"hello"), (0x2, bytes(range(200))), (0x9, b"png")):
                tls.sendall(upstream.ws_frame(opcode, payload))
                got.append(upstream.ws_read_frame(conn))
            tls.sendall(upstream.ws_frame(0x8, b"\x03\xe8bye"))
            got.append(upstream.ws_read_frame(conn))
            eq(got, ([(0x1, b"hello"), (0x2, bytes(range(200))), (0xA, b"png"),
                                   (0x8, b"\x03\xe8")]),
               'got')
        finally:
            tls.close()
        time.sleep(0.5)

    def test_messages_relay_and_log_only_at_debug(self):
        self.exchange(T["proxy"])
        quiet_env = dict(T["env"])
        del quiet_env["QVNIMBREL_LOG"]
        quiet = proxy_client.ProxyProcess(
            [PROBE, "proxy-core", "--intercept", VHOST], quiet_env)
        try:
            self.exchange(quiet)
        finally:
            quiet_out = quiet.stop()
        check("ws frame" not in quiet_out, '"ws frame" not in quiet_out')
        out = "".join(T["proxy"].lines)
        for line in ("ws frame client->server %s kind=text bytes=5" % VHOST,
                     "ws frame client->server %s kind=binary bytes=200" % VHOST,
                     "ws frame client->server %s kind=ping bytes=3" % VHOST,
                     "ws frame server->client %s kind=pong bytes=3" % VHOST,
                     "ws frame client->server %s kind=close bytes=0" % VHOST,
                     "ws frame server->client %s kind=close bytes=0" % VHOST):
            check(line in out, 'line in out')


if __name__ == "__main__":
    run_cases(Leaf, Forwarding, Framing, Robustness, Deadlines, Streaming, WebSocket,
              before=set_up_module, after=tear_down_module)
