#!/usr/bin/env python3
"""`kestrove run` and the service commands as the operator and systemd use
them: start-up lines, the stop signals, the log filter and colour, service-run
with and without systemd, the error file of a failed service start, and
installing and removing the unit. Usage: test_server_run.py KESTROVE_EXE"""

import os
import re
import select
import shlex
import signal
import socket
import subprocess
import tempfile
import time

import e2e_common
from e2e_common import EXE, bbs_folder, check, finish

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(INFO|WARN|ERROR|DEBUG|TRACE) (.*)$")
QUIET_SERVERS = '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n'
NO_USERS = ("No users yet: the first person to sign up at this machine (telnet, SSH or rlogin from 127.0.0.1 or ::1; "
            "type New at the login) becomes the sysop; a first caller from elsewhere gets the new-user level. "
            "Or run: kestrove user add NAME 99 -d %s")


def bbs(toml=QUIET_SERVERS):
    return bbs_folder("kestrove-e2e-run-", toml)


def env(**extra):
    return e2e_common.env(("KESTROVE_LOG", "NO_COLOR", "INVOCATION_ID"), **extra)


class Server:
    def __init__(self, args, environ):
        self.p = subprocess.Popen([EXE] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environ)
        self.lines = []
        self.buf = b""

    def wait_for(self, text, limit=5.0):
        """Reads standard output until a line holds text; the line or None."""
        end = time.monotonic() + limit
        while True:
            for l in self.lines:
                if text in l:
                    return l
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if not r:
                return None
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buf += chunk
            *done, self.buf = self.buf.split(b"\n")
            self.lines += [d.decode("utf-8", "replace") for d in done]

    def finish(self, limit=5.0):
        out, err = self.p.communicate(timeout=limit)
        self.lines += [l for l in (self.buf + out).decode("utf-8", "replace").split("\n") if l]
        return self.p.returncode, err.decode("utf-8", "replace")


def messages(lines):
    out = []
    for l in lines:
        m = LINE.match(l)
        check(m is not None, "log line layout: %r" % l)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def stop_by(sig, word, said="stopping"):
    d = bbs()
    s = Server(["run", "-d", d], env(NO_COLOR="1"))
    check(s.wait_for("starting in") is not None, "%s: the start banner" % word)
    s.p.send_signal(sig)
    rc, err = s.finish()
    check(rc == 0, "%s: exit status 0, got %s (%s)" % (word, rc, err))
    msgs = messages(s.lines)
    check(msgs and msgs[0] == ("INFO", "Kestrove 0.3.7 starting in " + os.path.realpath(d)),
          "%s: banner first: %r" % (word, msgs[:1]))
    check(("WARN", NO_USERS % os.path.realpath(d)) in msgs, "%s: the no-users warning, with the folder" % word)
    check(msgs and msgs[-1] == ("INFO", said), "%s: last line %r: %r" % (word, said, msgs[-1:]))
    for sub in ("logs", "nodes", "temp", "screens", "files", "xtrn", "data/kestrove.db"):
        check(os.path.exists(os.path.join(d, sub)), "%s: %s made" % (word, sub))


def log_filter_and_colour():
    d = bbs()
    s = Server(["run", "-d", d], env(KESTROVE_LOG="warn", NO_COLOR="1"))
    check(s.wait_for("No users yet") is not None, "KESTROVE_LOG=warn keeps the warning")
    s.p.send_signal(signal.SIGINT)
    s.finish()
    check(not any("starting in" in l for l in s.lines), "KESTROVE_LOG=warn drops info lines")

    s = Server(["run", "-d", d], env(KESTROVE_LOG="ssh=warn=nonsense", NO_COLOR=""))
    banner = s.wait_for("starting in")
    check(banner is not None, "an unparsable filter falls back to the default")
    # A log that goes to no terminal carries no colour codes, NO_COLOR set
    # or not (test_settings_refused.py sees the colour on a terminal).
    check(banner is not None and "\x1b[" not in banner, "no colour on a pipe: %r" % banner)
    s.p.send_signal(signal.SIGINT)
    rc, err = s.finish()
    check(err == "", "no word about the bad filter: %r" % err)


