#!/usr/bin/env python3
"""Guard request bytes, cache key and caps through qvn-probe."""
import json
import os
import subprocess

from common import check, finish, items_input, msg, probe, tool

EX1 = items_input(
    [msg("Be brief.", "system"), msg('a"b\nc'),
     tool("lookup", {"name": "lookup", "arguments": {"id": 7}})],
    [{"type": "image", "mime_type": "image/png", "base64": "AAAA"}],
    [{"category": "secret_key_leak", "count": 1}, {"category": "pii_leak", "count": 3}])
EX1_BYTES = (b'{"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"a\\"b\\nc"}],'
             b'"media":[{"type":"image","mime_type":"image/png","base64":"AAAA"}],'
             b'"context":{"tool_calls":[{"name":"lookup","arguments":{"id":7}}]},'
             b'"device_findings":[{"category":"secret_key_leak","count":1},{"category":"pii_leak","count":3}]}')
FINDINGS_ONLY = items_input(findings=[{"category": "api_key_leak", "count": 2}])
FINDINGS_ONLY_BYTES = (b'{"messages":[{"role":"user","content":""}],'
                       b'"device_findings":[{"category":"api_key_leak","count":2}]}')


def python_key(data):
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run(
        ["/usr/bin/python3", "-c", "import sys;print(hash(sys.stdin.buffer.read()+b'\\xff')%2**64)"],
        input=data, capture_output=True, env=env, check=True)
    return out.stdout.strip()


def build(items=(), media=(), findings=()):
    r = probe("guard-request", stdin=items_input(items, media, findings))
    warnings = [json.loads(line) for line in r.stderr.decode().splitlines() if line.startswith("{")]
    if r.stdout == b"NO REQUEST\n":
        return None, warnings
    return json.loads(r.stdout), warnings


# Golden bytes and the cache key oracle.
for name, inp, expected in (("reference request", EX1, EX1_BYTES),
                            ("findings-only request", FINDINGS_ONLY, FINDINGS_ONLY_BYTES)):
    out = probe("guard-request", stdin=inp)
    check(out.returncode == 0 and out.stdout == expected, f"{name}: bytes are exact")
    key = probe("cache-key", stdin=inp).stdout.strip()
    check(key == python_key(out.stdout), f"{name}: cache key equals Python's hash ({key.decode()})")

# Caps, with the warnings' texts and fields.
req, w = build([msg("a" * 60000), msg("b" * 60000), msg("c" * 60000)])
check([len(m["content"]) for m in req["messages"]] == [60000, 40000], "three long messages: 60000 + 40000")
check(w == [{"level": "WARN", "target": "qvnimbrel_guard",
             "message": "guard: messages dropped to fit the engine's caps", "sent": 2, "total": 3}],
      "three long messages: one messages warning 2/3")

req, w = build([tool("t", {"n": i}) for i in range(65)])
check(len(req["context"]["tool_calls"]) == 64 and req["messages"] == [{"role": "user", "content": ""}],
      "65 tool calls: 64 sent with the placeholder message")
check([(x["message"], x["sent"], x["total"]) for x in w] ==
      [("guard: tool calls dropped to fit the engine's caps", 64, 65)], "65 tool calls: warning 64/65")

media = [{"type": "image", "mime_type": "image/png", "base64": str(i)} for i in range(9)]
req, w = build(media=media)
check([m["base64"] for m in req["media"]] == [str(i) for i in range(8)] and
      req["messages"] == [{"role": "user", "content": ""}], "9 media: the first 8 and the placeholder")
check([(x["message"], x["sent"], x["total"]) for x in w] ==
      [("guard: request exceeded the engine's media cap; tail dropped", 8, 9)], "9 media: warning 8/9")

req, w = build([msg("x") for _ in range(600)])
check(len(req["messages"]) == 512 and [(x["sent"], x["total"]) for x in w] == [(512, 600)],
      "600 one-character messages: 512 sent, warning 512/600")

smile = "\U0001F600"
req, w = build([msg("ab"), msg(smile * 100001)])
content = req["messages"][1]["content"]
check(content == smile * 99998 and w == [], "an astral character counts once and is never split")

req, w = build([msg("   "), msg("\u00a0\u3000\t\n")])
check(req is None and w == [], "only blank messages: NO REQUEST and no warning")

finish()
