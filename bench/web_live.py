#!/usr/bin/env python3
"""The sysop's live pages under load, against `kestrove run`:

1. Chat: 10 room pages, each polling its own room once a second as the
   page's script does (the next poll 1 s after the last answer), while a
   telnet caller in one of them says a line now and then. Prints the
   poll's 50th and 99th percentile and the bytes of an idle poll (status
   line, headers and body, nothing new in the room).
2. Spy: a telnet caller in group chat types a key and waits for its echo,
   first with no spy page open, then with 5 spy pages polling that node
   once a second. Prints the echo's 50th and 99th percentile both ways and
   the ratio.
3. Statistics: GET /admin/stats over 1,000,000 recorded calls, beside the
   same SELECTs run by the sqlite3 command-line shell on the same database.
   Prints both times and the ratio.

Run by hand:

    bench/web_live.py build/src/kestrove [SECONDS]
"""

import http.client
import os
import random
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from benchlib import free_port, wait_listening

exe = os.path.abspath(sys.argv[1])
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


class Caller:
    """A raw telnet caller: answers the terminal probes as an 80 x 24 CP437
    terminal and ignores the option talk."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.until(b"\x1b[6n")
        self.s.sendall(b"\x1b[24;80R")
        self.until(b"\xef\xbb\xbf\x1b[6n")
        self.s.sendall(b"\x1b[24;4R")

    def until(self, text, limit=30.0):
        return self.until_any([text], limit)

    def until_any(self, texts, limit=30.0):
        """Reads until one of texts; gives its index (the earliest in the stream)."""
        end = time.monotonic() + limit
        while not any(t in self.buf for t in texts):
            self.s.settimeout(max(0.01, end - time.monotonic()))
            try:
                got = self.s.recv(65536)
            except socket.timeout:
                sys.exit("the caller waited for %r; had %r" % (texts, self.buf[-200:]))
            if not got:
                sys.exit("the call ended waiting for %r" % texts)
            self.buf += got
        at, i = min((self.buf.index(t), i) for i, t in enumerate(texts) if t in self.buf)
        self.buf = self.buf[at + len(texts[i]):]
        return i

    def send(self, data):
        self.s.sendall(data)

    def log_on_to_room(self, name, room):
        self.until(b"Login: ")
        self.send(name.encode() + b"\r")
        self.until(b"Password: ")
        self.send(b"secret99\r")
        # The logon steps: no to their questions, a key at their pauses.
        while (i := self.until_any([b"Main menu", b"Hit a key]", b"new messages? ", b"to the wall? "])) != 0:
            self.send(b" " if i == 1 else b"n")
        self.send(b"c")
        self.until(b"[J,P,C,D,A,S,Q]: ")
        self.send(b"j")
        self.until(b"Room (Enter for Main): ")
        self.send(room.encode() + b"\r")
        self.until(b"/? help")

    def echo_times(self, n):
        """Types x and backspace in turn, each time waiting for its echo."""
        out = []
        for i in range(n):
            key, echo = (b"x", b"x") if i % 2 == 0 else (b"\x7f", b"\b \b")
            start = time.perf_counter()
            self.send(key)
            self.until(echo)
            out.append((time.perf_counter() - start) * 1000)
        return out


def request(port, method, path, cookie=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Cookie": cookie} if cookie else {}
    # As the site's own pages send them (the chat room page joins the room).
    headers["Origin"] = "http://127.0.0.1:%d" % port
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


class Poller(threading.Thread):
    """A page's poll loop on one keep-alive connection: the next request a
    second after the last answer."""

    def __init__(self, port, cookie, path_of, stop, gate=None):
        super().__init__(daemon=True)
        self.port, self.cookie, self.path_of, self.stop, self.gate = port, cookie, path_of, stop, gate
        self.times, self.idle_bytes, self.since = [], [], 0

    def run(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        while not self.stop.is_set():
            if self.gate is not None and not self.gate.is_set():
                self.gate.wait(0.1)  # the page is closed for now
                continue
            start = time.perf_counter()
            c.request("GET", self.path_of(self), headers={"Cookie": self.cookie})
            r = c.getresponse()
            body = r.read()
            self.times.append((time.perf_counter() - start) * 1000)
            if r.status != 200:
                sys.exit("poll answered %d" % r.status)
            if body.startswith(b'{"lines":[]'):
                head = "HTTP/1.1 %d %s\r\n" % (r.status, r.reason)
                head += "".join("%s: %s\r\n" % kv for kv in r.getheaders()) + "\r\n"
                self.idle_bytes.append(len(head) + len(body))
            else:
                seqs = re.findall(rb'"seq":(\d+)', body)
                if seqs:
                    self.since = int(seqs[-1])
            self.stop.wait(1.0)
        c.close()


folder = tempfile.mkdtemp(prefix="kestrove-bench-weblive-")
tport, wport = free_port(), free_port()
with open(os.path.join(folder, "kestrove.toml"), "w") as f:
    f.write('[bbs]\nnodes = 4\nlogon = []\n[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = "127.0.0.1:%d"\n'
            % (tport, wport))
environ = dict(os.environ, NO_COLOR="1")
environ.pop("KESTROVE_LOG", None)
for name, level, password in (("Sysop", "99", "sysop-pass1"), ("Bob", "50", "secret99")):
    subprocess.run([exe, "user", "add", name, level, "-d", folder], input=password + "\n", text=True,
                   capture_output=True, env=environ, check=True)
server = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=environ)
try:
    wait_listening(tport)
    wait_listening(wport)
    r, _ = request(wport, "POST", "/admin/login", body="alias=Sysop&password=sysop-pass1")
    cookie = r.getheader("Set-Cookie").split(";")[0]

    # 1. Ten rooms polled at 1 Hz, a caller talking in the first.
    bob = Caller(tport)
    bob.log_on_to_room("Bob", "Room0")
    stop = threading.Event()
    for i in range(10):
        request(wport, "GET", "/admin/chat/room?r=Room%d" % i, cookie)
    pollers = [Poller(wport, cookie, lambda p, i=i: "/admin/chat/poll?r=Room%d&since=%d" % (i, p.since), stop)
               for i in range(10)]
    for p in pollers:
        p.start()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        bob.send(b"a line from the terminal %d\r" % random.randrange(1000))
        time.sleep(0.5)
    stop.set()
    for p in pollers:
        p.join()
    times = [t for p in pollers for t in p.times]
    idle = [b for p in pollers for b in p.idle_bytes]
    print("chat poll, 10 rooms at 1 Hz: %d polls, p50 %.2f ms, p99 %.2f ms; idle poll %d bytes"
          % (len(times), pct(times, 50), pct(times, 99), pct(idle, 50)))

    # 2. Echo at the caller, without and with 5 spy pages on its node, in
    # turns, so that the machine's other load falls on both alike.
    bob.echo_times(50)  # warm up
    stop, gate = threading.Event(), threading.Event()
    spies = [Poller(wport, cookie, lambda p: "/admin/spy/screen?node=1", stop, gate) for _ in range(5)]
    for p in spies:
        p.start()
    alone, watched = [], []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        gate.clear()
        time.sleep(0.2)  # polls under way finish
        turn = time.monotonic() + 2
        while time.monotonic() < turn:
            alone += bob.echo_times(50)
        gate.set()
        turn = time.monotonic() + 2
        while time.monotonic() < turn:
            watched += bob.echo_times(50)
    stop.set()
    gate.set()
    for p in spies:
        p.join()
    spy_times = [t for p in spies for t in p.times]
    print("caller echo: alone (%d) p50 %.3f ms p99 %.3f ms; with 5 spy pages (%d, %d polls, p99 %.2f ms) "
          "p50 %.3f ms p99 %.3f ms; ratio p50 %.2f, p99 %.2f"
          % (len(alone), pct(alone, 50), pct(alone, 99), len(watched), len(spy_times), pct(spy_times, 99), pct(watched, 50),
             pct(watched, 99), pct(watched, 50) / pct(alone, 50), pct(watched, 99) / pct(alone, 99)))
    bob.s.close()
finally:
    server.terminate()
    server.wait(timeout=20)

# 3. Statistics over 1,000,000 calls, beside the sqlite3 shell.
db_path = os.path.join(folder, "data", "kestrove.db")
con = sqlite3.connect(db_path)
now = int(time.time())
rng = random.Random(7)
con.executemany("INSERT INTO callers (user, alias, location, node, conn, time, peer) "
                "VALUES (?, 'Bob', 'Town', ?, 'Telnet', ?, '10.0.0.1')",
                ((2, rng.randrange(1, 5), now - rng.randrange(0, 365 * 86400)) for _ in range(1_000_000)))
# What the server keeps as calls are made: the per-day and per-node counts.
con.execute("DELETE FROM stats_node")
con.execute("INSERT INTO stats_node (day, node, calls) SELECT CAST(strftime('%Y%m%d', time, 'unixepoch', "
            "'localtime') AS INTEGER), node, COUNT(*) FROM callers GROUP BY 1, 2")
con.execute("INSERT INTO stats_daily (day, calls) SELECT CAST(strftime('%Y%m%d', time, 'unixepoch', 'localtime') "
            "AS INTEGER), COUNT(*) FROM callers GROUP BY 1 ON CONFLICT(day) DO UPDATE SET calls = excluded.calls")
con.execute("UPDATE stats_total SET calls = 1000000")
con.commit()
con.close()
today = int(time.strftime("%Y%m%d"))
first = int(time.strftime("%Y%m%d", time.localtime(now - 29 * 86400)))
cols = "calls, new_users, posts, emails, uploads, upload_bytes, downloads, download_bytes, minutes"
sql = ("SELECT %s FROM stats_daily WHERE day=%d;\n"
       "SELECT since, %s FROM stats_total WHERE id=1;\n"
       "SELECT node, SUM(CASE WHEN day=%d THEN calls ELSE 0 END), SUM(calls) FROM stats_node GROUP BY node "
       "ORDER BY node;\n"
       "SELECT day, %s FROM stats_daily WHERE day >= %d AND day <= %d;\n"
       "SELECT CAST(strftime('%%H', time, 'unixepoch', 'localtime') AS INTEGER), CAST(strftime('%%w', time, "
       "'unixepoch', 'localtime') AS INTEGER), COUNT(*) FROM callers GROUP BY 1, 2;\n"
       % (cols, today, cols, today, cols, first, today))
server = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=environ)
try:
    wait_listening(wport)
    r, _ = request(wport, "POST", "/admin/login", body="alias=Sysop&password=sysop-pass1")
    cookie = r.getheader("Set-Cookie").split(";")[0]
    page = []
    for _ in range(6):
        start = time.perf_counter()
        r, body = request(wport, "GET", "/admin/stats", cookie)
        page.append(time.perf_counter() - start)
        if r.status != 200 or b"<td class=\"num\">100000" not in body:
            sys.exit("the statistics page: %d, no million calls: %r" % (r.status, body[body.find(b"Calls"):][:300]))
finally:
    server.terminate()
    server.wait(timeout=20)
cli = []
for _ in range(6):
    start = time.perf_counter()
    subprocess.run(["sqlite3", db_path], input=sql, text=True, capture_output=True, check=True)
    cli.append(time.perf_counter() - start)
p, c = sorted(page[1:])[2], sorted(cli[1:])[2]
print("statistics over 1,000,000 calls: page %.0f ms, sqlite3 shell %.0f ms, ratio %.2f" % (p * 1000, c * 1000, p / c))
subprocess.run(["rm", "-rf", folder])
