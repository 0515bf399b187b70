#!/usr/bin/env python3
"""The scan back out of MESSAGES echomail messages written here, not yet
sent: `kestrove ftn scan` packing them for the link, beside Debian's
crashmail exporting the same messages from its own *.MSG area (crashmail
SCAN). Both sides start from the same packet tossed in once (its messages
carry no SEEN-BY, as mail written here), then made local and unsent: ours
by flagging the rows as written here and not exported, crashmail's by
setting Local and clearing Sent on each *.MSG file. Every round restores
that state and empties the outbound. The two run in turn, PAIRS rounds;
prints the medians of wall and CPU time, the ratios (crashmail time / ours:
above 1 we are faster) and the load average before each round. Run by hand
with Debian's python3:

    bench/ftn_scan.py build/src/kestrove [MESSAGES] [PAIRS]

(crashmail's JAM areas are left out: Debian's crashmail fails to read back
messages of a JAM area it has just tossed, so its export of them is no
measure.)
"""

import glob
import os
import shutil
import sqlite3
import statistics
import struct
import sys
import tempfile

from benchlib import CRASHMAIL, alternate, crashmail_folder, ftn_home, ftn_packet, timed

exe = os.path.abspath(sys.argv[1])
n_msgs = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 5

# *.MSG attribute bits
LOCAL, SENT = 0x0100, 0x0008


def exported_in(folder):
    """Echomail messages in the packets under folder."""
    n = 0
    for p in glob.glob(os.path.join(folder, "**", "*"), recursive=True):
        if os.path.isfile(p):
            with open(p, "rb") as f:
                n += f.read().count(b"AREA:TEST\r")
    return n


def main():
    if not os.access(CRASHMAIL, os.X_OK):
        sys.exit("crashmail is not installed (apt install crashmail)")
    root = tempfile.mkdtemp(prefix="kestrove-bench-scan-")
    try:
        pkt = ftn_packet(n_msgs, seen_by=False)

        home = os.path.join(root, "bbs")
        db = ftn_home(exe, home, export=True)
        os.makedirs(os.path.join(home, "in"), exist_ok=True)
        with open(os.path.join(home, "in", "0000beef.pkt"), "wb") as f:
            f.write(pkt)
        timed([exe, "ftn", "toss", "-d", home])
        with sqlite3.connect(db) as c:
            c.execute("UPDATE msgs SET origin='local', ftn_exported=0 WHERE area='FTEST'")
            if c.execute("SELECT count(*) FROM msgs WHERE area='FTEST'").fetchone()[0] != n_msgs:
                sys.exit("kestrove did not store the packet")
        with sqlite3.connect(db) as c:
            c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        ready_db = os.path.join(root, "ready.db")
        shutil.copy(db, ready_db)
        outbound = os.path.join(home, "outbound")

        d = os.path.join(root, "cm")
        prefs, area = crashmail_folder(d, "MSG", n_msgs)
        with open(os.path.join(d, "in", "0000beef.pkt"), "wb") as f:
            f.write(pkt)
        timed([CRASHMAIL, "SETTINGS", prefs, "TOSS"])
        files = glob.glob(os.path.join(area, "*.msg"))
        if len(files) != n_msgs:
            sys.exit("crashmail stored %d of %d" % (len(files), n_msgs))
        for p in files:
            with open(p, "r+b") as f:
                f.seek(186)
                attr = struct.unpack("<H", f.read(2))[0]
                f.seek(186)
                f.write(struct.pack("<H", (attr | LOCAL) & ~SENT))
        ready_area = os.path.join(root, "cm-ready")
        shutil.copytree(area, ready_area)
        cm_out = os.path.join(d, "out")

        def ours():
            for f in glob.glob(db + "*"):
                os.unlink(f)
            shutil.copy(ready_db, db)
            shutil.rmtree(outbound, ignore_errors=True)
            r = timed([exe, "ftn", "scan", "-d", home])
            with sqlite3.connect(db) as c:
                marked = c.execute("SELECT count(*) FROM msgs WHERE area='FTEST' AND ftn_exported=1").fetchone()[0]
            sent = exported_in(outbound)
            if marked != n_msgs or sent != n_msgs:
                sys.exit("kestrove sent %d and marked %d of %d" % (sent, marked, n_msgs))
            return r

        def crashmail():
            shutil.rmtree(area)
            shutil.copytree(ready_area, area)
            shutil.rmtree(cm_out)
            os.makedirs(cm_out)
            r = timed([CRASHMAIL, "SETTINGS", prefs, "SCAN"])
            sent = exported_in(cm_out)
            if sent != n_msgs:
                sys.exit("crashmail sent %d of %d" % (sent, n_msgs))
            return r

        a, b, loads = alternate(pairs, ours, crashmail)
        med = statistics.median
        print("scan of %d echomail messages, medians of %d rounds, load average %s"
              % (n_msgs, pairs, " ".join(loads)))
        print("  kestrove ftn scan:       %.2f s wall, %.2f s CPU" % (med(r[0] for r in a), med(r[1] for r in a)))
        w = sorted(t[0] / o[0] for o, t in zip(a, b))
        c = sorted(t[1] / o[1] for o, t in zip(a, b))
        print("  crashmail SCAN of *.MSG: %.2f s wall, %.2f s CPU | ratio wall %.2f (%.2f to %.2f), CPU %.2f"
              " (%.2f to %.2f)" % (med(r[0] for r in b), med(r[1] for r in b), med(w), w[0], w[-1], med(c), c[0],
                                   c[-1]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
