#!/usr/bin/env python3
"""The member pages over a big message base under wrk: an area of MESSAGES
messages (default 100,000; tossed in through `kestrove ftn toss` from one
packet, the board kept under /tmp for the next run of that size) among 200 areas, 20 members logged in at
once, their cookies taken in turn. For the area list (/bbs/msgs over the 200
areas), the area page of the big area (the page from the member's pointer),
the reader (one message of it) and /bbs/new (199 empty areas walked before
the big one): requests per second, p50 and p99, and the server's peak
resident memory (a fresh server for each page). Then the terminal reader's
bench/msgs_reader on an area of the same size, when it is built beside.
Run by hand:

    bench/web_msgs.py build/src/kestrove [SECONDS] [MESSAGES]

The reader reads message 5,000, which exists at every size.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from benchlib import (COOKIE_LUA, free_port, ftn_packet, wait_listening, quiet_env, login, peak_rss_kb,
                      wrk_cookies, write_file)

exe = os.path.abspath(sys.argv[1])
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
MEMBERS = 20
AREAS = 200
MESSAGES = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
READ = 5000



def wrk(url, script, cookies):
    return wrk_cookies(url, script, cookies, MEMBERS, seconds, ())


def build_folder(folder, port, mailer_port):
    write_file(os.path.join(folder, "kestrove.toml"),
               '[bbs]\nname = "Bench"\n[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % port)
    areas = '[[group]]\nname = "Echoes"\n'
    for i in range(1, AREAS):
        areas += '\n[[group.area]]\ncode = "A%03d"\nname = "Area %d"\n' % (i, i)
    areas += '\n[[group.area]]\ncode = "BIG"\nname = "A big echo"\nftn_network = "fidonet"\nftn_tag = "TEST"\n'
    write_file(os.path.join(folder, "areas.toml"), areas)
    write_file(os.path.join(folder, "ftn.toml"),
               'system_name = "K"\nsysop = "S"\norigin = "K"\ninbound = "%s/in"\nsecure_inbound = "%s/secure"\n'
               'outbound = "%s/outbound"\ntemp = "%s/temp"\nlisten = "127.0.0.1:%d"\n'
               '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
               '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\n' % (folder, folder, folder, folder,
                                                                          mailer_port))
    db = os.path.join(folder, "data", "kestrove.db")
    cached = os.path.join(tempfile.gettempdir(), "kestrove-bench-web-msgs-%d-%d-%d.db" % (MESSAGES, AREAS, MEMBERS))
    if os.path.exists(cached):
        os.makedirs(os.path.dirname(db), exist_ok=True)
        shutil.copy(cached, db)
        return
    for n in range(MEMBERS):
        subprocess.run([exe, "user", "add", "Member%02d" % n, "50", "-d", folder], input="secret99\n", text=True,
                       env=quiet_env(), check=True, capture_output=True)
    # Through the system's own toss, in packets of 100,000.
    for first in range(0, MESSAGES, 100_000):
        os.makedirs(os.path.join(folder, "in"), exist_ok=True)
        with open(os.path.join(folder, "in", "%08x.pkt" % first), "wb") as f:
            f.write(ftn_packet(min(100_000, MESSAGES - first), first=first))
        subprocess.run([exe, "ftn", "toss", "-d", folder], env=quiet_env(), check=True, capture_output=True)
    con = sqlite3.connect(db)
    # Each member has read half of the big area.
    con.execute("INSERT INTO lastread (user, area, num) SELECT id, 'BIG', ? FROM users", (MESSAGES // 2,))
    con.commit()
    con.close()
    shutil.copy(db, cached)


def main():
    folder = tempfile.mkdtemp(prefix="kestrove-bench-web-msgs-")
    port = free_port()
    # The mailer starts with the server: on loopback, as every listener here.
    build_folder(folder, port, free_port())
    script = os.path.join(folder, "members.lua")
    with open(script, "w") as f:
        f.write(COOKIE_LUA)
    pages = [("/bbs/msgs (200 areas)", "/bbs/msgs"),
             ("/bbs/new (the big area last)", "/bbs/new"),
             ("/bbs/area (%d messages)" % MESSAGES, "/bbs/area?a=BIG"),
             ("/bbs/area, its last page", "/bbs/area?a=BIG&page=%d" % ((MESSAGES + 24) // 25)),
             ("/bbs/read (one of %d)" % MESSAGES, "/bbs/read?a=BIG&n=%d" % READ)]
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
