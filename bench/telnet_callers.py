"""Telnet callers for the load benches, on asyncio so a few thousand fit in
one process: each answers the terminal probes at once (a 24 x 80 CP437
terminal), and can log on through the default logon steps to the main menu,
walk the menus and hang up. Also the board the benches run: many members
sharing one password hash (the rows copied, not hashed one by one)."""

import asyncio
import os
import re
import sqlite3
import subprocess
import time

from benchlib import quiet_env

SIZE_ANSWER = b"\x1b[24;80R"
# A terminal that shows the byte-order mark's three bytes: not UTF-8.
BOM_ANSWER = b"\x1b[24;4R"
BOM_PROBE = b"\xef\xbb\xbf\x1b[6n"
PROBE = b"\x1b[6n"


class Hangup(Exception):
    """A call that did not go as the bench meant: `what` says where (what it
    waited for), `last` holds the bytes the server sent last."""

    def __init__(self, what, last=b""):
        super().__init__("%s; last %r" % (what, last))
        self.what = what
        self.last = last


def shown_tail(data, width=70):
    """The last line of text in `data` as a caller would read it: escape
    sequences and control bytes taken out, cut to `width`."""
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", bytes(data)).decode("latin-1")
    lines = [" ".join(l.split()) for l in re.split(r"[\r\n]+", text)]
    lines = [l for l in lines if l and l.isprintable()]
    return lines[-1][:width] if lines else ""


def cause_of(e):
    """A failure's cause, short enough to count alike ones together: where
    the call was, and the last thing the server said."""
    if isinstance(e, Hangup):
        said = shown_tail(e.last)
        return "%s (the server's last words: %s)" % (e.what, said or "none")
    if isinstance(e, asyncio.TimeoutError):
        return "timed out"
    return "%s: %s" % (type(e).__name__, e)


