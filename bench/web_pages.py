#!/usr/bin/env python3
"""The web server under wrk: GET / (the public home page), GET /bbs with the
cookies of 100 members taken in turn (their start page), a 404 and a form
post (POST /admin/logout with the site's own Origin, a 303 that every
request's origin check passes), each over 100 keep-alive connections, beside
Debian's nginx at its default settings (worker_processes auto: the config
is printed) serving the same bytes from a file (checked first: 200 and the
very bytes of ours; for /bbs the first member's page, with the same cookie
script), answering the post with its own 303 and the 404 with the very
bytes of our 404 page (checked too: 404 and the same bytes); then GET /
again while 500 failed log-ins wait out their 2 seconds at once. Ours and
nginx run in turn, PAIRS times; prints the medians of requests per second
and of the 99th percentile, the ratio (ours / nginx) and the load averages.
With --before OLD_EXE another build runs too, with members of its own, in
the same turns, and gets its own ratio to nginx (what a change between the
two builds costs).
Run by hand (the two variables pin the servers and nginx to the first
cores, wrk to the others; both may be left out):

    KESTROVE_BENCH_SERVER_CORES=10-12 KESTROVE_BENCH_LOAD_CORES=13-14 \
        bench/web_pages.py build/src/kestrove [SECONDS] [PAIRS] [--before OLD_EXE]
"""

import concurrent.futures
import http.client
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import statistics
from benchlib import (COOKIE_LUA, free_port, load_average, login, pinned, print_config, quiet_env, stock_nginx,
                      wait_listening, web_bench_args, wrk_rps_p99)

exe, seconds, pairs, before = web_bench_args(5, 5)
MEMBERS = 100


def wrk(url, script=None, cookies=None):
    extra = (["-s", script, url] + (["--", cookies] if cookies else [])) if script else [url]
    out = subprocess.run(pinned(["wrk", "-t2", "-c100", "-d%ds" % seconds, "--latency", *extra], "load"),
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    # Every answer but the 404 row's must be a page.
    if "/nowhere" not in url and re.search(r"Non-2xx or 3xx responses", out):
        sys.exit("wrk saw failed requests:\n" + out)
    return wrk_rps_p99(out)


def post_script(folder, port):
    """A wrk script posting a small form as a page of the server at `port` would."""
    path = os.path.join(folder, "post-%d.lua" % port)
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = "x=1"\n'
                'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
                'wrk.headers["Origin"] = "http://127.0.0.1:%d"\n' % port)
    return path


