"""SSH callers with the real OpenSSH client against a running `kestrove run`:
the host key file and the version line, "new" reaching the log-in prompt,
a user whose SSH password logs him on, a wrong password answered after the
refusal delay, the pty's size reaching the session, log-off ending the
client, a dropped client freeing its node at once, silent sockets from one
address that keep nobody else out and are closed after the version wait,
and the same host key after a restart."""
import os
import re
import socket
import stat
import subprocess
import tempfile
import time

import pexpect

from e2e_common import (activity_log, check, env, EXE, finish, free_port, require)

require("ssh", "ssh-keygen", "ssh-keyscan")

ENV = env(("KESTROVE_HOME",), NO_COLOR="1")


class Board:
    def __init__(self, folder, port):
        self.folder, self.port = folder, port
        self.log_path = os.path.join(folder, "run.log")
        self.proc = None

    def start(self):
        before = self.text().count("ssh listening on") if os.path.exists(self.log_path) else 0
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([EXE, "run", "-d", self.folder], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=ENV)
        end = time.time() + 30
        while time.time() < end and self.text().count("ssh listening on") == before:
            time.sleep(0.05)
        check(self.text().count("ssh listening on") > before, "the server logs that SSH listens")

    def stop(self):
        self.proc.send_signal(2)
        self.proc.wait(timeout=30)
        self.log.close()

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, needle, after, limit=30):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.text().count(needle) > after:
                return True
            time.sleep(0.05)
        return False


