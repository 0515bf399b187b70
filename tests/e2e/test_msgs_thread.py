#!/usr/bin/env python3
"""Two callers of a running `kestrove run` over the Debian telnet client:
one posts in a message area; the other's new-message scan at logon finds the
post, replies to it in the reader, and the thread view shows both messages;
the database holds the reply linked to the post.
Usage: test_msgs_thread.py KESTROVE_EXE"""

import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

import pexpect

EXE = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def plain(text):
    """A pattern for text as shown in colour: any colour changes may come
    between its characters."""
    return "".join(re.escape(ch) + r"(?:\x1b\[[0-9;]*m)*" for ch in text)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def log_on(port, name, password):
    c = pexpect.spawn("telnet", ["127.0.0.1", str(port)], encoding="latin-1", timeout=10)
    # The terminal answers the size probe (80 x 24) and the UTF-8 test as a
    # CP437 terminal does.
    c.expect_exact("\x1b[6n")
    c.send("\x1b[24;80R")
    c.expect_exact("\xef\xbb\xbf\x1b[6n")
    c.send("\x1b[24;4R")
    c.expect_exact("Login: ")
    c.sendline(name)
    c.expect_exact("Password: ")
    c.sendline(password)
    # The default logon steps show the gazette page, which waits for a key.
    c.expect_exact("ON THE BOARD RIGHT NOW")
    c.expect_exact("[Hit a key]")
    c.send(" ")
    return c


def main_menu(c):
    """Waits for the main menu's prompt, passing the pause it may show first."""
    while c.expect_exact(["[Hit a key]", "Main "]) == 0:
        c.send(" ")


def log_off(c):
    main_menu(c)
    c.send("o")
    c.expect_exact("Do you wish to logoff")
    c.send("y")
    c.expect_exact("Thank you for calling")
    c.expect(pexpect.EOF)


def main():
    home = tempfile.mkdtemp(prefix="kestrove-e2e-msgs-")
    port = free_port()
    with open(os.path.join(home, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Harbour Light"\n'
                '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = ""\n' % port)
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n')
    env = {k: v for k, v in os.environ.items() if k not in ("KESTROVE_LOG", "KESTROVE_HOME")}
    env["NO_COLOR"] = "1"
    for name in ("Alice", "Bob"):
        p = subprocess.run([EXE, "user", "add", name, "50", "-d", home], input=b"secret99\n",
                           capture_output=True, env=env, timeout=60)
        check(p.returncode == 0, "user add %s: %r" % (name, p.stderr))

    server = subprocess.Popen([EXE, "run", "-d", home], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=env)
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
        log_off(c)

        # Bob's logon scan finds it; he replies in the reader, quoting it.
        c = log_on(port, "bob", "secret99")
        c.expect_exact("Search all groups for new messages")
        c.send("y")
        c.expect(plain("New:    1 of 1"))
        c.expect_exact("Subj")
        c.expect(plain(": Harbour lights"))
        c.expect(plain("Is anyone out there tonight?"))
        c.expect(plain("=Menu) (1 of 1): "))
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
        c.expect(plain("Posted in General as message 2."))
        c.expect(plain("=Menu) (1 of 1): "))
        # The reader's list was loaded on entry; the thread view shows what
        # it holds, so Bob leaves and reads the area again to see both.
        c.send("q")
        main_menu(c)
        c.send("r")
        c.expect(plain("=Menu) (2 of 2): "))
        c.send("t")
        c.expect(plain("Thread: Harbour lights (2 messages)"))
        c.expect(plain("    1 Alice to All"))
        c.expect(plain(">    2   Bob to Alice"))
        c.send("q")
        log_off(c)
    finally:
        server.terminate()
        try:
            out, _ = server.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            out, _ = server.communicate()

    db = sqlite3.connect(os.path.join(home, "data", "kestrove.db"))
    rows = db.execute("SELECT num, from_name, to_name, subject, body, msgid, reply_to, reply_msgid, "
                      "to_user FROM msgs WHERE area='GENERAL' ORDER BY num").fetchall()
    check(len(rows) == 2, "two messages stored: %r" % rows)
    if len(rows) == 2:
        first, reply = rows
        check(first[:4] == (1, "Alice", "All", "Harbour lights"), "the post: %r" % (first,))
        check(reply[:4] == (2, "Bob", "Alice", "Re: Harbour lights"), "the reply: %r" % (reply,))
        check(reply[4] == " A> Is anyone out there tonight?\r\n\r\nOnly the lighthouse keeper.",
              "the reply's body: %r" % reply[4])
        check(reply[6] == 1 and reply[7] == first[5] and first[5].startswith("<1.general."),
              "reply links: %r" % (reply,))
        check(reply[8] == 1, "addressed to Alice's account")
    check(db.execute("SELECT num FROM lastread WHERE area='GENERAL' AND user=2").fetchall() == [(2,)],
          "Bob's last-read pointer")
    log_text = [r[0] for r in db.execute("SELECT text FROM log ORDER BY id")]
    check("Alice posted in GENERAL" in log_text and "Bob posted in GENERAL" in log_text,
          "activity log: %r" % log_text)
    if failures:
        print(out.decode("utf-8", "replace"))
        sys.exit(1)


if __name__ == "__main__":
    main()
