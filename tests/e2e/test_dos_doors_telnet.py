#!/usr/bin/env python3
"""A caller on Debian's telnet client runs DOS doors of a running `kestrove
run` in the real DOSBox, headless: a small DOS door (assembled by the build)
that greets the caller, shows its command tail and the first line of
D:\\DOOR.SYS, echoes the keys of one line and exits. Once through the FOSSIL
driver that `kestrove init` writes into dos/ (loaded by the autoexec), once
straight on the emulated UART, and once a door that prints a burst of
lines and exits at once, whose every byte must still reach the caller. The
caller's alias holds | > < and %, which must reach the door as text, never
change the DOS command. Then the caller
hangs up inside the door: DOSBox gets its grace time and is stopped.
Usage: test_dos_doors_telnet.py KESTROVE_EXE"""

import os
import shutil
import subprocess
import time

import pexpect

import e2e_common
from e2e_common import (add_user, bbs_folder, check, end_server, env, EXE, expect_answering, finish, free_port,
                        require, start_server, telnet_utf8, wait_activity, wait_listening_line)

require("telnet", "dosbox")

ALIAS = "Ra|n>b<o%w"
# What TESTDOOR Q sends before it exits.
BURST = b"".join(b"Burst line %d: the quick brown fox jumps over the lazy dog 0123456789\r\n" % i
                 for i in range(1, 9)) + b"End of the burst.\r\n"


def make_bbs(port):
    # No program in [dosbox]: the built-in default (a Windows path) is not
    # there, so the server finds DOSBox on the PATH.
    d = bbs_folder("kestrove-e2e-dos-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n'
                   '[dosbox]\ncycles = "max"\nconnect_timeout = 60\nhangup_grace_secs = 1\n' % port)
    # The FOSSIL driver as `init` writes it (a folder of its own, so that
    # this one keeps the built-in menus).
    fresh = e2e_common.temp_folder("kestrove-e2e-dos-init-")
    p = subprocess.run([EXE, "init", fresh], capture_output=True, text=True, timeout=60)
    check(p.returncode == 0, "init: %s %s" % (p.stdout, p.stderr))
    os.makedirs(os.path.join(d, "dos"))
    shutil.copy(os.path.join(fresh, "dos", "TFOSSIL.COM"), os.path.join(d, "dos", "TFOSSIL.COM"))
    shutil.rmtree(fresh)
    game = os.path.join(d, "xtrn", "dosgame")
    os.makedirs(game)
    shutil.copy(os.environ["KESTROVE_TESTDOOR"], os.path.join(game, "TESTDOOR.COM"))
    with open(os.path.join(d, "doors.toml"), "w") as f:
        f.write('[[section]]\ncode = "DOS"\nname = "DOS games"\n\n'
                '[[section.door]]\ncode = "FOSSIL"\nname = "Fossil Door"\nkind = "dos"\n'
                'dir = "dosgame"\ncommand = "testdoor.com F %a on %#"\nfossil = true\n\n'
                '[[section.door]]\ncode = "UART"\nname = "Uart Door"\nkind = "dos"\n'
                'dir = "dosgame"\ncommand = "testdoor.com D"\n\n'
                '[[section.door]]\ncode = "BURST"\nname = "Burst Door"\nkind = "dos"\n'
                'dir = "dosgame"\ncommand = "testdoor.com Q"\nfossil = true\n')
    add_user(d, ALIAS)
    return d


def log_on(port):
    child = telnet_utf8(port)
    if expect_answering(child, rb"Login: ", "the login prompt") is None:
        return child, False
    child.send(ALIAS.encode() + b"\r")
    if expect_answering(child, rb"Password: ", "the password prompt") is None:
        return child, False
    child.send(b"secret99\r")
    for _ in range(5):
        got = expect_answering(child, rb"Main menu|\[Hit a key\]", "the main menu")
        if got is None:
            return child, False
        if child.after != b"[Hit a key]":
            break
        child.send(b" ")
    child.send(b"x")
    if expect_answering(child, rb"Uart Door", "the door list") is None:
        return child, False
    expect_answering(child, rb"uit", "the list's prompt")
    return child, True


