#!/usr/bin/env python3
"""100 MiB of FidoNet files over loopback with Debian's binkd as the link, both
ways: `kestrove ftn poll` calls binkd and receives (then sends) the file,
beside a second binkd calling the same binkd for the same file. Rounds
alternate the callers; medians of wall time and of the caller's CPU. Then,
with crashwrite installed, `kestrove run` answers a third binkd that brings
one packet: the time from the server's "done" line of that session to the
scheduler's "tossed" line in the activity log. Before that, a binkd that
calls and sends the file, in turn to `kestrove run` (its mailer answering)
and to a binkd answering: wall time and the answering side's CPU. binkd listens on loopback
only. Every binkd runs with -r (no CRYPT): two binkds with a password and
CRAM-MD5 would otherwise encrypt their traffic, and ours offers no CRYPT, so
binkd-to-binkd would carry work ours does not. Run by hand:

    bench/ftn_binkd.py build/src/kestrove [MiB] [rounds]
"""

import os
import resource
import select
import sqlite3
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from benchlib import free_port, load_average

exe = os.path.abspath(sys.argv[1])
mb = int(sys.argv[2]) if len(sys.argv) > 2 else 100
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def binkd_cfg(folder, address, sysname, rest):
    """A binkd config in `folder` (its outbound, inbound, log and pid file
    there) for `address`, with `rest` (listen and node lines) after it."""
    write(os.path.join(folder, "binkd.cfg"),
          "domain fidonet %(d)s/outbound 2\naddress %(a)s@fidonet\nsysname \"%(n)s\"\nsysop \"S\"\nlocation \"L\"\n"
          "nodeinfo 115200,TCP,BINKP\nlog %(d)s/binkd.log\nloglevel 2\nconlog 0\npid-file %(d)s/binkd.pid\n"
          "inbound %(d)s/in\ninbound-nonsecure %(d)s/in\n%(r)s" % {"d": folder, "a": address, "n": sysname, "r": rest})


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def last_lines(path, n=15):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()[-n:]
    except OSError as e:
        return ["(%s)" % e]


def fail(what, output=b"", logs=()):
    """Ends the bench with what failed, the failing program's output and the
    last lines of the logs and server outputs named."""
    lines = [what]
    if output:
        lines += ["  output: " + l for l in output.decode(errors="replace").splitlines()[-15:]]
    for path in logs:
        lines += ["  %s:" % path] + ["    " + l for l in last_lines(path)]
    raise SystemExit("\n".join(lines))


def call(cmd, what, logs=(), env=None):
    """Runs a caller to its end, its output kept for the failure report (the
    same for ours and binkd)."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    if p.returncode != 0:
        fail("%s: exit status %d" % (what, p.returncode), p.stdout, logs)


def serve(cmd, name, env=None):
    """Starts a server with its output in a file of the bench's folder (for
    the failure report): the process and that file's path."""
    path = os.path.join(root, name + ".out")
    with open(path, "wb") as out:
        return subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env), path


def listening(port, proc, out):
    end = time.monotonic() + 60
    while time.monotonic() < end:
        if proc.poll() is not None:
            fail("the server for port %d ended with status %d" % (port, proc.returncode), logs=[out])
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    fail("nothing listens on %d after a minute" % port, logs=[out])


def inbound_files(folder):
    """What is in a side's inbounds, for a report: names and sizes."""
    found = []
    for sub in ("in", "secure"):
        d = os.path.join(folder, sub)
        for n in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            found.append("%s/%s %d" % (sub, n, os.path.getsize(os.path.join(d, n))))
    return ", ".join(found) or "nothing"


root = tempfile.mkdtemp(prefix="kestrove-bench-binkd-")
a, b, k = (os.path.join(root, n) for n in ("a", "b", "k"))
for d in (a, b, k):
    for sub in ("in", "secure", "outbound", "temp", "files"):
        os.makedirs(os.path.join(d, sub))
