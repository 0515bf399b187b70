#!/usr/bin/env python3
"""Web members posting at once while the server is killed with SIGKILL:
every post the site acknowledged (its 303 after the form) is in the store
once the database is opened again, none of them twice, and the area's kept
count of live messages equals a count of its rows.
Usage: test_web_posts_killed.py KESTROVE_EXE"""

import http.client
import os
import signal
import subprocess
import threading
import urllib.parse

from e2e_common import (EXE, add_user, bbs_folder, check, db_rows, env, finish, free_port, wait_listening)

POSTERS = 8
# Acknowledged posts before the kill: enough that some are in flight then.
BEFORE_KILL = 60


def log_in(port, alias):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = urllib.parse.urlencode({"alias": alias, "password": "secret99"})
    c.request("POST", "/bbs/login", body, {"Origin": "http://127.0.0.1:%d" % port,
                                           "Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    cookie = (r.getheader("Set-Cookie") or "").split(";")[0]
    c.close()
    check(r.status == 303 and cookie, "%s logs in on the web (%d)" % (alias, r.status))
    return cookie


def main():
    web = free_port()
    home = bbs_folder("kestrove-e2e-postkill-",
                      '[bbs]\nname = "Kill"\n[servers]\ntelnet = ""\nssh = ""\nrlogin = ""\nweb = "127.0.0.1:%d"\n'
                      % web)
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n')
    names = ["Poster%d" % i for i in range(POSTERS)]
    for n in names:
        add_user(home, n)
    server = subprocess.Popen([EXE, "run", "-d", home], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=env(NO_COLOR="1"))
    try:
        check(wait_listening(web), "the web site listens")
        cookies = [log_in(web, n) for n in names]
        acked = []
        lock = threading.Lock()
        enough = threading.Event()
        stop = threading.Event()

        def poster(k, cookie):
            n = 0
            while not stop.is_set():
                subject = "kill %d-%d" % (k, n)
                n += 1
                body = urllib.parse.urlencode({"a": "GENERAL", "reply": "0", "to": "All", "subject": subject,
                                               "body": "Posted as the server is killed.\r\n" * 4})
                try:
                    c = http.client.HTTPConnection("127.0.0.1", web, timeout=30)
                    c.request("POST", "/bbs/post", body, {
                        "Origin": "http://127.0.0.1:%d" % web, "Cookie": cookie,
                        "Content-Type": "application/x-www-form-urlencoded"})
                    status = c.getresponse().status
                    c.close()
                except (OSError, http.client.HTTPException):
                    return  # the server is gone: what it acknowledged is counted
                if status == 303:
                    with lock:
                        acked.append(subject)
                        if len(acked) >= BEFORE_KILL:
                            enough.set()

        threads = [threading.Thread(target=poster, args=(k, c)) for k, c in enumerate(cookies)]
        for t in threads:
            t.start()
        check(enough.wait(120), "%d posts acknowledged before the kill (%d)" % (BEFORE_KILL, len(acked)))
        server.send_signal(signal.SIGKILL)
        server.wait(timeout=30)
        stop.set()
        for t in threads:
            t.join(60)
        with lock:
            got = list(acked)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()

    stored = {}
    for (subject,) in db_rows(home, "SELECT subject FROM msgs WHERE subject LIKE 'kill %'"):
        stored[subject] = stored.get(subject, 0) + 1
    missing = [s for s in got if s not in stored]
    check(not missing, "every acknowledged post is stored: %d of %d missing (%s)"
          % (len(missing), len(got), missing[:5]))
    doubled = [s for s, n in stored.items() if n > 1]
    check(not doubled, "no post stored twice: %s" % doubled[:5])
    live = db_rows(home, "SELECT COUNT(*) FROM msgs WHERE upper(area)='GENERAL' AND deleted=0")[0][0]
    kept = db_rows(home, "SELECT live FROM msg_areas WHERE upper(area)='GENERAL'")
    check(kept == [(live,)], "the kept count %r equals the rows counted (%d)" % (kept, live))
    finish()


if __name__ == "__main__":
    main()
