#!/usr/bin/env python3
"""A game of Vuzaz Odar between two callers on two nodes, played to a
knock-out: tmux runs Debian's telnet client for ALICE and BOB at 80 x 24,
ALICE challenges BOB from the game's lobby and BOB accepts. Each turn the
gun to move fires straight up with a small charge, so the shell falls back
on its own gun. After every shot the eighteen field rows of both screens,
read back with capture-pane, must be the same (each node works out the
flight on its own copy of the field); the knock-out shows "You win." on
one screen and "You lose." on the other, and the database holds the ended
match and one result for each caller.
Usage: test_games_match.py KESTROVE_EXE"""

from e2e_common import (add_user, bbs_folder, check, db_rows, finish, free_port, require, start_server, stop_server,
                        TmuxCallers, wait_listening_line)

require("tmux", "telnet")

NAMES = ("ALICE", "BOB")
FIELD = slice(2, 20)  # screen rows 3 to 20
MOVE_ROW = 22         # row 23: the aim line, the waiting text, the knock-out


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-match-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    with open(d + "/doors.toml", "w") as f:
        f.write('[[section]]\ncode = "GAMES"\nname = "Games"\n\n'
                '[[section.door]]\ncode = "RIDGE"\nname = "Vuzaz Odar"\nkind = "builtin"\n'
                'builtin = "vuzazodar"\n')
    for name in NAMES:
        add_user(d, name)
    return d


def lobby(t, port, name):
    if not t.log_on(name, port, name):
        return False
    t.text(name, "x")
    # One section with one door: the door list, then its prompt.
    if t.wait_text(name, "Vuzaz Odar") is None:
        return False
    t.text(name, "1")
    return t.wait_text(name, "Which:", "%s: the game's lobby" % name) is not None


def move_row(rows):
    return rows[MOVE_ROW] if rows and len(rows) > MOVE_ROW else ""


def ended(rows):
    return "You win." in move_row(rows) or "You lose." in move_row(rows)


def play(t):
    """Shots until the knock-out; gives the two final screens, or None."""
    for shot in range(40):
        mover, other = NAMES[shot % 2], NAMES[1 - shot % 2]
        if t.wait_for(mover, lambda r: "%s, your shot." % mover in move_row(r),
                      "%s: shot %d" % (mover, shot + 1)) is None:
            return None
        if shot == 0:
            # Both screens drawn: the other waits for the first shot.
            o = t.wait_for(other, lambda r: "Waiting for" in move_row(r), "%s: the first wait" % other)
            if o is None:
                return None
            first = t.rows(mover)[FIELD]
            check(first == o[FIELD], "both screens open on the same field:\n%s\n--\n%s"
                  % ("\n".join(first), "\n".join(o[FIELD])))
        # Angle 90, charge 8, fire.
        t.text(mover, "a90")
        t.keys(mover, "Enter")
        t.text(mover, "c8")
        t.keys(mover, "Enter")
        t.keys(mover, "Space")
        # The shot is over on a screen once it shows the next turn, or the end.
        m = t.wait_for(mover, lambda r: ended(r) or "Waiting for" in move_row(r),
                       "%s: after shot %d" % (mover, shot + 1))
        o = t.wait_for(other, lambda r: ended(r) or "%s, your shot." % other in move_row(r),
                       "%s: after shot %d" % (other, shot + 1))
        if m is None or o is None:
            return None
        check(m[FIELD] == o[FIELD], "shot %d: the same field rows on both screens:\n%s\n--\n%s"
              % (shot + 1, "\n".join(m[FIELD]), "\n".join(o[FIELD])))
        if ended(m) or ended(o):
            m = t.wait_for(mover, ended, "%s: the knock-out" % mover)
            o = t.wait_for(other, ended, "%s: the knock-out" % other)
            if m is None or o is None:
                return None
            return {mover: m, other: o}
    check(False, "no knock-out in 40 shots")
    return None


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    t = TmuxCallers("match")
    try:
        if not (lobby(t, port, "ALICE") and lobby(t, port, "BOB")):
            return
        t.text("ALICE", "c")
        t.wait_text("ALICE", "Challenge which, or Quit:")
        t.text("ALICE", "1")
        t.wait_text("ALICE", "to accept (two minutes)")
        if t.wait_text("BOB", "ALICE on node", "BOB: the challenge") is None:
            return
        t.wait_text("BOB", "Accept", "BOB: the question")
        t.text("BOB", "y")
        screens = play(t)
        if screens is None:
            return
        lost = [n for n in NAMES if "You lose." in move_row(screens[n])]
        won = [n for n in NAMES if "You win." in move_row(screens[n])]
        check(len(lost) == 1 and len(won) == 1, "one winner and one loser: %r / %r"
              % (move_row(screens["ALICE"]), move_row(screens["BOB"])))
        if len(lost) != 1 or len(won) != 1:
            return
        loser, winner = lost[0], won[0]
        for n in NAMES:
            check(move_row(screens[n]).startswith("%s's gun is out of action." % loser),
                  "%s is told whose gun is out: %r" % (n, move_row(screens[n])))
        matches = db_rows(d, "SELECT state, reason, winner FROM ridge_matches")
        check(matches == [("over", "knocked out", NAMES.index(winner))], "the ended match: %r" % matches)
        results = db_rows(d, "SELECT alias, kind, won FROM ridge_results ORDER BY alias")
        check(results == sorted([(loser, "caller", 0), (winner, "caller", 1)]),
              "one result for each caller: %r" % results)
        # A key on each screen: back to the lobby, whose standings count it.
        for n in NAMES:
            t.keys(n, "Space")
            t.wait_text(n, "Which:", "%s: the lobby after the game" % n)
        t.text("ALICE", "s")
        rows = t.wait_text("ALICE", "Hit a key", "ALICE: the standings") or []
        text = "\n".join(rows)
        check(any(r.strip().startswith("1. %s" % winner) and "1-0" in r for r in rows) and
              any(r.strip().startswith("2. %s" % loser) and "0-1" in r for r in rows),
              "the standings count the match: %s" % text)
    finally:
        t.close()
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
