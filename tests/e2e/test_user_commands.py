"""The user and check commands as a sysop runs them: at a terminal (the
password is not echoed) and with piped input, against the database file
they write (read back with python's sqlite3, hashes checked with argon2)."""
import os
import subprocess
import tempfile

import argon2
import pexpect

from e2e_common import EXE, check, db_rows, env, finish


def run(args, stdin="", cwd=None):
    p = subprocess.run([EXE] + args, input=stdin.encode(), capture_output=True, cwd=cwd,
                       timeout=60, env=env(("KESTROVE_HOME",)))
    return p.stdout.decode(), p.stderr.decode(), p.returncode


def expect_run(args, stdin, out, err="", status=0, cwd=None):
    o, e, s = run(args, stdin, cwd)
    check((o, e, s) == (out, err, status), f"{args!r}: got {(o, e, s)!r}, want {(out, err, status)!r}")


with tempfile.TemporaryDirectory() as top:
    bbs = os.path.join(top, "bbs")
    os.mkdir(bbs)
    with open(os.path.join(bbs, "kestrove.toml"), "w") as f:
        f.write("")
    d = ["-d", bbs]

    # A board of the defaults: the database is made, the check passes, no
    # users yet.
    expect_run(["check"] + d, "", "Settings OK: 0 message areas, 0 file areas, 0 doors.\n"
               "Theme: none (the built-in look).\nNo ftn.toml (FidoNet off).\n"
               "No qwk.toml (QWK networking off).\n")
    expect_run(["user", "list"] + d, "", "")
    check(db_rows(bbs, "PRAGMA journal_mode") == [("wal",)], "database in WAL mode")

    # Piped passwords are read as plain lines.
    expect_run(["user", "add", "Sysop", "99"] + d, "  secret99  \n",
               "Password: Added user #1 Sysop at level 99.\n")
    (stored, editor), = db_rows(bbs, "SELECT password, editor FROM users WHERE id=1")
    check(stored.startswith("$argon2id$v=19$m=19456,t=2,p=1$"), "stored as an Argon2id PHC string")
    try:
        argon2.PasswordHasher().verify(stored, "secret99")
    except argon2.exceptions.VerifyMismatchError:
        check(False, "our hash verifies with another Argon2 implementation")
    check(editor == "full", "the default editor setting gives new users the full editor")

    expect_run(["user", "add", "Short"] + d, "12345\n", "Password: ",
               "Error: use at least 6 characters\n", 1)
    check(db_rows(bbs, "SELECT COUNT(*) FROM users WHERE alias='Short'") == [(0,)],
          "a refused password makes no user")
    expect_run(["user", "add", "SYSOP"] + d, "secret99\n", "",
               "Error: the name SYSOP is in use\n", 1)
    # Names no caller could log on with (taken for a user number, or holding
    # a control character) are refused before the password is asked.
    for bad in ["123", "#7", "#Seven", " 12 ", "x", "", "a\tb", "bell\x07", "del\x7f", "c1\u0085x"]:
        expect_run(["user", "add", bad, "60"] + d, "secret99\n", "", "Error: not a usable name\n", 1)
    # Names sign-up refuses: "New" at the Login: prompt signs up, and the
    # others are kept from everyone; the guest name is only the guest's.
    for bad in ["New", "NEW", "All", "me@example.org", "Guest"]:
        expect_run(["user", "add", bad, "60"] + d, "secret99\n", "",
                   "Error: not a usable name: You can't use that name.\n", 1)
    # A word that starts with "-" is an option, and one user add does not take.
    expect_run(["user", "add", "-4", "60"] + d, "secret99\n", "", "Error: kestrove user add|passwd|ensure|list\n", 2)
    check(db_rows(bbs, "SELECT COUNT(*) FROM users") == [(1,)], "a refused name makes no user")

    # LEVEL words: anything but digits with an optional + up to 99 (the
    # highest level the editors keep) is no level.
    for i, (word, level) in enumerate([("300", 50), ("150", 50), ("abc", 50), ("+99", 99), ("007", 7)]):
        expect_run(["user", "add", f"lvl{i}", word] + d, "secret99\n",
                   f"Password: Added user #{i + 2} lvl{i} at level {level}.\n")

    # The folder after -d is taken out by position: a name equal to it stays.
    expect_run(["user", "add", "bbs", "60", "-d", "bbs"], "secret99\n",
               "Password: Added user #7 bbs at level 60.\n", cwd=top)

    expect_run(["user", "add", "Guest", "--guest"] + d, "secret99\n",
               "Password: Added guest account #8 Guest at level 50.\n")
    expect_run(["user", "add", "visitor", "--guest"] + d, "secret99\n",
               "Password: Added guest account #9 visitor at level 50.\n"
               "Note: guest logins use the name in [security] guest_name (Guest).\n")
    check(db_rows(bbs, "SELECT exempt, restrict_ FROM users WHERE id=9") == [("G", "EGMPW")],
          "guest flags")

    # ensure: the password from standard input, no prompt.
    expect_run(["user", "ensure", "sysop", "10"] + d, "newpass1\n", "OK 1 Sysop\n")
    check(db_rows(bbs, "SELECT level FROM users WHERE id=1") == [(99,)], "ensure keeps the level")
    (stored,), = db_rows(bbs, "SELECT password FROM users WHERE id=1")
    check(argon2.PasswordHasher().verify(stored, "newpass1"), "ensure sets the password")
    expect_run(["user", "ensure", "  Door Guy ", "20"] + d, "doorpass\n", "OK 10 Door Guy\n")
    for bad in ["#5", "42", "+7", "x", "a\tb", " 12 "]:
        expect_run(["user", "ensure", bad] + d, "doorpass\n", "",
                   "Error: not a usable name\n", 1)
    expect_run(["user", "ensure", "Nobody"] + d, "", "", "Error: use at least 6 characters\n", 1)
    expect_run(["user", "ensure"] + d, "doorpass\n", "", "Error: kestrove user ensure NAME [LEVEL]\n", 2)
    expect_run(["user", "ensure", "New"] + d, "doorpass\n", "", "Error: not a usable name: You can't use that name.\n", 1)

    expect_run(["user", "passwd", "#1"] + d, "another1\n", "New password: Password set for Sysop.\n")
    expect_run(["user", "passwd", "ghost"] + d, "another1\n", "", "Error: no such user\n", 1)
    expect_run(["user", "passwd"] + d, "another1\n", "", "Error: kestrove user passwd NAME\n", 2)
    expect_run(["user", "frobnicate"] + d, "", "", "Error: kestrove user add|passwd|ensure|list\n", 2)

    o, _, s = run(["user", "list"] + d)
    lines = o.splitlines()
    check(s == 0 and len(lines) == 10, f"user list: {o!r}")
    check(lines[0] == "   1  Sysop                     level 99  calls     0  ", f"list line: {lines[0]!r}")
    check(lines[4] == "   5  lvl3                      level 99  calls     0  ", f"list line: {lines[4]!r}")

    # At a terminal the password is not echoed.
    child_env = env(("KESTROVE_HOME",))
    child = pexpect.spawn(EXE, ["user", "add", "Typist", "-d", bbs], env=child_env, timeout=30)
    child.expect_exact("Password: ")
    child.sendline("typed-secret")
    child.expect_exact("Password again: ")
    child.sendline("typed-secret")
    child.expect_exact("Added user #11 Typist at level 50.")
    seen = child.before.decode()
    child.expect(pexpect.EOF)
    child.close()
    check("typed-secret" not in seen, f"the typed password was echoed: {seen!r}")
    check(child.exitstatus == 0, "terminal add exits 0")
    (stored,), = db_rows(bbs, "SELECT password FROM users WHERE alias='Typist'")
    check(argon2.PasswordHasher().verify(stored, "typed-secret"), "terminal password stored")

    child = pexpect.spawn(EXE, ["user", "passwd", "typist", "-d", bbs], env=child_env, timeout=30)
    child.expect_exact("New password: ")
    child.sendline("tiny")
    child.expect(pexpect.EOF)
    child.close()
    check("tiny" not in child.before.decode(), "short password not echoed")
    check(child.exitstatus == 1, "a short password fails at the terminal too")

    # The terminal is usable again after a hidden read: echo is back on.
    child = pexpect.spawn("/bin/sh", ["-c", f"'{EXE}' user passwd typist -d '{bbs}'; stty -a"],
                          env=child_env, timeout=30)
    child.expect_exact("New password: ")
    child.sendline("retyped-1")
    child.expect(pexpect.EOF)
    check(" echo " in child.before.decode() or "\necho " in child.before.decode(),
          "echo restored after the read")

    # A data file that is not a database: a clear error naming it.
    bad = os.path.join(top, "badbbs")
    os.makedirs(os.path.join(bad, "data"))
    with open(os.path.join(bad, "data", "kestrove.db"), "w") as f:
        f.write("not a database, only words " * 10)
    o, e, s = run(["user", "list", "-d", bad])
    real = os.path.realpath(bad)
    check(s == 1 and e.startswith(f"Error: database {real}/data/kestrove.db\n")
          and "file is not a database" in e, f"not a database: {e!r}")

finish()
