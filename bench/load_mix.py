#!/usr/bin/env python3
"""A busy public board on loopback: idle telnet callers logged on at the
main menu, callers walking the menus, web clients on the member pages (wrk,
each request with the next member's cookie) and FTP sessions listing and
downloading, all at once for a while. Meanwhile a few probe callers log on
again and again: their time from connect to "Login: " and to the main menu
(p50/p99, every terminal probe and pause answered at once, and less the
log-on's designed pause after the probe) is the figure that must stay low.
The walkers log on, read three messages, post one with the line editor,
log off and call again, a second between steps; some of the web members
post too. Every post acknowledged (the board's "Posted in" to a walker, the
site's 303 to a web member) is looked for in the store afterwards:
acknowledged, stored, missing, doubled. The FTP sessions list the file area
and download its 5 MB file again and again. The board has no limit of calls
a day, so the same members may call all through the run. Every failure is
counted with its cause (where the call was and the server's last words)
and the summary gives them all; once the run's time is up no caller calls
again, and what is still under way then is given GRACE seconds to end
(what does not is cut off and counted as such, not as a failure). The callers come
from many loopback addresses (127.0.0.2 to 127.0.0.ADDRESSES+1: the whole of
127/8 is this machine's). The server's resident memory, open descriptors and
threads are shown idle, at the peak and 15 s after everyone has left, with
the load average. Run by hand; the defaults are the full size (SECONDS 120,
IDLE 1000, WALKING 100, WEB 200, FTP 50, POSTERS 20); a short run on five
cores is 20 150 40 100 20 10. The board gets a node for every idle caller,
two for every walker and a few to spare:

    bench/load_mix.py build/src/kestrove [SECONDS] [IDLE] [WALKING] [WEB] [FTP] [POSTERS]

With SERVER_CPUS=LIST the server runs on those cores only (taskset -c
LIST), apart from the load generators. With PERF_DATA=FILE in the environment the server is profiled under the
load (perf record -g into FILE).

The server's own figures of where work waits (KESTROVE_WAIT_STATS: the
blocking pool's and the password pool's queue waits and depths, the
database's write lock and read connections, each step of a log-on) are
printed for the loaded spell: count, mean, p50, p99 and the largest, from
the difference of the figures written before and after it. A binary built
before those figures were kept prints none.
"""

import asyncio
import collections
import ftplib
import html
import multiprocessing
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from benchlib import (COOKIE_LUA, free_port, load_average, login, mapped_files_kb, quiet_env, rss_kb, smaps_regions,
                      wait_listening, wrk_cookies)
import telnet_callers
from telnet_callers import (Hangup, TelnetCaller, cause_of, make_board, open_descriptors, percentile, shown_tail,
                            threads_of)

exe = os.path.abspath(sys.argv[1])
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 120
IDLE = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
WALKING = int(sys.argv[4]) if len(sys.argv) > 4 else 100
WEB = int(sys.argv[5]) if len(sys.argv) > 5 else 200
FTP = int(sys.argv[6]) if len(sys.argv) > 6 else 50
# Of the web members, this many post (the rest of them read through wrk).
POSTERS = int(sys.argv[7]) if len(sys.argv) > 7 else 20
PROBES = 4
ADDRESSES = 64
# The log-on's designed pause: after the terminal probe's answer.
DESIGNED_PAUSE = 0.3
# The file the FTP sessions download.
FTP_FILE_BYTES = 5 << 20
# Once the time is up, what is under way (a log-on, a post, a download) has
# this long to end before it is cut off.
GRACE = 30


# With message areas the menu's prompt names the group and area chosen.
telnet_callers.MENU_PROMPT = b"General\x1b[0;1;36;40m: "


def address(i):
    return "127.0.0.%d" % (2 + i % ADDRESSES)
# The figures "after" are taken this long after the last caller left.
SETTLE = 15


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


def wait_figures(path):
    """The server's wait figures now: name to (count, sum, buckets)."""
    out = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) > 3:
                    out[parts[0]] = (int(parts[1]), int(parts[2]), [int(x) for x in parts[3:]])
    except OSError:
        pass
    return out


def bucket_bounds(b):
    """The values a bucket of the server's histograms holds: [low, high)."""
    if b < 4:
        return b, b + 1
    width, sub = b // 4 + 2, b % 4
    return (4 + sub) << (width - 3), (5 + sub) << (width - 3)


