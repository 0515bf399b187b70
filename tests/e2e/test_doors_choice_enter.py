#!/usr/bin/env python3
"""A caller on Debian's telnet client picks a built-in door from the door
menu of a running `kestrove run` by typing its number and Enter (X, a
section, then "4" and Enter): the number is whole at its digit, and the
Enter typed after it must not reach the door. The BBS-list viewer once drew
its page and went straight back to the door list (Enter is Quit on its only
page), and the oneliner wall answered its own question with No. Each of the
line ends a client sends, CR, CR LF and CR NUL (the client runs in binary
mode, so they go out as typed).
Usage: test_doors_choice_enter.py KESTROVE_EXE"""

import pexpect

from e2e_common import (add_user, bbs_folder, check, expect_answering, finish, free_port, require, start_server,
                        stop_server, telnet_utf8, wait_listening_line)

require("telnet")

LINE_ENDS = [("CR", b"\r"), ("CR LF", b"\r\n"), ("CR NUL", b"\r\x00")]


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-doors-enter-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)

    def section(code, name, fourth_code, fourth_name, fourth):
        out = '[[section]]\ncode = "%s"\nname = "%s"\n\n' % (code, name)
        for i, word in enumerate(["who", "lastcallers", "automsg"]):
            out += ('[[section.door]]\ncode = "%s%d"\nname = "Filler %d"\nkind = "builtin"\nbuiltin = "%s"\n\n'
                    % (code, i, i, word))
        out += ('[[section.door]]\ncode = "%s"\nname = "%s"\nkind = "builtin"\nbuiltin = "%s"\n\n'
                % (fourth_code, fourth_name, fourth))
        return out

    with open("%s/doors.toml" % d, "w") as f:
        f.write(section("LISTS", "Lists", "BBSLIST", "BBS list", "bbslist") +
                section("WALLS", "Walls", "WALL", "The wall", "oneliners"))
    add_user(d, "Walker")
    return d


def door_menu_section(child, number, end, label):
    """From the main menu: X, the section by its number and the line end;
    gives whether its door list came."""
    child.send(b"x")
    if expect_answering(child, rb"uit or \[", "%s: the door menu" % label) is None:
        return False
    child.send(number + end)
    return expect_answering(child, rb"Which or .*uit: ", "%s: the section's door list" % label) is not None


def log_on(port, label, end):
    """A call logged on as Walker at the main menu, or None."""
    child = telnet_utf8(port)
    if expect_answering(child, rb"Login: ", "%s: the login prompt" % label) is None:
        return child, False
    child.send(b"Walker" + end)
    if expect_answering(child, rb"Password: ", "%s: the password prompt" % label) is None:
        return child, False
    child.send(b"secret99" + end)
    # The logon's screens wait for a key before the main menu.
    for _ in range(5):
        if expect_answering(child, rb"Main menu|\[Hit a key\]", "%s: the main menu" % label) is None:
            return child, False
        if child.after != b"[Hit a key]":
            break
        child.send(b" ")
    return child, True


def bbs_list(port, label, end):
    """The BBS-list viewer waits at its page: "O" and the line end sort it
    by location. (With the Enter of the choice taken, the viewer was gone,
    and the line end left the door list instead.)"""
    child, on = log_on(port, label, end)
    try:
        if not on or not door_menu_section(child, b"1", end, label):
            return
        child.send(b"4" + end)
        if expect_answering(child, rb"BBS List", "%s: the BBS list's page" % label) is None:
            return
        child.send(b"O" + end)
        i = child.expect([rb"by location", rb"uit or \[", pexpect.TIMEOUT], timeout=30)
        check(i == 0, "%s: the BBS list stays at its page (got %r)" % (label, child.before[-300:]))
        if i != 0:
            return
        child.send(b"Q" + end)
        expect_answering(child, rb"Which or .*uit: ", "%s: the door list after the BBS list" % label)
    finally:
        child.close(force=True)


def wall(port, label, end):
    """The wall's question waits for the caller's own answer."""
    child, on = log_on(port, label, end)
    try:
        if not on or not door_menu_section(child, b"2", end, label):
            return
        child.send(b"4" + end)
        if expect_answering(child, rb"Add a oneliner to the wall\? ", "%s: the wall's question" % label) is None:
            return
        child.send(b"y")
        i = child.expect([rb"Your line: ", rb"Which or .*uit: ", pexpect.TIMEOUT], timeout=30)
        check(i == 0, "%s: the wall's question is the caller's to answer (got %r)" % (label, child.before[-300:]))
        if i != 0:
            return
        child.send(b"Still here" + end)
        expect_answering(child, rb"Which or .*uit: ", "%s: the door list after the wall" % label)
    finally:
        child.close(force=True)


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    try:
        for label, end in LINE_ENDS:
            bbs_list(port, label, end)
            wall(port, label, end)
    finally:
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
