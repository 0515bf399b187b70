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
import shutil
import sqlite3
import statistics
import sys
import tempfile

from benchlib import CRASHMAIL, crashmail_folder, ftn_home, ftn_packet, load_average, timed

exe = os.path.abspath(sys.argv[1])
n_msgs = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 5


def main():
    if not os.access(CRASHMAIL, os.X_OK):
        sys.exit("crashmail is not installed (apt install crashmail)")
    root = tempfile.mkdtemp(prefix="kestrove-bench-toss-")
    try:
        pkt = ftn_packet(n_msgs)
        home = os.path.join(root, "bbs")
        db = ftn_home(exe, home)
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
            prefs, area = crashmail_folder(d, kind, n_msgs)
            with open(os.path.join(d, "in", "0000beef.pkt"), "wb") as f:
                f.write(pkt)
            r = timed([CRASHMAIL, "SETTINGS", prefs, "TOSS"])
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
