#!/usr/bin/env python3
"""The FTP server of a running `kestrove run` against real clients: python's
ftplib, Debian's curl and lftp. Listings (LIST, MLSD), downloads with equal
SHA-256, passive and active data connections, an upload that becomes a
`files` row, a download cut and resumed that counts once, a connection to
the passive port from another address refused, a refused active data
connection told in plain words, ABOR in the middle of a
download answered 426 and 226 before a NOOP sent during it, and an upload
whose name would run a command under a shell running nothing.
Usage: test_ftp.py KESTROVE_EXE"""

import ftplib
import hashlib
import io
import os
import socket
import subprocess
import zipfile

from e2e_common import (activity_log, bbs_folder, check, db_rows, end_server, EXE, finish, free_port, have_peers,
                        require, start_server, wait_activity, wait_listening)

require("curl")

TRICKY = "$(touch x).zip"  # a shell reading this name would make "x"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def login(port, name="Alice", password="secret99"):
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=30)
    f.login(name, password)
    return f


def retr(f, name, rest=None):
    out = io.BytesIO()
    f.retrbinary("RETR " + name, out.write, rest=rest)
    return out.getvalue()


def downloads_of(home, name):
    rows = db_rows(home, "SELECT downloads FROM files WHERE name = '%s'" % name)
    return rows[0][0] if rows else None


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def main():
    port = free_port()
    ipv6 = have_ipv6_loopback()
    # With IPv6 the one listener takes both families.
    listen = "[::]:%d" % port if ipv6 else "127.0.0.1:%d" % port
    home = bbs_folder("kestrove-e2e-ftp-",
                      '[bbs]\nname = "Harbour Light"\n'
                      '[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = ""\nftp = "%s"\n'
                      '[ftp]\npassive_port_min = 0\n'
                      '[uploads]\nscan_command = "test -f %%f"\ntest_archives = true\n' % listen)
    area = os.path.join(home, "files", "main")
    os.makedirs(area)
    with open(os.path.join(home, "files.toml"), "w") as fh:
        fh.write('[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\nupload_level = 0\n')
    subprocess.run([EXE, "user", "ensure", "Alice", "50", "-d", home], input=b"secret99\n",
                   check=True, stdout=subprocess.DEVNULL)
    small = os.urandom(300000)
    big = os.urandom(16 << 20)
    with open(os.path.join(area, "a.bin"), "wb") as fh:
        fh.write(small)
    with open(os.path.join(area, "big.bin"), "wb") as fh:
        fh.write(big)
    work = os.path.join(home, "client")
    os.makedirs(work)

    server = start_server(home, cwd=work)
    try:
        check(wait_listening(port), "the FTP listener accepts")

        # Greeting, listings, passive download.
        f = ftplib.FTP()
        greeting = f.connect("127.0.0.1", port, timeout=30)
        check(greeting.startswith("220 Harbour Light FTP (Kestrove "), "greeting: %r" % greeting)
        check(f.sendcmd("NOOP").startswith("200"), "NOOP before login")
        try:
            f.sendcmd("PWD")
            check(False, "PWD before login is refused")
        except ftplib.error_perm as e:
            check(str(e).startswith("530 Please log in"), "530 before login: %s" % e)
        f.login("Alice", "secret99")
        lines = []
        f.retrlines("LIST", lines.append)
        check(any(l.startswith("drwxr-xr-x") and l.endswith(" MAIN") for l in lines), "LIST of / shows MAIN: %r" % lines)
        f.cwd("main")
        check(f.pwd() == "/MAIN", "the folder is spelled as configured: %r" % f.pwd())
        facts = dict(f.mlsd())
        check(facts.get("a.bin", {}).get("size") == "300000" and facts["a.bin"].get("type") == "file",
              "MLSD shows a.bin with its size: %r" % facts.get("a.bin"))
        check(sha(retr(f, "a.bin")) == sha(small), "a passive download arrives whole")
        check(f.size("a.bin") == 300000, "SIZE")
        # Active mode: back to the client's own address only.
        f.set_pasv(False)
        check(sha(retr(f, "a.bin")) == sha(small), "an active download arrives whole")
        try:
            f.sendcmd("PORT 10,0,0,9,4,1")
            check(False, "PORT to another address is refused")
        except ftplib.error_perm as e:
            check(str(e).startswith("504 Active mode only connects back"), "PORT elsewhere: %s" % e)
        # A data connection that fails says why in the error's own words,
        # never with the source location of the library underneath. The
        # port is bound and not listening: the connection is refused.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            p = closed.getsockname()[1]
            f.sendcmd("PORT 127,0,0,1,%d,%d" % (p >> 8, p & 255))
            try:
                reply = f.sendcmd("NLST")
                if reply.startswith("1"):
                    reply = f.getresp()
            except ftplib.Error as e:
                reply = str(e)
            check(reply == "425 Can't connect to 127.0.0.1:%d: Connection refused." % p,
                  "a refused data connection: %r" % reply)
        f.set_pasv(True)
        check(downloads_of(home, "a.bin") == 2, "two downloads counted: %r" % downloads_of(home, "a.bin"))

        # An upload becomes a row and a file; the same name again is refused.
        up = os.urandom(123457)
        check(f.storbinary("STOR up.bin", io.BytesIO(up)).startswith("226 Thanks: up.bin is in MAIN."), "STOR")
        rows = db_rows(home, "SELECT area, size, uploader FROM files WHERE name = 'up.bin'")
        check(rows == [("MAIN", 123457, "Alice")], "the upload's files row: %r" % rows)
        with open(os.path.join(area, "up.bin"), "rb") as fh:
            check(sha(fh.read()) == sha(up), "the uploaded file is whole")
        try:
            f.storbinary("STOR UP.BIN", io.BytesIO(b"again"))
            check(False, "a taken name is refused")
        except ftplib.error_perm as e:
            check(str(e).startswith("553 There is already a UP.BIN here."), "taken name: %s" % e)
        for bad in ("../x.txt", "a\\b.txt", "con.txt", "x" * 300):
            try:
                f.storbinary("STOR " + bad, io.BytesIO(b"data"))
                check(False, "the path %r is refused" % bad)
            except ftplib.error_perm as e:
                check(str(e)[:3] in ("550", "553"), "bad path %r: %s" % (bad, e))

        # A name a shell would run: stored as it is, nothing run.
        z = io.BytesIO()
        with zipfile.ZipFile(z, "w") as zf:
            zf.writestr("FILE_ID.DIZ", "A tricky name.\n")
            zf.writestr("readme.txt", "hello\n")
        resp = f.storbinary("STOR " + TRICKY, io.BytesIO(z.getvalue()))
        check(resp.startswith("226"), "the tricky upload is stored: %s" % resp)
        rows = db_rows(home, "SELECT description FROM files WHERE name = '%s'" % TRICKY)
        check(rows and rows[0][0].startswith("A tricky name."), "its FILE_ID.DIZ is the description: %r" % rows)
        for where in (work, home, area):
            check(not os.path.exists(os.path.join(where, "x")), "nothing ran in %s" % where)
        check(not [n for n in os.listdir(os.path.join(home, "data", "temp")) if n.startswith("ftp-")]
              if os.path.isdir(os.path.join(home, "data", "temp")) else True, "no upload folder is left")

        # ABOR mid-download: 426, 226, then the NOOP sent during it.
        conn = f.transfercmd("RETR big.bin")
        got = conn.recv(65536)
        check(len(got) > 0, "the download has begun")
        f.putcmd("NOOP")
        resp = f.abort()
        check(resp.startswith("426"), "ABOR: 426 first: %r" % resp)
        check(f.getresp().startswith("226"), "then 226")
        check(f.getresp().startswith("200"), "then the NOOP's 200")
        conn.close()

        # A cut download resumed by curl and by lftp counts once each.
        conn = f.transfercmd("RETR big.bin")
        part = b""
        while len(part) < (1 << 20):
            chunk = conn.recv(65536)
            if not chunk:
                break
            part += chunk
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        conn.close()
        try:
            f.voidresp()
        except ftplib.error_temp:
            pass
        check(downloads_of(home, "big.bin") == 0, "a cut download is not counted")
        with open(os.path.join(work, "big.bin"), "wb") as fh:
            fh.write(part)
        p = subprocess.run(["curl", "-sS", "-C", "-", "-o", os.path.join(work, "big.bin"),
                            "ftp://Alice:secret99@127.0.0.1:%d/MAIN/big.bin" % port],
                           capture_output=True, text=True, timeout=120)
        check(p.returncode == 0, "curl resumes: %s" % p.stderr)
        with open(os.path.join(work, "big.bin"), "rb") as fh:
            check(sha(fh.read()) == sha(big), "the resumed file is whole")
        check(downloads_of(home, "big.bin") == 1, "the resumed download counts once: %r" % downloads_of(home, "big.bin"))
        if have_peers("resuming with lftp", "lftp"):
            with open(os.path.join(work, "lbig.bin"), "wb") as fh:
                fh.write(big[:777777])
            p = subprocess.run(["lftp", "-c", "set net:max-retries 1; set net:timeout 20; "
                                "open -u Alice,secret99 -p %d 127.0.0.1; cd MAIN; ls; get -c big.bin -o lbig.bin" % port],
                               capture_output=True, text=True, timeout=120, cwd=work)
            check(p.returncode == 0 and "a.bin" in p.stdout, "lftp lists and resumes: %s %s" % (p.stdout, p.stderr))
            with open(os.path.join(work, "lbig.bin"), "rb") as fh:
                check(sha(fh.read()) == sha(big), "lftp's resumed file is whole")
            check(downloads_of(home, "big.bin") == 2, "lftp's resume counts once: %r" % downloads_of(home, "big.bin"))

        # Another address on the passive port is turned away; the client's own
        # connection is still taken.
        resp = f.sendcmd("PASV")
        nums = resp[resp.index("(") + 1:resp.index(")")].split(",")
        pport = int(nums[4]) * 256 + int(nums[5])
        intruder = socket.socket()
        intruder.bind(("127.0.0.2", 0))
        intruder.connect(("127.0.0.1", pport))
        intruder.settimeout(30)
        try:
            check(intruder.recv(10) == b"", "the other address's data connection is closed")
        except OSError:
            pass
        intruder.close()
        own = socket.create_connection(("127.0.0.1", pport), timeout=30)
        f.sendcmd("NLST")
        names = own.makefile("rb").read().decode().split("\r\n")
        own.close()
        check(f.voidresp().startswith("226"), "the listing ends")
        check("a.bin" in names, "the client's own data connection is served: %r" % names)
        f.quit()

        if ipv6:
            # EPSV and EPRT over IPv6.
            g = ftplib.FTP()
            g.connect("::1", port, timeout=30)
            g.login("Alice", "secret99")
            check(sha(retr(g, "MAIN/a.bin")) == sha(small), "an EPSV download over ::1 arrives whole")
            g.set_pasv(False)
            names = g.nlst("MAIN")
            check("a.bin" in names, "an EPRT listing over ::1: %r" % names)
            try:
                g.sendcmd("PASV")
                check(False, "PASV over IPv6 is refused")
            except ftplib.error_temp as e:
                check(str(e).startswith("425 PASV is for IPv4; use EPSV."), "PASV over IPv6: %s" % e)
            g.quit()
        check(wait_activity(home, "ftp: Alice uploaded up.bin to MAIN"), "the upload is in the activity log")
    finally:
        out = end_server(server)
    check(b"data connection from 127.0.0.2" in out, "the refused data connection is logged")
    log = activity_log(home)
    check(any(l.startswith("ftp: Alice logged in from 127.0.0.1") for l in log), "the login is logged")
    refuse_every_upload()
    finish()


