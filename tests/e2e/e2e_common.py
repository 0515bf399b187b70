"""What the end-to-end scripts share: the kestrove executable from argv[1],
the list of failed checks, the peer programs a script needs (a missing one
ends it as skipped), free ports, BBS folders, starting and stopping
`kestrove run`, the telnet caller's answers to the terminal probes, the
rlogin caller, the sysop's web pages, and reading the database a run leaves
behind."""

import atexit
import http.cookiejar
import importlib.util
import os
import re
import select
import signal
import socket
import sqlite3
import subprocess
import sys
import shutil
import tempfile
import time
import urllib.parse
import urllib.request

import pexpect

from ports import free_port  # noqa: F401  (the tests take it from here)

EXE = os.path.abspath(sys.argv[1])
# Every `kestrove` started from here (it inherits this environment) fails a
# database guard or a file read taken on a loop thread, so a blocking call
# on a network thread shows as a failure rather than as a slow server.
os.environ.setdefault("KESTROVE_LOOP_CHECKS", "1")
failures = []
# The parts left out for want of a peer program; with any, a script that
# failed nothing ends as skipped, since it didn't test all it says.
skipped = []

# The exit status ctest takes as "skipped" (SKIP_RETURN_CODE in
# tests/CMakeLists.txt).
SKIP = 77


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


# The folders this script made (temp_folder, bbs_folder): removed when it
# ends without a failure, kept to look into when it fails.
made_folders = []
_clean_at_exit = False


def _remove_made_folders():
    if not _clean_at_exit:
        kept = [d for d in made_folders if os.path.isdir(d)]
        if kept:
            print("kept for a look: %s" % " ".join(kept))
        return
    for d in made_folders:
        if os.path.isdir(d):  # (a script may have removed its own)
            shutil.rmtree(d, onerror=lambda fn, path, exc: print("could not remove %s: %s" % (path, exc[1])))


atexit.register(_remove_made_folders)


def temp_folder(prefix):
    """A fresh empty folder under the temporary folder, removed at the end
    of a script that passed."""
    d = tempfile.mkdtemp(prefix=prefix)
    made_folders.append(d)
    return d


def finish(passed="ok"):
    """Ends the script: status 1 after any failed check, SKIP after a part
    skipped for a missing peer."""
    global _clean_at_exit
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    _clean_at_exit = True
    if skipped:
        print("skipped: %s" % "; ".join(skipped))
        sys.exit(SKIP)
    print(passed)


def missing_peers(programs=(), modules=()):
    """The programs not on the PATH and the Python modules not installed."""
    return ([p for p in programs if shutil.which(p) is None] +
            ["python3 module " + m for m in modules if importlib.util.find_spec(m) is None])


def require(*programs, modules=()):
    """Ends the script as skipped, before it starts anything, when a peer
    program it drives (or a Python module that drives one) is missing."""
    global _clean_at_exit
    missing = missing_peers(programs, modules)
    if missing:
        print("skipped: not installed: %s (scripts/setup installs them)" % ", ".join(missing))
        _clean_at_exit = True
        sys.exit(SKIP)


def have_peers(what, *programs, modules=()):
    """Whether the peers of one part of a script are there; if not, the part
    is noted as skipped (finish then ends the script as skipped)."""
    missing = missing_peers(programs, modules)
    if missing:
        skipped.append("%s (not installed: %s)" % (what, ", ".join(missing)))
    return not missing



def have_loopback(ip):
    """True when this machine can bind the loopback address ip."""
    try:
        with socket.socket() as s:
            s.bind((ip, 0))
        return True
    except OSError:
        return False


def browser_wait(d, cond, what, limit=30.0):
    """Polls cond(d), an expected condition or any function of the driver,
    until it gives a true value, and gives that value; a miss is a failed
    check naming the page's address and the last error. An error while the
    page is changing counts as not yet: chromedriver answers "no such
    execution context" when a document is replaced under a command, and
    selenium takes it for no particular error."""
    from selenium.common.exceptions import WebDriverException

    end = time.monotonic() + limit
    last = None
    while True:
        try:
            got = cond(d)
            if got:
                return got
        except WebDriverException as e:
            last = e
        if time.monotonic() > end:
            try:
                where = " at %s" % d.current_url
            except WebDriverException as e:
                where = " (the address unread: %s)" % type(e).__name__
            why = " (%s: %s)" % (type(last).__name__, (last.msg or "").strip().split("\n")[0]) if last else ""
            check(False, what + where + why)
            return None
        time.sleep(0.05)


def wait_js(d, js, what, limit=30.0):
    """Polls the page's script until it gives a true value; a miss is a
    failed check. Gives the value."""
    return browser_wait(d, lambda drv: drv.execute_script(js), what, limit)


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
    d = temp_folder(prefix)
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


def read_log_until(server, seen, text, limit=60.0):
    """The server's log so far (bytes), read on until it holds the text (bytes)."""
    end = time.monotonic() + limit
    while text not in seen and time.monotonic() < end:
        r, _, _ = select.select([server.stdout], [], [], max(0.0, end - time.monotonic()))
        chunk = os.read(server.stdout.fileno(), 65536) if r else b""
        if not chunk:
            break
        seen += chunk
    return seen


