#!/usr/bin/env python3
"""Strangers who hold a face full without logging on keep no caller out, on a
running `kestrove run`, from addresses that are not loopback (a network
namespace of the test's own): with every node held by callers idling at
Login:, a fresh caller on telnet, the web terminal and OpenSSH logs on; with
every SSH slot held by clients that sent their version line and nothing more,
OpenSSH logs on; with every FTP session held by clients that never log in,
ftplib logs in, while every stranger comes again as it logs on. Each time the
oldest stranger of the address holding the most makes room, never the fresh
caller, and the process log says so; a listed binkp link gets in past silent
callers too. A caller typing a key now and then
at Login: is let go when the log-on grace (from the connection) runs out.
Skipped where no network namespace can be made.
Usage: test_edge_admission.py KESTROVE_EXE"""

import os
import sys

from netns import in_namespace

OURS = "10.232.0.1"
# Strangers from .2 up, fresh callers from .100 up.
ADDRESSES = ["10.232.0.%d" % n for n in list(range(1, 41)) + list(range(100, 110))]


if __name__ == "__main__" and not os.environ.get("KESTROVE_E2E_NETNS"):
    rc = in_namespace(ADDRESSES)
    if rc is None:
        print("skipped: no network namespace can be made here")
        sys.exit(77)
    sys.exit(rc)

import ftplib  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
import socket  # noqa: E402
import struct  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import pexpect  # noqa: E402

from e2e_common import (add_user, bbs_folder, check, end_server, finish, free_port, require,  # noqa: E402
                        start_server)
from test_address_share import Conn  # noqa: E402

require("ssh")

NODES = 4
# The mailer's idle limit, and so its handshake's.
BINKP_IDLE = 8
GRACE = 10  # [security] logon_grace_secs
STRANGERS = iter(ADDRESSES[1:40])
FRESH = iter(ADDRESSES[40:])


