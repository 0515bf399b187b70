#!/usr/bin/env python3
"""Two callers on Debian's telnet client meet in the chat: both join the
Main room of group chat and each sees the other's line, then one asks the
other for a private chat from the chat menu, the other answers it, they talk
on the split screen and in line mode, and the one left is told when the
other ends it.
Usage: test_chat_telnet.py KESTROVE_EXE"""


from e2e_common import (add_user, bbs_folder, check, expect_answering, finish, free_port, require, start_server,
                        stop_server, telnet_utf8, wait_listening_line)

require("telnet")


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-chat-",
                   '[bbs]\nname = "Harbour Light"\nlogon = []\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    add_user(d, "Alice")
    add_user(d, "Bob")
    return d


def log_on(port, name):
    c = telnet_utf8(port)
    expect_answering(c, rb"Login: ", name + ": the login prompt")
    c.send(name.encode() + b"\r")
    expect_answering(c, rb"Password: ", name + ": the password prompt")
    c.send(b"secret99\r")
    # Pass the logon steps' pauses and questions until the main menu.
    for _ in range(10):
        got = expect_answering(c, rb"Main menu|Hit a key\]|new messages\? |to the wall\? ", name + ": the main menu")
        if got is None:
            break
        if c.after.endswith(b"Hit a key]"):
            c.send(b" ")
        elif c.after.endswith(b"? "):
            c.send(b"n")
        else:
            break
    return c


def to_chat_menu(c, name):
    c.send(b"c")
    expect_answering(c, rb"\[J,P,C,D,A,S,Q\]: ", name + ": the chat menu")


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    alice = bob = None
    try:
        alice = log_on(port, "Alice")
        bob = log_on(port, "Bob")
        for c, name in ((alice, "Alice"), (bob, "Bob")):
            to_chat_menu(c, name)
            c.send(b"j")
            expect_answering(c, rb"Room \(Enter for Main\): ", name + ": the room question")
            c.send(b"\r")
            expect_answering(c, rb"Group chat: .*Main", name + ": the room header")
        expect_answering(alice, rb"Bob.*\(node 2\).* is here\.", "Alice sees Bob come in")
        bob.send(b"ahoy \x01rthere\r")
        # Control codes typed by a caller reach nobody.
        got = expect_answering(alice, rb"Bob.*: .*ahoy rthere", "Alice gets Bob's line")
        check(got is not None, "Bob's line at Alice")
        alice.send(b"/me waves\r")
        expect_answering(bob, rb"\* Alice waves", "Bob sees Alice's action")
        alice.send(b"/w\r")
        expect_answering(alice, rb"Bob .*\(node 2\)", "the who list names Bob")
        for c, name in ((alice, "Alice"), (bob, "Bob")):
            c.send(b"/q\r")
            expect_answering(c, rb"\[J,P,C,D,A,S,Q\]: ", name + ": back at the chat menu")

        # Bob keeps line mode; Alice gets the split screen.
        bob.send(b"s")
        expect_answering(bob, rb"Split-screen private chat: .*off", "Bob's split screen off")
        alice.send(b"p")
        expect_answering(alice, rb"Chat with which node: ", "Alice's node question")
        alice.send(b"2\r")
        expect_answering(alice, rb"Asked Bob to chat\..*Waiting up to 3 minutes",
                         "Alice waits for Bob")
        # Bob's menu was drawn before the request: draw it again to see it.
        bob.send(b"t")
        expect_answering(bob, rb"isn't available on this BBS", "Bob: T is not here")
        expect_answering(bob, rb"Hit a key|\[Hit", "Bob: the pause")
        bob.send(b" ")
        expect_answering(bob, rb"Alice.* on node 1 wants to chat with .*you", "Bob sees the request")
        expect_answering(bob, rb"\[J,P,C,D,A,S,Q\]: ", "Bob's prompt")
        bob.send(b"p")
        expect_answering(bob, rb"Private chat with .*Alice", "Bob's private chat")
        expect_answering(alice, rb"Private chat with .*Bob.*Esc or /Q to end", "Alice's split screen")
        bob.send(b"hello alice\r")
        expect_answering(alice, rb"Bob.*: .*hello alice", "Alice gets Bob's private line")
        alice.send(b"hello bob\r")
        expect_answering(bob, rb"Alice.*: .*hello bob", "Bob gets Alice's private line")
        alice.send(b"/q\r")
        expect_answering(bob, rb"The other side has left the chat\.", "Bob is told Alice left")
        expect_answering(alice, rb"\[J,P,C,D,A,S,Q\]: ", "Alice back at the chat menu")
    finally:
        for c in (alice, bob):
            if c is not None:
                c.close(force=True)
        stop_server(server, check_exit=False)
    finish()


if __name__ == "__main__":
    main()
