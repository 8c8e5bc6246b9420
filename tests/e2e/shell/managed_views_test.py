"""The organisation's settings view with a managed file. Root only: the file is placed
in a private mount namespace (an overlay on /etc), never on the machine itself."""

import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources

import json
import os
import subprocess

from status_harness import IS_ROOT, Box, eq, check, finish

if not IS_ROOT:
    print("skipped: needs root for a private mount namespace")
    sys.exit(0)

PATH = "/etc/quorvel/managed.json"
box = Box(0)
try:
    def isolated(content, owner, steps):
        """Runs a probe script with `content` as the managed file owned by `owner`."""
        upper = os.path.join(box.root, "upper-%d" % len(os.listdir(box.root)))
        work = upper + "-work"
        os.makedirs(os.path.join(upper, "quorvel"))
        os.mkdir(work)
        managed = os.path.join(upper, "quorvel", "managed.json")
        with open(managed, "w") as f:
            f.write(content)
        os.chmod(managed, 0o644)
        os.chown(managed, owner, owner)
        script = ('mount -t overlay overlay -o lowerdir=/etc,upperdir="$1",workdir="$2" /etc '
                  '&& shift 2 && exec "$@"')
        text = "".join(json.dumps(step) + "\n" for step in steps)
        return subprocess.run(["/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", upper,
                               work, os.path.join(box.app, "qvshell-probe"), "script"],
                              input=text, env=box.env(), capture_output=True, text=True,
                              timeout=60)

    def views(run):
        return [json.loads(line)["ok"] for line in run.stdout.splitlines()
                if line.startswith('{"reply"')]

    r = isolated('{"enrolment_token": "secret-token"}', 0,
                 [{"invoke": "managed_settings"}, {"wait": True}])
    if r.returncode != 0:
        print("skipped: no overlay mount here: %s" % r.stderr)
        sys.exit(0)
    eq(views(r), [{"settings": [{"key": "enrolment_token", "label": "Enrolment token",
                                 "value": "Provided"}], "problems": []}],
       "only an enrolment token")
    check("secret-token" not in r.stdout + r.stderr, "the token is never shown")

    r = isolated('{"triage_setting": "escalate", "engine_url": "https://engine.example.org"}', 0,
                 [{"invoke": "managed_settings"}, {"wait": True}])
    eq([[row["key"] for row in view["settings"]] for view in views(r)],
       [["engine_url", "triage_setting"]], "rows in their fixed order")

    r = isolated('{"enrolment_token": "t", "disclosure": "bogus"}', 4321,
                 [{"invoke": "managed_settings"}, {"wait": True},
                  {"invoke": "managed_settings"}, {"wait": True},
                  {"invoke": "disclosure_notice"}, {"wait": True}])
    problem = ("managed configuration at %s could not be read (not owned by root); none of it "
               "was applied" % PATH)
    eq(views(r), [{"settings": [], "problems": [problem]}] * 2 +
       [{"disclosure": "masked", "deployment": "cloud", "organisation_set": False}],
       "a file of another owner is not applied")
    warnings = [line for line in r.stdout.splitlines() + r.stderr.splitlines()
                if "managed configuration" in line and not line.startswith('{"reply"')]
    eq(len(warnings), 2, "one warning per call: %r" % warnings)
finally:
    box.close()
finish()
