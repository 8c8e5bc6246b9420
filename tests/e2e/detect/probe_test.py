#!/usr/bin/python3
"""The inspection operations through qvn-probe: prompt items, rewrite mode, redaction,
secret tokens, prompt-like strings, the vendor table and the threat vocabulary."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402

PROBE = os.path.join(os.environ["QVN_BIN"], "qvn-probe")


def probe(args, stdin=b"", timeout=60):
    if isinstance(stdin, str):
        stdin = stdin.encode()
    done = subprocess.run([PROBE] + args, input=stdin, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout


def check_items():
    cases = [
        ('{"messages":[{"role":" model ","content":"hi there"},{"author":{"role":"assistant"},'
         '"role":"user","content":{"parts":["from parts",{"x":1}]}}],"system":"Be brief."}',
         ['{"kind":"message","role":"system","text":"Be brief."}',
          '{"kind":"message","role":"assistant","text":"hi there"}',
          '{"kind":"message","role":"assistant","text":"from parts"}']),
        ('{"input":[{"type":"function_call_output","output":"done"},{"type":"function_call",'
         '"name":"lookup","arguments":"{\\"q\\":\\"x\\"}"}]}',
         ['{"kind":"message","role":"tool","text":"done"}',
          '{"kind":"tool_call","text":"function_call\\nlookup\\nx","value":{"type":"function_call",'
          '"name":"lookup","arguments":"{\\"q\\":\\"x\\"}"}}']),
    ]
    for body, lines in cases:
        rc, out = probe(["items"], body)
        eq((rc, out.decode().splitlines()), (0, lines), "items " + body)


def check_redaction():
    card = "4111111111111111"
    table = [
        ("My card 4111 1111 1111 1111 expires", "My card •••• •••• •••• 1111 expires"),
        ("4111-1111-1111-1111", "•••• •••• •••• 1111"),
        ("123456789012", "123456789012"),
        ("12345678901234567", "12345678901234567"),
        ("ssn 123-45-6789", "ssn •••-••-6789"),
        ("alice.smith@corp.io", "a•••@corp.io"),
        ("x@example.com y@mail.test z@Mail.Example.ORG", "x@example.com y@mail.test z@Mail.Example.ORG"),
        ("call (555) 123-4567 now", "call (•••-•••-4567 now"),
        ("+1 555 123 4567", "+•••-•••-4567"),
        ("AKIAABCDEFGHIJKLMNOPQRSTU", "[secret redacted]QRSTU"),
        ("e\u0301" + card, "e\u0301" + card),
        ("\u00b2" + card, "\u00b2•••• •••• •••• 1111"),
        ("x\u200d" + card, "x\u200d" + card),
    ]
    for text, expected in table:
        rc, out = probe(["redact-text"], text)
        eq((rc, json.loads(out)["text"]), (0, expected), "redact-text " + text)
    rc, out = probe(["redact-text"], "x@example.com y@mail.test z@Mail.Example.ORG")
    eq(json.loads(out)["counts"]["pii"], 0, "reserved domains are not counted")
    rc, out = probe(["redact-text"], card)
    result = json.loads(out)
    eq([result["findings"], result["leak_categories"]], [[{"category": "pii_leak", "count": 1}], ["financial_data_leak"]], "card findings")
    block = "-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----"
    rc, out = probe(["redact-text"], block + " and " + block)
    eq(json.loads(out)["counts"]["secret_keys"], 2, "two key blocks")


def check_large_inputs():
    with tempfile.TemporaryDirectory() as tmp:
        # Quadratic for a backtracking engine (tens of seconds); linear here.
        hostile = os.path.join(tmp, "hostile.txt")
        with open(hostile, "w") as f:
            f.write("a." * 131072 + "@.")
        with open(hostile, "rb") as f:
            done = subprocess.run([PROBE, "redact-text"], stdin=f, capture_output=True, timeout=10)
        eq(done.returncode, 0, "dotted 256 KiB text")
        key = os.path.join(tmp, "key.txt")
        with open(key, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n" + "QUJD\n" * (32 << 18) + "-----END PRIVATE KEY-----")
        with open(key, "rb") as f:
            done = subprocess.run([PROBE, "redact-text"], stdin=f, capture_output=True, timeout=60)
        result = json.loads(done.stdout)
        eq((result["text"], result["counts"]["secret_keys"]), ("[private key redacted]", 1), "32 MiB key block")


def check_rewrite():
    cases = [
        ('{"input":[{"type":"function_call","arguments":{"bob@corp.io":1,"b•••@corp.io":2,'
         '"n":4111111111111111}}]}',
         '{"input":[{"type":"function_call","arguments":{"b•••@corp.io":1,"b•••@corp.io (2)":2,'
         '"n":"•••• •••• •••• 1111"}}]}'),
        # What the masks leave keeps its bytes, white space and escapes included.
        ('{"input":[{"type":"function_call","arguments":"{\\"a\\":  \\"x\\"}"}], "x" : 1}',
         '{"input":[{"type":"function_call","arguments":"{\\"a\\":  \\"x\\"}"}], "x" : 1}'),
        ('{"prompt": "\\ud83d card 4111111111111111", "k": "\\u00e9"}',
         '{"prompt": "\\ud83d card •••• •••• •••• 1111", "k": "\\u00e9"}'),
        ("not json", "not json"),
        ('{"a":1} x', '{"a":1} x'),
        ("[ " * 128 + "]" * 128, "[ " * 128 + "]" * 128),
        ("[ " * 127 + "]" * 127, "[ " * 127 + "]" * 127),
    ]
    for body, expected in cases:
        rc, out = probe(["redact-body"], body)
        eq((rc, out.decode()), (0, expected), "redact-body " + body[:60])


def check_secret_tokens():
    table = [
        ("see key-abcdefghij now", "key-abcdefghij"),
        ("see key-abcdefghi now", None),
        ("see key-aaaaaaaaaaaa now", None),
        ("pass token-ABCDEFGH ok", "token-ABCDEFGH"),
        ("x secret--------- y", "secret---------"),
        ("see Key-abcdefghij now", None),
        ("name=key-abcdefghij", "key-abcdefghij"),
        ('use "key-abcdefghij" or `key-abcdefghij` ', "key-abcdefghij"),
        ("(key-abcdefghij) x", None),
        ("a key-abcdefghij.json b", None),
        ("a key-abcdefghij.PY b", None),
        ("a key-abcdefghij.bak b", "key-abcdefghij.bak"),
        ("see https://x.io/?a=token-ABCDEFGH", "token-ABCDEFGH"),
        ("1234567", None),
        ("a github_pat_ b", None),
    ]
    for text, token in table:
        rc, out = probe(["secret-token"], text)
        expected = (0, token + "\n") if token else (1, "")
        eq((rc, out.decode()), expected, "secret-token " + text)


def check_prompt_like():
    body = ('{"a":"  What is this?  ","b":"short?","c":{"What is the longest key name here?":1},'
            '"d":["What is this?",42,true],"e":"https://x.io/a?b=c","f":"(please) HELP ME NOW.",'
            '"h":"HELLO THERE. GIVE ME A HAND","g":"see key-abcdefghij"}')
    rc, out = probe(["prompt-like", "--min", "12"], body)
    eq((rc, json.loads(out)), (0, ["What is this?", "(please) HELP ME NOW.", "HELLO THERE. GIVE ME A HAND",
               "see key-abcdefghij"]), "prompt-like")


def check_vendors():
    rc, out = probe(["vendor-hosts"])
    hosts = out.decode().splitlines()
    eq((rc, len(hosts)), (0, 25), "vendor-hosts count")
    eq([h.encode() for h in hosts], sorted(set(h.encode() for h in hosts)), "vendor-hosts sorted and distinct")
    for host, label in [("API.OPENAI.COM", "OpenAI API"), ("chatgpt.com", "ChatGPT"),
                        ("api.anthropic.com", "Claude Code"), ("x.anthropic.example", "Claude")]:
        eq(probe(["vendor-label", host]), (0, (label + "\n").encode()), "vendor-label " + host)
    eq(probe(["vendor-label", ""]), (1, b""), "vendor-label of nothing")
    rc, out = probe(["vendors-json"])
    eq(len(json.loads(out)["vendors"]), 17, "vendors.json rows")


def check_threats():
    table = [
        (["phrase", " API_KEY_LEAK "], "an API key"),
        (["title", "Custom_Rule"], "Custom Rule"),
        (["title", "data__leak"], "Data  Leak"),
        (["title", "off_topic"], "Off-Topic"),
        (["title", "off_topic_x"], "Off Topic X"),
        (["title", ""], "Sensitive Content"),
        (["phrase", "--fallback", " on-device check "], "on-device check"),
        (["phrase", "  ", "--fallback", ""], ""),
        (["phrase"], "sensitive content"),
        (["sensitive", "Secret_Key_Leak"], "true"),
        (["sensitive", "pii_leak"], "false"),
        (["sensitive"], "false"),
    ]
    for args, expected in table:
        eq(probe(["threat"] + args), (0, (expected + "\n").encode()), "threat " + repr(args))


for step in (check_items, check_redaction, check_large_inputs, check_rewrite, check_secret_tokens,
             check_prompt_like, check_vendors, check_threats):
    step()

finish()
