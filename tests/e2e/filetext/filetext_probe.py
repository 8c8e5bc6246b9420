#!/usr/bin/env python3
"""qvn-probe file-text and sniff: document fixtures, caps, lossy UTF-8, sniffing."""
import random
import subprocess

from common import PROBE, check, file_text, finish, fixture

# Documents, each read in full.
for name, data, want in [
    ("hello.docx", fixture("hello.docx"), b"Hello\nWorld"),
    ("x.docx", fixture("entities.docx"), b"A &amp; B <tag> &#65;"),
    ("rows.xlsx", fixture("rows.xlsx"), b"a\tb\tc\nd\t\t2.5\n3\tTrue\t#DIV/0!\nsecond"),
    ("tab.docx", fixture("tab.docx"), b"Name:Alice\ncell"),
]:
    text, status = file_text(name, data)
    check(text == want and status == "read", f"{name}: {text!r} {status}")
    check(b"<w:" not in text, f"{name}: markup in the text")

text, status = file_text("two.pdf", fixture("two.pdf"))
one, two = text.find(b"Hello page one"), text.find(b"card 4111 1111 1111 1111")
check(status == "read" and 0 <= one < two and b"\n" in text[one:two], f"two.pdf: {text!r}")

# Caps on the input bytes: exactly the cap is read, one byte more is not.
cap = b"a" * 104857600
text, status = file_text("cap.txt", cap)
check(len(text) == 104857600 and status == "read", f"cap.txt: {len(text)} {status}")
text, status = file_text("cap.txt", cap + b"a")
check(text == b"" and status == "over_cap", f"cap.txt + 1: {len(text)} {status}")
del cap
for name in ("photo.png", "script.py"):
    text, status = file_text(name, b"hello")
    check(text == b"" and status == "unsupported", f"{name}: {text!r} {status}")
text, status = file_text("report.pdf", b"")
check(text == b"" and status == "read", f"empty report.pdf: {text!r} {status}")

# Lossy UTF-8 against Python's decoder on 1000 random byte strings, biased towards the
# bytes that start and continue multi-byte sequences so that every kind of invalid sequence
# shows up. They go 100 to a file, between ASCII separators: an invalid sequence never
# spans an ASCII byte, so the file decodes as its strings one by one would.
rng = random.Random(4)
alphabet = list(range(0x80, 0x100)) + [0x41, 0x0A, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0xED, 0xA0]
for batch in range(10):
    strings = []
    for i in range(100):
        n = rng.randrange(0, 40)
        strings.append(bytes(rng.choice(alphabet) if rng.random() < 0.8 else rng.randrange(256)
                             for _ in range(n)))
    data = b"\n|\n".join(strings)
    text, status = file_text("notes.TXT", data)
    want = data.decode("utf-8", "replace").encode("utf-8")
    if text != want:
        got = text.split(b"\n|\n")
        for s_, g in zip(strings, got):
            w = s_.decode("utf-8", "replace").encode("utf-8")
            check(g == w, f"lossy {s_.hex()}: {g!r} != {w!r}")
    check(text == want and status == "read", f"lossy batch {batch}")

# Sniffing the first bytes.
for data, want in [
    (b"x", "upload.txt"),
    (b"BM", "upload.bmp"),
    (b"\xff\xd8\xff", "upload.jpg"),
    (b"%PDF-1", "upload.pdf"),
    (b"RIFF\0\0\0\0WAVEfmt ", "upload.txt"),
    (b"RIFF\0\0\0\0WEBPVP8 ", "upload.webp"),
    (fixture("hello.docx"), "upload.docx"),
    (fixture("rows.xlsx"), "upload.xlsx"),
    (b"PK\3\4", "upload.xlsx"),
]:
    out = subprocess.run([PROBE, "sniff"], input=data, capture_output=True, timeout=30)
    got = out.stdout.decode().strip()
    check(out.returncode == 0 and got == want, f"sniff {data[:16]!r}: {got}")

finish()
