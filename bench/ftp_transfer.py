#!/usr/bin/env python3
"""The FTP server of `kestrove run` on loopback, by curl and ftplib: a big
download and upload (wall time, MB/s and the server's CPU seconds per MB),
100 parallel downloads (the server's peak RSS and the NOOP latency of
another client meanwhile) and a LIST of 20,000 files. When Debian's vsftpd is
installed and the bench runs as root, the same download and upload go
through vsftpd (Debian's own vsftpd.conf with anonymous access added, on
loopback, its transfer log and sandbox as shipped, its session processes'
CPU counted),
alternating with ours in PAIRS pairs (the order swapped every other pair),
and the medians and their ratios are printed with the load average beside
each run. Like with like: both downloads log in anonymously (curl), and
both uploads (ftplib, 1 MiB writes) are timed from STOR to the 226, after
the log-in, since ours takes uploads only from a member, whose password
check is an Argon2 hash. Every timed run starts after a sync, and every
pair also times the disk alone writing the same bytes as ours writes an
upload (direct, synced once), since vsftpd's upload ends in the page cache
and ours waits for the disk. Run by hand:

    bench/ftp_transfer.py build/src/kestrove [MB] [PAIRS]
"""

import ctypes
import fcntl
import ftplib
import mmap
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from benchlib import free_port, rss_kb

exe = os.path.abspath(sys.argv[1])
mb = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 5


def load():
    return os.getloadavg()[0]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_port(port):
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the server did not start")


def curl(args):
    subprocess.run(["curl", "-sS", "--fail"] + args, check=True)


