#!/usr/bin/env python3
"""One user on two nodes of a running `kestrove run` while the sysop edits
the account: node 2 (telnet) posts a message, node 1 (rlogin) downloads a
file with Debian's rz, and in the middle of the download the sysop changes
the level and the credits straight in the database. Nothing is undone: the
sysop's level and credits stand, less the download's charge and plus the
post's credits, and the post, the download and both calls are counted.
The post is counted as it is stored (the server is killed with node 2
still on), not when the call ends.
Usage: test_lost_updates.py KESTROVE_EXE"""

import os
import re
import shutil
import signal
import socket
import sqlite3
import time

from e2e_common import (add_user, bbs_folder, Caller, check, db_rows, env, failures, finish, free_port,
                        pass_logon_steps, require, start_server, telnet_cp437, wait_listening)

require("telnet", "rz")

PER_POST = 7
SIZE = 100000  # charged at 0.001 a byte: 100 credits


def plain(text):
    """A pattern for text as shown in colour."""
    return "".join(re.escape(ch) + r"(?:\x1b\[[0-9;]*m)*" for ch in text)


def alice(home):
    rows = db_rows(home, "SELECT level, credits, posts, downloads, download_bytes, calls "
                         "FROM users WHERE alias='Alice'")
    return rows[0] if rows else None


def sysop_edit(home, sql):
    """The sysop's edit, as a database tool would make it beside the server."""
    con = sqlite3.connect(os.path.join(home, "data", "kestrove.db"), timeout=30)
    try:
        con.execute(sql)
        con.commit()
    finally:
        con.close()


def until_hung_up(c, limit=20.0):
    """Reads the rlogin connection until the server closes it (the end of the
    call is written by then)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        c.sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            chunk = c.sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            return True
        c.seen += chunk
    return False


def main():
    rport, tport = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-lost-",
                      '[bbs]\nname = "Harbour Light"\ndefault_editor = "line"\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = "127.0.0.1:%d"\nssh = ""\n'
                      'web = ""\nrlogin_allow = ["127.0.0.1"]\n'
                      '[credits]\nenabled = true\nper_day = 0\nper_post = %d\n'
                      'per_download_byte = 0.001\n' % (tport, rport, PER_POST))
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n')
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\n')
    area = os.path.join(home, "files", "main")
    os.makedirs(area)
    with open(os.path.join(area, "a.bin"), "wb") as f:
        f.write(os.urandom(SIZE))
    peer = os.path.join(home, "peer")
    os.makedirs(peer)
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Alice", environ=quiet)
    # Exemption G: the same account may be on two nodes.
    sysop_edit(home, "UPDATE users SET exempt='G', credits=1000 WHERE alias='Alice'")

    server = start_server(home, quiet, cwd=home)
    try:
        check(wait_listening(rport) and wait_listening(tport), "listening")

        # Node 1: rlogin, to the main menu.
        one = Caller(rport, "Alice", "secret99")
        pass_logon_steps(one)
        one.expect("Search all groups for new messages")
        one.send("n")
        one.expect("Main ")

        # Node 2: telnet, to the main menu.
        two = telnet_cp437(tport)
        two.sendline("alice")
        two.expect_exact("Password: ")
        two.sendline("secret99")
        pass_logon_steps(two)
        two.expect_exact("Search all groups for new messages")
        two.send("n")
        while two.expect_exact(["[Hit a key]", "Main "]) == 0:
            two.send(" ")
        # Node 1 is told at its menu; keys sent before the notice shows may
        # go to it.
        one.expect("Alice has logged on to node 2.")

        # Node 1 starts a download; while it waits for the caller's program
        # the sysop edits the account and node 2 posts.
        one.send("t")
        one.expect("Main files")
        one.expect(": ")
        one.send("d")
        one.expect("(wildcards * and ? work): ")
        one.send("a.bin\r")
        one.expect("download now. ")
        one.expect("several times to stop)")
        sysop_edit(home, "UPDATE users SET level=60, credits=5000 WHERE alias='Alice'")
        two.send("p")
        two.expect(plain("Posting in General"))
        two.expect(plain("To: All"))
        two.sendline("")
        two.expect_exact("Subject: ")
        two.sendline("Two nodes")
        two.expect(plain("/? help"))
        two.sendline("Posting from the second node.")
        two.sendline("/s")
        two.expect(plain("Posted in General as message 1."))
        row = alice(home)
        check(row is not None and row[:3] == (60, 5000 + PER_POST, 1),
              "the post is counted when stored: %r" % (row,))

        p = one.lend(["rz", "-q"], peer)
        check(p.wait(60) == 0, "rz ended well")
        one.expect("Downloaded 1 file(s).")
        one.expect("[Hit a key]")
        one.send(" ")
        one.expect("Main files")
        one.expect(": ")
        one.send("q")
        one.expect("Main ")
        one.send("o")
        one.expect("Do you wish to logoff")
        one.send("y")
        one.expect("Thank you for calling Harbour Light.")
        check(until_hung_up(one), "node 1's call ends")
        one.sock.close()
        with open(os.path.join(peer, "a.bin"), "rb") as f, open(os.path.join(area, "a.bin"), "rb") as g:
            check(f.read() == g.read(), "the file arrived whole")
    finally:
        # Node 2 is still on: its call never reaches its end.
        server.send_signal(signal.SIGKILL)
        out, _ = server.communicate(timeout=30)

    row = alice(home)
    want = (60, 5000 + PER_POST - SIZE // 1000, 1, 1, SIZE, 2)
    check(row == want, "Alice's row (level, credits, posts, downloads, bytes, calls): %r, wanted %r"
          % (row, want))
    check(db_rows(home, "SELECT COUNT(*) FROM msgs WHERE area='GENERAL'") == [(1,)], "the post stored")
    if failures:
        print(out.decode("utf-8", "replace"))
    shutil.rmtree(home, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
