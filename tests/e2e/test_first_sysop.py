#!/usr/bin/env python3
"""Who gets the sysop's seat of a new board, against `kestrove run`: the
start-up line says how the sysop account is made (with the board's real
folder); a first sign-up on the machine itself becomes the sysop, while a
first caller from elsewhere (the web terminal behind a trusted proxy, or
telnet from a non-loopback address) gets the new-user level. `kestrove
check` warns of levels that would make newcomers sysops, and the `user`
commands refuse a folder that holds no BBS and make nothing there.
Usage: test_first_sysop.py KESTROVE_EXE"""

import os
import subprocess

import e2e_common
from e2e_common import EXE, bbs_folder, check, db_rows, end_server, env, finish, free_port, start_server, wait_listening
from test_address_share import Conn
from test_edge_filters import own_address
from test_node_cap import ProxiedConn

SYSOP_LINE = b"As the first user, you are the sysop (level 99)."


def no_bbs_here():
    """Every `user` command in a folder without a BBS fails and makes nothing."""
    for words, stdin in ((["add", "Ghost", "99"], "secret99\n"), (["list"], ""), (["passwd", "Ghost"], "secret99\n"),
                         (["ensure", "Ghost", "99"], "secret99\n")):
        empty = e2e_common.temp_folder("kestrove-e2e-nobbs-")
        for how, args, cwd in (("-d", ["-d", empty], None), ("the current folder", [], empty)):
            p = subprocess.run([EXE, "user"] + words + args, input=stdin, capture_output=True, text=True, timeout=60,
                               cwd=cwd, env=env(("KESTROVE_HOME",)))
            what = "user %s (%s)" % (" ".join(words), how)
            check(p.returncode == 1, "%s fails: %r" % (what, p.stdout))
            check("no BBS here: use -d FOLDER or KESTROVE_HOME" in p.stderr, "%s says why: %r" % (what, p.stderr))
            check(os.listdir(empty) == [], "%s makes nothing: %r" % (what, os.listdir(empty)))


def check_warns():
    cases = (('[bbs]\nnew_user_level = 95\n', "new_user_level"),
             ('[[validation]]\nname = "Trusted"\nlevel = 90\n', "Trusted"),
             ('[bbs]\nnew_user_level = 89\n', None))
    for toml, named in cases:
        home = bbs_folder("kestrove-e2e-check-", toml)
        p = subprocess.run([EXE, "check", "-d", home], capture_output=True, text=True, timeout=60)
        warned = [l for l in p.stdout.splitlines() if l.startswith("Warning: ") and "sysop" in l]
        if named:
            check(any(named in l for l in warned), "check warns of %s: %r" % (named, p.stdout))
        else:
            check(not warned, "level 89 is no warning: %r" % p.stdout)


def sign_up(c, name):
    steps = ((b"Login: ", b"new\r"), (b"What name would you like to use here? ", name.encode() + b"\r"),
             (b"(at least 6 characters): ", b"secret99\r"), (b"Type it again: ", b"secret99\r"),
             (b"(only the sysop sees it): ", b"Someone\r"), (b"(town, state or country)? ", b"Far away\r"),
             (b"Welcome aboard", b""))
    for want, reply in steps:
        if not c.wait_for(want):
            return False
        if reply:
            c.send(reply)
    c.wait_for(b"[Hit a key]")
    return True


def first_caller(what, connect, level):
    tport, wport = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-first-",
                      '[bbs]\nname = "Harbour Light"\n'
                      '[servers]\ntelnet = "0.0.0.0:%d"\nweb = "127.0.0.1:%d"\nssh = ""\n'
                      'trusted_proxies = ["127.0.0.1"]\n[gazette]\nenabled = false\n' % (tport, wport))
    server = start_server(home)
    try:
        check(wait_listening(tport) and wait_listening(wport), "%s: listening" % what)
        c = connect(tport, wport)
        check(sign_up(c, "First Caller"), "%s: the sign-up runs: %r" % (what, c.seen[-300:]))
        rows = db_rows(home, "SELECT alias, level FROM users")
        check(rows == [("First Caller", level)], "%s: the first account's level is %d: %r" % (what, level, rows))
        check((SYSOP_LINE in c.seen) == (level == 99), "%s: the sysop line only for the sysop" % what)
        c.close()
    finally:
        out = end_server(server).decode("utf-8", "replace")
    hint = "kestrove user add NAME 99 -d %s" % os.path.realpath(home)
    check(hint in out, "%s: the start-up line names the folder: %r" % (what, out[:600]))


def main():
    no_bbs_here()
    check_warns()
    cases = [("telnet from 127.0.0.1", lambda t, w: Conn("telnet", t, "127.0.0.1"), 99),
             ("the web terminal forwarded by a trusted proxy", lambda t, w: ProxiedConn(w, "198.51.100.20"), 50)]
    ip = own_address()
    if ip:
        def remote_telnet(t, w):
            c = Conn("telnet", t, ip)
            return c
        cases.append(("telnet from %s" % ip, remote_telnet, 50))
    else:
        e2e_common.skipped.append("telnet from a non-loopback address (this machine has none)")
    for what, connect, level in cases:
        first_caller(what, connect, level)
    finish()


if __name__ == "__main__":
    main()
