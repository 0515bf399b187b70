#!/usr/bin/env python3
"""The sysop, on Debian's telnet client, opens the bulletin manager door of a
running `kestrove run`: the list shows the three logon bulletins with who has
seen them; deleting the second moves it into the archive folder, the third
becomes the second and keeps its callers' seen marks, and the list drawn
again shows the renumbered bulletins.
Usage: test_bulletinmgr_telnet.py KESTROVE_EXE"""

import os
import re
import sqlite3

import pexpect

from e2e_common import (add_user, bbs_folder, check, db_rows, expect_answering, finish, free_port, require,
                        start_server, stop_server, telnet_utf8, wait_activity, wait_listening_line)

require("telnet")

DOORS = """[[section]]
code = "sysop"
name = "Sysop tools"

[[section.door]]
code = "bmgr"
name = "Bulletin Manager"
kind = "builtin"
builtin = "bulletinmgr"
"""

BULLETINS = [("bulletin1.asc", "Harbour opening hours"),
             ("bulletin2.asc", "Old jetty repairs"),
             ("bulletin3.asc", "Lighthouse tours on Sunday")]

ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def plain(raw):
    return ANSI.sub(b"", raw).replace(b"\r", b"").decode("utf-8", "replace")


def windows_file_time(path):
    return "SystemTime { intervals: %d }" % (os.stat(path).st_mtime_ns // 100 + 116444736000000000)


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-bulletinmgr-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    with open(os.path.join(d, "doors.toml"), "w") as f:
        f.write(DOORS)
    screens = os.path.join(d, "screens")
    os.makedirs(screens)
    for name, title in BULLETINS:
        with open(os.path.join(screens, name), "w") as f:
            f.write("\x1b[1;33m" + title + "\r\n\r\nMore news follows.\r\n")
    add_user(d, "Walker")
    add_user(d, "Keeper", level="99")
    # Walker has seen the second and the third bulletin.
    con = sqlite3.connect(os.path.join(d, "data", "kestrove.db"))
    try:
        walker = con.execute("SELECT id FROM users WHERE alias = 'Walker'").fetchone()[0]
        for name in ("bulletin2.asc", "bulletin3.asc"):
            con.execute("INSERT INTO seen (user, item, stamp) VALUES (?, ?, ?)",
                        (walker, "bulletin:" + name, windows_file_time(os.path.join(screens, name))))
        con.commit()
    finally:
        con.close()
    return d, walker


def row(n, name, size, seen, title):
    """One row of the list as plain text, any time in the Changed column,
    the title cut after 22 characters."""
    return re.compile(r"\n %2d  %s %7d  \d{4}-\d\d-\d\d \d\d:\d\d  %4d  %s\n"
                      % (n, re.escape("%-18.18s" % name), size, seen, re.escape(title[:22])))


def manage(port, d):
    child = telnet_utf8(port)
    try:
        if expect_answering(child, rb"Login: ", "the login prompt") is None:
            return
        child.send(b"Keeper\r")
        if expect_answering(child, rb"Password: ", "the password prompt") is None:
            return
        child.send(b"secret99\r")
        if expect_answering(child, rb"Main menu", "the main menu") is None:
            return
        child.send(b"x")
        if expect_answering(child, rb"Which or ", "the door list of the one section") is None:
            return
        child.send(b"1")  # one door: the number ends by itself
        first = expect_answering(child, rb"uit  : ", "the bulletin manager's list")
        if first is None:
            return
        text = plain(first)
        check("Bulletin Manager\n" in text, "the heading: %r" % text)
        size = len("\x1b[1;33m") + len("\r\n\r\nMore news follows.\r\n")
        for n, (name, title) in enumerate(BULLETINS, 1):
            seen = 1 if n > 1 else 0
            check(row(n, name, size + len(title), seen, title).search(text),
                  "row %d lists %s: %r" % (n, name, text))
        check("Renumber" not in text, "no Renumber while the numbers have no gap: %r" % text)
        child.send(b"d")
        if expect_answering(child, rb"Delete which bulletin \(1-3\) or ", "the choice of bulletin") is None:
            return
        child.send(b"2")
        asked = expect_answering(child, rb"moved to the archive folder\)\? ", "the delete question")
        if asked is None:
            return
        check("bulletin2.asc: Old jetty repairs\n" in plain(asked), "the heading names the bulletin: %r"
              % plain(asked))
        child.send(b"y")
        done = expect_answering(child, rb"Hit a key", "the pause after archiving")
        if done is None:
            return
        text = plain(done)
        kept = re.search(r"Deleted\. Kept as (\S+)\n", text)
        check(kept, "the archive path is shown: %r" % text)
        if kept:
            archive = os.path.join(d, "screens", "bulletin_archive")
            check(re.fullmatch(re.escape(archive) + r"/bulletin2\.asc\.\d{8}-\d{6}", kept.group(1)),
                  "archived under the time stamp: %r" % kept.group(1))
            check(os.path.isfile(kept.group(1)), "the archived file is there")
        check("Renumbered:\n  bulletin3.asc -> bulletin2.asc\n" in text, "the renumbering: %r" % text)
        child.send(b" ")
        again = expect_answering(child, rb"uit  : ", "the list drawn again")
        if again is None:
            return
        text = plain(again)
        check(row(1, "bulletin1.asc", size + len(BULLETINS[0][1]), 0, BULLETINS[0][1]).search(text),
              "the first bulletin stays: %r" % text)
        # The old third bulletin, now second, is still counted as seen by Walker.
        check(row(2, "bulletin2.asc", size + len(BULLETINS[2][1]), 1, BULLETINS[2][1]).search(text),
              "the third bulletin is now the second: %r" % text)
        check(" 3  " not in text.split("Title\n")[-1], "two bulletins are left: %r" % text)
        child.send(b"q")
        if expect_answering(child, rb"Which or ", "back at the door list") is None:
            return
        child.send(b"q")
        if expect_answering(child, rb"Main menu", "back at the main menu") is None:
            return
        child.send(b"o")
        expect_answering(child, rb"Do you wish to logoff", "the log-off question")
        child.send(b"y")
        expect_answering(child, rb"Thank you for calling Harbour Light\.", "the log-off screen")
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)


def main():
    port = free_port()
    d, walker = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    try:
        manage(port, d)
        texts = wait_activity(d, "Keeper logged off")
        check(any(t.startswith("Bulletin Manager: bulletin2.asc archived as ") for t in texts),
              "the archiving is logged: %r" % texts)
        check("Bulletin Manager: renumbered bulletin3.asc -> bulletin2.asc" in texts,
              "the renumbering is logged: %r" % texts)
    finally:
        stop_server(server)
    screens = os.path.join(d, "screens")
    check(sorted(n for n in os.listdir(screens) if n.startswith("bulletin")) ==
          ["bulletin1.asc", "bulletin2.asc", "bulletin_archive"], "the screens folder: %r" % os.listdir(screens))
    with open(os.path.join(screens, "bulletin2.asc")) as f:
        check(BULLETINS[2][1] in f.read(), "bulletin2.asc holds the old third bulletin")
    rows = db_rows(d, "SELECT user, item, stamp FROM seen ORDER BY item")
    check(rows == [(walker, "bulletin:bulletin2.asc", windows_file_time(os.path.join(screens, "bulletin2.asc")))],
          "Walker's mark of the old second is gone, that of the third moved with it: %r" % rows)
    finish()


if __name__ == "__main__":
    main()