def ssh(port, user, rows=30, cols=100):
    args = ["-p", str(port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=INFO", "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=3",
            "-o", "BatchMode=no", "-F", "/dev/null", "-tt", f"{user}@127.0.0.1"]
    c = pexpect.spawn("ssh", args, timeout=20, encoding="utf-8", codec_errors="replace",
                      dimensions=(rows, cols), env=ENV)
    return c


def answer_probe(c):
    """The terminal's answer to the cursor-position probe: a size other than
    the pty's, so that the session's size can only have come from the pty."""
    c.expect(re.escape("\x1b[6n"))
    c.send("\x1b[24;80R")


def keyscan(port):
    p = subprocess.run(["ssh-keyscan", "-p", str(port), "-t", "ed25519", "127.0.0.1"],
                       capture_output=True, timeout=30)
    return [l for l in p.stdout.decode().splitlines() if "ssh-ed25519" in l]


with tempfile.TemporaryDirectory() as top:
    bbs = os.path.join(top, "bbs")
    subprocess.run([EXE, "init", bbs], check=True, capture_output=True, env=ENV, timeout=60)
    port = free_port()
    conf = os.path.join(bbs, "kestrove.toml")
    with open(conf) as f:
        text = f.read()
    for key, value in [("telnet", ""), ("ssh", f"127.0.0.1:{port}"), ("rlogin", ""), ("web", ""), ("ftp", "")]:
        text = re.sub(rf'(?m)^{key} = "[^"]*"', f'{key} = "{value}"', text, count=1)
    # The starter file names the share of one address; this board takes 2.
    text, n = re.subn(r'(?m)^ssh_logins_per_address = \d+', "ssh_logins_per_address = 2", text)
    check(n == 1, "the starter settings name ssh_logins_per_address once")
    with open(conf, "w") as f:
        f.write(text)
    # A log-in screen that shows the terminal the session settled on.
    os.makedirs(os.path.join(bbs, "screens"), exist_ok=True)
    with open(os.path.join(bbs, "screens", "answer.msg"), "w") as f:
        f.write("SIZE=@COLS@x@ROWS@ CHARSET=@CHARSET@\r\n")
    subprocess.run([EXE, "user", "add", "Alice", "20", "-d", bbs], input=b"secret99\n", check=True,
                   capture_output=True, env=ENV, timeout=60)

    key_file = os.path.join(bbs, "data", "ssh_host_ed25519_key")
    check(not os.path.exists(key_file), "no host key before the first start")
    board = Board(bbs, port)
    board.start()
    check(os.path.exists(key_file), "the host key file is made at the first start")
    if os.path.exists(key_file):
        check(stat.S_IMODE(os.stat(key_file).st_mode) == 0o600, "the host key file is owner-only")
        p = subprocess.run(["ssh-keygen", "-y", "-f", key_file], capture_output=True, timeout=30)
        check(p.returncode == 0 and p.stdout.startswith(b"ssh-ed25519 "), "ssh-keygen reads the host key")
        key_bytes = open(key_file, "rb").read()

    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        line = s.makefile("rb").readline()
    check(line == b"SSH-2.0-Kestrove_0.3.7\r\n", f"the version line: {line!r}")
    scanned = keyscan(port)
    check(len(scanned) == 1, f"the one host key offered is Ed25519: {scanned!r}")

    # Silent sockets from 127.0.0.2: its share (2 here) is heard, the next is
    # turned away unheard; callers from 127.0.0.1 below get in all the same.
    silent = []
    for i in range(3):
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        silent.append(s)
    heard = []
    for s in silent:
        try:
            heard.append(s.recv(100))
        except OSError as e:
            heard.append(repr(e))
    check(heard[:2] == [b"SSH-2.0-Kestrove_0.3.7\r\n"] * 2 and heard[2] == b"",
          f"two silent sockets from one address are heard, the third turned away: {heard!r}")
    silent_since = time.monotonic()

    # "new" without a password reaches the log-in prompt; the pty's size
    # wins over the probe's answer. "off" logs off: the client sees the
    # channel end and exits.
    c = ssh(port, "new", rows=30, cols=100)
    answer_probe(c)
    c.expect("SIZE=")
    c.expect("Login: ")
    check("100x30 CHARSET=UTF-8" in c.before, f"pty size and UTF-8 reach the session: {c.before!r}")
    check("assword" not in c.before, "no password asked for new")
    c.sendline("off")
    c.expect(pexpect.EOF)
    c.close()
    # The channel's end-of-file and close, not a dropped connection.
    check("Connection to 127.0.0.1 closed." in c.before and "by remote host" not in c.before,
          f"log-off ends the client's channel: {c.before!r}")

    # A name that names nobody is let in with any password and offered
    # sign-up under it.
    c = ssh(port, "carol")
    c.expect("password: ")
    c.sendline("anything")
    answer_probe(c)
    c.expect("There is no user called .*carol")
    c.terminate(force=True)
    c.close()

    # A wrong password is answered after the refusal delay; the right one
    # then logs the user on without the log-in prompt.
    c = ssh(port, "alice")
    c.expect("password: ")
    t0 = time.time()
    c.sendline("wrong")
    c.expect("password: ")
    waited = time.time() - t0
    check(waited >= 1.9, f"a wrong password is refused after 2 seconds, not {waited:.2f}")
    # Bounds that only a missing or runaway delay crosses, not a loaded machine.
    check(waited < 10, f"and not much later: {waited:.2f}")
    c.sendline("secret99")
    answer_probe(c)
    c.expect("Logging on to .* as Alice")
    check("Login:" not in c.before, "the SSH password skips the log-in prompt")
    c.expect(r"\[Hit a key\]")

    # The client drops: the session hangs up at once and frees the node.
    offs = board.text().count(": off")
    t0 = time.time()
    c.terminate(force=True)
    c.close()
    check(board.wait_log(": off", offs, limit=30), "a dropped client frees its node")
    check(time.time() - t0 < 10, f"and at once, not after an idle time-out: {time.time() - t0:.2f}s")

    # The silent ones are closed after the version wait (10 s from their
    # accept), and both sides of that are logged with the address.
    for s in silent[:2]:
        s.settimeout(max(1.0, 30 - (time.monotonic() - silent_since)))
        try:
            while s.recv(4096):
                pass
            closed = True
        except OSError:
            closed = False
        s.close()
        check(closed, "a silent socket is closed by the server")
    silent[2].close()
    waited = time.monotonic() - silent_since
    check(waited >= 9, f"not before the version wait: {waited:.1f} s")
    check(board.wait_log("ssh: 127.0.0.2 sent no version line within 10 s; closed", 1, limit=10),
          "each closed silent socket is logged with its address")
    check("ssh: 127.0.0.2 already has 2 connections still logging in; turned away 1 from it" in board.text(),
          "the turned-away socket is logged with its address")

    # The key survives a restart unchanged.
    board.stop()
    board.start()
    check(open(key_file, "rb").read() == key_bytes, "the key file is unchanged after a restart")
    check(keyscan(port) == scanned, "clients see the same host key after a restart")
    board.stop()
    log = board.text()
    check("secret99" not in log and "wrong" not in log, "no password in the process log")
    rows = activity_log(bbs)
    check("failed login as alice from 127.0.0.1" in rows, f"the refused SSH password is logged: {rows!r}")
    check("Alice logged off" in rows, "the dropped call is ended and recorded")

finish()
