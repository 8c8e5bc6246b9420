#!/usr/bin/python3
"""Load comparison of the intercepting proxy core: direct vs ours vs Debian's mitmdump.

    python3 bench/transport_load.py [--bin BUILD/bin] [--requests 300] [--duration 5]
                                    [--held 300] [--no-mitmdump]

Everything runs on loopback in a temporary HOME and stops by itself. The upstream is nginx
when /usr/sbin/nginx exists, else the Python test upstream of tests/support (then the direct
throughput is the upstream's own limit, and the proxies' throughput ratios stay comparable
with each other). Both proxies use the same CA files ($HOME/.mitmproxy) and trust the test
upstream CA (ours through SSL_CERT_FILE, mitmdump through ssl_verify_upstream_trusted_ca).

Printed: cold first request and warm median/p99 over one kept-alive connection (added latency
against direct), requests per second at 16 and 64 connections (hey -x), and resident memory
per held intercepted connection. Goals: warm added latency at most a fifth of mitmdump's,
throughput at least ten times mitmdump's at 16 connections, under half its memory per held
connection.
"""

import argparse
import json
import os
import re
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import proxy_client  # noqa: E402
import upstream  # noqa: E402
from sandbox import free_port, listening, terminate, wait_for  # noqa: E402

VHOST = "api.vendor.test"
BODY = json.dumps({"model": "m", "messages": [{"role": "user", "content": "x" * 800}]}).encode()


def wait_port(port, timeout=30):
    return wait_for(lambda: listening(port, timeout=1), timeout, step=0.1)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_nginx(tmp, pki):
    port = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 2; pid %(tmp)s/nginx.pid; error_log stderr error;
events { worker_connections 4096; }
http { access_log off; client_body_temp_path %(tmp)s/nb; proxy_temp_path %(tmp)s/np;
  fastcgi_temp_path %(tmp)s/nf; uwsgi_temp_path %(tmp)s/nu; scgi_temp_path %(tmp)s/ns;
  server { listen 127.0.0.1:%(port)d ssl; ssl_certificate %(cert)s; ssl_certificate_key %(key)s;
    keepalive_requests 1000000;
    location / { return 200 '{"ok":true}'; } } }