def end_server(server, limit=10):
    """SIGTERM, then a kill after `limit` seconds; everything the server logged."""
    server.terminate()
    try:
        out, _ = server.communicate(timeout=limit)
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


# What a script that drives chromium passes to require or have_peers.
CHROMIUM = ("chromium", "chromedriver")
SELENIUM = ("selenium",)


def chromium(profile=None, window=None):
    """Debian's chromium, headless, driven through chromedriver
    (python3-selenium); `profile` a folder for its user data, `window` a size
    such as "1200,900"."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        opts.add_argument(a)
    if profile:
        opts.add_argument("--user-data-dir=" + profile)
    if window:
        opts.add_argument("--window-size=" + window)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)


def browser_log_in(d, url, alias, password, limit=30):
    """In the browser d: opens url (a sysop page, which asks for the log-in
    first), logs in and waits for the Nodes page it leads to. A miss is a
    failed check; gives whether the sysop got in."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC

    d.get(url)
    d.find_element(By.NAME, "alias").send_keys(alias)
    d.find_element(By.NAME, "password").send_keys(password)
    d.find_element(By.XPATH, "//button[text()='Log in']").click()
    return bool(browser_wait(d, EC.title_contains("Nodes"), "%s logs in to the sysop pages" % alias, limit))


class SysopSite:
    """The web sysop pages as a logged-in sysop, over urllib with a cookie
    jar of its own."""

    def __init__(self, base, alias, password, timeout=30):
        self.base = base
        self.timeout = timeout
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.post("/admin/login", {"alias": alias, "password": password})

    def get(self, path):
        """The page's text."""
        with self.opener.open(self.base + path, timeout=self.timeout) as r:
            return r.read().decode("utf-8")

    def post(self, path, fields):
        """The form sent; the address the answer came from (after any
        redirect) and its text."""
        data = urllib.parse.urlencode(fields).encode()
        # As the site's own page sends it: the site refuses a form without.
        req = urllib.request.Request(self.base + path, data=data, headers={"Origin": self.base})
        with self.opener.open(req, timeout=self.timeout) as r:
            return r.url, r.read().decode("utf-8")


class Caller:
    """An rlogin caller (an 8-bit-clean line, as ZMODEM needs) read over a
    plain socket: its cursor-position requests are answered as a 24 x 80
    screen, and the text it has seen is kept from `mark` on."""

    def __init__(self, port, name, password, limit=20.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.sock.sendall(b"\0%s\0%s\0ansi-bbs/38400\0" % (name.encode(), password.encode()))
        self.seen = b""
        self.mark = 0
        self.limit = limit

    def expect(self, text, limit=None):
        """Waits for text after the mark and moves the mark past it; gives
        what came between. Not seeing it in time, or a hang-up, raises."""
        text = text.encode("latin-1") if isinstance(text, str) else text
        end = time.monotonic() + (self.limit if limit is None else limit)
        while True:
            at = self.seen.find(text, self.mark)
            if at >= 0:
                before = self.seen[self.mark:at]
                self.mark = at + len(text)
                return before
            if time.monotonic() > end:
                raise AssertionError("never saw %r; last: %r" % (text, self.seen[-300:]))
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError("hung up before %r; last: %r" % (text, self.seen[-300:]))
            if b"\x1b[6n" in chunk:
                self.sock.sendall(b"\x1b[24;80R")
            self.seen += chunk

    expect_exact = expect  # pexpect's name, so the shared caller steps drive it too

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") if isinstance(text, str) else text)

    def lend(self, argv, cwd):
        """Starts an lrzsz program on the connection; the caller reads nothing meanwhile."""
        # A socket with a time-out is non-blocking, and the program would
        # share that: it must see an ordinary blocking descriptor.
        self.sock.settimeout(None)
        fd = self.sock.fileno()
        return subprocess.Popen(argv, stdin=fd, stdout=fd, stderr=subprocess.DEVNULL, cwd=cwd)

    def drain(self, seconds):
        """Reads whatever comes for so long (after a stopped transfer)."""
        end = time.monotonic() + seconds
        self.sock.settimeout(0.05)
        while time.monotonic() < end:
            try:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    return
                self.seen += chunk
            except socket.timeout:
                pass

    def file_prompt(self, area_name="Main files"):
        """The file section's prompt, which names the area twice."""
        self.expect("File ")
        self.expect(area_name)
        self.expect(area_name)
        self.expect(": ")

    def enter_files(self, area_name="Main files"):
        """From the main menu into the file section."""
        self.expect("Main menu")
        self.expect(": ")
        self.send("t")
        self.file_prompt(area_name)

    def list_area(self, area_name="Main files"):
        """L in the current area: the count in its heading and the listing
        as plain text."""
        self.send("l")
        self.expect(area_name)
        # "(N files)", "files" also for one
        head = self.expect(")")
        count = int(head.rsplit(b"(", 1)[-1].split()[0])
        if count == 0:
            listing = b""
            self.expect("[Hit a key]")
            self.send(" ")
        else:
            listing = self.expect("or Enter: ")
            self.send("\r")
        self.file_prompt(area_name)
        return count, re.sub(rb"\x01.", b"", listing).decode("latin-1")
