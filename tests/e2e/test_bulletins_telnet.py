#!/usr/bin/env python3
"""A caller on Debian's telnet client logs on to a running `kestrove run`
three times: the first call shows the new logon bulletin and records its
seen stamp (the file's modification time as a Windows file time), the second
does not show it again, and after the sysop writes the file again the third
shows it once more.
Usage: test_bulletins_telnet.py KESTROVE_EXE"""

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
NEWS = "Harbour news: the jetty is open again."


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_bbs(port):
    d = tempfile.mkdtemp(prefix="kestrove-e2e-bulletins-")
    with open(os.path.join(d, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Harbour Light"\nlogon = ["bulletins"]\n'
                '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    os.makedirs(os.path.join(d, "screens"))
    bulletin = os.path.join(d, "screens", "BULLETIN1.ASC")
    with open(bulletin, "w") as f:
        f.write(NEWS + "\r\n")
    os.utime(bulletin, ns=(1772841600123456789, 1772841600123456789))
    add = subprocess.run([EXE, "user", "add", "Walker", "50", "-d", d], input="secret99\n",
                         capture_output=True, text=True, timeout=60)
    check(add.returncode == 0, "user add: %s %s" % (add.stdout, add.stderr))
    return d, bulletin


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


PROBE = re.compile(rb"\x1b\[6n")


def expect(child, pattern, what, timeout=10):
    """Waits for pattern, answering cursor-position requests on the way;
    gives everything read up to the match."""
    reports = 0
    got = b""
    while True:
        i = child.expect([PROBE, pattern, pexpect.EOF, pexpect.TIMEOUT], timeout=timeout)
        got += child.before
        if i == 0:
            reports += 1
            child.send(b"\x1b[24;80R" if reports == 1 else b"\x1b[24;1R")
            continue
        check(i == 1, "%s (got %r)" % (what, got[-300:]))
        return got if i == 1 else None


def call(port, want_bulletin, label):
    child = pexpect.spawn("telnet", ["127.0.0.1", str(port)], env=dict(os.environ, TERM="xterm"),
                          timeout=10)
    try:
        if expect(child, rb"Login: ", label + ": the login prompt") is None:
            return
        child.send(b"Walker\r")
        if expect(child, rb"Password: ", label + ": the password prompt") is None:
            return
        child.send(b"secret99\r")
        if want_bulletin:
            if expect(child, re.escape(NEWS.encode()), label + ": the new bulletin") is None:
                return
            expect(child, rb"Hit a key", label + ": the pause after the bulletin")
            child.send(b" ")
        before = expect(child, rb"Main menu", label + ": the main menu")
        if before is None:
            return
        if not want_bulletin:
            check(NEWS.encode() not in before, label + ": the bulletin is not shown again")
        child.send(b"/o")
        expect(child, rb"Thank you for calling Harbour Light\.", label + ": the log-off screen")
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)


def seen_stamp(d):
    with sqlite3.connect(os.path.join(d, "data", "kestrove.db")) as db:
        rows = db.execute("SELECT user, item, stamp FROM seen").fetchall()
    return rows


def windows_file_time(path):
    return "SystemTime { intervals: %d }" % (os.stat(path).st_mtime_ns // 100 + 116444736000000000)


def main():
    port = free_port()
    d, bulletin = make_bbs(port)
    server = start_server(d)
    try:
        call(port, True, "first call")
        rows = seen_stamp(d)
        check(rows == [(1, "bulletin:BULLETIN1.ASC", windows_file_time(bulletin))],
              "the seen row holds the file time: %r" % rows)
        check(rows and rows[0][2] == "SystemTime { intervals: 134173152001234567 }",
              "the stamp of the file's time: %r" % rows)
        call(port, False, "second call")
        # The sysop saves the bulletin again.
        with open(bulletin, "a") as f:
            f.write("And the lighthouse is lit.\r\n")
        os.utime(bulletin, ns=(1772928000000000000, 1772928000000000000))
        call(port, True, "third call")
        rows = seen_stamp(d)
        check(rows == [(1, "bulletin:BULLETIN1.ASC", windows_file_time(bulletin))],
              "the seen row follows the new version: %r" % rows)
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
