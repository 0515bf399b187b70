#!/usr/bin/env python3
"""FidoNet mail over binkp against Debian's binkd on loopback, the way a sysop
runs it: binkd calls the running server, and `kestrove ftn poll` calls binkd.
Both with the session password (binkd answers with a CRAM-MD5 challenge),
several files each way, and a call with nothing to send. A link that does not
answer makes the poll fail after the other links were called.
Usage: test_ftn_binkd.py KESTROVE_EXE"""

import os
import select
import subprocess
import time

import e2e_common
from e2e_common import (bbs_folder, check, EXE, finish, free_port, require)

require("binkd")

# We are 2:250/100, binkd is 2:250/1; both know the password "secret".
OUR_PORT = free_port()
BINKD_PORT = free_port()
DEAD_PORT = free_port()

folder = bbs_folder("kestrove-e2e-ftn-", '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n')
k = os.path.join(folder, "ftn")
b = os.path.join(folder, "binkd")
for sub in ("in", "secure", "outbound", "temp", "files"):
    os.makedirs(os.path.join(k, sub))
for sub in ("in", "outbound", "files"):
    os.makedirs(os.path.join(b, sub))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def ftn_toml(poll, dead_link=False):
    text = (
        'system_name = "Kestrove e2e"\nsysop = "Sysop"\norigin = "Kestrove e2e"\n'
        'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
        'listen = "127.0.0.1:%d"\ntimeout_secs = 30\n'
        '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
        # The port written with a plus sign, as nodelists may give it.
        '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\nhost = "127.0.0.1:+%d"\n'
        'session_password = "secret"\npoll = %s\n'
    ) % (k, k, k, k, OUR_PORT, BINKD_PORT, "true" if poll else "false")
    if dead_link:
        text += '[[link]]\nnetwork = "fidonet"\naddress = "2:250/2"\nhost = "127.0.0.1:%d"\npoll = false\n' % DEAD_PORT
    write(os.path.join(folder, "ftn.toml"), text.encode())


write(os.path.join(folder, "binkd.cfg"), ((
    "domain fidonet %s/outbound 2\naddress 2:250/1@fidonet\n"
    'sysname "Node B"\nsysop "Sysop"\nlocation "Loopback"\nnodeinfo 115200,TCP,BINKP\n'
    "log %s/binkd.log\nloglevel 6\nconlog 0\npid-file %s/binkd.pid\n"
    "inbound %s/in\ninbound-nonsecure %s/in\nlisten 127.0.0.1:%d\n"
    "node 2:250/100@fidonet 127.0.0.1:%d secret\n"
) % (b, b, b, b, b, BINKD_PORT, OUR_PORT)).encode())
BINKD = ["binkd", os.path.join(folder, "binkd.cfg")]


def binkd_log():
    p = os.path.join(b, "binkd.log")
    return read(p).decode("latin-1") if os.path.exists(p) else ""


def binkd_offers(name, data):
    """A file for binkd to send us, in its flow file for 2:250/100."""
    f = os.path.join(b, "files", name)
    write(f, data)
    with open(os.path.join(b, "outbound", "00fa0064.flo"), "a") as flo:
        flo.write("^%s\n" % f)
    return f


def we_offer(name, data):
    """A file for us to send to 2:250/1, in our flow file for it."""
    f = os.path.join(k, "files", name)
    write(f, data)
    with open(os.path.join(k, "outbound", "00fa0001.flo"), "a") as flo:
        flo.write("^%s\r\n" % f)
    return f


