#!/usr/bin/python3
"""The prompt's road against the relay, mitmdump and a direct connection, in one run.

    python3 bench/pipeline_load.py [--bin BUILD/bin] [--requests 300] [--duration 5]
                                   [--held 200] [--no-mitmdump] [--before OLD/bin]
                                   [--bombs-only [--bomb-mib 1024] [--body-memory MIB]]
                                   [--sparse 2.4x20,0.4x60] [--sparse-only --rounds N]

Everything runs on loopback in a temporary directory and stops by itself (bounded in count and
time). nginx stands in for the vendor host (TLS, a short chat answer and a 16 MiB /big) and for
the Engine (plain HTTP, "allow" at once), so neither is what is measured. The paths:
  direct    the load client straight to nginx;
  full      `qvnimbrel proxy`: every chat request inspected, an event row written, the Engine
            asked (each body is distinct, so the verdict cache never answers);
  relay     `qvn-probe proxy-core --intercept`: the same TLS interception, no inspection;
  pass      (--latency-only) the full road's proxy, CONNECT to 127.0.0.1 (an address literal,
            never intercepted): the tunnel passed through unread;
  mitmdump  Debian's mitmdump intercepting, inspecting nothing (the baseline).
Sparse prompts come first in what is printed, since they are what a person's prompt meets: one
4 KiB chat prompt per path every 2.4 s, then every 0.4 s, each path in turn on a kept-alive
connection of its own (--sparse SPACINGxCOUNT,...), with each path's added median over direct
and its share of mitmdump's. With --sparse-only, only those and a settled burst on one
connection, each --rounds times, alternated. With --idle-only, only the memory per held
connection. With --bombs-only, small prompts beside eight connections sending gzip bombs (each
decoding to --bomb-mib MiB), with the proxy's peak resident size against its body memory
budget (--body-memory, passed to both builds). With --latency-only or
--download-only and --rounds N, only those runs, each path in turn, N
times (medians printed). With --before, the binaries of OLD/bin run beside as full@before and
relay@before (before and after a change side by side in one run). The client is
bench/load_client (C++, one kept-alive connection per thread, 8 KiB chat bodies).
Printed: warm median/p99 on one connection, requests per second at 64 connections, a 16 MiB
download's rate, then for the full road: peak memory per 16 MiB inspected body, a small
prompt's p99 under eight concurrent 16 MiB uploads, resident memory at rest, after a burst and
10 s later, and memory per held idle connection; then the ratios of the targets.
Run it as root (the proxies run under a uid of their own so that their derived ports are
theirs). It takes the ports lock first (bench/ports_lock.py) so that it never runs beside tests
that bind the same ports.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from statistics import median_high

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)
import proxy_client  # noqa: E402
import upstream  # noqa: E402
from transport_load import held_connections_kb, wait_port  # noqa: E402
from sandbox import free_port, terminate  # noqa: E402
from ports_lock import hold_ports_lock  # noqa: E402

VHOST = "api.openai.com"  # a host of the built-in vendor table: its chat requests are inspected
BIG = 16 << 20
MIB = 1 << 20


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start_nginx(tmp, pki):
    up_port, engine_port = free_port(), free_port()
    www = os.path.join(tmp, "www")
    os.makedirs(www)
    with open(os.path.join(www, "big"), "wb") as f:
        f.write(os.urandom(BIG))
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""user root; daemon off; worker_processes 2; pid %(tmp)s/nginx.pid;
error_log stderr error;
events { worker_connections 4096; }
http { access_log off; client_body_temp_path %(tmp)s/nb; proxy_temp_path %(tmp)s/np;
  fastcgi_temp_path %(tmp)s/nf; uwsgi_temp_path %(tmp)s/nu; scgi_temp_path %(tmp)s/ns;
  client_max_body_size 0; keepalive_requests 1000000; default_type application/json;
  server { listen 127.0.0.1:%(up)d ssl; ssl_certificate %(cert)s; ssl_certificate_key %(key)s;
    location = /big { root %(www)s; default_type application/octet-stream; }
    location / { return 200 '{"id":"c1","choices":[{"message":{"role":"assistant","content":"ok"}}]}'; } }
  server { listen 127.0.0.1:%(engine)d;
    location / { return 200 '{"decision":"allow","event_id":"e1"}'; } } }
""" % {"tmp": tmp, "up": up_port, "engine": engine_port, "cert": pki.cert, "key": pki.key,
       "www": www})
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if not (wait_port(up_port) and wait_port(engine_port)):
        raise RuntimeError("nginx did not start")
    return proc, up_port, engine_port


