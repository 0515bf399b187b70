#!/usr/bin/env python3
"""Mail from Debian's binkd reaches the areas of a running server by itself:
binkd calls the server with a packet and a bundle (packets crashwrite made),
and the server's mailer polls binkd at its start; after each session the
scheduler's toss writes its "tossed ..." line to the activity log, and the
messages are in their areas. No `ftn toss` is run by hand.
Usage: test_ftn_binkd_toss.py KESTROVE_EXE"""

import glob
import os
import re
import subprocess
import zipfile

import e2e_common
from e2e_common import add_user, bbs_folder, check, db_rows, finish, free_port, require

require("binkd", "crashwrite")

# We are 2:250/100, binkd is 2:250/1; the session password is "secret".
OUR_PORT = free_port()
BINKD_PORT = free_port()

folder = bbs_folder("kestrove-e2e-ftntoss-", '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n[bbs]\nsysop = "Kim"\n'
                    '[maintenance]\nmin_free_mb = 0\n')
k = os.path.join(folder, "ftn")
b = os.path.join(folder, "binkd")
for sub in ("in", "secure", "outbound", "temp"):
    os.makedirs(os.path.join(k, sub))
for sub in ("in", "outbound", "files", "cw"):
    os.makedirs(os.path.join(b, sub))
with open(os.path.join(folder, "areas.toml"), "w") as f:
    f.write('[[group]]\nname = "Fido"\n[[group.area]]\ncode = "FTEST"\nname = "Test echo"\n'
            'ftn_network = "fidonet"\nftn_tag = "TEST"\n')
add_user(folder, "Kim", "99")


def ftn_toml(listen, poll):
    with open(os.path.join(folder, "ftn.toml"), "w") as f:
        f.write((
            'system_name = "Kestrove e2e"\nsysop = "Kim"\norigin = "Kestrove e2e"\n'
            'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
            'listen = "%s"\ntimeout_secs = 30\n'
            '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
            '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\nhost = "127.0.0.1:%d"\n'
            'session_password = "secret"\npoll = %s\nareas = ["TEST"]\n'
        ) % (k, k, k, k, listen, BINKD_PORT, "true" if poll else "false"))


# binkd listens on loopback only.
with open(os.path.join(folder, "binkd.cfg"), "w") as f:
    f.write((
        "domain fidonet %s/outbound 2\naddress 2:250/1@fidonet\n"
        'sysname "Node B"\nsysop "Sysop"\nlocation "Loopback"\nnodeinfo 115200,TCP,BINKP\n'
        "log %s/binkd.log\nloglevel 6\nconlog 0\npid-file %s/binkd.pid\n"
        "inbound %s/in\ninbound-nonsecure %s/in\nlisten 127.0.0.1:%d\n"
        "node 2:250/100@fidonet 127.0.0.1:%d secret\n"
    ) % (b, b, b, b, b, BINKD_PORT, OUR_PORT))
BINKD = ["binkd", os.path.join(folder, "binkd.cfg")]


def binkd_log():
    p = os.path.join(b, "binkd.log")
    return open(p, "rb").read().decode("latin-1") if os.path.exists(p) else ""


serial = [0]
MSGID = re.compile(rb"\x01MSGID: 2:250/1\.0 [0-9a-fA-F]{8}\r")
# The MSGID of each subject, as the packets carry it.
msgids = {}


def packet(subject, echomail):
    """A packet crashwrite makes from binkd's node to ours: one message."""
    serial[0] += 1
    text = os.path.join(b, "cw", "text.txt")
    with open(text, "wb") as f:
        f.write(("Body of %s\r\n" % subject).encode())
    args = ["crashwrite", "DIR", os.path.join(b, "cw"), "FROMNAME", "Joe Sender", "FROMADDR", "2:250/1",
            "TONAME", "All" if echomail else "Kim", "TOADDR", "2:250/100", "SUBJECT", subject, "TEXT", text]
    if echomail:
        args += ["AREA", "TEST", "ORIGIN", "Node B"]
    p = subprocess.run(args, capture_output=True, text=True, timeout=60)
    check(p.returncode == 0, "crashwrite: %s %s" % (p.stdout, p.stderr))
    made = sorted(glob.glob(os.path.join(b, "cw", "*.pkt")))
    check(len(made) == 1, "crashwrite wrote one packet: %s" % made)
    with open(made[0], "rb") as f:
        data = f.read()
    os.remove(made[0])
    # crashwrite's MSGID is the second it ran: two messages written in one
    # second share it, and the toss rightly drops the later one as a dupe.
    # Each message gets a number of its own, of the same width.
    found = MSGID.findall(data)
    check(len(found) == 1, "crashwrite wrote one MSGID: %r" % found)
    msgids[subject] = "2:250/1.0 %08x" % (0x4B500000 + serial[0])
    data = MSGID.sub(b"\x01MSGID: " + msgids[subject].encode() + b"\r", data)
    name = os.path.join(b, "files", "%08x.pkt" % (0xB000 + serial[0]))
    with open(name, "wb") as f:
        f.write(data)
    return name


