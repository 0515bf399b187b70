#!/usr/bin/env python3
"""A value outside what its key takes, as a sysop meets it: `kestrove check`
prints a "Problem: " line naming the file, line, key and what the key takes,
and fails; `kestrove run` says the same at start and runs on the default
(a new account gets the default level, not the file's 150). The process log
is in colour only on a terminal, and NO_COLOR is honoured there.
Usage: test_settings_refused.py KESTROVE_EXE"""

import re
import subprocess

import pexpect

from e2e_common import EXE, bbs_folder, check, db_rows, end_server, env, finish, free_port

ENV = env(("KESTROVE_HOME", "NO_COLOR"))
LEVEL = ("kestrove.toml:3: bbs.new_user_level is 150, but it takes 0 to 99 (not used: the default 50 holds)")
EDITOR = ('kestrove.toml:4: bbs.default_editor is "fancy", but it takes `full` or `line` '
          '(not used: the default "full" holds)')

port = free_port()
home = bbs_folder("kestrove-e2e-refused-",
                  '[bbs]\nname = "Harbour Light"\nnew_user_level = 150\ndefault_editor = "fancy"\n'
                  '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n[gazette]\nenabled = false\n' % port)

p = subprocess.run([EXE, "check", "-d", home], capture_output=True, text=True, timeout=60, env=ENV)
problems = [l for l in p.stdout.splitlines() if l.startswith("Problem: ")]
check(problems == ["Problem: " + LEVEL, "Problem: " + EDITOR], "check names both values: %r" % p.stdout)
check(p.returncode == 1, "check fails on a refused value (%d)" % p.returncode)
check("every new user would be a sysop" not in p.stdout, "no level-150 warning: the value is not used: %r" % p.stdout)

# The log on a pipe: the refusals among the start-up lines, no colour
# codes although NO_COLOR is not set.
server = subprocess.Popen([EXE, "run", "-d", home], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV)
seen = b""
while b"listening on" not in seen:
    line = server.stdout.readline()
    if not line:
        break
    seen += line
seen += end_server(server)
log = seen.decode("utf-8", "replace")
check("listening on" in log, "the board runs: %r" % log[-2000:])
check(("Problem: " + LEVEL) in log and ("Problem: " + EDITOR) in log, "run says so at start: %r" % log[:3000])
check("\x1b[" not in log, "no colour codes in a log that is no terminal: %r" % log[:500])

p = subprocess.run([EXE, "user", "add", "Newcomer", "-d", home], input="secret99\n", capture_output=True, text=True,
                   timeout=60, env=ENV)
check(p.returncode == 0 and "at level 50." in p.stdout, "a new account gets the default level: %r %r" % (p.stdout, p.stderr))
check(db_rows(home, "SELECT level, editor FROM users") == [(50, "full")], "level 50, the full editor: %r"
      % db_rows(home, "SELECT level, editor FROM users"))

# On a terminal the levels are coloured, unless NO_COLOR says otherwise.
for colour_env, coloured in ((ENV, True), (env(("KESTROVE_HOME",), NO_COLOR="1"), False)):
    child = pexpect.spawn(EXE, ["run", "-d", home], env=colour_env, timeout=60)
    child.expect_exact(b"listening on")
    before = child.before
    child.kill(15)
    child.expect(pexpect.EOF)
    child.close()
    check(bool(re.search(rb"\x1b\[", before)) == coloured,
          "a terminal log %s colour: %r" % ("in" if coloured else "without", before[:300]))

finish()