# The clients run as the proxies' user (a setpriv prefix set in main()): the proxies serve
# their own user's connections only.
CLIENT_AS = {"argv": [], "uid": None}

# Paths through the full roads that CONNECT to the address literal 127.0.0.1 (never
# intercepted): the tunnel passed through unread (--latency-only only).
PASS_HOST = "127.0.0.1"


def client(bin_dir, up_port, proxy_port, **kw):
    argv = CLIENT_AS["argv"] + [os.path.join(bin_dir, "load_client"), "--host", VHOST, "--port",
                                str(up_port)]
    if proxy_port:
        argv += ["--proxy", str(proxy_port)]
    for key, value in kw.items():
        argv += ["--" + key.replace("_", "-"), str(value)]
    return argv


def run_client(*args, **kw):
    out = subprocess.run(client(*args, **kw), capture_output=True, text=True, timeout=300).stdout
    fields = dict(part.split("=", 1) for part in out.split())
    return {k: float(v) for k, v in fields.items()}


SERIALS = [1_000_000_000]  # sparse bodies never repeat one sent earlier to the same proxy


def sparse_run(bin_dir, up_port, targets, spacing, count, body_bytes):
    """One prompt per path every `spacing` s, `count` times: each path's p50 and mean in ms."""
    names = list(targets)
    argv = client(bin_dir, up_port, None, targets=",".join(str(targets[n][0] or 0) for n in names),
                  interval=spacing, requests=count, body_bytes=body_bytes,
                  first_serial=SERIALS[0])
    SERIALS[0] += 10_000_000
    out = subprocess.run(argv, capture_output=True, text=True,
                         timeout=60 + spacing * count * 2).stdout.splitlines()
    res = {}
    for name, line in zip(names, out):
        fields = {k: float(v) for k, v in (part.split("=", 1) for part in line.split())}
        res[name] = fields
    return res


def parse_sparse(spec):
    runs = []
    for part in spec.split(","):
        if part:
            spacing, count = part.split("x")
            runs.append((float(spacing), int(count)))
    return runs


def added_ratio(p50, name):
    """The path's added median over direct as a share of mitmdump's, or None."""
    if "direct" not in p50 or "mitmdump" not in p50 or name not in p50:
        return None
    mitm = p50["mitmdump"] - p50["direct"]
    return (p50[name] - p50["direct"]) / mitm if mitm > 0 else None


def print_sparse(title, rounds):
    """rounds: a list of {name: p50 ms}; prints medians, added over direct and ratios."""
    names = list(rounds[0])
    print(title)
    for name in names:
        vals = [r[name] for r in rounds if name in r]
        added = [r[name] - r["direct"] for r in rounds if "direct" in r and name in r]
        ratios = [x for x in (added_ratio(r, name) for r in rounds) if x is not None]
        print("  %-12s p50 %.3f ms  added %s  of mitmdump's %s   p50s %s" % (
            name, median_high(vals),
            "%+.3f ms" % median_high(added) if added and name != "direct" else "      -",
            "%.2f (%s)" % (median_high(ratios), " ".join("%.2f" % v for v in ratios))
            if ratios and name not in ("direct", "mitmdump") else "-",
            " ".join("%.3f" % v for v in vals)))