class TelnetCaller:
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        # Grown in place and cut short behind the mark: a caller's own cost
        # per chunk stays the chunk's, however long the call (a log-on's
        # screens list everyone on).
        self.seen = bytearray()
        self.mark = 0
        self.probes = 0
        self.probes_seen = 0
        self.bom_seen = False
        self.tail = b""
        self.pauses = 0

    @classmethod
    async def dial(cls, port, at=None):
        """A call to the port; from the loopback address `at` when given."""
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(at, 0) if at else None)
        return cls(reader, writer)

    async def until(self, text, limit=120.0):
        """Reads until `text` shows after the mark; moves the mark past it."""
        deadline = time.monotonic() + limit
        while True:
            at = self.seen.find(text, self.mark)
            if at >= 0:
                self.mark = at + len(text)
                return
            left = deadline - time.monotonic()
            if left <= 0:
                raise Hangup("never saw %r" % text, bytes(self.seen[-200:]))
            try:
                chunk = await asyncio.wait_for(self.reader.read(65536), left)
            except asyncio.TimeoutError:
                continue
            if not chunk:
                raise Hangup("hung up before %r" % text, bytes(self.seen[-200:]))
            self._take(chunk)

    def _take(self, chunk):
        self.seen += chunk
        self._answer(chunk)
        # Only what follows the mark is searched again: keep what was seen short.
        if len(self.seen) > 65536 and self.mark > 32768:
            cut = self.mark - 1024
            del self.seen[:cut]
            self.mark -= cut

    def _answer(self, chunk):
        # Only the new bytes (and the few before them a probe may start in).
        chunk = bytes(chunk)
        self.probes_seen += (self.tail[-(len(PROBE) - 1):] + chunk).count(PROBE)
        data = self.tail + chunk
        self.bom_seen = self.bom_seen or BOM_PROBE in data
        self.tail = data[-(len(BOM_PROBE) - 1):]
        while self.probes < self.probes_seen:
            # The probes come in order: the size first, then the mark's.
            self.writer.write(BOM_ANSWER if self.probes >= 1 and self.bom_seen else SIZE_ANSWER)
            self.probes += 1

    def send(self, data):
        self.writer.write(data if isinstance(data, bytes) else data.encode("latin-1"))

    async def log_on(self, alias, password="secret99"):
        """From the connect to the main menu; gives the seconds from the
        connect to "Login: ", from the password to "Logging on to" (the
        check and the call's record) and from the connect to the menu
        (through the logon steps, whose screens grow with the callers on)."""
        t0 = time.monotonic()
        await self.until(b"Login: ")
        t_login = time.monotonic() - t0
        self.send(alias + "\r\n")
        await self.until(b"Password: ")
        t1 = time.monotonic()
        self.send(password + "\r\n")
        await self.until(b"Logging on to")
        t_auth = time.monotonic() - t1
        await self.drive(LOGON_ANSWERS, MENU_PROMPT)
        return t_login, t_auth, time.monotonic() - t0

    async def walk(self):
        """One step at the main menu: its screen again."""
        self.send("?")
        await self.drive(PAUSE_ANSWERS, MENU_PROMPT)

    async def read_messages(self, count, think=0.5):
        """From the main menu, the reader of the current area: `count`
        messages (fewer when the area ends first), then Q back to the menu.
        Gives how many were shown."""
        # A prompt the menu showed again (after another caller's notice)
        # must not read as the answer to this command.
        self.mark = len(self.seen)
        self.send("r")
        hit = await self.drive_any(PAUSE_ANSWERS, (READER_PROMPT, NO_MESSAGES))
        if hit == NO_MESSAGES:
            await self.drive(PAUSE_ANSWERS, MENU_PROMPT)
            return 0
        shown = 0
        while True:
            at = self.mark
            await self.until(b"): ")
            place = re.search(rb"(\d+) of (\d+)", re.sub(rb"\x1b\[[0-9;]*m", b"", bytes(self.seen[at:self.mark])))
            shown += 1
            await asyncio.sleep(think)
            if shown >= count or not place or int(place.group(1)) >= int(place.group(2)):
                self.send("q")
                await self.drive(PAUSE_ANSWERS, MENU_PROMPT)
                return shown
            self.send(" ")
            await self.drive(PAUSE_ANSWERS, READER_PROMPT)

    async def post(self, subject, lines):
        """From the main menu, a message to All in the current area with the
        line editor; gives its number once the board says it is stored."""
        self.mark = len(self.seen)
        self.send("p")
        await self.until(b"To: ")
        self.send("\r")
        await self.until(b"Subject: ")
        self.send(subject + "\r")
        for line in lines:
            self.send(line + "\r")
        self.send("/s\r")
        await self.until(b"Posted in ")
        await self.until(b" as message ")
        at = self.mark
        await self.until(b".")
        number = bytes(self.seen[at:self.mark - 1])
        await self.drive(PAUSE_ANSWERS, MENU_PROMPT)
        return int(number) if number.isdigit() else None

    async def log_off(self, limit=60.0):
        """From the main menu: O, yes, and the end of the call."""
        self.mark = len(self.seen)
        self.send("o")
        await self.until(b"Do you wish to logoff")
        self.send("y")
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Hangup("still on after logging off", bytes(self.seen[-200:]))
            try:
                chunk = await asyncio.wait_for(self.reader.read(65536), left)
            except asyncio.TimeoutError:
                continue
            if not chunk:
                self.hang_up()
                return
            self._take(chunk)

    async def drive(self, answers, target, limit=120.0):
        """Reads until `target`, answering each of the texts in `answers` as
        it shows (other callers' log-on notices may come with pauses)."""
        await self.drive_any(answers, (target,), limit)

    async def drive_any(self, answers, targets, limit=120.0):
        """drive() until the first of `targets` shows; gives that one. The
        limit is for the whole wait: other callers' notices keep coming to
        a call that is stuck at a prompt nobody answers."""
        deadline = time.monotonic() + limit
        while True:
            hits = [(self.seen.find(t, self.mark), t) for t in list(answers) + list(targets)]
            hits = [(at, t) for at, t in hits if at >= 0]
            if hits:
                at, t = min(hits)
                self.mark = at + len(t)
                if t in targets:
                    return t
                self.send(answers[t])
                self.pauses += 1
                continue
            # Nothing yet: read more (until() raises on a hang-up or the limit).
            left = deadline - time.monotonic()
            if left <= 0 or not await self._read_more(left):
                raise Hangup("never saw %s" % " or ".join(repr(t) for t in targets), bytes(self.seen[-200:]))

    async def _read_more(self, limit):
        try:
            chunk = await asyncio.wait_for(self.reader.read(65536), limit)
        except asyncio.TimeoutError:
            return False
        if not chunk:
            raise Hangup("hung up", bytes(self.seen[-200:]))
        self._take(chunk)
        return True

    def hang_up(self):
        try:
            self.writer.close()
        except Exception:
            pass


# How the main menu's prompt ends.
MENU_PROMPT = b"[] : "
# The message reader's prompt, before the message's place in the area.
READER_PROMPT = b"=Menu) ("
NO_MESSAGES = b"No messages in this area."
PAUSE_ANSWERS = {b"[Hit a key]": b" "}
# The default logon steps: the wall's question, the gazette's pause and the
# new-message scan's question.
LOGON_ANSWERS = {b"Add a oneliner to the wall? ": b"n", b"[Hit a key]": b" ",
                 b"Search all groups for new messages": b"n"}


def make_board(exe, folder, toml, members, prefix="Member"):
    """A board of `members` members named PREFIX0000... with the password
    secret99: one added by the command line, the rest copies of its row."""
    with open(os.path.join(folder, "kestrove.toml"), "w") as f:
        f.write(toml)
    first = "%s%04d" % (prefix, 0)
    subprocess.run([exe, "user", "add", first, "50", "-d", folder], input="secret99\n", text=True,
                   env=quiet_env(), check=True, capture_output=True)
    con = sqlite3.connect(os.path.join(folder, "data", "kestrove.db"))
    con.execute("UPDATE users SET calls = 5, first_on = created, last_on = created WHERE alias = ?", (first,))
    con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ?) "
                "INSERT INTO users (alias, real_name, location, password, level, created, first_on, last_on, "
                "calls) SELECT ? || printf('%04d', i), 'Member ' || i, 'Benchville', u.password, 50, u.created, "
                "u.created, u.created, 5 FROM n, users u WHERE u.alias = ?", (members - 1, prefix, first))
    con.commit()
    con.close()


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]