def blob(n, seed):
    return bytes((seed + i * 7 + i // 251) % 256 for i in range(n))


def poll(*names):
    return subprocess.run([EXE, "ftn", "poll", "-d", folder] + list(names), capture_output=True,
                          text=True, timeout=120, env=e2e_common.env(NO_COLOR="1"))


SCANNED_NOTHING = "scanned 0 echomail, 0 netmail out"
TOSSED_NOTHING = "tossed 0 echomail, 0 netmail, 0 dupes, 0 too old, bad areas []"


def session_lines(log):
    """binkd's lines that say how the session was protected."""
    return [l for l in log.splitlines() if "pwd protected" in l or "MD5" in l]


# ---- binkd calls the running server ---------------------------------------
ftn_toml(poll=False)
to_us = {"report.txt": blob(250000, 1), "small.bin": b"x", "third.dat": blob(70000, 3)}
for name, data in to_us.items():
    binkd_offers(name, data)
to_b_first = {"up1.txt": blob(90000, 5), "up2.txt": blob(10, 6)}
ours = [we_offer(n, d) for n, d in to_b_first.items()]

server = e2e_common.start_server(folder)
log = b""
check(e2e_common.wait_listening(OUR_PORT, 30), "the mailer answers on 127.0.0.1:%d" % OUR_PORT)

call = subprocess.run(BINKD + ["-p", "-P", "2:250/100@fidonet"], capture_output=True, text=True, timeout=120)
check(call.returncode == 0, "binkd's call ends well (%s): %s %s" % (call.returncode, call.stdout, binkd_log()))
# binkd leaves as soon as its side is done; the server says when ours is.
end = time.monotonic() + 60
while b"] done: " not in log and time.monotonic() < end:
    r, _, _ = select.select([server.stdout], [], [], end - time.monotonic())
    chunk = os.read(server.stdout.fileno(), 65536) if r else b""
    if not chunk:
        break
    log += chunk
out = e2e_common.end_server(server)
log += out
text = log.decode("utf-8", "replace")
check("binkp: session with [\"2:250/1@fidonet\"] done: 3 received, 2 sent" in text, "the server's session line: %s" % text)
for name, data in to_us.items():
    got = os.path.join(k, "secure", name)
    check(os.path.exists(got) and read(got) == data, "%s arrived whole in the secure inbound" % name)
for name, data in to_b_first.items():
    got = os.path.join(b, "in", name)
    check(os.path.exists(got) and read(got) == data, "%s reached binkd" % name)
check(not any(os.path.exists(f) for f in ours), "our sent files are gone (^ in the flow file)")
check(not os.path.exists(os.path.join(k, "outbound", "00fa0001.flo")), "our flow file is gone once all is sent")
check(not os.path.exists(os.path.join(b, "outbound", "00fa0064.flo")), "binkd's flow file is gone")
check(any("MD5" in l for l in session_lines(binkd_log())), "binkd's call used CRAM-MD5: %s" % session_lines(binkd_log()))

# ---- `kestrove ftn poll` calls binkd --------------------------------------
for name in to_us:
    if os.path.exists(os.path.join(k, "secure", name)):
        os.remove(os.path.join(k, "secure", name))
open(os.path.join(b, "binkd.log"), "w").close()
binkd = subprocess.Popen(BINKD + ["-s"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    check(e2e_common.wait_listening(BINKD_PORT, 30), "binkd answers on %d" % BINKD_PORT)

    ftn_toml(poll=True)
    to_us = {"back1.pkt.txt": blob(120000, 9), "back2.txt": blob(1, 10)}
    for name, data in to_us.items():
        binkd_offers(name, data)
    # out-a.txt goes out in several of the parts read ahead of the sending.
    to_b = {"out-a.txt": blob((2 << 20) + 12345, 11), "out-b.txt": blob(3000, 12), "out-c.txt": b""}
    ours = [we_offer(n, d) for n, d in to_b.items()]
    p = poll()
    check(p.returncode == 0, "ftn poll ends well: %s %s %s" % (p.stdout, p.stderr, binkd_log()))
    check("2:250/1: received 2, sent 3\n" in p.stdout, "the poll's line: %r" % p.stdout)
    for name, data in to_us.items():
        got = os.path.join(k, "secure", name)
        check(os.path.exists(got) and read(got) == data, "%s arrived whole from the poll" % name)
    for name, data in to_b.items():
        got = os.path.join(b, "in", name)
        check(os.path.exists(got) and read(got) == data, "%s reached binkd from the poll" % name)
    check(not any(os.path.exists(f) for f in ours), "the polled-out files are gone")
    check(any("MD5" in l for l in session_lines(binkd_log())),
          "our call answered binkd's CRAM-MD5 challenge: %s" % session_lines(binkd_log()))
    check(not os.path.exists(os.path.join(k, "outbound", "00fa0001.bsy")), "no busy flag left behind")

    # A large file cut half-way: our side dies mid-file, and the next call
    # asks binkd for the rest (M_GET) instead of starting over. A name that
    # is taken in the inbound is never replaced: the file gets the next
    # free number.
    big = os.urandom(48 << 20)
    binkd_offers("big.bin", big)
    secure = os.path.join(k, "secure")
    write(os.path.join(secure, "dup.txt"), b"older dup")
    write(os.path.join(secure, "dup-1.txt"), b"older dup 1")
    partial = os.path.join(k, "temp", "binkp-partial", "secure")
    sessions_before = binkd_log().count(" done (")
    cut = subprocess.Popen([EXE, "ftn", "poll", "-d", folder], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=e2e_common.env(NO_COLOR="1"))
    held = 0
    end = time.monotonic() + 60
    while time.monotonic() < end and cut.poll() is None:
        parts = os.listdir(partial) if os.path.isdir(partial) else []
        held = os.path.getsize(os.path.join(partial, parts[0])) if parts else 0
        if held > 0:
            break
        select.select([], [], [], 0.001)
    cut.kill()
    cut.wait(timeout=30)
    parts = os.listdir(partial) if os.path.isdir(partial) else []
    held = os.path.getsize(os.path.join(partial, parts[0])) if parts else 0
    check(len(parts) == 1 and 0 < held < len(big), "a part of big.bin is held after the cut: %r %d" % (parts, held))
    check(not os.path.exists(os.path.join(secure, "big.bin")), "the cut file is not in the inbound")
    # binkd's side of the cut session ends before the next call (else it is busy).
    end = time.monotonic() + 60
    while time.monotonic() < end and binkd_log().count(" done (") <= sessions_before:
        select.select([], [], [], 0.05)
    # The killed poll could not drop its busy flag; the sysop clears it.
    flag = os.path.join(k, "outbound", "00fa0001.bsy")
    if os.path.exists(flag):
        os.remove(flag)
    binkd_offers("dup.txt", b"the new dup")
    p = poll()
    check(p.returncode == 0, "the call after the cut ends well: %s %s %s" % (p.stdout, p.stderr, binkd_log()))
    check("2:250/1: received 2, sent 0\n" in p.stdout, "big.bin and dup.txt counted once each: %r" % p.stdout)
    got = os.path.join(secure, "big.bin")
    check(os.path.exists(got) and read(got) == big, "big.bin arrived whole after the resumption")
    check(not os.path.exists(os.path.join(secure, "big-1.bin")), "big.bin arrived once")
    check(os.listdir(partial) == [], "no partial file is left: %r" % os.listdir(partial))
    check("sending big.bin from %d\n" % held in binkd_log(),
          "binkd resumed at the offset we held (%d): %s" % (held, binkd_log()[-3000:]))
    check(read(os.path.join(secure, "dup.txt")) == b"older dup"
          and read(os.path.join(secure, "dup-1.txt")) == b"older dup 1"
          and os.path.exists(os.path.join(secure, "dup-2.txt"))
          and read(os.path.join(secure, "dup-2.txt")) == b"the new dup",
          "a taken name is never replaced: %r" % sorted(os.listdir(secure)))

    # Nothing to send either way: the call still succeeds.
    p = poll()
    check(p.returncode == 0 and "2:250/1: received 0, sent 0\n" in p.stdout,
          "an empty call: %s %s" % (p.stdout, p.stderr))

    # Named links are called whatever their poll setting; a dead one makes
    # the command fail, after the other link was called.
    ftn_toml(poll=False, dead_link=True)
    p = poll("2:250/2", "2:250/1")
    check(p.returncode == 1, "a failed call fails the command (%s)" % p.returncode)
    lines = p.stdout.splitlines()
    check(lines[:1] == [SCANNED_NOTHING] and lines[1:2] == ["2:250/1: received 0, sent 0"]
          and len(lines) == 4 and lines[2] == "2:250/2: I/O error: Connection refused"
          and lines[3] == TOSSED_NOTHING,
          "both named links called in the file's order: %r" % p.stdout)
    check("1 of 2 calls failed" in p.stderr, "the failure is reported: %r" % p.stderr)
    p = poll("2:250/9")
    check(p.returncode == 1 and "no link 2:250/9" in p.stderr, "an unknown link is refused: %r" % p.stderr)
    # With poll off everywhere and no names, nobody is called.
    p = poll()
    check(p.returncode == 0 and p.stdout == SCANNED_NOTHING + "\n" + TOSSED_NOTHING + "\n", "no link to poll: %r %r" % (p.stdout, p.stderr))
finally:
    binkd.terminate()
    binkd.wait(timeout=10)

finish()
