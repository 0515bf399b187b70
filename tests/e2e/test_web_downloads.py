#!/usr/bin/env python3
"""A member's downloads against `kestrove run`: curl fetches a 200 MiB file
with the member's cookie, byte for byte (equal SHA-256), and the download
is counted once on the file, once on the member and logged once; a client
that hangs up half-way leaves nothing counted; a 0-byte file is counted; a
stretch short of the end is sent and not counted, and curl resuming a cut
copy gets exactly the rest, counted once.
Usage: test_web_downloads.py KESTROVE_EXE"""

import hashlib
import os
import shutil
import socket
import sqlite3
import subprocess
import time

import e2e_common
from e2e_common import (activity_log, add_user, bbs_folder, check, db_rows, end_server, finish, free_port, require,
                        start_server, wait_activity, wait_listening)

require("curl", "ss")

WEB = free_port()
FOLDER = bbs_folder("kestrove-e2e-web-downloads-",
                    '[bbs]\nlogon = []\n[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % WEB)
MAIN = os.path.join(FOLDER, "files", "main")
BIG = 200 * 1024 * 1024
CUT = 123456789  # where a copy is cut, to be resumed: many steps of the kernel's sending before the end


def write_files():
    """big.bin (200 MiB of random bytes) and empty.bin in the area's folder;
    gives big.bin's SHA-256."""
    os.makedirs(MAIN, exist_ok=True)
    h = hashlib.sha256()
    with open(os.path.join(MAIN, "big.bin"), "wb") as f:
        for _ in range(BIG // (1 << 20)):
            block = os.urandom(1 << 20)
            h.update(block)
            f.write(block)
    open(os.path.join(MAIN, "empty.bin"), "wb").close()
    with open(os.path.join(FOLDER, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\n')
    con = sqlite3.connect(os.path.join(FOLDER, "data", "kestrove.db"))
    with con:
        for name, size in (("big.bin", BIG), ("empty.bin", 0)):
            con.execute("INSERT INTO files (area, name, size, description, uploader, date) "
                        "VALUES ('MAIN', ?, ?, 'test', 'Sysop', 1700000000)", (name, size))
    con.close()
    return h.hexdigest()


# A download is charged, so it must come from the site's own page.
FROM_PAGE = "http://127.0.0.1:%d/bbs/files/area?a=MAIN" % WEB


def login(jar):
    p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-c", jar,
                        "-H", "Origin: http://127.0.0.1:%d" % WEB,
                        "--data", "alias=Reader&password=secret99", "http://127.0.0.1:%d/bbs/login" % WEB],
                       capture_output=True, text=True, timeout=60)
    check(p.stdout == "303", "the member logs in: %r" % p.stdout)
    with open(jar) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 7 and parts[5] == "ks_member":
                return parts[6]
    check(False, "the log-in set the member cookie")
    return ""


def counts(name):
    files = db_rows(FOLDER, "SELECT downloads FROM files WHERE name='%s'" % name)[0][0]
    user = db_rows(FOLDER, "SELECT downloads, download_bytes FROM users WHERE alias='Reader'")[0]
    return files, user[0], user[1]


def logged(name):
    return activity_log(FOLDER).count("web: Reader downloaded " + name)


def server_holds(port):
    """Whether the server still has a connection with the client's port."""
    out = subprocess.run(["ss", "-Htn", "( sport = :%d and dport = :%d )" % (WEB, port)],
                         capture_output=True, text=True).stdout
    return any(line.strip() and not line.startswith("TIME-WAIT") for line in out.splitlines())


def half_way(cookie):
    """Reads the head and about 16 MiB of big.bin, then hangs up; waits
    until the server has let go of the connection."""
    s = socket.create_connection(("127.0.0.1", WEB), timeout=30)
    port = s.getsockname()[1]
    s.sendall(b"GET /bbs/files/get?a=MAIN&f=big.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
              b"Referer: http://127.0.0.1:%d/bbs/files/area?a=MAIN\r\nCookie: ks_member=%s\r\n\r\n"
              % (WEB, WEB, cookie.encode()))
    got = b""
    while len(got) < 16 * 1024 * 1024:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    check(got.startswith(b"HTTP/1.1 200 "), "the half-way download starts: %r" % got[:100])
    check(b"\r\nContent-Length: %d\r\n" % BIG in got[:2000], "its Content-Length: %r" % got[:400])
    # An abortive close, as a browser's cancelled download.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()
    end = time.monotonic() + 60
    while server_holds(port) and time.monotonic() < end:
        time.sleep(0.05)
    check(not server_holds(port), "the server ends the connection of the client that hung up")


def main():
    work = e2e_common.temp_folder("kestrove-e2e-dl-")
    try:
        run(work)
    finally:
        # 200 MiB: gone also when a step above failed.
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(FOLDER, ignore_errors=True)
    finish()


def run(work):
    add_user(FOLDER, "Reader")
    want = write_files()
    server = start_server(FOLDER)
    try:
        check(wait_listening(WEB), "the web listener starts")
        jar = os.path.join(work, "jar")
        cookie = login(jar)

        out = os.path.join(work, "big.bin")
        p = subprocess.run(["curl", "-s", "-b", jar, "-e", FROM_PAGE, "-o", out, "-D", "-", "-w", "%{http_code}",
                            "http://127.0.0.1:%d/bbs/files/get?a=MAIN&f=big.bin" % WEB],
                           capture_output=True, text=True, timeout=300)
        check(p.stdout.endswith("200"), "curl gets big.bin: %r" % p.stdout[-200:])
        check("Content-Disposition: attachment; filename=\"big.bin\"" in p.stdout,
              "the download's headers: %r" % p.stdout)
        h = hashlib.sha256()
        with open(out, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        check(os.path.getsize(out) == BIG and h.hexdigest() == want, "the download equals the file")
        os.truncate(out, CUT)  # resumed at the end
        # Counted once, after the last byte: the line is written by then.
        wait_activity(FOLDER, "web: Reader downloaded big.bin")
        check(counts("big.bin") == (1, 1, BIG), "counted once: %r" % (counts("big.bin"),))
        check(logged("big.bin") == 1, "logged once: %r" % activity_log(FOLDER))

        half_way(cookie)
        check(counts("big.bin") == (1, 1, BIG), "the half-way download is not counted: %r" % (counts("big.bin"),))
        check(logged("big.bin") == 1, "nor logged: %r" % activity_log(FOLDER))

        p = subprocess.run(["curl", "-s", "-b", jar, "-e", FROM_PAGE, "-o", os.path.join(work, "empty.bin"), "-w", "%{http_code}",
                            "http://127.0.0.1:%d/bbs/files/get?a=MAIN&f=empty.bin" % WEB],
                           capture_output=True, text=True, timeout=60)
        check(p.stdout == "200" and os.path.getsize(os.path.join(work, "empty.bin")) == 0,
              "the empty file downloads: %r" % p.stdout)
        wait_activity(FOLDER, "web: Reader downloaded empty.bin")
        check(counts("empty.bin") == (1, 2, BIG), "the empty file is counted: %r" % (counts("empty.bin"),))
        check(logged("empty.bin") == 1, "and logged: %r" % activity_log(FOLDER))

        url = "http://127.0.0.1:%d/bbs/files/get?a=MAIN&f=big.bin" % WEB
        part = os.path.join(work, "part.bin")
        p = subprocess.run(["curl", "-s", "-b", jar, "-e", FROM_PAGE, "-r", "1000-1999", "-o", part, "-D", "-",
                            "-w", "%{http_code}", url], capture_output=True, text=True, timeout=60)
        check(p.stdout.endswith("206") and "Content-Range: bytes 1000-1999/%d" % BIG in p.stdout,
              "a stretch of big.bin: %r" % p.stdout)
        with open(out, "rb") as f:
            f.seek(1000)
            first = f.read(1000)
        with open(part, "rb") as f:
            check(f.read() == first, "the stretch is those bytes of the file")
        p = subprocess.run(["curl", "-s", "-b", jar, "-e", FROM_PAGE, "-C", "-", "-o", out, "-w", "%{http_code}", url],
                           capture_output=True, text=True, timeout=300)
        check(p.stdout == "206", "curl resumes big.bin: %r" % p.stdout)
        h = hashlib.sha256()
        with open(out, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        check(os.path.getsize(out) == BIG and h.hexdigest() == want, "the resumed copy equals the file")
        wait_activity(FOLDER, "web: Reader downloaded big.bin", 2)
        check(counts("big.bin") == (2, 3, 2 * BIG), "the stretch is not counted, the resumed rest is, once: %r"
              % (counts("big.bin"),))
        check(logged("big.bin") == 2, "logged once more: %r" % activity_log(FOLDER))
    finally:
        out = end_server(server)
    check(b"panic" not in out.lower() and b"double free" not in out, "the server's log: %r" % out[-2000:])


if __name__ == "__main__":
    main()
