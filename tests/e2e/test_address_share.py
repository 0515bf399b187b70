#!/usr/bin/env python3
"""Nodes held before log-on, against a running `kestrove run` over real
sockets from several loopback addresses: on telnet, rlogin and the web
terminal, one address may hold only its share of nodes still logging on
([servers] ssh_logins_per_address), whether its callers are silent or have
typed half a name; the one too many is told so and closed, while a caller
from another address is served, and a caller who has logged on no longer
counts.
Usage: test_address_share.py KESTROVE_EXE"""

import base64
import os
import socket
import struct
import time

from e2e_common import (activity_log, add_user, bbs_folder, check, end_server, finish, free_port, have_loopback,
                        start_server, wait_listening)

SHARE = 2
REFUSAL = b"Too many calls from your address are still logging on."


class Conn:
    """One caller's connection from a given source address, read with a time
    limit; telnet negotiation and the terminal probe are answered."""

    def __init__(self, kind, port, source, rlogin_user="", host="127.0.0.1"):
        self.kind = kind
        self.sock = socket.create_connection((host, port), timeout=20, source_address=(source, 0))
        self.seen = b""
        self.raw = b""
        if kind == "rlogin":
            self.sock.sendall(b"\0%s\0%s\0ansi/38400\0" % (rlogin_user.encode(), rlogin_user.encode()))
        elif kind == "web":
            key = base64.b64encode(os.urandom(16)).decode()
            # As the site's own terminal page opens it: the site refuses a
            # handshake from anywhere else.
            self.sock.sendall(("GET /term/ws?cols=80&rows=24 HTTP/1.1\r\nHost: %s:%d\r\n"
                               "Origin: http://%s:%d\r\n"
                               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n" % (host, port, host, port, key)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise AssertionError("the web terminal closed during the handshake: %r" % head)
                head += chunk
            status = head.split(b"\r\n", 1)[0]
            if b" 101 " not in status + b" ":
                raise AssertionError("no WebSocket upgrade: %r" % head)
            self.raw = head.split(b"\r\n\r\n", 1)[1]
            self._frames()  # what came with the upgrade

    def _frames(self):
        """Takes the whole frames in `raw` into `seen` (the web terminal)."""
        while len(self.raw) >= 2:
            n = self.raw[1] & 0x7F
            at = 2
            if n == 126:
                if len(self.raw) < 4:
                    return
                n = struct.unpack(">H", self.raw[2:4])[0]
                at = 4
            elif n == 127:
                if len(self.raw) < 10:
                    return
                n = struct.unpack(">Q", self.raw[2:10])[0]
                at = 10
            if len(self.raw) < at + n:
                return
            op = self.raw[0] & 0x0F
            payload = self.raw[at:at + n]
            self.raw = self.raw[at + n:]
            if op in (0, 1, 2):
                self.seen += payload
            elif op == 8:
                self.closed = True

    def send(self, data):
        if self.kind == "web":
            mask = os.urandom(4)
            body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            self.sock.sendall(bytes([0x82, 0x80 | len(data)]) + mask + body)
        else:
            self.sock.sendall(data)

    def wait_for(self, text, limit=20.0):
        """True once text has come; False when the call ended or time ran out."""
        end = time.monotonic() + limit
        while text not in self.seen:
            if time.monotonic() > end:
                return False
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return False
            if not chunk:
                return text in self.seen
            if self.kind == "web":
                self.raw += chunk
                self._frames()
            else:
                self.seen += chunk
            if b"\x1b[6n" in chunk:
                self.send(b"\x1b[24;80R")
        return True

    def wait_some(self, limit=20.0):
        """True once the server has sent anything at all."""
        end = time.monotonic() + limit
        while not self.seen and time.monotonic() < end:
            self.wait_for(b"\0never\0", min(0.2, max(0.05, end - time.monotonic())))
        return bool(self.seen)

    def wait_closed(self, limit=20.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if getattr(self, "closed", False):
                return True
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return True
            if not chunk:
                return True
            if self.kind == "web":
                self.raw += chunk
                self._frames()
                if getattr(self, "closed", False):
                    return True
            else:
                self.seen += chunk
        return False

    def close(self):
        self.sock.close()


def main():
    if not (have_loopback("127.0.0.2") and have_loopback("127.0.0.3")):
        print("skipped: no loopback addresses besides 127.0.0.1 here")
        raise SystemExit(77)
    tport, rport, wport = free_port(), free_port(), free_port()
    home = bbs_folder("kestrove-e2e-share-",
                      '[bbs]\nname = "Harbour Light"\nnodes = 12\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = "127.0.0.1:%d"\nweb = "127.0.0.1:%d"\n'
                      'ssh = ""\nweb_terminal = true\nssh_logins_per_address = %d\n'
                      '[gazette]\nenabled = false\n' % (tport, rport, wport, SHARE))
    for i in range(SHARE):
        add_user(home, "Caller%d" % i, password="secret99")
    ports = {"telnet": tport, "rlogin": rport, "web": wport}
    server = start_server(home)
    try:
        check(all(wait_listening(p) for p in ports.values()), "listening on telnet, rlogin and web")
        # Each kind with each sort of first callers, from an address of its
        # own, so that the cases do not share a count.
        sources = iter("127.0.0.%d" % n for n in range(10, 60))
        for kind, port in ports.items():
            for sort in ("silent", "half a line", "logged on"):
                what = "%s, %s" % (kind, sort)
                source = next(sources)
                held = []
                for i in range(SHARE):
                    c = Conn(kind, port, source)
                    held.append(c)
                    if sort == "silent":
                        continue
                    check(c.wait_for(b"Login: "), "%s: caller %d reaches Login: %r" % (what, i, c.seen[-200:]))
                    if sort == "half a line":
                        c.send(b"Cal")
                    else:
                        c.send(b"Caller%d\r" % i)
                        check(c.wait_for(b"Password: "), "%s: password prompt" % what)
                        c.send(b"secret99\r")
                        check(c.wait_for(b"Logging on"), "%s: caller %d logs on: %r" % (what, i, c.seen[-300:]))
                if sort == "silent":
                    # Silent callers have taken their nodes once the server has
                    # written to them.
                    for c in held:
                        check(c.wait_some(), "%s: the server greets a silent caller" % what)
                elif sort == "half a line":
                    # The typed letters have come back: the server has them.
                    for c in held:
                        check(c.wait_for(b"Cal"), "%s: the half name is echoed" % what)
                one_more = Conn(kind, port, source)
                other = Conn(kind, port, next(sources))
                if sort == "logged on":
                    check(one_more.wait_for(b"Login: "), "%s: the same address is served again: %r"
                          % (what, one_more.seen[-200:]))
                else:
                    check(one_more.wait_for(REFUSAL), "%s: the one too many is told: %r" % (what, one_more.seen[-200:]))
                    check(one_more.wait_closed(), "%s: and closed" % what)
                check(other.wait_for(b"Login: "), "%s: another address is served: %r" % (what, other.seen[-200:]))
                for c in held + [one_more, other]:
                    c.close()
        errors = [line for line in activity_log(home) if "error: " in line]
        check(not errors, "no errors logged: %r" % errors)
    finally:
        end_server(server)
    finish()


if __name__ == "__main__":
    main()
