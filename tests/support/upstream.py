"""A TLS upstream on loopback for proxy tests (Python standard library only).

Use from a test script (tests get QVN_SUPPORT on the environment):

    sys.path.insert(0, os.environ["QVN_SUPPORT"])
    import upstream
    pki = upstream.make_pki(tmpdir, ["api.vendor.test", "other.test"])  # test CA + server cert
    srv = upstream.Upstream(pki)          # listens on 127.0.0.1, a free port
    srv.start()                           # serves in a background thread
    ...                                   # srv.port, srv.requests (recorded), srv.stop()
                                          # srv.closed: connections ended by a scripted path
    env = upstream.proxy_env(tmpdir, ["api.vendor.test"], pki)   # environment for the proxy

What it answers (HTTP/1.1, keep-alive, Content-Length or chunked request bodies):
    GET/POST any path   200 application/json: {"method","target","headers":[[name,value]...],
                        "body_len","body_sha256"}; the same record is appended to srv.requests
                        (with the raw body under "body").
    /sse?n=N&delay=S    server-sent events: N events "data: event I", S seconds apart, chunked.
    /big?bytes=N        N bytes of a fixed pseudo-random stream, chunked; header x-sha256 holds
                        its digest.
    /status/CODE        an empty reply with that status.
    /idle-close?after=S&notify=N
                        the JSON reply, kept alive; then after S idle seconds the connection
                        closes, with a TLS close_notify first when N is 1.
    /no-length          "unframed" with no length, ended by closing the connection.
    /coded?coding=C     "gzipped" gzip-compressed with Transfer-Encoding: C (say "gzip, chunked"
                        or "gzip"): chunked when C ends with chunked, else ended by closing.
    /ws (Upgrade)       a WebSocket echo: text and binary come back, ping gets pong, close
                        gets close.

Names reach the upstream through the proxy's system resolver: proxy_env() returns an
environment with LD_PRELOAD=libnss_wrapper.so and NSS_WRAPPER_HOSTS mapping the names to
127.0.0.1, and SSL_CERT_FILE pointing at the test CA (so the machine's trust store and
/etc/hosts are never touched).

proxy_client.py beside this file starts a proxy process (ProxyProcess) and speaks CONNECT,
TLS and HTTP/1.1 through it (connect_tunnel, tls_through, http_request); ws_frame and
ws_read_frame here build and read WebSocket frames for a client.

Run standalone (for benchmarks): python3 upstream.py DIR HOST... ; prints "port N" and serves
until killed.
"""

import base64
import gzip
import hashlib
import json
import os
import random
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

NSS_WRAPPER = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"


class Pki:
    def __init__(self, directory, ca_cert, cert, key, hosts):
        self.directory = directory
        self.ca_cert = ca_cert
        self.cert = cert
        self.key = key
        self.hosts = hosts


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_pki(directory, hosts, name="up"):
    """A test CA and a server certificate for `hosts` (and 127.0.0.1) signed by it."""
    os.makedirs(directory, exist_ok=True)
    ca_key = os.path.join(directory, name + "-ca.key")
    ca_cert = os.path.join(directory, name + "-ca.pem")
    key = os.path.join(directory, name + ".key")
    csr = os.path.join(directory, name + ".csr")
    cert = os.path.join(directory, name + ".pem")
    ext = os.path.join(directory, name + ".ext")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", ca_key, "-out", ca_cert, "-days", "30", "-subj", "/CN=Upstream Test CA " + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=" + hosts[0])
    sans = ",".join(["DNS:" + h for h in hosts] + ["IP:127.0.0.1"])
    with open(ext, "w") as f:
        f.write("subjectAltName=" + sans + "\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "30", "-extfile", ext)
    return Pki(directory, ca_cert, cert, key, list(hosts))


def proxy_env(directory, hosts, pki, base=None):
    """Environment for a proxy process: names mapped to loopback, upstream trust = test CA."""
    env = dict(os.environ if base is None else base)
    hosts_file = os.path.join(directory, "hosts")
    with open(hosts_file, "w") as f:
        for h in hosts:
            f.write("127.0.0.1 %s\n" % h)
    env["LD_PRELOAD"] = NSS_WRAPPER
    env["NSS_WRAPPER_HOSTS"] = hosts_file
    env["SSL_CERT_FILE"] = pki.ca_cert
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                "ALL_PROXY", "no_proxy", "NO_PROXY"):
        env.pop(var, None)
    return env


