#!/usr/bin/env python3
"""The sysop's message pages on a big base: the web search over 100,000
messages beside the same statement in the sqlite3 command-line shell, and a
bulk mail to 10,000 users from the web page beside the shell inserting those
10,000 rows in one transaction; the ratios of the two. Meanwhile a telnet
caller at the login prompt types one key at a time, and the time until each
key's echo is measured (p50, p99, max), before and during the bulk mail.
Run by hand:

    bench/msg_admin.py build/src/kestrove [RUNS]
"""

import os
import re
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from benchlib import free_port, wait_listening, quiet_env

exe = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
MESSAGES = 100_000
USERS = 10_000
WORD = "lighthouse"
SEARCH_SQL = ("SELECT id, area, num, from_name, from_user, to_name, to_user, subject, date, tz, body, reply_to, msgid, "
              "reply_msgid, origin, from_net, to_net, private, read, deleted, extra FROM msgs WHERE deleted=0 AND "
              "(subject LIKE '%{0}%' OR body LIKE '%{0}%' OR from_name LIKE '%{0}%' OR to_name LIKE '%{0}%') "
              "ORDER BY date DESC, id DESC LIMIT 500")


def build_folder(folder, tport, wport):
    with open(os.path.join(folder, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Bench"\nsysop = "Keeper"\n[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\n'
                'ssh = ""\nweb = "127.0.0.1:%d"\n' % (tport, wport))
    with open(os.path.join(folder, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Echoes"\n')
        for i in range(10):
            f.write('\n[[group.area]]\ncode = "A%d"\nname = "Area %d"\n' % (i, i))
    for name, level in (("Keeper", "99"), ("Member", "50")):
        subprocess.run([exe, "user", "add", name, level, "-d", folder], input="secret99\n", text=True,
                       env=quiet_env(), check=True, capture_output=True)
    db = os.path.join(folder, "data", "kestrove.db")
    con = sqlite3.connect(db)
    body = ""
    while len(body) < 1000:
        body += "A line of an ordinary message body, as people write them.\r\n"
    # One message in a thousand names the word, spread over the dates.
    con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
                "INSERT INTO msgs (area, num, from_name, from_user, to_name, to_user, subject, date, tz, body, "
                "reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, extra, imported, "
                "ftn_exported, qwk_exported) SELECT 'A' || (i % 10), i / 10 + 1, 'Writer ' || (i % 97), 0, 'All', 0, "
                "CASE WHEN i % 1000 = 0 THEN 'The ' || ? || ' ' || i ELSE 'Subject number ' || i END, "
                "1600000000 + i * 60, 0, ?, 0, '<' || i || '>', '', 'local', '', '', 0, 0, 0, '', 0, 0, 0 FROM n",
                (MESSAGES, WORD, body))
    cols = [r[1] for r in con.execute("PRAGMA table_info(users)") if r[1] != "id"]
    picked = ", ".join("'Bulk' || i" if c == "alias" else c for c in cols)
    con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) INSERT INTO users (%s) "
                "SELECT %s FROM n, users WHERE users.alias = 'Member'" % (", ".join(cols), picked), (USERS - 1,))
    con.commit()
    con.close()
    return db


def cli_timed(db, script):
    """Wall time of the shell running the script, minus an empty run's."""
    def run(text):
        t = time.perf_counter()
        subprocess.run(["sqlite3", db], input=text, text=True, capture_output=True, check=True)
        return time.perf_counter() - t
    empty = min(run("SELECT 1;\n") for _ in range(3))
    return run(script) - empty


