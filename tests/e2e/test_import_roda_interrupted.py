#!/usr/bin/env python3
"""`kestrove import-roda --users` stopped half-way and run again: a trigger
in the database (the injected failure) refuses every user row after the
first two, so the first run fails after adding two users; the second run,
without the trigger, adds the rest. Then every imported user logs on over
telnet with the password typed in lower case: none of them was left with
an account that has no password.
Usage: test_import_roda_interrupted.py KESTROVE_EXE"""

import os
import sqlite3
import subprocess

import pexpect

from e2e_common import (bbs_folder, check, db_rows, end_server, env, EXE, failures, finish, free_port, require,
                        start_server, telnet_cp437, wait_listening)

require("telnet")

ENV = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
USERS = [("1", "Anneke", "HARBOUR1"), ("2", "Bertil", "LANTERN22"), ("3", "Cosimo", "ROPE333"),
         ("4", "Dagny", "TIDE4444")]
STOP_AFTER = 2


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def synchronet_users(root):
    write(os.path.join(root, "ctrl", "main.ini"), "[dir]\ndata = ../data/\n")
    lines = []
    for number, alias, password in USERS:
        cols = [""] * 61
        cols[0], cols[1], cols[47], cols[49] = number, alias, password, "50"
        lines.append("\t".join(cols))
    write(os.path.join(root, "data", "user", "user.tab"), "\n".join(lines) + "\n")


def import_users(home, root):
    return subprocess.run([EXE, "import-roda", root, "-d", home, "--users"], capture_output=True, text=True,
                          env=ENV, timeout=300)


def sql(home, statement):
    c = sqlite3.connect(os.path.join(home, "data", "kestrove.db"))
    try:
        c.executescript(statement)
        c.commit()
    finally:
        c.close()


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-roda-stop-",
                      '[bbs]\nname = "Harbour Light"\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = ""\n' % port)
    root = os.path.join(home, "sbbs")
    synchronet_users(root)
    # Creates the database.
    subprocess.run([EXE, "check", "-d", home], capture_output=True, env=ENV, timeout=120)
    before = db_rows(home, "SELECT COUNT(*) FROM users")[0][0]

    sql(home, "CREATE TRIGGER stop_import BEFORE INSERT ON users WHEN (SELECT COUNT(*) FROM users) >= %d "
              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;" % (before + STOP_AFTER))
    p = import_users(home, root)
    check(p.returncode != 0 and "injected failure" in p.stderr, "the first run stops: %r %r" % (p.stdout, p.stderr))
    got = [r[0] for r in db_rows(home, "SELECT alias FROM users ORDER BY id")][before:]
    check(got == [alias for _, alias, _ in USERS[:STOP_AFTER]], "two users in before the stop: %r" % got)

    sql(home, "DROP TRIGGER stop_import;")
    p = import_users(home, root)
    want = "Users: 4 in Synchronet (4 active), 2 added (0 of them deleted there), 2 already here, 0 without a password"
    check(p.returncode == 0 and want in p.stdout.splitlines(), "the second run: %r %r" % (p.stdout, p.stderr))

    server = start_server(home, ENV)
    try:
        check(wait_listening(port), "listening")
        for _, alias, password in USERS:
            c = telnet_cp437(port)
            c.sendline(alias.lower())
            c.expect_exact("Password: ")
            c.sendline(password.lower())
            i = c.expect_exact(["Add a oneliner to the wall? ", "Unknown name or wrong password."])
            check(i == 0, "%s logs on with the password in lower case" % alias)
            c.close()
    except pexpect.ExceptionPexpect as e:
        check(False, "the callers' sessions: %s" % e)
    finally:
        log = end_server(server)
    if failures:
        print(log.decode("utf-8", "replace")[-3000:])
    finish()


if __name__ == "__main__":
    main()
