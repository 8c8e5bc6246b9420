#!/usr/bin/env python3
"""Hostile attachments: decompression bombs, garbage, truncated and random files. Each is
answered with an empty text and a status other than "read", with bounded memory."""
import io
import os
import random
import resource
import struct
import subprocess
import time
import zipfile

from common import PROBE, check, file_text, finish, fixture

RSS_LIMIT_KB = 400000


def bomb_zip(entries, bomb_name, bomb_bytes, head=b"", level=9):
    """A ZIP with small `entries` and one entry of `bomb_bytes` repeated letters."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
        for name, data in entries:
            z.writestr(name, data)
        with z.open(bomb_name, "w", force_zip64=True) as f:
            f.write(head)
            chunk = b"A" * (1 << 20)
            for _ in range(bomb_bytes >> 20):
                f.write(chunk)
    return out.getvalue()


def measured(name, data):
    """Runs file-text under a fresh child and returns (text, status, seconds, max RSS KB)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.monotonic()
    proc = subprocess.run([PROBE, "file-text", name], input=data, capture_output=True,
                          timeout=120)
    seconds = time.monotonic() - start
    rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    check(proc.returncode == 0, f"{name}: exit {proc.returncode}")
    status = proc.stderr.decode().strip().rsplit("status: ", 1)[-1]
    # ru_maxrss of children is the largest of any child so far; the bombs run first.
    return proc.stdout, status, seconds, max(rss, before)


# A docx of about 1 MB whose document.xml inflates to 1 GiB.
docx_bomb = bomb_zip([("[Content_Types].xml", "<Types/>")], "word/document.xml", 1 << 30,
                     head=b"<w:document><w:body><w:p><w:r><w:t>")
text, status, seconds, rss = measured("bomb.docx", docx_bomb)
print(f"bomb.docx: {len(docx_bomb)} bytes, {seconds:.2f} s, {rss} KB")
check(text == b"" and status == "unreadable", f"bomb.docx: {len(text)} {status}")
check(rss < RSS_LIMIT_KB, f"bomb.docx: resident set {rss} KB")

# A workbook whose only sheet inflates to 2 GiB.
wb = io.BytesIO(fixture("rows.xlsx"))
with zipfile.ZipFile(wb) as z:
    small = [(i.filename, z.read(i)) for i in z.infolist()
             if i.filename != "xl/worksheets/sheet1.xml" and i.filename != "xl/worksheets/sheet2.xml"]
xlsx_bomb = bomb_zip(small, "xl/worksheets/sheet1.xml", 2 << 30,
                     head=b"<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>")
text, status, seconds, rss = measured("bomb.xlsx", xlsx_bomb)
print(f"bomb.xlsx: {len(xlsx_bomb)} bytes, {seconds:.2f} s, {rss} KB")
check(text == b"" and status == "unreadable", f"bomb.xlsx: {len(text)} {status}")
check(rss < RSS_LIMIT_KB, f"bomb.xlsx: resident set {rss} KB")

# An entry that lies about its size: declared 1000 bytes, inflates to 200 MiB. The
# running count, not the declared size, stops it.
out = io.BytesIO()
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("word/document.xml", "w") as f:
        for _ in range(200):
            f.write(b"A" * (1 << 20))
liar = bytearray(out.getvalue())
local = liar.find(b"PK\x03\x04")
central = liar.find(b"PK\x01\x02")
struct.pack_into("<I", liar, local + 22, 1000)
struct.pack_into("<I", liar, central + 24, 1000)
text, status, seconds, rss = measured("liar.docx", bytes(liar))
print(f"liar.docx: {seconds:.2f} s, {rss} KB")
check(text == b"" and status == "unreadable", f"liar.docx: {len(text)} {status}")

# Garbage, truncated and random inputs of every archive and PDF kind.
rng = random.Random(9)
two = fixture("two.pdf")
cases = [
    ("head.pdf", two[:500]),
    ("noise.pdf", b"%PDF-1.4\n" + os.urandom(1 << 20)),
    ("garbage.pdf", b"this is not a pdf"),
    ("locked.pdf", two.replace(b"/Root 1 0 R", b"/Root 1 0 R /Encrypt << /Filter /Standard "
                               b"/V 1 /R 2 /O (0123456789abcdef0123456789abcdef) "
                               b"/U (0123456789abcdef0123456789abcdef) /P -4 >>")),
]
for name in ("hello.docx", "rows.xlsx", "features.xlsx"):
    data = fixture(name)
    for n in (4, 30, len(data) // 2, len(data) - 22, len(data) - 1):
        cases.append((f"cut{n}-{name}", data[:n]))
    cases.append((f"noise-{name}", b"PK\x03\x04" + os.urandom(rng.randrange(10, 100000))))
    cases.append((f"random-{name}", os.urandom(rng.randrange(1, 100000))))
for name, data in cases:
    text, status = file_text(name, data)
    check(text == b"" and status == "unreadable", f"{name}: {text[:80]!r} {status}")

finish()
