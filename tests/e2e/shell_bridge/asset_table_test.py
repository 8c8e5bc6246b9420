"""qvshell-make-assets, the build step that embeds the front end: which scripts it hashes
for the content security policy, and the entry pages it refuses."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import base64
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, finish  # noqa: E402

TOOL = sys.argv[1]
def policy_hash(data):
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"


def build(files):
    """Runs the tool on a directory holding `files`; its exit status, messages and output."""
    root = tempfile.mkdtemp(prefix="qvn-assets-")
    try:
        source = os.path.join(root, "dist")
        for path, data in files.items():
            full = os.path.join(source, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        out = os.path.join(root, "embedded_assets.cpp")
        run = subprocess.run([TOOL, source, out], capture_output=True, timeout=60)
        text = open(out).read() if os.path.exists(out) else None
        return run.returncode, run.stderr.decode(), text
    finally:
        shutil.rmtree(root, ignore_errors=True)


def hashes_in(text):
    block = text[text.index("kHashes"):]
    block = block[:block.index("}};")]
    return re.findall(r'"(\'sha256-[^\']+\')"', block)


first = b"export const a = 1;\n"
second = b"import './first.js';\n"
classic = b"console.log('classic');\n"
page = (b'<!doctype html><html><head><title>Quorvel Nimbrel</title>'
        b'<!-- <script>not a script: a comment</script> -->'
        b'<script type="module" crossorigin src="./assets/first.js"></script>'
        b"<SCRIPT TYPE='module' SRC=/assets/second.js?v=2></SCRIPT>"
        b'<script src="assets/classic.js"></script>'
        b'<link rel="stylesheet" crossorigin href="./assets/style.css">'
        b'</head><body><div id="root"></div></body></html>')
status, err, text = build({"index.html": page, "assets/first.js": first,
                           "assets/second.js": second, "assets/classic.js": classic,
                           "assets/style.css": b"body{}", "icon.svg": b"<svg/>"})
check(status == 0, "a good front end builds: " + err)
if status == 0:
    check(hashes_in(text) == [policy_hash(first), policy_hash(second)],
          "the module scripts' hashes, in document order: %r" % hashes_in(text))
    for path in ["/index.html", "/assets/first.js", "/assets/second.js", "/assets/classic.js",
                 "/assets/style.css", "/icon.svg"]:
        check(('{"%s", ' % path) in text, "an entry for " + path)

refused = [
    ("an inline script", {"index.html": b"<html><script>alert(1)</script></html>"},
     "inline <script>"),
    ("an inline module", {"index.html": b'<script type="module">import "x";</script>'},
     "inline <script>"),
    ("a missing module", {"index.html": b'<script type="module" src="./gone.js"></script>'},
     "gone.js"),
    ("no entry page", {"other.html": b"<html></html>"}, "no index.html"),
]
for what, files, message in refused:
    status, err, text = build(files)
    check(status == 1, "%s is refused (status %d)" % (what, status))
    check(message in err, "%s: the message names it: %r" % (what, err))
    check(text is None, "%s: nothing is written" % what)

finish()
