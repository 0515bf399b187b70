#!/usr/bin/env python3
"""`kestrove import-roda` over a small Synchronet folder written here from
the formats as documented (INI settings, the tab-separated user file, SMB
message, mail and file bases): a trial run changes nothing and leaves no
files, a real run imports, a second run adds nothing; then the imported user
logs on over telnet with the password typed in lower case, reads the
imported mail and message, and sees the imported file list.
Usage: test_import_roda.py KESTROVE_EXE"""

import glob
import os
import re
import struct
import subprocess

import pexpect

from e2e_common import (bbs_folder, check, end_server, env, EXE, failures, finish, free_port, pass_logon_steps,
                        require, start_server, telnet_cp437, wait_listening)

require("telnet", "sqlite3")


def plain(text):
    return "".join(re.escape(ch) + r"(?:\x1b\[[0-9;]*m)*" for ch in text)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def smb(base, msgs, file_base=False):
    """msgs: dicts with number, fields [(type, bytes)], body, index_to,
    file_name, file_size."""
    shd = bytearray(b"SMB\x1a" + bytes(28))
    struct.pack_into("<H", shd, 30, 8 if file_base else 0)
    sid, sdt = bytearray(), bytearray()
    for m in msgs:
        hoff, data_off = len(shd), len(sdt)
        dlist = b""
        if "body" in m:
            payload = b"\0\0" + m["body"]
            dlist = struct.pack("<HII", 0, 0, len(payload))
            sdt += payload
        fields = b"".join(struct.pack("<HH", t, len(d)) + d for t, d in m.get("fields", []))
        h = bytearray(b"SHD\x1a" + bytes(66))
        struct.pack_into("<H", h, 8, 70 + len(dlist) + len(fields))
        struct.pack_into("<I", h, 26, 1600000000)
        struct.pack_into("<I", h, 32, m["number"])
        struct.pack_into("<I", h, 64, data_off)
        struct.pack_into("<H", h, 68, 1 if dlist else 0)
        shd += h + dlist + fields
        if file_base:
            rec = bytearray(128)
            struct.pack_into("<I", rec, 0, m.get("file_size", 0))
            name = m.get("file_name", "").encode()
            rec[20:20 + len(name)] = name
        else:
            rec = bytearray(20)
            struct.pack_into("<H", rec, 0, m.get("index_to", 0))
        struct.pack_into("<II", rec, 8, hoff, m["number"])
        sid += rec
    write(base + ".shd", bytes(shd))
    write(base + ".sid", bytes(sid))
    write(base + ".sdt", bytes(sdt))


def synchronet_folder(root):
    write(os.path.join(root, "ctrl", "main.ini"), "[dir]\ndata = ../data/\n")
    cols = [""] * 61
    cols[0], cols[1], cols[47], cols[49] = "1", "Carol", "SECRET99", "50"
    write(os.path.join(root, "data", "user", "user.tab"), "\t".join(cols) + "\n")
    smb(os.path.join(root, "data", "subs", "general"), [
        {"number": 4, "fields": [(0x00, b"Carol"), (0x30, b"All"), (0x60, b"Old harbour news")],
         "body": b"The lighthouse was painted in 1999.\r\n"}])
    smb(os.path.join(root, "data", "mail"), [
        {"number": 1, "index_to": 1, "fields": [(0x00, b"Sysop"), (0x30, b"Carol"), (0x60, b"Welcome back")],
         "body": b"Your account came over.\r\n"}])
    smb(os.path.join(root, "data", "dirs", "main"), [
        {"number": 1, "file_name": "TOOL.ZIP", "file_size": 5, "fields": [(0x61, b"A fine tool")]}],
        file_base=True)


def import_roda(home, root, *extra):
    p = subprocess.run([EXE, "import-roda", root, "-d", home] + list(extra), capture_output=True, text=True,
                       env=env(("KESTROVE_LOG", "KESTROVE_HOME")), timeout=120)
    check(p.returncode == 0, "import-roda %r: %s %s" % (extra, p.stdout, p.stderr))
    return p.stdout.splitlines()


def dump(home):
    return subprocess.run(["sqlite3", os.path.join(home, "data", "kestrove.db"), ".dump"],
                          capture_output=True, text=True, check=True).stdout


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-roda-",
                      '[bbs]\nname = "Harbour Light"\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = ""\n' % port)
    write(os.path.join(home, "areas.toml"), '[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n')
    write(os.path.join(home, "files.toml"), '[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\n')
    write(os.path.join(home, "files", "main", "TOOL.ZIP"), b"tool\n")
    root = os.path.join(home, "sbbs")
    synchronet_folder(root)
    subprocess.run([EXE, "check", "-d", home], capture_output=True, env=env(("KESTROVE_LOG", "KESTROVE_HOME")))

    before = dump(home)
    out = import_roda(home, root, "-n")
    check(out and out[-1] == "Trial run: nothing was changed.", "the trial's last line: %r" % out)
    check(any("1 added" in line for line in out), "the trial imports into its copy: %r" % out)
    check(dump(home) == before, "the live database is unchanged by the trial")
    check(glob.glob(os.path.join(home, "**", "import-trial-*"), recursive=True) == [], "no trial files left")

    out = import_roda(home, root)
    want = [
        "Users: 1 in Synchronet (1 active), 1 added (0 of them deleted there), 0 already here, 0 without a password",
        "Messages: 1 in the matching Synchronet areas, 1 added, 0 already here",
        "Mail: 1 in base, 1 added, 0 already here",
        "Files: 1 in the matching Synchronet file areas, 1 added, 0 already here",
    ]
    for line in want:
        check(line in out, "the report has %r: %r" % (line, out))
    out = import_roda(home, root)
    for line in ["Users: 1 in Synchronet (1 active), 0 added (0 of them deleted there), 1 already here, 0 without a password",
                 "Messages: 1 in the matching Synchronet areas, 0 added, 1 already here",
                 "Mail: 1 in base, 0 added, 1 already here",
                 "Files: 1 in the matching Synchronet file areas, 0 added, 1 already here"]:
        check(line in out, "the second run has %r: %r" % (line, out))

    server = start_server(home, env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1"))
    try:
        check(wait_listening(port), "listening")
        c = telnet_cp437(port)
        c.sendline("carol")
        c.expect_exact("Password: ")
        c.sendline("secret99")
        pass_logon_steps(c)
        c.expect_exact("Read your unread mail now")
        c.send("y")
        c.expect(plain("Welcome back"))
        c.expect(plain("Your account came over."))
        c.expect(plain("[Q]uit: "))
        c.send("q")
        c.expect_exact("Search all groups for new messages")
        c.send("y")
        c.expect(plain("Old harbour news"))
        c.expect(plain("The lighthouse was painted in 1999."))
        c.expect(plain("=Menu) (1 of 1): "))
        c.send("q")
        while c.expect_exact(["[Hit a key]", "Main "]) == 0:
            c.send(" ")
        c.send("t")
        c.expect(plain(": "))
        c.send("l")
        c.expect(plain("TOOL.ZIP"))
        c.expect(plain("A fine tool"))
        c.close()
    except pexpect.ExceptionPexpect as e:
        check(False, "the caller's session: %s" % e)
    finally:
        log = end_server(server)
    if failures:
        print(log.decode("utf-8", "replace")[-3000:])
    finish()


if __name__ == "__main__":
    main()
