#!/usr/bin/env python3
"""The Debian package, made by cpack from the tree as built: its file list,
the stripped program, the compressed documents, the copyright file and the
changelog, its control fields, its systemd unit (systemd-analyze verify and
security on the unpacked tree), what its maintainer scripts do to a BBS
folder on a first install, an upgrade, a removal and a purge, and lintian's
judgement (skipped, status 77, where lintian is not installed; scripts/setup
installs it). Usage: test_deb.py BUILD_DIR KESTROVE_EXE"""

import gzip
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
BUILD, EXE = (os.path.abspath(a) for a in sys.argv[1:3])
failures = []
lintian_missing = False


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


missing = [p for p in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "dpkg-parsechangelog", "file", "systemd-analyze",
                      "readelf")
           if shutil.which(p) is None]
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
    doc = "/usr/share/doc/kestrove/"
    man = "/usr/share/man/man1/kestrove.1.gz"
    for path in ("/usr/bin/kestrove", "/usr/lib/systemd/system/kestrovebbs.service", doc + "copyright",
                 doc + "changelog.gz", doc + "README.md.gz", doc + "docs/contributing.md.gz", doc + "docs/web.md.gz",
                 man):
        check(path in files, "the package holds %s: %s" % (path, sorted(files)))
    check(files.get("/usr/bin/kestrove", "").startswith("-rwxr-xr-x"), "the program is executable")
    strays = [p for p in files if not p.endswith("/") and not (
        p in ("/usr/bin/kestrove", "/usr/lib/systemd/system/kestrovebbs.service", man) or p.startswith(doc))]
    check(not strays, "nothing else in the package (no tests, no tools): %r" % strays)
    check(not any(p.startswith("/var/") for p in files), "the BBS folder is the maintainer scripts' own")
    plain = [p for p in files if p.startswith(doc) and not p.endswith("/") and not p.endswith(".gz")]
    check(plain == [doc + "copyright"], "every document but the copyright file is compressed: %r" % plain)

    root = os.path.join(work, "root")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    # Stripped: no symbol table and no debug sections left in the program.
    said = subprocess.run(["file", "-b", os.path.join(root, "usr/bin/kestrove")], capture_output=True,
                          text=True).stdout
    check(", stripped" in said, "the program is stripped: %r" % said)
    # The usual hardening, in the package's program and in the build tree's
    # (every build has it): a position-independent executable, full RELRO
    # with immediate binding, the stack protector and the fortified calls.
    for program in (os.path.join(root, "usr/bin/kestrove"), EXE):
        head = subprocess.run(["readelf", "-h", "-l", "-d", "--dyn-syms", "-W", program], capture_output=True,
                              text=True).stdout
        check("Type:                              DYN" in head, "%s is a PIE" % program)
        check("GNU_RELRO" in head and "BIND_NOW" in head and "PIE" in head, "%s: full RELRO" % program)
        check("__stack_chk_fail" in head, "%s: the stack protector" % program)
        check("_chk@" in head.replace("__stack_chk_fail@", ""), "%s: fortified calls" % program)
    # gzip -9n: best compression, and no file name or time inside, so the
    # same documents make the same package bytes.
    for path in sorted(p for p in files if p.endswith(".gz")):
        with open(os.path.join(root, path.lstrip("/")), "rb") as f:
            head = f.read(10)
        check(head[:3] == b"\x1f\x8b\x08" and head[3] & 0x08 == 0 and head[4:8] == b"\0\0\0\0" and head[8] == 2,
              "%s is made by gzip -9n: %r" % (path, head))
    with open(os.path.join(root, doc.lstrip("/"), "copyright")) as f:
        copyright_text = f.read()
    check(copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
          and "\nFiles: *\n" in copyright_text, "the copyright file is in Debian's form: %r" % copyright_text[:200])
    # The changelog's newest entry is this version (a native package's).
    changelog = os.path.join(work, "changelog")
    with gzip.open(os.path.join(root, doc.lstrip("/"), "changelog.gz"), "rb") as f, open(changelog, "wb") as out:
        out.write(f.read())
    r = subprocess.run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"], capture_output=True, text=True)
    check(r.returncode == 0 and r.stdout.strip() == version,
          "the changelog's newest entry is %s (packaging/deb/changelog): %r %r" % (version, r.stdout, r.stderr))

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
    unit_path = os.path.join(root, "usr/lib/systemd/system/kestrovebbs.service")
    with open(unit_path) as f:
        unit = f.read()
    for line in ('ExecStart="/usr/bin/kestrove" "service-run" "-d" "/var/lib/kestrove"', "User=kestrove",
                 "Description=KestroveBBS", "Restart=on-failure", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                 "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "NoNewPrivileges=yes", "ProtectSystem=strict",
                 'ReadWritePaths="/var/lib/kestrove"', "ProtectHome=yes", "PrivateTmp=yes", "UMask=0027",
                 "ProtectProc=invisible", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                 "SystemCallArchitectures=native", "SystemCallFilter=@system-service", "WantedBy=multi-user.target"):
        check(line in unit.splitlines(), "the unit has %s" % line)
    subprocess.run(["cp", "-an", "/usr/lib/systemd/system/.", os.path.join(root, "usr/lib/systemd/system")],
                   check=True)
    r = subprocess.run(["systemd-analyze", "verify", "--root=" + root, "kestrovebbs.service"],
                       capture_output=True, text=True)
    said = [l for l in (r.stdout + r.stderr).splitlines() if "kestrovebbs" in l]
    check(r.returncode == 0 and not said, "systemd-analyze verify: %s %r" % (r.returncode, said))
    # systemd's own measure of what the service may reach (0 none, 10 all);
    # the unit scored 4.0 before its system-call filter, address families,
    # /proc and umask settings.
    r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--root=" + root, unit_path],
                       capture_output=True, text=True)
    exposure = [l for l in r.stdout.splitlines() if "Overall exposure level" in l]
    check(r.returncode == 0 and exposure, "systemd-analyze security: %s %r" % (r.returncode, r.stderr))
    if exposure:
        score = float(exposure[0].split(":")[1].split()[0])
        print("systemd-analyze security: %s" % exposure[0].strip())
        check(score <= 2.0, "the unit's exposure stays at most 2.0: %s" % exposure[0])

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
    systemd_run = os.path.join(work, "run-systemd-system")
    unit_dir = os.path.join(work, "etc-systemd-system")
    os.makedirs(systemd_run)
    os.makedirs(os.path.join(unit_dir, "multi-user.target.wants"))
    tools = os.path.join(work, "tools")
    calls = os.path.join(work, "calls.txt")
    os.mkdir(tools)
    stubs = {
        "getent": 'echo "getent $*" >> "$CALLS"; [ -f "$WORK/user-made" ]',
        "adduser": 'echo "adduser $*" >> "$CALLS"; touch "$WORK/user-made"',
        "chown": 'echo "chown $*" >> "$CALLS"',
        "runuser": 'echo "runuser $*" >> "$CALLS"; while [ "$1" != "--" ]; do shift; done; shift; exec "$@"',
        "systemctl": 'echo "systemctl $*" >> "$CALLS"',
        "deb-systemd-invoke": 'echo "deb-systemd-invoke $*" >> "$CALLS"',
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
        # The system's service folders: a running systemd, and the enable
        # link a purge removes.
        text = text.replace("/run/systemd/system", systemd_run).replace("/etc/systemd/system", unit_dir)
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
    # Before the sysop enables the service: what listens where, the plain
    # HTTP of the web port, and the README's chapter on facing the internet.
    for said in ("  telnet on 0.0.0.0:23\n", "  ssh on 0.0.0.0:2222\n", "  web on 0.0.0.0:8080\n",
                 "0.0.0.0 is every address", "plain HTTP", '"Put it on the internet"'):
        check(said in out, "the first install says %r: %r" % (said, out))
    check("rlogin on" not in out and "ftp on" not in out, "a listener switched off is not named: %r" % out)
    check(out.index("0.0.0.0:8080") < out.index("systemctl enable --now kestrovebbs"),
          "the listeners come before the command that starts them: %r" % out)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")) as f:
        check("\n## Put it on the internet\n" in f.read(), "the README has the chapter the message names")
    check("systemctl daemon-reload" in log and "try-restart" not in log, "a first install restarts nothing: %r" % log)

    settings = os.path.join(bbs, "kestrove.toml")
    with open(settings, "a") as f:
        f.write("# the sysop's own line\n")
    before = open(settings).read()
    out, log = run("postinst", "configure", "0.3.6")
    check(open(settings).read() == before and "adduser" not in log and "init" not in log,
          "an upgrade keeps the folder and the user: %r" % log)
    check("deb-systemd-invoke try-restart kestrovebbs.service" in log, "an upgrade restarts a running board: %r" % log)
    check(out == "", "an upgrade says nothing: %r" % out)
    out, log = run("prerm", "remove")
    check("deb-systemd-invoke stop kestrovebbs.service" in log, "a removal stops the service: %r" % log)
    out, log = run("postrm", "remove")
    check(open(settings).read() == before, "a removal keeps the folder")
    link = os.path.join(unit_dir, "multi-user.target.wants", "kestrovebbs.service")
    os.symlink("/usr/lib/systemd/system/kestrovebbs.service", link)
    out, log = run("postrm", "purge")
    check(not os.path.exists(bbs), "a purge removes the folder")
    check(not os.path.lexists(link), "a purge removes the enable link")

    # lintian, Debian's own judgement of the package: no error.
    if shutil.which("lintian") is None:
        print("skipped: lintian is not installed (scripts/setup installs it)")
        lintian_missing = True
    else:
        lintian_missing = False
        r = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb], capture_output=True,
                           text=True, timeout=600)
        print("lintian:\n" + r.stdout)
        errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
        check(r.returncode == 0 and not errors, "lintian finds no error: %s %r %s" % (r.returncode, errors, r.stderr))
        # Nor a warning: the manual page is there, and the program is built
        # with the usual hardening.
        warnings = [l for l in r.stdout.splitlines() if l.startswith("W:")]
        check(not warnings, "lintian warns of nothing: %r" % warnings)
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
if lintian_missing:
    sys.exit(SKIP)
print("ok")
