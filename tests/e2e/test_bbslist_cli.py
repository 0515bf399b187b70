"""`kestrove bbslist` between two BBS folders: A posts its entry, the message
is carried into B's exchange area as a network would, B imports it, lists it
and exports a SyncTERM dialling directory that configparser reads."""
import configparser
import os
import sqlite3
import subprocess
import tempfile

from e2e_common import EXE, check, env, finish

ENV = env(("KESTROVE_HOME",), NO_COLOR="1")

AREAS = '[[group]]\nname = "Net"\n\n[[group.area]]\ncode = "SYNC"\nname = "Sync data"\n'


def folder(top, name, host):
    d = os.path.join(top, name)
    os.mkdir(d)
    with open(os.path.join(d, "kestrove.toml"), "w") as f:
        f.write('[bbs]\nname = "%s"\nhostname = "%s"\nqwk_id = "%s"\n\n'
                '[bbslist]\nenabled = true\narea = "sync"\n' % (name, host, name.upper()[:8]))
    with open(os.path.join(d, "areas.toml"), "w") as f:
        f.write(AREAS)
    return d


def run(d, *args):
    p = subprocess.run([EXE, "bbslist"] + list(args) + ["-d", d], capture_output=True, text=True,
                       timeout=60, env=ENV)
    return p.returncode, p.stdout, p.stderr


with tempfile.TemporaryDirectory() as top:
    a = folder(top, "Alpha", "alpha.example")
    b = folder(top, "Beta", "beta.example")
    status, out, err = run(a, "publish")
    check(status != 0 and "publishing is switched off" in err, "unforced publish refused: %r %r" % (out, err))
    status, out, err = run(a, "publish", "--force")
    check(status == 0 and out.startswith("BBS list: posted this BBS's entry (Alpha) to SYNC as message 1"),
          "forced publish: %r %r" % (out, err))
    # Carry the message into B's area, as the hub would (it arrives from the network).
    status, out, err = run(b, "list")
    check(status == 0, "list on B: %r %r" % (out, err))
    src = sqlite3.connect(os.path.join(a, "data", "kestrove.db"))
    row = src.execute("SELECT from_name, to_name, subject, date, body, msgid FROM msgs WHERE area='SYNC'").fetchone()
    src.close()
    dst = sqlite3.connect(os.path.join(b, "data", "kestrove.db"))
    dst.execute("INSERT INTO msgs (area, num, from_name, to_name, subject, date, body, msgid, origin, from_net) "
                "VALUES ('SYNC', 1, ?, ?, ?, ?, ?, ?, 'qwk', 'ALPHA')", row)
    dst.commit()
    dst.close()
    status, out, err = run(b, "import")
    check(out == "BBS list: 1 new, 0 updated, 0 removed, 0 ignored, 0 dropped as inactive\n",
          "first import: %r %r" % (out, err))
    status, out, err = run(b, "import")
    check(out.startswith("BBS list: 0 new,"), "second import: %r %r" % (out, err))
    status, out, err = run(b, "list")
    lines = out.splitlines()
    check(any(l.startswith("Alpha ") and l.endswith("alpha.example:2323") for l in lines), "list shows A: %r" % out)
    check(lines[-1] == "2 systems.", "B lists itself too: %r" % out)
    target = os.path.join(top, "dial.ini")
    status, out, err = run(b, "export", "syncterm", "-o", target)
    check(status == 0 and out.endswith("entries written to %s.\n" % target), "export: %r %r" % (out, err))
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    with open(target) as f:
        cp.read_string(f.read())
    check(len(cp.sections()) >= 2, "sections: %r" % cp.sections())
    for s in cp.sections():
        check("ConnectionType" in cp[s] and "Address" in cp[s], "section %s: %r" % (s, dict(cp[s])))
    check(cp["Alpha"]["Address"] == "alpha.example", "A's first section: %r" % dict(cp["Alpha"]))

finish()
