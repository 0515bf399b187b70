#!/usr/bin/env python3
"""A busy board's log-on over the Debian telnet client: with more callers on
than the gazette's page has room for, the caller of an 80 x 24 terminal gets
one page with those that fit, a line counting the others, and one pause for
the whole gazette; who's online then lists every one of them.
Usage: test_gazette_busy.py KESTROVE_EXE"""

import os
import sqlite3

import pexpect

from e2e_common import (add_user, bbs_folder, check, end_server, finish, free_port, log_off, pass_wall, require,
                        start_server, telnet_cp437, wait_listening)
from test_address_share import Conn

require("telnet")

OTHERS = 40


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-gazette-busy-",
                      '[bbs]\nname = "Harbour Light"\nnodes = %d\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = ""\n'
                      'ssh_logins_per_address = 0\nnodes_per_address = 0\n[security]\nmax_connects_per_minute = 0\n' % (OTHERS + 4, port))
    add_user(home, "Alice")
    add_user(home, "Caller00")
    # The other callers share Caller00's password hash: rows copied, not
    # hashed one by one.
    con = sqlite3.connect(os.path.join(home, "data", "kestrove.db"))
    con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ?) "
                "INSERT INTO users (alias, real_name, location, password, level, created, first_on, last_on, "
                "calls) SELECT 'Caller' || printf('%02d', i), 'Caller ' || i, 'Quay', u.password, 50, u.created, "
                "u.created, u.created, 0 FROM n, users u WHERE u.alias = 'Caller00'", (OTHERS - 1,))
    con.commit()
    con.close()

    server = start_server(home)
    others = []
    try:
        check(wait_listening(port), "listening")
        names = ["Caller%02d" % i for i in range(OTHERS)]
        others = [Conn("telnet", port, "127.0.0.1") for _ in names]
        for c, name in zip(others, names):
            check(c.wait_for(b"Login: "), "%s reaches Login: %r" % (name, c.seen[-200:]))
            c.send(name.encode() + b"\r")
        for c, name in zip(others, names):
            check(c.wait_for(b"Password: "), "%s is asked for the password" % name)
            c.send(b"secret99\r")
        for c, name in zip(others, names):
            check(c.wait_for(b"Logging on"), "%s logs on: %r" % (name, c.seen[-300:]))

        c = telnet_cp437(port)
        c.sendline("alice")
        c.expect_exact("Password: ")
        c.sendline("secret99")
        pass_wall(c)
        c.expect_exact("ON THE BOARD RIGHT NOW")
        c.expect(r"\.\.\.and (\d+) more")
        page = c.before
        more = int(c.match.group(1))
        c.expect_exact("online now (who's online lists everyone)")
        c.expect_exact("LAST FEW CALLERS")
        listed = page.count("Caller")
        check(listed > 0 and listed + more == OTHERS, "%d listed and %d counted of %d: %r" % (
            listed, more, OTHERS, page))
        c.expect_exact("[Hit a key]")
        c.send(" ")
        # The gazette's one pause was its last: the next step's question follows.
        at = c.expect_exact(["[Hit a key]", "Search all groups for new messages"])
        check(at == 1, "no second pause in the gazette")
        c.send("n")
        c.expect_exact("Main")
        c.send("w")
        seen = ""
        while True:
            at = c.expect_exact(["[Hit a key]", "waiting for a caller"])
            seen += c.before
            if at == 1:
                break
            c.send(" ")
        shown = [n for n in names if n in seen]
        check(len(shown) == OTHERS, "who's online lists all %d: %d (%r)" % (OTHERS, len(shown), seen[-400:]))
        while c.expect_exact(["[Hit a key]", "Main"]) == 0:
            c.send(" ")
        log_off(c)
        c.expect_exact("Thank you for calling")
        c.expect(pexpect.EOF)
    finally:
        for o in others:
            o.sock.close()
        end_server(server)
    finish()


if __name__ == "__main__":
    main()
