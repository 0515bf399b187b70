#!/usr/bin/env python3
"""The binkp listener under a flood of connections: the server runs with few
descriptors, the flood uses them all up, accept fails, and once the flood is
gone the listener answers a new caller again.
Usage: test_ftn_binkp_flood.py KESTROVE_EXE"""

import os
import resource
import socket
import subprocess
import threading
import time

import e2e_common
from e2e_common import EXE, bbs_folder, check, finish, free_port

PORT = free_port()
folder = bbs_folder("kestrove-e2e-flood-", '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n')
k = os.path.join(folder, "ftn")
for sub in ("in", "secure", "outbound", "temp"):
    os.makedirs(os.path.join(k, sub))
with open(os.path.join(folder, "ftn.toml"), "w") as f:
    f.write((
        'system_name = "Kestrove flood"\nsysop = "Sysop"\norigin = "Kestrove flood"\n'
        'inbound = "%s/in"\nsecure_inbound = "%s/secure"\noutbound = "%s/outbound"\ntemp = "%s/temp"\n'
        'listen = "127.0.0.1:%d"\ntimeout_secs = 120\n'
        '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
    ) % (k, k, k, k, PORT))

LIMIT = 160
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
# The flood needs more descriptors than the server has.
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096) if hard != resource.RLIM_INFINITY else 4096, hard))


def few_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


server = subprocess.Popen([EXE, "run", "-d", folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=e2e_common.env(NO_COLOR="1"), preexec_fn=few_descriptors)
lines = []
seen = threading.Condition()


def reader():
    for line in server.stdout:
        with seen:
            lines.append(line.decode("utf-8", "replace"))
            seen.notify_all()
    with seen:
        seen.notify_all()


threading.Thread(target=reader, daemon=True).start()


def logged(text):
    with seen:
        return any(text in l for l in lines)


def wait_logged(text, limit=30):
    end = time.monotonic() + limit
    with seen:
        while not any(text in l for l in lines) and time.monotonic() < end and server.poll() is None:
            seen.wait(end - time.monotonic())
        return any(text in l for l in lines)


def greeted(limit=30):
    """A new caller gets the mailer's first frames (its system name)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                s.settimeout(max(0.1, end - time.monotonic()))
                got = b""
                while b"Kestrove flood" not in got:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                if b"Kestrove flood" in got:
                    return True
        except OSError:
            pass
    return False


check(e2e_common.wait_listening(PORT, 30), "the mailer answers on %d" % PORT)
check(greeted(), "a caller is greeted before the flood")

flood = []
try:
    while len(flood) < 3 * LIMIT and not logged("binkp: accept: "):
        try:
            flood.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        except OSError:
            break
    check(wait_logged("binkp: accept: "), "the flood runs the server out of descriptors (%d callers)" % len(flood))
    check(wait_logged("Too many open files"), "the accept error says why")
    check(server.poll() is None, "the server lives through the flood")
finally:
    for s in flood:
        s.close()

# Closed callers are dropped at once; none holds a descriptor for long.
ok = greeted(20)
if not ok:
    print("fds:", len(os.listdir("/proc/%d/fd" % server.pid)))
    with seen:
        print("".join(lines[:20]), "...", "".join(lines[-20:]))
check(ok, "the listener answers again once the flood is gone")
check(server.poll() is None, "the server still runs")
e2e_common.stop_server(server)
finish()
