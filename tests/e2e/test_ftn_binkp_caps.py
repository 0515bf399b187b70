#!/usr/bin/env python3
"""An unlisted binkp caller (no session password) against the running
mailer cannot fill the disk: a file over the per-file limit, one that would
pass the session's limit and one whose name is too long are each skipped
with M_SKIP (the session goes on, the next file arrives), no partial file
stays for any of them, and the process log says why. A partial file nobody
came back for in a day is removed when a session starts; a fresh one stays.
With a free-space floor above what the disk holds, every file is skipped;
with no caps at all, a size near 2^64 is skipped by the floor (it never
wraps past it) and one of 2^64 is a bad M_FILE.
The caller comes from an address that is not the loopback's, in a network
namespace of the test's own; where none can be made, over the loopback (the
limits do not look at the address).
Usage: test_ftn_binkp_caps.py KESTROVE_EXE"""

import os
import socket
import struct
import sys

from netns import in_namespace
import time

OURS, THEIRS = "10.77.0.1", "10.77.0.2"


if __name__ == "__main__" and not os.environ.get("KESTROVE_E2E_NETNS"):
    rc = in_namespace([OURS, THEIRS], 24)
    if rc is not None:
        sys.exit(rc)
    OURS = THEIRS = "127.0.0.1"
    print("no network namespace here: the caller comes over the loopback")

import e2e_common  # noqa: E402
from e2e_common import bbs_folder, check, finish, free_port  # noqa: E402

M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP = range(11)
STAMP = 1700000000

PORT = free_port()
folder = bbs_folder("kestrove-e2e-caps-", '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n')
k = os.path.join(folder, "ftn")
for sub in ("in", "secure", "outbound", "temp"):
    os.makedirs(os.path.join(k, sub))
partial = os.path.join(k, "temp", "binkp-partial", "non-secure")


def write_settings(floor_mb, file_kb=64, session_kb=100):
    with open(os.path.join(folder, "ftn.toml"), "w") as f:
        f.write((
            'system_name = "Kestrove caps"\nsysop = "Sysop"\norigin = "Kestrove caps"\n'
            'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
            'listen = "%s:%d"\ntimeout_secs = 30\n'
            'non_secure_file_limit_kb = %d\nnon_secure_session_limit_kb = %d\ninbound_free_floor_mb = %d\n'
            '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
        ) % (k, k, k, k, OURS, PORT, file_kb, session_kb, floor_mb))


def frame(cmd, payload):
    return struct.pack(">H", len(payload) | (0x8000 if cmd else 0)) + payload


def command(c, text):
    return frame(True, bytes([c]) + text.encode())


