#!/usr/bin/env python3
"""The lock-out against guesses sent all at once, on a running `kestrove run`,
from addresses that are not the machine's loopback: 60 sysop passwords at
once on POST /admin/login from one forwarded address (59 wrong, the right one
among them) and 10 FTP sessions at once from this machine's own non-loopback
address test at most max_login_failures (5) passwords before the block, and
the right password is refused afterwards (with the block made permanent, so
the ip.can write of a web log-in stays off the loops); a telnet call opened before the
block is refused at its next try.
Usage: test_login_lockout.py KESTROVE_EXE"""

import ftplib
import os
import socket
import threading
import urllib.error
import urllib.parse
import urllib.request

import pexpect

import e2e_common
from e2e_common import (activity_log, add_user, bbs_folder, check, end_server, expect_answering, finish, free_port,
                        require, start_server, wait_listening)

require("telnet")

LIMIT = 5
FORWARDED = "198.51.100.7"


def own_address():
    """An address of this machine that is not loopback, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.123", 9))
            ip = s.getsockname()[0]
        if ip.startswith("127.") or ip == "0.0.0.0":
            return None
        with socket.socket() as s:
            s.bind((ip, 0))
        return ip
    except OSError:
        return None


def at_once(jobs):
    """Runs the jobs on threads that start together; their results in order."""
    out = [None] * len(jobs)
    gate = threading.Barrier(len(jobs))

    def run(i):
        gate.wait()
        try:
            out[i] = jobs[i]()
        except Exception as e:  # a refused or reset connection is an answer too
            out[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return out


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def sysop_post(wport, password):
    """POST /admin/login through the trusted proxy's forwarded address: the
    status and whether a sysop cookie came back."""
    base = "http://127.0.0.1:%d" % wport
    data = urllib.parse.urlencode({"alias": "Sysop", "password": password}).encode()
    req = urllib.request.Request(base + "/admin/login", data=data,
                                 headers={"Origin": base, "X-Forwarded-For": FORWARDED})
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(req, timeout=60) as r:
            return r.status, "ks_session=" in (r.headers.get("Set-Cookie") or "")
    except urllib.error.HTTPError as e:
        return e.code, "ks_session=" in (e.headers.get("Set-Cookie") or "")


def ftp_tries(own, fport, passwords):
    """One FTP session trying the passwords in turn; the last reply."""
    f = ftplib.FTP()
    try:
        f.connect(own, fport, timeout=60)
    except (ftplib.error_temp, EOFError, ConnectionError) as e:
        # A blocked address may be turned away before the greeting.
        return "refused at connect: %s" % e
    last = ""
    try:
        for pw in passwords:
            try:
                last = f.login("Sysop", pw)
                return last
            except ftplib.error_perm as e:
                last = str(e)
            except (ftplib.error_temp, EOFError, ConnectionError) as e:
                return str(e)
    finally:
        f.close()
    return last


def web_burst(home, wport):
    passwords = ["wrong-%d" % i for i in range(59)]
    passwords.insert(31, "secret99")
    answers = at_once([lambda pw=pw: sysop_post(wport, pw) for pw in passwords])
    check(all(not isinstance(a, Exception) for a in answers), "every sysop log-in is answered: %r" %
          [a for a in answers if isinstance(a, Exception)][:3])
    check(not [a for a in answers if isinstance(a, tuple) and a[0] >= 500], "no sysop log-in fails with an error")
    log = activity_log(home)
    failed = [l for l in log if l == "web: failed sysop login as Sysop from %s" % FORWARDED]
    passed = sum(1 for a in answers if isinstance(a, tuple) and a[1])
    check(len(failed) <= LIMIT, "at most %d sysop passwords are tested before the block: %d failed" %
          (LIMIT, len(failed)))
    check(("%s blocked after too many failed logins" % FORWARDED) in log, "the forwarded address is blocked")
    # Once blocked, the right password is refused untested (403: the block
    # is on the ip list for good).
    status, cookie = sysop_post(wport, "secret99")
    check(status == 403 and not cookie, "the right sysop password is refused once blocked (%s)" % status)
    check(len([l for l in activity_log(home) if l.startswith("web: failed sysop login")]) == len(failed),
          "the refused right password is not tested")
    return len(failed) + passed


def telnet_at_login(own, tport):
    c = pexpect.spawn("telnet", [own, str(tport)], env=dict(os.environ, TERM="xterm"), timeout=30)
    expect_answering(c, b"Login: ", "the telnet call opened before the block reaches Login:")
    return c


def ftp_burst(home, own, fport):
    answers = at_once([lambda i=i: ftp_tries(own, fport, ["bad-%d-%d" % (i, j) for j in range(3)])
                       for i in range(10)])
    check(all(not isinstance(a, Exception) for a in answers), "every FTP session is answered: %r" %
          [a for a in answers if isinstance(a, Exception)][:3])
    log = activity_log(home)
    failed = [l for l in log if l == "ftp: failed login as Sysop from %s" % own]
    check(len(failed) <= LIMIT, "at most %d FTP passwords are tested before the block: %d" % (LIMIT, len(failed)))
    check(("%s blocked after too many failed logins" % own) in log, "the FTP address is blocked")
    # The right password from the blocked address is refused.
    reply = ftp_tries(own, fport, ["secret99"])
    check(not reply.startswith("230"), "the right FTP password is refused once blocked: %r" % reply)
    return len(failed)


def main():
    own = own_address()
    if own is None:
        print("skipped: this machine has no address but loopback to call from")
        raise SystemExit(e2e_common.SKIP)
    tport, wport, fport = free_port(), free_port(), free_port()
    # The web's shares of one address are lifted: 60 posts at once from one
    # address are the point here, and only the lock-out may turn them away.
    home = bbs_folder("kestrove-e2e-lockout-",
                      '[bbs]\nname = "Harbour Light"\n'
                      '[servers]\ntelnet = "0.0.0.0:%d"\nrlogin = ""\nssh = ""\nweb = "127.0.0.1:%d"\n'
                      'ftp = "0.0.0.0:%d"\ntrusted_proxies = ["127.0.0.1"]\n'
                      'web_connections_per_address = 0\nweb_sending_per_address = 0\n'
                      '[ftp]\npassive_port_min = 0\nsessions_per_address = 0\n'
                      '[gazette]\nenabled = false\n'
                      '[security]\nmax_login_failures = %d\nblock_permanently = true\nmax_connects_per_minute = 0\nlookup_hosts = false\n'
                      % (tport, wport, fport, LIMIT))
    add_user(home, "Sysop", "99")
    server = start_server(home)
    try:
        check(wait_listening(tport) and wait_listening(wport) and wait_listening(fport), "listening")
        tested = web_burst(home, wport)
        print("web: %d sysop passwords tested of 60 sent at once" % tested)
        call = telnet_at_login(own, tport)
        tested = ftp_burst(home, own, fport)
        print("ftp: %d passwords tested of 30 in 10 sessions at once" % tested)
        # The call opened before the block tries the right password: refused untested.
        call.send(b"Sysop\r")
        call.expect_exact(b"Password: ")
        call.send(b"secret99\r")
        i = call.expect([pexpect.EOF, b"logged on", pexpect.TIMEOUT], timeout=30)
        check(i == 0, "the open telnet call is ended at its next try (%r)" % call.before[-200:])
        check(not [l for l in activity_log(home) if l.startswith("Sysop logged on")],
              "the open telnet call never logs on")
    finally:
        end_server(server)
    finish()


if __name__ == "__main__":
    main()
