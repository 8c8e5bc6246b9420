"""Managed configuration trust rule and key notices, and the resolution of the effective
settings (sources, defaults, notices, URL helpers) through qvn-probe. Never touches
/etc/quorvel: every run passes its own root."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
from probe import check, eq, finish, out_json, temp_dir, write  # noqa: E402

os.umask(0o022)


def managed_root(content, file_mode=0o644):
    root = temp_dir()
    os.makedirs(f"{root}/etc/quorvel")
    path = f"{root}/etc/quorvel/managed.json"
    write(path, content)
    os.chmod(path, file_mode)
    return root, path


def whole(path, reason):
    return (f"managed configuration at {path} could not be read ({reason}); "
            "none of it was applied")


# Trust rule.
R, F = managed_root('{"ENGINE_URL":"  https://org.example/api/v1 "}')
eq(out_json(["managed", "--root", R]),
   {"problems": [], "engine_url": "https://org.example/api/v1"}, "trusted file")
for file_mode in (0o664, 0o646):
    os.chmod(F, file_mode)
    eq(out_json(["managed", "--root", R]),
       {"problems": [whole(F, "writable by users other than root")]}, f"mode {file_mode:o}")
os.chmod(F, 0o640)
eq(out_json(["managed", "--root", R])["problems"], [], "mode 640 accepted")
if os.geteuid() == 0:
    os.chown(F, 1234, -1)
    eq(out_json(["managed", "--root", R])["problems"], [whole(F, "not owned by root")],
       "foreign owner")
os.remove(F)
eq(out_json(["managed", "--root", R]), {"problems": []}, "no file")
for content in (b"\xef\xbb\xbf{}", b"", b"[1]", b'"s"'):
    R2, F2 = managed_root(content)
    eq(out_json(["managed", "--root", R2])["problems"], [whole(F2, "not a JSON object")],
       f"not an object {content!r}")
os.mkdir(F)
eq(out_json(["managed", "--root", R])["problems"], [whole(F, "is a directory")], "directory")
shutil.rmtree(f"{R}/etc/quorvel")
write(f"{R}/etc/quorvel", "")
eq(out_json(["managed", "--root", R])["problems"], [whole(F, "not a directory")],
   "parent is a file")

# Key notices in document order.
R, F = managed_root('{"colour":1,"disclosure":true,"update_url":"  ","updater_enabled":1.5,'
                    '"Engine_Url":"e1","engine_url":"","triage_setting":"local"}')
eq(out_json(["managed", "--root", R]), {
    "problems": [f"unknown key `colour` in {F}; ignored",
                 f"`disclosure` in {F} has the wrong type; ignored",
                 f"`update_url` in {F} is empty; ignored",
                 f"`updater_enabled` in {F} has the wrong type; ignored",
                 f"`engine_url` in {F} is empty; ignored"],
    "engine_url": "e1", "triage_setting": "local"}, "key notices")
for raw, expected in [("false", "false"), ("1", "1"), ("-3", "-3"),
                      ("9223372036854775808", None)]:
    R, F = managed_root('{"updater_enabled":%s}' % raw)
    got = out_json(["managed", "--root", R])
    if expected is None:
        eq(got["problems"], [f"`updater_enabled` in {F} has the wrong type; ignored"],
           f"updater {raw}")
    else:
        eq(got.get("updater_enabled"), expected, f"updater {raw}")

# Resolution.
CLEAN = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}


def resolve(managed=None, args=(), env=None, config=None):
    root = temp_dir()
    if managed is not None:
        os.makedirs(f"{root}/etc/quorvel")
        write(f"{root}/etc/quorvel/managed.json", managed)
        os.chmod(f"{root}/etc/quorvel/managed.json", 0o644)
    home = temp_dir()
    if config is not None:
        os.mkdir(f"{home}/.quorvel")
        write(f"{home}/.quorvel/config.json", config)
    full_env = dict(CLEAN, HOME=home, **(env or {}))
    return out_json(["resolve", "--managed-root", root, *args], env=full_env)


c = resolve()
eq({k: c[k] for k in ("api_key", "disclosure", "hold_on_unreachable", "triage",
                       "local_sample_rate", "updater_enabled", "third_party_engine",
                       "from_managed", "notices")},
   {"api_key": None, "disclosure": "masked", "hold_on_unreachable": False, "triage": "off",
    "local_sample_rate": 0, "updater_enabled": True, "third_party_engine": False,
    "from_managed": [], "notices": []}, "defaults")
eq(set(c["sources"].values()), {"default"}, "default sources")
eq(len(c["sources"]), 10, "ten settings")
info = out_json(["url-info", c["engine_url"]])
eq((info["cloud"], info["local"]), (True, False), "built-in engine is cloud")
check(c["engine_url"].startswith("https://") and c["engine_url"].endswith("/api/v1"),
      "built-in engine address shape")
eq(c["dashboard_url"], info["dashboard"], "built-in dashboard")

S1 = (" (the default for an Engine Quorvel does not run; set `disclosure: masked` in managed "
      "configuration to have prompts checked)")
C = lambda s: ("`on_engine_unreachable` is `hold`, but the Disclosure is `metadata_only`" + s +  # noqa: E731
               ", so the Engine is never asked about a prompt and no prompt can be held")
B = ("the Triage setting `escalate` set by your organisation's managed configuration has no "
     "effect: the Disclosure is `metadata_only`, the default for an Engine Quorvel does not run, "
     "which runs the Triage setting at `local`; set `disclosure: masked` in managed "
     "configuration to use it")
A = ("the Disclosure `bogus` set by your organisation's managed configuration is not `masked` "
     "or `metadata_only`; using `metadata_only`, which sends the Engine no prompt content")
D3 = ("the Triage setting `hybrid` (set by QVNIMBREL_LOCAL_CLASSIFIER) is deprecated and will "
      "stop being accepted in the next release; use `escalate`, which behaves identically")

c = resolve('{"engine_url":"https://engine.corp.example","on_engine_unreachable":"hold",'
            '"triage_setting":"escalate"}')
eq((c["disclosure"], c["triage"], c["sources"]["Triage"], c["dashboard_url"]),
   ("metadata_only", "local", "default", "https://engine.corp.example"), "third-party engine")
eq(c["from_managed"], ["EngineUrl", "DashboardUrl", "OnEngineUnreachable"], "from_managed C,B")
eq(c["notices"], [C(S1), B], "notices C then B")
c = resolve('{"disclosure":"bogus","on_engine_unreachable":"HOLD"}')
eq((c["notices"], c["hold_on_unreachable"], c["from_managed"]),
   ([A, C("")], True, ["Triage", "Disclosure", "OnEngineUnreachable"]), "notices A then C")
c = resolve('{"disclosure":"Metadata-Only "}')
eq((c["notices"], c["from_managed"]), ([], ["Triage", "Disclosure"]), "managed metadata-only")

# Environment layer.
c = resolve(env={"QVNIMBREL_LOCAL_CLASSIFIER": "Hybrid"})
eq((c["triage"], c["notices"]), ("escalate", [D3]), "hybrid from the environment")
for raw, rate in [("0.25", 0.25), ("1", 1), (" 0.5 ", 0.5), ("1.5", 0), ("-0.1", 0),
                  ("inf", 0), ("NaN", 0), ("abc", 0)]:
    eq(resolve(env={"QVNIMBREL_LOCAL_SAMPLE_RATE": raw})["local_sample_rate"], rate,
       f"sample rate {raw!r}")
eq(resolve(env={"QUORVEL_BASE_URL": b"\xff"})["sources"]["EngineUrl"], "default",
   "non-UTF-8 variable is unset")
c = resolve(env={"QUORVEL_BASE_URL": ""})
eq((c["engine_url"], c["sources"]["EngineUrl"], c["third_party_engine"]),
   ("", "environment", True), "empty variable is present")
c = resolve('{"engine_url":"https://m.example/api"}', args=["--base-url", "http://127.0.0.1:9"],
            config='{"dashboard_url":"https://saved.example"}')
eq(c["engine_url"], "https://m.example/api", "managed engine beats the flag")
check({"EngineUrl", "DashboardUrl"} <= set(c["from_managed"]), "managed engine from_managed")
eq(c["dashboard_url"], "https://m.example", "saved dashboard ignored under managed engine")
c = resolve(args=["--base-url", "http://127.0.0.1:9", "--api-key", "k"],
            env={"QUORVEL_API_KEY": "env"}, config='{"api_key":"saved"}')
eq((c["api_key"], c["sources"]["ApiKey"], c["sources"]["EngineUrl"]), ("k", "flag", "flag"),
   "flag layer")
c = resolve(config='{"base_url":"http://localhost:8080","dashboard_url":"https://d.example// "}')
eq(c["dashboard_url"], "https://d.example", "explicit dashboard trimmed")
c = resolve(config='{"base_url":"http://localhost:8080","dashboard_url":"   "}')
eq((c["dashboard_url"], c["sources"]["DashboardUrl"]), ("http://localhost:3001", "saved"),
   "blank explicit dashboard")

# URL table.
for url, local, third, dashboard in [
    ("http://localhost:8080/x", True, False, "http://localhost:3001"),
    ("http://[::1]:9000", True, False, "http://localhost:3001"),
    ("http://127.0.0.1", True, False, "http://localhost:3001"),
    ("http://LOCALHOST:8080", False, True, "http://LOCALHOST:8080"),
    ("http://user@localhost:8080", False, True, "http://localhost:8080"),
]:
    info = out_json(["url-info", url])
    eq((info["local"], info["third_party"], info["dashboard"]), (local, third, dashboard),
       f"url-info {url}")
info = out_json(["url-info", ""])
eq((info["origin"], info["third_party"]), (None, True), "url-info empty")

finish()
