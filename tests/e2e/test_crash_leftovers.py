#!/usr/bin/env python3
"""What a killed program leaves behind, and the next start's sweep of it.
`theme use` under a file-size limit fails with a message instead of dying of
SIGXFSZ, and leaves no kestrove.toml.new. A running server is killed (by its
own virus scanner, with -9) just after sz finished one caller's upload while
another caller's upload is half-way: at the next start the finished file is
stored for its uploader as after a normal upload, the partial one and a stale
kestrove.toml.new are removed, each with a log line.
Usage: test_crash_leftovers.py KESTROVE_EXE"""

import io
import os
import resource
import shutil
import signal
import subprocess
import time
import zipfile

from e2e_common import (activity_log, bbs_folder, Caller, check, db_rows, env, EXE, finish, free_port,
                        pass_logon_steps, require, start_server, stop_server, wait_listening)
from test_file_transfers import write

require("sz")


def wait_growing(path, limit=30.0):
    """Waits until the file holds some bytes."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.02)
    return False


def theme_use_under_a_size_limit(home):
    listing = subprocess.run([EXE, "theme", "-d", home], capture_output=True, text=True, timeout=60)
    names = [line[2:].split()[0] for line in listing.stdout.splitlines()
             if line[:2] in ("* ", "  ") and line[2:].strip()]
    check(names, "themes listed: %r" % listing.stdout)
    before = open(os.path.join(home, "kestrove.toml"), "rb").read()

    limit = len(before) // 2  # the new text cannot fit

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    # subprocess gives the child the default SIGXFSZ action, as a shell does.
    p = subprocess.run([EXE, "theme", "use", names[-1], "-d", home], capture_output=True, text=True,
                       timeout=60, preexec_fn=small_files)
    check(p.returncode == 1, "theme use fails, not killed: %r %r" % (p.returncode, p.stderr))
    check("File too large" in p.stderr, "the reason is given: %r" % p.stderr)
    check(not os.path.exists(os.path.join(home, "kestrove.toml.new")), "no kestrove.toml.new is left")
    check(open(os.path.join(home, "kestrove.toml"), "rb").read() == before, "kestrove.toml is unchanged")


def to_upload_prompt(port, name):
    c = Caller(port, name, "secret99")
    pass_logon_steps(c)
    c.expect("Search all groups for new messages")
    c.send("n")
    c.expect("Main ")
    c.send("t")
    for key in ("p", "u"):
        c.expect("File ")
        c.expect("Main files")
        c.expect("Main files")
        c.expect(": ")
        c.send(key)
        if key == "p":
            c.expect("modem: ")
            c.send("z")
    c.expect("several times to stop)")
    return c


def main():
    port = free_port()
    base = bbs_folder("kestrove-e2e-crash-", "")
    mark = os.path.join(base, "scanned")
    home = os.path.join(base, "bbs")
    os.makedirs(home)
    # The first check kills the server, as a kill -9 right after a transfer
    # would; the check after the restart passes.
    scan = "sh -c 'test -e \\\"$0\\\" && exit 0; : > \\\"$0\\\"; kill -9 $PPID' %s %%f" % mark
    with open(os.path.join(home, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Harbour Light"\n'
                '[servers]\ntelnet = ""\nrlogin = "127.0.0.1:%d"\nssh = ""\nweb = ""\n'
                'rlogin_allow = ["127.0.0.1"]\n'
                '[uploads]\nscan_command = "%s"\n' % (port, scan))
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\nupload_level = 0\n')
    for name in ("Alice", "Bob"):
        subprocess.run([EXE, "user", "ensure", name, "50", "-d", home], input=b"secret99\n", check=True,
                       stdout=subprocess.DEVNULL)
    peer = os.path.join(base, "peer")
    zipped = io.BytesIO()
    with zipfile.ZipFile(zipped, "w") as z:
        z.writestr("FILE_ID.DIZ", "Sunk treasure, a game")
        z.writestr("game.exe", os.urandom(50000))
    write(os.path.join(peer, "game.zip"), zipped.getvalue())
    with open(os.path.join(peer, "huge.bin"), "wb") as f:
        f.truncate(64 << 20)

    theme_use_under_a_size_limit(home)

    server = start_server(home, env(("KESTROVE_LOG",), NO_COLOR="1"), cwd=home)
    programs = []
    try:
        check(wait_listening(port), "listening")
        # Both wait for their programs first: a receiver that hears nothing
        # for 10 s gives up, so the half-way upload is not kept waiting long.
        alice = to_upload_prompt(port, "Alice")
        bob = to_upload_prompt(port, "Bob")
        slow = alice.lend(["sz", "-q", "huge.bin"], peer)
        programs.append(slow)
        check(wait_growing(os.path.join(home, "temp", "upload-node1", "huge.bin")), "Alice's upload got under way")
        slow.send_signal(signal.SIGSTOP)  # half-way, the connection still open
        done = bob.lend(["sz", "-q", "game.zip"], peer)
        programs.append(done)
        check(done.wait(30) == 0, "sz finished Bob's upload")
        rc = server.wait(30)
        check(rc == -signal.SIGKILL, "the scanner killed the server: %r" % rc)
    finally:
        for p in programs:
            p.kill()
            p.wait()
        if server.poll() is None:
            server.kill()
            server.wait()
    node1, node2 = (os.path.join(home, "temp", "upload-node%d" % n) for n in (1, 2))
    check(os.path.exists(os.path.join(node1, "huge.bin")),
          "the partial upload is left: %r" % (os.listdir(node1) if os.path.isdir(node1) else None))
    check(os.path.exists(os.path.join(node2, "game.zip")), "the finished upload is left")
    stale = os.path.join(home, "kestrove.toml.new")
    write(stale, b"[bbs]\nname = \"half writ")

    server = start_server(home, env(("KESTROVE_LOG",), NO_COLOR="1"), cwd=home)
    try:
        check(wait_listening(port), "listening again")
    finally:
        stop_server(server)
    log = server.stdout.read().decode("utf-8", "replace")
    lines = log.splitlines()

    def logged(text):
        return [l for l in lines if text in l]

    check(len(logged("removed %s: left by an interrupted settings write" % stale)) == 1,
          "the stale settings file is logged: %s" % log)
    check(len(logged("removed %s: a partial upload (" % os.path.join(node1, "huge.bin"))) == 1,
          "the partial upload is logged: %s" % log)
    check(len(logged("%s: a finished upload, stored as game.zip in MAIN for Bob" % os.path.join(node2, "game.zip")))
          == 1, "the stored upload is logged: %s" % log)
    check(not os.path.exists(stale), "the stale settings file is gone")
    check(not os.path.exists(node1) and not os.path.exists(node2), "the upload folders are gone")
    rows = db_rows(home, "SELECT name, size, uploader, description FROM files WHERE area='MAIN'")
    check(rows == [("game.zip", len(zipped.getvalue()), "Bob", "Sunk treasure, a game")], "MAIN lists: %r" % rows)
    with open(os.path.join(home, "files", "main", "game.zip"), "rb") as f:
        check(f.read() == zipped.getvalue(), "the stored file is the one sent")
    counts = db_rows(home, "SELECT alias, uploads, upload_bytes FROM users ORDER BY alias")
    check(counts == [("Alice", 0, 0), ("Bob", 1, len(zipped.getvalue()))], "the uploaders' counts: %r" % counts)
    check("Bob uploaded game.zip to MAIN" in activity_log(home), "the activity log has the upload")
    shutil.rmtree(base, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
