#!/usr/bin/env python3
"""A build without the shell (QVN_BUILD_SHELL=OFF) configures without Node or npm and plans
the agent, its tests and its benchmarks, and nothing that needs the shell's libraries, GTK or
WebKit."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, finish  # noqa: E402

SOURCE = os.environ["QVN_SOURCE_DIR"]
REFUSING_TOOL = "#!/bin/sh\necho \"$0 was run\" >> \"$TOOL_LOG\"\nexit 1\n"


def main():
    with tempfile.TemporaryDirectory(prefix="qvn-noshell-") as scratch:
        tools = os.path.join(scratch, "tools")
        os.mkdir(tools)
        for name in ("node", "npm", "npx"):
            path = os.path.join(tools, name)
            with open(path, "w") as f:
                f.write(REFUSING_TOOL)
            os.chmod(path, 0o755)
        log = os.path.join(scratch, "tools.log")
        env = dict(os.environ, PATH=tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                   TOOL_LOG=log)
        build = os.path.join(scratch, "build")
        configure = subprocess.run(
            ["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DQVN_BUILD_SHELL=OFF"],
            env=env, capture_output=True, text=True)
        check(configure.returncode == 0, "the tree configures without the shell",
              configure.stdout[-3000:] + configure.stderr[-3000:])
        check(not os.path.exists(log), "configuring ran no Node tool",
              open(log).read() if os.path.exists(log) else None)
        if configure.returncode != 0:
            return
        listed = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"],
                                capture_output=True, text=True)
        targets = {line.split(":")[0] for line in listed.stdout.splitlines()}
        for wanted in ("bin/qvnimbrel", "bin/qvn-probe"):
            check(wanted in targets, f"the agent's build plans {wanted}")
        for unwanted in ("bin/qvnimbrel-shell", "bin/qvshell-probe", "bin/bare_window",
                         "bin/status_store_bench", "bin/desktop_bench"):
            check(unwanted not in targets, f"a build without the shell plans no {unwanted}")


main()
finish()
