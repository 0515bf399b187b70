#!/usr/bin/env python3
"""A toss into a big area killed with SIGKILL part-way: after the next toss
every message of the packets is stored exactly once, and the kept counts
(the area's live total and its rows by number range, the addressee's mail
counts and its mail by date) equal a full count made here through sqlite3. `kestrove ftn toss` is the toss a poll runs.
Usage: test_msgbase_crash.py KESTROVE_EXE"""

import os
import shutil
import signal
import sqlite3
import struct
import subprocess
import time

from e2e_common import EXE, add_user, check, env, failures, finish, temp_folder

BIG = 20000
MORE = 20000
# Every tenth message of a packet is a netmail to this member.
READER = "Mail Reader"


def packet(first, n):
    """A type 2+ packet from 2:250/1 of n messages, each with its own
    Message-ID: echomail in TEST, and every tenth a netmail to READER."""
    now = time.localtime()
    out = bytearray(struct.pack("<12H", 1, 100, now.tm_year, now.tm_mon - 1, now.tm_mday, now.tm_hour,
                                now.tm_min, now.tm_sec, 0, 2, 250, 250))
    out += bytes([0xFE, 0]) + b"\0" * 8
    out += struct.pack("<HHH", 2, 2, 0) + struct.pack(">H", 0x0100) + bytes([0, 0])
    out += struct.pack("<HHHHH", 0x0001, 2, 2, 0, 0) + b"\0" * 4
    date = time.strftime("%d %b %y  %H:%M:%S", now).encode()
    for i in range(first, first + n):
        netmail = i % 10 == 5
        if netmail:
            text = ("\x01INTL 2:250/100 2:250/1\r\x01MSGID: 2:250/1 %08x\r\x01TZUTC: 0000\r"
                    "Mail %d.\r" % (0x10000000 + i, i))
        else:
            text = ("AREA:TEST\r\x01MSGID: 2:250/1 %08x\r\x01TZUTC: 0000\r"
                    "Message %d.\r--- e2e\r * Origin: e2e (2:250/1)\rSEEN-BY: 250/1 100\r\x01PATH: 250/1\r"
                    % (0x10000000 + i, i))
        out += struct.pack("<7H", 2, 1, 100, 250, 250, 0, 0) + date + b"\0"
        out += (READER if netmail else "All").encode() + b"\0" + b"Ann Sender\0"
        out += ("Subject %d" % i).encode() + b"\0" + text.encode() + b"\0"
    out += b"\0\0"
    return bytes(out)