def sparse_rounds(bin_dir, up_port, targets, opts):
    """Sparse prompts at each spacing and a settled burst, each path in turn, `rounds` times."""
    if opts.paths:
        keep = opts.paths.split(",")
        targets = {n: t for n, t in targets.items() if n in keep or n in ("direct", "mitmdump")}
    spacings = parse_sparse(opts.sparse)
    sparse = {s: [] for s in spacings}
    burst = []
    for _ in range(opts.rounds):
        for s in spacings:
            got = sparse_run(bin_dir, up_port, targets, s[0], s[1], opts.sparse_body)
            sparse[s].append({n: f["p50_ms"] for n, f in got.items()})
        row = {}
        for name, (pport, _) in targets.items():
            row[name] = run_client(bin_dir, up_port, pport, requests=opts.requests + 5)["p50_ms"]
        burst.append(row)
    load = os.getloadavg()
    print("%d rounds; load average %.2f %.2f %.2f at the end" % ((opts.rounds,) + load))
    for (spacing, count), rows in sparse.items():
        print_sparse("sparse: one %d-byte prompt per path every %.1f s, %d times; medians of the "
                     "rounds' p50, added over direct, share of mitmdump's (each round), then "
                     "each round's p50" % (opts.sparse_body, spacing, count), rows)
    print_sparse("burst settled: %d requests back to back on one connection (8 KiB bodies)"
                 % opts.requests, burst)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def latency_rounds(bin_dir, up_port, targets, opts):
    """Warm latency on one connection and throughput at 64, each path in turn, `rounds` times."""
    if opts.paths:
        targets = {n: t for n, t in targets.items() if n in opts.paths.split(",")}
    rows = {name: {"p50": [], "p99": [], "rps": [], "cpu_us": []} for name in targets}
    # A pass path CONNECTs to the address literal: never intercepted, passed through unread.
    host = {name: (PASS_HOST if name.startswith("pass") else VHOST) for name in targets}
    # With --fresh every request at 64 connections opens a connection of its own.
    fresh = {"fresh": 1} if opts.fresh else {}
    for _ in range(opts.rounds):
        for name, (pport, _) in targets.items():
            lat = run_client(bin_dir, up_port, pport, requests=opts.requests + 5, host=host[name])
            rows[name]["p50"].append(lat["p50_ms"])
            rows[name]["p99"].append(lat["p99_ms"])
        for name, (pport, pid) in targets.items():
            if opts.duration <= 0:
                rows[name]["rps"].append(0)
                rows[name]["cpu_us"].append(0)
                continue
            cpu = cpu_seconds(pid) if pid else 0.0
            load = run_client(bin_dir, up_port, pport, conns=64, seconds=opts.duration,
                              host=host[name], **fresh)
            rows[name]["rps"].append(load["rps"])
            used = cpu_seconds(pid) - cpu if pid else 0.0
            rows[name]["cpu_us"].append(used * 1e6 / max(1.0, load["rps"] * opts.duration))
            time.sleep(1)
    print("%d rounds of %d requests on one connection and %d s at 64 connections%s; medians "
          "(CPU: the proxy's per request at 64), then each round"
          % (opts.rounds, opts.requests, opts.duration,
             " (a connection of its own per request)" if opts.fresh else ""))
    for name, r in rows.items():
        print("%-12s p50 %.3f p99 %.3f rps %6.0f cpu %4.0f us   p50s %s rps %s" % (
            name, median_high(r["p50"]), median_high(r["p99"]), median_high(r["rps"]),
            median_high(r["cpu_us"]),
            " ".join("%.3f" % v for v in r["p50"]), " ".join("%.0f" % v for v in r["rps"])))
    if "direct" not in rows or "mitmdump" not in rows:
        return
    # The targets as ratios of the same round's figures, then their median.
    direct, mitm = rows["direct"], rows["mitmdump"]
    print("against mitmdump, each round's ratio (median, then each round): added warm median "
          "over direct; requests a second at 64 connections")
    for name, r in rows.items():
        if name in ("direct", "mitmdump"):
            continue
        added = [(r["p50"][i] - direct["p50"][i]) / (mitm["p50"][i] - direct["p50"][i])
                 for i in range(opts.rounds) if mitm["p50"][i] > direct["p50"][i]]
        rps = [r["rps"][i] / mitm["rps"][i] for i in range(opts.rounds) if mitm["rps"][i] > 0]
        print("%-12s added %s (%s)   rps %s (%s)" % (
            name, "%.2f" % median_high(added) if added else "-",
            " ".join("%.2f" % v for v in added),
            "%.1fx" % median_high(rps) if rps else "-", " ".join("%.1f" % v for v in rps)))


