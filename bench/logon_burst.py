#!/usr/bin/env python3
"""A burst of telnet callers arriving at once (5,000 unless told) on
loopback: each connects, answers the terminal probes and waits for
"Login: "; the time from its connect to the prompt, p50/p99/max, how many
never got there, and the server's resident memory and descriptors before,
at the peak and after everyone hung up, with the load average. Rounds are
repeated on one server.
Run by hand:

    bench/logon_burst.py build/src/kestrove [CALLERS] [ROUNDS]
"""

import asyncio
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, load_average, quiet_env, rss_kb, wait_listening
from telnet_callers import Hangup, TelnetCaller, make_board, open_descriptors, percentile

exe = os.path.abspath(sys.argv[1])
CALLERS = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
SETTLE = 15


CLIENTS = 4  # client processes, so the callers' own side is not one Python thread


async def to_login(port, times, failures, callers):
    t0 = time.monotonic()
    try:
        c = await TelnetCaller.dial(port)
        callers.append(c)
        await c.until(b"Login: ")
        times.append(time.monotonic() - t0)
    except (Hangup, OSError) as e:
        failures.append(str(e))


async def client_side(port, n, start_at):
    times, failures, callers = [], [], []
    await asyncio.sleep(max(0.0, start_at - time.monotonic()))
    await asyncio.gather(*(to_login(port, times, failures, callers) for _ in range(n)))
    for c in callers:
        c.hang_up()
    return times, failures


def client(args):
    return asyncio.run(client_side(*args))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def burst(port, pid):
    # The clocks of every process are the same monotonic clock.
    start_at = time.monotonic() + 1.0
    load = load_average()
    cpu0 = cpu_seconds(pid)
    times, failures = [], []
    with multiprocessing.Pool(CLIENTS) as pool:
        pending = pool.map_async(client, [(port, CALLERS // CLIENTS, start_at)] * CLIENTS)
        peak_rss, peak_fds = 0, 0
        while not pending.ready():
            pending.wait(0.25)
            peak_rss = max(peak_rss, rss_kb(pid) // 1024)
            peak_fds = max(peak_fds, open_descriptors(pid))
        for t, f in pending.get():
            times += t
            failures += f
    print("%d callers at once (load %s before, %s after): to \"Login: \" p50 %.2f s, p99 %.2f s, max %.2f s, "
          "%d never got there; server CPU %.1f s; peak RSS %d MB, %d descriptors"
          % (len(times) + len(failures), load, load_average(), percentile(times, 50), percentile(times, 99),
             max(times) if times else float("nan"), len(failures), cpu_seconds(pid) - cpu0, peak_rss, peak_fds))
    for f in failures[:3]:
        print("  failed: %s" % f)


def run(port, pid):
    print("before: RSS %d MB, %d descriptors (load %s)" % (rss_kb(pid) // 1024, open_descriptors(pid), load_average()))
    for _ in range(ROUNDS):
        burst(port, pid)
        time.sleep(SETTLE)
        print("after:  RSS %d MB, %d descriptors (load %s)"
              % (rss_kb(pid) // 1024, open_descriptors(pid), load_average()))


def main():
    port = free_port()
    home = tempfile.mkdtemp(prefix="kestrove-bench-burst-")
    toml = ('[bbs]\nname = "Bench"\nnodes = %d\n'
            '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = ""\nssh_logins_per_address = 0\n'
            % (CALLERS + 10, port))
    make_board(exe, home, toml, 1)
    server = subprocess.Popen([exe, "run", "-d", home], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=quiet_env())
    try:
        wait_listening(port)
        time.sleep(2)
        run(port, server.pid)
    finally:
        server.terminate()
        server.wait(timeout=60)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
