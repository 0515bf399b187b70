#!/usr/bin/env python3
"""The sysop's file manager for real callers: tmux runs Debian's telnet
client into a running `kestrove run` at 80 x 24, and the sysop opens the
built-in door "fileman". Files put into an area folder by hand, with a
FILES.BBS, show as "new on disk"; I then A adds them with their
descriptions; R removes one into the quarantine folder; M moves the other
to a second area, where an rlogin caller lists it and downloads it into
Debian's rz, byte for byte; R removes it too and the caller's list no
longer has it. With [uploads] validate = true, an upload sent with Debian's
sz stays hidden from another caller until the sysop validates it with V; for that caller the door is refused.
Usage: test_fileman_telnet.py KESTROVE_EXE"""

import hashlib
import os
import re
import subprocess
import time

from e2e_common import (activity_log, add_user, bbs_folder, Caller, check, db_rows, end_server, env, EXE, finish,
                        free_port, require, start_server, wait_listening)

require("tmux", "telnet", "rz", "sz")

SOCKET = "kestrove-fileman-%d" % os.getpid()

DOORS = """[[section]]
code = "sysop"
name = "Sysop tools"

[[section.door]]
code = "fileman"
name = "File Manager"
kind = "builtin"
builtin = "fileman"
"""

FILES = """[[area]]
code = "MAIN"
name = "Main files"
path = "main"
upload_level = 0

[[area]]
code = "SPARE"
name = "Spare files"
path = "spare"
"""


def tmux(*args):
    return subprocess.run(["tmux", "-u", "-L", SOCKET, "-f", "/dev/null", *args],
                          capture_output=True, text=True, timeout=20,
                          env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))


def capture():
    return tmux("capture-pane", "-p", "-t", "fm").stdout.split("\n")


