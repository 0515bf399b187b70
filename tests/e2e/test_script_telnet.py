#!/usr/bin/env python3
"""Callers on Debian's telnet client meet main.rhai in place of the built-in
main menu of a running `kestrove run`: the script greets them with their
user fields, writes the activity log, reports a broken script it runs and
logs off through run("logoff"). A caller who hangs up while a script loops
without calling anything gets the node freed all the same.
Usage: test_script_telnet.py KESTROVE_EXE"""

import os

import pexpect

from e2e_common import (add_user, bbs_folder, check, expect_answering, finish, free_port, require, start_server,
                        stop_server, telnet_utf8, wait_activity, wait_listening_line)

require("telnet")


MAIN = r"""
log("started");
loop {
    cls();
    println(`Script lobby for ${user("alias")} on node ${user("node")}`);
    print("Choice (B broken, S spin, O log off): ");
    let k = getkey();
    println(k);
    if k == "B" {
        run("menu:broken");
    } else if k == "S" {
        run("menu:spin");
    } else if k == "O" {
        if yes_no("Log off now", true) {
            run("logoff");
            break;
        }
    }
}
"""


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-script-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    menus = os.path.join(d, "menus")
    os.makedirs(menus)
    for name, text in (("main", MAIN), ("broken", "let = 3;\n"), ("spin", 'log("spinning");\nloop { }\n')):
        with open(os.path.join(menus, name + ".rhai"), "w") as f:
            f.write(text)
    add_user(d, "Walker")
    return d


def log_on(port):
    child = telnet_utf8(port)
    ok = expect_answering(child, rb"Login: ", "the login prompt") is not None
    if ok:
        child.send(b"Walker\r")
        ok = expect_answering(child, rb"Password: ", "the password prompt") is not None
    if ok:
        child.send(b"secret99\r")
        ok = expect_answering(child, rb"Script lobby for Walker on node 1",
                              "main.rhai after the logon") is not None
    return child, ok


def wait_for_logoffs(d, n):
    return wait_activity(d, "Walker logged off", n)


def first_call(port):
    child, ok = log_on(port)
    try:
        if not ok:
            return
        expect_answering(child, rb"Choice \(B broken", "the script's prompt")
        child.send(b"b")
        expect_answering(child, rb"The broken menu has a problem: Syntax error",
                         "the broken script's notice")
        expect_answering(child, rb"Script lobby for Walker",
                         "the lobby again after the broken script")
        child.send(b"o")
        expect_answering(child, rb"Log off now", "the script's log-off question")
        child.send(b"y")
        expect_answering(child, rb"Thank you for calling Harbour Light\.", "the log-off screen")
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)


def spinning_call(port, d):
    child, ok = log_on(port)
    try:
        if not ok:
            return
        expect_answering(child, rb"Choice \(B broken", "the script's prompt")
        child.send(b"s")
        expect_answering(child, rb"S\r\n", "the key echoed before the spinning script starts")
        check("menu spin: spinning" in wait_activity(d, "menu spin: spinning"), "the spinning script runs")
    finally:
        # Hang up while the script computes.
        child.close(force=True)


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    try:
        first_call(port)
        texts = wait_for_logoffs(d, 1)
        check("menu main: started" in texts, "the script's log line: %r" % texts)
        check("Walker logged off" in texts, "the call ended: %r" % texts)

        spinning_call(port, d)
        texts = wait_for_logoffs(d, 2)
        check(texts.count("Walker logged off") == 2,
              "the spinning script lets go of the node after the hang-up: %r" % texts)

        # The node is free again for the next caller.
        child, ok = log_on(port)
        child.close(force=True)
    finally:
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
