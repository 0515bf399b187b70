#!/usr/bin/env python3
"""The wire bytes of the unit suite against a checked-in record of them.

The unit tests drive the faces through in-memory connections; with
KESTROVE_WIRE_RECORD set each connection also appends what it is sent to a
file named after its test (tests/support/wire_record.hpp). This script runs
the unit binary so, digests each test's bytes (a SHA-256 per connection, the
sorted list hashed again, so connections made on other threads may come in
any order) and either writes the golden file or compares with it.

  wire_golden.py generate BINARY GOLDEN   record four times; tests whose
                                          bytes differ between runs, or that
                                          show today's date or a temporary
                                          folder, are left out
  wire_golden.py check BINARY GOLDEN      record once; name every test whose
                                          bytes are not the golden ones

A change that alters a text on purpose regenerates the file (see
docs/contributing.md).
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HEADER = """\
# The wire bytes of the unit tests: per test, the SHA-256 of what its
# in-memory connections were sent (tests/scripts/wire_golden.py); skip=N
# leaves out the one connection whose bytes differ from run to run.
# Regenerate when a text changes on purpose:
#   tests/scripts/wire_golden.py generate build/tests/kestrove_tests tests/data/wire_golden.txt
"""


# Tests seen to send other bytes in some runs, though the runs of one
# generation may agree: left out whatever those runs show.
KNOWN_UNSTEADY = {
    # The file manager's screen is painted in steps that hang on when the
    # other caller's download, on another thread, is counted.
    "FilemanScreens.MoveSavesTheEditsFirstAndKeepsADownloadCountedMeanwhile":
        "paints in steps that hang on another thread",
    # The time left in the menu prompt hangs on how long the script's thread
    # holds the fake clock back.
    "ScriptStarts.MenuActionAndMenuItemRunScripts": "shows a time left that hangs on another thread",
}


def read_frames(path):
    """The bytes each connection of one record file was sent, by number."""
    with open(path, "rb") as f:
        data = f.read()
    streams = {}
    at = 0
    while at < len(data):
        end = data.index(b"\n", at)
        head = data[at:end].decode("ascii")
        if not head.startswith("@"):
            raise ValueError(f"{path}: broken frame at byte {at}")
        number, length = head[1:].split(" ")
        start = end + 1
        streams.setdefault(int(number), bytearray()).extend(data[start:start + int(length)])
        at = start + int(length)
    return streams


# The tests' temporary folders are named by process and a random number,
# whose lengths vary: a box or a folded line around one changes with them.
TEMP_FOLDER = re.compile(rb"kestrove-test-\d+-\d+")


def stream_hashes(streams):
    """{connection number: SHA-256 of its bytes}."""
    return {k: hashlib.sha256(bytes(b)).hexdigest() for k, b in streams.items()}


def digest(streams, skip=()):
    """One test's digest, leaving out the connections numbered in `skip`."""
    hashes = sorted(h for k, h in stream_hashes(streams).items() if k not in skip)
    return hashlib.sha256("\n".join(hashes).encode()).hexdigest()


def file_name(test):
    """The record file of a test (tests/support/wire_record.cpp)."""
    return test.replace("/", "_").replace("\\", "_")


def record(binary, jobs, tests=None, keep_dir=None):
    """Runs the unit binary (only `tests`, when given) in `jobs` shards with
    recording on. Gives ({test: digest}, {test: streams}, failed tests,
    tests run); a test that sent nothing has no digest."""
    out = keep_dir or tempfile.mkdtemp(prefix="wire-")
    rec = os.path.join(out, "record")
    os.makedirs(rec, exist_ok=True)
    env = dict(os.environ)
    env.update(KESTROVE_WIRE_RECORD=rec, TZ="UTC", LC_ALL="C", GTEST_TOTAL_SHARDS=str(jobs))
    env.pop("GTEST_FILTER", None)
    if tests is not None:
        env["GTEST_FILTER"] = ":".join(sorted(tests))
    procs = []
    for i in range(jobs):
        report = os.path.join(out, f"shard{i}.json")
        e = dict(env, GTEST_SHARD_INDEX=str(i))
        log = open(os.path.join(out, f"shard{i}.log"), "wb")
        procs.append((subprocess.Popen([binary, f"--gtest_output=json:{report}", "--gtest_brief=1"],
                                       env=e, stdout=log, stderr=subprocess.STDOUT), report, log))
    failed, ran = set(), set()
    for p, report, log in procs:
        p.wait()
        log.close()
        if not os.path.exists(report):
            sys.exit(f"the unit binary ended without a report (status {p.returncode}); see {out}")
        with open(report) as f:
            for suite in json.load(f)["testsuites"]:
                for t in suite["testsuite"]:
                    if t.get("result") != "COMPLETED" or t.get("status") != "RUN":
                        continue
                    name = f"{suite['name']}.{t['name']}"
                    ran.add(name)
                    if t.get("failures"):
                        failed.add(name)
    digests, streams = {}, {}
    for name in ran:
        path = os.path.join(rec, file_name(name))
        if os.path.exists(path):
            s = read_frames(path)
            digests[name] = digest(s)
            streams[name] = s
    if not keep_dir:
        shutil.rmtree(out)
    return digests, streams, failed, ran


