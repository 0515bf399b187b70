#!/usr/bin/env python3
"""QWK offline mail through a running `kestrove run`: an rlogin caller opens
the offline mail menu, takes a QWK packet of the new messages home with
Debian's rz (the pointers move only then), finds nothing new the next time,
and sends a REP of replies back with sz; the reply lands in its area as the
caller's, a file that is no REP is refused by name, and so is a packet over
16 MiB, with a line in the activity log.
Usage: test_qwk_offline.py KESTROVE_EXE"""

import io
import os
import sqlite3
import subprocess
import zipfile

from e2e_common import (bbs_folder, Caller, check, env, EXE, finish, free_port, pass_logon_steps, require,
                        start_server, stop_server, wait_listening)

require("rz", "sz")


def rep_packet(bbs_id, replies):
    dat = bbs_id.encode().ljust(128, b" ")
    for conf, to, subject, body in replies:
        text = body.encode("cp437").replace(b"\n", b"\xe3")
        blocks = (len(text) + 127) // 128
        text = text.ljust(blocks * 128, b" ")
        head = b" " + str(conf).ljust(7).encode() + b"12-15-26" + b"11:00"
        head += to.ljust(25).encode() + b"Someone Else".ljust(25) + subject.ljust(25).encode()
        head += b" " * 12 + b"0".ljust(8) + str(blocks + 1).ljust(6).encode() + b"\xe1"
        head += conf.to_bytes(2, "little") + (0).to_bytes(2, "little") + b" "
        dat += head + text
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(bbs_id + ".MSG", dat)
    return out.getvalue()


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-qwk-",
                      '[bbs]\nname = "Harbour Light"\nqwk_id = "MYBBS"\n'
                      '[servers]\ntelnet = ""\nrlogin = "127.0.0.1:%d"\nssh = ""\nweb = ""\n'
                      'rlogin_allow = ["127.0.0.1"]\n' % port)
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GEN"\nname = "General"\n')
    peer = os.path.join(home, "peer")
    os.makedirs(peer)
    subprocess.run([EXE, "user", "ensure", "Alice", "50", "-d", home], input=b"secret99\n", check=True,
                   stdout=subprocess.DEVNULL)
    db = os.path.join(home, "data", "kestrove.db")
    c = sqlite3.connect(db)
    alice = c.execute("SELECT id FROM users WHERE alias='Alice'").fetchone()[0]
    for num, subject in ((1, "First news"), (2, "Second news")):
        c.execute("INSERT INTO msgs (area, num, from_name, to_name, subject, date, body, msgid, origin) "
                  "VALUES ('GEN', ?, 'Bob', 'All', ?, 1765000000, 'Body text\r\n', ?, 'local')",
                  (num, subject, "<%d.gen@x>" % num))
    c.execute("INSERT INTO msgs (area, num, from_name, to_name, to_user, subject, date, body, msgid, origin, private) "
              "VALUES ('MAIL', 1, 'Bob', 'Alice', ?, 'Private word', 1765000000, 'Just you\r\n', '<1.mail@x>', "
              "'local', 1)", (alice,))
    c.commit()
    c.close()
    with open(os.path.join(peer, "MYBBS.REP"), "wb") as f:
        f.write(rep_packet("MYBBS", [(1, "Bob", "Offline reply", "Written at home\nsecond line")]))
    with open(os.path.join(peer, "junk.txt"), "wb") as f:
        f.write(b"not a packet\n")
    with open(os.path.join(peer, "HUGE.REP"), "wb") as f:
        f.truncate((16 << 20) + 1)  # one byte over the limit

    server = start_server(home, env(("KESTROVE_LOG",), NO_COLOR="1"), cwd=home)
    try:
        check(wait_listening(port), "listening")
        c = Caller(port, "Alice", "secret99", limit=30.0)
        pass_logon_steps(c)
        c.expect("Read your unread mail now?")
        c.send("n")
        c.expect("Search all groups for new messages")
        c.send("n")
        c.expect("Main ")
        c.send("q")
        c.expect("QWK offline mail")
        c.expect("[C,S,P,U,D,Q]: ")

        c.send("d")
        c.expect("3 messages packed (")
        c.expect("Start your Zmodem download now.")
        down = os.path.join(peer, "down")
        os.makedirs(down)
        p = c.lend(["rz", "-q"], down)
        check(p.wait(60) == 0, "rz ended well")
        c.expect("Downloaded. Your message pointers have moved on.")
        c.expect("[C,S,P,U,D,Q]: ")
        packet = os.path.join(down, "MYBBS.QWK")
        check(os.path.exists(packet), "the packet arrived: %r" % os.listdir(down))
        if os.path.exists(packet):
            with zipfile.ZipFile(packet) as z:
                names = set(z.namelist())
                check({"CONTROL.DAT", "MESSAGES.DAT"} <= names, "packet files: %r" % names)
                dat = z.read("MESSAGES.DAT")
                check(b"First news" in dat and b"Second news" in dat and b"Private word" in dat,
                      "packet holds the new messages")
        rows = sqlite3.connect(db).execute("SELECT area, num FROM lastread WHERE user=?", (alice,)).fetchall()
        check(("GEN", 2) in rows, "GEN pointer moved: %r" % rows)
        read = sqlite3.connect(db).execute("SELECT read FROM msgs WHERE area='MAIL'").fetchone()
        check(read == (1,), "private mail marked read: %r" % (read,))
        check(not os.path.exists(os.path.join(home, "temp", "qwk-node1")), "download folder removed")

        c.send("d")
        c.expect("No new messages to pack.")
        c.expect("[C,S,P,U,D,Q]: ")

        c.send("u")
        c.expect("Start your Zmodem upload of the .REP packet now.")
        p = c.lend(["sz", "-q", "MYBBS.REP", "junk.txt"], peer)
        check(p.wait(60) == 0, "sz ended well")
        c.expect("1 messages posted")
        c.expect("(0 duplicates, 0 refused).")
        c.expect("That isn't a REP packet for MYBBS: ")
        c.expect("[C,S,P,U,D,Q]: ")
        got = sqlite3.connect(db).execute(
            "SELECT from_name, from_user, to_name, subject, origin, body FROM msgs WHERE subject='Offline reply'"
        ).fetchall()
        check(got == [("Alice", alice, "Bob", "Offline reply", "local", "Written at home\r\nsecond line")],
              "the reply is the caller's: %r" % got)
        log = [r[0] for r in sqlite3.connect(db).execute("SELECT text FROM log").fetchall()]
        check("Alice uploaded a REP: 1 messages" in log, "activity log: %r" % log[-5:])
        check("Alice posted in GEN" in log, "the reply is logged as a post: %r" % log[-5:])

        # A packet over 16 MiB is refused by name, and the log says so.
        c.send("u")
        c.expect("Start your Zmodem upload of the .REP packet now.")
        p = c.lend(["sz", "-q", "HUGE.REP"], peer)
        p.wait(60)
        c.expect("HUGE.REP was not taken: a REP packet may be at most 16 MiB.")
        c.expect("[C,S,P,U,D,Q]: ")
        log = [r[0] for r in sqlite3.connect(db).execute("SELECT text FROM log").fetchall()]
        check("Alice sent a REP over 16 MiB (HUGE.REP): not taken" in log, "activity log: %r" % log[-5:])

        # The new-scan editor of the message module, reached from this menu.
        c.send("s")
        c.expect("New-scan areas in Local")
        c.expect("uit: ")
        c.send("q\r")
        c.expect("[C,S,P,U,D,Q]: ")
        c.send("q")
        c.expect("Main ")
    finally:
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