def service_run():
    d = bbs()
    rc = subprocess.run([EXE, "service-run", "-d", d], env=env(), capture_output=True, text=True)
    check(rc.returncode == 1, "service-run at a console: status 1")
    check(rc.stderr.startswith("Error: not started by the service manager\n"), "refusal: %r" % rc.stderr)
    # Started by hand where the board has its logs folder (a container, WSL):
    # the refusal names the command that runs the board, there and in the
    # error file the sysop is sent to.
    by_hand = bbs()
    os.mkdir(os.path.join(by_hand, "logs"))
    rc = subprocess.run([EXE, "service-run", "-d", by_hand], env=env(), capture_output=True, text=True)
    hint = "start the board with: kestrove run -d " + os.path.abspath(by_hand)
    check(rc.returncode == 1 and hint in rc.stderr, "by hand: says to use run: %r" % rc.stderr)
    error_file = os.path.join(by_hand, "logs", "service-error.txt")
    text = open(error_file).read() if os.path.exists(error_file) else ""
    check(text.startswith("not started by the service manager: INVOCATION_ID is not set") and text.endswith(hint),
          "by hand: the reason in logs/service-error.txt: %r" % text)

    s = Server(["service-run", "-d", d], env(INVOCATION_ID="e2e", NO_COLOR="1"))
    check(s.wait_for("starting in") is not None, "service-run starts under systemd")
    s.p.send_signal(signal.SIGTERM)
    s.p.send_signal(signal.SIGTERM)  # a second request finds nothing to send
    rc, err = s.finish()
    check(rc == 0, "service stop: status 0, got %s (%s)" % (rc, err))
    msgs = messages(s.lines)
    check(msgs and msgs[-1] == ("INFO", "stopping (service)"), "service stop line: %r" % msgs[-1:])
    check(not os.path.exists(os.path.join(d, "logs", "service-error.txt")), "no error file after a good run")

    # A start that fails: the reason in logs/service-error.txt, and a failed exit.
    bad = bbs("[bbs]\nnodes = \"many\"\n")
    os.mkdir(os.path.join(bad, "logs"))
    rc = subprocess.run([EXE, "service-run", "-d", bad], env=env(INVOCATION_ID="e2e"), capture_output=True, text=True)
    check(rc.returncode != 0, "a failed service start must not exit 0")
    with open(os.path.join(bad, "logs", "service-error.txt")) as f:
        text = f.read()
    check(text.startswith("in " + os.path.realpath(os.path.join(bad, "kestrove.toml")) + ": "),
          "error file holds the chain: %r" % text)
    check(not text.endswith("\n"), "error file has no line end")
    check("Error: in " in rc.stderr, "the error also goes to standard error: %r" % rc.stderr)

    nologs = bbs("[bbs]\nnodes = \"many\"\n")
    rc = subprocess.run([EXE, "service-run", "-d", nologs], env=env(INVOCATION_ID="e2e"), capture_output=True)
    check(rc.returncode != 0 and not os.path.exists(os.path.join(nologs, "logs")),
          "without a logs folder nothing is written")


