#!/usr/bin/env python3
"""The menu editor for a real sysop: tmux runs Debian's telnet client into a
running `kestrove run` in an 80 x 24 pane. The sysop opens the built-in door
"menuedit", makes the menu TESTM, links it to the main menu (which makes and
saves a copy of the built-in one and, with M, makes it the main menu), then
adds a menu door for TESTM inside the GAMES door menu, previews TESTM and
saves again. The files keep their comments and change only where expected,
the old bytes are in config-backup, tomllib and `kestrove check` accept the
result, the activity log says what was saved, and another caller reaches
TESTM both by its key on the main menu and through the door menu.
Usage: test_menuedit_telnet.py KESTROVE_EXE"""

import os
import re
import subprocess
import tomllib

from e2e_common import (activity_log, add_user, bbs_folder, check, end_server, env, EXE, finish, free_port, require,
                        start_server, TmuxCallers, wait_listening)

require("tmux", "telnet")

callers = TmuxCallers("menuedit")
capture = callers.rows
keys = callers.keys
text = callers.text

MAIN = """# The test board's settings.
[bbs]
name = "Harbour Light"      # the board's name
sysop = "Keeper"
logon = ["screen:welcome"]

[servers]
telnet = "127.0.0.1:%d"
ssh = ""
web = ""
"""

MENUS = """# Menus of the test board (none used yet).

# A spare menu nobody opens.
[[menu]]
code = "spare"     # kept as it is
title = "Spare"

[[menu.item]]
key = "Q"
description = "Back"
action = "back"
"""

DOORS = """# Door menus of the test board.

[[section]]
code = "GAMES"      # the games
name = "Games"

[[section.door]]
code = "TRUE"
name = "True door"
kind = "native"
command = "/bin/true"

[[section]]
code = "SYSOP"
name = "Sysop tools"
access = "SYSOP"

[[section.door]]
code = "MENUEDIT"
name = "Menu Editor"
kind = "builtin"
builtin = "menuedit"
sysop_only = true
"""


def wait_for(pane, pred, what, timeout=30.0):
    """As the callers' wait, but a miss ends the test: what follows needs it."""
    rows = callers.wait_for(pane, pred, what, timeout)
    if rows is None:
        raise SystemExit(finish())
    return rows


def shows(*texts):
    return lambda rows: all(any(t in r for r in rows) for t in texts)


