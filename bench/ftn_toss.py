#!/usr/bin/env python3
"""A toss of one packet of MESSAGES echomail messages (each with its own
Message-ID, dated now, a few lines of text) into one area: `kestrove ftn
toss` into the message base, beside Debian's crashmail tossing the same
packet into its own *.MSG area and into its own JAM area (its duplicate file
on, as ours always checks). Each run starts from empty areas: ours from a
copy of a fresh database, crashmail from empty folders and no duplicate
file. The three run in turn, PAIRS rounds; prints the medians of wall and
CPU time, the ratios (crashmail time / ours: above 1 we are faster) and the
load average before each round. Run by hand with Debian's python3:

    bench/ftn_toss.py build/src/kestrove [MESSAGES] [PAIRS]
"""

import glob
import os
import resource
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from benchlib import load_average, quiet_env

exe = os.path.abspath(sys.argv[1])
n_msgs = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
CRASHMAIL = "/usr/bin/crashmail"


def packet():
    """A type 2+ packet from 2:250/1 to 2:250/100."""
    now = time.localtime()
    out = bytearray(struct.pack("<12H", 1, 100, now.tm_year, now.tm_mon - 1, now.tm_mday, now.tm_hour,
                                now.tm_min, now.tm_sec, 0, 2, 250, 250))
    out += bytes([0xFE, 0]) + b"\0" * 8
    out += struct.pack("<HHH", 2, 2, 0) + struct.pack(">H", 0x0100) + bytes([0, 0])
    out += struct.pack("<HHHHH", 0x0001, 2, 2, 0, 0) + b"\0" * 4
    assert len(out) == 58
    date = time.strftime("%d %b %y  %H:%M:%S", now).encode()
    for i in range(n_msgs):
        text = ("AREA:TEST\r\x01MSGID: 2:250/1 %08x\r\x01TZUTC: 0000\r"
                "Message number %d of the bench.\rA second line, a little longer than the first one.\r"
                "And a third.\r--- bench\r * Origin: bench (2:250/1)\rSEEN-BY: 250/1 100\r\x01PATH: 250/1\r"
                % (0x10000000 + i, i))
        out += struct.pack("<7H", 2, 1, 100, 250, 250, 0, 0) + date + b"\0"
        out += b"All\0" + b"Ann Sender\0" + ("Subject %d" % i).encode() + b"\0" + text.encode() + b"\0"
    out += b"\0\0"
    return bytes(out)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def timed(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True, env=quiet_env())
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode != 0:
        sys.exit("%s failed: %s %s" % (cmd[0], p.stdout, p.stderr))
    return wall, (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)


def main():
    if not os.access(CRASHMAIL, os.X_OK):
        sys.exit("crashmail is not installed (apt install crashmail)")
    root = tempfile.mkdtemp(prefix="kestrove-bench-toss-")
    try:
        pkt = packet()
        home = os.path.join(root, "bbs")
        write(os.path.join(home, "kestrove.toml"), '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n')
        write(os.path.join(home, "areas.toml"),
              '[[group]]\nname = "Fido"\n\n[[group.area]]\ncode = "FTEST"\nname = "Test"\n'
              'ftn_network = "fidonet"\nftn_tag = "TEST"\n')
        write(os.path.join(home, "ftn.toml"),
              'system_name = "K"\nsysop = "S"\norigin = "K"\ninbound = "%s/in"\nsecure_inbound = "%s/secure"\n'
              'outbound = "%s/outbound"\ntemp = "%s/temp"\n'
              '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
              '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\n' % (home, home, home, home))
        subprocess.run([exe, "check", "-d", home], capture_output=True, env=quiet_env(), check=True)
        db = os.path.join(home, "data", "kestrove.db")
        fresh = os.path.join(root, "fresh.db")
        shutil.copy(db, fresh)

        def ours():
            for f in glob.glob(db + "*"):
                os.unlink(f)
            shutil.copy(fresh, db)
            os.makedirs(os.path.join(home, "in"), exist_ok=True)
            with open(os.path.join(home, "in", "0000beef.pkt"), "wb") as f:
                f.write(pkt)
            r = timed([exe, "ftn", "toss", "-d", home])
            with sqlite3.connect(db) as c:
                got = c.execute("SELECT count(*) FROM msgs WHERE area='FTEST'").fetchone()[0]
            if got != n_msgs:
                sys.exit("kestrove stored %d of %d" % (got, n_msgs))
            return r

        def crashmail(kind):
            d = os.path.join(root, "cm-" + kind)
            shutil.rmtree(d, ignore_errors=True)
            for sub in ("in", "out", "tmp", "area", "bad", "net"):
                os.makedirs(os.path.join(d, sub))
            area = os.path.join(d, "area") + ("/test" if kind == "JAM" else "")
            write(os.path.join(d, "cm.prefs"),
                  'SYSOP "S"\nLOGFILE "%(d)s/cm.log"\nLOGLEVEL 1\nDUPEFILE "%(d)s/dupes" %(n)d\nDUPEMODE KILL\n'
                  'INBOUND "%(d)s/in"\nOUTBOUND "%(d)s/out"\nTEMPDIR "%(d)s/tmp"\nCREATEPKTDIR "%(d)s/tmp"\n'
                  'PACKETDIR "%(d)s/out"\nSTATSFILE "%(d)s/stats"\nNOROUTE\n'
                  'AKA 2:250/100\nDOMAIN "FidoNet"\nNODE 2:250/1 "" ""\n'
                  'NETMAIL "NETMAIL" 2:250/100 MSG "%(d)s/net"\nAREA "BAD" 2:250/100 MSG "%(d)s/bad"\n'
                  'AREA "TEST" 2:250/100 %(k)s "%(a)s"\nEXPORT 2:250/1\n' % {"d": d, "n": 2 * n_msgs, "k": kind, "a": area})
            with open(os.path.join(d, "in", "0000beef.pkt"), "wb") as f:
                f.write(pkt)
            r = timed([CRASHMAIL, "SETTINGS", os.path.join(d, "cm.prefs"), "TOSS"])
            if kind == "MSG":
                got = len(glob.glob(os.path.join(d, "area", "*.msg")))
            else:
                got = os.path.getsize(area + ".jdx") // 8
            if got != n_msgs:
                sys.exit("crashmail (%s) stored %d of %d" % (kind, got, n_msgs))
            return r

        runs = {"ours": [], "MSG": [], "JAM": []}
        loads = []
        for _ in range(pairs):
            loads.append(load_average())
            runs["ours"].append(ours())
            runs["JAM"].append(crashmail("JAM"))
            runs["MSG"].append(crashmail("MSG"))
        med = statistics.median
        o_wall, o_cpu = med(r[0] for r in runs["ours"]), med(r[1] for r in runs["ours"])
        print("toss of %d echomail messages, medians of %d rounds, load average %s"
              % (n_msgs, pairs, " ".join(loads)))
        print("  kestrove ftn toss:   %.2f s wall, %.2f s CPU" % (o_wall, o_cpu))
        for kind in ("JAM", "MSG"):
            w = sorted(t[0] / o[0] for o, t in zip(runs["ours"], runs[kind]))
            c = sorted(t[1] / o[1] for o, t in zip(runs["ours"], runs[kind]))
            print("  crashmail into %s:  %.2f s wall, %.2f s CPU | ratio wall %.2f (%.2f to %.2f), CPU %.2f"
                  % (kind, med(r[0] for r in runs[kind]), med(r[1] for r in runs[kind]), med(w), w[0], w[-1],
                     med(c)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
