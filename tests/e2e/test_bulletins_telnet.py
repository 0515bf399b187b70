#!/usr/bin/env python3
"""A caller on Debian's telnet client logs on to a running `kestrove run`
three times: the first call shows the new logon bulletin and records its
seen stamp (the file's modification time as a Windows file time), the second
does not show it again, and after the sysop writes the file again the third
shows it once more.
Usage: test_bulletins_telnet.py KESTROVE_EXE"""

import os
import re

import pexpect

from e2e_common import (add_user, bbs_folder, check, db_rows, expect_answering, finish, free_port, require,
                        start_server, stop_server, telnet_utf8, wait_listening_line)

require("telnet")

NEWS = "Harbour news: the jetty is open again."


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-bulletins-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["bulletins"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    os.makedirs(os.path.join(d, "screens"))
    bulletin = os.path.join(d, "screens", "BULLETIN1.ASC")
    with open(bulletin, "w") as f:
        f.write(NEWS + "\r\n")
    os.utime(bulletin, ns=(1772841600123456789, 1772841600123456789))
    add_user(d, "Walker")
    return d, bulletin


def call(port, want_bulletin, label):
    child = telnet_utf8(port)
    try:
        if expect_answering(child, rb"Login: ", label + ": the login prompt") is None:
            return
        child.send(b"Walker\r")
        if expect_answering(child, rb"Password: ", label + ": the password prompt") is None:
            return
        child.send(b"secret99\r")
        if want_bulletin:
            if expect_answering(child, re.escape(NEWS.encode()),
                                label + ": the new bulletin") is None:
                return
            expect_answering(child, rb"Hit a key", label + ": the pause after the bulletin")
            child.send(b" ")
        before = expect_answering(child, rb"Main menu", label + ": the main menu")
        if before is None:
            return
        if not want_bulletin:
            check(NEWS.encode() not in before, label + ": the bulletin is not shown again")
        child.send(b"/o")
        expect_answering(child, rb"Thank you for calling Harbour Light\.",
                         label + ": the log-off screen")
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)


def seen_stamp(d):
    return db_rows(d, "SELECT user, item, stamp FROM seen")


def windows_file_time(path):
    return "SystemTime { intervals: %d }" % (os.stat(path).st_mtime_ns // 100 + 116444736000000000)


def main():
    port = free_port()
    d, bulletin = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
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
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
