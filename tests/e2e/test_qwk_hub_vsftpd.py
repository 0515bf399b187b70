"""`kestrove qwk HUB` against Debian's vsftpd on loopback as the hub: the REP
with a local message goes up, the hub's QWK packet comes down and is
imported, and the summary line is printed; a second run finds the same
packet and counts it as duplicates. A hub holding its packet under the
upper-case name only is read too, and with the BBS list on the command
imports the list entry the packet brought, or prints why it could not. The failure rows: a hub that is not
listening and a hub that refuses the upload keep the REP for the next run;
a hub whose password was never set is refused before anything is touched."""
import io
import os
import sqlite3
import subprocess
import tempfile
import zipfile

from e2e_common import (check, env, EXE, finish, free_port, require, wait_listening)

require("vsftpd")

ENV = env(("KESTROVE_HOME",), NO_COLOR="1")


def qwk_block_message(number, conf, to, frm, subject, body):
    text = body.encode("cp437").replace(b"\n", b"\xe3")
    blocks = (len(text) + 127) // 128
    text = text.ljust(blocks * 128, b" ")
    head = b" " + str(number).ljust(7).encode() + b"12-15-26" + b"10:30"
    head += to.ljust(25).encode() + frm.ljust(25).encode() + subject.ljust(25).encode()
    head += b" " * 12 + b"0".ljust(8) + str(blocks + 1).ljust(6).encode() + b"\xe1"
    head += conf.to_bytes(2, "little") + (0).to_bytes(2, "little") + b" "
    assert len(head) == 128
    return head + text


def hub_packet(messages):
    dat = b"Produced by the test hub".ljust(128, b" ")
    for i, (conf, to, frm, subject, body) in enumerate(messages, 1):
        dat += qwk_block_message(i, conf, to, frm, subject, body)
    control = "\r\n".join(["Test Hub", "Nowhere", "000-000-0000", "Hub Sysop", "00000,TESTHUB",
                           "12-15-2026,10:30:00", "MYBBS", "", "0", "0", "1", "0", "E-mail", "1", "General",
                           ""]).encode()
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("CONTROL.DAT", control)
        z.writestr("MESSAGES.DAT", dat)
    return out.getvalue()


