#!/usr/bin/env python3
"""The sysop menu against `kestrove run`, with Debian's telnet client as the
callers: Bob (UTF-8) on node 1, the sysop Keeper (CP437) on node 2. The
sysop spies on Bob's screen (the CP437 box line of Bob's menu reaches him as
0xC4 again), takes over the keyboard so that a key he types runs who's
online in Bob's session, locks node 3 so that Carol is turned away, goes
quiet so that Carol does not see him, sends bulk mail to level 50 (the MAIL
rows in the database match), hangs up Carol, and sees the gone line when Bob
drops the call while watched.
Usage: test_sysop_menu.py KESTROVE_EXE"""

import os
import re

from e2e_common import (add_user, bbs_folder, check, db_rows, expect_answering, finish, free_port, require,
                        start_server, stop_server, telnet_cp437, telnet_utf8, wait_activity, wait_listening_line)

require("telnet")

import pexpect

MENU = b"\xc4\xc4\xc4 Harbour main \xc4\xc4\xc4"  # CP437 screen bytes
SYSOP_PROMPT = "E,Q]: "


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-sysop-",
                   '[bbs]\nname = "Harbour Light"\nnodes = 3\ndefault_editor = "line"\nlogon = ["screen-nopause:none"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    os.makedirs(os.path.join(d, "screens", "menu"))
    with open(os.path.join(d, "screens", "menu", "main.msg"), "wb") as f:
        f.write(MENU + b"\r\n")
    add_user(d, "Bob")
    add_user(d, "Carol")
    add_user(d, "Keeper", level="99")
    return d


def utf8_log_on(port, name):
    c = telnet_utf8(port)
    expect_answering(c, rb"Login: ", name + ": the login prompt")
    c.send(name.encode() + b"\r")
    expect_answering(c, rb"Password: ", name + ": the password prompt")
    c.send(b"secret99\r")
    expect_answering(c, "Harbour main".encode(), name + ": the main menu")
    return c


def sysop_log_on(port):
    c = telnet_cp437(port)
    c.send("Keeper\r")
    c.expect_exact("Password: ")
    c.send("secret99\r")
    c.expect_exact("Harbour main")
    c.send("!")
    c.expect_exact(SYSOP_PROMPT)
    return c


def expect(c, text, what, timeout=30):
    try:
        c.expect_exact(text, timeout=timeout)
        return True
    except (pexpect.TIMEOUT, pexpect.EOF):
        check(False, "%s (got %r)" % (what, c.before[-300:] if c.before else c.before))
        return False


