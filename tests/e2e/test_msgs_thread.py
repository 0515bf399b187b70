#!/usr/bin/env python3
"""Two callers of a running `kestrove run` over the Debian telnet client:
one posts in a message area, 1,500 messages from elsewhere follow it; the
other's new-message scan at logon finds the post, replies to it in the
reader, and the thread view shows both messages, 1,501 apart (farther than
the reader holds around either), as "<" on the reply goes back to the post;
the database holds the reply linked to the post.
Usage: test_msgs_thread.py KESTROVE_EXE"""

import os
import re
import sqlite3

import pexpect

from e2e_common import (activity_log, add_user, bbs_folder, check, db_rows, end_server, env, failures, finish,
                        free_port, log_off, pass_logon_steps, require, start_server, telnet_cp437, wait_listening)

require("telnet")


def plain(text):
    """A pattern for text as shown in colour: any colour changes may come
    between its characters."""
    return "".join(re.escape(ch) + r"(?:\x1b\[[0-9;]*m)*" for ch in text)


def log_on(port, name, password):
    c = telnet_cp437(port)
    c.sendline(name)
    c.expect_exact("Password: ")
    c.sendline(password)
    pass_logon_steps(c)
    return c


def main_menu(c):
    """Waits for the main menu's prompt, passing the pause it may show first."""
    while c.expect_exact(["[Hit a key]", "Main "]) == 0:
        c.send(" ")


def leave(c):
    """Back to the main menu, log off, and the end of the call."""
    main_menu(c)
    log_off(c)
    c.expect_exact("Thank you for calling")
    c.expect(pexpect.EOF)


def fill(home, first, count):
    """`count` messages without links from numbers `first` on, as a toss
    stores them (the kept counts follow by the file's triggers)."""
    con = sqlite3.connect(os.path.join(home, "data", "kestrove.db"), timeout=30)
    try:
        con.execute("INSERT INTO msgs (area, num, from_name, to_name, subject, date, body, msgid) "
                    "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i+1 FROM n WHERE i<?) "
                    "SELECT 'GENERAL', i, 'Writer', 'All', 'filler ' || i, 1700000000 + i, 'body', "
                    "'<f' || i || '@elsewhere>' FROM n", (first, first + count - 1))
        con.commit()
    finally:
        con.close()


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-msgs-",
                      '[bbs]\nname = "Harbour Light"\ndefault_editor = "line"\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = ""\n' % port)
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n')
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    for name in ("Alice", "Bob"):
        add_user(home, name, environ=quiet)

    server = start_server(home, quiet)
    try:
        check(wait_listening(port), "listening")

        # Alice posts a new message from the main menu.
        c = log_on(port, "alice", "secret99")
        c.expect_exact("Search all groups for new messages")
        c.send("n")
        main_menu(c)
        c.send("p")
        c.expect(plain("Posting in General"))
        c.expect(plain("To: All"))
        c.sendline("")
        c.expect_exact("Subject: ")
        c.sendline("Harbour lights")
        c.expect(plain("/? help"))
        c.sendline("Is anyone out there tonight?")
        c.sendline("/s")
        c.expect(plain("Posted in General as message 1."))
        leave(c)
        fill(home, 2, 1500)

        # Bob's logon scan finds it; he replies in the reader, quoting it.
        c = log_on(port, "bob", "secret99")
        c.expect_exact("Search all groups for new messages")
        c.send("y")
        c.expect(plain("New: 1501 of 1501"))
        c.expect_exact("Subj")
        c.expect(plain(": Harbour lights"))
        c.expect(plain("Is anyone out there tonight?"))
        c.expect(plain("=Menu) (1 of 1501): "))
        c.send("r")
        c.expect(plain("To: Alice"))
        c.sendline("")
        c.expect(plain("Subject: Re: Harbour lights"))
        c.sendline("")
        c.expect_exact("Quote the message you are replying to")
        c.send("y")
        c.expect(plain("/? help"))
        c.expect(plain(" A> Is anyone out there tonight?"))
        c.sendline("Only the lighthouse keeper.")
        c.sendline("/s")
        c.expect(plain("Posted in General as message 1502."))
        c.expect(plain("=Menu) (1 of 1501): "))
        # The reader counts what was there on entry, so Bob leaves and reads
        # the area again, goes to his reply and follows the thread back.
        c.send("q")
        main_menu(c)
        c.send("r")
        c.expect(plain("=Menu) (2 of 1502): "))
        c.send("1502\r")
        c.expect(plain("=Menu) (1502 of 1502): "))
        c.send("t")
        c.expect(plain("Thread: Harbour lights (2 messages)"))
        c.expect(plain("    1 Alice to All"))
        c.expect(plain("> 1502   Bob to Alice"))
        c.send("<")
        c.expect(plain(": Harbour lights"))
        c.expect(plain("=Menu) (1 of 1502): "))
        c.send("q")
        leave(c)
    finally:
        out = end_server(server)

    rows = db_rows(home, "SELECT num, from_name, to_name, subject, body, msgid, reply_to, reply_msgid, "
                      "to_user FROM msgs WHERE area='GENERAL' ORDER BY num")
    check(len(rows) == 1502, "the post, the others and the reply stored: %d" % len(rows))
    if len(rows) == 1502:
        first, reply = rows[0], rows[-1]
        check(first[:4] == (1, "Alice", "All", "Harbour lights"), "the post: %r" % (first,))
        check(reply[:4] == (1502, "Bob", "Alice", "Re: Harbour lights"), "the reply: %r" % (reply,))
        check(reply[4] == " A> Is anyone out there tonight?\r\n\r\nOnly the lighthouse keeper.",
              "the reply's body: %r" % reply[4])
        check(reply[6] == 1 and reply[7] == first[5] and first[5].startswith("<1.general."),
              "reply links: %r" % (reply,))
        check(reply[8] == 1, "addressed to Alice's account")
    check(db_rows(home, "SELECT num FROM lastread WHERE area='GENERAL' AND user=2") == [(1502,)],
          "Bob's last-read pointer")
    log_text = activity_log(home)
    check("Alice posted in GENERAL" in log_text and "Bob posted in GENERAL" in log_text,
          "activity log: %r" % log_text)
    if failures:
        print(out.decode("utf-8", "replace"))
    finish()


if __name__ == "__main__":
    main()
