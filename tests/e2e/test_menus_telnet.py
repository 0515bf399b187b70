#!/usr/bin/env python3
"""A caller on Debian's telnet client logs on to a running `kestrove run`,
walks the sysop's menus of menus.toml into a sub-menu, shows a screen, goes
back and logs off; the activity log holds each chosen item.
Usage: test_menus_telnet.py KESTROVE_EXE"""

import os

import pexpect

from e2e_common import (add_user, bbs_folder, check, expect_answering, finish, free_port, require, start_server,
                        stop_server, telnet_utf8, wait_activity, wait_listening_line)

require("telnet")


MENUS = """
[[menu]]
code = "main"
title = "Harbour Main"
[[menu.item]]
key = "G"
description = "The games room"
action = "menu:games"
[[menu.item]]
key = "O"
description = "Log off"
action = "logoff"

[[menu]]
code = "games"
title = "Games Room"
[[menu.item]]
key = "T"
description = "Today's notice"
action = "screen:notice"
[[menu.item]]
key = "B"
description = "Back"
action = "back"
"""


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-menus-",
                   '[bbs]\nname = "Harbour Light"\nmain_menu = " Main "\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    os.makedirs(os.path.join(d, "menus"))
    with open(os.path.join(d, "menus", "menus.toml"), "w") as f:
        f.write(MENUS)
    os.makedirs(os.path.join(d, "screens"))
    with open(os.path.join(d, "screens", "notice.asc"), "w") as f:
        f.write("The notice board is freshly painted.\r\n")
    add_user(d, "Walker")
    return d


def walk(port):
    child = telnet_utf8(port)
    try:
        if expect_answering(child, rb"Login: ", "the login prompt") is None:
            return
        child.send(b"Walker\r")
        if expect_answering(child, rb"Password: ", "the password prompt") is None:
            return
        child.send(b"secret99\r")
        if expect_answering(child, rb"Harbour Main",
                            "the sysop's main menu after the logon steps") is None:
            return
        expect_answering(child, rb"The games room", "the item's description in the box")
        child.send(b"g")
        if expect_answering(child, rb"Games Room", "the sub-menu") is None:
            return
        child.send(b"t")
        expect_answering(child, rb"The notice board is freshly painted\.", "the screen item")
        expect_answering(child, rb"Hit a key", "the pause after the screen")
        child.send(b" ")
        expect_answering(child, rb"Games Room", "the sub-menu drawn again")
        child.send(b"b")
        expect_answering(child, rb"Harbour Main", "back in the first menu")
        child.send(b"o")
        expect_answering(child, rb"Do you wish to logoff", "the log-off question")
        child.send(b"y")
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
        walk(port)
        # The server writes "logged off" when the call has ended.
        texts = wait_activity(d, "Walker logged off")
        for t in ("Walker menu main: menu:games", "Walker menu games: screen:notice",
                  "Walker menu games: back", "Walker menu main: logoff", "Walker logged off"):
            check(t in texts, "activity log has %r: %r" % (t, texts))
    finally:
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