def service_install_remove():
    units = e2e_common.temp_folder("kestrove-e2e-units-")
    calls = os.path.join(units, "calls.txt")
    fake = os.path.join(units, "fake-systemctl")
    with open(fake, "w") as f:
        f.write('#!/bin/sh\necho "$*" >> "%s"\n' % calls)
    os.chmod(fake, 0o755)
    folder = bbs()
    spaced = os.path.join(folder, "my bbs")
    os.mkdir(spaced)
    # A board (install refuses a folder that is none).
    with open(os.path.join(spaced, "kestrove.toml"), "w") as f:
        f.write("")
    e = env(KESTROVE_UNIT_DIR=units, KESTROVE_SYSTEMCTL=fake)
    unit = os.path.join(units, "kestrovebbs.service")

    r = subprocess.run([EXE, "service", "install", "-d", spaced], env=e, capture_output=True, text=True)
    check(r.returncode == 0, "install: %s %s" % (r.stdout, r.stderr))
    check(r.stdout == "Installed and started the KestroveBBS service for %s.\n" % spaced, "install text: %r" % r.stdout)
    with open(unit) as f:
        text = f.read()
    exec_line = [l for l in text.splitlines() if l.startswith("ExecStart=")]
    check(len(exec_line) == 1 and shlex.split(exec_line[0][len("ExecStart="):]) == [EXE, "service-run", "-d", spaced],
          "ExecStart runs service-run on the folder: %r" % exec_line)
    check("Description=KestroveBBS\n" in text and "Restart=on-failure\n" in text, "unit settings: %r" % text)
    check('\nReadWritePaths="%s"\n' % spaced in text and "\nProtectSystem=strict\n" in text and
          "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n" in text, "only the folder is writable: %r" % text)
    check("\nUser=" not in text, "root's folder: the service runs as root: %r" % text)
    with open(calls) as f:
        check(f.read() == "daemon-reload\nenable --now kestrovebbs.service\n", "systemctl calls at install")

    r = subprocess.run([EXE, "service", "install", "-d", folder], env=e, capture_output=True, text=True)
    check(r.returncode == 1 and "installed already" in r.stderr, "install twice fails: %r" % r.stderr)
    with open(unit) as f:
        check(f.read() == text, "a second install changes nothing")

    r = subprocess.run([EXE, "service", "frob"], env=e, capture_output=True, text=True)
    check(r.returncode == 2 and r.stderr == "Error: kestrove service install|remove [-d FOLDER]\n", "usage: %r" % r.stderr)

    os.remove(calls)
    r = subprocess.run([EXE, "service", "remove"], env=e, capture_output=True, text=True)
    check(r.returncode == 0 and r.stdout == "Removed the KestroveBBS service.\n", "remove: %r %r" % (r.stdout, r.stderr))
    check(not os.path.exists(unit), "remove deletes the unit")
    with open(calls) as f:
        check(f.read() == "disable --now kestrovebbs.service\ndaemon-reload\n", "systemctl calls at remove")
    r = subprocess.run([EXE, "service", "remove"], env=e, capture_output=True, text=True)
    check(r.returncode == 1 and "not installed" in r.stderr, "remove without a unit fails: %r" % r.stderr)

    r = subprocess.run([EXE, "service", "install", "-d", folder], env=env(KESTROVE_UNIT_DIR=units, KESTROVE_SYSTEMCTL=""),
                       capture_output=True, text=True)
    check(r.returncode == 0 and "no systemctl here" in r.stdout, "install without systemctl: %r" % r.stdout)

    # The service runs as the folder's owner; a folder that is not there gets no unit.
    os.remove(unit)
    if os.geteuid() == 0:
        os.chown(folder, 65534, 65534)
        r = subprocess.run([EXE, "service", "install", "-d", folder], env=env(KESTROVE_UNIT_DIR=units,
                           KESTROVE_SYSTEMCTL=""), capture_output=True, text=True)
        with open(unit) as f:
            check(r.returncode == 0 and "\nUser=nobody\n" in f.read(), "the owner's unit: %r" % r.stderr)
        os.chown(folder, 0, 0)
        os.remove(unit)
    missing = os.path.join(folder, "missing")
    r = subprocess.run([EXE, "service", "install", "-d", missing], env=env(KESTROVE_UNIT_DIR=units,
                       KESTROVE_SYSTEMCTL=""), capture_output=True, text=True)
    check(r.returncode == 1 and r.stderr.startswith("Error: BBS folder %s" % missing) and not os.path.exists(unit),
          "no unit for a missing folder: %r" % r.stderr)

    r = subprocess.run([EXE, "service", "install", "-d", folder], env=env(KESTROVE_UNIT_DIR=os.path.join(units, "missing")),
                       capture_output=True, text=True)
    check(r.returncode == 1 and r.stderr.startswith(
        "Error: could not open the service manager (run this as root)\n"), "no unit folder: %r" % r.stderr)


def folder_failure():
    d = bbs(QUIET_SERVERS + '[paths]\nlogs = "blocker/logs"\n')
    open(os.path.join(d, "blocker"), "w").close()
    r = subprocess.run([EXE, "run", "-d", d], env=env(), capture_output=True, text=True, timeout=10)
    check(r.returncode == 1 and r.stderr == "Error: Not a directory\n", "folder failure: %r" % r.stderr)
    check(r.stdout == "", "nothing logged before the folders exist: %r" % r.stdout)


