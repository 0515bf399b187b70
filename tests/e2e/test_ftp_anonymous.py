#!/usr/bin/env python3
"""Anonymous FTP against a running `kestrove run`, with python's ftplib: the
starter's `anonymous = true` with no guest account refuses `USER anonymous`
at once with a 530 that says anonymous access is not set up (no "331 Guest
login" that only ends in 530), and `kestrove check` warns of it; once `user
add Guest --guest` has made the account, the same log-in gets in and sees
the free area.
Usage: test_ftp_anonymous.py KESTROVE_EXE"""

import ftplib
import os
import subprocess

from e2e_common import EXE, bbs_folder, check, end_server, env, finish, free_port, start_server, wait_listening

ENV = env(("KESTROVE_HOME",), NO_COLOR="1")


def check_warnings(home):
    p = subprocess.run([EXE, "check", "-d", home], capture_output=True, text=True, timeout=60, env=ENV)
    return [l for l in p.stdout.splitlines() if l.startswith("Warning: [ftp] anonymous")]


port = free_port()
home = bbs_folder("kestrove-e2e-ftpanon-",
                  '[bbs]\nname = "Harbour Light"\n'
                  '[servers]\ntelnet = ""\nssh = ""\nweb = ""\nftp = "127.0.0.1:%d"\n'
                  '[ftp]\npassive_port_min = 0\nanonymous = true\n' % port)
os.makedirs(os.path.join(home, "files", "free"))
with open(os.path.join(home, "files", "free", "readme.txt"), "w") as fh:
    fh.write("hello\n")
with open(os.path.join(home, "files.toml"), "w") as fh:
    fh.write('[[area]]\ncode = "FREE"\nname = "Free files"\npath = "free"\nfree = true\n')

warned = check_warnings(home)
check(len(warned) == 1 and "there is no account Guest" in warned[0] and "kestrove user add Guest --guest" in warned[0],
      "check warns of anonymous FTP without a guest account: %r" % warned)

server = start_server(home)
try:
    check(wait_listening(port), "the FTP listener accepts")
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=30)
    try:
        reply = f.sendcmd("USER anonymous")
        check(False, "USER anonymous without a guest account is refused, not %r" % reply)
    except ftplib.error_perm as e:
        check(str(e) == "530 Anonymous access is not set up here; log in with your BBS name and password.",
              "the refusal says anonymous access is not set up: %s" % e)
    # The session goes on: a PASS now has no USER before it.
    try:
        f.sendcmd("PASS me@example.org")
        check(False, "PASS after the refused USER")
    except ftplib.error_perm as e:
        check(str(e).startswith("503"), "no name is pending after the refusal: %s" % e)
    f.quit()

    p = subprocess.run([EXE, "user", "add", "Guest", "--guest", "-d", home], input="guestpw1\n", capture_output=True,
                       text=True, timeout=60, env=ENV)
    check(p.returncode == 0, "user add Guest --guest: %r %r" % (p.stdout, p.stderr))
    check(check_warnings(home) == [], "no warning once the guest account exists")

    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=30)
    check(f.sendcmd("USER anonymous").startswith("331 Guest login"), "USER anonymous asks for an e-mail address")
    check(f.sendcmd("PASS me@example.org").startswith("230"), "the guest is in")
    names = f.nlst()
    check([n.strip("/") for n in names] == ["FREE"], "the guest sees the free area: %r" % names)
    f.quit()
finally:
    end_server(server)

finish()