def logon(pane, port, name):
    callers.dial(pane, port)
    wait_for(pane, shows("Login:"), "the login prompt")
    text(pane, name)
    keys(pane, "Enter")
    wait_for(pane, shows("Password:"), "the password prompt")
    text(pane, "secret99")
    keys(pane, "Enter")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def added_lines(before, after):
    """The lines of `after` that `before` lacks, when `after` only adds and
    changes lines (None when a line of `before` went)."""
    a, b = before.decode().split("\n"), after.decode().split("\n")
    out, i = [], 0
    for line in b:
        if i < len(a) and a[i] == line:
            i += 1
        else:
            out.append(line)
    return out if i == len(a) else None


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-menuedit-", MAIN % port)
    os.makedirs(os.path.join(home, "menus"))
    with open(os.path.join(home, "menus", "menus.toml"), "w") as f:
        f.write(MENUS)
    with open(os.path.join(home, "doors.toml"), "w") as f:
        f.write(DOORS)
    before = {name: read(os.path.join(home, name)) for name in ("kestrove.toml", "doors.toml")}
    before["menus.toml"] = read(os.path.join(home, "menus", "menus.toml"))
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", environ=quiet)
    add_user(home, "Alice", level="50", environ=quiet)
    server = start_server(home, quiet, cwd=home)
    try:
        check(wait_listening(port), "listening")
        logon("me", port, "Keeper")
        wait_for("me", shows("Main menu"), "the sysop's main menu")
        text("me", "x")
        wait_for("me", shows("Sysop tools"), "the door sections")
        rows = capture("me")
        pick = next((m.group(1) for r in rows for m in [re.search(r"(\d+)\D{0,6}Sysop tools", r)] if m), "2")
        text("me", pick)
        wait_for("me", shows("Menu Editor"), "the sysop tools")
        rows = capture("me")
        pick = next((m.group(1) for r in rows for m in [re.search(r"(\d+)\D{0,6}Menu Editor", r)] if m), "1")
        text("me", pick)
        wait_for("me", shows("Kestrove Menu Editor", "All menus", "Menu  spare", "not linked", "Save"),
                 "the tree of all menus")
        rows = capture("me")
        check(any("Doors Games" in r and "1 entries  top level" in r for r in rows), "the Games row:\n" + "\n".join(rows))

        # A new menu of commands: TESTM.
        keys("me", "IC")
        wait_for("me", shows("A menu of commands (any BBS command, menus.toml)"), "the Add choice")
        keys("me", "Down", "Enter")
        wait_for("me", shows("New menu", "Code:"), "the code prompt")
        text("me", "TESTM")
        keys("me", "Enter")
        wait_for("me", shows("Title:"), "the title prompt")
        text("me", "Test menu")
        keys("me", "Enter")
        wait_for("me", shows("Items of TESTM", "Back"), "the new menu's items")
        keys("me", "Escape")
        wait_for("me", shows("Put TESTM on another menu now (so callers can reach it)?"), "the link question")
        text("me", "y")
        wait_for("me", shows("Where should Test menu go",
                             "The main menu: a new key (makes an editable copy of the built-in one)"),
                 "the link targets")
        keys("me", "Enter")
        wait_for("me", shows("New key on the main menu", "Key:"), "the new key")
        text("me", "Z")
        keys("me", "Enter")
        wait_for("me", shows("Menu main is a copy of the built-in main menu"), "the copy's notice")
        keys("me", "Enter")
        wait_for("me", shows("Make main the main menu?"), "the main-menu question")
        text("me", "y")
        wait_for("me", shows("Saved menus.toml (old copies in data/config-backup).", "Nothing opens spare, main yet"),
                 "the save report, naming the menu nothing opens")
        keys("me", "Enter")
        wait_for("me", shows("main is now the main menu (kestrove.toml [bbs] main_menu)."), "the main menu's notice")
        keys("me", "Enter")
        rows = wait_for("me", shows("Menu  main", "(main menu)"), "the tree with the new main menu")

        # A menu door for TESTM inside GAMES (the first row).
        keys("me", "Home", "Enter")
        wait_for("me", shows("Door menu: Games", "True door"), "the Games door menu")
        keys("me", "IC")
        wait_for("me", shows("Add to Games", "A menu of commands (opens a menu from the Menu lines)"), "the Add choice")
        keys("me", "Down", "Down", "Down", "Enter")
        wait_for("me", shows("Which menu", "TESTM"), "the menus")
        # The rows are in file order: spare, TESTM, main.
        keys("me", "Down", "Enter")
        wait_for("me", shows("Test menu", "opens menu TESTM"), "the menu door in Games")
        keys("me", "Escape")
        wait_for("me", shows("All menus", "Save*"), "the tree, changed")
        # P on TESTM (the row above main): the preview, then back to the tree.
        keys("me", "End", "Up")
        text("me", "p")
        wait_for("me", lambda rows: shows("Test menu ─", "│ Q │Back")(rows) and not shows("All menus")(rows),
                 "the preview of TESTM")
        text("me", "q")
        wait_for("me", shows("All menus", "Save*"), "the tree after the preview, still changed")
        text("me", "s")
        wait_for("me", shows("Saved doors.toml (old copies in data/config-backup)."), "the second save")
        keys("me", "Enter")
        keys("me", "Escape")
        wait_for("me", lambda rows: not any("Kestrove Menu Editor" in r for r in rows), "the editor closed")

        # The files.
        main_now = read(os.path.join(home, "kestrove.toml"))
        doors_now = read(os.path.join(home, "doors.toml"))
        menus_now = read(os.path.join(home, "menus", "menus.toml"))
        check(added_lines(before["kestrove.toml"], main_now) == ['main_menu = "main"'],
              "kestrove.toml gains only main_menu: %r" % added_lines(before["kestrove.toml"], main_now))
        door_lines = added_lines(before["doors.toml"], doors_now)
        check(door_lines is not None and 'code = "MENU_TESTM"' in door_lines and 'builtin = "menu:TESTM"' in door_lines
              and all(l in ("", "[[section.door]]") or "=" in l for l in door_lines),
              "doors.toml only gains the menu door: %r" % door_lines)
        check(added_lines(before["menus.toml"], menus_now) is not None, "menus.toml keeps every old line")
        for comment in (b"# A spare menu nobody opens.", b'code = "spare"     # kept as it is'):
            check(comment in menus_now, "menus.toml keeps %r" % comment)
        parsed = {n: tomllib.loads(t.decode()) for n, t in
                  (("kestrove.toml", main_now), ("doors.toml", doors_now), ("menus.toml", menus_now))}
        codes = [m["code"] for m in parsed["menus.toml"]["menu"]]
        check(codes == ["spare", "TESTM", "main"], "the menus: %r" % codes)
        main_items = [i for m in parsed["menus.toml"]["menu"] if m["code"] == "main" for i in m["item"]]
        check({"key": "Z", "description": "Test menu", "action": "menu:TESTM"} in main_items, "Z opens TESTM")
        p = subprocess.run([EXE, "check", "-d", home], capture_output=True, text=True, env=quiet, timeout=60)
        check(p.returncode == 0, "kestrove check accepts the files: %s %s" % (p.stdout, p.stderr))
        backups = os.path.join(home, "data", "config-backup")
        copies = sorted(os.listdir(backups))
        for name in ("kestrove.toml", "doors.toml", "menus.toml"):
            mine = [c for c in copies if c.startswith(name + ".")]
            check(len(mine) == 1 and read(os.path.join(backups, mine[0])) == before[name],
                  "the backup of %s holds the old bytes: %r" % (name, copies))
        log = activity_log(home)
        for line in ("Menu Editor: saved menus.toml", "Menu Editor: main menu is now main",
                     "Menu Editor: saved doors.toml"):
            check(line in log, "the activity log has %r: %r" % (line, log))

        # Another caller: Z on the main menu, then the door menu's entry.
        logon("al", port, "Alice")
        wait_for("al", shows("Main menu"), "Alice's main menu")
        text("al", "z")
        wait_for("al", shows("Test menu ─", "│ Q │Back"), "TESTM by its key")
        text("al", "q")
        wait_for("al", shows("Main menu"), "back on the main menu")
        text("al", "x")
        wait_for("al", shows("Games"), "the door sections")
        rows = capture("al")
        pick = next((m.group(1) for r in rows for m in [re.search(r"(\d+)\D{0,6}Games", r)] if m), "1")
        text("al", pick)
        wait_for("al", shows("Test menu", "True door"), "the Games doors")
        rows = capture("al")
        pick = next((m.group(1) for r in rows for m in [re.search(r"(\d+)\D{0,6}Test menu", r)] if m), "2")
        text("al", pick)
        wait_for("al", lambda rows: shows("Test menu ─", "│ Q │Back")(rows) and not shows("True door")(rows),
                 "TESTM through the door menu")
    finally:
        callers.close()
        end_server(server)
    finish()


if __name__ == "__main__":
    main()
