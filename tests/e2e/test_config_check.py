"""`kestrove check` as a sysop runs it: every settings problem of the folder
as a "Problem: " line after the summary, exit status 0 either way; a folder
fresh from `kestrove init` has none, and no key that nothing reads."""
import os
import subprocess
import tempfile

from e2e_common import EXE, check, env, finish

ENV = env(("KESTROVE_HOME",), NO_COLOR="1")


def run(args):
    p = subprocess.run([EXE] + args, capture_output=True, text=True, timeout=60, env=ENV)
    return p.stdout, p.stderr, p.returncode


def problems(out):
    return [line for line in out.splitlines() if line.startswith("Problem: ")]


def warnings(out):
    return [line for line in out.splitlines() if line.startswith("Warning: ")]


with tempfile.TemporaryDirectory() as top:
    fresh = os.path.join(top, "fresh")
    p = subprocess.run([EXE, "init", fresh], capture_output=True, text=True, timeout=60, env=ENV)
    check(p.returncode == 0, "init: %s %s" % (p.stdout, p.stderr))
    out, err, status = run(["check", "-d", fresh])
    check(status == 0, "check of a fresh folder exits 0: %r %r" % (out, err))
    check(out.startswith("Settings OK: "), "the summary comes first: %r" % out)
    check(problems(out) == [], "a fresh folder has no problems: %r" % out)
    check(warnings(out) == [], "every key of a fresh folder is read: %r" % out)
    starter = ("Set [bbs] name, sysop and hostname in kestrove.toml: they still hold the starter values "
               "that kestrove init wrote.")
    check(out.splitlines()[1:2] == [starter], "a fresh folder is told to set its details: %r" % out)
    toml = os.path.join(fresh, "kestrove.toml")
    with open(toml) as f:
        text = f.read()
    with open(toml, "w") as f:
        f.write(text.replace('"My Kestrove BBS"', '"Harbour Lights"', 1).replace('"bbs.example.net"', '"bbs.harbour.test"', 1))
    out, err, status = run(["check", "-d", fresh])
    check(status == 0 and not any(l.startswith("Set [bbs]") for l in out.splitlines()),
          "name and hostname set: no note, whatever the sysop is called: %r %r" % (out, err))

    broken = os.path.join(top, "broken")
    os.mkdir(broken)
    with open(os.path.join(broken, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "Broken"\n\n[[event]]\nname = "nightly"\nrun = "true"\n')
    with open(os.path.join(broken, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Main"\n\n[[group.area]]\ncode = "general"\nname = "General"\n'
                'ftn_network = "nowhere"\nftn_tag = "GENERAL"\n')
    out, err, status = run(["check", "-d", broken])
    check(status == 0, "check with problems still exits 0: %r %r" % (out, err))
    check(out.startswith("Settings OK: 1 message areas, 0 file areas, 0 doors.\n"), "summary: %r" % out)
    want = ["Problem: areas.toml: area general names FidoNet network nowhere, which isn't in ftn.toml",
            "Problem: kestrove.toml: event nightly needs a time or every_minutes"]
    check(problems(out) == want, "exactly the two problems: %r" % out)
    check(out.endswith("\n".join(want) + "\n"), "the problems come last: %r" % out)

finish()
