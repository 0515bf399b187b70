#!/usr/bin/env python3
"""Callers on Debian's telnet client play the built-in games of a running
`kestrove run`, reached from the door list: ALICE and BOB on two nodes get
the same daily minefield board, shown the same way after the same keys, down
to the shafts shown when the walk falls in; and a game of Vuzaz Odar against
the computer is played to the end and reaches the standings; and BOB,
in the game's lobby, sees ALICE's challenge, accepts it, and when BOB's
telnet is killed ALICE is told that she has won. A caller whose terminal
answers no probe (socat) gets the minefield in line mode and is turned away
from Vuzaz Odar. The waits are for what the screens show, with time to
spare on a loaded machine; how long the two messages between nodes took is
printed.
Usage: test_games_telnet.py KESTROVE_EXE"""

import re
import time

import pexpect

from e2e_common import (add_user, bbs_folder, check, db_rows, expect_answering, finish, free_port, require,
                        start_server, stop_server, telnet_utf8, wait_listening_line)

require("telnet", "socat")

CSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
# A row of the 16 x 16 daily board between its two edges: 16 glyphs, each
# followed by a space.
BOARD_ROW = re.compile("\u2502 ((?:. ){16})\u2502")


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-games-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    with open(d + "/doors.toml", "w") as f:
        f.write('[[section]]\ncode = "GAMES"\nname = "Games"\n\n'
                '[[section.door]]\ncode = "MINES"\nname = "Minefield"\nkind = "builtin"\n'
                'builtin = "minefield"\n\n'
                '[[section.door]]\ncode = "RIDGE"\nname = "Vuzaz Odar"\nkind = "builtin"\n'
                'builtin = "vuzazodar"\n')
    for name in ("ALICE", "BOB", "CAROL", "DAVE"):
        add_user(d, name)
    return d


def log_on(port, name):
    c = telnet_utf8(port)
    c.delaybeforesend = None
    expect_answering(c, rb"Login: ", name + ": the login prompt")
    c.send(name.encode() + b"\r")
    expect_answering(c, rb"Password: ", name + ": the password prompt")
    c.send(b"secret99\r")
    # The default logon steps' questions (no to each) and pauses.
    for _ in range(10):
        got = expect_answering(c, rb"Main menu|Hit a key\]|\? \S*(\x1b\[[0-9;]*m)*\[?Yes\]? \S*(\x1b\[[0-9;]*m)*\[?No\]?",
                               name + ": the main menu")
        if got is None or c.after == b"Main menu":
            break
        c.send(b" " if c.after.endswith(b"Hit a key]") else b"n")
    return c


def open_door(c, name, digit):
    c.send(b"x")
    expect_answering(c, rb"Vuzaz Odar", name + ": the door list")
    expect_answering(c, rb"uit", name + ": the door list's prompt")
    c.send(digit)


def board_rows(raw):
    """The board rows of the last whole board drawn in raw."""
    text = CSI.sub(b"", raw).decode("utf-8", "replace")
    rows = BOARD_ROW.findall(text)
    return rows[-16:]


# The walk: along each row from the opened patch, opening every square, then
# down a row; it falls into a shaft long before it runs out.
WALK = b"".join(b"l " * 16 + b"j" for _ in range(16))


def daily_board(c, name):
    """Starts today's board; gives the rows first shown and those shown when
    the walk falls into a shaft."""
    open_door(c, name, b"1")
    expect_answering(c, rb"Which: ", name + ": the minefield menu")
    c.send(b"d")
    expect_answering(c, rb"Press a key to start", name + ": the daily board's table")
    c.send(b" ")
    first = expect_answering(c, rb"a clear patch opened for you", name + ": the daily board")
    c.send(WALK)
    fell = expect_answering(c, rb"You opened a shaft", name + ": the walk falls into a shaft")
    return board_rows(first or b""), board_rows(fell or b"")


def daily_boards(port):
    alice = log_on(port, "ALICE")
    bob = log_on(port, "BOB")
    try:
        a_first, a_fell = daily_board(alice, "ALICE")
        b_first, b_fell = daily_board(bob, "BOB")
        check(len(a_first) == 16 and len(a_fell) == 16, "whole boards read: %r %r" % (a_first, a_fell))
        check(a_first == b_first, "the same daily board opens: %r / %r" % (a_first, b_first))
        check(a_fell == b_fell, "the same shafts after the same walk: %r / %r" % (a_fell, b_fell))
        check(a_first != a_fell, "the walk opened more of the board")
        return a_first
    finally:
        alice.close(force=True)
        bob.close(force=True)


def lobby(port, name):
    c = log_on(port, name)
    open_door(c, name, b"2")
    expect_answering(c, rb"Which: ", name + ": the game's lobby")
    return c