def tree_cpu_seconds(pid):
    """CPU of a process and of its children that have ended and been waited
    for (vsftpd forks a process per session)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def wait_no_children(pid):
    # vsftpd's session process ends after QUIT; its CPU counts only once reaped.
    end = time.monotonic() + 30
    while time.monotonic() < end:
        kids = ""
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids += f.read().strip()
        if not kids:
            return
        time.sleep(0.01)


def debian_vsftpd_conf(changed, path="/etc/vsftpd.conf"):
    """Debian's vsftpd.conf with the settings in `changed` put in (each
    in its place when the file sets it, else at the end)."""
    out, left = [], dict(changed)
    with open(path) as f:
        for line in f:
            key = line.split("=", 1)[0].strip()
            if not line.startswith("#") and "=" in line and key in left:
                out.append("%s=%s\n" % (key, left.pop(key)))
            else:
                out.append(line)
    out += ["%s=%s\n" % kv for kv in left.items()]
    return "".join(out)


class Vsftpd:
    """Debian's vsftpd serving the same file (anonymous, loopback only), or
    None from start() when it cannot run here."""

    @staticmethod
    def start(big):
        if shutil.which("vsftpd") is None or os.geteuid() != 0 or not os.path.isdir("/var/run/vsftpd/empty") \
                or not os.path.exists("/etc/vsftpd.conf"):
            return None
        return Vsftpd(big)

    def __init__(self, big):
        import pwd
        ftp_user = pwd.getpwnam("ftp")
        self.big = big
        self.port = free_port()
        self.root = tempfile.mkdtemp(prefix="kestrove-bench-vsftpd-")
        os.chmod(self.root, 0o755)
        os.makedirs(os.path.join(self.root, "pub"))
        shutil.copy(big, os.path.join(self.root, "pub", "big.bin"))
        self.up = os.path.join(self.root, "up")
        os.makedirs(self.up)
        os.chown(self.up, ftp_user.pw_uid, ftp_user.pw_gid)
        self.conf = os.path.join(tempfile.gettempdir(), "kestrove-bench-vsftpd-%d.conf" % self.port)
        # Debian's own settings (its transfer log and sandbox as shipped),
        # with only these changed: standalone on a loopback port of its own,
        # and anonymous access to the bench's folder with uploads.
        changed = {"listen": "YES", "listen_ipv6": "NO", "listen_address": "127.0.0.1", "listen_port": str(self.port),
                   "background": "NO", "anonymous_enable": "YES", "anon_root": self.root, "no_anon_password": "YES",
                   "write_enable": "YES", "anon_upload_enable": "YES", "anon_umask": "022"}
        with open(self.conf, "w") as f:
            f.write(debian_vsftpd_conf(changed))
        os.chmod(self.conf, 0o600)
        self.server = subprocess.Popen(["vsftpd", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)
        wait_no_children(self.server.pid)
        self.url = "ftp://anonymous:x@127.0.0.1:%d" % self.port

    def download(self):
        c0, t0 = tree_cpu_seconds(self.server.pid), time.monotonic()
        curl(["-o", "/dev/null", self.url + "/pub/big.bin"])
        t = time.monotonic() - t0
        wait_no_children(self.server.pid)
        return t, tree_cpu_seconds(self.server.pid) - c0

    def upload(self, i):
        c0 = tree_cpu_seconds(self.server.pid)
        t = stor_timed(self.port, "anonymous", "x", "up/up%d.bin" % i, self.big)
        wait_no_children(self.server.pid)
        c = tree_cpu_seconds(self.server.pid) - c0
        os.unlink(os.path.join(self.up, "up%d.bin" % i))
        return t, c

    def stop(self):
        self.server.terminate()
        self.server.wait(timeout=30)
        os.unlink(self.conf)
        shutil.rmtree(self.root, ignore_errors=True)


def stor_timed_after(port, name, path, logged_in):
    """stor_timed for our member Bench, calling logged_in() between the
    log-in and the STOR."""
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=600)
    f.login("Bench", "secret99")
    logged_in()
    with open(path, "rb") as src:
        t0 = time.monotonic()
        f.storbinary("STOR " + name, src, blocksize=1 << 20)
        t = time.monotonic() - t0
    f.quit()
    return t


def stor_timed(port, user, password, name, path):
    """Seconds from STOR to its 226, logged in before; the session ends
    before this returns."""
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=600)
    f.login(user, password)
    with open(path, "rb") as src:
        t0 = time.monotonic()
        f.storbinary("STOR " + name, src, blocksize=1 << 20)
        t = time.monotonic() - t0
    f.quit()
    return t


def aligned_block():
    """4 MiB at a 2 MiB boundary, in huge pages where the system gives
    them, as ours writes an upload from: a direct write from small pages
    hands the disk a list of 1,024 pieces."""
    huge = 2 << 20
    m = mmap.mmap(-1, (4 << 20) + huge, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    start = ctypes.addressof(ctypes.c_char.from_buffer(m))
    skip = -start % huge
    if hasattr(mmap, "MADV_HUGEPAGE"):
        m.madvise(mmap.MADV_HUGEPAGE, skip, 4 << 20)
    return memoryview(m)[skip:skip + (4 << 20)]


def disk_write(folder, path, i):
    """The disk's own time for an upload's bytes, with no server: the file
    written in 4 MiB direct writes and synced once, as ours writes one.
    vsftpd's upload ends in the page cache, so this is how near the disk
    lets ours come to it."""
    buf = aligned_block()
    dst = os.path.join(folder, "disk%d.bin" % i)
    t0 = time.monotonic()
    fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_DIRECT, 0o644)
    try:
        with open(path, "rb", buffering=0) as src:
            at = 0
            while True:
                n = src.readinto(buf)
                if not n:
                    break
                if n % 4096:  # the end, not a whole block: through the page cache
                    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_DIRECT)
                os.pwrite(fd, buf[:n], at)
                at += n
        os.fsync(fd)
    finally:
        os.close(fd)
    t = time.monotonic() - t0
    os.unlink(dst)
    return t


def median_of(runs):
    """Median time, median CPU and the load range of (time, cpu, load) runs."""
    return (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
            min(r[2] for r in runs), max(r[2] for r in runs))


def main():
    port = free_port()
    home = tempfile.mkdtemp(prefix="kestrove-bench-ftp-")
    with open(os.path.join(home, "kestrove.toml"), "w") as f:
        f.write('[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = ""\nftp = "127.0.0.1:%d"\n'
                '[ftp]\npassive_port_min = 0\nmax_sessions = 0\nmax_upload_mb = %d\nanonymous = true\n'
                '[uploads]\ntest_archives = false\nreject_duplicates = false\n' % (port, mb * 2))
    area = os.path.join(home, "files", "main")
    many = os.path.join(home, "files", "many")
    os.makedirs(area)
    os.makedirs(many)
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main"\npath = "main"\nupload_level = 0\n'
                '[[area]]\ncode = "MANY"\nname = "Many"\npath = "many"\n')
    subprocess.run([exe, "user", "ensure", "Bench", "50", "-d", home], input=b"secret99\n", check=True,
                   stdout=subprocess.DEVNULL)
    # The anonymous log-in's account, as vsftpd's downloads use one.
    subprocess.run([exe, "user", "ensure", "Guest", "20", "-d", home], input=b"unused99\n", check=True,
                   stdout=subprocess.DEVNULL)
    con = sqlite3.connect(os.path.join(home, "data", "kestrove.db"))
    with con:
        con.execute("UPDATE users SET restrict_ = 'G' WHERE alias = 'Guest'")
    con.close()
    chunk = os.urandom(1 << 20)
    big = os.path.join(home, "big.bin")
    with open(big, "wb") as f:
        for _ in range(mb):
            f.write(chunk)
    shutil.copy(big, os.path.join(area, "big.bin"))
    with open(os.path.join(area, "small.bin"), "wb") as f:
        f.write(os.urandom(4 << 20))
    for i in range(20000):
        with open(os.path.join(many, "f%05d.txt" % i), "wb") as f:
            f.write(b"x")

    server = subprocess.Popen([exe, "run", "-d", home], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, NO_COLOR="1"))
    try:
        wait_port(port)
        url = "ftp://Bench:secret99@127.0.0.1:%d" % port
        # The first listing records the folder's files; not timed.
        curl(["-o", "/dev/null", url + "/MANY/"])
        curl(["-o", "/dev/null", url + "/MAIN/"])

        def ours_download():
            c0, t0 = cpu_seconds(server.pid), time.monotonic()
            curl(["-o", "/dev/null", "ftp://anonymous:x@127.0.0.1:%d/MAIN/big.bin" % port])
            return time.monotonic() - t0, cpu_seconds(server.pid) - c0

        def ours_upload(i):
            # The log-in's hash is spent before the CPU is read: ours_login.
            c0 = [0.0]
            t = stor_timed_after(port, "/MAIN/up%d.bin" % i, big, lambda: c0.__setitem__(0, cpu_seconds(server.pid)))
            c = cpu_seconds(server.pid) - c0[0]
            os.unlink(os.path.join(area, "up%d.bin" % i))
            return t, c

        peer = Vsftpd.start(big)
        if peer is None:
            print("vsftpd: not run (needs Debian's vsftpd and root)")
        runs = {"ours down": [], "ours up": [], "vsftpd down": [], "vsftpd up": [], "disk": []}
        try:
            for i in range(pairs if peer else 1):
                steps = [("ours", ours_download, ours_upload)]
                if peer:
                    steps.append(("vsftpd", peer.download, peer.upload))
                if i % 2:
                    steps.reverse()
                for who, down, _ in steps:
                    # Each run starts on a quiet disk: not behind the write-back
                    # of the files made above, nor of the run before.
                    os.sync()
                    la = load()
                    t, c = down()
                    runs[who + " down"].append((t, c, la))
                    print("%s download %d MB: %.2f s, %.0f MB/s, server CPU %.2f ms/MB (load %.1f)"
                          % (who, mb, t, mb / t, 1000 * c / mb, la))
                for who, _, up in steps:
                    os.sync()
                    la = load()
                    t, c = up(i)
                    runs[who + " up"].append((t, c, la))
                    print("%s upload %d MB: %.2f s, %.0f MB/s, server CPU %.2f ms/MB (load %.1f)%s"
                          % (who, mb, t, mb / t, 1000 * c / mb, la,
                             " (checks and fsync included)" if who == "ours" else ""))
                os.sync()
                la = load()
                t = disk_write(area, big, i)
                runs["disk"].append((t, 0.0, la))
                print("the disk alone, %d MB direct and synced: %.2f s, %.0f MB/s (load %.1f)" % (mb, t, mb / t, la))
        finally:
            if peer:
                peer.stop()
        for kind in ("down", "up"):
            t, c, lo, hi = median_of(runs["ours " + kind])
            line = "median %s, ours: %.2f s, %.2f ms/MB" % ("download" if kind == "down" else "upload", t,
                                                             1000 * c / mb)
            if peer:
                vt, vc, vlo, vhi = median_of(runs["vsftpd " + kind])
                line += ("; vsftpd %.2f s, %.2f ms/MB; ratio (vsftpd time / ours; above 1 means we are faster) "
                         "%.2f, CPU per MB (vsftpd / ours) %.2f" % (vt, 1000 * vc / mb, vt / t, vc / max(c, 1e-9)))
                lo, hi = min(lo, vlo), max(hi, vhi)
            if kind == "up":
                dt, _, dlo, dhi = median_of(runs["disk"])
                line += ("; the disk alone %.2f s, ratio (disk / ours) %.2f" % (dt, dt / t))
                lo, hi = min(lo, dlo), max(hi, dhi)
            print(line + " (%d pairs, load %.1f-%.1f)" % (len(runs["ours " + kind]), lo, hi))

        times = []
        for _ in range(5):
            t0 = time.monotonic()
            curl(["-o", "/dev/null", url + "/MANY/"])
            times.append(time.monotonic() - t0)
        print("LIST of 20000 files: median %.0f ms" % (1000 * statistics.median(times)))

        rss0 = rss_kb(server.pid)
        peak = [rss0]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kb(server.pid))
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        noop = ftplib.FTP()
        noop.connect("127.0.0.1", port, timeout=60)
        noop.login("Bench", "secret99")
        procs = [subprocess.Popen(["curl", "-sS", "--fail", "-o", "/dev/null", url + "/MAIN/small.bin"])
                 for _ in range(100)]
        lat = []
        while any(p.poll() is None for p in procs):
            t0 = time.monotonic()
            noop.voidcmd("NOOP")
            lat.append(time.monotonic() - t0)
        failed = sum(1 for p in procs if p.wait() != 0)
        stop.set()
        watcher.join()
        noop.quit()
        lat.sort()
        print("100 parallel downloads of 4 MB: %d failed, RSS %d -> peak %d KiB, NOOP latency median %.1f ms, "
              "max %.1f ms" % (failed, rss0, peak[0], 1000 * statistics.median(lat) if lat else 0,
                               1000 * lat[-1] if lat else 0))
    finally:
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
