#!/usr/bin/env python3
"""The soak's vendor host: the TLS upstream of tests/support, with faults chosen by the
request path "/soak/<id>/<kind>/...". Loopback only.

    soak_upstream.py PKI_DIR PORT_FILE RECORD_FILE HOST...

Kinds it acts on (every other request gets the usual JSON echo):
    u_reset   reads the request, then resets the connection without a reply
    u_stall   waits STALL seconds before the reply
    c_midresp answers with BIG bytes in slow chunks (the client leaves part-way)
RECORD_FILE gets one JSON line per request that arrived whole: {"id", "kind", "body"}.
"""
import gzip
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.environ.get("QVN_SUPPORT") or os.path.join(os.path.dirname(__file__), "..", "support"))
import upstream  # noqa: E402

STALL = 8
BIG = 8 << 20


class SoakUpstream(upstream.Upstream):
    def __init__(self, pki, record_path):
        super().__init__(pki)
        self.record = open(record_path, "a", encoding="utf-8")
        self.record_lock = threading.Lock()

    def _one_request(self, conn):
        method, target, _, _, hmap = upstream.read_head(conn)
        body = upstream.read_body(conn, hmap)
        if hmap.get("content-encoding", "").lower() == "gzip":
            try:
                body = gzip.decompress(body)
            except (OSError, EOFError):
                pass
        parts = target.split("/")
        rid, kind = (parts[2], parts[3]) if len(parts) > 3 and parts[1] == "soak" else ("-", "other")
        with self.record_lock:
            self.record.write(json.dumps({"id": rid, "kind": kind, "method": method,
                                          "body": bytes(body).decode("utf-8", "replace")}) + "\n")
            self.record.flush()
        if kind == "u_reset":
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if kind == "u_stall":
            time.sleep(STALL)
        if kind == "c_midresp":
            conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b"x" * 65536
            for _ in range(BIG // len(chunk)):
                self._chunk(conn, chunk)
                time.sleep(0.01)
            conn.sock.sendall(b"0\r\n\r\n")
            return True
        payload = json.dumps({"id": rid, "kind": kind, "body_len": len(body)}).encode()
        conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(payload) + payload)
        return hmap.get("connection", "").lower() != "close"


def main(pki_dir, port_file, record_path, hosts):
    pki = upstream.Pki(pki_dir, os.path.join(pki_dir, "up-ca.pem"), os.path.join(pki_dir, "up.pem"),
                       os.path.join(pki_dir, "up.key"), hosts)
    srv = SoakUpstream(pki, record_path).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.port))
    os.rename(port_file + ".tmp", port_file)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    try:
        main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])
    except KeyboardInterrupt:
        pass