""" % {"tmp": tmp, "port": port, "cert": pki.cert, "key": pki.key})
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


def curl_latencies(n, port, proxy_port, cafile):
    url = "https://%s:%d/v1/chat/completions" % (VHOST, port)
    args = ["curl", "-s", "--max-time", "120", "-X", "POST", "-H", "content-type: application/json",
            "--data-binary", "@-", "--cacert", cafile, "-w", "%{time_total}\n"]
    if proxy_port:
        args += ["--proxy", "http://127.0.0.1:%d" % proxy_port]
    else:
        args += ["--connect-to", "%s:%d:127.0.0.1:%d" % (VHOST, port, port)]
    for _ in range(n):
        args += ["-o", "/dev/null", url]
    # Each URL re-reads the body from stdin only once, so give it as a file instead.
    body_file = os.path.join(os.environ["QVN_BENCH_TMP"], "body.json")
    args = [a if a != "@-" else "@" + body_file for a in args]
    out = subprocess.run(args, capture_output=True, text=True, timeout=600).stdout.split()
    times = [float(t) * 1000 for t in out]
    warm = sorted(times[1:])
    return {"cold": times[0], "median": statistics.median(warm),
            "p99": warm[min(len(warm) - 1, int(len(warm) * 0.99))]}


def hey_rps(target_url, proxy_port, conns, duration, cert_file):
    args = ["hey", "-z", "%ds" % duration, "-c", str(conns), "-m", "POST", "-T",
            "application/json", "-d", BODY.decode()]
    if proxy_port:
        args += ["-x", "http://127.0.0.1:%d" % proxy_port]
    env = dict(os.environ, SSL_CERT_FILE=cert_file)
    for var in ("LD_PRELOAD", "NSS_WRAPPER_HOSTS"):
        env.pop(var, None)
    out = subprocess.run(args + [target_url], capture_output=True, text=True, env=env,
                         timeout=duration + 120).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    codes = re.findall(r"\[(\d+)\]\s+(\d+) responses", out)
    return float(rps.group(1)) if rps else 0.0, dict(codes)


def held_connections_kb(pid, proxy_port, port, cafile, n, hold_seconds=2, host=VHOST, uid=None):
    """Resident memory per intercepted connection held idle after one request, and the
    resident memory before. The connections are `uid`'s (the proxy's, when it runs as
    another user: it serves its own user's connections only)."""
    before = rss_kb(pid)
    conns = []
    ctx = ssl.create_default_context(cafile=cafile)
    try:
        for _ in range(n):
            s, status = proxy_client.connect_tunnel(proxy_port, host, port, uid=uid)
            t = ctx.wrap_socket(s, server_hostname=host)
            status, _, _ = proxy_client.http_request(t, "GET", "/x", host)
            if status != 200:
                raise RuntimeError("held connection got %d" % status)
            conns.append(t)
        time.sleep(hold_seconds)
        after = rss_kb(pid)
    finally:
        for c in conns:
            c.close()
    return (after - before) / n, before


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--held", type=int, default=300)
    ap.add_argument("--no-mitmdump", action="store_true")
    opts = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="qvn-bench-transport-")
    os.environ["QVN_BENCH_TMP"] = tmp
    with open(os.path.join(tmp, "body.json"), "wb") as f:
        f.write(BODY)
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    pki = upstream.make_pki(tmp, [VHOST])
    procs = []
    try:
        if os.path.exists("/usr/sbin/nginx"):
            ngx, up_port = start_nginx(tmp, pki)
            procs.append(ngx)
            up_kind = "nginx"
        else:
            srv = upstream.Upstream(pki).start()
            up_port = srv.port
            up_kind = "python test upstream"
        env = upstream.proxy_env(tmp, [VHOST], pki)
        env["HOME"] = home
        ours = proxy_client.ProxyProcess(
            [os.path.join(opts.bin, "qvn-probe"), "proxy-core", "--intercept", VHOST,
             "--threads", "0"], env)
        procs.append(ours.proc)
        ca = os.path.join(home, ".mitmproxy", "mitmproxy-ca-cert.pem")
        bundle = os.path.join(tmp, "bundle.pem")
        with open(bundle, "w") as out:
            for path in (ca, pki.ca_cert):
                with open(path) as f:
                    out.write(f.read())
        targets = {"direct": None, "ours": ours.port}
        pids = {"ours": ours.proc.pid}
        if not opts.no_mitmdump and shutil.which("mitmdump"):
            mport = free_port()
            mitm = subprocess.Popen(
                ["mitmdump", "-q", "--listen-host", "127.0.0.1", "--listen-port", str(mport),
                 "--set", "confdir=" + os.path.join(home, ".mitmproxy"),
                 "--set", "ssl_verify_upstream_trusted_ca=" + pki.ca_cert],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(mitm)
            if wait_port(mport):
                targets["mitmdump"] = mport
                pids["mitmdump"] = mitm.pid

        # Latency first for every path (so no path runs right after a load run), then load,
        # then memory.
        results = {}
        for name, pport in targets.items():
            results[name] = curl_latencies(opts.requests, up_port, pport, bundle)
        for name, pport in targets.items():
            r = results[name]
            url = ("https://127.0.0.1:%d/v1/chat/completions" % up_port if pport is None else
                   "https://%s:%d/v1/chat/completions" % (VHOST, up_port))
            for c in (16, 64):
                r["rps%d" % c], r["codes%d" % c] = hey_rps(url, pport, c, opts.duration, bundle)
                time.sleep(1)
        for name, pport in targets.items():
            if name in pids:
                r = results[name]
                r["kb_per_conn"], r["rss_kb"] = held_connections_kb(
                    pids[name], pport, up_port, bundle, opts.held)

        d = results["direct"]
        print("upstream: %s; %d requests per latency run; %d s per hey run; %d held connections"
              % (up_kind, opts.requests, opts.duration, opts.held))
        print("%-9s %9s %9s %9s %10s %10s %12s %10s" % ("path", "cold ms", "warm p50", "warm p99",
                                                        "rps c=16", "rps c=64", "KB/held conn",
                                                        "RSS KB"))
        for name, r in results.items():
            print("%-9s %9.2f %9.3f %9.3f %10.0f %10.0f %12s %10s" % (
                name, r["cold"], r["median"], r["p99"], r["rps16"], r["rps64"],
                "%.1f" % r["kb_per_conn"] if "kb_per_conn" in r else "-",
                r.get("rss_kb", "-")))
            if r["codes16"] and set(r["codes16"]) != {"200"}:
                print("  non-200 answers at c=16:", r["codes16"])
        print("added latency over direct (ms):")
        for name, r in results.items():
            if name != "direct":
                print("  %-9s cold %+.2f  warm p50 %+.3f  warm p99 %+.3f" % (
                    name, r["cold"] - d["cold"], r["median"] - d["median"], r["p99"] - d["p99"]))
        if "mitmdump" in results:
            o, m = results["ours"], results["mitmdump"]
            add_o, add_m = o["median"] - d["median"], m["median"] - d["median"]
            print("ratios ours/mitmdump: warm added latency %.2f (goal <= 0.20), "
                  "rps c=16 %.1fx (goal >= 10), rps c=64 %.1fx, memory per held connection %.2f "
                  "(goal < 0.5)" % (add_o / add_m if add_m > 0 else float("nan"),
                                    o["rps16"] / m["rps16"] if m["rps16"] else float("inf"),
                                    o["rps64"] / m["rps64"] if m["rps64"] else float("inf"),
                                    o["kb_per_conn"] / m["kb_per_conn"] if m["kb_per_conn"] > 0
                                    else float("nan")))
    finally:
        for p in procs:
            terminate(p, 10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
