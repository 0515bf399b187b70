#!/usr/bin/env python3
"""A caller on Debian's telnet client runs two native doors of a running
`kestrove run` from the door list: a shell script over standard input and
output that greets the caller by alias and reads an answer, and a Python
DOOR32 program over the socket it inherits, which reads DOOR32.SYS, echoes
the keys it gets and ends on Q. Both leave the caller back in the list.
Usage: test_doors_telnet.py KESTROVE_EXE"""

import os
import sys

import pexpect

from e2e_common import (add_user, bbs_folder, check, expect_answering, finish, free_port, require, start_server,
                        stop_server, telnet_utf8, wait_activity, wait_listening_line)

require("telnet")

SHELL_DOOR = r"""printf 'Hello %s from node %s\r\n' "$1" "$KESTROVE_NODE"
printf 'Your quest? '
q=$(head -c 5)
printf '\r\nQuest noted: %s\r\n' "$q"
"""

PYTHON_DOOR = r"""import socket, sys
lines = open(sys.argv[2], newline='').read().split('\r\n')
s = socket.socket(fileno=int(sys.argv[1]))
s.sendall(('DOOR32 comm %s for %s\r\nType, Q ends: ' % (lines[0], lines[6])).encode())
while True:
    b = s.recv(1)
    if not b or b in (b'q', b'Q'):
        break
    s.sendall(b.upper())
s.sendall(b'\r\nFarewell from the socket\r\n')
s.close()
"""


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-doors-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    game = os.path.join(d, "xtrn", "games")
    os.makedirs(game)
    with open(os.path.join(game, "hello.sh"), "w") as f:
        f.write(SHELL_DOOR)
    with open(os.path.join(game, "door32.py"), "w") as f:
        f.write(PYTHON_DOOR)
    with open(os.path.join(d, "doors.toml"), "w") as f:
        f.write('[[section]]\ncode = "GAMES"\nname = "Games"\n\n'
                '[[section.door]]\ncode = "HELLO"\nname = "Shell Greeter"\nkind = "native"\n'
                'dir = "games"\ncommand = "/bin/sh hello.sh %%a"\n\n'
                '[[section.door]]\ncode = "ECHO32"\nname = "Socket Echo"\nkind = "native"\n'
                'io = "socket"\ndir = "games"\ncommand = "\'%s\' door32.py %%h %%f"\n'
                % sys.executable)
    add_user(d, "Walker")
    return d


def call(port):
    child = telnet_utf8(port)
    try:
        if expect_answering(child, rb"Login: ", "the login prompt") is None:
            return
        child.send(b"Walker\r")
        if expect_answering(child, rb"Password: ", "the password prompt") is None:
            return
        child.send(b"secret99\r")
        # The logon's screens wait for a key before the main menu.
        for _ in range(5):
            got = expect_answering(child, rb"Main menu|\[Hit a key\]", "the main menu")
            if got is None:
                return
            if child.after != b"[Hit a key]":
                break
            child.send(b" ")
        child.send(b"x")
        if expect_answering(child, rb"Socket Echo", "the door list") is None:
            return
        expect_answering(child, rb"uit", "the list's prompt")
        child.send(b"1")  # one digit is a whole answer with two entries
        if expect_answering(child, rb"Hello Walker from node 1", "the shell door's greeting") is None:
            return
        expect_answering(child, rb"Your quest\? ", "the shell door's question")
        child.send(b"grail")
        expect_answering(child, rb"Quest noted: grail", "the shell door read the answer")
        expect_answering(child, rb"uit", "the list again after the shell door")
        child.send(b"2")
        if expect_answering(child, rb"DOOR32 comm 2 for Walker", "the DOOR32 door's greeting") is None:
            return
        expect_answering(child, rb"Q ends: ", "the DOOR32 door's prompt")
        child.send(b"abc")
        expect_answering(child, rb"ABC", "the DOOR32 door echoes the keys")
        child.send(b"q")
        expect_answering(child, rb"Farewell from the socket", "the DOOR32 door's last line")
        expect_answering(child, rb"uit", "the list again after the DOOR32 door")
        child.send(b"q")
        expect_answering(child, rb"Main menu", "the main menu after the list")
        child.send(b"/o")
        expect_answering(child, rb"Thank you for calling Harbour Light\.", "the log-off screen")
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    try:
        call(port)
        texts = wait_activity(d, "Walker logged off")
        check("Walker ran Shell Greeter" in texts, "the shell door in the activity log: %r" % texts)
        check("Walker ran Socket Echo" in texts, "the DOOR32 door in the activity log: %r" % texts)
        check(not any(t.startswith("door ") for t in texts), "no door failed: %r" % texts)
        with open(os.path.join(d, "nodes", "node1", "DOOR32.SYS"), newline="") as f:
            door32 = f.read().split("\r\n")
        check(door32[0] == "2" and door32[6] == "Walker", "DOOR32.SYS of the socket door: %r" % door32)
    finally:
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
