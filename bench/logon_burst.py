#!/usr/bin/env python3
"""A burst of telnet callers arriving at once (5,000 unless told) on
loopback: each connects, answers the terminal probes and waits for
"Login: "; the time from its connect to the prompt, p50/p99/max, how many
never got there, and the server's resident memory and descriptors before,
at the peak and after everyone hung up, the server's CPU over the
seconds after the hang-ups, with the load average. Rounds are
repeated on one server.
Run by hand:

    bench/logon_burst.py build/src/kestrove [CALLERS] [ROUNDS]
"""

import asyncio
import ctypes
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, load_average, quiet_env, rss_kb, wait_listening
from telnet_callers import BOM_ANSWER, BOM_PROBE, SIZE_ANSWER, Hangup, make_board, open_descriptors, percentile

exe = os.path.abspath(sys.argv[1])
CALLERS = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
SETTLE = 15


CLIENTS = int(os.environ.get("BURST_CLIENTS", "4"))  # client processes, so the callers' own side is not one Python thread
LIMIT = 120.0  # seconds a caller waits for "Login: "
OFFER = b"\xff\xfb\x01"  # the server's first bytes: its option offers, WILL ECHO first
PROBE = b"\x1b[6n"


class BurstCaller(asyncio.Protocol):
    """One caller as a bare protocol: a burst of thousands on streams with a
    timed read each cost the client processes more CPU than the server.
    Answers the probes as TelnetCaller does (the size, then the mark's)."""

    def __init__(self, t0, done):
        self.t0 = t0
        self.done = done
        self.seen = bytearray()
        self.probes = 0
        self.probe_from = 0  # where a probe not yet answered may start
        self.first = None
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        if self.done.done():
            return
        start = max(0, len(self.seen) - 8)
        self.seen += data
        if self.first is None and self.seen.find(OFFER) >= 0:
            self.first = time.monotonic() - self.t0
        at = self.seen.find(PROBE, self.probe_from)
        while at >= 0:
            bom = self.probes >= 1 and BOM_PROBE in self.seen
            self.transport.write(BOM_ANSWER if bom else SIZE_ANSWER)
            self.probes += 1
            self.probe_from = at + len(PROBE)
            at = self.seen.find(PROBE, self.probe_from)
        self.probe_from = max(self.probe_from, len(self.seen) - len(PROBE) + 1)
        if self.seen.find(b"Login: ", start) >= 0:
            self.done.set_result(time.monotonic() - self.t0)

    def connection_lost(self, exc):
        if not self.done.done():
            self.done.set_exception(Hangup("hung up before \"Login: \"; last %r" % bytes(self.seen[-200:])))


async def to_login(port, times, dials, firsts, failures, callers):
    loop = asyncio.get_running_loop()
    t0 = time.monotonic()
    done = loop.create_future()
    timer = loop.call_later(LIMIT, lambda: done.done() or done.set_exception(Hangup("never saw \"Login: \"")))
    try:
        transport, caller = await loop.create_connection(lambda: BurstCaller(t0, done), "127.0.0.1", port)
        dials.append(time.monotonic() - t0)
        callers.append(transport)
        times.append(await done)
        if caller.first is not None:
            firsts.append(caller.first)
    except (Hangup, OSError) as e:
        failures.append(str(e))
    finally:
        timer.cancel()


async def client_side(port, n, start_at):
    times, dials, firsts, failures, callers = [], [], [], [], []
    await asyncio.sleep(max(0.0, start_at - time.monotonic()))
    cpu0 = os.times()
    await asyncio.gather(*(to_login(port, times, dials, firsts, failures, callers) for _ in range(n)))
    cpu1 = os.times()
    # This process's own CPU over its burst: near its wall time means the
    # callers' side, not the server, set the pace.
    cpu = (cpu1.user - cpu0.user, cpu1.system - cpu0.system)
    wall = time.monotonic() - start_at
    for t in callers:
        t.close()
    return times, dials, firsts, failures, cpu, wall


def tune_client_allocator():
    """The callers' side makes and drops thousands of buffers at once, and
    glibc's default of giving back each freed top of its heap made the client
    processes spend more CPU in page faults than the server in its whole
    burst. For the client processes only: the server runs as it would."""
    libc = ctypes.CDLL("libc.so.6")
    libc.mallopt(-1, 64 << 20)  # M_TRIM_THRESHOLD
    libc.mallopt(-2, 16 << 20)  # M_TOP_PAD


def client(args):
    tune_client_allocator()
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
    times, dials, firsts, failures, client_cpu = [], [], [], [], []
    with multiprocessing.Pool(CLIENTS) as pool:
        pending = pool.map_async(client, [(port, CALLERS // CLIENTS, start_at)] * CLIENTS)
        peak_rss, peak_fds = 0, 0
        while not pending.ready():
            pending.wait(0.25)
            peak_rss = max(peak_rss, rss_kb(pid) // 1024)
            peak_fds = max(peak_fds, open_descriptors(pid))
        for t, dial, first, f, cpu, wall in pending.get():
            times += t
            dials += dial
            firsts += first
            failures += f
            client_cpu.append((cpu, wall))
    print("%d callers at once (load %s before, %s after): to \"Login: \" p50 %.2f s, p99 %.2f s, max %.2f s, "
          "%d never got there; server CPU %.1f s; peak RSS %d MB, %d descriptors"
          % (len(times) + len(failures), load, load_average(), percentile(times, 50), percentile(times, 99),
             max(times) if times else float("nan"), len(failures), cpu_seconds(pid) - cpu0, peak_rss, peak_fds))
    print("  connected p50 %.2f s, p99 %.2f s; first byte (the option offers) p50 %.2f s, p99 %.2f s; "
          "the %d client processes' CPU %s"
          % (percentile(dials, 50), percentile(dials, 99), percentile(firsts, 50), percentile(firsts, 99), CLIENTS,
             ", ".join("%.1f s (system %.1f s) of %.1f s" % (u + k, k, w) for (u, k), w in client_cpu)))
    for f in failures[:3]:
        print("  failed: %s" % f)


def run(port, pid):
    print("before: RSS %d MB, %d descriptors (load %s)" % (rss_kb(pid) // 1024, open_descriptors(pid), load_average()))
    for _ in range(ROUNDS):
        burst(port, pid)
        # What the server spends once everyone has hung up: its clean-up,
        # not a storm of threads giving memory back.
        cpu0 = cpu_seconds(pid)
        time.sleep(SETTLE)
        print("after:  RSS %d MB, %d descriptors, server CPU %.2f s over the %d s after the hang-ups (load %s)"
              % (rss_kb(pid) // 1024, open_descriptors(pid), cpu_seconds(pid) - cpu0, SETTLE, load_average()))


def main():
    port = free_port()
    home = tempfile.mkdtemp(prefix="kestrove-bench-burst-")
    toml = ('[bbs]\nname = "Bench"\nnodes = %d\n'
            '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = ""\nssh_logins_per_address = 0\nnodes_per_address = 0\n'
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
