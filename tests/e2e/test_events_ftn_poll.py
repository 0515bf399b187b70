#!/usr/bin/env python3
"""The ftn-poll event of a real `kestrove run` against Debian's binkd: the
link is called, binkd's file arrives in the secure inbound, the call's line is
in the activity log, and the run ends with the toss of what arrived. Usage: test_events_ftn_poll.py KESTROVE_EXE"""

import os
import shutil
import socket
import sqlite3
import subprocess
import time

from e2e_common import (bbs_folder, check, db_rows, finish, free_port, require, start_server, stop_server)

require("binkd")


def wait_for(cond, limit=30.0):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def rows_or_none(folder, sql):
    try:
        return db_rows(folder, sql)
    except sqlite3.OperationalError:
        return None


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


folder = bbs_folder("kestrove-e2e-ftnpoll-", """[servers]
telnet = ""
ssh = ""
web = ""
[maintenance]
min_free_mb = 0
[[event]]
name = "poll"
every_minutes = 60
run = "ftn-poll"
""")
port = free_port()
# The mailer polls the link at its start as well, and two callers of one link
# meet at its busy flag. A `listen` address that is taken ends the mailer
# before it calls anyone (it says so in the log); the event is the only
# caller.
taken = socket.socket()
taken.bind(("127.0.0.1", 0))
taken.listen(1)
taken_port = taken.getsockname()[1]
b = os.path.join(folder, "binkd")
for sub in ("outbound", "in", "files"):
    os.makedirs(os.path.join(b, sub))
with open(os.path.join(b, "files", "hello.txt"), "w") as f:
    f.write("hello from binkd\n")
with open(os.path.join(b, "outbound", "00fa0064.flo"), "w") as f:
    f.write("^%s\n" % os.path.join(b, "files", "hello.txt"))
with open(os.path.join(b, "b.cfg"), "w") as f:
    f.write("domain fidonet %s/outbound 2\naddress 2:250/1@fidonet\nsysname \"Node B\"\nsysop \"Sysop\"\n"
            "location \"Loopback\"\nnodeinfo 115200,TCP,BINKP\nlog %s/binkd.log\nloglevel 4\nconlog 0\n"
            "pid-file %s/binkd.pid\ninbound %s/in\ninbound-nonsecure %s/in\nlisten 127.0.0.1:%d\n"
            "node 2:250/100@fidonet - secret\n" % (b, b, b, b, b, port))
with open(os.path.join(folder, "ftn.toml"), "w") as f:
    f.write('system_name = "Kestrove test"\nsysop = "Sysop"\ninbound = "ftn/in"\nsecure_inbound = "ftn/secure"\n'
            'outbound = "ftn/out"\ntemp = "ftn/tmp"\norigin = "Kestrove test"\nlisten = "127.0.0.1:%d"\ntimeout_secs = 30\n'
            '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
            '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\nhost = "127.0.0.1:%d"\nsession_password = "secret"\n'
            % (taken.getsockname()[1], port))

binkd = subprocess.Popen(["binkd", "-s", os.path.join(b, "b.cfg")], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
server = None
try:
    check(wait_for(lambda: port_open(port)), "binkd listens")
    server = start_server(folder)
    done = "SELECT status, result, output FROM event_runs WHERE name='poll' AND end > 0"
    check(wait_for(lambda: rows_or_none(folder, done), 60), "the poll run ends")
    rows = rows_or_none(folder, done) or []
    check(len(rows) == 1, "one run: %r" % rows)
    if rows:
        status, result, output = rows[0]
        check(status == "ok", "the run ends well: %r %r" % (status, result))
        check(output.endswith("tossed 0 echomail, 0 netmail, 0 dupes, 0 too old, bad areas []"),
              "the run's output ends with the toss: %r" % output)
    texts = [r[0] for r in db_rows(folder, "SELECT text FROM log ORDER BY id")]
    check("binkp 2:250/1: got 1 files, sent 0" in texts, "the call's activity line: %r" % texts)
    got = os.path.join(folder, "ftn", "secure", "hello.txt")
    check(os.path.exists(got) and open(got).read() == "hello from binkd\n", "binkd's file is in the secure inbound")
finally:
    if server:
        stop_server(server)
    binkd.terminate()
    binkd.wait(timeout=10)
    taken.close()
if server:
    log = server.stdout.read().decode("utf-8", "replace")
    check("binkp: bind 127.0.0.1:%d: Address already in use" % taken_port in log,
          "the mailer could not listen (and says which listener, where), so it called no one: %s" % log)
    check(log.count("binkp: calling 2:250/1 at") == 1, "one call of the link: %s" % log)
shutil.rmtree(folder, ignore_errors=True)
finish()