def bucket_percentile(buckets, count, p):
    if count == 0:
        return 0
    want = max(1, int(round(p / 100.0 * count)))
    seen = 0
    for b, n in enumerate(buckets):
        seen += n
        if seen >= want:
            return bucket_bounds(b)[1]
    return bucket_bounds(len(buckets) - 1)[1]


def show_waits(before, after):
    """The difference of two readings of the wait figures, a line each."""
    if not after:
        print("wait figures: none (the server keeps none)")
        return
    print("wait figures under the load (p50/p99/max are bucket tops, a quarter power of two; "
          "times in ms, depths in jobs):")
    for name in sorted(after):
        c1, s1, b1 = after[name]
        c0, s0, b0 = before.get(name, (0, 0, [0] * len(b1)))
        n, total, buckets = c1 - c0, s1 - s0, [x - y for x, y in zip(b1, b0)]
        if n <= 0:
            continue
        top = max(b for b, k in enumerate(buckets) if k)
        scale = 1.0 if name.endswith(".depth") else 1000.0
        unit = "" if name.endswith(".depth") else " ms"
        print("  %-28s %7d  mean %9.2f%s  p50 %9.2f  p99 %9.2f  max %9.2f" % (
            name, n, total / n / scale, unit, bucket_percentile(buckets, n, 50) / scale,
            bucket_percentile(buckets, n, 99) / scale, bucket_bounds(top)[1] / scale))


def thread_cpu(pid):
    """Each thread's CPU seconds so far: tid to (name, seconds)."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / tick)
    return out


def show_cpu(before, after, seconds):
    """The server's CPU over the spell, in all and its busiest threads."""
    used = sorted(((after[t][1] - before.get(t, (None, 0.0))[1], after[t][0]) for t in after), reverse=True)
    total = sum(u for u, _ in used)
    print("server CPU under the load: %.2f cores in all; busiest threads %s" % (
        total / seconds, ", ".join("%s %.0f%%" % (n, 100.0 * u / seconds) for u, n in used[:8])))


def show(what, figures):
    print("%-7s RSS %4d MB, %5d descriptors, %4d threads (load %s)" % (what, *figures, load_average()))


async def log_on(port, alias, times, at=None):
    c = await TelnetCaller.dial(port, at or address(hash(alias)))
    times.append(await c.log_on(alias))
    return c


async def logged_on(port, names, times, at_once=50):
    """Logs the named members on, `at_once` at a time; gives the callers."""
    out = []
    for i in range(0, len(names), at_once):
        out += await asyncio.gather(*(log_on(port, n, times) for n in names[i:i + at_once]))
    return out


async def walker(port, k, alias, c, stop, steps, times, failures, posts, current, doing):
    """A caller who reads and writes: from the main menu three messages of
    the reader (half a second each), a post of a few lines, log off, call
    again, about a second between the steps. No step starts once `stop` is
    set; gives the call still on then (hung up with the idle ones). The
    walkers start at random moments of their first few seconds and think
    for 0.5 to 1.5 s: all begun at once and paced alike, a hundred of them
    called again in the same instant every round, which no board's callers
    do."""
    n = 0
    current[k] = c
    pace = random.Random(k)

    def think():
        return asyncio.sleep(pace.uniform(0.5, 1.5))
    await asyncio.sleep(pace.uniform(0.0, 5.0))
    while not stop.is_set():
        try:
            if c is None:
                doing[k] = "dialling"
                c = await TelnetCaller.dial(port, address(hash(alias)))
                current[k] = c
                doing[k] = "logging on"
                times.append(await c.log_on(alias))
            doing[k] = "at the menu"
            await think()
            if stop.is_set():
                break
            doing[k] = "reading"
            # Read first, then counted: `steps` is shared with the other
            # walkers, whose counts change while this one waits.
            got = await c.read_messages(3)
            steps["read"] += got
            doing[k] = "at the menu"
            await think()
            if stop.is_set():
                break
            subject = "walk %d-%d" % (k, n)
            n += 1
            doing[k] = "posting"
            if await c.post(subject, ["A walker's post under load.", "A second line of it."]) is not None:
                posts.append(subject)
            steps["posted"] += 1
            doing[k] = "at the menu"
            await think()
            if stop.is_set():
                break
            doing[k] = "logging off"
            await c.log_off()
            steps["logged off"] += 1
            c = None
            current[k] = None
        except (Hangup, OSError, asyncio.TimeoutError) as e:
            failures.append("%s: %s" % (doing.get(k, "?"), cause_of(e)))
            if c:
                c.hang_up()
            c = None
            current[k] = None
            await asyncio.sleep(1.0)
    return c


