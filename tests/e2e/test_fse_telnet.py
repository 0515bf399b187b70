#!/usr/bin/env python3
"""The full-screen message editor for a real caller: tmux runs Debian's
telnet client into a running `kestrove run` at 80 x 24 (tmux answers the
server's terminal probes itself, and telnet reports the window size). A
caller whose editor is "full" posts a message (typing a line long enough to
wrap), then replies to it: quotes with /q, types, has the window resized to
100 x 30, types again and saves. The drawn header and status rows are read
back with capture-pane; the database must hold both bodies hard-wrapped as
they were shown.
Usage: test_fse_telnet.py KESTROVE_EXE"""

import os
import subprocess
import time

from e2e_common import (add_user, bbs_folder, check, db_rows, end_server, env, failures, finish, free_port, require,
                        start_server, wait_activity, wait_listening)

require("tmux", "telnet")

SOCKET = "kestrove-fse-%d" % os.getpid()
# The first line of the quote: the post's first row re-wrapped at the text
# width minus 6 (73), behind the author's initials.
QUOTED = " BK> The lamp was lit at dusk and the keeper wrote it all down in the log"


def tmux(*args):
    return subprocess.run(["tmux", "-u", "-L", SOCKET, "-f", "/dev/null", *args],
                          capture_output=True, text=True, timeout=20,
                          env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))


def capture():
    return tmux("capture-pane", "-p", "-t", "fse").stdout.split("\n")


