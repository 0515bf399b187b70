#!/usr/bin/env python3
"""A running `kestrove run` under a small descriptor limit (set in the child
before it starts, soft and hard alike, so it cannot raise it): web clients
past the site's share of descriptors are closed at once and a caller still
logs on beside the rest; callers who take every descriptor make the telnet
listener fail its accepts, which it says once and survives, so that after
they hang up the next caller logs on.
Usage: test_descriptor_limits.py KESTROVE_EXE"""

import os
import re
import resource
import selectors
import socket
import subprocess
import threading
import time

from e2e_common import EXE, add_user, bbs_folder, check, end_server, env, finish, free_port, wait_listening

LIMIT = 160
WEB_CAP = LIMIT // 2
EMFILE_LINE = "telnet: accept: Too many open files"


class Log:
    """The server's log lines, read as they come."""

    def __init__(self, server):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(server,), daemon=True).start()

    def _read(self, server):
        for raw in server.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def matching(self, text):
        with self.cond:
            return [l for l in self.lines if text in l]

    def wait(self, text, limit=30.0):
        end = time.monotonic() + limit
        with self.cond:
            while not any(text in l for l in self.lines):
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return next(l for l in self.lines if text in l)


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def closed_by_server(socks, want, limit=30.0):
    """Waits until `want` of the sockets have been closed by the server;
    gives how many were."""
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    closed = 0
    end = time.monotonic() + limit
    while closed < want and time.monotonic() < end:
        for key, _ in sel.select(timeout=max(0.0, end - time.monotonic())):
            try:
                data = key.fileobj.recv(4096)
            except (ConnectionResetError, BlockingIOError):
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                closed += 1
    sel.close()
    return closed


def telnet_logs_on(port, what, dialled=None):
    """A telnet caller (a 24 x 80 CP437 terminal; one already dialled, or a
    new one) gets to "Login: " and logs on."""
    try:
        with dialled or socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            seen, probes = b"", 0
            steps = [(b"Login: ", b"Ada Quill\r\n"), (b"Password: ", b"secret99\r\n"), (b"Logging on to", None)]
            end = time.monotonic() + 30
            for want, answer in steps:
                while want not in seen:
                    if time.monotonic() > end:
                        raise AssertionError("never saw %r; last %r" % (want, seen[-200:]))
                    chunk = s.recv(65536)
                    if not chunk:
                        raise AssertionError("hung up before %r; last %r" % (want, seen[-200:]))
                    seen += chunk
                    # The size probe, then the byte-order mark's (shown: not UTF-8).
                    while probes < seen.count(b"\x1b[6n"):
                        s.sendall(b"\x1b[24;80R" if probes == 0 else b"\x1b[24;4R")
                        probes += 1
                seen = seen[seen.index(want) + len(want):]
                if answer:
                    s.sendall(answer)
        return True
    except (AssertionError, OSError) as e:
        check(False, "%s: %s" % (what, e))
        return False


def main():
    tport, wport = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-fds-",
                      '[bbs]\nname = "Lantern Rock"\nnodes = 250\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nweb = "127.0.0.1:%d"\n'
                      'ssh = ""\nssh_logins_per_address = 0\nnodes_per_address = 0\n' % (tport, wport))
    add_user(home, "Ada Quill")

    def lowered():
        resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))

    server = subprocess.Popen([EXE, "run", "-d", home], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=env(("KESTROVE_LOG",), NO_COLOR="1"), preexec_fn=lowered)
    log = Log(server)
    held = []
    try:
        check(wait_listening(tport) and wait_listening(wport), "listening")
        check(log.wait("open files: limit %d" % LIMIT) is not None, "the limit is logged")
        check(log.wait("web: at most %d connections at once" % WEB_CAP) is not None,
              "the site's share is half the limit: %r" % log.matching("web: at most"))

        # Web clients past the share are closed at once (silent ones, the
        # oldest first, give their places to newcomers); the site never
        # holds more than its share, and a caller logs on beside them.
        web = [socket.create_connection(("127.0.0.1", wport), timeout=10) for _ in range(2 * WEB_CAP + 40)]
        held += web
        extra = len(web) - WEB_CAP
        closed = closed_by_server(web, extra)
        check(closed >= extra, "web clients past the share closed at once: %d of at least %d" % (closed, extra))
        check(telnet_logs_on(tport, "a caller logs on while the site holds its share"), "log-on beside web clients")
        for s in web:
            s.close()
        held.clear()

        # Callers who take every descriptor: the listener fails its accepts.
        for _ in range(LIMIT // 8):
            for _ in range(8):
                held.append(socket.create_connection(("127.0.0.1", tport), timeout=10))
            if log.wait(EMFILE_LINE, limit=0.5):
                break
        check(log.wait(EMFILE_LINE, limit=30) is not None,
              "the listener runs out of descriptors (%d open)" % open_descriptors(server.pid))
        # One more caller, waiting in the backlog while the server has no
        # descriptor for it: the listener takes it on its next try once the
        # others hang up.
        late = socket.create_connection(("127.0.0.1", tport), timeout=30)
        for t in held:
            t.close()
        held.clear()
        check(telnet_logs_on(tport, "the caller who waited through the shortage logs on", late),
              "log-on after waiting")
        back = log.wait("telnet: accepting again after", limit=30)
        check(back is not None, "the end of the shortage is logged")
        failed = int(re.search(r"after (\d+) failed", back).group(1)) if back else -1
        check(0 < failed < 200, "it tried again on a timer, not in a loop: %d failed accepts" % failed)
        # Said once per shortage, not per failed accept: on a loaded machine a
        # descriptor the server frees for a moment lets one accept through,
        # which ends that shortage (and says so) before the next begins.
        end = time.monotonic() + 10
        with log.cond:
            # The last shortage's end is logged before the caller who ended it
            # is answered; its line may still be on its way through the pipe.
            while True:
                said = [l for l in log.lines if EMFILE_LINE in l]
                ended = [l for l in log.lines if "telnet: accepting again after" in l]
                if len(said) == len(ended) or time.monotonic() >= end:
                    break
                log.cond.wait(max(0.0, end - time.monotonic()))
        check(1 <= len(said) <= 3 and len(said) == len(ended),
              "said once a shortage: %r, ended %r" % (said, ended))
        check(telnet_logs_on(tport, "a new caller logs on after the shortage"), "log-on after the shortage")
        check(server.poll() is None, "the server is still running")
    finally:
        for s in held:
            s.close()
        end_server(server)
    finish()


if __name__ == "__main__":
    main()