def start_vsftpd(root, port):
    conf = os.path.join(tempfile.gettempdir(), "kestrove-qwk-vsftpd-%d.conf" % port)
    with open(conf, "w") as f:
        f.write("listen=YES\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
                "anonymous_enable=YES\nlocal_enable=NO\nanon_root=%s\nno_anon_password=YES\n"
                "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\npasv_enable=YES\n"
                "run_as_launching_user=YES\nseccomp_sandbox=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\n"
                "xferlog_enable=NO\nuse_localtime=NO\n" % (port, root))
    os.chmod(conf, 0o600)
    server = subprocess.Popen(["vsftpd", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(wait_listening(port), "vsftpd listens")
    return server, conf


def qwk_run(folder, hub="testhub"):
    p = subprocess.run([EXE, "qwk", hub, "-d", folder], capture_output=True, text=True, timeout=120, env=ENV)
    return p.returncode, p.stdout, p.stderr


def post_local(db, area, num, subject, to="All", to_net="", deleted=0):
    c = sqlite3.connect(db)
    c.execute("INSERT INTO msgs (area, num, from_name, to_name, subject, date, body, msgid, origin, to_net, private, "
              "deleted) VALUES (?, ?, 'Sysop', ?, ?, 1765000000, ?, ?, 'local', ?, ?, ?)",
              (area, num, to, subject, "Hello hub\r\nsecond line\r\n", "<%d.%s@mybbs>" % (num, area.lower()),
               to_net, 1 if area == "MAIL" else 0, deleted))
    c.commit()
    c.close()


def list_message(top):
    """The BBS-list message another system posts, made by its own
    `bbslist publish` and taken from its database."""
    alpha = os.path.join(top, "alpha")
    os.mkdir(alpha)
    with open(os.path.join(alpha, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Alpha"\nhostname = "alpha.example"\nqwk_id = "ALPHA"\n\n'
                '[bbslist]\nenabled = true\narea = "SYNC"\n')
    with open(os.path.join(alpha, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Net"\n\n[[group.area]]\ncode = "SYNC"\nname = "Sync data"\n')
    p = subprocess.run([EXE, "bbslist", "publish", "--force", "-d", alpha], capture_output=True, text=True,
                       timeout=60, env=ENV)
    check(p.returncode == 0, "Alpha publishes its entry: %r %r" % (p.stdout, p.stderr))
    got = rows(os.path.join(alpha, "data", "kestrove.db"), "SELECT body FROM msgs WHERE area='SYNC'")
    return got[0][0].replace("\r\n", "\n") if got else ""


def rows(db, sql):
    c = sqlite3.connect(db)
    try:
        return c.execute(sql).fetchall()
    finally:
        c.close()


with tempfile.TemporaryDirectory() as top:
    root = os.path.join(top, "hubroot")
    os.mkdir(root)
    port = free_port()
    folder = os.path.join(top, "bbs")
    os.mkdir(folder)
    with open(os.path.join(folder, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "My BBS"\nqwk_id = "MYBBS"\n')
    with open(os.path.join(folder, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Net"\n\n[[group.area]]\ncode = "GEN"\nname = "General"\nqwk_hub = "TESTHUB"\n')

    def set_bbslist(area):
        with open(os.path.join(folder, "kestrove.toml"), "w") as f:
            f.write('[bbs]\nname = "My BBS"\nqwk_id = "MYBBS"\n\n[bbslist]\nenabled = true\narea = "%s"\n' % area)

    def write_qwk_toml(password, hub_port):
        with open(os.path.join(folder, "qwk.toml"), "w") as f:
            f.write('[node]\nqwk_id = "MYBBS"\nbbs_name = "My BBS"\ninet_addr = "mybbs.example"\n'
                    'tagline = "My BBS on loopback"\nwork_dir = "qwkwork"\n\n'
                    '[[hub]]\nid = "TestHub"\nhost = "127.0.0.1"\nport = %d\nusername = "anonymous"\n'
                    'password = "%s"\ntimeout_secs = 20\n\n[[hub.conference]]\nnumber = 1\narea = "GEN"\n'
                    % (hub_port, password))

    # No settings at all.
    status, out, err = qwk_run(folder)
    check(status != 0 and "no qwk.toml" in err, "no qwk.toml: %r %r" % (out, err))

    # A password never set: refused before the work folder exists.
    write_qwk_toml("Change-Me-later", port)
    status, out, err = qwk_run(folder)
    check(status != 0 and "config: hub TestHub: password not set" in err, "password unset: %r %r" % (out, err))
    # The settings check makes the node's work folder; the exchange, refused,
    # makes nothing of its own.
    check(not os.path.exists(os.path.join(folder, "qwkwork", "testhub")), "no hub folder for an unset password")

    write_qwk_toml("guest@", port)
    status, out, err = qwk_run(folder, "nosuch")
    check(status != 0 and "no hub nosuch in qwk.toml" in err, "unknown hub: %r %r" % (out, err))

    db = os.path.join(folder, "data", "kestrove.db")
    work = os.path.join(folder, "qwkwork", "testhub")

    # The hub is not listening: the run fails, the REP with the message waits.
    post_local(db, "GEN", 1, "First to the hub")
    status, out, err = qwk_run(folder)
    check(status != 0 and "I/O error" in err, "hub down fails: %r %r" % (out, err))
    check(os.path.exists(os.path.join(work, "TESTHUB.REP")), "REP kept after a failed connect")

    with open(os.path.join(root, "TESTHUB.qwk"), "wb") as f:
        f.write(hub_packet([(1, "All", "Far Away", "From the hub", "A message from afar\nline two"),
                            (7, "All", "Nobody", "Unmapped conference", "dropped")]))
    os.chmod(os.path.join(root, "TESTHUB.qwk"), 0o644)
    server, conf = start_vsftpd(root, port)
    try:
        # A REP of the same name already at the hub: vsftpd refuses to
        # overwrite it, the run fails and the REP stays for the next run.
        with open(os.path.join(root, "TESTHUB.REP"), "wb") as f:
            f.write(b"old")
        os.chmod(os.path.join(root, "TESTHUB.REP"), 0o444)
        status, out, err = qwk_run(folder)
        check(status != 0 and "FTP: STOR: 553" in err, "refused upload: %r %r" % (out, err))
        check(os.path.exists(os.path.join(work, "TESTHUB.REP")), "REP kept after a refused upload")
        os.unlink(os.path.join(root, "TESTHUB.REP"))

        # A second message meanwhile: both go up in one REP; one held for
        # the sysop under the number between them stays back.
        post_local(db, "GEN", 2, "Held for the sysop", deleted=2)
        post_local(db, "GEN", 3, "Second to the hub")
        status, out, err = qwk_run(folder)
        size = os.path.getsize(os.path.join(root, "TESTHUB.qwk"))
        check(status == 0 and out == "QWK TestHub: sent 2 messages, received %d (imported 1, dupes 0), warnings []\n"
              % size, "exchange: %r %r" % (out, err))
        rep = os.path.join(root, "TESTHUB.REP")
        check(os.path.exists(rep), "the hub has the REP")
        if os.path.exists(rep):
            with zipfile.ZipFile(rep) as z:
                msg = z.read("TESTHUB.MSG")
                check(msg[:8].rstrip() == b"TESTHUB", "REP first block names the hub: %r" % msg[:16])
                check(b"First to the hub" in msg and b"Second to the hub" in msg, "REP holds both messages")
                check(msg.count(b"First to the hub") == 1, "the kept message is sent once")
                headers = z.read("HEADERS.DAT").decode("utf-8", "replace")
                check("ExportedFrom: MYBBS GEN 1" in headers, "ExportedFrom pair: %r" % headers[:300])
            os.unlink(rep)
        check(sorted(os.listdir(work)) == ["TESTHUB.lck"], "work folder emptied: %r" % os.listdir(work))
        got = rows(db, "SELECT area, from_name, subject, origin, from_net, body FROM msgs WHERE origin != 'local'")
        check(got == [("GEN", "Far Away", "From the hub", "qwk:TestHub", "TESTHUB",
                       "A message from afar\r\nline two")], "imported: %r" % got)

        # The same packet again: a duplicate; nothing left to send.
        status, out, err = qwk_run(folder)
        check(status == 0 and out == "QWK TestHub: sent 0 messages, received %d (imported 0, dupes 1), warnings []\n"
              % size, "second exchange: %r %r" % (out, err))
        check(not os.path.exists(rep), "nothing uploaded the second time")

        # The held message approved: below what the hub has had, it goes up
        # with the next exchange, once, and never again.
        c = sqlite3.connect(db)
        c.execute("UPDATE msgs SET deleted=0 WHERE subject='Held for the sysop'")
        c.commit()
        c.close()
        status, out, err = qwk_run(folder)
        check(status == 0 and out == "QWK TestHub: sent 1 messages, received %d (imported 0, dupes 1), warnings []\n"
              % size, "exchange after the approval: %r %r" % (out, err))
        if os.path.exists(rep):
            with zipfile.ZipFile(rep) as z:
                msg = z.read("TESTHUB.MSG")
                check(msg.count(b"Held for the sysop") == 1 and b"First to the hub" not in msg,
                      "only the approved message goes up: %r" % msg[:400])
            os.unlink(rep)
        else:
            check(False, "the approved message is uploaded")
        status, out, err = qwk_run(folder)
        check(status == 0 and out.startswith("QWK TestHub: sent 0 messages,"), "then nothing: %r %r" % (out, err))

        # No packet at the hub under either name (RETR 550 twice): a success
        # whose warnings say so.
        os.unlink(os.path.join(root, "TESTHUB.qwk"))
        no_packet = ('QWK TestHub: sent 0 messages, received 0 (imported 0, dupes 0), '
                     'warnings ["no QWK packet at the hub (neither TESTHUB.qwk nor TESTHUB.QWK)"]\n')
        status, out, err = qwk_run(folder, "TESTHUB")
        check(status == 0 and out == no_packet, "no packet: %r %r" % (out, err))

        # The hub holds its packet as TESTHUB.QWK only (vsftpd's names are
        # case-sensitive), and the packet carries another system's BBS-list
        # entry: with the list on, the command takes it into the list.
        set_bbslist("GEN")
        packet = hub_packet([(1, "SBL", "Alpha Sysop", "Alpha", list_message(top))])
        with open(os.path.join(root, "TESTHUB.QWK"), "wb") as f:
            f.write(packet)
        os.chmod(os.path.join(root, "TESTHUB.QWK"), 0o644)
        status, out, err = qwk_run(folder)
        check(status == 0 and out == "QWK TestHub: sent 0 messages, received %d (imported 1, dupes 0), warnings []\n"
              "BBS list: 1 new, 0 updated, 0 removed, 0 ignored, 0 dropped as inactive\n" % len(packet),
              "packet as TESTHUB.QWK, list entry imported: %r %r" % (out, err))
        got = rows(db, "SELECT name FROM bbslist WHERE local=0")
        check(got == [("Alpha",)], "the list holds the entry: %r" % got)

        # A list import that fails is printed; the exchange has happened, so
        # the command still succeeds.
        os.unlink(os.path.join(root, "TESTHUB.QWK"))
        set_bbslist("NOSUCH")
        status, out, err = qwk_run(folder)
        check(status == 0 and out == no_packet + "BBS list: [bbslist] area NOSUCH: there is no such area in areas.toml\n",
              "failing list import: %r %r" % (out, err))
    finally:
        server.terminate()
        server.wait(timeout=30)
        os.unlink(conf)

finish()