def show_failures(what, causes, limit=None):
    """Every failure of `what` counted by its cause, most common first."""
    counted = collections.Counter(causes)
    print("%s: %d failed%s" % (what, len(causes), ":" if causes else ""))
    for cause, n in counted.most_common(limit):
        print("  %5d  %s" % (n, cause))


async def http_post(at, port, cookie, body):
    """One form post over its own connection; gives the status."""
    r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(at, 0))
    try:
        base = "http://127.0.0.1:%d" % port
        w.write(("POST /bbs/post HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\nCookie: %s\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n"
                 "Connection: close\r\n\r\n" % (port, base, cookie, len(body))).encode() + body)
        line = await asyncio.wait_for(r.readline(), 60)
        rest = await asyncio.wait_for(r.read(), 60)
        status = int(line.split()[1]) if line.startswith(b"HTTP/") else 0
        # A refused post's page says why in its first "bad" line.
        why = re.search(rb'class="bad">([^<]*)<', rest) if status != 303 else None
        return status, html.unescape(why.group(1).decode("utf-8", "replace")) if why else ""
    finally:
        w.close()


def post_process(port, cookies, seconds, out):
    """Web members posting for `seconds`, a post each after the last one's
    answer and a short pause: gives the subjects acknowledged and the count
    refused or failed."""
    async def poster(k, cookie, stop, acked, failed):
        n = 0
        while not stop.is_set():
            subject = "load %d-%d" % (k, n)
            n += 1
            body = urllib.parse.urlencode({"a": "GENERAL", "reply": "0", "to": "All", "subject": subject,
                                           "body": "A post under load.\r\n" * 8}).encode()
            try:
                status, why = await http_post(address(k), port, cookie, body)
                if status == 303:
                    acked.append(subject)
                else:
                    failed.append("answered %s" % (status or "with no status line") + (": " + why if why else ""))
            except (OSError, asyncio.TimeoutError, ValueError, IndexError) as e:
                failed.append(cause_of(e))
            await asyncio.sleep(0.2)

    async def go():
        stop = asyncio.Event()
        acked, failed = [], []
        tasks = [asyncio.ensure_future(poster(k, c, stop, acked, failed)) for k, c in enumerate(cookies)]
        await asyncio.sleep(seconds)
        stop.set()
        cut = await finish(tasks)
        return acked, failed, len(cut)
    out.send(asyncio.run(go()))
    out.close()


def start_process(target, *args):
    """Runs target(*args, pipe) in a process of its own (its own interpreter
    lock, so no side of the load slows another's answers); gives a function
    that waits for what it sends back."""
    ctx = multiprocessing.get_context("spawn")
    theirs, ours = ctx.Pipe(duplex=False)
    p = ctx.Process(target=target, args=args + (ours,))
    p.start()
    ours.close()

    def result():
        got = theirs.recv()
        p.join()
        return got
    return result


def start_posters(port, cookies, seconds):
    return start_process(post_process, port, cookies, seconds)


async def finish(tasks):
    """Waits for `tasks` at most GRACE seconds after the stop, then cuts off
    the rest; gives how many were cut off."""
    if not tasks:
        return []
    done, pending = await asyncio.wait(tasks, timeout=GRACE)
    for t in pending:
        t.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    return [i for i, t in enumerate(tasks) if t in pending]


async def prober(port, alias, stop, times, failures, pauses):
    while not stop.is_set():
        c = None
        try:
            c = await log_on(port, alias, times)
            pauses.append(c.pauses)
        except (Hangup, OSError, asyncio.TimeoutError) as e:
            failures.append(cause_of(e))
        finally:
            if c:
                c.hang_up()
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
        cut = await finish(probes)
        return times, failures, pauses, len(cut)
    out.send(asyncio.run(go()))
    out.close()


def start_probes(port, names, seconds):
    return start_process(probe_process, port, names, seconds)