def download_rounds(bin_dir, up_port, targets, opts):
    """16 MiB downloads on one connection, each path in turn, `rounds` times."""
    if opts.paths:
        keep = opts.paths.split(",")
        targets = {n: t for n, t in targets.items() if n in keep or n == "direct"}
    rows = {name: {"mib_s": [], "ratio": [], "busy": []} for name in targets}
    for _ in range(opts.rounds):
        direct = None
        for name, (pport, pid) in targets.items():
            cpu = cpu_seconds(pid) if pid else 0.0
            dl = run_client(bin_dir, up_port, pport, mode="get", path="/big",
                            requests=opts.requests)
            rate = dl["mib_s"]
            if name == "direct":
                direct = rate
            rows[name]["mib_s"].append(rate)
            rows[name]["ratio"].append(rate / direct if direct else float("nan"))
            seconds = opts.requests * BIG / (1024 * 1024) / rate if rate else float("nan")
            rows[name]["busy"].append((cpu_seconds(pid) - cpu) / seconds if pid else 0.0)
    print("%d rounds of %d downloads of 16 MiB on one connection; medians (the proxy's CPU "
          "seconds per second of transfer), then each round" % (opts.rounds, opts.requests))
    for name, r in rows.items():
        print("%-12s %7.1f MiB/s  of direct %.2f  busy %.2f   MiB/s %s" % (
            name, median_high(r["mib_s"]), median_high(r["ratio"]), median_high(r["busy"]),
            " ".join("%.0f" % v for v in r["mib_s"])))


