#!/usr/bin/env python3
"""The nodes one address may hold at once ([servers] nodes_per_address),
against a running `kestrove run` over real sockets: on telnet, rlogin and the
web terminal behind a trusted proxy (where the forwarded address counts, not
the proxy's), callers of one address logged on or not hold at most their
share; the one too many is told so and closed, another address is served,
and a logged-on sysop's node is not counted.
Usage: test_node_cap.py KESTROVE_EXE"""

import base64
import os
import socket

from e2e_common import (activity_log, add_user, bbs_folder, check, end_server, finish, free_port, have_loopback,
                        start_server, wait_listening)
from test_address_share import Conn

CAP = 2
REFUSAL = b"Too many calls from your address are on already."


class ProxiedConn(Conn):
    """A web-terminal caller whose proxy (on 127.0.0.1, a trusted one) says
    it calls from `forwarded`."""

    def __init__(self, port, forwarded):
        self.kind = "web"
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.seen = b""
        self.raw = b""
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /term/ws?cols=80&rows=24 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           "Origin: http://127.0.0.1:%d\r\nX-Forwarded-For: %s\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (port, port, forwarded, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the web terminal closed during the handshake: %r" % head)
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0] + b" ":
            raise AssertionError("no WebSocket upgrade: %r" % head)
        self.raw = head.split(b"\r\n\r\n", 1)[1]
        self._frames()


def log_on(c, name, what):
    check(c.wait_for(b"Login: "), "%s: %s reaches Login: %r" % (what, name, c.seen[-200:]))
    c.send(name.encode() + b"\r")
    check(c.wait_for(b"Password: "), "%s: %s is asked for the password" % (what, name))
    c.send(b"secret99\r")
    check(c.wait_for(b"Logging on"), "%s: %s logs on: %r" % (what, name, c.seen[-300:]))


def main():
    if not (have_loopback("127.0.0.2") and have_loopback("127.0.0.3")):
        print("skipped: no loopback addresses besides 127.0.0.1 here")
        raise SystemExit(77)
    tport, rport, wport = free_port(), free_port(), free_port()
    home = bbs_folder("kestrove-e2e-nodecap-",
                      '[bbs]\nname = "Harbour Light"\nnodes = 30\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = "127.0.0.1:%d"\nweb = "127.0.0.1:%d"\n'
                      'ssh = ""\nweb_terminal = true\ntrusted_proxies = ["127.0.0.1"]\n'
                      'ssh_logins_per_address = 0\nnodes_per_address = %d\n'
                      '[gazette]\nenabled = false\n' % (tport, rport, wport, CAP))
    add_user(home, "Boss", "99")
    faces = ("telnet", "rlogin", "web")
    for face in faces:
        for i in range(CAP):
            add_user(home, "%s%d" % (face.capitalize(), i))
    ports = {"telnet": tport, "rlogin": rport, "web": wport}
    server = start_server(home)
    try:
        check(all(wait_listening(p) for p in ports.values()), "listening on telnet, rlogin and web")
        # Each face from addresses of its own: for the web terminal the
        # forwarded ones, all through the one proxy address.
        sources = {"telnet": ("127.0.0.2", "127.0.0.3"), "rlogin": ("127.0.0.4", "127.0.0.5"),
                   "web": ("198.51.100.7", "198.51.100.8")}

        def connect(face, source):
            if face == "web":
                return ProxiedConn(wport, source)
            return Conn(face, ports[face], source)

        for face in faces:
            mine, elsewhere = sources[face]
            held = []
            # The sysop first: once logged on, that node is not counted.
            boss = connect(face, mine)
            held.append(boss)
            log_on(boss, "Boss", face)
            for i in range(CAP):
                c = connect(face, mine)
                held.append(c)
                log_on(c, "%s%d" % (face.capitalize(), i), face)
            one_more = connect(face, mine)
            check(one_more.wait_for(REFUSAL), "%s: the one too many is told: %r" % (face, one_more.seen[-200:]))
            check(one_more.wait_closed(), "%s: and closed" % face)
            check(b"Login: " not in one_more.seen, "%s: the one too many never sees Login:" % face)
            other = connect(face, elsewhere)
            check(other.wait_for(b"Login: "), "%s: another address is served: %r" % (face, other.seen[-200:]))
            for c in held + [one_more, other]:
                c.close()
        log = activity_log(home)
        errors = [line for line in log if "error: " in line]
        check(not errors, "no errors logged: %r" % errors)
    finally:
        out = end_server(server)
    lines = out.decode("utf-8", "replace").splitlines()
    for face, mine in (("Telnet", "127.0.0.2"), ("RLogin", "127.0.0.4"), ("Web", "198.51.100.7")):
        check(any(("%s: %s:" % (face, mine)) in l and ("already has %d nodes; turned away" % CAP) in l for l in lines),
              "the process log names the address turned away (%s %s)" % (face, mine))
    finish()


if __name__ == "__main__":
    main()
