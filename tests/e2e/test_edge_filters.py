#!/usr/bin/env python3
"""The connection filter on every listener of a running `kestrove run`,
binkp included: an address in ip-silent.can gets not one byte (no telnet
offers, no rlogin acknowledgement, no binkp greeting) and an address in
ip.can is refused (binkp: no session); wrong binkp session passwords wait
two seconds and count into the lock-out every listener shares, so the
blocked address then gets nothing from binkp or telnet.
Usage: test_edge_filters.py KESTROVE_EXE"""

import os
import socket
import struct
import time

import e2e_common
from e2e_common import activity_log, bbs_folder, check, end_server, finish, free_port, start_server, wait_listening

M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR = range(8)
REFUSED = b"Your address is not allowed to connect here."


def command(c, text):
    payload = bytes([c]) + text.encode()
    return struct.pack(">H", len(payload) | 0x8000) + payload


def everything(host, port, send=b"", source="127.0.0.1", limit=20.0):
    """All the bytes the listener sends before it closes (after `send`)."""
    s = socket.create_connection((host, port), timeout=limit, source_address=(source, 0))
    got = b""
    end = time.monotonic() + limit
    try:
        if send:
            s.sendall(send)
        while time.monotonic() < end:
            s.settimeout(max(0.05, end - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                # Closed with our bytes unread: the kernel answers with a reset.
                return got, True
            if not chunk:
                return got, True
            got += chunk
            if b"\x1b[6n" in chunk:
                s.sendall(b"\x1b[24;80R")
        return got, False
    finally:
        s.close()


def own_address():
    """An address of this machine that is not loopback, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.123", 9))
            ip = s.getsockname()[0]
        if ip.startswith("127.") or ip == "0.0.0.0":
            return None
        with socket.socket() as s:
            s.bind((ip, 0))
        return ip
    except OSError:
        return None


def main():
    tport, rport, bport = free_port(), free_port(), free_port()
    home = bbs_folder("kestrove-e2e-filters-",
                      '[bbs]\nname = "Harbour Light"\n'
                      '[servers]\ntelnet = "0.0.0.0:%d"\nrlogin = "127.0.0.1:%d"\nssh = ""\nweb = ""\n'
                      '[security]\nmax_login_failures = 2\nlookup_hosts = false\n' % (tport, rport))
    k = os.path.join(home, "ftn")
    for sub in ("in", "secure", "outbound", "temp"):
        os.makedirs(os.path.join(k, sub))
    with open(os.path.join(home, "ftn.toml"), "w") as f:
        f.write(('system_name = "Harbour mailer"\nsysop = "Sysop"\norigin = "Harbour"\n'
                 'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
                 'listen = "0.0.0.0:%d"\ntimeout_secs = 30\n'
                 '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
                 '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\nsession_password = "secret"\n')
                % (k, k, k, k, bport))
    screens = os.path.join(home, "screens")
    os.makedirs(screens)
    hello = command(M_NUL, "SYS scripted") + command(M_ADR, "2:250/7@fidonet") + command(M_PWD, "-")
    faces = (("telnet", tport, b""), ("rlogin", rport, b"\0guest\0guest\0ansi/9600\0"), ("binkp", bport, hello))
    server = start_server(home)
    try:
        check(all(wait_listening(p) for _, p, _ in faces), "listening on telnet, rlogin and binkp")
        # binkp greets an address on no list.
        got, _ = everything("127.0.0.1", bport, hello, limit=5)
        check(b"Harbour mailer" in got, "binkp answers an address on no list: %r" % got[:80])

        # Per list, what each face sends before it closes.
        table = (("ip-silent", {"telnet": b"", "rlogin": b"", "binkp": b""}),
                 ("ip", {"telnet": REFUSED, "rlogin": REFUSED, "binkp": b""}))
        for listed, expected in table:
            path = os.path.join(screens, listed + ".can")
            with open(path, "w") as f:
                f.write("127.0.0.1\n")
            for face, port, send in faces:
                got, closed = everything("127.0.0.1", port, send)
                want = expected[face]
                if want:
                    check(want in got, "%s.can, %s: the refusal is shown: %r" % (listed, face, got[-200:]))
                    check(b"Login: " not in got, "%s.can, %s: no prompt comes: %r" % (listed, face, got))
                else:
                    check(got == b"", "%s.can, %s: not one byte: %r" % (listed, face, got))
                check(closed, "%s.can, %s: the connection is closed" % (listed, face))
            os.remove(path)
        log = activity_log(home)
        for line in ("binkp connection from 127.0.0.1", "Telnet connection from 127.0.0.1",
                     "RLogin connection from 127.0.0.1"):
            check(any(l.startswith(line) and l.endswith("dropped (blocked)") for l in log),
                  "logged: %s ... dropped (blocked): %r" % (line, log[-10:]))
            check(any(l.startswith(line) and l.endswith("refused (badip)") for l in log),
                  "logged: %s ... refused (badip)" % line)

        # The shared lock-out, which spares loopback: from an address of
        # this machine that is not loopback.
        ip = own_address()
        if ip is None:
            e2e_common.skipped.append("the binkp lock-out (this machine has no address besides loopback)")
        else:
            wrong = command(M_NUL, "SYS guesser") + command(M_ADR, "2:250/1@fidonet") + command(M_PWD, "guess")
            for attempt in range(2):
                began = time.monotonic()
                got, closed = everything(ip, bport, wrong, source=ip)
                check(b"Bad password" in got, "wrong password %d is refused: %r" % (attempt + 1, got[-80:]))
                if attempt == 0:
                    # As on every other face, a wrong password is answered
                    # after two seconds (the one that blocks, at once).
                    check(time.monotonic() - began >= 2.0, "the wrong binkp password waits its two seconds")
            log = e2e_common.wait_activity(home, "%s blocked after too many failed logins" % ip)
            check("%s blocked after too many failed logins" % ip in log, "the address is blocked: %r" % log[-6:])
            check(any(l.startswith("failed binkp login from %s" % ip) for l in log), "each failure is logged")
            for face, port in (("binkp", bport), ("telnet", tport)):
                got, closed = everything(ip, port, wrong if face == "binkp" else b"", source=ip)
                check(got == b"" and closed, "blocked, %s gives not one byte: %r" % (face, got[:80]))
    finally:
        end_server(server)
    finish()


if __name__ == "__main__":
    main()
