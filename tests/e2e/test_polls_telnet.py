#!/usr/bin/env python3
"""A caller on Debian's telnet client logs on to a running `kestrove run`
whose logon steps offer the unanswered polls: the caller is offered the
one open poll, votes in it and sees the results.
Usage: test_polls_telnet.py KESTROVE_EXE"""

import os
import sqlite3

import pexpect

from e2e_common import (add_user, bbs_folder, check, db_rows, expect_answering, finish, free_port,
                        start_server, stop_server, telnet_utf8, wait_listening_line)


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-polls-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["polls"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    add_user(d, "Walker")
    con = sqlite3.connect(os.path.join(d, "data", "kestrove.db"))
    try:
        con.execute("INSERT INTO polls (question, author, author_name, created) "
                    "VALUES ('Paint the lighthouse?', 99, 'Keeper', 1772668800)")
        con.execute("INSERT INTO poll_answers (poll, n, text) VALUES (1, 1, 'Red'), (1, 2, 'White')")
        con.commit()
    finally:
        con.close()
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
        if expect_answering(child, rb"There is 1 poll you haven't answered\. Look now",
                            "the offer of the poll") is None:
            return
        child.send(b"\r")
        if expect_answering(child, rb"Enter to quit: ", "the poll list") is None:
            return
        child.send(b"1\r")
        if expect_answering(child, rb"Your choice, Enter to skip: ", "the vote prompt") is None:
            return
        child.send(b"2\r")
        if expect_answering(child, rb"Thanks for voting\.", "the thanks") is None:
            return
        if expect_answering(child, rb"1 voter\.", "the voter count") is None:
            return
        expect_answering(child, rb"Hit a key", "the pause after the results")
        child.send(b" ")
        if expect_answering(child, rb"you voted", "the poll marked as voted") is None:
            return
        expect_answering(child, rb"Enter to quit: ", "the list prompt again")
        child.send(b"\r")
        if expect_answering(child, rb"Main menu", "the main menu") is None:
            return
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
        votes = db_rows(d, "SELECT poll, user, n FROM poll_votes")
        check(votes == [(1, 1, 2)], "the vote is stored: %r" % votes)
    finally:
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
