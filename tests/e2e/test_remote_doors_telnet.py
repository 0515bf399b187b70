#!/usr/bin/env python3
"""Two running `kestrove run` instances: a caller on Debian's telnet client
calls the first and, from its door list, takes an rlogin door and then a
telnet door into the second. The rlogin door introduces the caller with the
alias and the password typed at logon, so the second system logs the caller
in by itself; through the telnet door the caller logs in by hand. Each time
the caller logs off the far system and is back in the first one's list.
Usage: test_remote_doors_telnet.py KESTROVE_EXE"""

import os
import time

import pexpect

from e2e_common import (add_user, bbs_folder, check, expect_answering, finish, free_port, require, start_server,
                        stop_server, telnet_utf8, wait_activity)

require("telnet")


def wait_lines(server, words, limit=30):
    """Reads the server's log until every one of the words has been seen."""
    end = time.monotonic() + limit
    seen = b""
    while time.monotonic() < end and not all(w in seen for w in words):
        line = server.stdout.readline()
        if not line:
            break
        seen += line
    check(all(w in seen for w in words), "the listeners start: %r" % seen)


def far_bbs(telnet_port, rlogin_port):
    d = bbs_folder("kestrove-e2e-far-",
                   '[bbs]\nname = "Far Shore"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = "127.0.0.1:%d"\nssh = ""\nweb = ""\n'
                   % (telnet_port, rlogin_port))
    add_user(d, "Walker")
    return d


def near_bbs(port, far_telnet, far_rlogin):
    d = bbs_folder("kestrove-e2e-near-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    with open(os.path.join(d, "doors.toml"), "w") as f:
        f.write('[[section]]\ncode = "FAR"\nname = "Far Doors"\n\n'
                '[[section.door]]\ncode = "RL"\nname = "Shore by rlogin"\nkind = "rlogin"\n'
                'host = "127.0.0.1:%d"\nrlogin_user = "%%a"\nrlogin_server_user = "%%p"\n\n'
                '[[section.door]]\ncode = "TN"\nname = "Shore by telnet"\nkind = "telnet"\n'
                'host = "127.0.0.1:%d"\n' % (far_rlogin, far_telnet))
    add_user(d, "Walker")
    return d


def to_main_menu(child, where):
    """Past the logon's screens, which wait for a key, to the main menu."""
    for _ in range(5):
        got = expect_answering(child, rb"Main menu|\[Hit a key\]", "the main menu of " + where)
        if got is None:
            return False
        if child.after != b"[Hit a key]":
            return True
        child.send(b" ")
    return False


def call(port):
    child = telnet_utf8(port)
    try:
        if expect_answering(child, rb"Login: ", "the login prompt") is None:
            return
        child.send(b"Walker\r")
        expect_answering(child, rb"Password: ", "the password prompt")
        child.send(b"secret99\r")
        if not to_main_menu(child, "Harbour Light"):
            return
        child.send(b"x")
        if expect_answering(child, rb"Shore by telnet", "the door list") is None:
            return
        expect_answering(child, rb"uit", "the list's prompt")

        child.send(b"1")
        expect_answering(child, rb"Connecting to Shore by rlogin \.\.\.", "the rlogin door's line")
        # No login prompt: the introduction logged the caller in.
        if not to_main_menu(child, "Far Shore by rlogin"):
            return
        child.send(b"/o")
        expect_answering(child, rb"Thank you for calling Far Shore\.", "the far log-off by rlogin")
        expect_answering(child, rb"uit", "the list again after the rlogin door")

        child.send(b"2")
        expect_answering(child, rb"Connecting to Shore by telnet \.\.\.", "the telnet door's line")
        if expect_answering(child, rb"Login: ", "the far login prompt") is None:
            return
        child.send(b"Walker\r")
        expect_answering(child, rb"Password: ", "the far password prompt")
        child.send(b"secret99\r")
        if not to_main_menu(child, "Far Shore by telnet"):
            return
        child.send(b"/o")
        expect_answering(child, rb"Thank you for calling Far Shore\.", "the far log-off by telnet")
        expect_answering(child, rb"uit", "the list again after the telnet door")

        child.send(b"q")
        expect_answering(child, rb"Main menu", "the main menu after the list")
        child.send(b"/o")
        expect_answering(child, rb"Thank you for calling Harbour Light\.", "the log-off screen")
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)


def main():
    near_port, far_telnet, far_rlogin = free_port(), free_port(), free_port()
    far = far_bbs(far_telnet, far_rlogin)
    near = near_bbs(near_port, far_telnet, far_rlogin)
    far_server = start_server(far)
    wait_lines(far_server, [b"telnet listening on", b"rlogin listening on"])
    near_server = start_server(near)
    wait_lines(near_server, [b"telnet listening on"])
    try:
        call(near_port)
        near_log = wait_activity(near, "Walker logged off")
        check("Walker ran Shore by rlogin" in near_log, "the rlogin door in the log: %r" % near_log)
        check("Walker ran Shore by telnet" in near_log, "the telnet door in the log: %r" % near_log)
        check(not any(t.startswith("door ") for t in near_log), "no door failed: %r" % near_log)
        far_log = wait_activity(far, "Walker logged off", count=2)
        check(far_log.count("Walker logged off") == 2, "two calls on the far system: %r" % far_log)
    finally:
        stop_server(near_server)
        stop_server(far_server)
    finish()


if __name__ == "__main__":
    main()
