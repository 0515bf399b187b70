#!/usr/bin/env python3
"""A scripted binkp caller against the running mailer: a non-secure session
whose M_FILE offset was never asked for gets an M_GET for what is held (here
nothing), and a file cut half-way is kept among the non-secure partial files.
A scripted link with a session password that answers our call with
"non-secure" (it did not check our password) is sent nothing: its files come
into the non-secure inbound, its own mail stays in the outbound, `ftn poll`
says so and fails, and the running server's mailer says so in the process
log and the activity log.
A link that answers the mailer's challenge in upper-case hex is let in.
Usage: test_ftn_binkp_peer.py KESTROVE_EXE"""

import hmac
import os
import socket
import struct
import subprocess
import threading
import time

import e2e_common
from e2e_common import EXE, bbs_folder, check, finish, free_port

M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET = range(10)

PORT = free_port()
LINK_PORT = free_port()
folder = bbs_folder("kestrove-e2e-peer-", '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n')
k = os.path.join(folder, "ftn")
for sub in ("in", "secure", "outbound", "temp"):
    os.makedirs(os.path.join(k, sub))
with open(os.path.join(folder, "ftn.toml"), "w") as f:
    f.write((
        'system_name = "Kestrove peer"\nsysop = "Sysop"\norigin = "Kestrove peer"\n'
        'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
        'listen = "127.0.0.1:%d"\ntimeout_secs = 30\n'
        '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
        '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\nhost = "127.0.0.1:%d"\n'
        'session_password = "secret"\npoll = true\n'
    ) % (k, k, k, k, PORT, LINK_PORT))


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
    """The next command frame, data frames skipped."""
    while True:
        (h,) = struct.unpack(">H", read_exact(s, 2))
        body = read_exact(s, h & 0x7FFF)
        if h & 0x8000 and body:
            return body[0], body[1:].decode("latin-1")


def wait_command(s, want):
    seen = []
    while True:
        c, text = read_command(s)
        seen.append((c, text))
        if c == want:
            return text, seen
        check(c != M_ERR, "no error from the mailer: %r" % seen)


def stop(server, seen):
    """SIGTERM, waited for: a server killed after a time would leave its
    busy flags, which is no test of the server. Everything it logged."""
    rest = e2e_common.end_server(server, limit=120)
    check(server.returncode == 0, "the server stops by itself on SIGTERM (%s)" % server.returncode)
    return seen + rest


CUT = b"failed: binkp: connection lost: the connection closed inside a frame"

server = e2e_common.start_server(folder)
log = b""
try:
    check(e2e_common.wait_listening(PORT, 30), "the mailer answers on %d" % PORT)
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    s.sendall(command(M_NUL, "SYS scripted") + command(M_ADR, "2:250/7@fidonet") + command(M_PWD, "-"))
    ok, _ = wait_command(s, M_OK)
    check(ok == "non-secure", "an unknown caller without a password is non-secure: %r" % ok)

    # An offset we never asked for would leave a gap: the mailer asks for
    # what it holds instead.
    s.sendall(command(M_FILE, "cut.txt 100 1700000000 40"))
    got, _ = wait_command(s, M_GET)
    check(got == "cut.txt 100 1700000000 0", "an unasked offset gets an M_GET from 0: %r" % got)
    # From the start, half of it, then the line drops.
    s.sendall(command(M_FILE, "cut.txt 100 1700000000 0") + frame(False, b"a" * 50))
    partial = os.path.join(k, "temp", "binkp-partial", "non-secure")
    end = time.monotonic() + 30
    held = []
    while time.monotonic() < end:
        held = [n for n in os.listdir(partial)] if os.path.isdir(partial) else []
        if held and os.path.getsize(os.path.join(partial, held[0])) == 50:
            break
        time.sleep(0.01)
    # The line drops inside the next frame: a lost connection, not an end.
    s.sendall(struct.pack(">H", 10) + b"abc")
    s.close()
    check(len(held) == 1 and "cut.txt" in held[0] and os.path.getsize(os.path.join(partial, held[0])) == 50,
          "the cut file is held among the non-secure partial files: %r" % held)
    secure_partial = os.path.join(k, "temp", "binkp-partial", "secure")
    check(not os.path.isdir(secure_partial) or os.listdir(secure_partial) == [],
          "nothing among the secure partial files")
    check(not os.path.exists(os.path.join(k, "in", "cut.txt")), "the cut file is not in the inbound")
    log = e2e_common.read_log_until(server, log, CUT)
    check(CUT in log, "a frame cut short is a lost connection: %r" % log[-2000:])

    # The link calls in and answers the mailer's challenge with its digest
    # in upper-case hex, as some mailers write it: the password is good.
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    challenge = None
    while challenge is None:
        c, text = read_command(s)
        if c == M_NUL and text.startswith("OPT "):
            challenge = next((t[9:] for t in text.split() if t.startswith("CRAM-MD5-")), None)
            check(challenge is not None, "the mailer offers a CRAM-MD5 challenge: %r" % text)
    digest = hmac.new(b"secret", bytes.fromhex(challenge), "md5").hexdigest().upper()
    s.sendall(command(M_NUL, "SYS scripted link") + command(M_ADR, "2:250/1@fidonet")
              + command(M_PWD, "CRAM-MD5-" + digest))
    ok, _ = wait_command(s, M_OK)
    check(ok == "secure", "an upper-case CRAM-MD5 digest of the right password is a secure session: %r" % ok)
    # The session holds the link's busy flag; the server stops with the
    # call still open.
    busy = os.path.join(k, "outbound", "00fa0001.bsy")
    end = time.monotonic() + 30
    while time.monotonic() < end and not os.path.exists(busy):
        time.sleep(0.01)
    check(os.path.exists(busy), "the answered session holds the link's busy flag")
    open_call = s
