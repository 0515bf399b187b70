#!/usr/bin/env python3
"""The web site's public edge against `kestrove run`, over raw sockets from
several loopback addresses (127.0.0.2 is the listed proxy): the web
terminal's WebSocket handshake passes the site's origin rule and a refused
one takes no node (the board has one); the session cookies carry Secure
when the proxy says the request came over https; an address in ip.can or
ip-silent.can gets neither the sysop log-in nor the sysop pages; a chunk
size no body could have, or one that does not read, is refused at once;
a transfer coding the server does not read is answered 501 and one
framed twice or with chunked not last 400, each closing the connection;
every page carries the headers that forbid sniffing, framing and a foreign
Referer, and over https through the proxy Strict-Transport-Security; and
/term with a query that does not decode is a bad request.
Usage: test_web_edge.py KESTROVE_EXE"""

import base64
import os
import socket
import time

from e2e_common import (add_user, bbs_folder, check, end_server, env, finish, free_port, have_loopback,
                        start_server, wait_listening)

PORT = free_port()
OWN = "http://127.0.0.1:%d" % PORT


def exchange(request, source="127.0.0.1", limit=20.0, keep=False):
    """Sends the bytes from the source address; (status, head, body, seconds,
    socket when kept) of the answer, read until the head and the body it
    announces are in (or the server closes)."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=limit, source_address=(source, 0))
    start = time.monotonic()
    s.sendall(request)
    got = b""
    while True:
        if b"\r\n\r\n" in got:
            head, body = got.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v.strip())
            upgraded = b" 101 " in head.split(b"\r\n", 1)[0] + b" "
            if upgraded or (length and len(body) >= length):
                break
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    took = time.monotonic() - start
    head, _, body = got.partition(b"\r\n\r\n")
    first = head.split(b"\r\n", 1)[0].split(b" ")
    status = int(first[1]) if len(first) > 1 and first[1].isdigit() else 0
    if keep:
        return status, head.decode("latin-1"), body, took, s
    s.close()
    return status, head.decode("latin-1"), body, took, None


def ws_request(origin=None):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET /term/ws?cols=80&rows=24 HTTP/1.1", "Host: 127.0.0.1:%d" % PORT, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append("Origin: " + origin)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def ws_text_until(sock, body, text, limit=20.0):
    """The payloads of the server's frames (after what came with the
    upgrade) until text is among them; what was seen."""
    raw, seen = body, b""
    end = time.monotonic() + limit
    while text not in seen and time.monotonic() < end:
        while len(raw) >= 2:
            n, at = raw[1] & 0x7F, 2
            if n == 126:
                if len(raw) < 4:
                    break
                n, at = int.from_bytes(raw[2:4], "big"), 4
            elif n == 127:
                if len(raw) < 10:
                    break
                n, at = int.from_bytes(raw[2:10], "big"), 10
            if len(raw) < at + n:
                break
            if raw[0] & 0x0F in (0, 1, 2):
                seen += raw[at:at + n]
            raw = raw[at + n:]
        if text in seen:
            break
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        raw += chunk
        if b"\x1b[6n" in chunk:  # the terminal's size probe, answered as a 24 x 80 screen
            data, mask = b"\x1b[24;80R", os.urandom(4)
            sock.sendall(bytes([0x82, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
    return seen


def form(path, fields, origin=OWN, extra=()):
    body = "&".join("%s=%s" % kv for kv in fields)
    lines = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % PORT, "Origin: " + origin,
             "Content-Type: application/x-www-form-urlencoded", "Content-Length: %d" % len(body),
             "Connection: close"] + list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def get(path, extra=()):
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % PORT, "Connection: close"] + list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def cookie_line(head, name):
    for line in head.split("\r\n"):
        if line.lower().startswith("set-cookie:") and (name + "=") in line:
            return line
    return ""


def main():
    sources = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
    if not all(have_loopback(ip) for ip in sources):
        check(False, "the loopback addresses %s can be bound" % sources)
        return
    home = bbs_folder("kestrove-e2e-edge-",
                      '[bbs]\nname = "Edge"\nnodes = 1\n'
                      '[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n'
                      'trusted_proxies = ["127.0.0.2"]\n' % PORT)
    os.makedirs(os.path.join(home, "text"), exist_ok=True)
    with open(os.path.join(home, "text", "ip.can"), "w") as f:
        f.write("127.0.0.3\n")
    with open(os.path.join(home, "text", "ip-silent.can"), "w") as f:
        f.write("127.0.0.4\n")
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", password="keeper-pass1", environ=quiet)
    add_user(home, "Bob", level="50", password="bob-pass1", environ=quiet)
    server = start_server(home, quiet, cwd=home)
    kept = []
    try:
        check(wait_listening(PORT), "the web server listens")

        # The handshake from another site, or with no origin at all, is
        # refused before a node is taken; the board's one node then still
        # answers this site's own handshake.
        for origin in ["http://evil.example", None, "http://127.0.0.1:%d" % (PORT + 1)]:
            status, head, body, _, s = exchange(ws_request(origin), keep=True)
            check(status == 403, "the terminal socket from %r is refused: %r" % (origin, head[:80]))
            kept.append(s)
        status, head, body, _, s = exchange(ws_request(OWN), keep=True)
        kept.append(s)
        check(status == 101, "this site's own terminal socket opens: %r" % head[:80])
        if status == 101:
            seen = ws_text_until(s, body, b"Login:")
            check(b"Login:" in seen, "the node answers with its log-in prompt: %r" % seen[-200:])
        for s in kept:
            s.close()

        # Cookies over https (as the listed proxy says) are Secure; the same
        # header from anyone else counts for nothing.
        https = ["X-Forwarded-Proto: https", "X-Forwarded-Host: bbs.test"]
        cases = [("/admin/login", "ks_session", [("alias", "Keeper"), ("password", "keeper-pass1")]),
                 ("/bbs/login", "ks_member", [("alias", "Bob"), ("password", "bob-pass1")])]
        for path, name, fields in cases:
            for source, origin, secure in [("127.0.0.2", "https://bbs.test", True), ("127.0.0.1", OWN, False)]:
                status, head, _, _, _ = exchange(form(path, fields, origin, https), source=source)
                line = cookie_line(head, name)
                check(status == 303 and line, "%s from %s logs in: %d %r" % (path, source, status, head[:200]))
                check(("; Secure" in line) == secure, "%s from %s: Secure %s in %r" % (path, source, secure, line))

        # The sysop's session is good, but not from a listed address; nor
        # does a listed address log in.
        status, head, _, _, _ = exchange(form("/admin/login", cases[0][2]))
        session = cookie_line(head, "ks_session").split(":", 1)[1].split(";")[0].strip()
        for source in ["127.0.0.3", "127.0.0.4"]:
            status, head, body, _, _ = exchange(form("/admin/login", cases[0][2]), source=source)
            check(status == 403 and not cookie_line(head, "ks_session"),
                  "the sysop log-in from %s (listed) is refused: %d %r" % (source, status, head[:200]))
            status, head, body, _, _ = exchange(get("/admin/users", ["Cookie: " + session]), source=source)
            check(status == 403 and b"Keeper" not in body,
                  "the users list is not shown to %s (listed): %d %r" % (source, status, body[:200]))
        status, head, body, _, _ = exchange(get("/admin/users", ["Cookie: " + session]))
        check(status == 200 and b"Keeper" in body, "the session works from the sysop's own address: %d" % status)

        # A chunk size that no body of this site could have is refused at
        # once rather than waited for.
        chunked = ("POST /bbs/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "ffffffffffffffff\r\nalias=x" % (PORT, OWN)).encode()
        status, head, _, took, _ = exchange(chunked, limit=60)
        check(status == 400 and took < 10, "a chunk size past any limit is a 400 at once: %d after %.1f s" %
              (status, took))

        # A chunk size that does not read is a bad request too, with its
        # status line before the close.
        chunked = ("POST /bbs/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "zz\r\nalias=x" % (PORT, OWN)).encode()
        status, head, _, took, _ = exchange(chunked, limit=60)
        check(status == 400 and took < 10, "a chunk size that does not read is a 400 at once: %d after %.1f s" %
              (status, took))

        # A body framed by a coding the server does not read, or framed twice,
        # is refused and the connection closed: the request after it on the
        # same connection is never answered. Lengths and chunk sizes are read
        # within 64 bits (2^63, 2^64 - 1 and 2^64 included).
        def post(heads, body):
            return ("POST /bbs/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n%s\r\n%s" % (PORT, OWN, heads, body))
        framing = [
            ("xchunked with a length", post("Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", ""), 501),
            ("gzip", post("Transfer-Encoding: gzip\r\n", ""), 501),
            ("chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"), 400),
            ("chunked with a length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"),
             400),
            ("a length of 2^63", post("Content-Length: 9223372036854775808\r\n", ""), 413),
            ("a length of 2^64 - 1", post("Content-Length: 18446744073709551615\r\n", ""), 413),
            ("a length of 2^64", post("Content-Length: 18446744073709551616\r\n", ""), 400),
            ("a chunk of 2^63", post("Transfer-Encoding: chunked\r\n", "8000000000000000\r\nab"), 400),
            ("a chunk of 2^64", post("Transfer-Encoding: chunked\r\n", "10000000000000000\r\nab"), 400),
        ]
        after = "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % PORT
        for what, request, want in framing:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
            s.sendall((request + after).encode())
            got, closed = b"", False
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        closed = True
                        break
                    got += chunk
            except socket.timeout:
                pass
            s.close()
            first = got.split(b"\r\n", 1)[0]
            check(first.startswith(b"HTTP/1.1 %d " % want), "%s is answered %d: %r" % (what, want, first))
            check(closed, "%s: the connection is closed after the answer" % what)
            check(got.count(b"HTTP/1.1 ") == 1, "%s: the request after it is not answered: %r" % (what, got[-300:]))
        # The same coding the server reads, kept alive: both are answered.
        status, head, _, _, s = exchange((post("Transfer-Encoding: chunked\r\n", "0\r\n\r\n")).encode(), keep=True)
        check(status not in (0, 400, 501) and "Connection: close" not in head,
              "a plain chunked body keeps the connection: %d %r" % (status, head[:200]))
        s.close()

        # Every page (a page, a form, the terminal, a refusal, a redirect)
        # forbids sniffing, framing and a foreign Referer, with a content
        # policy; the promise of https only over https through the proxy.
        guards = {"x-content-type-options": "nosniff", "referrer-policy": "same-origin", "x-frame-options": "DENY"}
        for path in ["/", "/bbs/login", "/bbs/signup", "/term", "/admin", "/nowhere", "/bbs/mail"]:
            for source, extra, hsts in [("127.0.0.1", [], False), ("127.0.0.2", https, True),
                                        ("127.0.0.1", https, False)]:
                status, head, _, _, _ = exchange(get(path, extra), source=source)
                lines = {}
                for line in head.split("\r\n")[1:]:
                    k, _, v = line.partition(":")
                    lines[k.strip().lower()] = v.strip()
                what = "%s from %s%s (%d)" % (path, source, " over https" if extra else "", status)
                for k, v in guards.items():
                    check(lines.get(k) == v, "%s: %s: %s in %r" % (what, k, v, head[:600]))
                csp = lines.get("content-security-policy", "")
                check("frame-ancestors 'none'" in csp and "default-src 'self'" in csp,
                      "%s: the content policy: %r" % (what, csp))
                check(("strict-transport-security" in lines) == hsts, "%s: Strict-Transport-Security %s" %
                      (what, hsts))

        for query, want in [("cols=%ZZ", 400), ("cols=%4", 400), ("cols=100&rows=40", 200)]:
            status, head, _, _, _ = exchange(get("/term?" + query))
            check(status == want, "/term?%s answers %d: %d" % (query, want, status))
    finally:
        out = end_server(server).decode("utf-8", "replace")
    check("web: refused GET /term/ws from 127.0.0.1: Origin \"http://evil.example\" is not this site" in out,
          "the log names the refused handshake: %r" % out[-1500:])


main()
finish()