def echoes(n):
    """How many of a packet's first n messages are echomail."""
    return sum(1 for i in range(n) if i % 10 != 5)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def rows(db, sql):
    con = sqlite3.connect(db, timeout=30)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def main():
    home = temp_folder("kestrove-e2e-msgcrash-")
    write(os.path.join(home, "kestrove.toml"), '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n')
    write(os.path.join(home, "areas.toml"),
          '[[group]]\nname = "Fido"\n\n[[group.area]]\ncode = "FTEST"\nname = "Test"\n'
          'ftn_network = "fidonet"\nftn_tag = "TEST"\n')
    write(os.path.join(home, "ftn.toml"),
          'system_name = "K"\nsysop = "S"\norigin = "K"\ninbound = "%s/in"\nsecure_inbound = "%s/secure"\n'
          'outbound = "%s/outbound"\ntemp = "%s/temp"\n'
          '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
          '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\n' % (home, home, home, home))
    quiet = env(("KESTROVE_LOG",), NO_COLOR="1")
    db = os.path.join(home, "data", "kestrove.db")
    inbound = os.path.join(home, "in")
    os.makedirs(inbound, exist_ok=True)
    add_user(home, READER, environ=quiet)

    def toss():
        return subprocess.Popen([EXE, "ftn", "toss", "-d", home], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=quiet)

    # The big area, tossed whole.
    with open(os.path.join(inbound, "00000001.pkt"), "wb") as f:
        f.write(packet(0, BIG))
    p = toss()
    out, _ = p.communicate(timeout=240)
    check(p.returncode == 0, "the first toss: %r" % out[-500:])
    check(rows(db, "SELECT COUNT(*) FROM msgs WHERE area='FTEST'") == [(echoes(BIG),)], "the big area stored")
    check(rows(db, "SELECT COUNT(*) FROM msgs WHERE area='MAIL'") == [(BIG - echoes(BIG),)], "the netmail stored")

    # The second packet's toss, killed once some of it is stored.
    with open(os.path.join(inbound, "00000002.pkt"), "wb") as f:
        f.write(packet(BIG, MORE))
    p = toss()
    end = time.monotonic() + 120
    stored = BIG
    while time.monotonic() < end and p.poll() is None:
        stored = rows(db, "SELECT COUNT(*) FROM msgs")[0][0]
        if stored > BIG:
            break
    killed = p.poll() is None
    p.send_signal(signal.SIGKILL)
    p.communicate(timeout=30)
    check(killed, "the toss was killed part-way (%d stored)" % stored)

    def kept_match(when):
        full = rows(db, "SELECT COUNT(*) FROM msgs WHERE upper(area)='FTEST' AND deleted=0")[0][0]
        kept = rows(db, "SELECT live FROM msg_areas WHERE area='FTEST'")
        check(kept == [(full,)], "%s: kept %r, counted %d" % (when, kept, full))
        # Each row of the counts by number range (blocks of 16 numbers up
        # to spans of 2^20) against a count of its messages.
        for level in range(1, 6):
            shift = 4 * level
            kept_rows = rows(db, "SELECT idx, live FROM msg_counts WHERE area='FTEST' AND level=%d AND live<>0 "
                                 "ORDER BY idx" % level)
            counted = rows(db, "SELECT max(num, 0) >> %d, COUNT(*) FROM msgs WHERE upper(area)='FTEST' AND "
                               "deleted=0 GROUP BY 1 ORDER BY 1" % shift)
            check(kept_rows == counted, "%s: level %d rows %r, counted %r" % (when, level, kept_rows[:5], counted[:5]))
        # The live messages below a number: at each level the rows before
        # its own in the same row above, and its own block counted.
        for num in (1, 257, 10000, 25000, 70000):
            below = 0
            for level in range(1, 6):
                k = num >> (4 * level)
                below += rows(db, "SELECT COALESCE(SUM(live), 0) FROM msg_counts WHERE area='FTEST' AND level=%d "
                                  "AND idx >= %d AND idx < %d" % (level, (k >> 4) << 4, k))[0][0]
            below += rows(db, "SELECT COUNT(*) FROM msgs WHERE area='FTEST' AND deleted=0 AND num>=%d AND num<%d"
                              % ((num >> 4) << 4 if num >= 16 else -(1 << 62), num))[0][0]
            want = rows(db, "SELECT COUNT(*) FROM msgs WHERE area='FTEST' AND deleted=0 AND num<%d" % num)[0][0]
            check(below == want, "%s: below %d the counts say %d, counted %d" % (when, num, below, want))
        # The member's mail: its live and unread counts, and its mail by date.
        live_mail = "FROM msgs WHERE upper(area)='MAIL' AND deleted=0 AND to_user<>0"
        kept = rows(db, "SELECT to_user, live, unread FROM mail_counts WHERE live<>0 OR unread<>0 ORDER BY 1")
        counted = rows(db, "SELECT to_user, COUNT(*), SUM(read=0) %s GROUP BY 1 ORDER BY 1" % live_mail)
        check(kept == counted and len(counted) == 1, "%s: mail counts %r, counted %r" % (when, kept, counted))
        kept = rows(db, "SELECT to_user, slot, live FROM mail_tally WHERE level=0 AND live<>0 ORDER BY 1, 2")
        counted = rows(db, "SELECT to_user, date, COUNT(*) %s GROUP BY 1, 2 ORDER BY 1, 2" % live_mail)
        check(kept == counted, "%s: mail by date %r, counted %r" % (when, kept[:5], counted[:5]))

    kept_match("after the kill")
    # The next toss takes the packet again: nothing lost, nothing twice.
    for left in os.listdir(inbound):
        if left.lower().endswith((".bad", ".pk_", ".tmp")):
            os.rename(os.path.join(inbound, left), os.path.join(inbound, "00000003.pkt"))
    if not os.listdir(inbound):
        with open(os.path.join(inbound, "00000003.pkt"), "wb") as f:
            f.write(packet(BIG, MORE))
    p = toss()
    out, _ = p.communicate(timeout=240)
    check(p.returncode == 0, "the toss after the kill: %r" % out[-500:])
    for area, want in (("FTEST", echoes(BIG + MORE)), ("MAIL", BIG + MORE - echoes(BIG + MORE))):
        total = rows(db, "SELECT COUNT(*), COUNT(DISTINCT msgid) FROM msgs WHERE area='%s'" % area)
        check(total == [(want, want)], "every message of %s once: %r" % (area, total))
    kept_match("after the second toss")
    if not failures:
        shutil.rmtree(home, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
