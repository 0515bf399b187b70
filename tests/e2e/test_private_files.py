#!/usr/bin/env python3
"""What a running board keeps private and what a killed one leaves behind.
After `init` and the first command that opens the database, the data folder
is the owner's alone (0700) and kestrove.db 0600; a start over a database
made world-readable mends it, its -wal and -shm too, and says so. A server
killed with -9 in the middle of an FTP upload leaves the partial file in
temp/ftp-*; the next start removes it with one log line.
Usage: test_private_files.py KESTROVE_EXE"""

import ftplib
import glob
import os
import signal
import stat
import subprocess
import time

from e2e_common import bbs_folder, check, EXE, env, finish, free_port, start_server, stop_server, wait_listening


def mode_of(path):
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        return None


def wait_growing(pattern, limit=30.0):
    """Waits until a file matching the pattern holds some bytes; gives it."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        for p in glob.glob(pattern):
            if os.path.getsize(p) > 0:
                return p
        time.sleep(0.02)
    return None


def main():
    os.umask(0o022)
    port = free_port()
    base = bbs_folder("kestrove-e2e-private-", "")
    home = os.path.join(base, "bbs")
    p = subprocess.run([EXE, "init", home], capture_output=True, text=True, timeout=60)
    check(p.returncode == 0, "init: %s %s" % (p.stdout, p.stderr))
    check(not os.path.exists(os.path.join(home, "data", "kestrove.db")), "init makes no database")
    with open(os.path.join(home, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Harbour Light"\n'
                '[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = ""\nftp = "127.0.0.1:%d"\n'
                '[ftp]\npassive_port_min = 0\n' % port)
    os.makedirs(os.path.join(home, "files", "main"), exist_ok=True)
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\nupload_level = 0\n')
    subprocess.run([EXE, "user", "ensure", "Alice", "50", "-d", home], input=b"secret99\n", check=True,
                   stdout=subprocess.DEVNULL)
    data = os.path.join(home, "data")
    db = os.path.join(data, "kestrove.db")
    check(mode_of(data) == 0o700, "the data folder the system made is 0700: %o" % (mode_of(data) or 0))
    check(mode_of(db) == 0o600, "kestrove.db is 0600 from the start: %o" % (mode_of(db) or 0))

    # Made world-readable, as an older version left it.
    os.chmod(db, 0o644)
    server = start_server(home, env(("KESTROVE_LOG",), NO_COLOR="1"), cwd=home)
    try:
        check(wait_listening(port), "the FTP listener accepts")
        for suffix in ("", "-wal", "-shm"):
            check(mode_of(db + suffix) == 0o600, "kestrove.db%s is 0600 after the start: %s"
                  % (suffix, oct(mode_of(db + suffix) or 0)))
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=30)
        f.login("Alice", "secret99")
        f.cwd("MAIN")
        f.voidcmd("TYPE I")
        conn = f.transfercmd("STOR half.bin")
        # More than two of the upload's write blocks (4 MiB), so some of it
        # is on disk before the kill.
        conn.sendall(os.urandom(9 << 20))
        partial = wait_growing(os.path.join(home, "temp", "ftp-*", "half.bin"))
        check(partial is not None, "the upload got under way")
        server.send_signal(signal.SIGKILL)
        check(server.wait(30) == -signal.SIGKILL, "the server was killed")
        conn.close()
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    first_log = server.stdout.read().decode("utf-8", "replace")
    check(("%s: was readable by others (mode 644); now the owner's only" % db) in first_log,
          "the mended mode is logged: %s" % first_log)
    left = glob.glob(os.path.join(home, "temp", "ftp-*"))
    check(len(left) == 1, "the killed upload left its folder: %r" % left)

    server = start_server(home, env(("KESTROVE_LOG",), NO_COLOR="1"), cwd=home)
    try:
        check(wait_listening(port), "listening again")
    finally:
        stop_server(server)
    log = server.stdout.read().decode("utf-8", "replace")
    check(glob.glob(os.path.join(home, "temp", "ftp-*")) == [], "nothing is left in temp")
    removed = [l for l in log.splitlines() if "an FTP upload a stopped run left" in l]
    check(len(removed) == 1 and left and ("removed %s:" % left[0]) in removed[0],
          "one log line for it: %r" % removed)
    check(not os.path.exists(os.path.join(home, "files", "main", "half.bin")), "the partial file is not in the area")
    finish()


if __name__ == "__main__":
    main()
