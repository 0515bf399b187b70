#!/usr/bin/env python3
"""The menu editor on a large board: 500 command menus of 20 items and 200
door sections (with a door and a menu door each). Writes the board, times
python3-tomlkit loading and dumping its three files (the same documents the
editor keeps in memory), then runs the C++ benchmark `menuedit` on the same
folder: the tree rebuilt after a key (every row asks what opens its menu)
and a whole save (check, backups, writes). Run by hand:

    /usr/bin/python3 bench/menuedit.py build/bench/menuedit [RUNS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import tomlkit
except ImportError:
    sys.exit("python3-tomlkit is missing (scripts/setup installs it)")

bench = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_folder(top):
    menus = ["# A large board for the menu editor's benchmark.\n\n"]
    for m in range(500):
        menus.append('# Menu %d\n[[menu]]\ncode = "M%d"    # menu %d\ntitle = "Menu %d"\n\n' % (m, m, m, m))
        for i in range(20):
            action = "menu:M%d" % ((m * 7 + i + 1) % 500) if i % 4 == 0 else ("back" if i == 19 else "who")
            menus.append('[[menu.item]]\nkey = "%s"\ndescription = "Item %d"\naction = "%s"\n\n'
                         % ("ABCDEFGHIJKLMNOPRSTQ"[i], i, action))
    write(os.path.join(top, "menus", "menus.toml"), "".join(menus))
    doors = ["# Door sections.\n\n"]
    for s in range(200):
        parent = 'parent = "S%d"\n' % (s // 4) if s >= 4 else ""
        doors.append('[[section]]\ncode = "S%d"    # section %d\nname = "Section %d"\n%s\n' % (s, s, s, parent))
        doors.append('[[section.door]]\ncode = "D%d"\nname = "Door %d"\nkind = "native"\ncommand = "/bin/true"\n\n'
                     % (s, s))
        doors.append('[[section.door]]\ncode = "MENU_%d"\nname = "Menu"\nkind = "builtin"\nbuiltin = "menu:M%d"\n\n'
                     % (s, (s * 3) % 500))
    write(os.path.join(top, "doors.toml"), "".join(doors))
    write(os.path.join(top, "kestrove.toml"), '# Bench board.\n[bbs]\nname = "Bench"   # the name\nmain_menu = "M0"\n')


def median_time(fn):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    top = tempfile.mkdtemp(prefix="kestrove-bench-menuedit-")
    make_folder(top)
    texts = {}
    for name in ("kestrove.toml", "doors.toml", os.path.join("menus", "menus.toml")):
        with open(os.path.join(top, name)) as f:
            texts[name] = f.read()

    def load_dump():
        for text in texts.values():
            doc = tomlkit.parse(text)
            assert tomlkit.dumps(doc) == text

    secs = median_time(load_dump)
    print("tomlkit %s: load and dump of the three files: %.1f ms (median of %d)" % (tomlkit.__version__, secs * 1000, runs))
    sys.stdout.flush()
    subprocess.run([bench, "--benchmark_repetitions=%d" % runs, "--benchmark_report_aggregates_only=true"],
                   env=dict(os.environ, KESTROVE_BENCH_FOLDER=top), check=True)


if __name__ == "__main__":
    main()
