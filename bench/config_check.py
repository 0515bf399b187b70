#!/usr/bin/env python3
"""`kestrove check` over a folder of 5,000 message areas, 500 doors and 200
menus, beside python3's tomllib only reading the same files, as a ratio (the
check also loads the settings and opens the database). The two run in turn,
a pair at a time; the medians, each pair's ratio and the load average are
printed. Run by hand with Debian's python3:

    bench/config_check.py build/src/kestrove [RUNS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
import tomllib
from benchlib import load_average

exe = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_folder(top):
    areas = []
    for g in range(50):
        areas.append('[[group]]\nname = "Group %d"\naccess = "LEVEL 10"\n' % g)
        for a in range(100):
            areas.append('[[group.area]]\ncode = "A%d_%d"\nname = "Area %d"\nread_access = "LEVEL 10"\n'
                         'post_access = "LEVEL 20 AND NOT GUEST"\n' % (g, a, a))
    write(os.path.join(top, "areas.toml"), "".join(areas))
    doors = []
    for s in range(25):
        doors.append('[[section]]\ncode = "S%d"\nname = "Section %d"\n' % (s, s))
        for d in range(20):
            doors.append('[[section.door]]\ncode = "D%d_%d"\nname = "Door"\nkind = "builtin"\n'
                         'builtin = "menu:M%d"\naccess = "LEVEL 20"\n' % (s, d, (s * 20 + d) % 200))
    write(os.path.join(top, "doors.toml"), "".join(doors))
    menus = []
    for m in range(200):
        menus.append('[[menu]]\ncode = "M%d"\ntitle = "Menu %d"\n' % (m, m))
        for i in range(10):
            menus.append('[[menu.item]]\nkey = "%d"\ndescription = "Item"\naction = "menu:M%d"\n'
                         % (i, (m + i + 1) % 200))
    write(os.path.join(top, "menus", "menus.toml"), "".join(menus))
    write(os.path.join(top, "kestrove.toml"), '[bbs]\nname = "Bench"\n')


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


with tempfile.TemporaryDirectory() as top:
    make_folder(top)
    env = {k: v for k, v in os.environ.items() if k != "KESTROVE_HOME"}

    def check():
        p = subprocess.run([exe, "check", "-d", top], capture_output=True, text=True, env=env)
        if p.returncode != 0 or "Problem: " in p.stdout:
            sys.exit("check failed: %s %s" % (p.stdout, p.stderr))

    def tomllib_read():
        for name in ("kestrove.toml", "areas.toml", "doors.toml", os.path.join("menus", "menus.toml")):
            with open(os.path.join(top, name), "rb") as f:
                tomllib.load(f)

    check()  # the first run makes the database
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(timed(check))
        theirs.append(timed(tomllib_read))
    ratios = sorted(t / o for o, t in zip(ours, theirs))
    print("kestrove check: %.1f ms, tomllib read: %.1f ms (medians of %d pairs), ratio %.2f (pairs %.2f to %.2f),"
          " load average %s" % (statistics.median(ours) * 1e3, statistics.median(theirs) * 1e3, runs,
                                statistics.median(ratios), ratios[0], ratios[-1], load_average()))
