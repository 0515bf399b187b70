#!/usr/bin/env python3
"""A busy public board on loopback: idle telnet callers logged on at the
main menu, callers walking the menus, web clients on the member pages (wrk,
each request with the next member's cookie) and FTP sessions listing and
downloading, all at once for a while. Meanwhile a few probe callers log on
again and again: their time from connect to "Login: " and to the main menu
(p50/p99) is the figure that must stay low. The server's resident memory,
open descriptors and threads are shown before the load, at its peak, and
after it (once the pool's idle threads have ended), with the load average.
Run by hand:

    bench/load_mix.py build/src/kestrove [SECONDS] [IDLE] [WALKING] [WEB] [FTP]

With PERF_DATA=FILE in the environment the server is profiled under the
load (perf record -g into FILE).
"""

import asyncio
import ftplib
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import COOKIE_LUA, free_port, load_average, login, quiet_env, rss_kb, wait_listening, wrk_cookies
from telnet_callers import (Hangup, TelnetCaller, make_board, open_descriptors, percentile, threads_of)

exe = os.path.abspath(sys.argv[1])
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
IDLE = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
WALKING = int(sys.argv[4]) if len(sys.argv) > 4 else 100
WEB = int(sys.argv[5]) if len(sys.argv) > 5 else 200
FTP = int(sys.argv[6]) if len(sys.argv) > 6 else 50
PROBES = 4
# Idle threads of the blocking pool end 10 s after their last job (the
# hang-ups make many jobs at once); the figures "after" are taken later.
SETTLE = 30