folder = tempfile.mkdtemp(prefix="kestrove-bench-web-")
port, nport = free_port(), free_port()
with open(os.path.join(folder, "kestrove.toml"), "w") as f:
    f.write('[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % port)
environ = quiet_env()


def add_members(program, where):
    """One member made by the program, the others with the same password hash."""
    subprocess.run([program, "user", "add", "Member00", "50", "-d", where], input="secret99\n", text=True,
                   env=environ, check=True, capture_output=True)
    con = sqlite3.connect(os.path.join(where, "data", "kestrove.db"))
    cols = [r[1] for r in con.execute("PRAGMA table_info(users)") if r[1] not in ("id", "alias")]
    for n in range(1, MEMBERS):
        con.execute("INSERT INTO users (alias, %s) SELECT ?, %s FROM users WHERE alias='Member00'"
                    % (", ".join(cols), ", ".join(cols)), ("Member%02d" % n,))
    con.commit()
    con.close()


def members_cookies(p, path):
    """The members' log-in cookies at the server on port `p`, one a line."""
    with open(path, "w") as f:
        for n in range(MEMBERS):
            f.write(login(p, "Member%02d" % n) + "\n")
    return path


add_members(exe, folder)
server = subprocess.Popen(pinned([exe, "run", "-d", folder], "server"), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, env=environ)
old = None
if before:
    old_folder, old_port = tempfile.mkdtemp(prefix="kestrove-bench-web-before-"), free_port()
    with open(os.path.join(old_folder, "kestrove.toml"), "w") as f:
        f.write('[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % old_port)
    add_members(before, old_folder)
    old = subprocess.Popen(pinned([before, "run", "-d", old_folder], "server"), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=environ)
nginx = None
try:
    wait_listening(port)
    if old:
        wait_listening(old_port)
    page = urllib.request.urlopen("http://127.0.0.1:%d/" % port).read()
    with open(os.path.join(folder, "home.html"), "wb") as f:
        f.write(page)
    cookies = members_cookies(port, os.path.join(folder, "cookies.txt"))
    # Each server knows only its own sessions: each side's wrk sends its own.
    side_cookies = {port: cookies, nport: cookies}
    if old:
        side_cookies[old_port] = members_cookies(old_port, os.path.join(folder, "cookies-before.txt"))
    script = os.path.join(folder, "members.lua")
    with open(script, "w") as f:
        f.write(COOKIE_LUA)
    with open(cookies) as f:
        first_cookie = f.readline().strip()
    member_page = urllib.request.urlopen(urllib.request.Request(
        "http://127.0.0.1:%d/bbs" % port, headers={"Cookie": first_cookie})).read()
    if b"Hello, Member00" not in member_page:
        sys.exit("the member's page did not come")
    with open(os.path.join(folder, "bbs.html"), "wb") as f:
        f.write(member_page)
    try:
        urllib.request.urlopen("http://127.0.0.1:%d/nowhere" % port)
        sys.exit("our server answered /nowhere with a page")
    except urllib.error.HTTPError as e:
        if e.code != 404:
            sys.exit("our server answered /nowhere with %d, not 404" % e.code)
        not_found = e.read()
    # nginx's own 404 page is a few bytes: its `return` sends ours instead,
    # as a quoted string (where a "$" would name a variable).
    if b"$" in not_found:
        sys.exit("our 404 page has a $, which nginx would read as a variable")
    not_found_text = "'%s'" % not_found.decode().replace("\\", "\\\\").replace("'", "\\'")
    nginx, nginx_conf = stock_nginx(folder, """  server {
    listen 127.0.0.1:%(p)d;
    # try_files, not alias: an alias on "/" would look for an index file.
    location = / { default_type "text/html; charset=utf-8"; root %(d)s; try_files /home.html =500; }
    location = /bbs { default_type "text/html; charset=utf-8"; root %(d)s; try_files /bbs.html =500; }
    location = /admin/logout { return 303 /; }
    location / { default_type "text/html; charset=utf-8"; return 404 %(nf)s; }
  }""" % {"d": folder, "p": nport, "nf": not_found_text})
    print_config("nginx (Debian's defaults)", nginx_conf)
    wait_listening(nport)
    for path, bytes_ in (("/", page), ("/bbs", member_page)):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (nport, path)) as r:
            if r.status != 200 or r.read() != bytes_:
                sys.exit("nginx does not serve our page's bytes for " + path)
    try:
        urllib.request.urlopen("http://127.0.0.1:%d/nowhere" % nport)
        sys.exit("nginx answered /nowhere with a page")
    except urllib.error.HTTPError as e:
        if e.code != 404 or e.read() != not_found:
            sys.exit("nginx does not answer /nowhere with 404 and our 404 page's bytes")

    med = statistics.median
    rows = [("/", "/", None), ("/bbs", "/bbs", script), ("404", "/nowhere", None), ("POST", "/admin/logout", "post")]
    for what, path, lua in rows:
        sides = [("kestrove", port)] + ([("before", old_port)] if old else []) + [("nginx", nport)]
        runs = {name: [] for name, _ in sides}
        loads = []
        for i in range(pairs):
            loads.append(load_average())
            # The order turns every pair, so no side always runs first.
            for name, p in (sides if i % 2 == 0 else sides[::-1]):
                s_lua = post_script(folder, p) if lua == "post" else lua
                runs[name].append(wrk("http://127.0.0.1:%d%s" % (p, path), s_lua,
                                      side_cookies[p] if lua == script else None))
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
        try:
            c.getresponse().read()
        except http.client.RemoteDisconnected:
            return None  # closed unanswered: counted, not timed
        return time.monotonic() - start

    with concurrent.futures.ThreadPoolExecutor(500) as pool:
        start = time.monotonic()
        flood = [pool.submit(failed_login, i) for i in range(500)]
        during = wrk("http://127.0.0.1:%d/" % port)
        answered = [f.result() for f in flood]
        waits = sorted(w for w in answered if w is not None)
    print("/    during 500 failed log-ins: %9.0f req/s p99 %7.2f ms; the log-ins took %.2f to %.2f s, %d closed "
          "unanswered | load %s" % (during[0], during[1], waits[0] if waits else 0, waits[-1] if waits else 0,
                                   answered.count(None), load_average()))
finally:
    if nginx:
        nginx.terminate()
        nginx.wait()
    server.terminate()
    server.wait()
    if old:
        old.terminate()
        old.wait()
        shutil.rmtree(old_folder, ignore_errors=True)
    # nginx's access log alone grows by about 1 GB in a run.
    shutil.rmtree(folder, ignore_errors=True)
