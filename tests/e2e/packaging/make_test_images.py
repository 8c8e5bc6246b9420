"""Builds the test images of the self-update and removal tests: a minisign key made now,
the tree configured again in build-packages/ (beside build/) with that key as its update key and a
closed built-in feed, built and packaged (with the shell's test twin) as 0.9.0 and then as
0.8.2. Only the version's and the key's source files differ from the Release build, so
with the compiler cache almost nothing is compiled; the programs are linked again."""

import os
import subprocess
import sys

sys.dont_write_bytecode = True
from package_world import BUILD, IMAGES, KEYS, OTHER_SECRET_KEY, PACKAGES, SECRET_KEY, SOURCE  # noqa

# Beside the Release build, at the same depth, so that the compiler cache (which sees
# paths relative to the build directory) finds every unchanged file.
build = BUILD + "-packages"
os.makedirs(KEYS, exist_ok=True)
for secret in (SECRET_KEY, OTHER_SECRET_KEY):
    public = secret[:-len(".key")] + ".pub"
    for path in (secret, public):
        if os.path.exists(path):
            os.remove(path)
    subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                   capture_output=True)

jobs = os.environ.get("QVN_PACKAGE_JOBS", "2")
for version in ("0.9.0", "0.8.2"):
    subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DQVN_VERSION=" + version,
                    "-DQVN_UPDATE_PUBKEY_FILE=" + os.path.join(KEYS, "update.pub"),
                    "-DQVN_UPDATE_FEED_URL=https://127.0.0.1:9/nimbrel/latest.json"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", jobs, "--target", "qvnimbrel",
                    "qvnimbrel-shell", "qvnimbrel-shell-test-hooks", "qvn-appimage-runtime"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(SOURCE, "scripts", "package"), "--build", build, "--out",
                    IMAGES, "--appimage-only", "--test-shell"], check=True)
print("ok")
