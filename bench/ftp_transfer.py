#!/usr/bin/env python3
"""The FTP server of `kestrove run` on loopback, by curl and ftplib: a big
download and upload (wall time, MB/s and the server's CPU seconds per MB),
100 parallel downloads (the server's peak RSS and the NOOP latency of
another client meanwhile) and a LIST of 20,000 files. When Debian's vsftpd is
installed and the bench runs as root, the same download and upload go
through vsftpd (anonymous, its session processes' CPU counted) and the
ratios are printed. Run by hand:

    bench/ftp_transfer.py build/src/kestrove [MB]
"""

import ftplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from benchlib import free_port, rss_kb

exe = os.path.abspath(sys.argv[1])
mb = int(sys.argv[2]) if len(sys.argv) > 2 else 1024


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


def vsftpd_side(big):
    """Download and upload of the same file through vsftpd: (down s, down CPU,
    up s, up CPU), or None when vsftpd cannot run here."""
    if shutil.which("vsftpd") is None or os.geteuid() != 0 or not os.path.isdir("/var/run/vsftpd/empty"):
        return None
    import pwd
    ftp_user = pwd.getpwnam("ftp")
    port = free_port()
    root = tempfile.mkdtemp(prefix="kestrove-bench-vsftpd-")
    os.chmod(root, 0o755)
    os.makedirs(os.path.join(root, "pub"))
    shutil.copy(big, os.path.join(root, "pub", "big.bin"))
    os.makedirs(os.path.join(root, "up"))
    os.chown(os.path.join(root, "up"), ftp_user.pw_uid, ftp_user.pw_gid)
    conf = os.path.join(tempfile.gettempdir(), "kestrove-bench-vsftpd-%d.conf" % port)
    with open(conf, "w") as f:
        f.write("listen=YES\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
                "anonymous_enable=YES\nlocal_enable=NO\nanon_root=%s\nno_anon_password=YES\n"
                "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\npasv_enable=YES\n"
                "seccomp_sandbox=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\nxferlog_enable=NO\n"
                "use_localtime=NO\n" % (port, root))
    os.chmod(conf, 0o600)
    server = subprocess.Popen(["vsftpd", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        wait_no_children(server.pid)
        url = "ftp://anonymous:x@127.0.0.1:%d" % port
        c0, t0 = tree_cpu_seconds(server.pid), time.monotonic()
        curl(["-o", "/dev/null", url + "/pub/big.bin"])
        t_down = time.monotonic() - t0
        wait_no_children(server.pid)
        c_down = tree_cpu_seconds(server.pid) - c0
        c0, t0 = tree_cpu_seconds(server.pid), time.monotonic()
        curl(["-T", big, url + "/up/up.bin"])
        t_up = time.monotonic() - t0
        wait_no_children(server.pid)
        c_up = tree_cpu_seconds(server.pid) - c0
        return t_down, c_down, t_up, c_up
    finally:
        server.terminate()
        server.wait(timeout=30)
        os.unlink(conf)
        shutil.rmtree(root, ignore_errors=True)


def main():
    port = free_port()
    home = tempfile.mkdtemp(prefix="kestrove-bench-ftp-")
    with open(os.path.join(home, "kestrove.toml"), "w") as f:
        f.write('[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = ""\nftp = "127.0.0.1:%d"\n'
                '[ftp]\npassive_port_min = 0\nmax_sessions = 0\nmax_upload_mb = %d\n'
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

        c0, t0 = cpu_seconds(server.pid), time.monotonic()
        curl(["-o", "/dev/null", url + "/MAIN/big.bin"])
        t_down, c_down = time.monotonic() - t0, cpu_seconds(server.pid) - c0
        print("download %d MB: %.2f s, %.0f MB/s, server CPU %.2f ms/MB" % (mb, t_down, mb / t_down, 1000 * c_down / mb))

        c0, t0 = cpu_seconds(server.pid), time.monotonic()
        curl(["-T", big, url + "/MAIN/up.bin"])
        t_up, c_up = time.monotonic() - t0, cpu_seconds(server.pid) - c0
        print("upload %d MB: %.2f s, %.0f MB/s, server CPU %.2f ms/MB (checks and fsync included)"
              % (mb, t_up, mb / t_up, 1000 * c_up / mb))

        peer = vsftpd_side(big)
        if peer is None:
            print("vsftpd: not run (needs Debian's vsftpd and root)")
        else:
            v_down, vc_down, v_up, vc_up = peer
            print("vsftpd download %d MB: %.2f s, %.0f MB/s, server CPU %.2f ms/MB; upload %.2f s, %.0f MB/s, "
                  "%.2f ms/MB" % (mb, v_down, mb / v_down, 1000 * vc_down / mb, v_up, mb / v_up, 1000 * vc_up / mb))
            print("ratio (vsftpd time / ours; above 1 means we are faster): download %.2f, upload %.2f; "
                  "CPU per MB (vsftpd / ours): download %.2f, upload %.2f"
                  % (v_down / t_down, v_up / t_up, vc_down / max(c_down, 1e-9), vc_up / max(c_up, 1e-9)))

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
