#!/usr/bin/env python3
"""Callers on Debian's telnet client log on to a running `kestrove run`.
On a BBS whose logon steps offer the unanswered polls and then show the
wall, the caller votes in the one open poll, sees the results and writes a
line on this BBS's own wall. On a BBS that uses the shared InterBBS wall (a
small JSON-over-TCP oneliners server written here stands in for it), the
caller sees the server's lines and posts one there.
Usage: test_polls_telnet.py KESTROVE_EXE"""

import json
import os
import socket
import sqlite3
import threading

import pexpect

from e2e_common import (activity_log, add_user, bbs_folder, check, db_rows, expect_answering, finish, free_port,
                        require, start_server, stop_server, telnet_utf8, wait_activity, wait_listening_line)

require("telnet")


class OnelinersServer:
    """One JSON object per line: answers SLICE with two lines and PUSH with
    RESPONSE, each after a PING that must come back as a PONG."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.pongs = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self.answer(conn.makefile("rwb"))

    def answer(self, f):
        line = f.readline()
        if not line:
            return
        req = json.loads(line)
        self.requests.append(req)
        f.write(b'{"func":"PING","data":{"seq":1}}\r\n')
        f.flush()
        self.pongs.append(json.loads(f.readline()))
        if req.get("oper") == "SLICE":
            data = [{"time": 1772668800, "alias": "Zed", "systemName": "Far Harbour",
                     "oneliner": "|12ahoy|07 from afar"},
                    [1772668801, "Mo", "Near Shore", "fair winds"]]
        else:
            data = None
        f.write((json.dumps({"func": "RESPONSE", "data": data}) + "\r\n").encode())
        f.flush()

    def close(self):
        self.sock.close()


def make_bbs(port, logon, extra=""):
    d = bbs_folder("kestrove-e2e-polls-",
                   '[bbs]\nname = "Harbour Light"\nqwk_id = "HARBOUR"\nlogon = %s\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n%s'
                   % (json.dumps(logon), port, extra))
    add_user(d, "Walker")
    return d


def add_poll(d):
    con = sqlite3.connect(os.path.join(d, "data", "kestrove.db"))
    try:
        con.execute("INSERT INTO polls (question, author, author_name, created) "
                    "VALUES ('Paint the lighthouse?', 99, 'Keeper', 1772668800)")
        con.execute("INSERT INTO poll_answers (poll, n, text) VALUES (1, 1, 'Red'), (1, 2, 'White')")
        con.commit()
    finally:
        con.close()


def log_on(port):
    child = telnet_utf8(port)
    if expect_answering(child, rb"Login: ", "the login prompt") is None:
        return child, False
    child.send(b"Walker\r")
    if expect_answering(child, rb"Password: ", "the password prompt") is None:
        return child, False
    child.send(b"secret99\r")
    return child, True


def log_off(child):
    if expect_answering(child, rb"Main menu", "the main menu") is None:
        return
    child.send(b"/o")
    expect_answering(child, rb"Thank you for calling Harbour Light\.", "the log-off screen")
    child.expect(pexpect.EOF, timeout=10)


def vote_and_write(port):
    child, ok = log_on(port)
    try:
        if not ok:
            return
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
        # The wall follows the polls in the logon steps.
        got = expect_answering(child, rb"Add a oneliner to the wall\? ", "the wall's question")
        if got is None:
            return
        check(b"The wall is empty. Be the first." in got, "the empty own wall: %r" % got[-400:])
        child.send(b"y")
        if expect_answering(child, rb"Your line: ", "the line prompt") is None:
            return
        child.send(b"Ahoy from the pier\r")
        log_off(child)
    finally:
        child.close(force=True)


def post_to_shared_wall(port):
    child, ok = log_on(port)
    try:
        if not ok:
            return
        got = expect_answering(child, rb"Add a oneliner to the shared wall\? ",
                               "the shared wall's question")
        if got is None:
            return
        check(b" InterBBS oneliners " in got, "the shared wall's title")
        check(b"Zed" in got and b"@Far Harbour" in got and b"ahoy" in got and b"from afar" in got,
              "the server's first line: %r" % got[-600:])
        check(b"|12" not in got, "pipe codes are turned into colours")
        check(b"Mo" in got and b"fair winds" in got, "the server's second line")
        child.send(b"y")
        if expect_answering(child, rb"Your line: ", "the line prompt") is None:
            return
        child.send(b"Shared hello\r")
        log_off(child)
    finally:
        child.close(force=True)


def main():
    # This BBS's own wall, after the polls.
    port = free_port()
    d = make_bbs(port, ["polls", "oneliners"])
    add_poll(d)
    server = start_server(d)
    wait_listening_line(server)
    try:
        vote_and_write(port)
        wait_activity(d, "Walker logged off")
        votes = db_rows(d, "SELECT poll, user, n FROM poll_votes")
        check(votes == [(1, 1, 2)], "the vote is stored: %r" % votes)
        lines = db_rows(d, "SELECT alias, text FROM oneliners")
        check(lines == [("Walker", "Ahoy from the pier")], "the line is on the own wall: %r" % lines)
    finally:
        stop_server(server)

    # The shared wall, through the InterBBS client.
    peer = OnelinersServer()
    port = free_port()
    d = make_bbs(port, ["oneliners"],
                 '[oneliners]\ninterbbs = true\nserver = "127.0.0.1"\nport = %d\nshow = 5\n'
                 % peer.port)
    server = start_server(d)
    wait_listening_line(server)
    try:
        post_to_shared_wall(port)
        wait_activity(d, "Walker logged off")
        check(len(peer.requests) == 2, "a SLICE and a PUSH: %r" % peer.requests)
        if len(peer.requests) == 2:
            sl, push = peer.requests
            check(sl["oper"] == "SLICE" and sl["data"] == {"start": -5} and sl["lock"] == 1,
                  "the SLICE asks for the last 5 lines: %r" % sl)
            check(push["oper"] == "PUSH" and push["lock"] == 2, "the PUSH: %r" % push)
            p = push["data"]
            check(p["alias"] == "Walker" and p["oneliner"] == "Shared hello"
                  and p["systemName"] == "Harbour Light" and p["qwkid"] == "harbour"
                  and p["client"] == "127.0.0.1" and isinstance(p["time"], int),
                  "the posted line: %r" % p)
        check(peer.pongs == [{"data": {"seq": 1}, "func": "PONG", "scope": "SOCKET"}] * 2,
              "each PING came back: %r" % peer.pongs)
        check("Walker posted an InterBBS oneliner" in activity_log(d), "the activity line")
        check(db_rows(d, "SELECT COUNT(*) FROM oneliners") == [(0,)],
              "nothing went on the own wall")
    finally:
        stop_server(server)
        peer.close()
    finish()


if __name__ == "__main__":
    main()