def todays_dates():
    """Today's date as texts commonly show it: a test that prints one reads
    the real clock, and its bytes would change tomorrow."""
    dates = set()
    for tz in (datetime.timezone.utc, None):
        d = datetime.datetime.now(tz)
        for fmt in ("%Y-%m-%d", "%m/%d/%y", "%m-%d-%y", "%d %b %Y", "%b %d %Y", "%d-%b-%y", "%Y%m%d"):
            dates.add(d.strftime(fmt).encode())
    return dates


def read_golden(path):
    """({test: (digest, connections left out)}, {test: why left out})."""
    golden, left_out = {}, {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("- "):
                name, _, why = line[2:].partition(" ")
                left_out[name] = why
            else:
                h, name, *rest = line.split(" ")
                skip = set()
                for r in rest:
                    if r.startswith("skip="):
                        skip = {int(n) for n in r[5:].split(",")}
                golden[name] = (h, skip)
    return golden, left_out


def one_unsteady_connection(name, runs):
    """The number of the one connection of a test whose bytes differ between
    runs (a random letter in one case of a table), when the test has more
    than one and every other is the same in every run; else none."""
    per_run = [stream_hashes(r[1].get(name, {})) for r in runs]
    numbers = set(per_run[0])
    if len(numbers) < 2 or any(set(p) != numbers for p in per_run):
        return None
    unsteady = [k for k in numbers if len({p[k] for p in per_run}) > 1]
    return unsteady[0] if len(unsteady) == 1 else None


def generate(args):
    # Two runs of the whole suite find the tests that send bytes; two more of
    # just those, as the check runs them, find any whose bytes hang on the
    # tests run before them in the process.
    full = [record(args.binary, args.jobs) for _ in range(2)]
    failed = set().union(*(r[2] for r in full))
    sending = set().union(*(r[0].keys() for r in full))
    alone = [record(args.binary, args.jobs, sending) for _ in range(2)]
    runs = full + alone
    failed |= set().union(*(r[2] for r in alone))
    first_streams = full[0][1]
    dates = todays_dates()
    kept, left_out = {}, {}
    for name in sorted(sending):
        if name in failed:
            left_out[name] = "failed while recording"
            continue
        if name in KNOWN_UNSTEADY:
            left_out[name] = KNOWN_UNSTEADY[name]
            continue
        if any(TEMP_FOLDER.search(bytes(b)) for r in runs for b in r[1].get(name, {}).values()):
            left_out[name] = "shows a temporary folder"
            continue
        skip = set()
        if any(r[0].get(name) != full[0][0].get(name) for r in runs[1:]):
            k = one_unsteady_connection(name, runs)
            if k is None:
                left_out[name] = "differs between recording runs"
                continue
            skip = {k}
        if any(d in bytes(b) for n, b in first_streams[name].items() if n not in skip for d in dates):
            left_out[name] = "shows today's date"
            continue
        kept[name] = (digest(first_streams[name], skip), skip)
    with open(args.golden, "w") as f:
        f.write(HEADER)
        for name in sorted(kept):
            h, skip = kept[name]
            extra = f" skip={','.join(str(k) for k in sorted(skip))}" if skip else ""
            f.write(f"{h} {name}{extra}\n")
        f.write("# Left out, with why:\n")
        for name in sorted(left_out):
            f.write(f"- {name} {left_out[name]}\n")
    partial = sorted(n for n, (_, skip) in kept.items() if skip)
    print(f"{len(kept)} tests recorded in {args.golden}; {len(left_out)} left out:")
    for name in sorted(left_out):
        print(f"  {name}: {left_out[name]}")
    print(f"{len(partial)} kept without one connection whose bytes differ between runs:")
    for name in partial:
        print(f"  {name} (connection {kept[name][1]})")
    return 0


def check(args):
    golden, left_out = read_golden(args.golden)
    started = time.monotonic()
    _, streams, failed, ran = record(args.binary, args.jobs, set(golden), args.keep)
    changed = sorted(n for n, (h, skip) in golden.items()
                     if n in ran and n not in failed and (n not in streams or digest(streams[n], skip) != h))
    gone = sorted(n for n in golden if n not in ran)
    for n in changed:
        why = "sends nothing now" if n not in streams else "wire bytes changed"
        print(f"CHANGED {n}: {why}")
    for n in sorted(failed):
        print(f"not compared (the test failed; its own ctest test says why): {n}")
    for n in gone:
        print(f"not run (renamed or removed? regenerate): {n}")
    print(f"{len(golden) - len(changed) - len(gone) - len(failed)} of {len(golden)} tests send the golden bytes "
          f"({len(left_out)} left out of the file); {time.monotonic() - started:.0f} s")
    if changed:
        print("a text changed on purpose? regenerate the golden file (docs/contributing.md)")
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["generate", "check"])
    ap.add_argument("binary")
    ap.add_argument("golden")
    ap.add_argument("--jobs", type=int, default=3, help="shards of the unit binary run at once")
    ap.add_argument("--keep", help="check: keep the records and shard logs in this folder")
    args = ap.parse_args()
    return generate(args) if args.mode == "generate" else check(args)


if __name__ == "__main__":
    sys.exit(main())
