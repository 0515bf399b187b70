#!/usr/bin/env python3
"""FidoNet mail against Debian's crashmail, the way a sysop's node meets its
hub: packets crashwrite makes are tossed by `kestrove ftn toss` into the
message base with the same texts (echomail into the tagged area, netmail to
the sysop's account); a local reply is packed by `kestrove ftn scan` and
crashmail tosses it on the other side with its REPLY link to the original.
Usage: test_ftn_crashmail.py KESTROVE_EXE"""

import glob
import os
import shutil
import sqlite3
import subprocess

import e2e_common
from e2e_common import (add_user, bbs_folder, check, db_rows, EXE, finish, have_peers)

# The command's own answers first: no ftn.toml, then a wrong subcommand.
bare = bbs_folder("kestrove-e2e-ftncmd-", '[servers]\ntelnet = ""\n')
for args, status, err in ((["ftn"], 1, "no ftn.toml"), (["ftn", "toss"], 1, "no ftn.toml")):
    p = subprocess.run([EXE] + args + ["-d", bare], capture_output=True, text=True, timeout=60)
    check(p.returncode == status and err in p.stderr, "%s: %s %r" % (args, p.returncode, p.stderr))
with open(os.path.join(bare, "ftn.toml"), "w") as f:
    f.write('system_name = "K"\nsysop = "K"\norigin = "K"\ninbound = "in"\nsecure_inbound = "sec"\n'
            'outbound = "out"\ntemp = "temp"\n[[network]]\nname = "fidonet"\naddress = "2:250/1"\n')
for args in (["ftn"], ["ftn", "Toss"], ["ftn", "frob"]):
    p = subprocess.run([EXE] + args + ["-d", bare], capture_output=True, text=True, timeout=60)
    check(p.returncode == 2 and "kestrove ftn toss|scan|poll" in p.stderr, "%s: %r" % (args, p.stderr))
p = subprocess.run([EXE, "ftn", "toss", "-d", bare], capture_output=True, text=True, timeout=60)
check(p.returncode == 0 and p.stdout == "tossed 0 echomail, 0 netmail, 0 dupes, 0 too old, bad areas []\n",
      "a toss with nothing inbound: %r %r" % (p.stdout, p.stderr))
check(all(os.path.isdir(os.path.join(bare, d)) for d in ("in", "sec", "out", "temp")), "the folders are made")

if not have_peers("tossing with crashmail", "crashmail", "crashwrite"):
    finish()

# We are 2:250/1; crashmail is our hub 2:250/100.
folder = bbs_folder("kestrove-e2e-crash-", '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n[bbs]\nsysop = "Kim"\n')
k = os.path.join(folder, "ftn")
c = os.path.join(folder, "crash")
for sub in ("in", "secure", "outbound", "temp"):
    os.makedirs(os.path.join(k, sub))
for sub in ("in", "out", "tmp", "msg/TEST", "msg/NET", "msg/BAD", "cw"):
    os.makedirs(os.path.join(c, sub))

with open(os.path.join(folder, "areas.toml"), "w") as f:
    f.write('[[group]]\nname = "Fido"\n[[group.area]]\ncode = "FTEST"\nname = "Test echo"\n'
            'ftn_network = "fidonet"\nftn_tag = "TEST"\n')
with open(os.path.join(folder, "ftn.toml"), "w") as f:
    f.write('system_name = "Kestrove e2e"\nsysop = "Kim"\norigin = "Kestrove e2e"\n'
            'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
            'listen = ""\n[[network]]\nname = "fidonet"\naddress = "2:250/1"\n'
            '[[link]]\nnetwork = "fidonet"\naddress = "2:250/100"\nareas = ["TEST"]\n' % (k, k, k, k))
