#!/usr/bin/env python3
"""The Debian package, made by cpack from the tree as built: its file list,
its control fields, its systemd unit (systemd-analyze verify on the unpacked
tree) and what its maintainer scripts do to a BBS folder on a first install,
an upgrade, a removal and a purge. Usage: test_deb.py BUILD_DIR KESTROVE_EXE"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
BUILD, EXE = (os.path.abspath(a) for a in sys.argv[1:3])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


missing = [p for p in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "file", "systemd-analyze") if shutil.which(p) is None]
if missing:
    print("skipped: not installed: %s (scripts/setup installs them)" % ", ".join(missing))
    sys.exit(SKIP)

work = tempfile.mkdtemp(prefix="kestrove-deb-")
try:
    # The package of the tree as built, made apart from the build folder's own.
    r = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", work],
                       capture_output=True, text=True, timeout=600)
    check(r.returncode == 0, "cpack: %s %s" % (r.stdout[-2000:], r.stderr[-2000:]))
    debs = [f for f in os.listdir(work) if f.endswith(".deb")]
    version = subprocess.run([EXE, "--version"], capture_output=True, text=True).stdout.split()[-1]
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    name = "kestrove_%s_%s.deb" % (version, arch)
    check(debs == [name], "one package, %s: %r" % (name, debs))
    if not debs:
        raise SystemExit(1)
    deb = os.path.join(work, debs[0])

    # The files: the program, the unit, the documentation, and nothing else.
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    files = {}
    for line in listing.splitlines():
        parts = line.split(None, 5)
        files[parts[5].split(" -> ")[0].lstrip(".")] = parts[0]
    for path in ("/usr/bin/kestrove", "/usr/lib/systemd/system/kestrovebbs.service",
                 "/usr/share/doc/kestrove/README.md", "/usr/share/doc/kestrove/docs/contributing.md",
                 "/usr/share/doc/kestrove/docs/web.md"):
        check(path in files, "the package holds %s: %s" % (path, sorted(files)))
    check(files.get("/usr/bin/kestrove", "").startswith("-rwxr-xr-x"), "the program is executable")
    strays = [p for p in files if not p.endswith("/") and not (
        p in ("/usr/bin/kestrove", "/usr/lib/systemd/system/kestrovebbs.service")
        or p.startswith("/usr/share/doc/kestrove/"))]
    check(not strays, "nothing else in the package (no tests, no tools): %r" % strays)
    check(not any(p.startswith("/var/") for p in files), "the BBS folder is the maintainer scripts' own")

    # The control fields.
    fields = {}
    for f in ("Package", "Version", "Architecture", "Depends", "Maintainer", "Description"):
        fields[f] = subprocess.run(["dpkg-deb", "-f", deb, f], capture_output=True, text=True).stdout.strip()
    check(fields["Package"] == "kestrove", "Package: %r" % fields["Package"])
    check(fields["Version"] == version, "Version %r is the program's %r" % (fields["Version"], version))
    check(fields["Architecture"] == arch, "Architecture: %r" % fields["Architecture"])
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    for needed in ("adduser", "libc6", "libsqlite3-0", "libssh-4"):
        check(needed in depends, "Depends names %s: %r" % (needed, fields["Depends"]))
    check(fields["Maintainer"] and fields["Description"], "Maintainer and Description are set")

    # The unit, as installed, verified by systemd against the unpacked tree
    # (so that its ExecStart program exists there) beside the system's units.
    root = os.path.join(work, "root")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    unit_path = os.path.join(root, "usr/lib/systemd/system/kestrovebbs.service")
    with open(unit_path) as f:
        unit = f.read()
    for line in ('ExecStart="/usr/bin/kestrove" "service-run" "-d" "/var/lib/kestrove"', "User=kestrove",
                 "Description=KestroveBBS", "Restart=on-failure", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                 "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "NoNewPrivileges=yes", "ProtectSystem=strict",
                 'ReadWritePaths="/var/lib/kestrove"', "ProtectHome=yes", "PrivateTmp=yes",
                 "WantedBy=multi-user.target"):
        check(line in unit.splitlines(), "the unit has %s" % line)
    subprocess.run(["cp", "-an", "/usr/lib/systemd/system/.", os.path.join(root, "usr/lib/systemd/system")],
                   check=True)
    r = subprocess.run(["systemd-analyze", "verify", "--root=" + root, "kestrovebbs.service"],
                       capture_output=True, text=True)
    said = [l for l in (r.stdout + r.stderr).splitlines() if "kestrovebbs" in l]
    check(r.returncode == 0 and not said, "systemd-analyze verify: %s %r" % (r.returncode, said))

    # The maintainer scripts.
    control = os.path.join(work, "control")
    subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
    for name in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, name)
        check(os.path.exists(path) and os.stat(path).st_mode & stat.S_IXUSR, "%s is there and executable" % name)
        r = subprocess.run(["sh", "-n", path], capture_output=True, text=True)
        check(r.returncode == 0, "%s is a sound shell script: %s" % (name, r.stderr))

    # Run them on a stand-in system: the folder and the program moved under
    # the work folder, and the system's tools replaced by ones that log each
    # call (the user's lookup fails until adduser ran, runuser runs the
    # command as this user).
    bbs = os.path.join(work, "var-lib-kestrove")
    tools = os.path.join(work, "tools")
    calls = os.path.join(work, "calls.txt")
    os.mkdir(tools)
    stubs = {
        "getent": 'echo "getent $*" >> "$CALLS"; [ -f "$WORK/user-made" ]',
        "adduser": 'echo "adduser $*" >> "$CALLS"; touch "$WORK/user-made"',
        "chown": 'echo "chown $*" >> "$CALLS"',
        "runuser": 'echo "runuser $*" >> "$CALLS"; while [ "$1" != "--" ]; do shift; done; shift; exec "$@"',
        "systemctl": 'echo "systemctl $*" >> "$CALLS"',
    }
    for name, body in stubs.items():
        with open(os.path.join(tools, name), "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(os.path.join(tools, name), 0o755)
    for name in ("postinst", "prerm", "postrm"):
        with open(os.path.join(control, name)) as f:
            text = f.read()
        check("/var/lib/kestrove" in text or name == "prerm", "%s names the BBS folder" % name)
        text = text.replace("/var/lib/kestrove", bbs).replace("/usr/bin/kestrove", EXE)
        with open(os.path.join(tools, "pkg-" + name), "w") as f:
            f.write(text)
    env = dict(os.environ, PATH=tools + ":" + os.environ["PATH"], CALLS=calls, WORK=work)

    def run(script, *args):
        if os.path.exists(calls):
            os.remove(calls)
        r = subprocess.run(["sh", os.path.join(tools, "pkg-" + script)] + list(args), env=env,
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "%s %s: %s %s" % (script, " ".join(args), r.stdout, r.stderr))
        with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
            return r.stdout, f.read()

    out, log = run("postinst", "configure")
    check("adduser --system --group" in log and "--home %s" % bbs in log,
          "the first install makes the system user, its home the BBS folder: %r" % log)
    check(os.path.isfile(os.path.join(bbs, "kestrove.toml")), "the first install makes the BBS folder by init")
    check(stat.S_IMODE(os.stat(bbs).st_mode) == 0o750, "the folder is closed to others")
    check("chown kestrove:kestrove %s" % bbs in log and "runuser -u kestrove -- %s init %s" % (EXE, bbs) in log,
          "the folder is kestrove's, and init runs as kestrove: %r" % log)
    check("kestrove user add" in out, "the first install says how to make the sysop: %r" % out)

    settings = os.path.join(bbs, "kestrove.toml")
    with open(settings, "a") as f:
        f.write("# the sysop's own line\n")
    before = open(settings).read()
    out, log = run("postinst", "configure", "0.3.6")
    check(open(settings).read() == before and "adduser" not in log and "init" not in log,
          "an upgrade keeps the folder and the user: %r" % log)
    out, log = run("prerm", "remove")
    out, log = run("postrm", "remove")
    check(open(settings).read() == before, "a removal keeps the folder")
    out, log = run("postrm", "purge")
    check(not os.path.exists(bbs), "a purge removes the folder")
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("ok")