def dosbox_processes(conf):
    """The live processes whose command line names this configuration."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if conf.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def call(port):
    child, ok = log_on(port)
    try:
        if not ok:
            return
        child.send(b"1")
        got = expect_answering(child, rb"Type a line: ", "the FOSSIL door's prompt", timeout=60)
        if got is None:
            return
        check(b"Kestrove DOS test door, FOSSIL" in got, "the FOSSIL door's banner: %r" % got)
        check(b'Args: [Ra"|"n">"b"<"o%w on 1]' in got, "the alias reached the door as text: %r" % got)
        check(b"Drop file: COM1:" in got, "DOOR.SYS in D:\\ names COM1: %r" % got)
        check(b"Carrier: yes" in got, "the driver reports carrier: %r" % got)
        child.send(b"hello dos\r")
        expect_answering(child, rb"hello dos", "the FOSSIL door echoes the keys")
        expect_answering(child, rb"You typed: hello dos", "the FOSSIL door read the line")
        expect_answering(child, rb"Bye from the DOS door", "the FOSSIL door's last line")
        expect_answering(child, rb"uit", "the list again after the FOSSIL door", timeout=60)
        # A door that prints and exits at once: every byte reaches the caller.
        child.send(b"3")
        got = expect_answering(child, rb"uit", "the list again after the burst door", timeout=60)
        check(got is not None and BURST in got, "the burst door's whole output: %r" % (got or b"")[-800:])
        child.send(b"2")
        got = expect_answering(child, rb"Type a line: ", "the UART door's prompt", timeout=60)
        if got is None:
            return
        check(b"Kestrove DOS test door, direct UART" in got, "the UART door's banner: %r" % got)
        child.send(b"abc\r")
        expect_answering(child, rb"You typed: abc", "the UART door read the line")
        expect_answering(child, rb"uit", "the list again after the UART door", timeout=60)
        child.send(b"q")
        expect_answering(child, rb"Main menu", "the main menu after the list")
        child.send(b"/o")
        expect_answering(child, rb"Thank you for calling Harbour Light\.", "the log-off screen")
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)


def hang_up_in_door(port, conf):
    child, ok = log_on(port)
    try:
        if not ok:
            return
        child.send(b"1")
        if expect_answering(child, rb"Type a line: ", "the FOSSIL door's prompt again", timeout=60) is None:
            return
        check(len(dosbox_processes(conf)) == 1, "DOSBox runs the door")
    finally:
        child.close(force=True)
    # The door waits for a key that never comes: DOSBox has its 5 seconds
    # after the hang-up, then it is stopped.
    end = time.monotonic() + 60
    while dosbox_processes(conf) and time.monotonic() < end:
        time.sleep(0.1)
    check(not dosbox_processes(conf), "no DOSBox is left after the hang-up")


def main():
    port = free_port()
    d = make_bbs(port)
    home = e2e_common.temp_folder("kestrove-e2e-dos-home-")
    # DOSBox writes its own settings under HOME on its first run.
    server = start_server(d, environ=env(NO_COLOR="1", HOME=home))
    wait_listening_line(server)
    conf = os.path.join(d, "nodes", "node1", "dosbox.conf")
    try:
        call(port)
        texts = wait_activity(d, ALIAS + " logged off")
        check(ALIAS + " ran Fossil Door" in texts, "the FOSSIL door in the activity log: %r" % texts)
        check(ALIAS + " ran Uart Door" in texts, "the UART door in the activity log: %r" % texts)
        check(ALIAS + " ran Burst Door" in texts, "the burst door in the activity log: %r" % texts)
        check(not any(t.startswith("door ") for t in texts), "no door failed: %r" % texts)
        with open(conf) as f:
            lines = f.read().split("\n")
        check("c:\\tfossil.com /C 1" not in lines, "the UART door loads no driver: %r" % lines)
        hang_up_in_door(port, conf)
    finally:
        out = end_server(server)
        shutil.rmtree(home, ignore_errors=True)
    check(b"node 1: stopping DOSBox (5s after the caller left)" in out,
          "the stop after the grace time is logged: %r" % out[-2000:])
    finish()


if __name__ == "__main__":
    main()