def computer_game(port, d):
    carol = lobby(port, "CAROL")
    try:
        carol.send(b"3")
        # Each turn CAROL fires straight up with little charge; the shell
        # comes down near her own gun, and the hard computer aims at it too.
        aimed = False
        end = None
        for _ in range(60):
            got = expect_answering(carol, rb"your shot\.|You win\.|You lose\.", "CAROL: a turn or the end",
                                   timeout=60)
            if got is None:
                break
            if carol.after != b"your shot.":
                end = carol.after
                break
            carol.send(b" " if aimed else b"a90\rc8\r ")
            aimed = True
        check(end is not None, "the computer game ends")
        if end is None:
            return
        carol.send(b" ")
        expect_answering(carol, rb"Which: ", "CAROL: the lobby after the game")
        carol.send(b"s")
        got = expect_answering(carol, rb"Hit a key", "CAROL: the standings")
        text = CSI.sub(b"", got or b"").decode("utf-8", "replace")
        won = "1-0" if end == b"You win." else "0-1"
        check(re.search(r"1\. CAROL\s+0-0\s+%s" % won, text) is not None,
              "the standings hold CAROL's game against the computer (%s): %r" % (won, text[-400:]))
        rows = db_rows(d, "SELECT alias, kind, won FROM ridge_results")
        check(rows == [("CAROL", "cpu", 1 if won == "1-0" else 0)], "the stored result: %r" % rows)
    finally:
        carol.close(force=True)


def challenge(port, d):
    alice = lobby(port, "ALICE")
    bob = lobby(port, "BOB")
    try:
        alice.send(b"c")
        expect_answering(alice, rb"Challenge which, or ", "ALICE: the callers to challenge")
        alice.send(b"1")
        if expect_answering(alice, rb"to accept \(two minutes\)", "ALICE: waiting for BOB") is None:
            return
        asked = time.monotonic()
        seen = expect_answering(bob, rb"ALICE.* on node \d+.* challenges you to a game\.", "BOB: the challenge",
                                timeout=60)
        if seen is None:
            return
        print("BOB saw the challenge after %.2f s" % (time.monotonic() - asked))
        expect_answering(bob, rb"Accept", "BOB: the question")
        bob.send(b"y")
        expect_answering(alice, rb"your shot\.", "ALICE: her first shot")
        expect_answering(bob, rb"to fire \.\.\.", "BOB: waiting for ALICE")
        bob.close(force=True)
        left = time.monotonic()
        seen = expect_answering(alice, rb"BOB left\. .*You win\.", "ALICE: BOB left", timeout=60)
        if seen is not None:
            print("ALICE was told BOB left after %.2f s" % (time.monotonic() - left))
        rows = db_rows(d, "SELECT state, reason, winner FROM ridge_matches")
        check(rows == [("over", "BOB left", 0)], "the match is ended for ALICE: %r" % rows)
    finally:
        alice.close(force=True)
        bob.close(force=True)


# A row of the line-mode board: its letter, then 16 squares, each followed
# by a space.
LINE_ROW = re.compile(r"^ ([A-P])  ((?:\S ){16})\s*$", re.M)


def line_mode(port, screen_rows):
    """socat as the caller's terminal: it answers no probe, so the caller
    gets plain text. The daily board in line mode shows the same squares as
    the full screen did (open ground as -, the unopened as .)."""
    c = pexpect.spawn("socat", ["-,raw,echo=0", "TCP:127.0.0.1:%d" % port], timeout=30)
    c.delaybeforesend = None
    try:
        c.expect_exact(b"Login: ")
        c.send(b"DAVE\r")
        c.expect_exact(b"Password: ")
        c.send(b"secret99\r")
        c.expect_exact(b"Main menu")
        c.send(b"x")
        c.expect_exact(b"uit")
        c.send(b"2")
        c.expect_exact(b"Vuzaz Odar needs an ANSI terminal.")
        c.expect_exact(b"Hit a key")
        c.send(b" ")
        c.expect_exact(b"uit")
        c.send(b"1")
        c.expect_exact(b"Which: ")
        c.send(b"d")
        c.expect_exact(b"Press a key to start")
        c.send(b" ")
        c.expect_exact(b"Q quit: ")
        text = c.before.decode("utf-8", "replace")
        check("\x1b" not in text, "the line-mode board is plain text: %r" % text[-300:])
        check("Vidaradevo Zarozadiz - Daily board   Shafts left: " in text, "the line-mode header: %r" % text)
        rows = dict(LINE_ROW.findall(text))
        check(len(rows) == 16, "16 board rows in line mode: %r" % text)
        want = {}
        for letter, row in zip("ABCDEFGHIJKLMNOP", screen_rows):
            want[letter] = "".join(
                (g if g.isdigit() else "-" if g == " " else ".") + " " for g in row[::2])
        check(rows == want, "the line-mode daily board is the full screen's: %r / %r" % (rows, want))
        c.send(b"x C12\r")
        c.expect_exact(b"That is not a square on this board.")
        c.expect_exact(b"Q quit: ")
        # Nothing opened by the caller yet: Q leaves the board at once.
        c.send(b"q\r")
        c.expect_exact(b"Which: ")
    except (pexpect.EOF, pexpect.TIMEOUT) as e:
        check(False, "the line-mode caller: %s (got %r)" % (type(e).__name__, c.before[-300:]))
    finally:
        c.close(force=True)


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    try:
        first = daily_boards(port)
        computer_game(port, d)
        challenge(port, d)
        line_mode(port, first)
    finally:
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
