#!/usr/bin/env python3
"""A private chat request to a caller who is busy in a door, on Debian's
telnet client: the request's line waits until the door ends. While the
request still waits the caller is told of it then; once the asker has
stopped waiting it is never shown afterwards.
Usage: test_chat_withdrawn.py KESTROVE_EXE"""

import os

from e2e_common import add_user, bbs_folder, check, expect_answering, finish, free_port, require, start_server, \
    stop_server, wait_listening_line

require("telnet")

from test_chat_telnet import log_on, to_chat_menu  # noqa: E402

CHAT_MENU = rb"\[J,P,C,D,A,S,Q\]: "
REQUEST = rb"Alice on node 1 would like to chat"

# The door reads one line and ends: while it runs, node messages wait.
SCRIPT = "printf 'Name? '\nIFS= read -r name\nprintf 'Bye %s\\n' \"$name\"\n"


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-chatwithdrawn-",
                   '[bbs]\nname = "Harbour Light"\nlogon = []\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    game = os.path.join(d, "xtrn", "games")
    os.makedirs(game)
    with open(os.path.join(game, "ask.sh"), "w") as f:
        f.write(SCRIPT)
    with open(os.path.join(d, "doors.toml"), "w") as f:
        f.write('[[section]]\ncode = "GAMES"\nname = "Games"\n\n'
                '[[section.door]]\ncode = "ASK"\nname = "Asker"\nkind = "native"\ndir = "games"\n'
                'command = "/bin/sh ask.sh"\nline_mode = true\n')
    add_user(d, "Alice")
    add_user(d, "Bob")
    return d


def case(alice, bob, what, withdraw):
    bob.send(b"1")
    expect_answering(bob, rb"Name\? ", what + ": Bob is in the door")
    alice.send(b"p")
    expect_answering(alice, rb"Chat with which node: ", what + ": the node question")
    alice.send(b"2\r")
    expect_answering(alice, rb"Asked Bob to chat\.", what + ": Alice waits")
    if withdraw:
        alice.send(b"q")
        expect_answering(alice, rb"Stopped waiting\.", what + ": Alice stops waiting")
        expect_answering(alice, CHAT_MENU, what + ": Alice at the chat menu")
    bob.send(b"%s\r" % what.split()[0].encode())
    expect_answering(bob, rb"Bye ", what + ": the door ends")
    # The door list's prompt shows what waited before it reads a key; the
    # key then leaves for the main menu, so everything shown came before it.
    expect_answering(bob, rb"uit", what + ": the door list again")
    bob.send(b"q")
    seen = expect_answering(bob, rb"Main menu", what + ": Bob at the main menu") or b""
    if withdraw:
        check(REQUEST not in seen, "%s: the withdrawn request is not shown afterwards (%r)" % (what, seen[-400:]))
    else:
        check(REQUEST in seen, "%s: the waiting request is shown after the door (%r)" % (what, seen[-400:]))
        alice.send(b"q")
        expect_answering(alice, rb"Stopped waiting\.", what + ": Alice stops waiting")
        expect_answering(alice, CHAT_MENU, what + ": Alice at the chat menu")
    bob.send(b"x")
    expect_answering(bob, rb"Asker", what + ": the door list for the next case")
    expect_answering(bob, rb"uit", what + ": its prompt")


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    alice = bob = None
    try:
        alice = log_on(port, "Alice")
        bob = log_on(port, "Bob")
        to_chat_menu(alice, "Alice")
        # Line mode: the split screen's drawing is not what is tried here.
        alice.send(b"s")
        expect_answering(alice, rb"Split-screen private chat: .*off", "Alice: split screen off")
        expect_answering(alice, CHAT_MENU, "Alice: the prompt again")
        bob.send(b"x")
        expect_answering(bob, rb"Asker", "Bob: the door list")
        expect_answering(bob, rb"uit", "Bob: the list's prompt")
        # The waiting case first: it shows the line does wait for the door's end.
        case(alice, bob, "waiting request", False)
        case(alice, bob, "withdrawn request", True)
    finally:
        for c in (alice, bob):
            if c is not None:
                c.close(force=True)
        stop_server(server, check_exit=False)
    finish()


if __name__ == "__main__":
    main()
