#!/usr/bin/env python3
"""Screens on an 80 x 24 terminal, as a caller sees them: tmux runs Debian's
telnet client into a running `kestrove run`. The Bulletins door lists the
logon bulletin and shows it again; the sysop menu's node control prompt and
quiet-mode notice fold between words instead of the terminal wrapping them
at the edge; the timed events screen lists the nightly maintenance.
Usage: test_narrow_screens_tmux.py KESTROVE_EXE"""

import os

from e2e_common import (add_user, bbs_folder, check, end_server, env, finish, free_port, require, start_server,
                        TmuxCallers, wait_listening)

require("tmux", "telnet")

MAIN = ('[bbs]\nname = "Harbour Light"\nnodes = 4\nlogon = ["screen-nopause:none"]\n'
        '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n')
DOORS = ('[[section]]\ncode = "MAIN"\nname = "Doors"\n\n'
         '[[section.door]]\ncode = "BULL"\nname = "Bulletins"\nkind = "builtin"\nbuiltin = "bulletins"\n')

QUIET = ("Quiet mode is on: callers don't see you online and get no logon/logoff alerts for you "
         "(until a restart).")


def block(rows, first, last):
    """The rows from the one holding `first` to the one holding `last`."""
    start = next((i for i, r in enumerate(rows) if first in r), None)
    if start is None:
        return []
    end = next((i for i in range(start, len(rows)) if last in rows[i]), None)
    return [] if end is None else rows[start:end + 1]


def no_edge_wraps(rows, what):
    """A row that fills all 80 columns is one the terminal wrapped itself."""
    full = [r for r in rows if len(r.rstrip()) >= 80]
    check(rows != [] and full == [], "%s stays inside 79 columns: %r" % (what, rows))


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-narrow-", MAIN % port)
    with open(os.path.join(home, "doors.toml"), "w") as f:
        f.write(DOORS)
    os.makedirs(os.path.join(home, "screens"), exist_ok=True)
    with open(os.path.join(home, "screens", "bulletin1.asc"), "w") as f:
        f.write("Harbour news: the lighthouse is open on Sundays.\r\n")
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", environ=quiet)
    server = start_server(home, quiet, cwd=home)
    t = TmuxCallers("narrow")
    try:
        check(wait_listening(port), "listening")
        check(t.log_on("op", port, "Keeper"), "the sysop reaches the main menu")

        # The Bulletins door: the logon bulletin listed, read again.
        t.text("op", "x")
        t.wait_text("op", "Bulletins", "the door list")
        t.text("op", "1")
        t.wait_text("op", "Enter number of bulletin or [Quit]:", "the bulletin list")
        rows = t.rows("op")
        check(any(r.strip() == "1 bulletin1" for r in rows), "the logon bulletin is listed: %r" % rows)
        t.text("op", "1")
        t.wait_text("op", "the lighthouse is open on Sundays", "the bulletin again")
        t.wait_text("op", "Hit a key]", "the pause under it")
        t.keys("op", "Space")
        t.wait_text("op", "Enter number of bulletin or [Quit]:", "the list once more")
        t.text("op", "q")
        t.wait_text("op", "Which or Quit:", "back at the door list")
        t.text("op", "q")
        t.wait_text("op", "Main menu", "back at the main menu")

        # Node control on a free node: the longest labels of the prompt.
        t.text("op", "!")
        t.wait_text("op", "E,Q]:", "the sysop menu")
        t.text("op", "c")
        t.wait_text("op", "Which node:", "node control asks")
        t.text("op", "3")
        t.keys("op", "Enter")
        rows = t.wait_text("op", "Never mind:", "the L/D/Q prompt")
        prompt = block(rows or [], "Lock (only sysops", "Never mind:")
        no_edge_wraps(prompt, "the node control prompt")
        check(len(prompt) == 2 and prompt[0].rstrip().endswith("(after the caller leaves)") and
              prompt[1].startswith("Q Never mind:"), "Q goes to a line of its own: %r" % prompt)
        t.text("op", "q")
        t.wait_text("op", "E,Q]:", "back at the sysop menu")

        # Quiet mode: the notice folded, every word kept.
        t.text("op", "i")
        rows = t.wait_text("op", "restart).", "the quiet-mode notice")
        notice = block(rows or [], "Quiet mode is on:", "restart).")
        no_edge_wraps(notice, "the quiet-mode notice")
        check(" ".join(r.strip() for r in notice) == QUIET, "the notice's words: %r" % notice)
        t.keys("op", "Space")
        t.wait_text("op", "E,Q]:", "the sysop menu again")
        t.text("op", "i")
        t.wait_text("op", "Quiet mode is off.", "quiet mode off again")
        t.keys("op", "Space")

        # Timed events: none of the sysop's own, the nightly upkeep listed.
        t.wait_text("op", "E,Q]:", "the sysop menu once more")
        t.text("op", "e")
        rows = t.wait_text("op", "Timed events", "the timed events screen")
        rows = t.wait_text("op", "built in", "the nightly maintenance row")
        check(any("maintenance" in r and "daily 00:05" in r and "built in" in r for r in rows or []),
              "the nightly maintenance is listed: %r" % rows)
        no_edge_wraps([r for r in rows or [] if r.strip()], "the timed events screen")
        t.keys("op", "Space")
        t.wait_text("op", "E,Q]:", "back from the events screen")
    finally:
        t.close()
        end_server(server)


if __name__ == "__main__":
    main()
    finish()