class Sampler:
    """The server's RSS, descriptors and threads, sampled twice a second."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = (0, 0, 0)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def now(self):
        return rss_kb(self.pid) // 1024, open_descriptors(self.pid), threads_of(self.pid)

    def _run(self):
        while not self.stop.wait(0.5):
            self.peak = tuple(max(a, b) for a, b in zip(self.peak, self.now()))

    def reset(self):
        self.peak = self.now()


def show(what, figures):
    print("%-7s RSS %4d MB, %5d descriptors, %4d threads (load %s)" % (what, *figures, load_average()))


async def log_on(port, alias, times):
    c = await TelnetCaller.dial(port)
    times.append(await c.log_on(alias))
    return c


async def logged_on(port, names, times, at_once=50):
    """Logs the named members on, `at_once` at a time; gives the callers."""
    out = []
    for i in range(0, len(names), at_once):
        out += await asyncio.gather(*(log_on(port, n, times) for n in names[i:i + at_once]))
    return out


async def walker(c, stop, steps):
    # A brisk caller: a key a second.
    while not stop.is_set():
        await c.walk()
        steps[0] += 1
        await asyncio.sleep(1.0)


async def prober(port, alias, stop, times, failures, pauses):
    while not stop.is_set():
        try:
            c = await log_on(port, alias, times)
            pauses.append(c.pauses)
            c.hang_up()
        except (Hangup, OSError) as e:
            failures.append(str(e))
        await asyncio.sleep(0.2)


def probe_process(port, names, seconds, out):
    """The probe callers for `seconds`, in a process of their own: a probe
    answers its pauses at once, not after the event loop has read every
    notice to the thousand callers of the load."""
    async def go():
        stop = asyncio.Event()
        times, failures, pauses = [], [], []
        probes = [asyncio.ensure_future(prober(port, n, stop, times, failures, pauses)) for n in names]
        await asyncio.sleep(seconds)
        stop.set()
        await asyncio.gather(*probes)
        return times, failures, pauses
    out.send(asyncio.run(go()))
    out.close()


def start_probes(port, names, seconds):
    ctx = multiprocessing.get_context("spawn")
    theirs, ours = ctx.Pipe(duplex=False)
    p = ctx.Process(target=probe_process, args=(port, names, seconds, ours))
    p.start()
    ours.close()

    def result():
        got = theirs.recv()
        p.join()
        return got
    return result


def ftp_session(port, alias, stop, counts):
    try:
        f = ftplib.FTP()
        f.connect("127.0.0.1", port, timeout=120)
        f.login(alias, "secret99")
        while not stop.is_set():
            f.nlst("/MAIN")
            f.retrbinary("RETR /MAIN/small.bin", lambda b: None)
            counts[0] += 1
        f.quit()
    except (ftplib.Error, OSError) as e:
        counts[1] += 1
        print("ftp %s: %s" % (alias, e))


async def run(home, tport, wport, fport, server):
    names = ["Member%04d" % i for i in range(IDLE + WALKING + PROBES + WEB + FTP)]
    idle_names = names[:IDLE]
    walk_names = names[IDLE:IDLE + WALKING]
    probe_names = names[IDLE + WALKING:IDLE + WALKING + PROBES]
    web_names = names[IDLE + WALKING + PROBES:IDLE + WALKING + PROBES + WEB]
    ftp_names = names[IDLE + WALKING + PROBES + WEB:]

    sampler = Sampler(server.pid)
    before = sampler.now()
    show("before", before)

    # Quiet figures first: the probes alone.
    quiet, quiet_failures, quiet_pauses = start_probes(tport, probe_names, 10)()

    # The web members' cookies (each a password check), before the load.
    cookies = os.path.join(home, "cookies.txt")
    with open(cookies, "w") as f:
        for n in web_names:
            f.write(login(wport, n) + "\n")
    script = os.path.join(home, "cookies.lua")
    with open(script, "w") as f:
        f.write(COOKIE_LUA)

    sampler.reset()
    t0 = time.monotonic()
    setup = []
    idle = await logged_on(tport, idle_names, setup)
    walkers = await logged_on(tport, walk_names, setup)
    print("%d callers logged on in %.1f s (50 at a time): to the menu p50 %.2f s, p99 %.2f s (load %s)"
          % (len(setup), time.monotonic() - t0, percentile([m for _, _, m in setup], 50),
             percentile([m for _, _, m in setup], 99), load_average()))

    stop = asyncio.Event()
    steps = [0]
    walking = [asyncio.ensure_future(walker(c, stop, steps)) for c in walkers]
    ftp_stop = threading.Event()
    ftp_counts = [0, 0]
    ftp_threads = [threading.Thread(target=ftp_session, args=(fport, n, ftp_stop, ftp_counts)) for n in ftp_names]
    for t in ftp_threads:
        t.start()
    web_result = {}

    def web():
        web_result["r"] = wrk_cookies("http://127.0.0.1:%d/bbs" % wport, script, cookies, WEB, seconds)

    web_thread = threading.Thread(target=web)
    web_thread.start()
    probes = start_probes(tport, probe_names, seconds)
    # PERF_DATA=FILE: a profile of the server under the load (perf record -g).
    perf = None
    if os.environ.get("PERF_DATA"):
        perf = subprocess.Popen(["perf", "record", "-g", "-F", "199", "-o", os.environ["PERF_DATA"], "-p",
                                 str(server.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    load_seen = []
    for _ in range(seconds):
        await asyncio.sleep(1)
        load_seen.append(load_average())
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    stop.set()
    ftp_stop.set()
    loaded, loaded_failures, loaded_pauses = await asyncio.get_running_loop().run_in_executor(None, probes)
    for w in walking:
        w.cancel()
    web_thread.join()
    for t in ftp_threads:
        t.join()
    during = sampler.peak
    sampler.reset()
    for c in idle + walkers:
        c.hang_up()

    def figures(times):
        return "%d log-ons: to \"Login: \" p50 %.3f s, p99 %.3f s; the password to \"Logging on\" p50 %.3f s, " \
               "p99 %.3f s; to the menu p50 %.3f s, p99 %.3f s" % (
                   len(times), percentile([a for a, _, _ in times], 50), percentile([a for a, _, _ in times], 99),
                   percentile([b for _, b, _ in times], 50), percentile([b for _, b, _ in times], 99),
                   percentile([m for _, _, m in times], 50), percentile([m for _, _, m in times], 99))

    def pauses(counts):
        return "%d pauses answered on the way (p50)" % percentile(counts, 50) if counts else "no pauses"

    print("quiet: %s, %s, %d failed" % (figures(quiet), pauses(quiet_pauses), len(quiet_failures)))
    print("loaded (%d idle, %d walking, %d web, %d FTP; load %s..%s): %s, %s, %d failed"
          % (IDLE, WALKING, WEB, FTP, min(load_seen, key=float), max(load_seen, key=float), figures(loaded),
             pauses(loaded_pauses), len(loaded_failures)))
    for f in loaded_failures[:5]:
        print("  failed: %s" % f)
    rps, p50, p99, errors = web_result.get("r", (0, 0, 0, 0))
    print("web /bbs: %.0f requests/s, p50 %.1f ms, p99 %.1f ms, %d errors; walking steps %d; FTP rounds %d, "
          "%d sessions failed" % (rps, p50, p99, errors, steps[0], ftp_counts[0], ftp_counts[1]))
    show("during", during)
    # The callers' ends, then the pool's idle threads.
    await asyncio.sleep(SETTLE)
    show("hang-up", sampler.peak)
    show("after", sampler.now())
    sampler.stop.set()


def main():
    tport, wport, fport = free_port(), free_port(), free_port()
    home = tempfile.mkdtemp(prefix="kestrove-bench-mix-")
    toml = ('[bbs]\nname = "Bench"\nnodes = %d\n'
            '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = "127.0.0.1:%d"\nftp = "127.0.0.1:%d"\n'
            'ssh_logins_per_address = 0\nnodes_per_address = 0\n'
            '[ftp]\npassive_port_min = 0\nmax_sessions = 0\n'
            % (IDLE + WALKING + PROBES + 50, tport, wport, fport))
    members = IDLE + WALKING + PROBES + WEB + FTP
    make_board(exe, home, toml, members)
    area = os.path.join(home, "files", "main")
    os.makedirs(area)
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main"\npath = "main"\n')
    with open(os.path.join(area, "small.bin"), "wb") as f:
        f.write(os.urandom(256 << 10))
    server = subprocess.Popen([exe, "run", "-d", home], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=quiet_env())
    try:
        for p in (tport, wport, fport):
            wait_listening(p)
        time.sleep(2)
        asyncio.run(run(home, tport, wport, fport, server))
    finally:
        server.terminate()
        server.wait(timeout=60)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
