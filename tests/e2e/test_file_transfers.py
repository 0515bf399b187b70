#!/usr/bin/env python3
"""Downloads and uploads through a running `kestrove run`: an rlogin caller
(an 8-bit-clean connection) walks into the file section and hands the byte
stream to Debian's rz and sz for ZMODEM, YMODEM and XMODEM both ways. The
files arrive with equal SHA-256, the database rows and the caller's counters
say what moved, a file name that would run a command under a shell runs
nothing, and transfers stopped half-way leave nothing behind and charge
nothing.
Usage: test_file_transfers.py KESTROVE_EXE"""

import hashlib
import os
import shutil
import signal
import subprocess
import time

from e2e_common import (activity_log, bbs_folder, Caller, check, db_rows, env, EXE, finish, free_port,
                        pass_logon_steps, require, start_server, stop_server, wait_activity, wait_listening)

TRICKY = "$(touch${IFS}pwned).txt"  # a shell reading this name would make "pwned"


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def wait_growing(folder, limit=30.0):
    """Waits until a file in folder holds some bytes: a transfer is under way."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            if any(e.is_file() and e.stat().st_size > 0 for e in os.scandir(folder)):
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    return False


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-files-",
                      '[bbs]\nname = "Harbour Light"\n'
                      '[servers]\ntelnet = ""\nrlogin = "127.0.0.1:%d"\nssh = ""\nweb = ""\n'
                      'rlogin_allow = ["127.0.0.1"]\n'
                      '[uploads]\nscan_command = "test -f %%f"\ntest_archives = true\n' % port)
    area = os.path.join(home, "files", "main")
    peer = os.path.join(home, "peer")
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\nupload_level = 0\n')
    subprocess.run([EXE, "user", "ensure", "Alice", "50", "-d", home], input=b"secret99\n",
                   check=True, stdout=subprocess.DEVNULL)
    down = {"a.bin": os.urandom(300000), "b.bin": os.urandom(70001), "y.bin": os.urandom(40000),
            "x.bin": os.urandom(8192)}
    for name, data in down.items():
        write(os.path.join(area, name), data)
    with open(os.path.join(area, "big.bin"), "wb") as f:
        f.truncate(64 << 20)  # sparse: in flight for long enough to be stopped
    up = {"up1.bin": os.urandom(120000), TRICKY: b"harmless text\n", "yup.bin": os.urandom(33333),
          "xup.bin": os.urandom(4096).replace(b"\x1a", b"a") + b"end."}
    for name, data in up.items():
        write(os.path.join(peer, "up", name), data)
    with open(os.path.join(peer, "up", "huge.bin"), "wb") as f:
        f.truncate(64 << 20)

    server = start_server(home, env(("KESTROVE_LOG",), NO_COLOR="1"), cwd=home)
    try:
        check(wait_listening(port), "listening")
        c = Caller(port, "Alice", "secret99")
        pass_logon_steps(c)
        c.expect("Search all groups for new messages")
        c.send("n")
        c.expect("Main ")
        c.send("t")

        def prompt():
            # "File (Main files) Main files: " between colour codes.
            c.expect("File ")
            c.expect("Main files")
            c.expect("Main files")
            c.expect(": ")

        def protocol(letter):
            prompt()
            c.send("p")
            c.expect("modem: ")
            c.send(letter)

        def download(pattern, argv, out, count):
            prompt()
            c.send("d")
            c.expect("(wildcards * and ? work): ")
            c.send(pattern + "\r")
            c.expect("download now. ")
            c.expect("several times to stop)")
            os.makedirs(out, exist_ok=True)
            p = c.lend(argv, out)
            check(p.wait(30) == 0, "%s ended well" % argv)
            c.expect("Downloaded %d file(s)." % count)
            c.expect("[Hit a key]")
            c.send(" ")

        def upload(argv, descriptions, xmodem_name=None):
            prompt()
            c.send("u")
            if xmodem_name:
                c.expect("Name for the file: ")
                c.send(xmodem_name + "\r")
            c.expect("Start your upload now. ")
            c.expect("several times to stop)")
            p = c.lend(argv, os.path.join(peer, "up"))
            check(p.wait(30) == 0, "%s ended well" % argv)
            for name, text in descriptions:
                c.expect("Checking ")
                c.expect("OK")
                c.expect("Description for ")
                c.expect(name)
                c.send(text + "\r")
                c.expect("Thanks for ")
            c.expect("[Hit a key]")
            c.send(" ")

        # ZMODEM both ways.
        protocol("z")
        download("?.bin", ["rz", "-q"], os.path.join(peer, "z"), 4)
        for name in ("a.bin", "b.bin", "x.bin", "y.bin"):
            check(sha(os.path.join(peer, "z", name)) == sha(os.path.join(area, name)), "zmodem down " + name)
        upload(["sz", "-q", "up1.bin", TRICKY], [("up1.bin", "First upload"), (TRICKY, "Tricky name")])

        # YMODEM both ways.
        protocol("y")
        download("y.bin", ["rz", "--ymodem", "-q"], os.path.join(peer, "y"), 1)
        check(sha(os.path.join(peer, "y", "y.bin")) == sha(os.path.join(area, "y.bin")), "ymodem down")
        upload(["sz", "--ymodem", "-q", "yup.bin"], [("yup.bin", "By YMODEM")])

        # XMODEM both ways; the caller names the upload.
        protocol("x")
        download("x.bin", ["rz", "-X", "-q", "x.bin"], os.path.join(peer, "x"), 1)
        check(sha(os.path.join(peer, "x", "x.bin")) == sha(os.path.join(area, "x.bin")), "xmodem down")
        upload(["sz", "-X", "-q", "xup.bin"], [("xup.bin", "By XMODEM")], xmodem_name="xup.bin")

        for name, data in up.items():
            stored = os.path.join(area, name)
            check(os.path.exists(stored) and sha(stored) == hashlib.sha256(data).hexdigest(), "upload " + name)
        check(not os.path.exists(os.path.join(home, "pwned")) and not os.path.exists(os.path.join(area, "pwned")),
              "the scanner's argument ran nothing")

        # Stopped half-way: the caller's program goes and CANs follow.
        protocol("z")
        prompt()
        c.send("u")
        c.expect("several times to stop)")
        p = c.lend(["sz", "-q", "huge.bin"], os.path.join(peer, "up"))
        incoming = os.path.join(home, "temp", "upload-node1")
        check(wait_growing(incoming), "the upload to be stopped got under way")
        p.send_signal(signal.SIGKILL)
        p.wait()
        c.send(b"\x18" * 10)
        c.expect("The upload stopped: cancelled by the other side.")
        c.expect("[Hit a key]")
        c.send(" ")
        check(not os.path.exists(os.path.join(area, "huge.bin")), "no stored part of a stopped upload")
        check(not os.path.isdir(incoming) or os.listdir(incoming) == [], "no partial file in the upload folder")

        prompt()
        c.send("d")
        c.expect("(wildcards * and ? work): ")
        c.send("big.bin\r")
        c.expect("several times to stop)")
        stopped = os.path.join(peer, "stopped")
        os.makedirs(stopped)
        p = c.lend(["rz", "-q"], stopped)
        check(wait_growing(stopped), "the download to be stopped got under way")
        p.send_signal(signal.SIGKILL)
        p.wait()
        c.send(b"\x18" * 10)
        c.drain(1.0)
        c.expect("The download stopped: cancelled by the other side.")

        c.expect("[Hit a key]")
        c.send(" ")
        prompt()
        c.send("q")
        c.expect("Main ")
        c.send("o")
        c.expect("Do you wish to logoff")
        c.send("y")
        c.expect("Thank you for calling Harbour Light.")
        c.sock.close()
        # The call's counters are saved before its "logged off" row.
        wait_activity(home, "Alice logged off")

        rows = {r[0]: r[1:] for r in db_rows(
            home, "SELECT name, size, uploader, description, downloads, unvalidated FROM files "
                  "WHERE area='MAIN'")}
        for name, count in (("a.bin", 1), ("b.bin", 1), ("x.bin", 2), ("y.bin", 2)):
            check(rows.get(name, (0, 0, 0, 0, -1))[3] == count, "downloads of %s: %r" % (name, rows.get(name)))
        check(rows.get("big.bin", (0, 0, 0, 0, -1))[3] == 0, "the stopped download is not counted")
        wanted = {"up1.bin": "First upload", TRICKY: "Tricky name", "yup.bin": "By YMODEM", "xup.bin": "By XMODEM"}
        for name, text in wanted.items():
            row = rows.get(name)
            check(row == (len(up[name]), "Alice", text, 0, 0), "row of %s: %r" % (name, row))
        check("huge.bin" not in rows, "no row for the stopped upload")
        user = db_rows(home, "SELECT uploads, upload_bytes, downloads, download_bytes FROM users "
                             "WHERE alias='Alice'")[0]
        down_bytes = sum(len(d) for d in down.values()) + len(down["y.bin"]) + len(down["x.bin"])
        check(user == (4, sum(len(d) for d in up.values()), 6, down_bytes), "Alice's counters: %r" % (user,))
        log = activity_log(home)
        check("Alice uploaded %s to MAIN" % TRICKY in log, "activity log of the upload")
    finally:
        stop_server(server, check_exit=False)
        shutil.rmtree(home, ignore_errors=True)
    finish()


if __name__ == "__main__":
    require("rz", "sz")
    main()