def ftp_session(port, alias, stop, counts, failures):
    """An FTP member listing the area and downloading its big file until
    `stop`; a session that fails is counted with its cause and opened
    again after a second."""
    while not stop.is_set():
        f = ftplib.FTP()
        try:
            f.connect("127.0.0.1", port, timeout=120, source_address=(address(hash(alias)), 0))
            f.login(alias, "secret99")
            while not stop.is_set():
                f.nlst("/MAIN")
                got = [0]

                def take(b):
                    got[0] += len(b)
                f.retrbinary("RETR /MAIN/big.bin", take, blocksize=256 << 10)
                if got[0] != FTP_FILE_BYTES:
                    failures.append("downloaded %d bytes of %d" % (got[0], FTP_FILE_BYTES))
                else:
                    counts[0] += 1
            f.quit()
        except (ftplib.Error, OSError, EOFError) as e:
            failures.append("%s: %s" % (type(e).__name__, str(e)[:100]))
            f.close()
            stop.wait(1.0)


def ftp_process(port, names, seconds, out):
    """The FTP sessions for `seconds`, in a process of their own: fifty
    threads taking 5 MB each in turn held the interpreter's lock so much
    that the walkers beside them answered the terminal probe too late."""
    stop = threading.Event()
    counts, failures = [0], []
    threads = [threading.Thread(target=ftp_session, args=(port, n, stop, counts, failures)) for n in names]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    end = time.monotonic() + GRACE
    for t in threads:
        t.join(max(0.1, end - time.monotonic()))
    out.send((counts[0], failures, sum(1 for t in threads if t.is_alive())))
    out.close()
    os._exit(0)  # threads cut off at the stop are not waited for


