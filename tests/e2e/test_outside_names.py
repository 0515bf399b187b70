#!/usr/bin/env python3
"""A stranger's name with terminal codes in it against `kestrove run`: the
alias of a failed web log-in (sysop and member pages) holds a title change,
a screen clear, Ctrl-A colour codes and a CR LF before a forged line. The
sysop then reads the log over telnet (Debian's telnet client, the sysop
menu's log view) and on the web log page: no escape but the view's own
colours, no bell, no Ctrl-A, no forged line, the name as text.
Usage: test_outside_names.py KESTROVE_EXE"""

import os
import re
import urllib.error
import urllib.parse
import urllib.request

from e2e_common import (activity_log, add_user, bbs_folder, check, finish, free_port, require, start_server,
                        stop_server, SysopSite, telnet_cp437, wait_activity, wait_listening,
                        wait_listening_line)

require("telnet")

HOSTILE = "ghost\x1b]0;pwned\x07\x1b[2J\x01r\x01hRED\r\nFAKE LINE"
SHOWN = "ghost]0;pwnedREDFAKE LINE"
SYSOP_PROMPT = "E,Q]: "
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


def post_login(base, path):
    data = urllib.parse.urlencode({"alias": HOSTILE, "password": "wrong-pass1"}).encode()
    req = urllib.request.Request(base + path, data=data, headers={"Origin": base})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def view_faults(view):
    """What in the log view's bytes a terminal would act on, or a forged line."""
    faults = []
    rest = COLOUR.sub("", view)
    for ch in ("\x1b", "\x07", "\x01"):
        if ch in rest:
            faults.append("%r outside the view's colours" % ch)
    for line in rest.split("\r\n"):
        if line.startswith("FAKE LINE"):
            faults.append("a forged line")
    return faults


def main():
    tport, wport = free_port(), free_port()
    base = "http://127.0.0.1:%d" % wport
    d = bbs_folder("kestrove-e2e-outside-",
                   '[bbs]\nname = "Harbour Light"\nnodes = 3\nlogon = ["screen-nopause:none"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = "127.0.0.1:%d"\n' % (tport, wport))
    os.makedirs(os.path.join(d, "screens", "menu"))
    with open(os.path.join(d, "screens", "menu", "main.msg"), "wb") as f:
        f.write(b"Harbour main\r\n")
    add_user(d, "Keeper", level="99")
    server = start_server(d)
    wait_listening_line(server)
    # (The first listener to say so may be telnet's.)
    check(wait_listening(wport), "the web server listens")
    keeper = None
    try:
        check(post_login(base, "/admin/login") == 200, "the sysop log-in is refused")
        check(post_login(base, "/bbs/login") == 200, "the member log-in is refused")
        log = wait_activity(d, "web: failed login as %s from 127.0.0.1" % SHOWN, limit=10)
        check("web: failed sysop login as %s from 127.0.0.1" % SHOWN in log, "the sysop page's row: %r" % log[-5:])
        check("web: failed login as %s from 127.0.0.1" % SHOWN in log, "the member page's row: %r" % log[-5:])
        for row in activity_log(d):
            check(not re.search("[\x00-\x1f\x7f]", row), "no control byte in the row %r" % row)

        # The sysop's terminal log view.
        keeper = telnet_cp437(tport)
        keeper.send("Keeper\r")
        keeper.expect_exact("Password: ")
        keeper.send("secret99\r")
        keeper.expect_exact("Harbour main")
        keeper.send("!")
        keeper.expect_exact(SYSOP_PROMPT)
        keeper.send("l")
        keeper.expect_exact("[Hit a key]")
        view = keeper.before
        check(SHOWN in view, "the log view shows the name as text: %r" % view[-400:])
        faults = view_faults(view)
        check(not faults, "the log view sends nothing a terminal acts on: %s" % faults)
        keeper.send(" ")
        keeper.expect_exact(SYSOP_PROMPT)
        keeper.send("q")

        # The web log page.
        page = SysopSite(base, "Keeper", "secret99").get("/admin/log")
        check(not re.search("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", page), "no control byte in /admin/log")
        check("<td>web: failed sysop login as %s from 127.0.0.1</td>" % SHOWN in page, "the row on /admin/log")
    finally:
        if keeper is not None:
            keeper.close(force=True)
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
