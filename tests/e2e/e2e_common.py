"""What the end-to-end scripts share: the kestrove executable from argv[1],
the list of failed checks, free ports, BBS folders, starting and stopping
`kestrove run`, the telnet caller's answers to the terminal probes, and
reading the database a run leaves behind."""

import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

import pexpect

EXE = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def finish(passed="ok"):
    """Ends the script: status 1 after any failed check."""
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print(passed)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def env(drop=(), **extra):
    """This process's environment without the names in drop, with extra set."""
    e = {k: v for k, v in os.environ.items() if k not in drop}
    e.update(extra)
    return e


def bbs_folder(prefix, toml):
    """A fresh BBS folder holding only the given kestrove.toml."""
    d = tempfile.mkdtemp(prefix=prefix)
    with open(os.path.join(d, "kestrove.toml"), "w") as f:
        f.write(toml)
    return d


def add_user(folder, name, level="50", password="secret99", environ=None):
    p = subprocess.run([EXE, "user", "add", name, level, "-d", folder], input=password + "\n",
                       capture_output=True, text=True, env=environ, timeout=60)
    check(p.returncode == 0, "user add %s: %s %s" % (name, p.stdout, p.stderr))


def start_server(folder, environ=None, cwd=None):
    """`kestrove run` on the folder, its log on a pipe."""
    if environ is None:
        environ = env(NO_COLOR="1")
    return subprocess.Popen([EXE, "run", "-d", folder], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=environ, cwd=cwd)


def wait_listening_line(server, limit=30):
    """Reads the server's log until it says it listens."""
    end = time.monotonic() + limit
    seen = b""
    while time.monotonic() < end and b"listening on" not in seen:
        line = server.stdout.readline()
        if not line:
            break
        seen += line
    check(b"listening on" in seen, "the telnet listener starts: %r" % seen)


def stop_server(server, check_exit=True):
    """SIGINT, as the operator's Ctrl-C; with check_exit the clean exit is a check."""
    server.send_signal(signal.SIGINT)
    try:
        rc = server.wait(timeout=10)
        if check_exit:
            check(rc == 0, "the server stops cleanly (%s)" % rc)
    except subprocess.TimeoutExpired:
        server.kill()
        if check_exit:
            check(False, "the server stops on SIGINT")


def end_server(server):
    """SIGTERM; everything the server logged."""
    server.terminate()
    try:
        out, _ = server.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        out, _ = server.communicate()
    return out


def db_rows(folder, sql):
    con = sqlite3.connect(os.path.join(folder, "data", "kestrove.db"))
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def activity_log(folder):
    return [r[0] for r in db_rows(folder, "SELECT text FROM log ORDER BY id")]


def wait_activity(folder, text, count=1, limit=30.0):
    """Waits until the activity log holds text count times (the server
    writes "NAME logged off" once a call's rows are saved); gives the log."""
    end = time.monotonic() + limit
    while True:
        texts = activity_log(folder)
        if texts.count(text) >= count or time.monotonic() > end:
            return texts
        time.sleep(0.05)


# A UTF-8 terminal of 24 x 80: the first cursor report gives the size, the
# second comes after the byte-order mark, which leaves the cursor in column 1.
PROBE = re.compile(rb"\x1b\[6n")


def telnet_utf8(port):
    """Debian's telnet client as an xterm; drive it with expect_answering."""
    return pexpect.spawn("telnet", ["127.0.0.1", str(port)], env=dict(os.environ, TERM="xterm"),
                         timeout=30)


def expect_answering(child, pattern, what, timeout=30):
    """Waits for pattern, answering cursor-position requests on the way; a
    miss is a failed check. Gives everything read up to the match, or None."""
    reports = 0
    got = b""
    while True:
        i = child.expect([PROBE, pattern, pexpect.EOF, pexpect.TIMEOUT], timeout=timeout)
        got += child.before
        if i == 0:
            reports += 1
            child.send(b"\x1b[24;80R" if reports == 1 else b"\x1b[24;1R")
            continue
        check(i == 1, "%s (got %r)" % (what, got[-300:]))
        return got if i == 1 else None


def telnet_cp437(port):
    """Debian's telnet client as a CP437 terminal of 80 x 24 (the byte-order
    mark moved the cursor), waiting at the login prompt."""
    c = pexpect.spawn("telnet", ["127.0.0.1", str(port)], encoding="latin-1", timeout=30)
    c.expect_exact("\x1b[6n")
    c.send("\x1b[24;80R")
    c.expect_exact("\xef\xbb\xbf\x1b[6n")
    c.send("\x1b[24;4R")
    c.expect_exact("Login: ")
    return c


def pass_gazette(c):
    """The default logon steps show the gazette page, which waits for a key."""
    c.expect_exact("ON THE BOARD RIGHT NOW")
    c.expect_exact("[Hit a key]")
    c.send(" ")


def pass_wall(c):
    """The default logon steps show the oneliner wall, which asks whether the
    caller adds a line: no."""
    c.expect_exact("Add a oneliner to the wall? ")
    c.send("n")


def pass_logon_steps(c):
    """The default logon steps' questions and pauses: the wall, then the
    gazette."""
    pass_wall(c)
    pass_gazette(c)


def log_off(c):
    """From the main menu: O, and yes to the question."""
    c.send("o")
    c.expect_exact("Do you wish to logoff")
    c.send("y")
