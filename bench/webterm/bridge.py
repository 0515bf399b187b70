#!/usr/bin/env python3
"""The web terminal's bridge against `kestrove run`: 2 MB of ANSI (the
answer screen before "Login: ", read to its closing pause) through the WebSocket beside the same
session over telnet through socat (each less a run with the small stock
screen, so the logon pauses cancel out; median of 5), key-to-echo at the
login prompt (p50 and p99 of 500 keys, web and telnet), and the server's
memory with 100 web and then 100 telnet callers at "Login: ". The socket
is driven by a small WebSocket client of its own. Run by hand:

    bench/webterm/bridge.py build/src/kestrove
"""

import base64
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import free_port, rss_kb, wait_listening  # noqa: E402

exe = os.path.abspath(sys.argv[1])
PROBE = re.compile(rb"\x1b\[6n")


class WebCaller:
    """A WebSocket caller of /term/ws: binary frames both ways, pings answered."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        # As the site's own page opens it: a handshake from elsewhere is refused.
        self.s.sendall(("GET /term/ws?cols=80&rows=24 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Origin: http://127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                        % (port, port, key)).encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += self.s.recv(65536)
        head, self.raw = buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit("no switch: %r" % head[:80])
        self.data = b""

    def send(self, payload, opcode=2):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.s.sendall(head + mask + body)

    def pump(self):
        """Reads once; appends the data frames' bytes. False at the end."""
        chunk = self.s.recv(1 << 20)
        if not chunk:
            return False
        self.raw += chunk
        while len(self.raw) >= 2:
            b0, b1 = self.raw[0], self.raw[1]
            n, at = b1 & 0x7F, 2
            if n == 126:
                if len(self.raw) < 4:
                    break
                n, at = int.from_bytes(self.raw[2:4], "big"), 4
            elif n == 127:
                if len(self.raw) < 10:
                    break
                n, at = int.from_bytes(self.raw[2:10], "big"), 10
            if len(self.raw) < at + n:
                break
            payload, self.raw = self.raw[at:at + n], self.raw[at + n:]
            op = b0 & 0x0F
            if op == 2:
                self.data += payload
            elif op == 9:
                self.send(payload, 10)
            elif op == 8:
                return False
        return True

    def write(self, b):
        self.send(b)

    def close(self):
        self.s.close()


class TelnetCaller:
    """The same session over telnet through socat (negotiation left unanswered)."""

    def __init__(self, port):
        self.p = subprocess.Popen(["socat", "-b65536", "-", "TCP:127.0.0.1:%d,nodelay" % port],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.data = b""

    def pump(self):
        chunk = os.read(self.p.stdout.fileno(), 1 << 20)
        if not chunk:
            return False
        self.data += chunk
        return True

    def write(self, b):
        self.p.stdin.write(b)

    def close(self):
        self.p.kill()
        self.p.wait()


def to_login(c, mark=b"Login: "):
    """Reads until "Login: " (or the mark), answering the size probes as an
    80 x 24 CP437 terminal."""
    answered = 0
    while mark not in c.data:
        if not c.pump():
            raise SystemExit("the call ended before Login: %r" % c.data[-300:])
        probes = len(PROBE.findall(c.data))
        while answered < probes:
            answered += 1
            c.write(b"\x1b[24;80R" if answered == 1 else b"\x1b[24;4R")


def timed_logon(kind, port, mark=b"Login: "):
    c = kind(port)
    t = time.perf_counter()
    to_login(c, mark)
    took = time.perf_counter() - t
    size = len(c.data)
    c.close()
    return took, size


def echo_times(kind, port, keys=500):
    c = kind(port)
    to_login(c)
    out = []
    for i in range(keys):
        key = b"a" if i % 2 == 0 else b"\b"
        want = len(c.data)
        t = time.perf_counter()
        c.write(key)
        while len(c.data) == want:
            c.pump()
        out.append((time.perf_counter() - t) * 1000)
    c.close()
    out.sort()
    return out[len(out) // 2], out[int(len(out) * 0.99)]


def big_ansi(total):
    parts, n, i = [], 0, 0
    while n < total:
        line = "\x1b[%d;%d;%dm%s\x1b[0m\r\n" % (i % 2, 30 + i % 8, 40 + (i >> 3) % 8, "\xdb\xb2\xb1 Kestrove " * 6)
        parts.append(line)
        n += len(line)
        i += 1
    return "".join(parts).encode("latin-1")[:total]


def serve(folder, telnet, web):
    with open(os.path.join(folder, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Bench"\nnodes = 250\n[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\n'
                'web = "127.0.0.1:%d"\n' % (telnet, web))
    p = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(telnet)
    wait_listening(web)
    return p


def main():
    folder = tempfile.mkdtemp(prefix="kestrove-bench-webterm-")
    telnet, web = free_port(), free_port()
    server = serve(folder, telnet, web)
    try:
        results = {}
        for name, kind, port in (("web", WebCaller, web), ("telnet", TelnetCaller, telnet)):
            results[name] = [statistics.median(timed_logon(kind, port)[0] for _ in range(5))]
        os.makedirs(os.path.join(folder, "text"), exist_ok=True)
        with open(os.path.join(folder, "text", "answer.ans"), "wb") as f:
            f.write(big_ansi(2_000_000))
        for name, kind, port in (("web", WebCaller, web), ("telnet", TelnetCaller, telnet)):
            # The long screen ends with a pause for a key.
            runs = [timed_logon(kind, port, b"[Hit a key]") for _ in range(5)]
            results[name].append(statistics.median(r[0] for r in runs))
            results[name].append(runs[0][1])
        for name in ("web", "telnet"):
            base, big, size = results[name]
            print("%-6s 2 MB screen: %.0f ms (%.1f MB/s; %d bytes in, logon %.0f ms taken off)"
                  % (name, (big - base) * 1000, size / 1e6 / max(big - base, 1e-9), size, base * 1000))
        w, t = results["web"][1] - results["web"][0], results["telnet"][1] - results["telnet"][0]
        print("web/telnet time ratio: %.2f" % (w / t))
        os.remove(os.path.join(folder, "text", "answer.ans"))
        for name, kind, port in (("web", WebCaller, web), ("telnet", TelnetCaller, telnet)):
            p50, p99 = echo_times(kind, port)
            print("%-6s key to echo: p50 %.3f ms, p99 %.3f ms" % (name, p50, p99))
        idle = rss_kb(server.pid)
        callers = []
        for name, kind, port in (("web", WebCaller, web), ("telnet", TelnetCaller, telnet)):
            before = rss_kb(server.pid)
            batch = [kind(port) for _ in range(100)]
            for c in batch:
                to_login(c)
            after = rss_kb(server.pid)
            print("%-6s 100 callers at Login: +%d KB (%.0f KB each)" % (name, after - before, (after - before) / 100))
            callers += batch
        print("server: %d KB idle, %d KB with 200 callers" % (idle, rss_kb(server.pid)))
        for c in callers:
            c.close()
    finally:
        server.terminate()
        server.wait()


main()
