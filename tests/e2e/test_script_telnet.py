#!/usr/bin/env python3
"""Callers on Debian's telnet client meet main.rhai in place of the built-in
main menu of a running `kestrove run`: the script greets them with their
user fields, writes the activity log, reports a broken script it runs and
logs off through run("logoff"). A caller who hangs up while a script loops
without calling anything gets the node freed all the same.
Usage: test_script_telnet.py KESTROVE_EXE"""

import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

import pexpect

EXE = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    d = tempfile.mkdtemp(prefix="kestrove-e2e-script-")
    with open(os.path.join(d, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    menus = os.path.join(d, "menus")
    os.makedirs(menus)
    for name, text in (("main", MAIN), ("broken", "let = 3;\n"), ("spin", "loop { }\n")):
        with open(os.path.join(menus, name + ".rhai"), "w") as f:
            f.write(text)
    add = subprocess.run([EXE, "user", "add", "Walker", "50", "-d", d], input="secret99\n",
                         capture_output=True, text=True, timeout=60)
    check(add.returncode == 0, "user add: %s %s" % (add.stdout, add.stderr))
    return d


def start_server(d):
    env = dict(os.environ, NO_COLOR="1")
    p = subprocess.Popen([EXE, "run", "-d", d], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=env)
    end = time.monotonic() + 10
    seen = b""
    while time.monotonic() < end and b"listening on" not in seen:
        line = p.stdout.readline()
        if not line:
            break
        seen += line
    check(b"listening on" in seen, "the telnet listener starts: %r" % seen)
    return p


PROBE = re.compile(rb"\x1b\[6n")


def expect(child, pattern, what, timeout=10):
    """Waits for pattern, answering cursor-position requests on the way."""
    reports = 0
    while True:
        i = child.expect([PROBE, pattern, pexpect.EOF, pexpect.TIMEOUT], timeout=timeout)
        if i == 0:
            reports += 1
            child.send(b"\x1b[24;80R" if reports == 1 else b"\x1b[24;1R")
            continue
        check(i == 1, "%s (got %r)" % (what, child.before[-300:]))
        return i == 1


def log_on(port):
    child = pexpect.spawn("telnet", ["127.0.0.1", str(port)], env=dict(os.environ, TERM="xterm"),
                          timeout=10)
    ok = expect(child, rb"Login: ", "the login prompt")
    if ok:
        child.send(b"Walker\r")
        ok = expect(child, rb"Password: ", "the password prompt")
    if ok:
        child.send(b"secret99\r")
        ok = expect(child, rb"Script lobby for Walker on node 1", "main.rhai after the logon")
    return child, ok


def activity(d):
    with sqlite3.connect(os.path.join(d, "data", "kestrove.db")) as db:
        return [r[0] for r in db.execute("SELECT text FROM log ORDER BY id")]


def wait_for_logoffs(d, n):
    texts = []
    for _ in range(100):
        texts = activity(d)
        if texts.count("Walker logged off") >= n:
            break
        time.sleep(0.1)
    return texts


def first_call(port):
    child, ok = log_on(port)
    try:
        if not ok:
            return
        expect(child, rb"Choice \(B broken", "the script's prompt")
        child.send(b"b")
        expect(child, rb"The broken menu has a problem: Syntax error", "the broken script's notice")
        expect(child, rb"Script lobby for Walker", "the lobby again after the broken script")
        child.send(b"o")
        expect(child, rb"Log off now", "the script's log-off question")
        child.send(b"y")
        expect(child, rb"Thank you for calling Harbour Light\.", "the log-off screen")
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)


def spinning_call(port):
    child, ok = log_on(port)
    try:
        if not ok:
            return
        expect(child, rb"Choice \(B broken", "the script's prompt")
        child.send(b"s")
        expect(child, rb"S\r\n", "the key echoed before the spinning script starts")
        time.sleep(0.5)
    finally:
        # Hang up while the script computes.
        child.close(force=True)


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    try:
        first_call(port)
        texts = wait_for_logoffs(d, 1)
        check("menu main: started" in texts, "the script's log line: %r" % texts)
        check("Walker logged off" in texts, "the call ended: %r" % texts)

        spinning_call(port)
        texts = wait_for_logoffs(d, 2)
        check(texts.count("Walker logged off") == 2,
              "the spinning script lets go of the node after the hang-up: %r" % texts)

        # The node is free again for the next caller.
        child, ok = log_on(port)
        child.close(force=True)
    finally:
        server.send_signal(signal.SIGINT)
        try:
            rc = server.wait(timeout=10)
            check(rc == 0, "the server stops cleanly (%s)" % rc)
        except subprocess.TimeoutExpired:
            server.kill()
            check(False, "the server stops on SIGINT")
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
