#!/usr/bin/env python3
"""The web server under wrk: GET / (the public home page), a 404 and a
form post (POST /admin/logout with the site's own Origin, a 303 that every
request's origin check passes), each over 100 keep-alive connections, beside
Debian's nginx serving the same bytes from a file (checked first: 200 and
the very bytes of ours) and answering the post with its own 303; then GET /
again while 500 failed log-ins wait out their 2 seconds at once. Ours and
nginx run in turn, PAIRS times; prints the medians of requests per second
and of the 99th percentile, the ratio (ours / nginx) and the load averages.
With --before OLD_EXE another build runs too, in the same turns, and gets
its own ratio to nginx (what a change between the two builds costs).
Run by hand:

    bench/web_pages.py build/src/kestrove [SECONDS] [PAIRS] [--before OLD_EXE]
"""

import concurrent.futures
import http.client
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request
import statistics
from benchlib import free_port, load_average, wait_listening

args = sys.argv[1:]
before = None
if "--before" in args:
    at = args.index("--before")
    before = os.path.abspath(args[at + 1])
    del args[at:at + 2]
exe = os.path.abspath(args[0])
seconds = int(args[1]) if len(args) > 1 else 5
pairs = int(args[2]) if len(args) > 2 else 5


def wrk(url, script=None):
    cmd = ["wrk", "-t2", "-c100", "-d%ds" % seconds, "--latency"] + (["-s", script] if script else [])
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99_ms = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    return rps, p99_ms


def post_script(folder, port):
    """A wrk script posting a small form as a page of the server at `port` would."""
    path = os.path.join(folder, "post-%d.lua" % port)
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = "x=1"\n'
                'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
                'wrk.headers["Origin"] = "http://127.0.0.1:%d"\n' % port)
    return path


environ = dict(os.environ, NO_COLOR="1")
environ.pop("KESTROVE_LOG", None)


def start(binary, prefix):
    folder = tempfile.mkdtemp(prefix=prefix)
    port = free_port()
    with open(os.path.join(folder, "kestrove.toml"), "w") as f:
        f.write('[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % port)
    proc = subprocess.Popen([binary, "run", "-d", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=environ)
    return folder, port, proc


folder, port, server = start(exe, "kestrove-bench-web-")
nport = free_port()
old = start(before, "kestrove-bench-web-before-") if before else None
nginx = None
try:
    wait_listening(port)
    if old:
        wait_listening(old[1])
    page = urllib.request.urlopen("http://127.0.0.1:%d/" % port).read()
    with open(os.path.join(folder, "home.html"), "wb") as f:
        f.write(page)
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
master_process off;
error_log %(d)s/nginx-error.log;
pid %(d)s/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(d)s/ng-body;
  proxy_temp_path %(d)s/ng-proxy;
  fastcgi_temp_path %(d)s/ng-fcgi;
  uwsgi_temp_path %(d)s/ng-uwsgi;
  scgi_temp_path %(d)s/ng-scgi;
  server {
    listen 127.0.0.1:%(p)d;
    # try_files, not alias: an alias on "/" would look for an index file.
    location = / { default_type "text/html; charset=utf-8"; root %(d)s; try_files /home.html =500; }
    location = /admin/logout { return 303 /; }
    location / { return 404; }
  }
}
""" % {"d": folder, "p": nport})
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", folder], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    wait_listening(nport)
    with urllib.request.urlopen("http://127.0.0.1:%d/" % nport) as r:
        if r.status != 200 or r.read() != page:
            sys.exit("nginx does not serve our page's bytes")

    med = statistics.median
    sides = [("kestrove", port)] + ([("before", old[1])] if old else []) + [("nginx", nport)]
    for what, path, post in [("/", "/", False), ("404", "/nowhere", False), ("POST", "/admin/logout", True)]:
        runs = {name: [] for name, _ in sides}
        loads = []
        for _ in range(pairs):
            loads.append(load_average())
            for name, p in sides:
                runs[name].append(wrk("http://127.0.0.1:%d%s" % (p, path), post_script(folder, p) if post else None))
        line = "%-4s" % what
        for name, _ in sides:
            line += " | %s %9.0f req/s p99 %7.2f ms" % (name, med(r[0] for r in runs[name]),
                                                      med(r[1] for r in runs[name]))
            if name != "nginx":
                ratios = sorted(o[0] / t[0] for o, t in zip(runs[name], runs["nginx"]))
                line += " ratio %.2f (%.2f to %.2f)" % (med(ratios), ratios[0], ratios[-1])
        print(line + " | load %s" % " ".join(loads))

    def failed_login(_):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        start = time.monotonic()
        c.request("POST", "/admin/login", body="alias=nobody&password=wrong",
                  headers={"Content-Type": "application/x-www-form-urlencoded",
                           "Origin": "http://127.0.0.1:%d" % port})
        c.getresponse().read()
        return time.monotonic() - start

    with concurrent.futures.ThreadPoolExecutor(500) as pool:
        start = time.monotonic()
        flood = [pool.submit(failed_login, i) for i in range(500)]
        during = wrk("http://127.0.0.1:%d/" % port)
        waits = sorted(f.result() for f in flood)
    print("/    during 500 failed log-ins: %9.0f req/s p99 %7.2f ms; the log-ins took %.2f to %.2f s | load %s"
          % (during[0], during[1], waits[0], waits[-1], load_average()))
finally:
    if nginx:
        nginx.terminate()
        nginx.wait()
    server.terminate()
    server.wait()
    if old:
        old[2].terminate()
        old[2].wait()
