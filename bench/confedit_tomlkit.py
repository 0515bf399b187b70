#!/usr/bin/env python3
"""python3-tomlkit (the comment-keeping TOML library of Python) loading and
dumping the 5,000-area areas.toml that bench/confedit.cpp edits, to set
beside its parse_and_render and save_one_area figures. Run by hand:

    /usr/bin/python3 bench/confedit_tomlkit.py [RUNS]
"""

import statistics
import sys
import time

import tomlkit

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10


def areas_text():
    out = ["# Message areas\n"]
    for g in range(50):
        out.append('\n[[group]]\nname = "Group %d"   # group %d\n' % (g, g))
        for a in range(100):
            n = "%d_%d" % (g, a)
            out.append('\n[[group.area]]\ncode = "A%s"\nname = "Area %s"\nread_access = "LEVEL 10"\n'
                       'post_access = "LEVEL 20 AND NOT GUEST"  # who posts\n' % (n, n))
    return "".join(out)


text = areas_text()
times = []
for _ in range(runs):
    start = time.perf_counter()
    doc = tomlkit.loads(text)
    doc["group"][25]["area"][50]["name"] = "Renamed"
    out = tomlkit.dumps(doc)
    times.append(time.perf_counter() - start)
print("tomlkit %s: loads + one change + dumps of %d bytes: median %.1f ms, best %.1f ms over %d runs"
      % (tomlkit.__version__, len(text), statistics.median(times) * 1000, min(times) * 1000, runs))
