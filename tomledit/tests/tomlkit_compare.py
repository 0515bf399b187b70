#!/usr/bin/env python3
"""Compares the editor with python3-tomlkit, another format-keeping TOML
editor, and checks what it writes with python's tomllib.

argv[1]: the tomledit_tool executable; argv[2]: the test data folder.

1. Every file of the round-trip corpus comes back byte for byte from both
   editors (where tomlkit reads the file at all), and tomllib reads our
   output as it reads the file.
2. The same edits made by both editors give text that tomllib reads to the
   same values; where both editors have one obvious way to write the edit,
   the texts are the same byte for byte.
3. Every file of the invalid corpus that tomllib refuses, we refuse too.
"""
import os
import subprocess
import sys
import tomllib

import tomlkit

TOOL = sys.argv[1]
DATA = sys.argv[2]
failures = []


def tool(*args):
    r = subprocess.run([TOOL, *args], capture_output=True)
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8", "replace")


def check(cond, what):
    if not cond:
        failures.append(what)


# ---- 1. round trips ----------------------------------------------------------------
rt = os.path.join(DATA, "roundtrip")
for name in sorted(os.listdir(rt)):
    path = os.path.join(rt, name)
    raw = open(path, "rb").read()
    text = raw.decode("utf-8")
    rc, out, err = tool("render", path)
    check(rc == 0 and out.encode("utf-8") == raw, f"{name}: our round trip differs ({err.strip()})")
    try:
        ref = tomllib.loads(text)
    except tomllib.TOMLDecodeError:
        continue  # the byte order mark file: tomllib does not read it
    check(tomllib.loads(out) == ref or str(tomllib.loads(out)) == str(ref), f"{name}: tomllib reads our output differently")
    try:
        kit = tomlkit.dumps(tomlkit.parse(text))
    except Exception as e:  # tomlkit has its own limits; ours is the system under test
        print(f"note: tomlkit cannot read {name}: {e}")
        continue
    check(kit == text, f"{name}: tomlkit's own round trip differs (fixture check)")

# ---- 2. edits ----------------------------------------------------------------------


def table(doc, *keys):
    t = doc
    for k in keys:
        t = t[k]
    return t


def kit_set(*path_and_kv):
    *path, key, value = path_and_kv

    def f(doc):
        table(doc, *path)[key] = value
    return f


def kit_new_table(key):
    def f(doc):
        doc[key] = tomlkit.table()
    return f


def kit_remove(*path_and_key):
    *path, key = path_and_key

    def f(doc):
        del table(doc, *path)[key]
    return f


def kit_push(key, **values):
    def f(doc):
        t = tomlkit.table()
        for k, v in values.items():
            t[k] = v
        doc[key].append(t)
    return f


def kit_many(*fs):
    def f(doc):
        for g in fs:
            g(doc)
    return f


SETTINGS = os.path.join(rt, "settings.toml")
KESTROVE = os.path.join(rt, "kestrove_like.toml")
CRLF = os.path.join(rt, "crlf.toml")
DOTTED = os.path.join(rt, "dotted.toml")
AOT = os.path.join(rt, "aot.toml")

# (file, our edits, tomlkit's edit, same bytes expected)
edits = [
    (SETTINGS, ['set bbs name "New Name"'], kit_set("bbs", "name", "New Name"), True),
    (SETTINGS, ['set bbs nodes 16'], kit_set("bbs", "nodes", 16), True),
    (SETTINGS, ['set servers ssh "0.0.0.0:2222"'], kit_set("servers", "ssh", "0.0.0.0:2222"), True),
    (KESTROVE, ['set bbs theme "amber"'], kit_set("bbs", "theme", "amber"), True),
    (KESTROVE, ['set oneliners interbbs true'], kit_set("oneliners", "interbbs", True), True),
    (KESTROVE, ['set gazette notes ["one", "two"]'], kit_set("gazette", "notes", ["one", "two"]), True),
    (KESTROVE, ['table newsection'], kit_new_table("newsection"), True),
    (CRLF, ['set a x 2'], kit_set("a", "x", 2), True),
    (SETTINGS, ['set bbs name "quote \\" and \\\\ back"'], kit_set("bbs", "name", 'quote " and \\ back'), False),
    (SETTINGS, ['set bbs added 5'], kit_set("bbs", "added", 5), False),
    (SETTINGS, ['set servers web "0.0.0.0:8080"'], kit_set("servers", "web", "0.0.0.0:8080"), False),
    (SETTINGS, ['remove servers ssh'], kit_remove("servers", "ssh"), False),
    (SETTINGS, ['remove . servers'], kit_remove("servers"), False),
    (SETTINGS, ['push validation', 'set validation[2] name "Sysop"', 'set validation[2] level 90'],
     kit_push("validation", name="Sysop", level=90), False),
    (KESTROVE, ['set oneliners show 15', 'set bbslist enabled false'],
     kit_many(kit_set("oneliners", "show", 15), kit_set("bbslist", "enabled", False)), False),
    (DOTTED, ['set physical weight 3'], kit_set("physical", "weight", 3), False),
    (AOT, ['set fruits[1] name "cherry"'], lambda d: d["fruits"][1].__setitem__("name", "cherry"), True),
    (AOT, ['set fruits[0].physical color "green"'], lambda d: d["fruits"][0]["physical"].__setitem__("color", "green"), True),
    (AOT, ['push fruits', 'set fruits[2] name "kiwi"'], kit_push("fruits", name="kiwi"), False),
]

for i, (path, ops, kit_edit, exact) in enumerate(edits):
    what = f"edit {i} {os.path.basename(path)} {ops}"
    rc, ours, err = tool("edit", path, *ops)
    if rc != 0:
        failures.append(f"{what}: tool failed: {err.strip()}")
        continue
    text = open(path, "rb").read().decode("utf-8")
    doc = tomlkit.parse(text)
    kit_edit(doc)
    theirs = tomlkit.dumps(doc)
    try:
        ours_v = tomllib.loads(ours)
    except tomllib.TOMLDecodeError as e:
        failures.append(f"{what}: tomllib cannot read our output ({e}):\n{ours}")
        continue
    check(ours_v == tomllib.loads(theirs), f"{what}: values differ from tomlkit's\n--- ours\n{ours}\n--- tomlkit\n{theirs}")
    if exact:
        check(ours == theirs, f"{what}: text differs from tomlkit's\n--- ours\n{ours}\n--- tomlkit\n{theirs}")
    # A change of values leaves every other line as it was.
    if not all(op.startswith("set ") for op in ops):
        continue
    untouched = [l for l in text.splitlines() if not any(w in l for op in ops for w in op.split()[1:3])]
    for l in untouched:
        if l.strip() and l not in ours.splitlines():
            failures.append(f"{what}: lost the line {l!r}")

# ---- 3. invalid files --------------------------------------------------------------
bad = os.path.join(DATA, "invalid")
for name in sorted(os.listdir(bad)):
    path = os.path.join(bad, name)
    try:
        tomllib.loads(open(path, "rb").read().decode("utf-8"))
        continue  # Python reads integers of any size; those cases are toml++'s to judge
    except (tomllib.TOMLDecodeError, UnicodeDecodeError):
        pass
    rc, out, err = tool("check", path)
    check(rc == 1 and "TOML parse error at line" in err, f"{name}: not refused with a located error ({rc}, {err.strip()})")

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("tomlkit comparison: all checks passed")
