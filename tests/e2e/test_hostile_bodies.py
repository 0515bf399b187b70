#!/usr/bin/env python3
"""An echomail with escape sequences in its body, written by Debian's
crashwrite and tossed into a running `kestrove run`, read over Debian's
telnet client at the log-on scan by an ANSI caller and by one taken for a
terminal without ANSI (it never answers the cursor probe). The body is
stored as it came; the ANSI reader gets its colours whole (also where the
wrap falls on one) and none of the clipboard write, title change, device
queries or screen switches; the plain reader gets no ESC at all.
Usage: test_hostile_bodies.py KESTROVE_EXE"""

import glob
import os
import re
import shutil
import subprocess

import pexpect

import e2e_common
from e2e_common import (add_user, bbs_folder, check, db_rows, end_server, EXE, failures, finish, free_port,
                        pass_logon_steps, require, start_server, telnet_cp437, wait_listening)

require("telnet", "crashwrite")

HOSTILE = (b"Clip\x1b]52;c;ZWNob3M=\x07board\r\n"
           b"Title\x1b]0;pwned-title\x07bar\r\n"
           b"Ask\x1b[6n\x1b[c\x1b[>c\x1bP$qm\x1b\\done\r\n"
           b"\x1b[?1049hScreen\x1b[8mhidden\x1b[0m\r\n"
           + b"x" * 75 + b"\x1b[1;31m" + b"y" * 10 + b"\x1b[0m\r\n"
           + b"\x1b[1;33;44mArt\x1b[0m\r\n")
# What no reader may be sent, whatever its terminal.
NEVER = ["\x1b]", "ZWNob3M=", "pwned-title", "\x1b[6n", "\x1b[c", "\x1b[>c", "\x1bP", "$qm", "\x1b[?1049",
         "\x1b[8m", "\x9b", "\x9d"]


def plain(text):
    """A pattern for text as shown in colour: colour changes may come between
    its characters."""
    return "".join(re.escape(ch) + r"(?:\x1b\[[0-9;]*m)*" for ch in text)


def main():
    port = free_port()
    folder = bbs_folder("kestrove-e2e-hostile-",
                        '[bbs]\nname = "Harbour Light"\nsysop = "Kim"\n'
                        '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = ""\n' % port)
    k = os.path.join(folder, "ftn")
    for sub in ("in", "secure", "outbound", "temp", "cw"):
        os.makedirs(os.path.join(k, sub))
    with open(os.path.join(folder, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Fido"\n[[group.area]]\ncode = "FTEST"\nname = "Test echo"\n'
                'ftn_network = "fidonet"\nftn_tag = "TEST"\n')
    with open(os.path.join(folder, "ftn.toml"), "w") as f:
        f.write('system_name = "Kestrove e2e"\nsysop = "Kim"\norigin = "Kestrove e2e"\n'
                'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
                'listen = ""\n[[network]]\nname = "fidonet"\naddress = "2:250/1"\n'
                '[[link]]\nnetwork = "fidonet"\naddress = "2:250/100"\nareas = ["TEST"]\n' % (k, k, k, k))
    quiet = e2e_common.env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(folder, "Kim", "99", environ=quiet)
    add_user(folder, "Reader", environ=quiet)
    add_user(folder, "Plain", environ=quiet)

    server = start_server(folder, quiet)
    try:
        check(wait_listening(port), "listening")
        # The packet, as a hub would send it, tossed into the running board.
        text = os.path.join(k, "cw", "text.txt")
        with open(text, "wb") as f:
            f.write(HOSTILE)
        p = subprocess.run(["crashwrite", "DIR", os.path.join(k, "cw"), "FROMNAME", "Net Writer", "FROMADDR",
                            "2:250/100", "TONAME", "All", "TOADDR", "2:250/1", "SUBJECT", "Harmless",
                            "TEXT", text, "AREA", "TEST", "ORIGIN", "Far Hub"],
                           capture_output=True, text=True, timeout=60)
        check(p.returncode == 0, "crashwrite: %s %s" % (p.stdout, p.stderr))
        for pkt in glob.glob(os.path.join(k, "cw", "*.pkt")):
            shutil.move(pkt, os.path.join(k, "in", os.path.basename(pkt)))
        p = subprocess.run([EXE, "ftn", "toss", "-d", folder], capture_output=True, text=True, timeout=60, env=quiet)
        check(p.returncode == 0 and p.stdout.startswith("tossed 1 echomail"), "ftn toss: %r %r" % (p.stdout, p.stderr))
        body = db_rows(folder, "SELECT body FROM msgs WHERE area='FTEST'")
        check(len(body) == 1 and "\x1b]52;c;ZWNob3M=\x07" in body[0][0] and "\x1b[?1049h" in body[0][0],
              "the body is stored as it came: %r" % body)

        # An ANSI caller (the helper answers the cursor probe).
        c = telnet_cp437(port)
        c.sendline("Reader")
        c.expect_exact("Password: ")
        c.sendline("secret99")
        pass_logon_steps(c)
        c.expect_exact("Search all groups for new messages")
        c.send("y")
        c.expect(plain("Subj"))
        c.expect(plain("=Menu) (1 of 1): "))
        shown = c.before
        for bad in NEVER:
            check(bad not in shown, "the ANSI reader is not sent %r: %r" % (bad, shown))
        check("\x1b[1;31m" in shown and "\x1b[1;33;44m" in shown, "the colours arrive whole: %r" % shown)
        check(re.search(plain("Clipboard"), shown) and re.search(plain("Titlebar"), shown)
              and re.search(plain("Askdone"), shown), "the text around the codes stays: %r" % shown)
        c.close()

        # A caller taken for a terminal without ANSI: the probe goes unanswered.
        c = pexpect.spawn("telnet", ["127.0.0.1", str(port)], encoding="latin-1", timeout=30)
        c.expect_exact("Login: ")
        c.sendline("Plain")
        c.expect_exact("Password: ")
        c.sendline("secret99")
        pass_logon_steps(c)
        c.expect_exact("Search all groups for new messages")
        c.send("y")
        c.expect_exact("Subj")
        c.expect_exact("=Menu) (1 of 1): ")
        shown = c.before
        check("\x1b" not in shown, "the plain reader gets no ESC: %r" % shown)
        for bad in NEVER:
            check(bad not in shown, "the plain reader is not sent %r: %r" % (bad, shown))
        for line in ("Clipboard", "Titlebar", "Askdone", "Screenhidden", "Art", "x" * 75 + "yyyy"):
            check(line in shown, "the plain reader reads %r: %r" % (line, shown))
        c.close()
    finally:
        out = end_server(server)
    if failures:
        print(out.decode("utf-8", "replace"))
    finish()


if __name__ == "__main__":
    main()
