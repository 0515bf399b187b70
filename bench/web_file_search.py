#!/usr/bin/env python3
"""The member's file search over 50,000 files in 20 areas (2,500 a folder,
each with a description), under wrk with 20 members' cookies for a few
seconds each: a word in no file (the whole walk, no results), a name that
hits one file, and a word in one description of 100 (500 results). Gives
requests per second, p50 and p99, the page's size and the server's peak
resident memory. Run by hand:

    bench/web_file_search.py build/src/kestrove [SECONDS]
"""

import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from benchlib import COOKIE_LUA, free_port, wait_listening, quiet_env, login, peak_rss_kb, wrk_cookies

exe = os.path.abspath(sys.argv[1])
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
AREAS = 20
PER_AREA = 2500
MEMBERS = 20



def wrk(url, script, cookies):
    return wrk_cookies(url, script, cookies, MEMBERS, seconds, ("--timeout", "30s"))


def build_folder(folder, port):
    with open(os.path.join(folder, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Bench"\n[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = "127.0.0.1:%d"\n'
                '[security]\nmax_connects_per_minute = 0\n' % port)
    with open(os.path.join(folder, "files.toml"), "w") as f:
        for a in range(AREAS):
            f.write('[[area]]\ncode = "AREA%02d"\nname = "Area %d"\npath = "area%02d"\n\n' % (a, a, a))
    for n in range(MEMBERS):
        subprocess.run([exe, "user", "add", "Member%02d" % n, "50", "-d", folder], input="secret99\n", text=True,
                       env=quiet_env(), check=True, capture_output=True)
    rows = []
    for a in range(AREAS):
        d = os.path.join(folder, "files", "area%02d" % a)
        os.makedirs(d)
        for i in range(PER_AREA):
            name = "util%02d%04d.zip" % (a, i)
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"x" * (i % 97))
            desc = "A handy utility, number %d of area %d, for DOS and OS/2." % (i, a)
            if i % 100 == 7:
                desc += " Comes with a Zebra."
            rows.append(("AREA%02d" % a, name, i % 97, desc))
    con = sqlite3.connect(os.path.join(folder, "data", "kestrove.db"))
    con.executemany("INSERT INTO files (area, name, size, description, uploader, date) "
                    "VALUES (?, ?, ?, ?, 'Sysop', 1700000000)", rows)
    con.commit()
    con.close()


def main():
    folder = tempfile.mkdtemp(prefix="kestrove-bench-web-search-")
    port = free_port()
    build_folder(folder, port)
    script = os.path.join(folder, "members.lua")
    with open(script, "w") as f:
        f.write(COOKIE_LUA)
    server = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=quiet_env())
    try:
        wait_listening(port)
        cookies = os.path.join(folder, "cookies.txt")
        with open(cookies, "w") as f:
            for n in range(MEMBERS):
                f.write(login(port, "Member%02d" % n) + "\n")
        first = cookies and open(cookies).readline().strip()
        print("%-34s %8s %9s %9s %10s %9s" % ("search", "req/s", "p50 ms", "p99 ms", "page KB", "found"))
        for title, q in (("nothing found", "quokka"), ("one name", "util120456.zip"), ("500 hits", "zebra")):
            url = "http://127.0.0.1:%d/bbs/files/search?q=%s" % (port, urllib.parse.quote(q))
            req = urllib.request.Request(url, headers={"Cookie": first})
            t0 = time.monotonic()
            page = urllib.request.urlopen(req, timeout=120).read().decode()
            one = (time.monotonic() - t0) * 1000
            found = re.search(r"(\d+) found\.", page)
            rps, p50, p99, bad = wrk(url, script, cookies)
            print("%-34s %8.1f %9.1f %9.1f %10.1f %9s%s   (alone: %.0f ms)"
                  % (title, rps, p50, p99, len(page) / 1024.0, found.group(1) if found else "?",
                     "  (%d failed)" % bad if bad else "", one))
        print("peak RSS %.1f MB" % (peak_rss_kb(server.pid) / 1024.0))
    finally:
        server.terminate()
        server.wait(timeout=60)
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