def big_stream(n):
    """The fixed pseudo-random byte stream of /big (same bytes for the same n)."""
    rnd = random.Random(7)
    return rnd.randbytes(n)


class _Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def read_more(self):
        data = self.sock.recv(262144)
        if not data:
            raise EOFError()
        self.buf += data

    def read_until(self, marker):
        start = 0
        while True:
            idx = self.buf.find(marker, start)
            if idx >= 0:
                break
            start = max(0, len(self.buf) - len(marker))
            self.read_more()
        end = idx + len(marker)
        out = bytes(self.buf[:end])
        del self.buf[:end]
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self.read_more()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


def read_head(conn):
    """A request head: method, target, version, the fields as [name, value] in order, and a
    map of each lower-cased name to its first value."""
    head = conn.read_until(b"\r\n\r\n").decode("latin-1")
    lines = head.split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, value = line.split(":", 1)
        headers.append([name, value.strip()])
    hmap = {}
    for name, value in headers:
        hmap.setdefault(name.lower(), value)
    return method, target, version, headers, hmap


def read_body(conn, hmap):
    """The request body the head announces, chunked or by length."""
    body = bytearray()
    if "chunked" in hmap.get("transfer-encoding", "").lower():
        while True:
            size_line = conn.read_until(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                conn.read_until(b"\r\n")
                break
            body += conn.read_exact(size)
            conn.read_exact(2)
    elif "content-length" in hmap:
        body = conn.read_exact(int(hmap["content-length"]))
    return bytes(body)


class Upstream:
    def __init__(self, pki, host="127.0.0.1", port=0):
        self.pki = pki
        self.requests = []
        self.heads = []  # every request head read, as (method, target), whole body or not
        self.closed = 0  # connections this side ended on a scripted path (/idle-close, ...)
        self.lock = threading.Lock()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(pki.cert, pki.key)
        self.ctx.set_alpn_protocols(["http/1.1"])
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(512)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping = True
        try:
            self.listener.close()
        except OSError:
            pass

    def _accept_loop(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, raw):
        try:
            raw.settimeout(30)
            sock = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        conn = _Conn(sock)
        try:
            while True:
                if not self._one_request(conn):
                    break
        except (EOFError, OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _one_request(self, conn):
        method, target, version, headers, hmap = read_head(conn)
        with self.lock:
            self.heads.append((method, target))
        if hmap.get("expect", "").lower() == "100-continue":
            conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = read_body(conn, hmap)
        record = {"method": method, "target": target, "version": version, "headers": headers,
                  "body": body, "body_len": len(body),
                  "body_sha256": hashlib.sha256(body).hexdigest()}
        with self.lock:
            self.requests.append(record)
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query)
        keep = hmap.get("connection", "").lower() != "close"
        if url.path == "/ws" and hmap.get("upgrade", "").lower() == "websocket":
            self._websocket(conn, hmap)
            return False
        if url.path == "/sse":
            self._sse(conn, int(query.get("n", ["3"])[0]), float(query.get("delay", ["1"])[0]))
        elif url.path == "/big":
            self._big(conn, int(query.get("bytes", ["1024"])[0]))
        elif url.path == "/no-length":
            conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nunframed")
            self._close(conn, True)
            return False
        elif url.path == "/coded":
            coding = query.get("coding", ["gzip, chunked"])[0]
            data = gzip.compress(b"gzipped")
            conn.sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: %s\r\n\r\n" % coding.encode())
            if coding.replace(" ", "").lower().endswith("chunked"):
                self._chunk(conn, data)
                conn.sock.sendall(b"0\r\n\r\n")
                return keep
            conn.sock.sendall(data)
            self._close(conn, True)
            return False
        elif url.path.startswith("/status/"):
            code = int(url.path.split("/")[2])
            conn.sock.sendall(b"HTTP/1.1 %d Status\r\nContent-Length: 0\r\n\r\n" % code)
        else:
            reply = dict(record)
            del reply["body"]
            payload = json.dumps(reply).encode()
            extra = b"Connection: close\r\n" if not keep else b""
            if method == "HEAD":
                payload_out = b""
            else:
                payload_out = payload
            conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              b"X-Upstream: test\r\nContent-Length: %d\r\n%s\r\n"
                              % (len(payload), extra) + payload_out)
            if url.path == "/idle-close":
                time.sleep(float(query.get("after", ["0.2"])[0]))
                self._close(conn, query.get("notify", ["0"])[0] == "1")
                return False
        return keep

    def _close(self, conn, notify):
        """Ends the connection, with a TLS close_notify first when `notify`."""
        if notify:
            # The close_notify goes out at once; the wait for the peer's own is cut short.
            conn.sock.settimeout(0.5)
            try:
                conn.sock = conn.sock.unwrap()
            except (OSError, ssl.SSLError):
                pass
        conn.sock.shutdown(socket.SHUT_RDWR)
        with self.lock:
            self.closed += 1

    def _chunk(self, conn, data):
        conn.sock.sendall(b"%x\r\n%s\r\n" % (len(data), data))

    def _sse(self, conn, n, delay):
        conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                          b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")
        for i in range(n):
            if i:
                time.sleep(delay)
            self._chunk(conn, b"data: event %d\n\n" % i)
        conn.sock.sendall(b"0\r\n\r\n")

    def _big(self, conn, n):
        data = big_stream(n)
        conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          b"x-sha256: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                          % hashlib.sha256(data).hexdigest().encode())
        step = 256 * 1024
        for i in range(0, n, step):
            self._chunk(conn, data[i:i + step])
        conn.sock.sendall(b"0\r\n\r\n")

    def _websocket(self, conn, hmap):
        accept = base64.b64encode(hashlib.sha1(
            (hmap["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()
        ).digest()).decode()
        conn.sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                           % accept).encode())
        while True:
            opcode, payload = ws_read_frame(conn)
            if opcode == 0x8:
                conn.sock.sendall(ws_frame(0x8, payload[:2], masked=False))
                return
            if opcode == 0x9:
                conn.sock.sendall(ws_frame(0xA, payload, masked=False))
            elif opcode in (0x1, 0x2):
                conn.sock.sendall(ws_frame(opcode, payload, masked=False))


def ws_frame(opcode, payload, masked=True):
    """One final WebSocket frame."""
    out = bytes([0x80 | opcode])
    mask_bit = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        out += bytes([mask_bit | n])
    elif n < 65536:
        out += bytes([mask_bit | 126]) + struct.pack("!H", n)
    else:
        out += bytes([mask_bit | 127]) + struct.pack("!Q", n)
    if masked:
        key = os.urandom(4)
        out += key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    else:
        out += payload
    return out


def ws_read_frame(conn):
    """Reads one frame from a _Conn (or an object with read_exact); returns (opcode, payload)."""
    b0, b1 = conn.read_exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", conn.read_exact(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", conn.read_exact(8))[0]
    key = conn.read_exact(4) if b1 & 0x80 else None
    payload = conn.read_exact(n)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return b0 & 0x0F, payload


def wrap_conn(sock):
    """A buffered reader over a socket, for ws_read_frame on the client side."""
    return _Conn(sock)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: upstream.py DIR HOST...")
    pki = make_pki(sys.argv[1], sys.argv[2:])
    srv = Upstream(pki).start()
    print("port", srv.port, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