with open(os.path.join(c, "cm.prefs"), "w") as f:
    f.write('SYSOP "Hub Sysop"\nLOGFILE "{c}/cm.log"\nLOGLEVEL 3\nDUPEFILE "{c}/dupes" 200\nDUPEMODE IGNORE\n'
            'INBOUND "{c}/in"\nOUTBOUND "{c}/out"\nTEMPDIR "{c}/tmp"\nCREATEPKTDIR "{c}/tmp"\n'
            'PACKETDIR "{c}/out"\nSTATSFILE "{c}/stats"\nIMPORTSEENBY\nNOROUTE\nIMPORTEMPTYNETMAIL\n'
            'AKA 2:250/100\nDOMAIN "FidoNet"\nNODE 2:250/1 "" ""\n'
            'NETMAIL "NETMAIL" 2:250/100 MSG "{c}/msg/NET"\nAREA "BAD" 2:250/100 MSG "{c}/msg/BAD"\n'
            'AREA "TEST" 2:250/100 MSG "{c}/msg/TEST"\nEXPORT 2:250/1\n'.format(c=c))

add_user(folder, "Kim", "99")


def kestrove(*args):
    return subprocess.run([EXE] + list(args) + ["-d", folder], capture_output=True, text=True, timeout=60,
                          env=e2e_common.env(NO_COLOR="1"))


def crashwrite(echomail, subject, text):
    with open(os.path.join(c, "text.txt"), "wb") as f:
        f.write(text)
    args = ["crashwrite", "DIR", os.path.join(c, "cw"), "FROMNAME", "Joe Sender", "FROMADDR", "2:250/100",
            "TONAME", "Kim" if not echomail else "All", "TOADDR", "2:250/1", "SUBJECT", subject,
            "TEXT", os.path.join(c, "text.txt")]
    if echomail:
        args += ["AREA", "TEST", "ORIGIN", "Crash Hub"]
    p = subprocess.run(args, capture_output=True, text=True, timeout=60)
    check(p.returncode == 0, "crashwrite: %s %s" % (p.stdout, p.stderr))
    pkts = sorted(glob.glob(os.path.join(c, "cw", "*.pkt")))
    check(len(pkts) == 1, "crashwrite wrote a packet: %s" % pkts)
    kept = os.path.join(c, "%s.kept" % subject.replace(" ", "_"))
    shutil.copy(pkts[0], kept)
    shutil.move(pkts[0], os.path.join(k, "in", "%08x.pkt" % (0x1000 + len(os.listdir(os.path.join(k, "in"))))))
    return kept


# ---- crashmail's packets tossed here -------------------------------------
first = crashwrite(True, "Hello from the hub", b"Gr\x81\xe1e\r\nSecond line\r\n")
crashwrite(False, "Private to Kim", b"Just for you.\r\n")
p = kestrove("ftn", "toss")
check(p.returncode == 0, "ftn toss: %s %s" % (p.stdout, p.stderr))
check(p.stdout == "tossed 1 echomail, 1 netmail, 0 dupes, 0 too old, bad areas []\n", "toss summary: %r" % p.stdout)
check(os.listdir(os.path.join(k, "in")) == [], "the tossed packets are gone: %s" % os.listdir(os.path.join(k, "in")))

echo = db_rows(folder, "SELECT from_name, to_name, subject, body, msgid, origin, from_net, extra FROM msgs "
                       "WHERE area = 'FTEST'")
check(len(echo) == 1, "one echomail stored: %r" % echo)
if echo:
    frm, to, subj, body, msgid, origin, from_net, extra = echo[0]
    check((frm, to, subj) == ("Joe Sender", "All", "Hello from the hub"), "echomail names: %r" % (echo[0][:3],))
    check(body.startswith("Gr\u00fc\u00dfe\r\nSecond line\r\n"), "echomail text as written: %r" % body)
    check("\r\n * Origin: Crash Hub (2:250/100" in body, "its origin line: %r" % body)
    check(msgid.startswith("2:250/100"), "its MSGID: %r" % msgid)
    check(origin == "ftn:fidonet" and from_net == "2:250/100", "where it came from: %r %r" % (origin, from_net))
    check('"kludges":["MSGID: ' in extra, "the control lines kept: %r" % extra)
    original_msgid = msgid