def pause_then_menu(sysop):
    expect(sysop, "[Hit a key]", "the sysop's pause")
    sysop.send(" ")
    expect(sysop, SYSOP_PROMPT, "back at the sysop menu")


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    bob = keeper = carol = None
    try:
        bob = utf8_log_on(port, "Bob")
        keeper = sysop_log_on(port)

        # Spy on node 1: the notice reaches Bob, the replay shows his menu
        # with the box line back in CP437.
        keeper.send("s")
        expect(keeper, "Spy on which node: ", "the spy question")
        keeper.send("1\r")
        expect(keeper, "Spying on node 1", "the spy title")
        # The title stays until the sysop has read it: nothing of Bob's
        # screen comes before a key.
        expect(keeper, "[Hit a key]", "the pause under the spy title")
        check(MENU.decode("latin-1") not in keeper.before, "Bob's screen waits for the sysop's key")
        expect_answering(bob, rb"The sysop is watching your screen\.", "Bob is told he is watched")
        keeper.send(" ")
        expect(keeper, MENU.decode("latin-1"), "Bob's menu in CP437 at the sysop", timeout=10)
        # Take over: a "w" typed by the sysop runs who's online for Bob.
        keeper.send("\x14")
        expect(keeper, "\x07", "the bell of the take-over")
        keeper.send("w")
        expect_answering(bob, rb"Node  User", "who's online runs in Bob's session")
        expect(keeper, "Node  User", "the sysop sees it too")
        wait_activity(d, "Keeper took over node 1's keyboard", limit=10)
        keeper.send("\x14")
        keeper.send("\x1a")
        expect(keeper, SYSOP_PROMPT, "Ctrl-Z ends the spy screen")
        log = wait_activity(d, "Keeper gave back node 1's keyboard", limit=10)
        check("Keeper is spying on node 1" in log, "the spy line is in the log")

        # Lock node 3: Carol gets it and is turned away.
        keeper.send("c")
        expect(keeper, "Which node: ", "node control asks")
        keeper.send("3\r")
        expect(keeper, "Never mind: ", "the L/D/Q question")
        keeper.send("l")
        expect(keeper, "Node 3: locked.", "node 3 locked")
        pause_then_menu(keeper)
        carol = telnet_utf8(port)
        expect_answering(carol, rb"Login: ", "Carol: the login prompt")
        carol.send(b"Carol\r")
        expect_answering(carol, rb"Password: ", "Carol: the password prompt")
        carol.send(b"secret99\r")
        expect_answering(carol, rb"This node is locked by the sysop\.", "Carol is turned away")
        carol.expect(pexpect.EOF, timeout=30)
        carol.close()
        keeper.send("c")
        expect(keeper, "Which node: ", "node control asks again")
        keeper.send("3\r")
        keeper.send("l")
        expect(keeper, "Node 3: unlocked.", "node 3 unlocked")
        pause_then_menu(keeper)

        # Quiet mode: Carol (level 50) sees node 2 as free.
        keeper.send("i")
        expect(keeper, "Quiet mode is on", "quiet mode on")
        pause_then_menu(keeper)
        carol = utf8_log_on(port, "Carol")
        carol.send(b"w")
        got = expect_answering(carol, rb"Node  User.*\r\n.*\r\n.*\r\n.*\r\n", "Carol's node list")
        listing = carol.after.decode("utf-8", "replace") if got is not None else ""
        listing = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", listing)
        check("Bob" in listing and "Keeper" not in listing, "the quiet sysop is hidden: %r" % listing)
        check("2  waiting for a caller" in listing, "node 2 reads as free: %r" % listing)

        # Bulk mail to level 50 and up: Bob and Carol, not the sysop.
        keeper.send("m")
        expect(keeper, "Access string: ", "the access string question")
        keeper.send("level 50\r")
        expect(keeper, "That matches ", "the count")
        expect(keeper, "Subject: ", "the subject question")
        keeper.send("Harbour news\r")
        expect(keeper, "/S", "the line editor")
        keeper.send("The quay opens at noon.\r")
        keeper.send("/s\r")
        expect(keeper, "Send it to 2 users", "the yes/no question")
        keeper.send("y")
        expect(keeper, "Sent to 2 users.", "sent")
        pause_then_menu(keeper)
        rows = db_rows(d, "SELECT m.to_name, m.from_name, m.subject FROM msgs m WHERE m.area = 'MAIL' "
                          "ORDER BY m.to_name")
        check(rows == [("Bob", "Keeper", "Harbour news"), ("Carol", "Keeper", "Harbour news")],
              "the MAIL rows: %r" % rows)
        log = wait_activity(d, 'Keeper sent bulk mail "Harbour news" to 2 users meeting LEVEL 50', limit=10)

        # Hang up Carol: the notice, and the call ends.
        keeper.send("k")
        expect(keeper, "Hang up which node: ", "the hang-up question")
        keeper.send("3\r")
        expect(keeper, "Done. They go at their next key press.", "the hang-up is done")
        pause_then_menu(keeper)
        expect_answering(carol, rb"The sysop has ended your call\.", "Carol is told")
        # Carol sits in the pause after her node list: the wait for her key
        # ends the call itself, no key needed.
        carol.expect(pexpect.EOF, timeout=30)
        carol.close()
        carol = None

        # Bob drops the call while watched: the gone line.
        keeper.send("s")
        expect(keeper, "Spy on which node: ", "the spy question again")
        keeper.send("1\r")
        expect(keeper, "Spying on node 1", "the spy title again")
        expect_answering(bob, rb"The sysop is watching your screen\.", "Bob is told again")
        expect(keeper, "[Hit a key]", "the pause under the spy title again")
        keeper.send(" ")
        bob.close(force=True)
        bob = None
        expect(keeper, "[The caller on node 1 has gone.]", "the gone line")
        pause_then_menu(keeper)
        keeper.send("q")
    finally:
        for c in (bob, keeper, carol):
            if c is not None:
                c.close(force=True)
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
