#!/usr/bin/env python3
"""`kestrove user add` as a sysop types it: on a terminal the password is
asked twice and must pass the rule sign-up applies (6 to 40 characters, not
the name); from a pipe it is read once, by the same rule. A name typed with
blanks around it is stored without them, so every look-up (and `user
ensure`) finds the one account.
Usage: test_user_add_cli.py KESTROVE_EXE"""

import subprocess

import pexpect

from e2e_common import EXE, bbs_folder, check, db_rows, env, finish

ENV = env(("KESTROVE_HOME",), NO_COLOR="1")


def on_terminal(home, name, answers, want_out, want_status):
    """`user add NAME` on a pseudo-terminal, each answer typed after its prompt."""
    child = pexpect.spawn(EXE, ["user", "add", name, "-d", home], env=ENV, timeout=60, encoding="utf-8")
    for prompt, typed in answers:
        child.expect_exact(prompt)
        child.sendline(typed)
    child.expect(pexpect.EOF)
    child.close()
    out = child.before
    check(want_out in out, "user add %r on a terminal: %r in %r" % (name, want_out, out))
    check(child.exitstatus == want_status, "user add %r exit %r (%r)" % (name, child.exitstatus, out))


home = bbs_folder("kestrove-e2e-useradd-", '[bbs]\nname = "Harbour Light"\n')

# Asked twice; the second must be the same.
on_terminal(home, "Jane", [("Password: ", "secret99"), ("Password again: ", "secret98")],
            "Error: the two passwords were different", 1)
on_terminal(home, "Jane", [("Password: ", "abc")], "Error: use at least 6 characters", 1)
on_terminal(home, "Jane", [("Password: ", "x" * 41)], "Error: use at most 40 characters", 1)
on_terminal(home, "Jane", [("Password: ", "JANE")], "Error: use at least 6 characters", 1)
on_terminal(home, "Janeth", [("Password: ", "JANETH")], "Error: that password is too easy to guess", 1)
check(db_rows(home, "SELECT alias FROM users") == [], "no account from a refused password")
on_terminal(home, "Jane", [("Password: ", "secret99"), ("Password again: ", "secret99")],
            "Added user #1 Jane at level", 0)

# From a pipe: once, by the same rule; blanks around the name are dropped.
p = subprocess.run([EXE, "user", "add", " Spacey ", "-d", home], input="sp4cey\n", capture_output=True, text=True,
                   env=ENV, timeout=60)
check(p.returncode == 0 and p.stdout == "Password: Added user #2 Spacey at level 50.\n",
      "user add ' Spacey ': %r %r" % (p.stdout, p.stderr))
p = subprocess.run([EXE, "user", "add", "Shorty", "-d", home], input="abc\n", capture_output=True, text=True,
                   env=ENV, timeout=60)
check(p.returncode == 1 and "use at least 6 characters" in p.stderr, "a short piped password: %r" % p.stderr)
p = subprocess.run([EXE, "user", "ensure", "Spacey", "-d", home], input="another1\n", capture_output=True, text=True,
                   env=ENV, timeout=60)
check(p.returncode == 0 and p.stdout == "OK 2 Spacey\n", "ensure finds the one account: %r %r" % (p.stdout, p.stderr))
check(db_rows(home, "SELECT id, alias FROM users ORDER BY id") == [(1, "Jane"), (2, "Spacey")],
      "two accounts, names as typed without the blanks: %r" % db_rows(home, "SELECT id, alias FROM users"))

finish()
