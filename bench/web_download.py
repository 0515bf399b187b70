#!/usr/bin/env python3
"""A member's download of a 1 GiB file with curl, beside Debian's nginx at
its default settings (the config is printed) serving the same file
(python3's http.server when nginx is missing), both on loopback: MB/s of each, alternating in PAIRS pairs (the order swapped
every other pair), their medians and ratio with the load average beside
each run; then 20 members downloading it
at once (aggregate MB/s) while the server's resident memory is sampled
every 100 ms (the largest sample against the idle server, and after).
Run by hand:

    bench/web_download.py build/src/kestrove [MIB] [PAIRS]
"""

import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from benchlib import free_port, login, print_config, quiet_env, rss_kb, stock_nginx, wait_listening

exe = os.path.abspath(sys.argv[1])
MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
PAIRS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
SIZE = MIB * 1024 * 1024
MEMBERS = 20


def curl_mbs(url, cookie=None):
    """MB/s (10^6 bytes) of one download to /dev/null, and the bytes."""
    argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}", url]
    if cookie:
        # A download is charged: it must come from the site's own page.
        argv[1:1] = ["-H", "Cookie: " + cookie, "-H", "Referer: " + url.split("/bbs/")[0] + "/bbs/files"]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=3600).stdout.split()
    return float(out[1]) / 1e6, int(out[0])


def build_folder(folder, port):
    with open(os.path.join(folder, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Bench"\n[servers]\ntelnet = ""\nrlogin = ""\nssh = ""\nweb = "127.0.0.1:%d"\n'
                '[security]\nmax_connects_per_minute = 0\n' % port)
    with open(os.path.join(folder, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\n')
    for n in range(MEMBERS):
        subprocess.run([exe, "user", "add", "Member%02d" % n, "50", "-d", folder], input="secret99\n", text=True,
                       env=quiet_env(), check=True, capture_output=True)
    main = os.path.join(folder, "files", "main")
    os.makedirs(main)
    block = os.urandom(1 << 20)
    with open(os.path.join(main, "big.bin"), "wb") as f:
        for _ in range(MIB):
            f.write(block)
    con = sqlite3.connect(os.path.join(folder, "data", "kestrove.db"))
    con.execute("INSERT INTO files (area, name, size, description, uploader, date) "
                "VALUES ('MAIN', 'big.bin', ?, 'big', 'Sysop', 1700000000)", (SIZE,))
    con.commit()
    con.close()
    return main


def start_reference(folder, main):
    """nginx (or python3's http.server) serving the area folder; its port."""
    port = free_port()
    if shutil.which("nginx"):
        proc, conf = stock_nginx(folder, """  server {
    listen 127.0.0.1:%(p)d;
    root %(m)s;
  }""" % {"p": port, "m": main})
        print_config("nginx (Debian's defaults)", conf)
        name = "nginx"
    else:
        proc = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                 "--directory", main], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        name = "http.server"
    wait_listening(port)
    return proc, port, name


def main():
    folder = tempfile.mkdtemp(prefix="kestrove-bench-web-download-")
    port = free_port()
    area = build_folder(folder, port)
    server = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=quiet_env())
    ref = None
    try:
        wait_listening(port)
        ref, rport, rname = start_reference(folder, area)
        cookies = [login(port, "Member%02d" % n) for n in range(MEMBERS)]
        url = "http://127.0.0.1:%d/bbs/files/get?a=MAIN&f=big.bin" % port
        idle = rss_kb(server.pid)

        ours, theirs, loads = [], [], []
        for i in range(PAIRS):
            order = [("kestrove", url, cookies[0]), (rname, "http://127.0.0.1:%d/big.bin" % rport, None)]
            if i % 2:
                order.reverse()
            for who, target, cookie in order:
                la = os.getloadavg()[0]
                mbs, got = curl_mbs(target, cookie)
                if got != SIZE:
                    sys.exit("%s sent %d bytes of %d" % (who, got, SIZE))
                (ours if who == "kestrove" else theirs).append(mbs)
                loads.append(la)
                print("one download of %d MiB: %s %.0f MB/s (load %.1f)" % (MIB, who, mbs, la))
        m_ours, m_theirs = statistics.median(ours), statistics.median(theirs)
        print("median of %d pairs: kestrove %.0f MB/s, %s %.0f MB/s, ratio %.2f (load %.1f-%.1f)"
              % (PAIRS, m_ours, rname, m_theirs, m_ours / m_theirs if m_theirs else 0.0, min(loads), max(loads)))

        def at_once(target, cookies, pid):
            """Aggregate MB/s of MEMBERS downloads at once, how many came
            whole, and the largest RSS sample of pid (0 when not sampled)."""
            samples = []
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    samples.append(rss_kb(pid))
                    stop.wait(0.1)

            sampler = threading.Thread(target=sample)
            if pid:
                sampler.start()
            results = [None] * MEMBERS
            start = time.monotonic()

            def one(i):
                results[i] = curl_mbs(target, cookies[i] if cookies else None)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(MEMBERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - start
            stop.set()
            if pid:
                sampler.join()
            whole = sum(1 for r in results if r and r[1] == SIZE)
            return MEMBERS * SIZE / took / 1e6, whole, took, max(samples) if samples else 0

        la = os.getloadavg()[0]
        mbs, whole, took, peak = at_once(url, cookies, server.pid)
        after = rss_kb(server.pid)
        ref_mbs, ref_whole, ref_took, _ = at_once("http://127.0.0.1:%d/big.bin" % rport, None, 0)
        print("%d at once (load %.1f): kestrove %d whole, %.0f MB/s together (%.1f s); %s %d whole, %.0f MB/s (%.1f s); "
              "ratio %.2f" % (MEMBERS, la, whole, mbs, took, rname, ref_whole, ref_mbs, ref_took,
                              mbs / ref_mbs if ref_mbs else 0.0))
        print("kestrove RSS: idle %.1f MB, largest sample during the 20 %.1f MB, after %.1f MB"
              % (idle / 1024.0, peak / 1024.0, after / 1024.0))
        counted = sqlite3.connect(os.path.join(folder, "data", "kestrove.db")).execute(
            "SELECT downloads FROM files WHERE name='big.bin'").fetchone()[0]
        print("downloads counted: %d of %d" % (counted, PAIRS + MEMBERS))
    finally:
        if ref:
            ref.terminate()
            ref.wait(timeout=30)
        server.terminate()
        server.wait(timeout=60)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
