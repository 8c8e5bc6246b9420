#!/usr/bin/env python3
"""Fake Engine for tests: a scripted HTTP/1.1 server on loopback only (asyncio, keep-alive).

Run it as a program:

    fake_engine.py --script SCRIPT.json --log LOG.jsonl [--port 0] [--port-file FILE] [--ipv6]
                   [--tls CERT KEY]
    fake_engine.py PORT SCRIPT.json LOG.jsonl              (short form)

With --port 0 the kernel picks a free port; the port is written to --port-file (and
printed as "PORT <n>" on stdout) once the server listens. With --tls the server speaks
HTTPS with that certificate and key (PEM files), for example from upstream.make_pki.

SCRIPT.json maps "METHOD /path" to a list of replies, consumed in order; the last one
repeats. A key with a query string ("GET /x?a=1") is tried first, then the bare path.
Requests that match no key get 404 with an empty body. Each reply is an object:

    status      HTTP status (default 200)
    body        reply body text (default ""); "body_json" may give a JSON value instead,
                "body_file" the path of a file whose bytes are sent
    type        Content-Type (default "application/json")
    headers     extra reply headers, {"Name": "value"}
    delay       seconds to wait before the status line is sent
    stall_body  seconds to wait after the reply head, before the body is sent
    drop        true: close the connection without any reply
    stray       a second reply (an object of these same fields; "delay" is how long after
                the first it is sent, default 0.3 s) written on the kept connection without
                any request for it; each one written is recorded in LOG.jsonl.strays

The script file is read again whenever it changes on disk (reply counters restart), so a
test can rescript a running server.

LOG.jsonl gets one JSON object per request, appended before the reply is sent:
    {"time": <unix seconds>, "method", "path", "header_names": [names in the order sent],
     "headers": {name: value}, "body": <text, invalid UTF-8 replaced>}

From Python (import with sys.path including tests/support):

    from fake_engine import FakeEngine
    with FakeEngine(tmpdir, {"POST /guard": [{"status": 200, "body": "..."}]}) as engine:
        engine.url            # "http://127.0.0.1:<port>" ("https://..." with tls=(cert, key))
        engine.requests()     # the logged requests, as dicts
        engine.rescript({...})
        engine.strays_sent()  # how many stray replies were written whole

The context manager starts the server as a child process and always stops it (by pid).
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time


class _Script:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.mtime = None
        self.replies = {}
        self.used = {}

    def _reload(self):
        try:
            mtime = os.stat(self.path).st_mtime_ns
        except OSError:
            return
        if mtime == self.mtime:
            return
        try:
            with open(self.path, encoding="utf-8") as f:
                replies = json.load(f)
        except (OSError, ValueError):
            return  # half-written: keep the previous script
        self.mtime = mtime
        self.replies = replies
        self.used = {}

    def next_reply(self, method, path):
        with self.lock:
            self._reload()
            bare = path.split("?", 1)[0]
            for key in (f"{method} {path}", f"{method} {bare}"):
                seq = self.replies.get(key)
                if seq:
                    i = self.used.get(key, 0)
                    self.used[key] = i + 1
                    return seq[min(i, len(seq) - 1)]
            return {"status": 404, "body": ""}


_REASONS = {200: "OK", 201: "Created", 204: "No Content", 302: "Found", 400: "Bad Request",
            401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 413: "Payload Too Large",
            422: "Unprocessable Entity", 500: "Internal Server Error", 502: "Bad Gateway",
            503: "Service Unavailable"}


class _Engine:
    """One asyncio loop serves every connection (keep-alive, HTTP/1.1), so hundreds of
    concurrent requests with delays cost no threads."""

    def __init__(self, script, log_path):
        self.script = script
        self.log = open(log_path, "a", encoding="utf-8")
        self.stray_log = open(log_path + ".strays", "a", encoding="utf-8")

    def write_log(self, entry):
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    async def read_body(self, reader, headers):
        if "chunked" in headers.get("transfer-encoding", "").lower():
            chunks = []
            while True:
                size = int((await reader.readline()).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while (await reader.readline()) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(await reader.readexactly(size))
                await reader.readline()
        n = int(headers.get("content-length") or 0)
        return await reader.readexactly(n) if n else b""

    async def write_reply(self, writer, reply, method):
        if "body_json" in reply:
            data = json.dumps(reply["body_json"]).encode()
        elif "body_file" in reply:
            with open(reply["body_file"], "rb") as f:
                data = f.read()
        else:
            data = str(reply.get("body", "")).encode()
        status = int(reply.get("status", 200))
        head = [f"HTTP/1.1 {status} {_REASONS.get(status, 'Status')}",
                f"Content-Type: {reply.get('type', 'application/json')}"]
        head += [f"{k}: {v}" for k, v in (reply.get("headers") or {}).items()]
        head.append(f"Content-Length: {len(data)}")
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        await writer.drain()
        if reply.get("stall_body"):
            await asyncio.sleep(float(reply["stall_body"]))
        if method != "HEAD":
            writer.write(data)
        await writer.drain()

    async def handle(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    return
                parts = line.decode("latin-1").strip().split()
                if len(parts) < 2:
                    return
                method, path = parts[0], parts[1]
                names, values, lower = [], {}, {}
                while True:
                    h = await reader.readline()
                    if h in (b"\r\n", b"\n", b""):
                        break
                    name, _, value = h.decode("latin-1").partition(":")
                    name, value = name.strip(), value.strip()
                    names.append(name)
                    values[name] = value
                    lower[name.lower()] = value
                if lower.get("expect", "").lower() == "100-continue":
                    writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                body = await self.read_body(reader, lower)
                self.write_log({"time": time.time(), "method": method, "path": path,
                                "header_names": names, "headers": values,
                                "body": body.decode("utf-8", "replace")})
                reply = self.script.next_reply(method, path)
                await asyncio.sleep(float(reply.get("delay", 0)))
                if reply.get("drop"):
                    return
                await self.write_reply(writer, reply, method)
                if reply.get("stray"):
                    stray = reply["stray"]
                    await asyncio.sleep(float(stray.get("delay", 0.3)))
                    await self.write_reply(writer, stray, method)
                    self.stray_log.write(json.dumps({"time": time.time(), "path": path}) + "\n")
                    self.stray_log.flush()
                if lower.get("connection", "").lower() == "close":
                    return
        except (ConnectionError, asyncio.IncompleteReadError, ValueError, OSError):
            pass  # the client went away or sent garbage; that is its right
        finally:
            try:
                writer.close()
            except Exception:
                pass


def serve(port, script_path, log_path, port_file=None, ipv6=False, tls=None):
    host = "::1" if ipv6 else "127.0.0.1"  # loopback only, always
    engine = _Engine(_Script(script_path), log_path)
    context = None
    if tls:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])

    async def main():
        server = await asyncio.start_server(engine.handle, host, port, backlog=1024, ssl=context)
        actual = server.sockets[0].getsockname()[1]
        if port_file:
            tmp = port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(str(actual))
            os.rename(tmp, port_file)
        print(f"PORT {actual}", flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(main())


class FakeEngine:
    """Starts fake_engine.py as a child process for the length of a `with` block."""

    def __init__(self, workdir, script, name="engine", tls=None):
        self.workdir = workdir
        self.tls = tls
        self.script_path = os.path.join(workdir, f"{name}-script.json")
        self.log_path = os.path.join(workdir, f"{name}-log.jsonl")
        self.port_file = os.path.join(workdir, f"{name}-port")
        self.proc = None
        self.port = None
        self.rescript(script)

    def rescript(self, script):
        tmp = self.script_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(script, f)
        # Make sure a quick rescript still changes the modification time.
        if os.path.exists(self.script_path):
            old = os.stat(self.script_path).st_mtime_ns
            os.utime(tmp, ns=(old + 1_000_000, old + 1_000_000))
        os.rename(tmp, self.script_path)

    def __enter__(self):
        for p in (self.log_path, self.log_path + ".strays", self.port_file):
            if os.path.exists(p):
                os.remove(p)
        argv = [sys.executable, os.path.abspath(__file__), "--script", self.script_path,
                "--log", self.log_path, "--port", "0", "--port-file", self.port_file]
        if self.tls:
            argv += ["--tls", self.tls[0], self.tls[1]]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                self.__exit__(None, None, None)
                raise RuntimeError("fake engine did not start")
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.port = int(f.read())
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        return False

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def requests(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def strays_sent(self):
        try:
            with open(self.log_path + ".strays", encoding="utf-8") as f:
                return sum(1 for line in f if line.strip())
        except OSError:
            return 0

    def clear_log(self):
        open(self.log_path, "w").close()


def _main(argv):
    import argparse
    if len(argv) == 3 and argv[0].isdigit():
        return serve(int(argv[0]), argv[1], argv[2])
    parser = argparse.ArgumentParser(description="Scripted fake Engine on loopback.")
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--ipv6", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args(argv)
    serve(args.port, args.script, args.log, args.port_file, args.ipv6, args.tls)


if __name__ == "__main__":
    try:
        _main(sys.argv[1:])
    except KeyboardInterrupt:
        pass