def only_port_held():
    """The board's one listener finds its port taken: the run ends with
    status 1 and says why, rather than waiting for callers nobody can send."""
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen(1)
    port = held.getsockname()[1]
    d = bbs('[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    try:
        s = Server(["run", "-d", d], env(NO_COLOR="1"))
        try:
            rc, err = s.finish(limit=30)
        except subprocess.TimeoutExpired:
            s.p.kill()
            rc, err = s.finish()
            check(False, "only port held: the run went on with nothing to answer")
    finally:
        held.close()
    msgs = messages(s.lines)
    stopped = "telnet listener stopped: telnet: bind 127.0.0.1:%d: Address already in use" % port
    last = "no listener left: the board stops, as nobody can reach it"
    check(rc == 1, "only port held: exit status 1, got %s" % rc)
    check(("ERROR", stopped) in msgs, "only port held: the listener named: %r" % msgs)
    check(not any("server stopped" in m for _, m in msgs), "only port held: no 'server stopped': %r" % msgs)
    check(msgs and msgs[-1] == ("ERROR", last), "only port held: the last line says so: %r" % msgs[-1:])
    check(err == "Error: %s\n" % last, "only port held: the error: %r" % err)
    check(stopped in e2e_common.activity_log(d), "only port held: the activity log names the listener")


def second_server():
    port = e2e_common.free_port()
    d = bbs('[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    first = Server(["run", "-d", d], env(NO_COLOR="1"))
    check(first.wait_for("listening on") is not None, "second server: the first one listens")
    before = e2e_common.activity_log(d)
    refusal = "Error: another server is already running on %s (process %d holds %s)\n" % (
        os.path.realpath(d), first.p.pid, os.path.join(os.path.realpath(d), "kestrove.lock"))
    r = subprocess.run([EXE, "run", "-d", d], env=env(NO_COLOR="1"), capture_output=True, text=True, timeout=10)
    check((r.returncode, r.stdout, r.stderr) == (1, "", refusal), "a second run is refused: %r" % (r,))
    r = subprocess.run([EXE, "service-run", "-d", d], env=env(INVOCATION_ID="e2e", NO_COLOR="1"),
                       capture_output=True, text=True, timeout=10)
    check((r.returncode, r.stdout, r.stderr) == (1, "", refusal), "a second service-run is refused: %r" % (r,))
    check(e2e_common.activity_log(d) == before, "the refused servers write nothing into the activity log")
    check(first.p.poll() is None, "the first server runs on")
    # A lock file left by a server that was killed blocks nothing.
    first.p.kill()
    first.p.wait()
    again = Server(["run", "-d", d], env(NO_COLOR="1"))
    check(again.wait_for("listening on") is not None, "a server starts after the first was killed")
    again.p.send_signal(signal.SIGINT)
    rc, err = again.finish()
    check(rc == 0, "the new server stops cleanly: %s %s" % (rc, err))


def start_notes():
    """A misspelt key is logged at start as `check` prints it, after the
    banner; a board still holding the starter name, sysop and hostname of
    `kestrove init` is told to set them, and one whose details are set is not."""
    starter = ("Set [bbs] name, sysop and hostname in kestrove.toml: they still hold the starter values "
               "that kestrove init wrote.")
    top = e2e_common.temp_folder("kestrove-e2e-run-notes-")
    fresh = os.path.join(top, "fresh")
    r = subprocess.run([EXE, "init", fresh], env=env(), capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "init: %r" % (r,))
    toml = os.path.join(fresh, "kestrove.toml")
    with open(toml) as f:
        text = f.read()
    # Only the listeners change: nothing listens, and the rest stays as init wrote it.
    text = text.replace('telnet = "', 'telnet = "" # ', 1).replace('ssh = "', 'ssh = "" # ', 1)
    text = text.replace('web = "', 'web = "" # ', 1).replace('ftp = "', 'ftp = "" # ', 1)
    with open(toml, "w") as f:
        f.write(text)

    def started(folder):
        s = Server(["run", "-d", folder], env(NO_COLOR="1"))
        check(s.wait_for("starting in") is not None, "start banner in %s" % folder)
        check(s.wait_for("No users yet") is not None, "the no-users warning in %s" % folder)
        s.p.send_signal(signal.SIGINT)
        s.finish()
        return messages(s.lines)

    msgs = started(fresh)
    check(("WARN", starter) in msgs, "a fresh folder is told to set its details: %r" % msgs)
    check(not any("unknown key" in m for _, m in msgs), "a fresh folder has no unknown key: %r" % msgs)

    mine = '[bbs]\nname = "Harbour Lights"\nsysop = "Meg"\nhostnme = "bbs.harbour.test"\n' + QUIET_SERVERS
    d = bbs(mine)
    msgs = started(d)
    want = ("WARN", "kestrove.toml:4: unknown key bbs.hostnme (skipped)")
    check(want in msgs, "the misspelt key is logged at start: %r" % msgs)
    check(msgs.index(want) > 0 and msgs[0][1].startswith("Kestrove "), "after the banner: %r" % msgs)
    check(("WARN", "Set [bbs] hostname in kestrove.toml: it still holds the starter value that kestrove init "
           "wrote.") not in msgs, "the built-in hostname is no starter value: %r" % msgs)
    check(not any(m.startswith("Set [bbs]") for _, m in msgs), "name and sysop set: no note: %r" % msgs)
    r = subprocess.run([EXE, "check", "-d", d], env=env(NO_COLOR="1"), capture_output=True, text=True, timeout=60)
    check("Warning: kestrove.toml:4: unknown key bbs.hostnme (skipped)\n" in r.stdout,
          "check prints the same line: %r" % r.stdout)


stop_by(signal.SIGINT, "SIGINT")
stop_by(signal.SIGTERM, "SIGTERM")
stop_by(signal.SIGHUP, "SIGHUP", "stopping (hang-up signal)")
log_filter_and_colour()
service_run()
service_install_remove()
folder_failure()
only_port_held()
second_server()
start_notes()

finish("all passed")
