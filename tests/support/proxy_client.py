"""Helpers to run a proxy process and talk through it (Python standard library only).

    proc = ProxyProcess([qvn_bin + "/qvn-probe", "proxy-core", "--intercept", host], env)
    proc.port        # parsed from the first stdout line "listening on ADDRESS:PORT"
    proc.stop()      # SIGTERM, then SIGKILL after 5 s; returns everything it printed

    sock = connect_tunnel(proc.port, host, port)               # CONNECT, returns the socket
    tls = tls_through(proc.port, host, port, cafile)          # CONNECT + TLS (SNI = host)
    status, headers, body = http_request(tls, "GET", "/x", host)
"""

import os
import socket
import ssl
import subprocess
import threading
import time

from sandbox import connect_as, terminate


class ChildOutput:
    """A child's output read as it comes, each stream on a thread of its own: `lines`, its
    stdout lines (decoded, each with its newline), and `err`, its stderr (bytes) once it has
    closed."""

    def __init__(self, proc):
        self.lines = []
        self.err = b""
        self._readers = [threading.Thread(target=self._read_out, args=(proc.stdout,), daemon=True),
                         threading.Thread(target=self._read_err, args=(proc.stderr,), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_out(self, stream):
        for line in stream:
            self.lines.append(line.decode(errors="replace"))

    def _read_err(self, stream):
        self.err = stream.read()

    def join(self, timeout=5):
        """Waits up to `timeout` seconds for each reader, after the child has ended."""
        for reader in self._readers:
            reader.join(timeout)


class ProxyProcess:
    def __init__(self, argv, env, ready_prefix="listening on ", timeout=20):
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        deadline = time.time() + timeout
        first = b""
        while time.time() < deadline:
            first = self.proc.stdout.readline()
            if first or self.proc.poll() is not None:
                break
        text = first.decode(errors="replace").strip()
        if not text.startswith(ready_prefix):
            out, err = self.stop_raw()
            raise RuntimeError("proxy did not start: %r %r %r" % (text, out, err))
        self.port = int(text.rsplit(":", 1)[1])
        self._output = ChildOutput(self.proc)

    @property
    def lines(self):
        """The stdout lines so far, each with its newline."""
        return self._output.lines

    def stop_raw(self):
        terminate(self.proc)
        return self.proc.stdout.read(), self.proc.stderr.read()

    def stop(self):
        terminate(self.proc)
        self._output.join()
        return "".join(self.lines)

    def alive(self):
        return self.proc.poll() is None


def connect_tunnel(proxy_port, host, port, timeout=20, uid=None):
    """Opens a CONNECT tunnel over a socket of `uid` (the proxy's; see sandbox.socket_as);
    returns (socket, status line)."""
    sock = connect_as(uid, proxy_port, timeout=timeout)
    sock.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, port, host, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(1)
        if not data:
            break
        head += data
    status = head.split(b"\r\n", 1)[0].decode(errors="replace")
    return sock, status


def tls_through(proxy_port, host, port, cafile, timeout=20, uid=None):
    sock, status = connect_tunnel(proxy_port, host, port, timeout, uid)
    if " 200 " not in status + " ":
        sock.close()
        raise RuntimeError("CONNECT refused: " + status)
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx.wrap_socket(sock, server_hostname=host)


def read_response(sock, head_request=False):
    """Reads one HTTP/1.1 response (Content-Length, chunked or close-delimited)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            raise EOFError("connection closed before a response head")
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.append((name, value.strip()))
    hmap = {n.lower(): v for n, v in headers}
    if head_request or status in (204, 304) or 100 <= status < 200:
        return status, headers, b""
    if "chunked" in hmap.get("transfer-encoding", "").lower():
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += sock.recv(65536)
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += sock.recv(65536)
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
        return status, headers, body
    if "content-length" in hmap:
        n = int(hmap["content-length"])
        while len(rest) < n:
            data = sock.recv(65536)
            if not data:
                raise EOFError("short body")
            rest += data
        return status, headers, rest[:n]
    while True:
        data = sock.recv(65536)
        if not data:
            return status, headers, rest
        rest += data


def http_request(sock, method, target, host, headers=(), body=None):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: " + host]
    lines += ["%s: %s" % h for h in headers]
    if body is not None:
        lines.append("Content-Length: %d" % len(body))
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b""))
    return read_response(sock, head_request=(method == "HEAD"))
