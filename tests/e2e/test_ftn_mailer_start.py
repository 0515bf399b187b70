#!/usr/bin/env python3
"""Whether `kestrove run` starts the binkp mailer, decided by ftn.toml alone:
missing, a listen address only, a polling link only, neither. Each start says
so in the process log, the mailer listens only when ftn.toml gives an
address, and `[servers] binkp` (which older files set) opens nothing and is
warned about. Usage: test_ftn_mailer_start.py KESTROVE_EXE"""

import os
import socket

import e2e_common
from e2e_common import bbs_folder, check, finish, free_port

OFF = "FidoNet settings loaded; the mailer is off (no listen address, no links with poll = true)"
STARTED = "binkp mailer started (listen %s, polling %s)"


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def ftn_toml(k, listen, poll, link_port):
    return (
        'system_name = "Kestrove start"\nsysop = "Sysop"\norigin = "Kestrove start"\n'
        'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
        'listen = "%s"\ntimeout_secs = 10\n'
        '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
        '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\nhost = "127.0.0.1:%d"\npoll = %s\n'
    ) % (k, k, k, k, listen, link_port, "true" if poll else "false")


# Nothing answers on the link's port: a poll shows as its failure line.
DEAD = free_port()
POLL_FAILED = "binkp: poll 2:250/1 failed: I/O error: Connection refused"

# ftn.toml (none: missing), [servers] binkp, the line the start logs, whether
# ftn.toml's address listens, and the mailer's next line (a poll), if any.
CASES = [
    ("missing", None, True, None, False, None),
    ("listen only", ("LISTEN", False), False, STARTED % ("127.0.0.1:%(listen)d", "false"), True, None),
    ("polling link only", ("", True), False, STARTED % ("", "true"), False, POLL_FAILED),
    ("neither", ("", False), True, OFF, False, None),
    ("listen and an old [servers] binkp", ("LISTEN", False), True, STARTED % ("127.0.0.1:%(listen)d", "false"),
     True, None),
]

for name, ftn, old_binkp, line, listens, then in CASES:
    listen_port, old_port = free_port(), free_port()
    toml = '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n'
    if old_binkp:
        toml += 'binkp = "127.0.0.1:%d"\n' % old_port
    folder = bbs_folder("kestrove-e2e-mailer-", toml)
    k = os.path.join(folder, "ftn")
    if ftn is not None:
        listen, poll = ftn
        listen = "127.0.0.1:%d" % listen_port if listen == "LISTEN" else listen
        with open(os.path.join(folder, "ftn.toml"), "w") as f:
            f.write(ftn_toml(k, listen, poll, DEAD))
    warning = None
    if old_binkp:
        where = "ftn.toml is missing" if ftn is None else (
            'it is "%s"' % listen if listen else "it is empty")
        warning = ('[servers] binkp = "127.0.0.1:%d" starts nothing: the binkp mailer listens where '
                   "ftn.toml's `listen` says (%s)" % (old_port, where))
    expected = [t for t in (line % {"listen": listen_port} if line else None, warning, then) if t]
    server = e2e_common.start_server(folder)
    log = ""
    try:
        # The scheduler's start lines come before the mailer binds: the
        # listen check waits for the port, the others for the last line.
        seen = b""
        for t in expected:
            seen = e2e_common.read_log_until(server, seen, t.encode())
        log = seen.decode("utf-8", "replace")
        for t in expected:
            check(t in log, "%s: the log says %r: %s" % (name, t, log))
        if listens:
            check(e2e_common.wait_listening(listen_port, 30), "%s: the mailer listens on ftn.toml's address" % name)
        else:
            check(not port_open(listen_port), "%s: nothing listens on %d" % (name, listen_port))
        if old_binkp:
            check(not port_open(old_port), "%s: [servers] binkp opens nothing" % name)
    finally:
        log += e2e_common.end_server(server).decode("utf-8", "replace")
    for other in (OFF, "binkp mailer started"):
        if not (line and line.startswith(other)):
            check(other not in log, "%s: no %r line: %s" % (name, other, log))
    if not old_binkp:
        check("[servers] binkp" not in log, "%s: no warning about [servers] binkp: %s" % (name, log))

finish()