def refuse_every_upload():
    """[ftp] max_upload_mb = 0 in the settings file refuses every upload,
    rather than being refused itself for the default 512 MB."""
    port = free_port()
    home = bbs_folder("kestrove-e2e-ftp-none-",
                      '[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = ""\nftp = "127.0.0.1:%d"\n'
                      '[ftp]\npassive_port_min = 0\nmax_upload_mb = 0\n' % port)
    os.makedirs(os.path.join(home, "files", "main"))
    with open(os.path.join(home, "files.toml"), "w") as fh:
        fh.write('[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\nupload_level = 0\n')
    subprocess.run([EXE, "user", "ensure", "Alice", "50", "-d", home], input=b"secret99\n",
                   check=True, stdout=subprocess.DEVNULL)
    server = start_server(home)
    try:
        check(wait_listening(port), "no uploads: the FTP listener accepts")
        f = login(port)
        f.cwd("MAIN")
        try:
            f.storbinary("STOR small.bin", io.BytesIO(os.urandom(2000)))
            check(False, "max_upload_mb = 0 refuses a 2,000-byte upload")
        except ftplib.error_perm as e:
            check(str(e) == "552 That file is bigger than the 0 MB this BBS takes.", "no uploads: %s" % e)
        f.quit()
    finally:
        out = end_server(server)
    check(b"max_upload_mb" not in out, "no uploads: the value is not refused at start: %r" % out[-500:])
    check(not os.listdir(os.path.join(home, "files", "main")), "no uploads: nothing stored")


if __name__ == "__main__":
    main()