def offer(*paths):
    """Files for binkd to send to us, deleted once sent."""
    with open(os.path.join(b, "outbound", "00fa0064.flo"), "a") as flo:
        for p in paths:
            flo.write("^%s\n" % p)


def bundle(name, *packets):
    path = os.path.join(b, "files", name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for p in packets:
            z.write(p, os.path.basename(p))
    for p in packets:
        os.remove(p)
    return path


def stored(area):
    return sorted(r[0] for r in db_rows(folder, "SELECT subject FROM msgs WHERE area = '%s'" % area))


def tossed(echomail, netmail):
    return "tossed %d echomail, %d netmail, 0 dupes, 0 too old, bad areas []" % (echomail, netmail)


# ---- binkd calls the running server: a packet and a bundle ----------------
ftn_toml("127.0.0.1:%d" % OUR_PORT, poll=False)
offer(packet("Plain packet echo", True),
      bundle("00fa0064.mo0", packet("Bundled echo", True), packet("Bundled netmail", False)))
server = e2e_common.start_server(folder)
try:
    check(e2e_common.wait_listening(OUR_PORT, 30), "the mailer answers on 127.0.0.1:%d" % OUR_PORT)
    call = subprocess.run(BINKD + ["-p", "-P", "2:250/100@fidonet"], capture_output=True, text=True, timeout=120)
    check(call.returncode == 0, "binkd's call ends well (%s): %s" % (call.returncode, binkd_log()[-3000:]))
    texts = e2e_common.wait_activity(folder, tossed(2, 1), limit=60)
    check(tossed(2, 1) in texts, "the scheduler tossed what binkd brought: %r" % texts)
finally:
    log = e2e_common.end_server(server).decode("utf-8", "replace")
check(not os.path.exists(os.path.join(b, "outbound", "00fa0064.flo")), "binkd sent everything: %s" % binkd_log()[-2000:])
check(stored("FTEST") == ["Bundled echo", "Plain packet echo"], "both echomails are in their area: %r" % stored("FTEST"))
check(stored("MAIL") == ["Bundled netmail"], "the netmail is in the mail area: %r" % stored("MAIL"))
check(db_rows(folder, "SELECT u.alias FROM msgs m JOIN users u ON u.id = m.to_user WHERE m.area = 'MAIL'")
      == [("Kim",)], "the netmail is Kim's")
check(os.listdir(os.path.join(k, "secure")) == [], "the secure inbound is empty after the toss: %r"
      % os.listdir(os.path.join(k, "secure")))
check("binkp mailer started (listen 127.0.0.1:%d, polling false)" % OUR_PORT in log, "the start line: %s" % log)

# ---- the server's mailer polls binkd at its start ---------------------------
ftn_toml("", poll=True)
offer(bundle("00fa0064.tu1", packet("Polled bundle echo", True)), packet("Polled netmail", False))
binkd = subprocess.Popen(BINKD + ["-s"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    check(e2e_common.wait_listening(BINKD_PORT, 30), "binkd answers on %d" % BINKD_PORT)
    server = e2e_common.start_server(folder)
    try:
        texts = e2e_common.wait_activity(folder, tossed(1, 1), limit=60)
        check(tossed(1, 1) in texts, "the scheduler tossed what the poll brought: %r" % texts)
    finally:
        log = e2e_common.end_server(server).decode("utf-8", "replace")
finally:
    binkd.terminate()
    binkd.wait(timeout=10)
check("binkp mailer started (listen , polling true)" in log, "the start line: %s" % log)
check(stored("FTEST") == ["Bundled echo", "Plain packet echo", "Polled bundle echo"],
      "the polled echomail is in its area: %r" % stored("FTEST"))
check(stored("MAIL") == ["Bundled netmail", "Polled netmail"], "the polled netmail too: %r" % stored("MAIL"))
check(sorted(db_rows(folder, "SELECT subject, msgid FROM msgs")) == sorted(msgids.items()),
      "each message keeps its MSGID: %r" % db_rows(folder, "SELECT subject, msgid FROM msgs"))

finish()
