#!/usr/bin/env python3
"""The configuration editor for a real sysop: tmux runs Debian's telnet
client into a running `kestrove run` in an 80 x 24 pane; the sysop opens the
door CONFIG, changes "BBS name" and saves: the backup is byte for byte the
old file, the new file differs in that one line (its comment kept),
tomllib reads it, the save is logged and the next caller's main prompt
names the board anew. Nodes gives the restart line; a repeated message area code
refuses the save and leaves areas.toml as it was; a new ftn.toml with a
network, a link and an echo area saves 0600 and passes `kestrove check`.
Usage: test_confedit_telnet.py KESTROVE_EXE"""

import hashlib
import os
import stat
import subprocess
import tomllib

from e2e_common import (add_user, bbs_folder, check, end_server, env, EXE, finish, free_port, require, start_server,
                        TmuxCallers, wait_activity, wait_listening)

require("tmux", "telnet")

MAIN = ('# Harbour Light settings\n[bbs]\nname = "Harbour Light"   # the board\'s name\nsysop = "Keeper"\n'
        'logon = ["screen:welcome"]\nmain_prompt = "@BBS@ main: "\n\n[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n')
DOORS = ('[[section]]\ncode = "SYSOP"\nname = "Sysop tools"\n\n'
         '[[section.door]]\ncode = "CONFIG"\nname = "Settings"\nkind = "builtin"\nbuiltin = "config"\n')
AREAS = ('[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n\n'
         '[[group.area]]\ncode = "CHAT"\nname = "Chatter"\n')


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def save_row(t, row):
    """From the top menu: the Save row (the list scrolled to its end) reads
    `row`; Enter on it."""
    t.keys("op", "End")
    t.wait_text("op", row, "the save row: " + row)
    t.keys("op", "Up", "Enter")