def wait_for(pred, what, timeout=30.0):
    """Polls the pane until pred holds for its rows; a miss is a failed check."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = capture()
        if pred(rows):
            return rows
        time.sleep(0.05)
    rows = capture()
    check(False, "timed out waiting for %s; the screen was:\n%s" % (what, "\n".join(rows)))
    return rows


def shows(text):
    return lambda rows: any(text in r for r in rows)


def keys(*k):
    tmux("send-keys", "-t", "fse", *k)


def text(s):
    """Literal text, each character as typed."""
    tmux("send-keys", "-t", "fse", "-l", s)


def status_of(rows, n):
    """Screen row n (1-based), trailing blanks gone."""
    return rows[n - 1].rstrip() if len(rows) >= n else ""


def editor_checks(rows, h, to, area, subject, label, status_line=True):
    check(rows[0].startswith("┌─ To: " + to), "%s: the To row %r" % (label, rows[0]))
    # The area part starts at column 37 behind a short name.
    check(rows[0][36:].startswith("Area: " + area), "%s: the area at column 37 %r" % (label, rows[0]))
    check(rows[1].startswith("│  Subj: " + subject), "%s: the subject row %r" % (label, rows[1]))
    check(rows[2].startswith("└──── Ctrl-Z Save Esc Menu"), "%s: the hint row %r" % (label, rows[2]))
    status = status_of(rows, h)
    if status_line:
        check(status.startswith("[ Line ") and status.endswith("Esc for the menu"),
              "%s: the status row %r" % (label, status))
    else:
        check(status.endswith("Esc for the menu"), "%s: the status row %r" % (label, status))


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-fse-",
                      '[bbs]\nname = "Harbour Light"\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = ""\n' % port)
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n')
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Bob Keeper", environ=quiet)
    # New users get the full-screen editor by default.
    check(db_rows(home, "SELECT editor FROM users WHERE alias='Bob Keeper'") == [("full",)],
          "the new user's editor is full")

    long_line = ("The lamp was lit at dusk and the keeper wrote it all down in the log "
                 "before the fog came in over the rocks.")
    server = start_server(home, quiet)
    try:
        check(wait_listening(port), "listening")
        tmux("kill-server")
        tmux("new-session", "-d", "-x", "80", "-y", "24", "-s", "fse",
             "env TERM=xterm telnet 127.0.0.1 %d" % port, ";",
             "set-option", "-t", "fse", "remain-on-exit", "on", ";",
             "set-option", "-t", "fse", "status", "off")
        wait_for(shows("Login:"), "the login prompt")
        text("bob keeper")
        keys("Enter")
        wait_for(shows("Password:"), "the password prompt")
        text("secret99")
        keys("Enter")
        wait_for(shows("Add a oneliner to the wall?"), "the oneliner wall's question")
        text("n")
        wait_for(shows("[Hit a key]"), "the gazette")
        keys("Space")
        wait_for(shows("Search all groups for new messages"), "the new-scan question")
        text("n")
        wait_for(shows("Main "), "the main menu")

        # A new post in the full-screen editor.
        text("p")
        wait_for(shows("To:"), "the To prompt")
        keys("Enter")
        wait_for(shows("Subject:"), "the Subject prompt")
        text("Harbour lights")
        keys("Enter")
        rows = wait_for(shows("Esc for the menu"), "the editor's first screen")
        editor_checks(rows, 24, "All", "General", "Harbour lights", "80x24 post")
        check(status_of(rows, 24) == "[ Line 1/1 │ Col 1  │ Insert ]  Esc for the menu",
              "80x24 post: the first status row %r" % status_of(rows, 24))
        text(long_line)
        # The line wraps at 79: two rows, the cursor on the second.
        rows = wait_for(shows("Line 2/2"), "the long line wrapped")
        check(rows[3].rstrip() == long_line[:long_line.rindex(" ", 0, 80)], "the first row %r" % rows[3])
        keys("Enter")
        text("All quiet.")
        wait_for(shows("Line 3/3"), "the second paragraph")
        keys("C-z")
        # The editor's screen is cleared; the "Posted" line stays there until
        # a key, then the main menu (the stored row is checked at the end).
        wait_for(lambda r: not shows("Esc for the menu")(r) and shows("Posted in General as message 1.")(r)
                 and shows("[Hit a key]")(r), "the post's confirmation, waiting for a key")
        keys("Space")
        wait_for(lambda r: shows("Main ■")(r), "the main menu again")

        # A reply, quoting the post, through a resize to 100 x 30.
        text("r")
        wait_for(shows("(1 of 1):"), "the reader")
        text("r")
        wait_for(shows("To:"), "the reply's To prompt")
        keys("Enter")
        wait_for(shows("Subject:"), "the reply's Subject prompt")
        keys("Enter")
        rows = wait_for(shows("quotes the message you are replying to."), "the reply's first screen")
        # The first status row is the quoting message, once.
        editor_checks(rows, 24, "Bob Keeper", "General", "Re: Harbour lights", "80x24 reply", False)
        check(status_of(rows, 24).startswith("Ctrl-Q quotes the message you are replying to."),
              "the first status row of a reply %r" % status_of(rows, 24))
        check("Ctrl-Q Quote" in rows[2], "the hint names Ctrl-Q %r" % rows[2])
        text("/q")
        keys("Enter")
        rows = wait_for(shows("Enter with none marked takes this line"), "the quote window")
        check(rows[2].startswith("└──── Quote: Space mark"), "the quote hint row %r" % rows[2])
        check(status_of(rows, 24).startswith("[ Quoting 1/") and "│ 0 marked ]" in status_of(rows, 24),
              "the quote status %r" % status_of(rows, 24))
        keys("Enter")
        rows = wait_for(shows(" BK> The lamp was lit"), "the quoted line")
        check(rows[3].rstrip() == QUOTED, "the quoted line as the first row %r" % rows[3])
        check(status_of(rows, 24).startswith("[ Line 3/3 │ Col 1  │ Insert ]"),
              "the cursor below the quote %r" % status_of(rows, 24))
        text("Noted.")
        wait_for(shows("Noted."), "the typed reply")
        tmux("resize-window", "-t", "fse", "-x", "100", "-y", "30")
        wait_for(lambda r: len([x for x in r if x is not None]) >= 30, "the pane at 100 x 30")
        # The editor takes the new size at the next key. Telnet reports the
        # size when it notices the change, which may be after those keys:
        # Ctrl-L (a redraw) is another key.
        text(" Fog at six.")

        def adopted(r):
            return (status_of(r, 30).endswith("Esc for the menu") and
                    any("Noted. Fog at six." in x for x in r))
        deadline = time.monotonic() + 30
        rows = capture()
        while not adopted(rows) and time.monotonic() < deadline:
            time.sleep(0.5)
            rows = capture()
            if not adopted(rows):
                keys("C-l")
        rows = wait_for(adopted, "the editor at 100 x 30")
        editor_checks(rows, 30, "Bob Keeper", "General", "Re: Harbour lights", "100x30 reply")
        check(not any("Esc for the menu" in status_of(rows, n) for n in range(1, 30)),
              "100x30: only the last row is the status row")
        keys("C-z")
        # Back in the reader after the reply.
        wait_for(lambda r: not shows("Esc for the menu")(r) and shows("Posted in General as message 2.")(r),
                 "the reply saved")
        text("q")
        wait_for(shows("Main ■"), "the main menu after the reply")
        text("o")
        wait_for(shows("Do you wish to logoff"), "the log-off question")
        text("y")
        wait_activity(home, "Bob Keeper logged off")
    finally:
        tmux("kill-server")
        out = end_server(server)

    rows = db_rows(home, "SELECT num, from_name, to_name, subject, body FROM msgs "
                         "WHERE area='GENERAL' ORDER BY num")
    check(len(rows) == 2, "two messages stored: %r" % rows)
    if len(rows) == 2:
        cut = long_line.rindex(" ", 0, 80)
        post_body = long_line[:cut] + "\r\n" + long_line[cut + 1:] + "\r\nAll quiet."
        check(rows[0][:4] == (1, "Bob Keeper", "All", "Harbour lights"), "the post: %r" % (rows[0],))
        check(rows[0][4] == post_body, "the post's body, hard-wrapped as shown: %r" % rows[0][4])
        check(rows[1][:4] == (2, "Bob Keeper", "Bob Keeper", "Re: Harbour lights"),
              "the reply: %r" % (rows[1],))
        check(rows[1][4] == QUOTED + "\r\n\r\nNoted. Fog at six.",
              "the reply's body: %r" % rows[1][4])
    if failures:
        print(out.decode("utf-8", "replace"))
    finish()


if __name__ == "__main__":
    main()
