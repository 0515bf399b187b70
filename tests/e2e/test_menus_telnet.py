#!/usr/bin/env python3
"""A caller on Debian's telnet client logs on to a running `kestrove run`,
walks the sysop's menus of menus.toml into a sub-menu, shows a screen, goes
back and logs off; the activity log holds each chosen item.
Usage: test_menus_telnet.py KESTROVE_EXE"""

import os
import re
import signal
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


MENUS = """
[[menu]]
code = "main"
title = "Harbour Main"
[[menu.item]]
key = "G"
description = "The games room"
action = "menu:games"
[[menu.item]]
key = "O"
description = "Log off"
action = "logoff"

[[menu]]
code = "games"
title = "Games Room"
[[menu.item]]
key = "T"
description = "Today's notice"
action = "screen:notice"
[[menu.item]]
key = "B"
description = "Back"
action = "back"
"""


def make_bbs(port):
    d = tempfile.mkdtemp(prefix="kestrove-e2e-menus-")
    with open(os.path.join(d, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Harbour Light"\nmain_menu = " Main "\nlogon = ["screen:welcome"]\n'
                '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    os.makedirs(os.path.join(d, "menus"))
    with open(os.path.join(d, "menus", "menus.toml"), "w") as f:
        f.write(MENUS)
    os.makedirs(os.path.join(d, "screens"))
    with open(os.path.join(d, "screens", "notice.asc"), "w") as f:
        f.write("The notice board is freshly painted.\r\n")
    add = subprocess.run([EXE, "user", "add", "Walker", "50", "-d", d], input="secret99\n",
                         capture_output=True, text=True, timeout=60)
    check(add.returncode == 0, "user add: %s %s" % (add.stdout, add.stderr))
    return d


def start_server(d):
    env = dict(os.environ, NO_COLOR="1")
    p = subprocess.Popen([EXE, "run", "-d", d], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=env)
    end = time.monotonic() + 10
    seen = b""
    while time.monotonic() < end and b"listening on" not in seen:
        line = p.stdout.readline()
        if not line:
            break
        seen += line
    check(b"listening on" in seen, "the telnet listener starts: %r" % seen)
    return p


# Answers the size probe: a 24 x 80 screen, and a UTF-8 terminal (the
# byte-order mark leaves the cursor in column 1).
PROBE = re.compile(rb"\x1b\[6n")


def expect(child, pattern, what, timeout=10):
    """Waits for pattern, answering cursor-position requests on the way."""
    reports = 0
    while True:
        i = child.expect([PROBE, pattern, pexpect.EOF, pexpect.TIMEOUT], timeout=timeout)
        if i == 0:
            reports += 1
            child.send(b"\x1b[24;80R" if reports == 1 else b"\x1b[24;1R")
            continue
        check(i == 1, "%s (got %r)" % (what, child.before[-300:]))
        return i == 1


def walk(port):
    child = pexpect.spawn("telnet", ["127.0.0.1", str(port)], env=dict(os.environ, TERM="xterm"),
                          timeout=10)
    try:
        if not expect(child, rb"Login: ", "the login prompt"):
            return
        child.send(b"Walker\r")
        if not expect(child, rb"Password: ", "the password prompt"):
            return
        child.send(b"secret99\r")
        if not expect(child, rb"Harbour Main", "the sysop's main menu after the logon steps"):
            return
        expect(child, rb"The games room", "the item's description in the box")
        child.send(b"g")
        if not expect(child, rb"Games Room", "the sub-menu"):
            return
        child.send(b"t")
        expect(child, rb"The notice board is freshly painted\.", "the screen item")
        expect(child, rb"Hit a key", "the pause after the screen")
        child.send(b" ")
        expect(child, rb"Games Room", "the sub-menu drawn again")
        child.send(b"b")
        expect(child, rb"Harbour Main", "back in the first menu")
        child.send(b"o")
        expect(child, rb"Do you wish to logoff", "the log-off question")
        child.send(b"y")
        expect(child, rb"Thank you for calling Harbour Light\.", "the log-off screen")
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    try:
        walk(port)
        # The server writes "logged off" when the call has ended.
        texts = []
        for _ in range(50):
            with sqlite3.connect(os.path.join(d, "data", "kestrove.db")) as db:
                texts = [r[0] for r in db.execute("SELECT text FROM log ORDER BY id")]
            if "Walker logged off" in texts:
                break
            time.sleep(0.1)
        for t in ("Walker menu main: menu:games", "Walker menu games: screen:notice",
                  "Walker menu games: back", "Walker menu main: logoff", "Walker logged off"):
            check(t in texts, "activity log has %r: %r" % (t, texts))
    finally:
        server.send_signal(signal.SIGINT)
        try:
            rc = server.wait(timeout=10)
            check(rc == 0, "the server stops cleanly (%s)" % rc)
        except subprocess.TimeoutExpired:
            server.kill()
            check(False, "the server stops on SIGINT")
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
