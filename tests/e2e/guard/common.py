"""Helpers shared by the guard program tests."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ.get("QVN_SUPPORT", os.path.join(os.path.dirname(__file__), "../../support")))
from checks import FAILURES, check, finish  # noqa: E402,F401
from fake_engine import FakeEngine  # noqa: E402,F401

PROBE = os.path.join(os.environ.get("QVN_BIN", ""), "qvn-probe")

def probe(*args, stdin=b"", env=None, timeout=60):
    e = dict(os.environ)
    e.pop("QVNIMBREL_LOG", None)
    e["NO_COLOR"] = "1"
    # Proxy variables must not matter to Engine calls.
    e["http_proxy"] = e["HTTP_PROXY"] = "http://127.0.0.1:9"
    if env:
        e.update(env)
    if isinstance(stdin, str):
        stdin = stdin.encode()
    return subprocess.run([PROBE, *args], input=stdin, capture_output=True, env=e, timeout=timeout)


def items_input(items=(), media=(), findings=()):
    return json.dumps({"items": list(items), "media": list(media), "findings": list(findings)})


def msg(text, role="user"):
    return {"kind": "message", "role": role, "text": text}


def tool(text, value):
    return {"kind": "tool_call", "text": text, "value": value}


def workdir():
    return tempfile.TemporaryDirectory(prefix="qvn-guard-")