def wait_for(pred, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = capture()
        if pred(rows):
            return rows
        time.sleep(0.05)
    rows = capture()
    check(False, "timed out waiting for %s; the screen was:\n%s" % (what, "\n".join(rows)))
    return rows


def shows(*texts):
    return lambda rows: all(any(t in r for r in rows) for t in texts)


def hides(text):
    return lambda rows: not any(text in r for r in rows)


def keys(*k):
    tmux("send-keys", "-t", "fm", *k)


def text(s):
    tmux("send-keys", "-t", "fm", "-l", s)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def wait_true(fn, what, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if fn():
            return True
        time.sleep(0.05)
    check(False, what)
    return False


def sysop_logon(port):
    tmux("kill-server")
    tmux("new-session", "-d", "-x", "80", "-y", "24", "-s", "fm",
         "env TERM=xterm telnet 127.0.0.1 %d" % port, ";",
         "set-option", "-t", "fm", "remain-on-exit", "on", ";",
         "set-option", "-t", "fm", "status", "off")
    wait_for(shows("Login:"), "the login prompt")
    text("Keeper")
    keys("Enter")
    wait_for(shows("Password:"), "the password prompt")
    text("secret99")
    keys("Enter")
    wait_for(shows("Main menu"), "the sysop's main menu")


def open_fileman():
    text("x")
    wait_for(shows("Which or "), "the door list")
    text("1")
    return wait_for(shows("Kestrove File Manager", "Code       Name"), "the file manager's area list")


def main():
    port, rport = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-fileman-",
                      '[bbs]\nname = "Harbour Light"\nsysop = "Keeper"\nlogon = ["screen:welcome"]\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = "127.0.0.1:%d"\nssh = ""\nweb = ""\n'
                      'rlogin_allow = ["127.0.0.1"]\n'
                      '[uploads]\nvalidate = true\n' % (port, rport))
    with open(os.path.join(home, "doors.toml"), "w") as f:
        f.write(DOORS)
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write(FILES)
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", environ=quiet)
    for name in ("Alice", "Bob"):
        subprocess.run([EXE, "user", "ensure", name, "50", "-d", home], input=b"secret99\n",
                       check=True, stdout=subprocess.DEVNULL, env=quiet)
    main_dir = os.path.join(home, "files", "main")
    spare_dir = os.path.join(home, "files", "spare")
    quarantine = os.path.join(home, "data", "quarantine")
    os.makedirs(main_dir)
    foo = os.urandom(12345)
    with open(os.path.join(main_dir, "FOO.ZIP"), "wb") as f:
        f.write(foo)
    with open(os.path.join(main_dir, "NOTES.TXT"), "wb") as f:
        f.write(b"harbour notes\r\n")
    with open(os.path.join(main_dir, "FILES.BBS"), "wb") as f:
        f.write(b"FOO.ZIP [3] 12,345 01-02-95 A tool\r\nNOTES.TXT Some notes\r\n\x1a")
    peer = os.path.join(home, "peer")
    os.makedirs(os.path.join(peer, "up"))
    with open(os.path.join(peer, "up", "bob.txt"), "wb") as f:
        f.write(b"from bob\r\n")

    server = start_server(home, quiet, cwd=home)
    try:
        check(wait_listening(port) and wait_listening(rport), "listening")
        sysop_logon(port)
        rows = open_fileman()
        check(any(re.match(r"║ MAIN +Main files +0  2 new on disk", r) for r in rows),
              "the area row counts two files new on disk:\n" + "\n".join(rows))
        keys("Enter")
        wait_for(shows("Main files (0 files, 2 new on disk: press I)"), "the area's file list")
        text("i")
        rows = wait_for(shows("MAIN: folder and list", "+ FOO.ZIP"), "the new-file scan")
        check(any(re.search(r"\+ FOO\.ZIP +new on disk   A tool", r) for r in rows),
              "FOO.ZIP is new with its FILES.BBS description:\n" + "\n".join(rows))
        check(shows("+ NOTES.TXT")(rows), "NOTES.TXT is new")
        text("a")
        wait_for(shows("Add all 2 new files with their FILES.BBS / FILE_ID.DIZ descriptions?"),
                 "the add-all question")
        text("y")
        wait_for(hides("+ FOO.ZIP"), "the scan without new files")
        check(db_rows(home, "SELECT name, description, unvalidated FROM files ORDER BY name")
              == [("FOO.ZIP", "A tool", 0), ("NOTES.TXT", "Some notes", 0)], "the two records")
        keys("Escape")
        wait_for(shows("Main files (2 files)"), "the file list with the two records")

        # R on the second row: NOTES.TXT goes to the quarantine folder.
        keys("Down")
        text("r")
        wait_for(shows("Remove NOTES.TXT from MAIN?"), "the remove question")
        text("y")
        wait_for(shows("Main files (1 files)"), "the list without NOTES.TXT")
        kept = [n for n in os.listdir(quarantine) if re.fullmatch(r"\d+-removed-NOTES\.TXT", n)]
        check(len(kept) == 1, "NOTES.TXT is kept in the quarantine folder: %r" % os.listdir(quarantine))
        check(not os.path.exists(os.path.join(main_dir, "NOTES.TXT")), "NOTES.TXT left the area folder")

        # M: FOO.ZIP to the spare area.
        keys("Home")
        text("m")
        wait_for(shows("Move FOO.ZIP to", "SPARE      Spare files"), "the target areas")
        keys("Enter")
        wait_for(shows("Move FOO.ZIP to SPARE?"), "the move question")
        text("y")
        wait_for(shows("Main files (0 files)"), "the list after the move")
        check(db_rows(home, "SELECT area FROM files WHERE name='FOO.ZIP'") == [("SPARE",)], "moved record")

        # Alice finds it in the spare area and downloads it with rz.
        alice = Caller(rport, "Alice", "secret99")
        alice.enter_files()
        alice.send("p")
        alice.expect("modem: ")
        alice.send("z")
        alice.file_prompt("Main files")
        alice.send(">")
        alice.file_prompt("Spare files")
        count, listing = alice.list_area("Spare files")
        check(count == 1 and "FOO.ZIP" in listing and "A tool" in listing, "Alice lists FOO.ZIP: %r" % listing)
        alice.send("d")
        alice.expect("(wildcards * and ? work): ")
        alice.send("FOO.ZIP\r")
        alice.expect("download now. ")
        alice.expect("several times to stop)")
        got = os.path.join(peer, "alice")
        os.makedirs(got)
        p = alice.lend(["rz", "-q"], got)
        check(p.wait(30) == 0, "rz ended well")
        alice.expect("Downloaded 1 file(s).")
        alice.expect("[Hit a key]")
        alice.send(" ")
        alice.file_prompt("Spare files")
        check(os.path.isfile(os.path.join(got, "FOO.ZIP")) and sha(os.path.join(got, "FOO.ZIP")) == sha(
            os.path.join(spare_dir, "FOO.ZIP")), "the download is byte-identical")

        # The sysop removes it from the spare area; Alice's list is empty.
        keys("Escape")
        wait_for(shows("Code       Name"), "the area list again")
        keys("Down")
        keys("Enter")
        wait_for(shows("Spare files (1 files)"), "the spare area's list")
        text("r")
        wait_for(shows("Remove FOO.ZIP from SPARE?"), "the second remove question")
        text("y")
        wait_for(shows("Spare files (0 files)"), "the spare area emptied")
        kept = [n for n in os.listdir(quarantine) if re.fullmatch(r"\d+-removed-FOO\.ZIP", n)]
        check(len(kept) == 1 and sha(os.path.join(quarantine, kept[0])) == hashlib.sha256(foo).hexdigest(),
              "FOO.ZIP is kept whole in the quarantine folder: %r" % os.listdir(quarantine))
        count, listing = alice.list_area("Spare files")
        check(count == 0 and "FOO.ZIP" not in listing, "FOO.ZIP is gone from Alice's list: %r" % listing)

        # Bob's upload waits for validation: hidden from Alice until V.
        bob = Caller(rport, "Bob", "secret99")
        bob.enter_files()
        bob.send("p")
        bob.expect("modem: ")
        bob.send("z")
        bob.file_prompt("Main files")
        bob.send("u")
        bob.expect("Start your upload now. ")
        bob.expect("several times to stop)")
        p = bob.lend(["sz", "-q", "bob.txt"], os.path.join(peer, "up"))
        check(p.wait(30) == 0, "sz ended well")
        bob.expect("Description for ")
        bob.send("Bob's notes\r")
        bob.expect("[Hit a key]")
        bob.send(" ")
        bob.file_prompt("Main files")
        check(db_rows(home, "SELECT unvalidated FROM files WHERE name='bob.txt'") == [(1,)], "bob.txt waits")
        # Below level 90 the door only says so.
        bob.send("q")
        bob.expect("Main menu")
        bob.send("x")
        bob.expect("Which or ")
        bob.send("1")
        bob.expect("The file manager is for the sysop.")
        bob.expect("Which or ")
        alice.send("<")
        alice.file_prompt("Main files")
        count, listing = alice.list_area("Main files")
        check("bob.txt" not in listing, "Alice doesn't see the waiting upload: %r" % listing)

        keys("Escape")
        rows = wait_for(shows("File areas (1 uploads to validate: press V)"), "the area list with the queue count")
        text("v")
        rows = wait_for(shows("Uploads waiting for validation", "bob.txt"), "the validation queue")
        check(any(re.search(r"MAIN +\*bob\.txt", r) for r in rows), "the queue row:\n" + "\n".join(rows))
        text("v")
        wait_for(hides("bob.txt"), "the queue emptied")
        check(db_rows(home, "SELECT unvalidated FROM files WHERE name='bob.txt'") == [(0,)], "bob.txt validated")
        count, listing = alice.list_area("Main files")
        check("bob.txt" in listing, "Alice sees the validated upload: %r" % listing)

        keys("Escape")
        keys("Escape")
        wait_for(shows("Which or "), "back at the door list")
        log = activity_log(home)
        for line in ("file manager: Keeper added 2 files found on disk to MAIN",
                     "file manager: Keeper moved FOO.ZIP from MAIN to SPARE",
                     "file manager: Keeper validated bob.txt in MAIN"):
            check(line in log, "the activity log has %r: %r" % (line, log))
        check(any(re.fullmatch(r"file manager: Keeper removed NOTES\.TXT from MAIN \(kept as .*/data/quarantine/"
                               r"\d+-removed-NOTES\.TXT\)", t) for t in log), "the removal's log line: %r" % log)
    finally:
        tmux("kill-server")
        end_server(server)


if __name__ == "__main__":
    main()
    finish()
