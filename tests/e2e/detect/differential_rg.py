#!/usr/bin/python3
"""Differential test of the six redaction expressions against ripgrep.

ripgrep's engine has exactly the matching semantics the scanners implement (Unicode \\d and
\\b, leftmost-first, lazy repetition), so for every pattern the byte spans that
`qvn-probe spans NAME` reports on thousands of random lines over a hostile alphabet must
equal the spans of `rg --json`. Bounded: a fixed seed, 3000 lines per pattern.

ripgrep 13 runs on regex 1.7, whose lazy-DFA path confirms a match by a reverse scan that
starts at the search position without the character before it; so a match that begins
exactly where the previous one ended and needs a word boundary there (say ".x@a.io"
right after "7@9.io") is lost or cut short. `--dfa-size-limit 0` sends every search to
the engine's NFA matchers, which see that character, and gives the exact semantics.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

PROBE = os.path.join(os.environ["QVN_BIN"], "qvn-probe")
# Defaults for CTest; a longer local run: DETECT_DIFF_LINES=50000 DETECT_DIFF_SEED=2.
LINES = int(os.environ.get("DETECT_DIFF_LINES", "3000"))
SEED = os.environ.get("DETECT_DIFF_SEED", "")

PATTERNS = {
    "card": r"\b(?:\d[ -]?){12,15}\d\b",
    "ssn": r"\b\d{3}-\d{2}-(\d{4})\b",
    "email": r"\b([A-Za-z0-9._%+-])[A-Za-z0-9._%+-]*@([A-Za-z0-9.-]+\.[A-Za-z]{2,})\b",
    "phone": r"\b(?:\+?1[ .-]?)?(?:\(?\d{3}\)?[ .-]?)\d{3}[ .-]?(\d{4})\b",
    "secret": r"\b(?:AKIA[0-9A-Z]{16}|sk-[A-Za-z0-9_-]{20,}|ghp_[A-Za-z0-9]{36}|xox[baprs]-[A-Za-z0-9-]{10,})",
    "pem": r"(?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----",
}

# Digits, separators, letters, a precomposed and a decomposed accent, a superscript digit
# (not a decimal digit), an Arabic-Indic digit (a decimal digit) and a zero-width joiner.
HOSTILE = list("0123456789 -.()+@_%aZ") + ["é", "\u0301", "²", "\u0664", "\u200d"]

VOCABULARY = {
    "card": HOSTILE + ["4111", "1111", "1234 ", "5678-", "9" * 8, "  ", "--"],
    "ssn": HOSTILE + ["123-45-", "6789", "12-", "345", "--"],
    "email": HOSTILE + ["x", "ab", "co", "io", ".co", ".io", "@", "@", "a.b", "-.", "..", "%+"],
    "phone": HOSTILE + ["1", "+1", "(555)", "555", "123", "4567", " ", ".", "1-", ") "],
    "secret": HOSTILE + ["AKIA", "sk-", "ghp_", "xoxb-", "xoxz-", "ABCDEFGH", "abcd1234",
                         "Q" * 16, "z" * 20, "_-", "-", "A", "x"],
    "pem": ["-----BEGIN ", "-----END ", "PRIVATE KEY-----", "PRIVATE KEY", "RSA ", "EC ",
            "-----", "-", " ", "\n", "x", "A", "é", "BEGIN", "END "],
}


def random_line(rng, vocabulary):
    return "".join(rng.choice(vocabulary) for _ in range(rng.randint(0, 40)))


def rg_spans(pattern, path, multiline):
    args = ["rg", "--json", "--no-config", "--no-ignore", "--text", "--dfa-size-limit", "0"]
    if multiline:
        args.append("-U")
    args += ["-e", pattern, path]
    done = subprocess.run(args, capture_output=True, timeout=120)
    if done.returncode not in (0, 1):
        raise SystemExit("rg failed: " + done.stderr.decode(errors="replace"))
    spans = []
    for line in done.stdout.splitlines():
        message = json.loads(line)
        if message["type"] != "match":
            continue
        base = message["data"]["absolute_offset"]
        for sub in message["data"]["submatches"]:
            spans.append((base + sub["start"], base + sub["end"]))
    return sorted(spans)


def probe_spans(name, data):
    done = subprocess.run([PROBE, "spans", name], input=data, capture_output=True, timeout=120)
    if done.returncode != 0:
        raise SystemExit("qvn-probe spans failed: " + done.stderr.decode(errors="replace"))
    return [tuple(int(x) for x in line.split()) for line in done.stdout.decode().splitlines()]


def main():
    if shutil.which("rg") is None:
        print("rg (ripgrep) is not installed", file=sys.stderr)
        return 1
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, pattern in PATTERNS.items():
            rng = random.Random("detect-" + name + SEED)
            lines = [random_line(rng, VOCABULARY[name]) for _ in range(LINES)]
            # A few fixed lines that hit the boundary cases on purpose.
            lines += ["e\u0301" + "4111111111111111", "²4111111111111111",
                      "x\u200d4111111111111111", "a." * 50 + "@.", "call (555) 123-4567 now",
                      "AKIAABCDEFGHIJKLMNOPQRSTU"]
            data = "\n".join(lines).encode()
            path = os.path.join(tmp, name + ".txt")
            with open(path, "wb") as f:
                f.write(data)
            expected = rg_spans(pattern, path, multiline=(name == "pem"))
            got = probe_spans(name, data)
            if got != expected:
                failures += 1
                missing = sorted(set(expected) - set(got))[:5]
                extra = sorted(set(got) - set(expected))[:5]
                print(f"{name}: {len(expected)} rg spans, {len(got)} ours")
                for label, spans in (("only rg", missing), ("only ours", extra)):
                    for s, e in spans:
                        context = data[max(0, s - 20):e + 20]
                        print(f"  {label} {s}-{e}: {data[s:e]!r} in {context!r}")
            else:
                print(f"{name}: {len(got)} spans agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