def start_ftp(port, names, seconds):
    return start_process(ftp_process, port, names, seconds)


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
    mapped_before = mapped_files_kb(server.pid)
    idle_split = (rss_kb(server.pid, "RssAnon:") // 1024, rss_kb(server.pid, "RssFile:") // 1024)

    # Quiet figures first: the probes alone.
    quiet, quiet_failures, quiet_pauses, _ = start_probes(tport, probe_names, 10)()

    # The web members' cookies (each a password check), before the load.
    cookies = os.path.join(home, "cookies.txt")
    web_cookies = [login(wport, n) for n in web_names]
    with open(cookies, "w") as f:
        for c in web_cookies[POSTERS:] or web_cookies:
            f.write(c + "\n")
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
    steps = collections.Counter()
    walk_times, walk_failures, walk_posts, current, doing = [], [], [], {}, {}
    walking = [asyncio.ensure_future(walker(tport, k, n, c, stop, steps, walk_times, walk_failures, walk_posts,
                                            current, doing))
               for k, (n, c) in enumerate(zip(walk_names, walkers))]
    ftp = start_ftp(fport, ftp_names, seconds)
    web_result, web_broken = {}, []

    def web():
        web_result["r"] = wrk_cookies("http://127.0.0.1:%d/bbs" % wport, script, cookies, WEB, seconds,
                                      socket_errors=web_broken)

    web_thread = threading.Thread(target=web)
    web_thread.start()
    posters = start_posters(wport, web_cookies[:POSTERS], seconds)
    probes = start_probes(tport, probe_names, seconds)
    # PERF_DATA=FILE: a profile of the server under the load (perf record -g).
    perf = None
    if os.environ.get("PERF_DATA"):
        perf = subprocess.Popen(["perf", "record", "-g", "-F", "199", "-o", os.environ["PERF_DATA"], "-p",
                                 str(server.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    waits_file = os.path.join(home, "waits.txt")
    waits_before = wait_figures(waits_file)
    cpu_before, cpu_at = thread_cpu(server.pid), time.monotonic()
    load_seen = []
    for _ in range(seconds):
        await asyncio.sleep(1)
        load_seen.append(load_average())
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    stop.set()
    stopped = time.monotonic()
    await asyncio.sleep(0.3)
    waits_after = wait_figures(waits_file)
    cpu_after, cpu_spell = thread_cpu(server.pid), time.monotonic() - cpu_at
    walkers_cut = await finish(walking)
    for k in walkers_cut:
        c = current.get(k)
        print("  walker %d cut off while %s (the server's last words: %s; before them: %r)" % (
            k, doing.get(k, "?"), shown_tail(c.seen) if c else "none",
            bytes(c.seen[max(0, c.mark - 300):c.mark + 200]) if c else b""))
    loaded, loaded_failures, loaded_pauses, probes_cut = \
        await asyncio.get_running_loop().run_in_executor(None, probes)
    acked, post_failures, posters_cut = await asyncio.get_running_loop().run_in_executor(None, posters)
    web_thread.join()
    ftp_done, ftp_failures, ftp_cut = await asyncio.get_running_loop().run_in_executor(None, ftp)
    print("stopped: everything ended %.1f s after the time was up (%d walkers, %d probes, %d web posters and "
          "%d FTP sessions cut off after %d s)" % (time.monotonic() - stopped, len(walkers_cut), probes_cut, posters_cut,
                                                  ftp_cut, GRACE))
    during = sampler.peak
    for c in idle + [c for c in current.values() if c]:
        c.hang_up()
    left = time.monotonic()

    def figures(times):
        return "%d log-ons: to \"Login: \" p50 %.3f s, p99 %.3f s; the password to \"Logging on\" p50 %.3f s, " \
               "p99 %.3f s; to the menu p50 %.3f s, p99 %.3f s" % (
                   len(times), percentile([a for a, _, _ in times], 50), percentile([a for a, _, _ in times], 99),
                   percentile([b for _, b, _ in times], 50), percentile([b for _, b, _ in times], 99),
                   percentile([m for _, _, m in times], 50), percentile([m for _, _, m in times], 99))

    def headline(times):
        menu = [m for _, _, m in times]
        return "to the menu p50 %.3f s, p99 %.3f s (less the designed %.1f s pause: p50 %.3f s, p99 %.3f s)" % (
            percentile(menu, 50), percentile(menu, 99), DESIGNED_PAUSE, percentile(menu, 50) - DESIGNED_PAUSE,
            percentile(menu, 99) - DESIGNED_PAUSE)

    def pauses(counts):
        return "%d pauses answered on the way (p50)" % percentile(counts, 50) if counts else "no pauses"

    print("quiet: %s, %s, %d failed" % (figures(quiet), pauses(quiet_pauses), len(quiet_failures)))
    show_failures("quiet probes", quiet_failures)
    print("loaded (%d idle, %d walking, %d web, %d FTP; load %s..%s): %s, %s, %d failed"
          % (IDLE, WALKING, WEB, FTP, min(load_seen, key=float), max(load_seen, key=float), figures(loaded),
             pauses(loaded_pauses), len(loaded_failures)))
    print("loaded: %s" % headline(loaded))
    show_failures("loaded probes", loaded_failures)
    print("walkers: %d log-ons again, %s; %d messages read, %d posted, %d logged off"
          % (len(walk_times), headline(walk_times), steps["read"], steps["posted"], steps["logged off"]))
    show_failures("walkers", walk_failures)
    rps, p50, p99, errors = web_result.get("r", (0, 0, 0, 0))
    print("web GET /bbs: %.0f requests/s, p50 %.1f ms, p99 %.1f ms, %d answered other than 2xx/3xx%s; "
          "FTP downloads of %d MB %d" % (rps, p50, p99, errors,
                                        ", socket errors %s" % "; ".join(web_broken) if web_broken else "",
                                        FTP_FILE_BYTES >> 20, ftp_done))
    show_failures("FTP", ftp_failures)
    con = sqlite3.connect(os.path.join(home, "data", "kestrove.db"))
    stored = collections.Counter(subject for (subject,) in con.execute(
        "SELECT subject FROM msgs WHERE subject LIKE 'load %' OR subject LIKE 'walk %'"))
    con.close()
    posted = acked + walk_posts
    missing = sum(1 for a in posted if a not in stored)
    doubled = sum(1 for n in stored.values() if n > 1)
    print("posts: %d acknowledged (%d on the web, %d by walkers), %d stored, %d acknowledged and missing, %d "
          "stored twice" % (len(posted), len(acked), len(walk_posts), sum(stored.values()), missing, doubled))
    show_failures("web posts", post_failures)
    # Everyone has gone: the figures 15 s later.
    await asyncio.sleep(max(0.0, SETTLE - (time.monotonic() - left)))
    after = sampler.now()
    failed = collections.Counter({"probes": len(loaded_failures), "walkers": len(walk_failures),
                                  "web posts": len(post_failures), "web GETs": errors, "FTP": len(ftp_failures),
                                  "walkers cut off at the stop": len(walkers_cut),
                                  "probes cut off at the stop": probes_cut})
    print("SUMMARY connect to menu (probes answered) p50 %.3f s p99 %.3f s over %d log-ons, less the designed "
          "pause p99 %.3f s; web GET p99 %.1f ms; posts acknowledged %d, stored %d, missing %d, doubled %d; "
          "failed: %s; RSS idle %d MB, peak %d MB, 15 s after %d MB (%.2f times idle) (load %s..%s)"
          % (percentile([m for _, _, m in loaded], 50), percentile([m for _, _, m in loaded], 99), len(loaded),
             percentile([m for _, _, m in loaded], 99) - DESIGNED_PAUSE, p99, len(posted), sum(stored.values()),
             missing, doubled, ", ".join("%s %d" % kv for kv in failed.items()) +
             (" (web socket errors: %s)" % "; ".join(web_broken) if web_broken else ""),
             before[0], during[0], after[0], after[0] / max(1, before[0]), min(load_seen, key=float),
             max(load_seen, key=float)))
    for what, causes in (("probes", loaded_failures), ("walkers", walk_failures), ("web posts", post_failures),
                         ("FTP", ftp_failures)):
        for cause, n in collections.Counter(causes).most_common():
            print("SUMMARY failed %s %d: %s" % (what, n, cause))
    show_waits(waits_before, waits_after)
    show_cpu(cpu_before, cpu_after, cpu_spell)
    show("peak", during)
    show("after", after)
    # What the resident memory after is: the heap's and the pools' own, or
    # the database file's pages mapped by its read connections.
    print("after   RSS anonymous %d MB, file-backed %d MB, shared memory %d MB (idle: anonymous %d MB, "
          "file-backed %d MB)" % (rss_kb(server.pid, "RssAnon:") // 1024, rss_kb(server.pid, "RssFile:") // 1024,
                                  rss_kb(server.pid, "RssShmem:") // 1024, idle_split[0], idle_split[1]))
    idle_kb, after_kb = dict(mapped_before), dict(mapped_files_kb(server.pid))
    print("after   mapped files, resident MB idle -> after: %s" % ", ".join(
        "%s %.1f -> %.1f" % (os.path.basename(name), idle_kb.get(name, 0) / 1024, after_kb.get(name, 0) / 1024)
        for name in sorted(set(idle_kb) | set(after_kb), key=lambda n: -after_kb.get(n, 0))[:4]))
    anon = sorted((r for r in smaps_regions(server.pid) if not r[0].startswith("/")), key=lambda r: -r[2])
    print("after   the biggest anonymous regions, resident / size MB: %s" % ", ".join(
        "%s%.1f / %.1f" % (name + " " if name else "", rss / 1024, size / 1024) for name, size, rss in anon[:6]))
    sampler.stop.set()


def main():
    # A walker's next call may come while its last one still says goodbye,
    # and so may a probe's: a node each for those.
    nodes = IDLE + 2 * WALKING + 2 * PROBES + 10
    tport, wport, fport = free_port(), free_port(), free_port()
    home = tempfile.mkdtemp(prefix="kestrove-bench-mix-")
    # The passive ports from a range of their own: fifty sessions listing and
    # downloading take some 450 data connections a second, and with the
    # system's choice of port (0) those in TIME_WAIT used up its ephemeral
    # range ("425 No free port for a data connection.").
    # No limit of calls a day: the walkers and probes call all through the
    # run (at the default 50 every probe was refused after some 45 s). The
    # line editor for the walkers' posts.
    toml = ('[bbs]\nname = "Bench"\nnodes = %d\nmax_calls_per_day = 0\ndefault_editor = "line"\n'
            '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = "127.0.0.1:%d"\nftp = "127.0.0.1:%d"\n'
            'ssh_logins_per_address = 0\nnodes_per_address = 0\n'
            '[ftp]\npassive_port_min = 40000\npassive_port_max = 44999\nmax_sessions = 0\n'
            % (nodes, tport, wport, fport))
    members = IDLE + WALKING + PROBES + WEB + FTP
    make_board(exe, home, toml, members)
    # The area the web members post in, and a few more for the new-scan.
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Local"\n')
        for code in ("GENERAL", "CHAT", "TECH", "SALES"):
            f.write('\n[[group.area]]\ncode = "%s"\nname = "%s"\n' % (code, code.title()))
    area = os.path.join(home, "files", "main")
    os.makedirs(area)
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main"\npath = "main"\n')
    with open(os.path.join(area, "big.bin"), "wb") as f:
        f.write(os.urandom(FTP_FILE_BYTES))
    env = dict(quiet_env(), KESTROVE_WAIT_STATS=os.path.join(home, "waits.txt"))
    # SERVER_CPUS=LIST runs the server alone on those cores (taskset), so the
    # load generators, left on the cores the bench was given, do not take
    # the server's: a real board's callers are not on its machine.
    pin = ["taskset", "-c", os.environ["SERVER_CPUS"]] if os.environ.get("SERVER_CPUS") else []
    server = subprocess.Popen(pin + [exe, "run", "-d", home], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=env)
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