class Log:
    """The server's process log, read as it comes."""

    def __init__(self, server):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(server,), daemon=True).start()

    def _read(self, server):
        for line in server.stdout:
            with self.lock:
                self.lines.append(line.decode("utf-8", "replace"))

    def count(self, text):
        with self.lock:
            return sum(text in line for line in self.lines)

    def count_re(self, pattern):
        with self.lock:
            return sum(bool(re.search(pattern, line.rstrip("\r\n"))) for line in self.lines)

    def wait(self, pred, limit=30.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if pred():
                return True
            time.sleep(0.05)
        return pred()


def wait_listening(port, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection((OURS, port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def nodes_let_go(log):
    """Every call that took a node has let it go."""
    return log.count_re(r"node \d+: off$") >= log.count_re(r"node \d+: \w+ connection from ")


def telnet_holder(port, source):
    """A stranger at Login: with half a name typed."""
    c = Conn("telnet", port, source, host=OURS)
    check(c.wait_for(b"Login: "), "a stranger from %s reaches Login: %r" % (source, c.seen[-200:]))
    c.send(b"Ca")
    check(c.wait_for(b"Ca"), "the half name is echoed")
    return c


def ssh_holder(port, source):
    """A client that sends its version line and then nothing."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(20)
    s.connect((OURS, port))
    s.sendall(b"SSH-2.0-x\r\n")
    check(s.recv(100).startswith(b"SSH-2.0-"), "a stranger from %s hears the version line" % source)
    return s


def ftp_holder(port, source):
    """A client that never logs in."""
    f = ftplib.FTP()
    f.connect(OURS, port, timeout=20, source_address=(source, 0))
    return f


def fresh_terminal(kind, port, source, name, meanwhile):
    c = Conn(kind, port, source, host=OURS)
    check(c.wait_for(b"Login: "), "%s: the fresh caller reaches Login: %r" % (kind, c.seen[-300:]))
    meanwhile()
    c.send(name.encode() + b"\r")
    check(c.wait_for(b"Password: "), "%s: the password prompt" % kind)
    c.send(b"secret99\r")
    check(c.wait_for(b"Logging on"), "%s: the fresh caller logs on: %r" % (kind, c.seen[-300:]))
    c.close()


def fresh_ssh(port, source, name, meanwhile):
    args = ["-p", str(port), "-b", source, "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-o", "BatchMode=no",
            "-F", "/dev/null", "-tt", "%s@%s" % (name, OURS)]
    c = pexpect.spawn("ssh", args, timeout=30, encoding="utf-8", codec_errors="replace", dimensions=(24, 80))
    try:
        i = c.expect([r"(?i)password:", pexpect.EOF])
        check(i == 0, "ssh: the fresh caller is asked for a password: %r" % c.before)
        meanwhile()
        c.sendline("secret99")
        while True:
            i = c.expect([r"\x1b\[6n", "Logging on", pexpect.EOF])
            if i == 0:
                c.send("\x1b[24;80R")
                continue
            check(i == 1, "ssh: the fresh caller logs on: %r" % c.before)
            break
    finally:
        c.close(force=True)


def fresh_ftp(port, source, name, meanwhile):
    f = ftplib.FTP()
    try:
        welcome = f.connect(OURS, port, timeout=20, source_address=(source, 0))
        check(welcome.startswith("220"), "ftp: the fresh caller is greeted: %r" % welcome)
        meanwhile()
        check(f.login(name, "secret99").startswith("230"), "ftp: the fresh caller logs in")
    finally:
        f.close()


M_NUL, M_ADR, M_PWD, M_OK, M_ERR, M_BSY = 0, 1, 2, 4, 7, 8


def binkp_command(c, text):
    payload = bytes([c]) + text.encode()
    return struct.pack(">H", len(payload) | 0x8000) + payload


def read_exact(s, n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        check(chunk, "the mailer keeps the session open: %r" % got)
        got += chunk
    return got


def fresh_link(port, source, meanwhile):
    """A listed link with its session password: the session is secure."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(20)
    s.connect((OURS, port))
    try:
        meanwhile()
        s.sendall(binkp_command(M_NUL, "SYS fresh") + binkp_command(M_ADR, "2:250/1@fidonet")
                  + binkp_command(M_PWD, "secret"))
        while True:
            (h,) = struct.unpack(">H", read_exact(s, 2))
            body = read_exact(s, h & 0x7FFF)
            if not (h & 0x8000 and body):
                continue
            check(body[0] not in (M_ERR, M_BSY), "binkp: the mailer takes the link: %r" % body)
            if body[0] == M_OK:
                check(body[1:] == b"secure", "binkp: the link's session is secure: %r" % body)
                return
    finally:
        s.close()


def drain(s):
    """What the mailer has sent meanwhile; empty once it has closed."""
    try:
        return s.recv(65536)
    except OSError:
        return b""


def binkp_holder(port, source):
    """A caller that connects and says nothing."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(20)
    s.connect((OURS, port))
    return s


def again(port, source, hello=b""):
    """A stranger's new connection, whether it is served or not."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(20)
    s.connect((OURS, port))
    if hello:
        s.sendall(hello)
    return s


def main():
    tport, wport, sport, fport, bport = free_port(), free_port(), free_port(), free_port(), free_port()
    home = bbs_folder("kestrove-e2e-edge-",
                      '[bbs]\nname = "Harbour Light"\nnodes = %d\n'
                      '[servers]\ntelnet = "%s:%d"\nweb = "%s:%d"\nssh = "%s:%d"\nftp = "%s:%d"\nrlogin = ""\n'
                      'web_terminal = true\n'
                      '[ftp]\nmax_sessions = 4\nsessions_per_address = 2\npassive_port_min = 0\n'
                      '[security]\nlogon_grace_secs = %d\nmake_room_after_secs = 0\nlookup_hosts = false\n'
                      '[gazette]\nenabled = false\n'
                      % (NODES, OURS, tport, OURS, wport, OURS, sport, OURS, fport, GRACE))
    k = os.path.join(home, "ftn")
    for sub in ("in", "secure", "outbound", "temp"):
        os.makedirs(os.path.join(k, sub))
    with open(os.path.join(home, "ftn.toml"), "w") as f:
        f.write(('system_name = "Kestrove edge"\nsysop = "Sysop"\norigin = "Kestrove edge"\n'
                 'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
                 'listen = "%s:%d"\ntimeout_secs = %d\n'
                 '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
                 '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\nhost = "%s:%d"\n'
                 'session_password = "secret"\npoll = false\n')
                % (k, k, k, k, OURS, bport, BINKP_IDLE, OURS, free_port()))
    # (what the strangers hold, how many addresses, connections each, the fresh caller's face)
    cases = [
        ("nodes", 2, 2, "telnet"),
        ("nodes", 2, 2, "web"),
        ("nodes", 2, 2, "ssh"),
        ("ssh", 16, 4, "ssh"),
        ("ftp", 2, 2, "ftp"),
        ("binkp", 2, 4, "binkp"),
    ]
    for i in range(len(cases)):
        add_user(home, "Fresh%d" % i)
    server = start_server(home)
    log = Log(server)
    try:
        check(all(wait_listening(p) for p in (tport, wport, sport, fport, bport)), "listening on every face")
        # The mailer has no cap of sessions to fill: nothing makes room there.
        made_room = {"nodes": "is hung up to make room", "ssh": "is closed to let", "ftp": "is closed to let",
                     "binkp": None}
        for n, (held, addresses, each, face) in enumerate(cases):
            what = "%d addresses x %d holding %s, a fresh %s caller" % (addresses, each, held, face)
            before = log.count(made_room[held]) if made_room[held] else 0
            holders = []
            stranger_addresses = []
            for _ in range(addresses):
                source = next(STRANGERS)
                stranger_addresses.append(source)
                for _ in range(each):
                    if held == "nodes":
                        holders.append(telnet_holder(tport, source))
                    elif held == "ssh":
                        holders.append(ssh_holder(sport, source))
                    elif held == "binkp":
                        holders.append(binkp_holder(bport, source))
                    else:
                        holders.append(ftp_holder(fport, source))
            port = {"nodes": tport, "ssh": sport, "ftp": fport, "binkp": bport}[held]
            hello = b"SSH-2.0-x\r\n" if held == "ssh" else b""

            def meanwhile():
                # While the fresh caller logs on, every stranger comes again.
                for a in stranger_addresses:
                    holders.append(again(port, a, hello))

            source = next(FRESH)
            if face == "ssh":
                fresh_ssh(sport, source, "Fresh%d" % n, meanwhile)
            elif face == "ftp":
                fresh_ftp(fport, source, "Fresh%d" % n, meanwhile)
            elif face == "binkp":
                fresh_link(bport, source, meanwhile)
            else:
                fresh_terminal(face, wport if face == "web" else tport, source, "Fresh%d" % n, meanwhile)
            if made_room[held]:
                check(log.count(made_room[held]) > before, "%s: the process log says room was made" % what)
            print("ok: %s logs on" % what)
            for h in holders:
                h.close()
            check(log.wait(lambda: nodes_let_go(log)), "%s: every node is let go afterwards" % what)

        # Keys do not put the log-on grace off.
        c = Conn("telnet", tport, next(FRESH), host=OURS)
        check(c.wait_for(b"Login: "), "the slow caller reaches Login:")
        start = time.monotonic()
        while not c.wait_for(b"did not log on in time", 2.0):
            check(time.monotonic() - start < GRACE + 20, "the slow caller is let go: %r" % c.seen[-200:])
            c.send(b"x")
        waited = time.monotonic() - start
        check(c.wait_closed(), "and closed")
        check(waited < GRACE + 5, "within the grace, not after an idle limit: %.1f s" % waited)
        check(log.count("did not log on within %d s; hung up" % GRACE) == 1, "the process log says why")

        # Frames put off the mailer's idle limit but not its handshake's,
        # which counts from the connection.
        said = "handshake not done within %d s of the connection" % BINKP_IDLE
        before = log.count(said)
        s = binkp_holder(bport, next(STRANGERS))
        start = time.monotonic()
        closed = False
        while not closed and time.monotonic() - start < BINKP_IDLE + 20:
            try:
                s.sendall(binkp_command(M_NUL, "SYS chatty"))
                r, _, _ = select.select([s], [], [], 1.0)
                closed = bool(r) and not drain(s)
            except OSError:
                closed = True
        s.close()
        check(closed, "binkp: a stranger sending a frame each second is let go at the handshake's end")
        check(log.wait(lambda: log.count(said) > before), "the process log says why")
    finally:
        end_server(server)
    finish()


if __name__ == "__main__":
    main()
