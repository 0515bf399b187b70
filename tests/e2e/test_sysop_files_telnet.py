#!/usr/bin/env python3
"""A caller on Debian's telnet client reads the sysop's text files and opens
the avatar gallery on a running `kestrove run`, with the loop checks on:
both look their folders up in any letter case, which must happen on the
blocking pool, never on the caller's loop (there the lookup fails and the
caller would see an error instead of the list).
Usage: test_sysop_files_telnet.py KESTROVE_EXE"""

import os
import re

import pexpect

from e2e_common import (activity_log, add_user, bbs_folder, check, expect_answering, finish, free_port, require,
                        start_server, stop_server, telnet_utf8, wait_listening_line)

require("telnet")

TIDES = "High water at the jetty: 06:40 and 19:05."


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-sysop-files-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["bulletins"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    # The folder as a sysop coming from DOS names it.
    folder = os.path.join(d, "screens", "TEXTFILES")
    os.makedirs(folder)
    with open(os.path.join(folder, "Harbour_Tides.txt"), "w") as f:
        f.write(TIDES + "\r\n")
    os.makedirs(os.path.join(d, "screens", "Avatars"))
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
        if expect_answering(child, rb"Main menu", "the main menu") is None:
            return
        child.send(b"G")
        if expect_answering(child, rb"1\S*: \S*Harbour Tides", "the text file's title in the list") is None:
            return
        expect_answering(child, rb"Which or", "the question")
        child.send(b"1")
        expect_answering(child, re.escape(TIDES.encode()), "the text file itself")
        expect_answering(child, rb"Hit a key", "the pause after it")
        child.send(b" ")
        expect_answering(child, rb"Which or", "the list again")
        child.send(b"q")
        expect_answering(child, rb"Main menu", "back at the main menu")
        child.send(b"/A")
        expect_answering(child, rb"Choose one", "the avatar menu")
        child.send(b"C")
        expect_answering(child, rb"There are no avatar collections on this BBS\.", "the empty gallery")
        child.send(b" ")
        child.send(b"Q")
        expect_answering(child, rb"Main menu", "back at the main menu after the avatars")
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
        walk(port)
    finally:
        stop_server(server)
    refused = [t for t in activity_log(d) if "loop thread" in t]
    check(not refused, "nothing was refused on a loop thread: %r" % refused)
    finish()


if __name__ == "__main__":
    main()