class Echo:
    """A telnet caller at the login prompt: one key at a time, and the time
    until the server echoes it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.seen = b""
        self.wait(b"login: ")

    def read(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("hung up")
        if b"\x1b[6n" in chunk:
            self.sock.sendall(b"\x1b[24;80R")
        # Refuse every telnet option the server offers; keep the text.
        out = bytearray()
        i = 0
        while i < len(chunk):
            if chunk[i] == 255 and i + 2 < len(chunk) and chunk[i + 1] in (251, 252, 253, 254):
                i += 3
            else:
                out.append(chunk[i])
                i += 1
        self.seen += bytes(out)

    def wait(self, text):
        # The login prompt capitalises a name's first letter.
        while text not in self.seen.lower():
            self.read()
        at = self.seen.lower().index(text)
        self.seen = self.seen[at + len(text):]

    def key(self):
        t = time.perf_counter()
        self.sock.sendall(b"a")
        self.wait(b"a")
        took = time.perf_counter() - t
        self.sock.sendall(b"\b")
        self.wait(b"\b \b")
        return took


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))] * 1000.0


def main():
    folder = tempfile.mkdtemp(prefix="kestrove-bench-msgadmin-")
    tport, wport = free_port(), free_port()
    db = build_folder(folder, tport, wport)
    server = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=quiet_env())
    try:
        wait_listening(tport)
        wait_listening(wport)
        jar = urllib.request.HTTPCookieProcessor()
        web = urllib.request.build_opener(jar)
        base = "http://127.0.0.1:%d" % wport
        # The forms' origin, as a browser sends it: the site refuses a post without one.
        web.addheaders = [("Origin", base)]
        web.open(base + "/admin/login",
                 urllib.parse.urlencode({"alias": "Keeper", "password": "secret99"}).encode()).read()

        # The search.
        ours = []
        for _ in range(runs):
            t = time.perf_counter()
            page = web.open(base + "/admin/messages/search?q=" + WORD).read().decode()
            ours.append(time.perf_counter() - t)
        found = re.search(r"(\d+) found", page)
        theirs = [cli_timed(db, SEARCH_SQL.format(WORD) + ";\n") for _ in range(runs)]
        print("search over %d messages (%s hits): web page %.1f ms, sqlite3 shell %.1f ms, ratio %.2f" % (
            MESSAGES, found.group(1) if found else "?", statistics.median(ours) * 1000,
            statistics.median(theirs) * 1000, statistics.median(ours) / max(1e-9, statistics.median(theirs))))

        # The echo before, then during the bulk mail.
        caller = Echo(tport)
        quiet = [caller.key() for _ in range(200)]
        during = []
        done = threading.Event()
        result = {}

        def send():
            t = time.perf_counter()
            page = web.open(base + "/admin/bulkmail", urllib.parse.urlencode(
                {"ars": "", "subject": "Bench news", "body": "Hello from the bench."}).encode()).read().decode()
            result["seconds"] = time.perf_counter() - t
            result["note"] = re.search(r'<p class="(?:ok|bad)">([^<]*)</p>', page)
            done.set()

        threading.Thread(target=send).start()
        while not done.is_set():
            during.append(caller.key())
        note = result["note"].group(1) if result["note"] else "?"
        rows = USERS
        insert = ("BEGIN;\nWITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%d) INSERT INTO msgs "
                  "(area, num, from_name, from_user, to_name, to_user, subject, date, tz, body, reply_to, msgid, "
                  "reply_msgid, origin, from_net, to_net, private, read, deleted, extra, imported, ftn_exported, "
                  "qwk_exported) SELECT 'MAIL', 1000000 + i, 'Keeper', 1, 'Bulk' || i, i, 'Shell news', "
                  "1700000000, 0, 'Hello from the bench.', 0, '<shell.' || i || '>', '', 'local', '', '', 1, 0, 0, "
                  "'', 0, 0, 0 FROM n;\nROLLBACK;\n" % rows)
        shell = statistics.median(cli_timed(db, insert) for _ in range(3))
        print("bulk mail to %d users (%s): web %.1f ms, sqlite3 shell inserting %d rows in one transaction %.1f ms, "
              "ratio %.2f" % (rows, note, result["seconds"] * 1000, rows, shell * 1000,
                              result["seconds"] / max(1e-9, shell)))
        print("telnet echo at the login prompt: idle p50 %.2f ms p99 %.2f ms max %.2f ms (%d keys); during the "
              "bulk mail p50 %.2f ms p99 %.2f ms max %.2f ms (%d keys)" % (
                  pct(quiet, 50), pct(quiet, 99), max(quiet) * 1000, len(quiet), pct(during, 50), pct(during, 99),
                  max(during) * 1000 if during else 0, len(during)))
    finally:
        server.terminate()
        server.wait(timeout=60)
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