A_PORT, B_PORT = free_port(), free_port()
payload = os.path.join(a, "files", "big.bin")
with open(payload, "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(mb):
        f.write(chunk)

# binkd A (2:250/1) sends to both 2:250/100 (us) and 2:250/200 (binkd B).
# Both listen on loopback only.
binkd_cfg(a, "2:250/1", "A",
          "listen 127.0.0.1:%d\nnode 2:250/100@fidonet - secret\nnode 2:250/200@fidonet - secret\n" % A_PORT)
binkd_cfg(b, "2:250/200", "B", "listen 127.0.0.1:%d\nnode 2:250/1@fidonet 127.0.0.1:%d secret\n" % (B_PORT, A_PORT))
write(os.path.join(k, "kestrove.toml"), '[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = ""\n')
write(os.path.join(k, "ftn.toml"),
      'system_name = "K"\nsysop = "S"\norigin = "K"\ninbound = "%s/in"\nsecure_inbound = "%s/secure"\n'
      'outbound = "%s/outbound"\ntemp = "%s/temp"\ntimeout_secs = 60\n'
      '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
      '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\nhost = "127.0.0.1:%d"\n'
      'session_password = "secret"\npoll = true\n' % (k, k, k, k, A_PORT))


def offer(to_hex, folder=a):
    with open(os.path.join(folder, "outbound", "00fa%s.flo" % to_hex), "w") as flo:
        flo.write("%s\n" % payload)


def received(folder):
    for sub in ("in", "secure"):
        p = os.path.join(folder, sub, "big.bin")
        if os.path.exists(p) and os.path.getsize(p) == mb << 20:
            os.unlink(p)
            return True
    return False


def toss_latency():
    """The running server answers binkd C (2:250/1 too) with one packet per
    round; each round's seconds from the session's "done" line to the toss's
    activity line."""
    c = os.path.join(root, "c")
    for sub in ("in", "outbound", "cw"):
        os.makedirs(os.path.join(c, sub))
    port = free_port()
    binkd_cfg(c, "2:250/1", "C", "node 2:250/100@fidonet 127.0.0.1:%d secret\n" % port)
    with open(os.path.join(k, "ftn.toml")) as f:
        polled = f.read()
    write(os.path.join(k, "ftn.toml"), polled.replace("poll = true", "poll = false")
          .replace('timeout_secs = 60', 'timeout_secs = 60\nlisten = "127.0.0.1:%d"' % port))
    run = subprocess.Popen([exe, "run", "-d", k], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           env=dict(os.environ, NO_COLOR="1"))
    seen = b""
    times = []
    try:
        end = time.monotonic() + 60
        while True:
            if run.poll() is not None:
                fail("kestrove run ended with status %d" % run.returncode, run.stdout.read())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                if time.monotonic() > end:
                    fail("kestrove run does not listen on %d after a minute" % port)
                time.sleep(0.05)
        db = os.path.join(k, "data", "kestrove.db")
        for r in range(rounds):
            text = os.path.join(c, "cw", "text.txt")
            write(text, "Round %d\r\n" % r)
            call(["crashwrite", "DIR", os.path.join(c, "cw"), "FROMNAME", "Bench", "FROMADDR", "2:250/1",
                  "TONAME", "Sysop", "TOADDR", "2:250/100", "SUBJECT", "Round %d" % r, "TEXT", text], "crashwrite")
            pkt = [n for n in os.listdir(os.path.join(c, "cw")) if n.endswith(".pkt")][0]
            with open(os.path.join(c, "outbound", "00fa0064.flo"), "w") as flo:
                flo.write("^%s\n" % os.path.join(c, "cw", pkt))
            before = sqlite3.connect(db).execute("SELECT count(*) FROM log WHERE text LIKE 'tossed %'").fetchone()[0]
            call(["binkd", "-r", "-p", "-P", "2:250/100@fidonet", os.path.join(c, "binkd.cfg")],
                 "binkd calling kestrove run with a packet", [os.path.join(c, "binkd.log")])
            while b"] done: " not in seen:
                chunk = os.read(run.stdout.fileno(), 65536)
                if not chunk:
                    fail("kestrove run ended (status %s)" % run.poll(), seen)
                seen += chunk
            seen = seen[seen.index(b"] done: ") + 8:]
            t0 = time.monotonic()
            while sqlite3.connect(db).execute(
                    "SELECT count(*) FROM log WHERE text LIKE 'tossed %'").fetchone()[0] <= before:
                if time.monotonic() - t0 > 60:
                    fail("no toss within a minute of the session", seen)
                select.select([], [], [], 0.001)
            times.append(time.monotonic() - t0)
    finally:
        run.terminate()
        run.wait(timeout=30)
    return "median %.0f ms (%s)" % (1000 * statistics.median(times), ", ".join("%.0f" % (1000 * t) for t in times))


def proc_times(pid):
    """A process's own CPU seconds (user + system) and those of its children
    it has waited for, from /proc; (0, 0) once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0, 0.0
    hz = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / hz, (int(fields[13]) + int(fields[14])) / hz


def children(pid):
    found = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


class TreeCpu:
    """The CPU of a process and of the children it forks, over a span: the
    answering binkd forks a child for each session, whose CPU its own
    counters never show. The children are sampled while they live (every
    5 ms), and their parent's count of waited-for children's CPU is read
    too; the larger of the two is taken, so a child reaped between samples
    still counts and one counted both ways counts once."""

    def __init__(self, pid):
        import threading
        self.pid = pid
        self.own0, self.waited0 = proc_times(pid)
        self.seen = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.stop.is_set():
            for c in children(self.pid):
                own, waited = proc_times(c)
                if own or waited:
                    self.seen[c] = max(self.seen.get(c, 0.0), own + waited)
            self.stop.wait(0.005)

    def finish(self):
        """Waits (up to 30 s) until the children are gone, then gives the
        span's CPU seconds."""
        end = time.monotonic() + 30
        while children(self.pid) and time.monotonic() < end:
            time.sleep(0.005)
        self.stop.set()
        self.thread.join()
        own, waited = proc_times(self.pid)
        return own - self.own0 + max(waited - self.waited0, sum(self.seen.values()))


def calls_in():
    """binkd X (2:250/1) calls and sends the file, in turn, to `kestrove run`
    answering as 2:250/100 and to binkd B answering as 2:250/200; each
    round's wall seconds of the call and the answering side's CPU. Medians
    and the ratio per pair."""
    x = os.path.join(root, "x")
    for sub in ("in", "outbound"):
        os.makedirs(os.path.join(x, sub), exist_ok=True)
    kport = free_port()
    binkd_cfg(x, "2:250/1", "X", "node 2:250/100@fidonet 127.0.0.1:%d secret\n"
              "node 2:250/200@fidonet 127.0.0.1:%d secret\n" % (kport, B_PORT))
    with open(os.path.join(k, "ftn.toml")) as f:
        polled = f.read()
    write(os.path.join(k, "ftn.toml"), polled.replace("poll = true", "poll = false")
          .replace('timeout_secs = 60', 'timeout_secs = 60\nlisten = "127.0.0.1:%d"' % kport))
    ours, ours_out = serve([exe, "run", "-d", k], "kestrove-run", env=dict(os.environ, NO_COLOR="1"))
    # Server only (-s): without it binkd also forks a client manager that
    # lives as long as it does, and its children are to be its sessions.
    peer, peer_out = serve(["binkd", "-r", "-s", os.path.join(b, "binkd.cfg")], "binkd-b")
    runs = {"ours": [], "binkd": []}
    loads = []
    try:
        listening(kport, ours, ours_out)
        listening(B_PORT, peer, peer_out)
        for r in range(rounds):
            loads.append(load_average())
            order = [("ours", ours, "0064", k, ours_out), ("binkd", peer, "00c8", b, os.path.join(b, "binkd.log"))]
            for who, proc, to_hex, folder, log in (order if r % 2 == 0 else order[::-1]):
                offer(to_hex, x)
                cpu, t0 = TreeCpu(proc.pid), time.monotonic()
                call(["binkd", "-r", "-p", "-P", "2:250/%d@fidonet" % int(to_hex, 16), os.path.join(x, "binkd.cfg")],
                     "binkd calling %s" % who, [os.path.join(x, "binkd.log"), log])
                t = time.monotonic() - t0
                # The answering side's CPU, once the file is whole there and
                # its session children have ended.
                end = time.monotonic() + 30
                while not received(folder):
                    if time.monotonic() > end:
                        fail("binkd calling %s: the file did not arrive whole within 30 s (there: %s)"
                             % (who, inbound_files(folder)), logs=[os.path.join(x, "binkd.log"), log])
                    time.sleep(0.01)
                runs[who].append((t, cpu.finish()))
    finally:
        for p in (ours, peer):
            p.terminate()
            p.wait(timeout=30)
        write(os.path.join(k, "ftn.toml"), polled)
    med = statistics.median
    t_o, t_b = med(t for t, _ in runs["ours"]), med(t for t, _ in runs["binkd"])
    c_o, c_b = med(c for _, c in runs["ours"]), med(c for _, c in runs["binkd"])
    pair = sorted(b_[0] / o_[0] for o_, b_ in zip(runs["ours"], runs["binkd"]))
    print("%d MiB sent by binkd -p calling, medians of %d rounds:" % (mb, rounds))
    print("  to kestrove run:   %.2f s (%.0f MiB/s), answering CPU %.2f ms/MiB" % (t_o, mb / t_o, 1000 * c_o / mb))
    print("  to binkd:          %.2f s (%.0f MiB/s), answering CPU %.2f ms/MiB" % (t_b, mb / t_b, 1000 * c_b / mb))
    print("  ratio (binkd time / ours, above 1 means we are faster): %.2f; CPU %.2f"
          % (t_b / t_o, c_b / max(c_o, 1e-9)))
    print("  round ratios %s | load before each round %s" % (" ".join("%.2f" % v for v in pair), " ".join(loads)))


server, server_out = serve(["binkd", "-r", os.path.join(a, "binkd.cfg")], "binkd-a")
try:
    listening(A_PORT, server, server_out)
    # The board's database is there before the first timed call, as on a
    # running board: otherwise the first `ftn poll` makes it (the whole
    # schema, 25 ms or so) inside its timed span, which binkd has no part of.
    call([exe, "ftn", "toss", "-d", k], "kestrove ftn toss (making the database)", env=dict(os.environ, NO_COLOR="1"))
    results = {}
    loads = []
    for r in range(rounds):
        loads.append(load_average())
        order = [("ours", "recv"), ("binkd", "recv"), ("ours", "send"), ("binkd", "send")]
        if r % 2:
            order.reverse()
        for who, way in order:
            if way == "recv":
                offer("0064" if who == "ours" else "00c8")
            else:
                offer("0001", k if who == "ours" else b)
            logs = [os.path.join(a, "binkd.log")] + ([os.path.join(b, "binkd.log")] if who == "binkd" else [])
            c0, t0 = child_cpu(), time.monotonic()
            if who == "ours":
                call([exe, "ftn", "poll", "-d", k], "kestrove ftn poll (%s)" % way, logs,
                     env=dict(os.environ, NO_COLOR="1"))
            else:
                call(["binkd", "-r", "-p", "-P", "2:250/1@fidonet", os.path.join(b, "binkd.cfg")],
                     "binkd -p (%s)" % way, logs)
            # The call's time ends with the caller, before the check that
            # removes the file: unlinking the 100 MiB we synced frees its
            # blocks (35 to 40 ms here), the one binkd left in the page cache
            # never had any (4 ms), and neither is part of the call.
            t, c = time.monotonic() - t0, child_cpu() - c0
            there = (k if who == "ours" else b) if way == "recv" else a
            ok = received(there)
            if not ok:
                fail("%s, %s: the file did not arrive whole (there: %s)" % (who, way, inbound_files(there)),
                     logs=logs)
            results.setdefault((who, way), []).append((t, c))
    for way, what in (("recv", "from binkd"), ("send", "to binkd")):
        t_o = statistics.median(x[0] for x in results[("ours", way)])
        c_o = statistics.median(x[1] for x in results[("ours", way)])
        t_b = statistics.median(x[0] for x in results[("binkd", way)])
        c_b = statistics.median(x[1] for x in results[("binkd", way)])
        print("%d MiB %s, medians of %d rounds:" % (mb, what, rounds))
        print("  kestrove ftn poll: %.2f s (%.0f MiB/s), caller CPU %.2f ms/MiB" % (t_o, mb / t_o, 1000 * c_o / mb))
        print("  binkd -p -P:       %.2f s (%.0f MiB/s), caller CPU %.2f ms/MiB" % (t_b, mb / t_b, 1000 * c_b / mb))
        print("  ratio (binkd time / ours, above 1 means we are faster): %.2f; CPU %.2f"
              % (t_b / t_o, c_b / max(c_o, 1e-9)))
        pair = sorted(b_[0] / o_[0] for o_, b_ in zip(results[("ours", way)], results[("binkd", way)]))
        print("  round ratios %s | load before each round %s"
              % (" ".join("%.2f" % x for x in pair), " ".join(loads)))

    calls_in()
    if shutil.which("crashwrite"):
        print("session end to the \"tossed\" line, %d rounds: %s" % (rounds, toss_latency()))
finally:
    server.terminate()
    server.wait(timeout=30)
    shutil.rmtree(root, ignore_errors=True)
