"""Ports, user id, state directory, config.json, protection.json and tools.json through
qvn-probe: exact bytes, modes and load tables."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from probe import (check, eq, finish, mode, out_json, read, run, temp_dir, write)  # noqa: E402

os.umask(0o022)
# Ports, uid and the user-name hash.
for uid, proxy in [(0, 20000), (1000, 23000), (3999, 31997), (4000, 20000), (65534, 24602)]:
    p = out_json(["ports", str(uid)])
    eq((p["proxy"], p["pac"], p["extension"]), (proxy, proxy + 1, proxy + 2), f"ports {uid}")
eq(out_json(["ports", "1000"])["pac_url"], "http://127.0.0.1:23001/u/1000/proxy.pac", "pac_url")
eq(run(["uid"])[1], f"{os.getuid()}\n".encode(), "uid")
for env, expected in [({"USER": "abc"}, b"440920331\n"), ({}, b"2166136261\n"),
                      ({"USER": b"\xff", "LOGNAME": "abc"}, b"440920331\n")]:
    eq(run(["name-hash"], env=env)[1], expected, f"name-hash {env}")

# The state directory follows HOME as raw bytes.
base_env = {k: v for k, v in os.environ.items() if k != "HOME"}
T = temp_dir()
for home, expected in [(None, b".quorvel\n"), ("", b".quorvel\n"), ("/", b"/.quorvel\n"),
                       (T + "/", f"{T}/.quorvel\n".encode())]:
    env = dict(base_env)
    if home is not None:
        env["HOME"] = home
    eq(run(["state-dir"], env=env)[1], expected, f"state-dir HOME={home!r}")

# config.json bytes and modes.
T = temp_dir()
cfg = f"{T}/.quorvel/config.json"
rc, _, err = run(["config-save", cfg, "--base-url", "B", "--api-key", 'a"b\tc',
                  "--dashboard-url", "D"])
eq(rc, 0, "config-save exit")
eq(read(cfg), b'{\n  "base_url": "B",\n  "api_key": "a\\"b\\tc",\n  "dashboard_url": "D"\n}',
   "config.json bytes")
eq((mode(f"{T}/.quorvel"), mode(cfg)), ("700", "600"), "config modes")
eq(os.listdir(f"{T}/.quorvel"), ["config.json"], "no leftovers")
run(["config-save", f"{T}/.quorvel/f2.json"])
eq(read(f"{T}/.quorvel/f2.json"), b"{}", "empty config")
T = temp_dir()
os.mkdir(f"{T}/.quorvel", 0o755)
run(["config-save", f"{T}/.quorvel/config.json", "--api-key", "k"])
eq(mode(f"{T}/.quorvel"), "700", "loose dir tightened")
T = temp_dir()
write(f"{T}/.quorvel", "")
rc, _, err = run(["config-save", f"{T}/.quorvel/config.json"])
check(rc == 1 and b"File exists (os error 17)" in err, f"state dir is a file: {rc} {err!r}")
T = temp_dir()
os.makedirs(f"{T}/.quorvel/config.json")
rc, _, _ = run(["config-save", f"{T}/.quorvel/config.json", "--api-key", "k"])
eq((rc, sorted(os.listdir(f"{T}/.quorvel"))), (1, ["config.json"]), "target is a directory")

# config.json load table.
deep = lambda n: b'{"api_key":"a","d":' + b"[" * n + b"]" * n + b"}"  # noqa: E731
T = temp_dir()
for content, expected in [
    (b'{"base_url":"x","other":[1,2]}', {"base_url": "x"}),
    (b'{"api_key":null}', {}),
    (b'{"api_key":5}', {}),
    (b'{"api_key":"a","api_key":"b"}', {}),
    (b'{"x":1,"x":2,"api_key":"a"}', {"api_key": "a"}),
    (b'\xef\xbb\xbf{"api_key":"a"}', {}),
    (b'{"api_key":"a"} x', {}),
    (b'{"api_key":"a"}\x00x', {}),
    (b'{"api_key":"a"}\n\n', {"api_key": "a"}),
    (b'["B","K","D"]', {}),
    (deep(126), {"api_key": "a"}),
    (deep(127), {}),
]:
    write(f"{T}/c.json", content)
    eq(out_json(["config-load", f"{T}/c.json"]), expected, f"config-load {content[:40]!r}")
eq(out_json(["config-load", f"{T}/missing.json"]), {}, "config-load missing")

# Local sign-out.
T = temp_dir()
os.mkdir(f"{T}/.quorvel", 0o700)
write(f"{T}/.quorvel/config.json", '{"base_url":"B","api_key":"K","dashboard_url":"D"}')
write(f"{T}/.quorvel/protection.json", '{"enabled":true}')
eq(run(["sign-out", "--rejected-key", "OTHER"], home=T)[0], 0, "sign-out, newer key exit")
eq(read(f"{T}/.quorvel/protection.json"), b'{"enabled":true}', "newer key keeps protection")
eq(run(["sign-out", "--rejected-key", "K"], home=T)[0], 0, "sign-out exit")
eq(read(f"{T}/.quorvel/config.json"), b'{\n  "base_url": "B",\n  "dashboard_url": "D"\n}',
   "config after sign-out")
eq(read(f"{T}/.quorvel/protection.json"), b'{"enabled":false}', "protection after sign-out")
eq(mode(f"{T}/.quorvel/protection.json"), "600", "protection mode")
T = temp_dir()
eq(run(["sign-out"], home=T)[0], 0, "sign-out without config")
eq(read(f"{T}/.quorvel/config.json"), b"{}", "sign-out without config writes {}")
T = temp_dir()
write(f"{T}/.quorvel", "")
rc, _, err = run(["sign-out"], home=T)
eq((rc, os.listdir(T)), (1, [".quorvel"]), "sign-out with blocked state dir")

# tools.json.
T = temp_dir()
tools = f"{T}/t.json"
eq(run(["tools-load", tools])[1], b"Missing\n", "tools missing")
for content, expected in [
    (b"{}", b"Loaded []\n"),
    (b'{"unmonitored":null}', b"Unreadable\n"),
    (b'{"unmonitored":"x"}', b"Unreadable\n"),
    (b'{"unmonitored":[],"unmonitored":[]}', b"Unreadable\n"),
    (b'{"unmonitored":["A","A"],"x":1}', b'Loaded ["A","A"]\n'),
]:
    write(tools, content)
    eq(run(["tools-load", tools])[1], expected, f"tools-load {content!r}")
eq(run(["tools-load", T])[1], b"Unreadable\n", "tools-load directory")
run(["tools-save", f"{T}/s/tools.json"])
eq(read(f"{T}/s/tools.json"), b'{\n  "unmonitored": []\n}', "tools-save empty")
run(["tools-save", f"{T}/s/tools.json", "A", "B"])
eq(read(f"{T}/s/tools.json"), b'{\n  "unmonitored": [\n    "A",\n    "B"\n  ]\n}',
   "tools-save two")
eq((mode(f"{T}/s/tools.json"), mode(f"{T}/s")), ("644", "700"), "tools modes")

finish()
