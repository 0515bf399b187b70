#!/usr/bin/env python3
"""A shell script that reads a whole line, run as a native door by a caller
on Debian's telnet client, once with the door's line_mode on and once off.
On, the caller's typing is echoed, Backspace takes back a character, Enter
ends the script's line and the script's bare LFs reach the caller as CR LF.
Off, the relay passes every byte unchanged both ways: no echo, the
Backspace and the CR reach the script as typed, and its LFs stay bare.
Usage: test_line_mode_doors.py KESTROVE_EXE"""

import os
import re

from e2e_common import (add_user, bbs_folder, check, expect_answering, finish, free_port, require, start_server,
                        stop_server, telnet_utf8, wait_listening_line)

require("telnet")

# What the script read, byte by byte in hex, then two lines ended by LF alone.
SCRIPT = r"""printf 'Name? '
IFS= read -r name
printf 'Got [%s]\n' "$(printf '%s' "$name" | od -An -tx1 | tr -s ' \n' '  ')"
printf 'Two\nlines\n'
"""

# door number in the list, what is tried, keys sent, the bytes the caller
# sees between the question and the script's answer, what the script read
# (hex), the script's line end as the caller gets it.
CASES = [
    (1, "line mode on", b"Bobx\x7f\r", b"Bobx\b \b\r\n", " 42 6f 62 ", b"\r\n"),
    # The CR does not end the script's line: a LF typed after it does.
    (2, "line mode off", b"Bobx\x7f\r\n", b"", " 42 6f 62 78 7f 0d ", b"\n"),
]


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-linedoors-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    game = os.path.join(d, "xtrn", "games")
    os.makedirs(game)
    with open(os.path.join(game, "ask.sh"), "w") as f:
        f.write(SCRIPT)
    door = '[[section.door]]\ncode = "%s"\nname = "%s"\nkind = "native"\ndir = "games"\n' \
           'command = "/bin/sh ask.sh"\nline_mode = %s\n\n'
    with open(os.path.join(d, "doors.toml"), "w") as f:
        f.write('[[section]]\ncode = "GAMES"\nname = "Games"\n\n' +
                door % ("LINE", "Line Asker", "true") + door % ("RAW", "Raw Asker", "false"))
    add_user(d, "Walker")
    return d


def run_case(child, number, what, keys, echo, read_hex, line_end):
    child.send(b"%d" % number)
    if expect_answering(child, rb"Name\? ", what + ": the script's question") is None:
        return
    child.send(keys)
    got = expect_answering(child, rb"Got \[([0-9a-f ]*)\]", what + ": the script's answer")
    if got is None:
        return
    check(got == echo, "%s: between the question and the answer %r, want %r" % (what, got, echo))
    seen = child.match.group(1).decode()
    check(seen.startswith(read_hex), "%s: the script read %r, want it to begin %r" % (what, seen, read_hex))
    tail = line_end + b"Two" + line_end + b"lines" + line_end
    expect_answering(child, re.escape(tail), what + ": the script's line ends as %r" % line_end)
    expect_answering(child, rb"uit", what + ": the door list again")


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    child = telnet_utf8(port)
    try:
        expect_answering(child, rb"Login: ", "the login prompt")
        child.send(b"Walker\r")
        expect_answering(child, rb"Password: ", "the password prompt")
        child.send(b"secret99\r")
        # The welcome screen waits for a key before the main menu.
        for _ in range(5):
            if expect_answering(child, rb"Main menu|\[Hit a key\]", "the main menu") is None:
                return
            if child.after != b"[Hit a key]":
                break
            child.send(b" ")
        child.send(b"x")
        expect_answering(child, rb"Raw Asker", "the door list")
        expect_answering(child, rb"uit", "the list's prompt")
        for case in CASES:
            run_case(child, *case)
    finally:
        child.close(force=True)
        stop_server(server, check_exit=False)
    finish()


if __name__ == "__main__":
    main()
