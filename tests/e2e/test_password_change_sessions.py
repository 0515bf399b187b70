#!/usr/bin/env python3
"""A password changed with `kestrove user passwd` in another process while
the running server holds a web session and a telnet call of the account:
the next page of the web session is the log-in form, a call ends at its
next menu key with a line saying why, a call that types nothing ends as it
waits, and the new password logs in.
Usage: test_password_change_sessions.py KESTROVE_EXE"""

import http.client
import subprocess
import urllib.parse

import pexpect

from e2e_common import (EXE, add_user, bbs_folder, check, env, expect_answering, finish, free_port, require,
                        telnet_utf8, wait_listening)

CHANGED = rb"The password of this account has been changed, so this call ends\. Call again with the new one\."


def request(port, method, path, cookie="", fields=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Origin": "http://127.0.0.1:%d" % port}
    if cookie:
        headers["Cookie"] = cookie
    body = None
    if fields is not None:
        body = urllib.parse.urlencode(fields)
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    c.request(method, path, body, headers)
    r = c.getresponse()
    page = r.read().decode("utf-8", "replace")
    c.close()
    return r, page


def web_log_in(port, password):
    r, _ = request(port, "POST", "/bbs/login", fields={"alias": "Walker", "password": password})
    cookie = (r.getheader("Set-Cookie") or "").split(";")[0]
    check(r.status == 303 and cookie.startswith("ks_member="), "Walker logs in on the web (%d)" % r.status)
    return cookie


def web_session_on(port, cookie):
    r, page = request(port, "GET", "/bbs/mail", cookie)
    return r.status == 200 and "<title>Log in" not in page


def passwd(home, password):
    """`kestrove user passwd` for Walker, in a process of its own."""
    p = subprocess.run([EXE, "user", "passwd", "Walker", "-d", home], input=password + "\n",
                       capture_output=True, text=True, timeout=60)
    check(p.returncode == 0 and "Password set for Walker." in p.stdout,
          "user passwd in another process: %s %s" % (p.stdout, p.stderr))


def telnet_to_menu(port, password):
    """A telnet call of Walker's, logged on and past the log-on steps."""
    child = telnet_utf8(port)
    expect_answering(child, rb"Login: ", "the login prompt")
    child.send(b"Walker\r")
    expect_answering(child, rb"Password: ", "the password prompt")
    child.send(password.encode() + b"\r")
    # Past the logon steps' pauses and questions to the main menu.
    for _ in range(10):
        got = expect_answering(child, rb"Main menu|Hit a key\]|new messages\? |to the wall\? ", "the main menu")
        if got is None or child.after == b"Main menu":
            break
        child.send(b" " if child.after.endswith(b"Hit a key]") else b"n")
    return child


def main():
    require("telnet")
    web, telnet = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-passwd-",
                      '[bbs]\nname = "Harbour Light"\nlogon = []\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nrlogin = ""\nweb = "127.0.0.1:%d"\n'
                      % (telnet, web))
    add_user(home, "Walker")
    server = subprocess.Popen([EXE, "run", "-d", home], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=env(NO_COLOR="1"))
    child = idle = None
    try:
        check(wait_listening(web) and wait_listening(telnet), "the web site and telnet listen")
        cookie = web_log_in(web, "secret99")
        check(web_session_on(web, cookie), "the web session shows the mail page")

        child = telnet_to_menu(telnet, "secret99")

        passwd(home, "newpass99")

        check(not web_session_on(web, cookie), "the old web session is sent to the log-in form")
        child.send(b"?")
        expect_answering(child, CHANGED, "the call is told why it ends")
        child.expect(pexpect.EOF, timeout=30)
        child = None
        # A call that types nothing is ended as it waits, within the check's
        # period (30 s).
        idle = telnet_to_menu(telnet, "newpass99")
        passwd(home, "newpass98")
        expect_answering(idle, CHANGED, "the call that types nothing is told why it ends", timeout=90)
        idle.expect(pexpect.EOF, timeout=30)
        idle = None
        passwd(home, "newpass99")

        fresh = web_log_in(web, "newpass99")
        check(web_session_on(web, fresh), "the new password's session shows the mail page")
        r, page = request(web, "POST", "/bbs/login", fields={"alias": "Walker", "password": "secret99"})
        check("Unknown name or wrong password." in page, "the old password no longer logs in (%d)" % r.status)
    finally:
        for c in (child, idle):
            if c is not None:
                c.close(force=True)
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
    finish()


if __name__ == "__main__":
    main()
