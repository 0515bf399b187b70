#!/usr/bin/env python3
"""Callers of a running `kestrove run`: the Debian telnet client signs up
the first user (who becomes the sysop), logs off, fails one password and logs
on again; an rlogin front end logs the same user on from the handshake.
Usage: test_telnet_logon.py KESTROVE_EXE"""

import os
import socket
import time

import pexpect

from e2e_common import (bbs_folder, check, db_rows, end_server, env, finish, free_port, log_off, pass_logon_steps,
                        pass_wall, require, start_server, telnet_cp437, wait_listening)

require("telnet")


def main():
    tport, rport = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-telnet-",
                      '[bbs]\nname = "Harbour Light"\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = "127.0.0.1:%d"\nssh = ""\nweb = ""\n'
                      'rlogin_allow = ["127.0.0.1"]\n'
                      '[gazette]\nlord_news = "xtrn/news.txt"\n' % (tport, rport))
    # The gazette's game news, read for every log-on (off the loop: the
    # server runs with its loop checks on).
    os.makedirs(os.path.join(home, "xtrn"))
    with open(os.path.join(home, "xtrn", "news.txt"), "w") as f:
        f.write("`2The dragon was seen over the harbour\n")
    server = start_server(home, env(("KESTROVE_LOG",), NO_COLOR="1"))
    try:
        check(wait_listening(tport) and wait_listening(rport), "listening on both ports")

        # Sign-up: the first account becomes the sysop.
        c = telnet_cp437(tport)
        c.sendline("new")
        c.expect_exact("What name would you like to use here? ")
        c.sendline("alice liddell")
        c.expect_exact("(at least 6 characters): ")
        c.sendline("wonderland")
        c.expect_exact("Type it again: ")
        c.sendline("wonderland")
        c.expect_exact("(only the sysop sees it): ")
        c.sendline("Alice")
        c.expect_exact("(town, state or country)? ")
        c.sendline("oxford")
        c.expect_exact("As the first user, you are the sysop (level 99).")
        c.expect_exact("[Hit a key]")
        c.send(" ")
        c.expect_exact("Logging on to Harbour Light as Alice Liddell ...")
        pass_logon_steps(c)
        c.expect_exact("Search all groups for new messages")
        c.send("n")
        # Log-off at the main menu: the thank-you line, then the server
        # closes the call.
        c.expect_exact("Main")
        log_off(c)
        c.expect_exact("Thank you for calling Harbour Light.")
        c.expect(pexpect.EOF)

        # A wrong password, then the right one.
        c = telnet_cp437(tport)
        c.sendline("Alice Liddell")
        c.expect_exact("Password: ")
        c.sendline("looking-glass")
        c.expect_exact("Unknown name or wrong password.")
        c.expect_exact("Login: ")
        c.sendline("alice liddell")
        c.expect_exact("Password: ")
        c.sendline("wonderland")
        c.expect_exact("Logging on to Harbour Light as Alice Liddell ...")
        pass_wall(c)
        c.expect_exact("ON THE BOARD RIGHT NOW")
        c.expect_exact("DAILY HAPPENINGS")
        c.expect_exact("The dragon was seen over the harbour")
        c.expect_exact("[Hit a key]")
        c.send(" ")
        c.expect_exact("Search all groups for new messages")
        c.send("n")
        c.expect_exact("Main")
        log_off(c)
        c.expect_exact("Thank you for calling Harbour Light.")
        c.expect(pexpect.EOF)

        # Rlogin: the client user name and the password in the server user
        # name field log the caller on without a prompt.
        r = socket.create_connection(("127.0.0.1", rport), timeout=10)
        r.sendall(b"\0Alice Liddell\0wonderland\0ansi-bbs/38400\0")
        check(r.recv(1) == b"\0", "rlogin acknowledgement")
        seen = b""
        end = time.monotonic() + 10
        while b"Search all groups" not in seen and time.monotonic() < end:
            chunk = r.recv(4096)
            if not chunk:
                break
            seen += chunk
            if b"\x1b[6n" in chunk:
                r.sendall(b"\x1b[24;80R")
            if b"Add a oneliner to the wall? " in chunk:
                r.sendall(b"n")  # the wall's question
            if b"ON THE BOARD RIGHT NOW" in seen and b"[Hit a key]" in chunk:
                r.sendall(b" ")  # the gazette's pause
        check(b"RLogin connection from: 127.0.0.1" in seen, "rlogin greeting: %r" % seen[:200])
        check(b"Login: " not in seen, "rlogin auto log-on skips the prompt")
        check(b"Logging on to Harbour Light as Alice Liddell" in seen, "rlogin logged on")
        check(b"\xef\xbb\xbf" not in seen, "ansi-bbs is a CP437 terminal: no UTF-8 test")
        r.sendall(b"n")
        rest = b""
        asked = answered = False
        while True:
            chunk = r.recv(4096)
            if not chunk:
                break
            rest += chunk
            if not asked and b"Main" in rest:
                asked = True
                r.sendall(b"o")
            if asked and not answered and b"Do you wish to logoff" in rest:
                answered = True
                r.sendall(b"y")
        check(b"Thank you for calling Harbour Light." in rest, "rlogin log-off")
        r.close()
    finally:
        out = end_server(server)
    log = out.decode("utf-8", "replace")
    check("telnet listening on 127.0.0.1:%d" % tport in log, "telnet listening line")
    check("rlogin listening on 127.0.0.1:%d" % rport in log, "rlogin listening line")
    check("node 1: off" in log, "node released")

    level, calls = db_rows(home, "SELECT level, calls FROM users WHERE alias='Alice Liddell'")[0]
    check(level == 99, "first user is level 99, got %r" % level)
    check(calls == 3, "three calls counted, got %r" % calls)
    lines = [t for (t,) in db_rows(home, "SELECT text FROM log ORDER BY id")]
    for want in ("new user #1 Alice Liddell", "Alice Liddell logged on (Telnet)",
                 "failed login as Alice Liddell from 127.0.0.1", "Alice Liddell logged on (RLogin)",
                 "Alice Liddell logged off"):
        check(want in lines, "activity log has %r" % want)
    check(not any(l.startswith("error: ") for l in lines), "no error lines: %r" % lines)
    callers = db_rows(home, "SELECT COUNT(*) FROM callers WHERE logoff > 0")[0][0]
    check(callers == 3, "three closed callers rows, got %r" % callers)

    finish()


if __name__ == "__main__":
    main()
