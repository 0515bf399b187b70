#!/usr/bin/env python3
"""The member pages over a big message base under wrk: an area of 100,000
messages (bodies of about 1 KB) among 200 areas, 20 members logged in at
once, their cookies taken in turn. For the area list (/bbs/msgs over the 200
areas), the area page of the big area (the page from the member's pointer),
the reader (one message of it) and /bbs/new (199 empty areas walked before
the big one): requests per second, p50 and p99, and the server's peak
resident memory (a fresh server for each page). Then the terminal reader's
bench/msgs_reader on an area of the same size, when it is built beside.
Run by hand:

    bench/web_msgs.py build/src/kestrove [SECONDS]
"""

import os
import sqlite3
import subprocess
import sys
import tempfile
from benchlib import COOKIE_LUA, free_port, wait_listening, quiet_env, login, peak_rss_kb, wrk_cookies

exe = os.path.abspath(sys.argv[1])
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
MEMBERS = 20
AREAS = 200
MESSAGES = 100_000



def wrk(url, script, cookies):
    return wrk_cookies(url, script, cookies, MEMBERS, seconds, ())


def build_folder(folder, port):
    with open(os.path.join(folder, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Bench"\n[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % port)
    with open(os.path.join(folder, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Echoes"\n')
        for i in range(1, AREAS):
            f.write('\n[[group.area]]\ncode = "A%03d"\nname = "Area %d"\n' % (i, i))
        f.write('\n[[group.area]]\ncode = "BIG"\nname = "A big echo"\n')
    for n in range(MEMBERS):
        subprocess.run([exe, "user", "add", "Member%02d" % n, "50", "-d", folder], input="secret99\n", text=True,
                       env=quiet_env(), check=True, capture_output=True)
    con = sqlite3.connect(os.path.join(folder, "data", "kestrove.db"))
    body = ""
    while len(body) < 1000:
        body += "A line of an ordinary message body, as people write them.\r\n"
    con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
                "INSERT INTO msgs (area, num, from_name, from_user, to_name, to_user, subject, date, tz, body, "
                "reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, extra, imported, "
                "ftn_exported, qwk_exported) SELECT 'BIG', i, 'Writer ' || (i % 97), 0, 'All', 0, "
                "'Subject number ' || i, 1600000000 + i * 60, 0, ?, 0, '<' || i || '>', '', 'local', '', '', "
                "0, 0, 0, '', 0, 0, 0 FROM n", (MESSAGES, body))
    # Each member has read half of the big area.
    con.execute("INSERT INTO lastread (user, area, num) SELECT id, 'BIG', ? FROM users", (MESSAGES // 2,))
    con.commit()
    con.close()


def main():
    folder = tempfile.mkdtemp(prefix="kestrove-bench-web-msgs-")
    port = free_port()
    build_folder(folder, port)
    script = os.path.join(folder, "members.lua")
    with open(script, "w") as f:
        f.write(COOKIE_LUA)
    pages = [("/bbs/msgs (200 areas)", "/bbs/msgs"),
             ("/bbs/new (the big area last)", "/bbs/new"),
             ("/bbs/area (100,000 messages)", "/bbs/area?a=BIG"),
             ("/bbs/read (one of 100,000)", "/bbs/read?a=BIG&n=99999")]
    print("%-32s %10s %9s %9s %12s" % ("page", "req/s", "p50 ms", "p99 ms", "peak RSS MB"))
    for title, path in pages:
        server = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=quiet_env())
        try:
            wait_listening(port)
            cookies = os.path.join(folder, "cookies.txt")
            with open(cookies, "w") as f:
                for n in range(MEMBERS):
                    f.write(login(port, "Member%02d" % n) + "\n")
            rps, p50, p99, bad = wrk("http://127.0.0.1:%d%s" % (port, path), script, cookies)
            peak = peak_rss_kb(server.pid) / 1024.0
            print("%-32s %10.0f %9.2f %9.2f %12.1f%s" % (title, rps, p50, p99, peak,
                                                         "  (%d failed)" % bad if bad else ""))
        finally:
            server.terminate()
            server.wait(timeout=60)
    reader = os.path.join(os.path.dirname(exe), "..", "bench", "msgs_reader")
    if os.path.exists(reader):
        print("\nThe terminal reader on an area of the same size (bench/msgs_reader):")
        sys.stdout.flush()
        subprocess.run([reader, "--benchmark_min_time=1"], env=quiet_env())
    subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