finally:
    out = stop(server, log)
check(not os.path.exists(os.path.join(k, "outbound", "00fa0001.bsy")),
      "a server stopped mid-session leaves no busy flag behind")
open_call.close()

# ---- our call answered "non-secure" ------------------------------------------
# Mail for the link waits in our outbound; none of it may go out.
files = os.path.join(k, "files")
os.makedirs(files)
ours = os.path.join(files, "for-link.txt")
with open(ours, "w") as f:
    f.write("only for a checked link\n")
flo = os.path.join(k, "outbound", "00fa0001.flo")
with open(flo, "w") as f:
    f.write("^%s\n" % ours)
lst = socket.socket()
lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lst.bind(("127.0.0.1", LINK_PORT))
lst.listen(1)
lst.settimeout(60)


def answer_non_secure(seen):
    """One call: the link takes our password, answers "non-secure", sends
    hello.txt and ends its batch; it keeps every command we send."""
    c, _ = lst.accept()
    c.settimeout(30)
    with c:
        c.sendall(command(M_NUL, "SYS scripted link") + command(M_NUL, "OPT CRAM-MD5-0123456789abcdef")
                  + command(M_ADR, "2:250/1@fidonet"))
        _, got = wait_command(c, M_PWD)
        seen.extend(got)
        c.sendall(command(M_OK, "non-secure") + command(M_FILE, "hello.txt 5 1700000000 0") + frame(False, b"hello")
                  + command(M_EOB, ""))
        need = {M_GOT, M_EOB}
        while need:
            cmd, text = read_command(c)
            seen.append((cmd, text))
            need.discard(cmd)


UNCHECKED = "answered non-secure (our session password was not checked); its mail stays in the outbound"


def link_call(seen):
    t = threading.Thread(target=answer_non_secure, args=(seen,), daemon=True)
    t.start()
    return t


seen_by_link = []
link = link_call(seen_by_link)
p = subprocess.run([EXE, "ftn", "poll", "-d", folder], capture_output=True, text=True, timeout=120,
                   env=e2e_common.env(NO_COLOR="1"))
link.join(60)
check(p.returncode == 1, "the poll fails for that link (%s): %r %r" % (p.returncode, p.stdout, p.stderr))
check("2:250/1: %s\n" % UNCHECKED in p.stdout, "the poll's line says why: %r" % p.stdout)
check("binkp: 2:250/1: " + UNCHECKED in p.stderr, "and the log warns: %r" % p.stderr)
check(not any(c == M_FILE for c, _ in seen_by_link), "nothing was offered to the link: %r" % seen_by_link)
check(os.path.exists(flo) and os.path.exists(ours), "the link's mail stays in the outbound")
check(os.path.exists(os.path.join(k, "in", "hello.txt")), "a non-secure answer puts the file in the non-secure inbound")
check(not os.path.exists(os.path.join(k, "secure", "hello.txt")), "nothing reaches the secure inbound")

# The running server's mailer polls the link at its start.
seen_by_link = []
link = link_call(seen_by_link)
server = e2e_common.start_server(folder)
try:
    line = "binkp 2:250/1: " + UNCHECKED
    texts = e2e_common.wait_activity(folder, line, limit=60)
    check(line in texts, "the activity log says the link's mail stayed: %r" % texts)
    link.join(60)
finally:
    out = e2e_common.end_server(server).decode("utf-8", "replace")
check("binkp: 2:250/1: " + UNCHECKED in out, "the process log warns: %s" % out)
check(not any(c == M_FILE for c, _ in seen_by_link), "the mailer offered nothing either: %r" % seen_by_link)
check(os.path.exists(flo) and os.path.exists(ours), "the mail is still in the outbound")
finish()