def read_exact(s, n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            raise EOFError("closed after %r" % got)
        got += chunk
    return got


def read_command(s):
    while True:
        (h,) = struct.unpack(">H", read_exact(s, 2))
        body = read_exact(s, h & 0x7FFF)
        if h & 0x8000 and body:
            return body[0], body[1:].decode("latin-1")


def answer_to(s, name):
    """The mailer's M_GOT or M_SKIP for the file (other commands passed)."""
    while True:
        c, text = read_command(s)
        check(c not in (M_ERR, M_BSY), "the session goes on: %r" % text)
        if c in (M_GOT, M_SKIP, M_GET) and text.split(" ")[0] == name:
            return c, text


def call():
    """An unlisted caller from THEIRS: the session, once it is non-secure."""
    s = socket.socket()
    s.bind((THEIRS, 0))
    s.settimeout(30)
    s.connect((OURS, PORT))
    s.sendall(command(M_NUL, "SYS scripted") + command(M_ADR, "2:250/7@fidonet") + command(M_PWD, "-"))
    while True:
        c, text = read_command(s)
        if c == M_OK:
            check(text == "non-secure", "an unlisted caller is non-secure: %r" % text)
            return s
        check(c not in (M_ERR, M_BSY), "the mailer takes the call: %r" % text)


def send_file(s, name, size, data=True):
    s.sendall(command(M_FILE, "%s %d %d 0" % (name, size, STAMP)))
    if data:
        # Sent at once, as a mailer that does not wait for an answer would.
        for at in range(0, size, 32767):
            s.sendall(frame(False, b"d" * min(32767, size - at)))
    return answer_to(s, name)


def end_call(s):
    """Our end of batch; the mailer, having nothing for us, closes."""
    s.sendall(command(M_EOB, ""))
    try:
        while True:
            c, text = read_command(s)
            check(c != M_ERR, "the session ends well: %r" % text)
    except EOFError:
        pass
    finally:
        s.close()


def wait_listening(limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection((OURS, PORT), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_gone(path, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end and os.path.exists(path):
        time.sleep(0.01)
    return not os.path.exists(path)


# A partial file from two days ago and one from now.
os.makedirs(partial)
stale = os.path.join(partial, "2-250-9-old.pkt-100-%d.part" % STAMP)
fresh = os.path.join(partial, "2-250-9-new.pkt-100-%d.part" % STAMP)
for p in (stale, fresh):
    with open(p, "wb") as f:
        f.write(b"x" * 40)
two_days_ago = time.time() - 2 * 86400
os.utime(stale, (two_days_ago, two_days_ago))

write_settings(0)
server = e2e_common.start_server(folder)
try:
    check(wait_listening(), "the mailer answers on %s:%d" % (OURS, PORT))
    s = call()
    check(wait_gone(stale), "a partial file left two days ago is removed as a session starts")
    check(os.path.exists(fresh), "a fresh partial file stays for its resumption")
    long_name = "n" * 200 + ".pkt"
    cases = [
        # name, size, the answer, why
        ("big.bin", 1000000, M_SKIP, "over the 64 KiB a file may have"),
        (long_name, 10, M_SKIP, "a name too long for the partial file"),
        ("first.pkt", 60000, M_GOT, "within both limits"),
        ("second.pkt", 60000, M_SKIP, "past the session's 100 KiB"),
        ("small.pkt", 30000, M_GOT, "still within the session's limit"),
    ]
    for name, size, want, why in cases:
        c, text = send_file(s, name, size)
        check(c == want, "%s (%s): %r" % (name[:20], why, (c, text)))
        check(c != M_SKIP or text == "%s %d %d" % (name, size, STAMP), "M_SKIP names the file: %r" % text)
    end_call(s)
    # A skipped file never reaches the inbound. A taken one was stored there
    # before its M_GOT, but the toss the session's end queues may take it
    # from there at once: the log says where it was stored.
    for name, size, want, _ in cases:
        if want == M_SKIP:
            there = os.path.join(k, "in", name[:255])
            check(not os.path.exists(there), "%s is not in the inbound" % name[:20])
    left = sorted(os.listdir(partial))
    check(left == [os.path.basename(fresh)], "no partial file stays for a skipped file: %r" % left)
finally:
    out = e2e_common.end_server(server)
for name, size, want, _ in cases:
    stored = ("binkp: received %s (%d bytes)" % (os.path.join(k, "in", name[:255]), size)).encode()
    check((stored in out) == (want == M_GOT), "%s stored in the inbound: %s" % (name[:20], stored in out))
for text in (b"skipping big.bin (1000000 bytes) from 2-250-7: larger than the 64 KiB a caller without a password may send",
             b"skipping second.pkt (60000 bytes) from 2-250-7: past the 100 KiB a caller without a password may send in one session",
             b"its name is longer than 160 bytes",
             b"removed stale partial file " + stale.encode()):
    check(text in out, "the log says %r: %r" % (text, out[-3000:]))

# A floor above what any disk holds: the file waits for a later session.
write_settings(99999999)
server = e2e_common.start_server(folder)
try:
    check(wait_listening(), "the mailer answers again")
    s = call()
    c, text = send_file(s, "floor.pkt", 100)
    check(c == M_SKIP, "a file that would leave less than the floor free is skipped: %r" % ((c, text),))
    end_call(s)
    check(not os.path.exists(os.path.join(k, "in", "floor.pkt")), "it is not in the inbound")
    check(sorted(os.listdir(partial)) == [os.path.basename(fresh)], "and no partial file is left")
finally:
    out = e2e_common.end_server(server)
check(b"skipping floor.pkt (100 bytes) from 2-250-7: it would leave less than 99999999 MiB free on " in out,
      "the log says why: %r" % out[-3000:])

# No caps (0 is no limit) and a floor of 1 MiB: a size near 2^64 must not
# wrap past the floor. Each huge offer is followed by a small file, whose
# M_GOT shows the mailer has answered the huge one before it.
write_settings(1, file_kb=0, session_kb=0)
server = e2e_common.start_server(folder)
try:
    check(wait_listening(), "the mailer answers a third time")
    s = call()
    answers = {}
    for i, (name, size) in enumerate([("huge63.pkt", 1 << 63), ("huge64.pkt", (1 << 64) - 1)]):
        s.sendall(command(M_FILE, "%s %d %d 0" % (name, size, STAMP)))
        probe = "probe%d.pkt" % i
        s.sendall(command(M_FILE, "%s 10 %d 0" % (probe, STAMP)) + frame(False, b"p" * 10))
        while True:
            c, text = read_command(s)
            check(c not in (M_ERR, M_BSY), "the session goes on: %r" % text)
            if c in (M_GOT, M_SKIP, M_GET):
                answers[text.split(" ")[0]] = c
                if text.split(" ")[0] == probe:
                    break
        check(answers.get(name) == M_SKIP, "a file of %d bytes is skipped: %r" % (size, answers.get(name)))
        check(answers.get(probe) == M_GOT, "the small file after it is taken: %r" % answers.get(probe))
    # An offset we never asked for, at the largest there is, gets an M_GET
    # for what is held (nothing); one past the signed range reads as 0.
    s.sendall(command(M_FILE, "off.pkt 10 %d %d" % (STAMP, (1 << 63) - 1)))
    c, text = answer_to(s, "off.pkt")
    check((c, text) == (M_GET, "off.pkt 10 %d 0" % STAMP), "an offset of 2^63 - 1 is asked again from 0: %r" %
          ((c, text),))
    s.sendall(command(M_FILE, "off.pkt 10 %d %d" % (STAMP, (1 << 64) - 1)) + frame(False, b"o" * 10))
    c, text = answer_to(s, "off.pkt")
    check(c == M_GOT, "an offset of 2^64 - 1 is taken as 0 and the file arrives: %r" % ((c, text),))
    c, text = send_file(s, "empty.pkt", 0, data=False)
    check(c == M_GOT, "an empty file is taken at once: %r" % ((c, text),))
    # 2^64 does not read as a size: a bad M_FILE ends the session.
    s.sendall(command(M_FILE, "wrap.pkt %d %d 0" % (1 << 64, STAMP)))
    c, text = read_command(s)
    check((c, text) == (M_ERR, "Bad M_FILE"), "a size of 2^64 is a bad M_FILE: %r" % ((c, text),))
    s.close()
    for name in ("huge63.pkt", "huge64.pkt", "wrap.pkt"):
        check(not os.path.exists(os.path.join(k, "in", name)), "%s is not in the inbound" % name)
    left = [n for n in os.listdir(partial) if "huge" in n or "wrap" in n]
    check(not left, "no partial file is begun for them: %r" % left)
finally:
    out = e2e_common.end_server(server)
for size in (1 << 63, (1 << 64) - 1):
    check(b"(%d bytes) from 2-250-7: it would leave less than 1 MiB free on " % size in out,
          "the log says why %d bytes are skipped: %r" % (size, out[-3000:]))
finish()