def gzip_bomb(size):
    """A gzip body that decodes to `size` zero bytes (about a thousandth of it)."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(MIB)
    out = [packer.compress(zeros) for _ in range(size // MIB)]
    out.append(packer.flush())
    return b"".join(out)


def bomb_round(bin_dir, up_port, name, pport, pid, ca, bomb, opts):
    """Eight connections sending gzip bombs one after another for the whole run, while small
    prompts run on one connection: the small prompts' latency and the proxy's peak resident
    size, sampled every 20 ms (VmHWM stays from earlier runs)."""
    stop = time.monotonic() + opts.bomb_seconds + 1.5
    sent, answers = [0], {}
    lock = threading.Lock()

    def bombard():
        while time.monotonic() < stop:
            try:
                sock = proxy_client.tls_through(pport, VHOST, up_port, ca, uid=CLIENT_AS["uid"])
                sock.settimeout(120)
                status, _, _ = proxy_client.http_request(
                    sock, "POST", "/v1/chat/completions", VHOST, body=bomb,
                    headers=(("content-type", "application/json"), ("Content-Encoding", "gzip")))
                sock.close()
            except (OSError, EOFError, RuntimeError) as e:
                status = type(e).__name__
            with lock:
                sent[0] += 1
                answers[status] = answers.get(status, 0) + 1

    threads = [threading.Thread(target=bombard) for _ in range(8)]
    peak = [0]
    sampling = [True]

    def sample():
        while sampling[0]:
            peak[0] = max(peak[0], status_kb(pid, "VmRSS"))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    for t in threads:
        t.start()
    time.sleep(0.5)
    small = run_client(bin_dir, up_port, pport, seconds=opts.bomb_seconds)
    for t in threads:
        t.join(300)
    sampling[0] = False
    sampler.join()
    print("%-12s small prompts beside eight %d MiB gzip bombs: p50 %.2f ms, p99 %.2f ms, %d "
          "requests, %d errors; bombs sent %d %r; peak RSS %.0f MiB (budget %d MiB: %s)" % (
              name, opts.bomb_mib, small["p50_ms"], small["p99_ms"],
              small.get("requests", 0), small.get("errors", 0), sent[0], answers,
              peak[0] / 1024, opts.body_memory,
              "within budget + 100 MiB" if peak[0] / 1024 <= opts.body_memory + 100 else "OVER"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--held", type=int, default=200)
    ap.add_argument("--no-mitmdump", action="store_true")
    ap.add_argument("--before", help="a bin directory of an earlier build to run beside")
    ap.add_argument("--rounds", type=int, default=1,
                    help="latency and c=64 runs of every path, interleaved; medians printed")
    ap.add_argument("--latency-only", action="store_true",
                    help="only warm latency and c=64 throughput (no memory, download or bulk)")
    ap.add_argument("--download-only", action="store_true",
                    help="only the 16 MiB downloads (--requests of them per path and round)")
    ap.add_argument("--idle-only", action="store_true",
                    help="only the memory per held idle connection")
    ap.add_argument("--paths", help="with --latency-only, --download-only or --bombs-only: the "
                    "paths to run, comma-separated")
    ap.add_argument("--fresh", action="store_true",
                    help="with --latency-only: every request at 64 connections on a connection "
                    "of its own (the cost per accepted connection)")
    ap.add_argument("--bombs-only", action="store_true",
                    help="only small prompts beside eight connections sending gzip bombs, "
                    "--rounds times per path")
    ap.add_argument("--bomb-mib", type=int, default=1024, help="what each bomb decodes to")
    ap.add_argument("--bomb-seconds", type=int, default=6)
    ap.add_argument("--body-memory", type=int, default=1024,
                    help="the full roads' body memory budget in MiB (QVNIMBREL_BODY_MEMORY_MIB)")
    ap.add_argument("--uid", type=int, help="the proxies' uid (default: one of 3950-3999 by pid)")
    ap.add_argument("--sparse", default="2.4x20,0.4x60",
                    help="sparse runs, SPACINGxCOUNT comma-separated (empty: none)")
    ap.add_argument("--sparse-body", type=int, default=4096, help="sparse prompts' body bytes")
    ap.add_argument("--sparse-only", action="store_true",
                    help="only sparse runs and a settled burst on one connection, --rounds times")
    opts = ap.parse_args()
    ports_lock = hold_ports_lock()  # noqa: F841 - held until the bench exits
    bin_dir = os.path.abspath(opts.bin)
    # Derived ports of its own, clear of the tests' uids.
    uid = opts.uid if opts.uid else 3950 + os.getpid() % 50
    drop = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
    CLIENT_AS.update(argv=drop, uid=uid)

    tmp = tempfile.mkdtemp(prefix="qvn-bench-pipeline-")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        pki = upstream.make_pki(os.path.join(tmp, "pki"), [VHOST])
        ngx, up_port, engine_port = start_nginx(tmp, pki)
        procs.append(ngx)
        builds = {"": bin_dir}
        if opts.before:
            builds["@before"] = os.path.abspath(opts.before)
        homes = {}
        for name in [k + b for b in builds for k in ("full", "relay")] + ["mitmdump"]:
            homes[name] = os.path.join(tmp, name)
            os.makedirs(os.path.join(homes[name], ".quorvel"), mode=0o700)
            with open(os.path.join(homes[name], ".quorvel", "tools.json"), "w") as f:
                f.write('{"unmonitored":[]}')
        for top, dirs, files in os.walk(tmp):
            for n in dirs + files:
                os.lchown(os.path.join(top, n), uid, uid)
        base = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "QVNIMBREL_"))}
        targets = {"direct": (None, None)}

        for suffix, bdir in builds.items():
            env = upstream.proxy_env(tmp, [VHOST], pki, base=dict(
                base, HOME=homes["full" + suffix], QUORVEL_API_KEY="k",
                QVNIMBREL_BODY_MEMORY_MIB=str(opts.body_memory)))
            port = free_port()
            full = subprocess.Popen(drop + [os.path.join(bdir, "qvnimbrel"), "proxy", "--listen",
                                            "127.0.0.1:%d" % port, "--base-url",
                                            "http://127.0.0.1:%d/api/v1" % engine_port],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(full)
            if not wait_port(port):
                raise RuntimeError("qvnimbrel proxy did not listen")
            targets["full" + suffix] = (port, full.pid)
            if opts.latency_only:
                targets["pass" + suffix] = (port, full.pid)
            env = upstream.proxy_env(tmp, [VHOST], pki, base=dict(base, HOME=homes["relay" + suffix]))
            relay = proxy_client.ProxyProcess(drop + [os.path.join(bdir, "qvn-probe"), "proxy-core",
                                                      "--intercept", VHOST, "--threads", "0"], env)
            procs.append(relay.proc)
            targets["relay" + suffix] = (relay.port, relay.proc.pid)

        if not opts.no_mitmdump and shutil.which("mitmdump"):
            env = upstream.proxy_env(tmp, [VHOST], pki, base=dict(base, HOME=homes["mitmdump"]))
            mport = free_port()
            mitm = subprocess.Popen(
                drop + ["mitmdump", "-q", "--listen-host", "127.0.0.1", "--listen-port", str(mport),
                        "--set", "confdir=" + os.path.join(homes["mitmdump"], ".mitmproxy"),
                        "--set", "ssl_verify_upstream_trusted_ca=" + pki.ca_cert],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(mitm)
            if wait_port(mport):
                targets["mitmdump"] = (mport, mitm.pid)

        if opts.bombs_only:
            bomb = gzip_bomb(opts.bomb_mib * MIB)
            names = [n for n in targets if n.startswith("full")]
            if opts.paths:
                names = [n for n in names if n in opts.paths.split(",")]
            print("load average before: %s" % open("/proc/loadavg").read().strip())
            for _ in range(opts.rounds):
                for name in names:
                    ca = os.path.join(homes[name], ".mitmproxy", "mitmproxy-ca-cert.pem")
                    bomb_round(bin_dir, up_port, name, targets[name][0], targets[name][1], ca,
                               bomb, opts)
                    time.sleep(2)
            print("load average after: %s" % open("/proc/loadavg").read().strip())
            return

        res = {name: {} for name in targets}
        # Idle memory per held connection first, before load has grown any heap.
        for name, (pport, pid) in targets.items():
            if pid is None or name not in homes:  # direct, and the pass paths (a full road's)
                continue
            ca = os.path.join(homes[name], ".mitmproxy", "mitmproxy-ca-cert.pem")
            res[name]["kb_per_conn"] = held_connections_kb(pid, pport, up_port, ca, opts.held,
                                                           host=VHOST, uid=CLIENT_AS["uid"])[0]

        fulls = [n for n in targets if n.startswith("full")]
        if opts.idle_only:
            for name, r in res.items():
                if "kb_per_conn" in r:
                    print("%-12s KB per idle conn %.1f" % (name, r["kb_per_conn"]))
            if "mitmdump" in res:
                for name in fulls:
                    print("%s idle KB per conn / mitmdump's  %.2f  (< 0.5)" % (
                        name, res[name]["kb_per_conn"] / res["mitmdump"]["kb_per_conn"]))
            return
        if opts.download_only:
            download_rounds(bin_dir, up_port, targets, opts)
            return
        if opts.latency_only:
            latency_rounds(bin_dir, up_port, targets, opts)
            return
        if opts.sparse_only:
            sparse_rounds(bin_dir, up_port, targets, opts)
            return
        # Memory of the full roads first, while nothing large has run through them yet.
        for name in fulls:
            fport, fpid = targets[name]
            r = res[name]
            run_client(bin_dir, up_port, fport, requests=20)
            time.sleep(1)
            r["rest_kb"] = status_kb(fpid, "VmRSS")
            one = run_client(bin_dir, up_port, fport, requests=1, body_bytes=BIG)
            r["big_errors"] = one.get("errors", 1)
            r["peak_per_body"] = (status_kb(fpid, "VmHWM") - r["rest_kb"]) * 1024 / BIG
            burst = run_client(bin_dir, up_port, fport, requests=5, conns=5, body_bytes=BIG)
            r["big_errors"] += burst.get("errors", 1)
            r["after_burst_kb"] = status_kb(fpid, "VmRSS")
        time.sleep(10)
        for name in fulls:
            res[name]["settled_kb"] = status_kb(targets[name][1], "VmRSS")

        for name, (pport, _) in targets.items():
            lat = run_client(bin_dir, up_port, pport, requests=opts.requests + 5)
            res[name].update(p50=lat["p50_ms"], p99=lat["p99_ms"], lat_errors=lat["errors"])
        for name, (pport, _) in targets.items():
            load = run_client(bin_dir, up_port, pport, conns=64, seconds=opts.duration,
                              host=host[name], **fresh)
            res[name].update(rps=load["rps"], rps_errors=load["errors"])
            time.sleep(1)
        for name, (pport, _) in targets.items():
            dl = run_client(bin_dir, up_port, pport, mode="get", path="/big", requests=8)
            res[name].update(dl_mib_s=dl["mib_s"], dl_errors=dl["errors"])

        # A small prompt's latency while eight 16 MiB uploads are in flight: the uploads go
        # on for 4 s, so the whole 3 s of small prompts run beside them however fast they go.
        for name in fulls:
            fport = targets[name][0]
            bulk = subprocess.Popen(client(bin_dir, up_port, fport, conns=8, seconds=4,
                                           body_bytes=BIG),
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            time.sleep(0.5)
            small = run_client(bin_dir, up_port, fport, seconds=3)
            bulk.wait(300)
            res[name]["small_p99_under_bulk"] = small["p99_ms"]
            res[name]["small_p50_under_bulk"] = small["p50_ms"]

        sparse = [(s, sparse_run(bin_dir, up_port, targets, s[0], s[1], opts.sparse_body))
                  for s in parse_sparse(opts.sparse)]

        print("machine: %s, %d CPUs; %d requests per latency run, %d s at 64 connections; "
              "load average %.2f %.2f %.2f" % ((os.uname().release, os.cpu_count(),
                                                opts.requests, opts.duration) + os.getloadavg()))
        for (spacing, count), got in sparse:
            print_sparse("sparse: one %d-byte prompt per path every %.1f s, %d times: p50, added "
                         "over direct, share of mitmdump's" % (opts.sparse_body, spacing, count),
                         [{n: f["p50_ms"] for n, f in got.items()}])
        print("%-9s %9s %9s %9s %12s %10s %7s" % ("path", "warm p50", "warm p99", "rps c=64",
                                                  "16MiB MiB/s", "KB/idle", "errors"))
        for name, x in res.items():
            errors = int(x["lat_errors"] + x["rps_errors"] + x["dl_errors"])
            print("%-9s %9.3f %9.3f %9.0f %12.1f %10s %7d" % (
                name, x["p50"], x["p99"], x["rps"], x["dl_mib_s"],
                "%.1f" % x["kb_per_conn"] if "kb_per_conn" in x else "-", errors))
        for name in fulls:
            r = res[name]
            print("%s memory: rest %d KiB, peak per 16 MiB body %.1fx its size, after a burst of"
                  " five %d KiB, 10 s later %d KiB (%+.1f MiB over rest); %d errors" % (
                      name, r["rest_kb"], r["peak_per_body"], r["after_burst_kb"], r["settled_kb"],
                      (r["settled_kb"] - r["rest_kb"]) / 1024, int(r["big_errors"])))
            print("%s small prompt under eight 16 MiB uploads: p50 %.2f ms, p99 %.2f ms" % (
                name, r["small_p50_under_bulk"], r["small_p99_under_bulk"]))
        d = res["direct"]
        print("added warm median over direct: " + ", ".join(
            "%s %+.3f ms" % (n, x["p50"] - d["p50"]) for n, x in res.items() if n != "direct"))
        if "mitmdump" in res:
            m = res["mitmdump"]
            add_m = m["p50"] - d["p50"]

            def ratio(a, b):
                return a / b if b else float("nan")
            for suffix in builds:
                f, rl = res["full" + suffix], res["relay" + suffix]
                print("ratios%s (target in brackets):" % (" " + suffix if suffix else ""))
                for (spacing, _), got in sparse:
                    share = added_ratio({n: f["p50_ms"] for n, f in got.items()}, "full" + suffix)
                    print("  full added, sparse every %.1f s  %s  (<= %.2f)" % (
                        spacing, "%.2f" % share if share is not None else "-",
                        0.40 if spacing >= 2 else 0.33))
                print("  full added latency / mitmdump's   %.2f  (<= 0.25)" % ratio(f["p50"] - d["p50"], add_m))
                print("  relay added latency / mitmdump's  %.2f  (<= 0.10)" % ratio(rl["p50"] - d["p50"], add_m))
                print("  full rps c=64 / mitmdump's        %.1f  (>= 20)" % ratio(f["rps"], m["rps"]))
                print("  full 16 MiB download / direct     %.2f  (>= 0.5)" % ratio(f["dl_mib_s"], d["dl_mib_s"]))
                print("  full idle KB per conn / mitmdump  %.2f  (< 0.5)" % ratio(f["kb_per_conn"], m["kb_per_conn"]))
                print("  peak memory per inspected body    %.1f  (<= 4)" % f["peak_per_body"])
                print("  settled RSS over rest             %.1f MiB  (<= 50)" % ((f["settled_kb"] - f["rest_kb"]) / 1024))
                print("  small prompt p99 under bulk       %.1f ms  (< 20)" % f["small_p99_under_bulk"])
    finally:
        for p in procs:
            terminate(p, 10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
