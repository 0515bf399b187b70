#!/usr/bin/env python3
"""A crowd of slow connections against `kestrove run`'s web site: 20
addresses (127.0.0.2 to 127.0.0.21) open 60 connections each and send one
header line a second; each address keeps only its share of requests still
coming (8) and the rest are closed unheard, and a fresh member's `/` is
answered within a second. Through the listed proxy (127.0.0.30) the client
it names holds the share: of 60 slow bodies from one forwarded address the
ones past the share are answered 503, its next request too, and another
client behind the same proxy still gets `/` within a second.
Usage: test_web_crowd.py KESTROVE_EXE"""

import resource
import selectors
import socket
import subprocess
import threading
import time

from e2e_common import SKIP, bbs_folder, check, env, finish, free_port, have_loopback, start_server, wait_listening

PORT = free_port()
CROWD = ["127.0.0.%d" % i for i in range(2, 22)]
PER_ADDRESS = 60
PROXY = "127.0.0.30"
MEMBER = "127.0.0.22"
SHARE = 8  # web_sending_per_address, as the starter settings have it


def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", PORT))
    return s


class Trickle(threading.Thread):
    """Sends each socket's next piece every interval until stopped; a send
    the server refuses (closed, reset) drops that socket from its round."""

    def __init__(self, socks, piece, interval=1.0):
        super().__init__(daemon=True)
        self.socks, self.piece, self.interval = list(socks), piece, interval
        self.stop = threading.Event()

    def run(self):
        n = 0
        while not self.stop.wait(self.interval):
            n += 1
            for s in list(self.socks):
                try:
                    s.send(self.piece(n))
                except OSError:
                    self.socks.remove(s)


def closed_or_answered(socks, done, limit=30.0):
    """Waits on the sockets' events until done(closed, answers) holds; closed
    is the set of sockets the server closed, answers maps a socket to the
    bytes it was sent. Gives (closed, answers)."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    closed, answers = set(), {}
    end = time.monotonic() + limit
    while not done(closed, answers) and time.monotonic() < end:
        for key, _ in sel.select(timeout=max(0.0, min(1.0, end - time.monotonic()))):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                answers[s] = answers.get(s, b"") + data
            else:
                closed.add(s)
                sel.unregister(s)
    sel.close()
    return closed, answers


def timed_get(source, extra=(), limit=1.0):
    """(status, seconds) of GET / from the source, given up after the limit."""
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=limit, source_address=(source, 0))
    except OSError:
        return 0, time.monotonic() - start
    lines = ["GET / HTTP/1.1", "Host: 127.0.0.1:%d" % PORT, "Connection: close"] + list(extra)
    got = b""
    try:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    finally:
        s.close()
    took = time.monotonic() - start
    first = got.split(b"\r\n", 1)[0].split(b" ")
    return (int(first[1]) if len(first) > 1 and first[1].isdigit() else 0), took


def main():
    if not all(have_loopback(ip) for ip in CROWD + [PROXY, MEMBER]):
        print("skipped: the loopback addresses 127.0.0.2 to 127.0.0.30 cannot be bound here")
        raise SystemExit(SKIP)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = len(CROWD) * PER_ADDRESS + PER_ADDRESS + 200
    if hard != resource.RLIM_INFINITY and hard < want:
        print("skipped: %d descriptors are needed, the limit is %d" % (want, hard))
        raise SystemExit(SKIP)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want if hard == resource.RLIM_INFINITY else max(soft, hard), hard))

    home = bbs_folder("kestrove-e2e-crowd-",
                      '[bbs]\nname = "Crowd"\nnodes = 2\n'
                      '[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n'
                      'trusted_proxies = ["%s"]\n' % (PORT, PROXY))
    server = start_server(home, env(("KESTROVE_LOG",), NO_COLOR="1"), cwd=home)
    # The server's log is read as it comes, so that it never waits on a full pipe.
    log = []
    reader = threading.Thread(target=lambda: log.extend(iter(server.stdout.readline, b"")), daemon=True)
    reader.start()
    trickles, socks = [], []
    try:
        check(wait_listening(PORT), "the web server listens")
        status, took = timed_get(MEMBER, limit=10.0)
        check(status == 200, "the site answers before the crowd comes: %d" % status)

        # The crowd: every connection begins a request and sends one more
        # header line a second.
        by_source = {}
        for source in CROWD:
            mine = []
            for _ in range(PER_ADDRESS):
                s = connect(source)
                s.sendall(b"GET / HTTP/1.1\r\nHost: crowd\r\n")
                mine.append(s)
            by_source[source] = mine
            socks += mine
        for source in CROWD:
            t = Trickle(by_source[source], lambda n: b"X-Slow-%d: %d\r\n" % (n, n))
            trickles.append(t)
            t.start()

        def each_within_share(closed, answers):
            return all(sum(s not in closed for s in by_source[a]) <= SHARE for a in CROWD)

        closed, answers = closed_or_answered(socks, each_within_share)
        for a in CROWD:
            kept = sum(s not in closed for s in by_source[a])
            check(kept == SHARE, "%s keeps its share of %d requests still coming: %d" % (a, SHARE, kept))
        check(not answers, "the ones past the share are closed unheard: %r" % list(answers.values())[:3])
        for i in range(3):
            status, took = timed_get(MEMBER)
            check(status == 200 and took < 1.0,
                  "a fresh member gets / within a second amid the crowd (%d): %d after %.2f s" % (i, status, took))
        status, took = timed_get(CROWD[0], limit=5.0)
        check(status == 0, "one more from an address holding its share is turned away: %d" % status)

        # Through the proxy: 60 slow bodies for one client behind it.
        body_for = "X-Forwarded-For: 198.51.100.7\r\n"
        via = []
        for _ in range(PER_ADDRESS):
            s = connect(PROXY)
            s.sendall(("POST /bbs/login HTTP/1.1\r\nHost: crowd\r\n" + body_for +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n").encode())
            via.append(s)
        t = Trickle(via, lambda n: b"a")
        trickles.append(t)
        t.start()

        def refused_past_share(closed, answers):
            return sum(b" 503 " in answers.get(s, b"") for s in via) >= PER_ADDRESS - SHARE

        closed, answers = closed_or_answered(via, refused_past_share)
        refused = sum(b" 503 " in answers.get(s, b"") for s in via)
        still = sum(s not in closed and s not in answers for s in via)
        check(refused == PER_ADDRESS - SHARE and still == SHARE,
              "the forwarded client keeps its share: %d answered 503, %d still sending" % (refused, still))
        status, _ = timed_get(PROXY, [body_for.strip()], limit=5.0)
        check(status == 503, "its next request through the proxy is refused: %d" % status)
        status, took = timed_get(PROXY, ["X-Forwarded-For: 198.51.100.8"])
        check(status == 200 and took < 1.0,
              "another client behind the proxy gets / within a second: %d after %.2f s" % (status, took))
        socks += via
    finally:
        for t in trickles:
            t.stop.set()
        for s in socks:
            s.close()
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        reader.join(timeout=10)
    out = b"".join(log).decode("utf-8", "replace")
    check("web listening on" in out, "the log says the web site listened: %r" % out[-800:])


main()
finish()