def main():
    port = free_port()
    home = bbs_folder("kestrove-e2e-confedit-", MAIN % port)
    with open(os.path.join(home, "doors.toml"), "w") as f:
        f.write(DOORS)
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write(AREAS)
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", environ=quiet)
    add_user(home, "Walker", level="50", environ=quiet)
    old_main = read(os.path.join(home, "kestrove.toml"))
    server = start_server(home, quiet, cwd=home)
    t = TmuxCallers("confedit")
    try:
        check(wait_listening(port), "listening")
        check(t.log_on("op", port, "Keeper"), "the sysop reaches the main menu")
        t.text("op", "x")
        t.wait_text("op", "Settings", "the door list")
        t.text("op", "1")
        t.wait_for("op", lambda r: any("Kestrove Configuration \u2502 Harbour Light" in x for x in r) and
                   any("BBS settings" in x for x in r), "the configuration editor")

        # BBS settings, BBS name.
        t.keys("op", "Enter")
        t.wait_text("op", "BBS name", "the BBS settings form")
        t.keys("op", "Enter")
        t.keys("op", "C-u")
        t.text("op", "Beacon Point")
        t.keys("op", "Enter")
        t.wait_text("op", "Beacon Point", "the new name in the form")
        t.keys("op", "Escape")
        save_row(t, "Save changes (1 files changed)")
        t.wait_text("op", "Saved kestrove.toml (old copies in", "the saved message")
        t.keys("op", "Enter")

        backups = os.path.join(home, "data", "config-backup")
        names = os.listdir(backups)
        check(len(names) == 1 and names[0].startswith("kestrove.toml."), "one backup: %r" % names)
        check(read(os.path.join(backups, names[0])) == old_main, "the backup is the old file byte for byte")
        new_main = read(os.path.join(home, "kestrove.toml"))
        old_lines, new_lines = old_main.split(b"\n"), new_main.split(b"\n")
        differ = [(a, b) for a, b in zip(old_lines, new_lines) if a != b]
        check(len(old_lines) == len(new_lines) and
              differ == [(b'name = "Harbour Light"   # the board\'s name', b'name = "Beacon Point"   # the board\'s name')],
              "one line differs, its comment kept: %r" % differ)
        check(tomllib.loads(new_main.decode())["bbs"]["name"] == "Beacon Point", "tomllib reads the new file")
        log = wait_activity(home, "Configuration: saved kestrove.toml")
        check("Configuration: saved kestrove.toml" in log, "the save is logged: %r" % log)

        # The next caller's prompt has the new name.
        t.dial("caller", port)
        t.wait_text("caller", "Login:")
        t.text("caller", "Walker")
        t.keys("caller", "Enter")
        t.wait_text("caller", "Password:")
        t.text("caller", "secret99")
        t.keys("caller", "Enter")
        t.wait_text("caller", "Beacon Point main:", "the new name in the caller's main prompt")
        t.hang_up("caller")

        # Nodes (row 6 of the form) takes effect after a restart.
        t.keys("op", "Home", "Enter")
        t.wait_text("op", "Nodes *", "the restart mark")
        for _ in range(5):
            t.keys("op", "Down")
        t.keys("op", "Enter", "C-u")
        t.text("op", "5")
        t.keys("op", "Enter", "Escape")
        save_row(t, "Save changes (1 files changed)")
        t.wait_text("op", "These take effect after a restart: Nodes.", "the restart line")
        t.keys("op", "Enter")

        # A repeated area code: Message areas (row 16), the group, its areas,
        # the second area's code.
        areas_sum = sha256(os.path.join(home, "areas.toml"))
        t.keys("op", "Home")
        for _ in range(15):
            t.keys("op", "Down")
        t.keys("op", "Enter")
        t.wait_text("op", "Message groups", "the groups")
        t.keys("op", "Enter")
        t.wait_text("op", "Group Local", "the group's form")
        for _ in range(4):
            t.keys("op", "Down")
        t.keys("op", "Enter")
        t.wait_text("op", "CHAT", "the group's areas")
        t.keys("op", "Down", "Enter")
        t.wait_text("op", "Area CHAT", "the area's form")
        t.keys("op", "Enter", "C-u")
        t.text("op", "general")
        t.keys("op", "Enter")
        t.wait_for("op", lambda r: not any("Area CHAT" in x for x in r) or any("GENERAL" in x for x in r),
                   "the new code")
        t.keys("op", "Escape", "Escape", "Escape", "Escape")
        save_row(t, "Save changes (1 files changed)")
        t.wait_text("op", "Not saved. Fix these first:", "the refusal")
        t.wait_text("op", "message area code GENERAL is used twice", "the problem")
        t.keys("op", "Enter")
        check(sha256(os.path.join(home, "areas.toml")) == areas_sum, "areas.toml is unchanged")
        t.keys("op", "End", "Enter")
        t.wait_text("op", "Forget all changes since the last save?")
        t.text("op", "y")
        t.wait_text("op", "FidoNet / echomail (not set up)")

        # A new ftn.toml: FidoNet (row 19), yes; a network, a link, an echo area.
        t.keys("op", "Home")
        for _ in range(18):
            t.keys("op", "Down")
        t.keys("op", "Enter")
        t.wait_text("op", "FidoNet isn't set up. Start a new ftn.toml?")
        t.text("op", "y")
        t.wait_text("op", "Networks and our addresses", "the FidoNet menu")
        t.keys("op", "Down", "Enter")
        t.wait_text("op", "(none: press Insert to add)", "the empty network list")
        t.keys("op", "IC")
        t.wait_text("op", "Name:", "the network's name")
        t.text("op", "fsxnet")
        t.keys("op", "Enter")
        t.wait_text("op", "Our address:", "the network's address")
        t.text("op", "21:4/158")
        t.keys("op", "Enter")
        t.wait_text("op", "New network", "the new network's form")
        t.keys("op", "Escape", "Escape")
        t.wait_text("op", "Links (uplinks), passwords, polling")
        t.keys("op", "Down", "Enter")
        t.wait_text("op", "Links (uplinks and downlinks)", "the link list")
        t.keys("op", "IC")
        t.wait_text("op", "fsxnet", "the network pick")
        t.keys("op", "Enter")
        t.wait_text("op", "Address:", "the link's address")
        t.text("op", "21:4/100")
        t.keys("op", "Enter")
        t.wait_text("op", "New link", "the new link's form")
        t.keys("op", "Escape", "Escape")
        t.wait_text("op", "Echo areas")
        t.keys("op", "Down", "Enter")
        t.wait_text("op", "Tag                      Network    Area", "the echo areas")
        t.keys("op", "IC")
        t.wait_text("op", "Echo tag:", "the tag question")
        t.text("op", "FSX_GEN")
        t.keys("op", "Enter")
        t.wait_text("op", "Make a new message area")
        t.keys("op", "Enter")
        t.wait_text("op", "In which group")
        t.keys("op", "Enter")
        t.wait_text("op", "Echo area FSX_GEN", "the echo area's form")
        t.keys("op", "Escape", "Escape", "Escape")
        save_row(t, "Save changes (2 files changed)")
        t.wait_text("op", "Saved areas.toml, ftn.toml (old copies in", "the network files saved")
        t.keys("op", "Enter")
        ftn = os.path.join(home, "ftn.toml")
        check(stat.S_IMODE(os.stat(ftn).st_mode) == 0o600, "ftn.toml is 0600: %o" % os.stat(ftn).st_mode)
        with open(ftn) as f:
            text = f.read()
        check(text.startswith("# FidoNet-style networking (made by Configuration).\n\nsystem_name = \"Beacon Point\"\n"),
              "the new ftn.toml's head: %r" % text[:120])
        p = subprocess.run([EXE, "check", "-d", home], capture_output=True, text=True, timeout=60, env=quiet)
        problems = [line for line in p.stdout.splitlines() if line.startswith("Problem: ")]
        check(p.returncode == 0 and problems == [], "kestrove check passes: %r %r" % (p.stdout, p.stderr))

        # Leaving: the sysop is back at the door list.
        t.keys("op", "Escape")
        t.wait_text("op", "Which or Quit:", "back at the door list")
    finally:
        t.close()
        end_server(server)


if __name__ == "__main__":
    main()
    finish()