net = db_rows(folder, "SELECT m.to_name, m.subject, m.body, m.private, u.alias FROM msgs m JOIN users u "
                      "ON u.id = m.to_user WHERE m.area = 'MAIL'")
check(len(net) == 1 and net[0][:2] == ("Kim", "Private to Kim") and net[0][3] == 1 and net[0][4] == "Kim",
      "the netmail reached Kim's mailbox: %r" % net)
check(net and net[0][2].startswith("Just for you."), "netmail text: %r" % net)

# Tossing the same packet again finds the duplicate.
shutil.copy(first, os.path.join(k, "secure", "0000aaaa.pkt"))
p = kestrove("ftn", "toss")
check(p.returncode == 0 and p.stdout == "tossed 0 echomail, 0 netmail, 1 dupes, 0 too old, bad areas []\n",
      "the same packet again: %r" % p.stdout)
check(db_rows(folder, "SELECT count(*) FROM msgs WHERE area = 'FTEST'") == [(1,)], "stored once")

# ---- a local reply goes out and crashmail tosses it ------------------------
con = sqlite3.connect(os.path.join(folder, "data", "kestrove.db"))
with con:
    con.execute("INSERT INTO msgs (area, num, from_name, to_name, subject, date, tz, body, reply_msgid, origin) "
                "VALUES ('FTEST', 100, 'Kim', 'Joe Sender', 'Re: Hello from the hub', 1700000000, 60, "
                "'Thanks, Joe!\r\nSee you.\r\n', ?, 'local')", (original_msgid,))
con.close()
p = kestrove("ftn", "scan")
check(p.returncode == 0 and p.stdout == "scanned 1 echomail, 0 netmail out\n", "ftn scan: %r %r" % (p.stdout, p.stderr))
check(db_rows(folder, "SELECT ftn_exported FROM msgs WHERE num = 100") == [(1,)], "the reply is marked sent")
p = kestrove("ftn", "scan")
check(p.stdout == "scanned 0 echomail, 0 netmail out\n", "nothing is sent twice: %r" % p.stdout)

out = glob.glob(os.path.join(k, "outbound", "*.out"))
check(len(out) == 1, "one packet for the hub: %s" % os.listdir(os.path.join(k, "outbound")))
if out:
    shutil.copy(out[0], os.path.join(c, "in", "0000beef.pkt"))
    t = subprocess.run(["crashmail", "SETTINGS", os.path.join(c, "cm.prefs"), "TOSS"], capture_output=True,
                       text=True, timeout=60)
    check(t.returncode == 0, "crashmail tosses our packet: %s %s" % (t.stdout, t.stderr))
    msgs = sorted(glob.glob(os.path.join(c, "msg", "TEST", "*.msg")))
    check(len(msgs) == 1, "crashmail stored the reply in TEST: %s %s" % (msgs, os.listdir(os.path.join(c, "msg", "BAD"))))
    if msgs:
        raw = open(msgs[0], "rb").read()
        hdr, body = raw[:190], raw[190:].split(b"\0")[0].decode("cp437")
        field = lambda at, w: hdr[at:at + w].split(b"\0")[0].decode("cp437")
        check(field(0, 36) == "Kim" and field(36, 36) == "Joe Sender" and field(72, 72) == "Re: Hello from the hub",
              "the reply's names on the other side: %r" % hdr[:144])
        check("\x01REPLY: " + original_msgid in body, "the reply threads to the original: %r" % body)
        check("\x01MSGID: 2:250/1 " in body and "\x01TZUTC: 0100" in body, "its control lines: %r" % body)
        check("Thanks, Joe!\rSee you.\r" in body, "the reply's text: %r" % body)
        check(" * Origin: Kestrove e2e (2:250/1)" in body, "our origin line: %r" % body)

finish()
