#!/usr/bin/env python3
"""The user editor for a real sysop: tmux runs Debian's telnet client into a
running `kestrove run` in an 80 x 24 pane, the level-99 sysop opens the
sysop menu's U, adds Zed with a password, and Debian's ssh client logs on as
Zed with it; V applies a level-60 validation set (the database row and the
activity log say so); Delete marks Zed deleted and ssh no longer logs him
on. In a 79-column pane U opens the line-mode record screen instead.
Usage: test_useredit_telnet.py KESTROVE_EXE"""

import os
import re
import subprocess
import time

from e2e_common import (activity_log, add_user, bbs_folder, check, db_rows, end_server, env, finish, free_port,
                        require, start_server, wait_activity, wait_listening)

require("tmux", "telnet", "ssh")

import pexpect

SOCKET = "kestrove-useredit-%d" % os.getpid()
SYSOP_PROMPT = "E,Q]:"


def tmux(*args):
    return subprocess.run(["tmux", "-u", "-L", SOCKET, "-f", "/dev/null", *args],
                          capture_output=True, text=True, timeout=20,
                          env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))


def capture(pane):
    return tmux("capture-pane", "-p", "-t", pane).stdout.split("\n")


def wait_for(pane, pred, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = capture(pane)
        if pred(rows):
            return rows
        time.sleep(0.05)
    rows = capture(pane)
    check(False, "timed out waiting for %s; the screen was:\n%s" % (what, "\n".join(rows)))
    return rows


def shows(*texts):
    return lambda rows: all(any(t in r for r in rows) for t in texts)


def keys(pane, *k):
    tmux("send-keys", "-t", pane, *k)


def text(pane, s):
    tmux("send-keys", "-t", pane, "-l", s)


def sysop_menu(pane, port, cols):
    tmux("new-session", "-d", "-x", str(cols), "-y", "24", "-s", pane,
         "env TERM=xterm telnet 127.0.0.1 %d" % port, ";",
         "set-option", "-t", pane, "remain-on-exit", "on", ";",
         "set-option", "-t", pane, "status", "off")
    wait_for(pane, shows("Login:"), "the login prompt")
    text(pane, "Keeper")
    keys(pane, "Enter")
    wait_for(pane, shows("Password:"), "the password prompt")
    text(pane, "secret99")
    keys(pane, "Enter")
    wait_for(pane, shows("Main menu"), "the sysop's main menu")
    text(pane, "!")
    wait_for(pane, shows(SYSOP_PROMPT), "the sysop menu")


def ssh_logon(port, name, password):
    """What the BBS says after the password: the logon, or the sign-up offer
    that an unknown or deleted name gets."""
    args = ["-p", str(port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-F", "/dev/null", "-tt",
            "%s@127.0.0.1" % name]
    c = pexpect.spawn("ssh", args, timeout=30, encoding="utf-8", codec_errors="replace", dimensions=(24, 80),
                      env=dict(os.environ, LANG="C.UTF-8"))
    try:
        c.expect("password: ")
        c.sendline(password)
        c.expect(re.escape("\x1b[6n"))
        c.send("\x1b[24;80R")
        got = c.expect(["as %s" % name, "There is no user called"])
        return "logged on" if got == 0 else "refused"
    finally:
        c.terminate(force=True)
        c.close()


def main():
    port, sport = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-useredit-",
                      '[bbs]\nname = "Harbour Light"\nsysop = "Keeper"\nlogon = ["screen:welcome"]\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nssh = "127.0.0.1:%d"\nweb = ""\n'
                      '[[validation]]\nname = "Regular"\nlevel = 60\nflags1 = "b a"\n' % (port, sport))
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", environ=quiet)
    server = start_server(home, quiet, cwd=home)
    try:
        check(wait_listening(port) and wait_listening(sport), "listening")
        sysop_menu("ue", port, 80)
        text("ue", "u")
        wait_for("ue", shows("Kestrove User Editor", "All users (1)"), "the user list")

        keys("ue", "IC")
        wait_for("ue", shows("Name:"), "the new user's name")
        text("ue", "Zed")
        keys("ue", "Enter")
        wait_for("ue", shows("Password:"), "the new user's password")
        text("ue", "secret1")
        keys("ue", "Enter")
        wait_for("ue", shows("User #2 Zed"), "the new user's page")
        keys("ue", "Escape")
        wait_for("ue", shows("All users (2)"), "the list with Zed")
        check(ssh_logon(sport, "Zed", "secret1") == "logged on", "Zed logs on over ssh")

        keys("ue", "End")
        text("ue", "v")
        wait_for("ue", shows("Validate Zed", "Regular  (level 60)"), "the validation sets")
        keys("ue", "Enter")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and db_rows(home, "SELECT level FROM users WHERE alias='Zed'") != [(60,)]:
            time.sleep(0.05)
        check(db_rows(home, "SELECT level, flags1 FROM users WHERE alias='Zed'") == [(60, "AB")],
              "Zed's row has the set's level and letters: %r" % db_rows(home, "SELECT * FROM users WHERE alias='Zed'"))
        # The log line is written after the row: waited for in its turn.
        wait_activity(home, "user editor: validated #2 Zed (level 60)", limit=20)
        check("user editor: validated #2 Zed (level 60)" in activity_log(home), "the validation is logged")

        keys("ue", "End")
        keys("ue", "DC")
        wait_for("ue", shows("Delete #2 Zed?"), "the delete question")
        text("ue", "y")
        wait_for("ue", shows("All users (1)"), "the list without Zed")
        check(db_rows(home, "SELECT deleted FROM users WHERE alias='Zed'") == [(1,)], "Zed is marked deleted")
        check(ssh_logon(sport, "Zed", "secret1") == "refused", "a deleted Zed can't log on")
        keys("ue", "Escape")
        wait_for("ue", shows(SYSOP_PROMPT), "back at the sysop menu")
        log = activity_log(home)
        for line in ("user editor: added #2 Zed", "user editor: deleted #2 Zed"):
            check(line in log, "the activity log has %r: %r" % (line, log))

        # 79 columns: the line-mode record screen.
        sysop_menu("narrow", port, 79)
        text("narrow", "u")
        wait_for("narrow", shows("User name or number:"), "the line-mode record screen")
        text("narrow", "2")
        keys("narrow", "Enter")
        wait_for("narrow", shows("#2 Zed", "Undelete", "Done:"), "Zed's record in line mode")
        text("narrow", "q")
        wait_for("narrow", shows(SYSOP_PROMPT), "back at the sysop menu")
    finally:
        tmux("kill-server")
        end_server(server)


if __name__ == "__main__":
    main()
    finish()
