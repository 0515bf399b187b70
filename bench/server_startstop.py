#!/usr/bin/env python3
"""Start and stop times of `kestrove run` with no callers, its telnet, rlogin
and SSH listeners on loopback: from starting the program to its last
"listening on" line (to the start banner when this build has no listener),
and from the stop signal (SIGTERM, as a service manager sends, or SIGINT, as
Ctrl-C) to the program's exit. Run by hand:

    bench/server_startstop.py build/src/kestrove [RUNS] [TERM|INT]
"""

import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from benchlib import free_port

exe = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
stop_signal = getattr(signal, "SIG" + (sys.argv[3] if len(sys.argv) > 3 else "TERM"))


folder = tempfile.mkdtemp(prefix="kestrove-bench-")
with open(os.path.join(folder, "kestrove.toml"), "w") as f:
    f.write('[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = "127.0.0.1:%d"\nssh = "127.0.0.1:%d"\nweb = ""\n'
            % (free_port(), free_port(), free_port()))
listeners = 3
environ = dict(os.environ, NO_COLOR="1")
environ.pop("KESTROVE_LOG", None)


def one_run(ready_text, limit):
    t0 = time.monotonic()
    p = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.PIPE, env=environ)
    buf = b""
    ready = None
    while ready is None:
        left = t0 + limit - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([p.stdout], [], [], left)
        if not r:
            break
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        buf += chunk
        if buf.count(ready_text.encode()) >= (listeners if ready_text == "listening on" else 1):
            ready = time.monotonic() - t0
    t1 = time.monotonic()
    p.send_signal(stop_signal)
    p.communicate(timeout=10)
    return ready, time.monotonic() - t1, p.returncode


ready_text = "listening on"
first, _, _ = one_run(ready_text, 2.0)
if first is None:
    ready_text = "starting in"
    print("no listener in this build: timing to the start banner instead")

starts, stops = [], []
for _ in range(runs):
    ready, stop, rc = one_run(ready_text, 10.0)
    if ready is None or rc != 0:
        sys.exit("run failed (ready %r, exit %r)" % (ready, rc))
    starts.append(ready * 1000)
    stops.append(stop * 1000)


def show(name, xs):
    print("%-28s median %7.1f ms   min %7.1f ms   max %7.1f ms" % (name, statistics.median(xs), min(xs), max(xs)))


print("%d runs, %d cores" % (runs, os.cpu_count()))
show("start to '%s'" % ready_text, starts)
show("%s to exit" % signal.Signals(stop_signal).name, stops)
