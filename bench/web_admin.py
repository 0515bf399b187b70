#!/usr/bin/env python3
"""The sysop pages under wrk: GET /admin/users over 10,000 accounts (or
USERS with --users), as kept and made afresh at every view,
GET /admin/log (300 lines) and GET /admin/screens over 2,000 screen files,
each over 10 keep-alive connections with a sysop's cookie, beside Debian's
nginx at its stock settings serving the same bytes from files; then the view of a 1 MB screen
beside `kestrove render --html` of the same file. Prints requests per
second, the 99th percentile and the ratio to nginx, each side run in turn
PAIRS times (medians). With --before OLD_EXE another build serves a copy of
the same folder in the same turns and gets its own ratio. Run by hand:

    bench/web_admin.py build/src/kestrove [SECONDS] [PAIRS] [--before OLD_EXE] [--users USERS]
"""

import http.client
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from benchlib import (free_port, load_average, print_config, stock_nginx, wait_listening, web_bench_args,
                      wrk_rps_p99)

USERS = 10000
if "--users" in sys.argv:
    at = sys.argv.index("--users")
    USERS = int(sys.argv[at + 1])
    del sys.argv[at:at + 2]
exe, seconds, pairs, before = web_bench_args(10, 1)


def wrk(url, cookie=None):
    # Ten connections and a long timeout: the users page is megabytes.
    cmd = ["wrk", "-t2", "-c10", "-d%ds" % seconds, "--timeout", "30s", "--latency"]
    if cookie:
        cmd += ["-H", "Cookie: " + cookie]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    return wrk_rps_p99(out)


def fetch(port, path, cookie):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", path, headers={"Cookie": cookie})
    r = c.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit("GET %s answered %d" % (path, r.status))
    return body


folder = tempfile.mkdtemp(prefix="kestrove-bench-webadmin-")
port, nport = free_port(), free_port()
with open(os.path.join(folder, "kestrove.toml"), "w") as f:
    f.write('[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % port)
environ = dict(os.environ, NO_COLOR="1")
environ.pop("KESTROVE_LOG", None)
subprocess.run([exe, "user", "add", "Sysop", "99", "-d", folder], input="sysop-pass1\n", text=True,
               capture_output=True, env=environ, check=True)
con = sqlite3.connect(os.path.join(folder, "data", "kestrove.db"))
con.executemany("INSERT INTO users (alias, password, level, created, minutes_per_day, real_name, location) "
                "VALUES (?, 'x', 20, 1700000000, 60, ?, ?)",
                [("User %05d" % i, "Real <Name> %d" % i, "Town & Co") for i in range(USERS - 1)])
con.executemany("INSERT INTO log (time, node, text) VALUES (?, ?, ?)",
                [(1700000000 + i, i % 4, "line %d with <markup> & more" % i) for i in range(1000)])
con.commit()
con.close()
screens = os.path.join(folder, "screens")
for i in range(2000):
    sub = os.path.join(screens, "area%02d" % (i % 20))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "screen%04d.ans" % i), "wb") as f:
        f.write(b"\x1b[1;32mscreen\x1b[0m\r\n")
big = os.path.join(screens, "big.ans")
with open(big, "wb") as f:
    line = b"".join(b"\x1b[%d;%dm%c" % (30 + i % 8, 40 + (i // 8) % 8, 65 + i % 26) for i in range(79)) + b"\r\n"
    while f.tell() < 1 << 20:
        f.write(line)

old = None
if before:
    # The same accounts, log and screens, on a port of its own.
    old_folder = folder + "-before"
    shutil.copytree(folder, old_folder)
    old_port = free_port()
    with open(os.path.join(old_folder, "kestrove.toml"), "w") as f:
        f.write('[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % old_port)
    old = (old_port, subprocess.Popen([before, "run", "-d", old_folder], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, env=environ))
server = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=environ)


def log_in(p):
    wait_listening(p)
    c = http.client.HTTPConnection("127.0.0.1", p, timeout=60)
    c.request("POST", "/admin/login", body="alias=Sysop&password=sysop-pass1",
              headers={"Content-Type": "application/x-www-form-urlencoded", "Origin": "http://127.0.0.1:%d" % p})
    r = c.getresponse()
    r.read()
    return r.getheader("Set-Cookie").split(";")[0]


nginx = None
try:
    cookie = log_in(port)
    old_cookie = log_in(old[0]) if old else None
    pages = [("users", "/admin/users"), ("log", "/admin/log"), ("screens", "/admin/screens")]
    for name, path in pages:
        with open(os.path.join(folder, name + ".html"), "wb") as f:
            f.write(fetch(port, path, cookie))
    # The users page made afresh at every view: a query (a note of a save
    # naming no account) that the kept page does not answer. nginx serves
    # the same file for it.
    pages.insert(1, ("users afresh", "/admin/users?saved=0"))
    nginx, nginx_conf = stock_nginx(folder, """  server {
    listen 127.0.0.1:%(p)d;
    default_type "text/html; charset=utf-8";
    location = /admin/users { alias %(d)s/users.html; }
    location = /admin/log { alias %(d)s/log.html; }
    location = /admin/screens { alias %(d)s/screens.html; }
  }""" % {"d": folder, "p": nport})
    print_config("nginx (Debian's defaults)", nginx_conf)
    wait_listening(nport)

    med = statistics.median
    sides = [("kestrove", port, cookie)] + ([("before", old[0], old_cookie)] if old else []) + [("nginx", nport, None)]
    for name, path in pages:
        size = os.path.getsize(os.path.join(folder, name.split()[0] + ".html"))
        runs = {side: [] for side, _, _ in sides}
        loads = []
        for i in range(pairs):
            loads.append(load_average())
            # The order turns every pair, so no side always runs first.
            for side, p, ck in (sides if i % 2 == 0 else sides[::-1]):
                runs[side].append(wrk("http://127.0.0.1:%d%s" % (p, path), ck))
        line = "%-12s %7d bytes" % (name, size) + (" (%d accounts)" % USERS if name.startswith("users") else "")
        for side, _, _ in sides:
            line += " | %s %8.0f req/s p99 %8.2f ms" % (side, med(r[0] for r in runs[side]),
                                                       med(r[1] for r in runs[side]))
            if side != "nginx":
                line += " ratio %.3f" % med(o[0] / t[0] for o, t in zip(runs[side], runs["nginx"]))
        print(line + " | load %s" % " ".join(loads))

    view_times, render_times = [], []
    for _ in range(5):
        start = time.monotonic()
        fetch(port, "/admin/screen?dir=mine&name=big.ans", cookie)
        view_times.append(time.monotonic() - start)
        start = time.monotonic()
        subprocess.run([exe, "render", big, "--html"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=environ, check=True)
        render_times.append(time.monotonic() - start)
    print("1 MB screen: view %.1f ms, render --html %.1f ms (best of 5)"
          % (min(view_times) * 1000, min(render_times) * 1000))
finally:
    if nginx:
        nginx.terminate()
        nginx.wait()
    if old:
        old[1].terminate()
        old[1].wait()
    server.terminate()
    server.wait()
    # The folders hold a copy of the board and nginx's access log (up to
    # 100 MB a run).
    shutil.rmtree(folder, ignore_errors=True)
    if before:
        shutil.rmtree(folder + "-before", ignore_errors=True)
