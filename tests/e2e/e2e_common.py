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


class TmuxCallers:
    """Debian's telnet client run by a tmux server of this script's own, one
    session per caller, each at its own window size: tmux answers the
    server's terminal probes as a real terminal would, so what capture-pane
    gives back is the screen a caller sees, as plain text."""

    def __init__(self, tag):
        self.socket = "kestrove-%s-%d" % (tag, os.getpid())
        self.tmux("kill-server")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-L", self.socket, "-f", "/dev/null", *args],
                              capture_output=True, text=True, timeout=20,
                              env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))

    def dial(self, name, port, cols=80, rows=24):
        self.tmux("new-session", "-d", "-x", str(cols), "-y", str(rows), "-s", name,
                  "env TERM=xterm telnet 127.0.0.1 %d" % port, ";",
                  "set-option", "-t", name, "remain-on-exit", "on", ";",
                  "set-option", "-t", name, "status", "off")

    def rows(self, name):
        return self.tmux("capture-pane", "-p", "-t", name).stdout.split("\n")

    def wait_for(self, name, pred, what, timeout=60.0):
        """Polls the pane until pred holds for its rows; a miss is a failed
        check. Gives the rows."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            rows = self.rows(name)
            if pred(rows):
                return rows
            time.sleep(0.05)
        rows = self.rows(name)
        check(False, "%s: timed out waiting for %s; the screen was:\n%s" % (name, what, "\n".join(rows)))
        return None

    def wait_text(self, name, text, what=None, timeout=60.0):
        return self.wait_for(name, lambda rows: any(text in r for r in rows), what or repr(text), timeout)

    def keys(self, name, *k):
        self.tmux("send-keys", "-t", name, *k)

    def text(self, name, s):
        """Literal text, each character as typed."""
        self.tmux("send-keys", "-t", name, "-l", s)

    def hang_up(self, name):
        """Ends the caller's telnet client (its window goes, and so does the
        connection)."""
        self.tmux("kill-session", "-t", name)

    def close(self):
        self.tmux("kill-server")

    def log_on(self, name, port, alias, password="secret99", cols=80, rows=24):
        """Dials in and logs on; answers the logon steps' questions with no
        and their pauses with a key, up to the main menu. False when the
        main menu never came."""
        self.dial(name, port, cols, rows)
        if self.wait_text(name, "Login:") is None:
            return False
        self.text(name, alias)
        self.keys(name, "Enter")
        if self.wait_text(name, "Password:") is None:
            return False
        self.text(name, password)
        self.keys(name, "Enter")
        # Each question or pause is answered once: the next one is waited
        # for as a screen that differs from the one answered.
        answered = None
        for _ in range(10):
            rows = self.wait_for(name, lambda r: r != answered and any(
                "Main menu" in x or "Hit a key]" in x or "[Yes] No" in x or "Yes [No]" in x for x in r),
                "the main menu")
            if rows is None:
                return False
            if any("Main menu" in x for x in rows):
                return True
            answered = rows
            if any("Hit a key]" in x for x in rows):
                self.keys(name, "Space")
            else:
                self.text(name, "n")
        return False


def chromium(profile=None, window=None):
    """Debian's chromium, headless, driven through chromedriver
    (python3-selenium); `profile` a folder for its user data, `window` a size
    such as "1200,900"."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        opts.add_argument(a)
    if profile:
        opts.add_argument("--user-data-dir=" + profile)
    if window:
        opts.add_argument("--window-size=" + window)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
