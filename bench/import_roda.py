#!/usr/bin/env python3
"""`kestrove import-roda` over a generated Synchronet folder: a sub-board of
MESSAGES local messages (no Message-IDs, as local posts have none) and a
user file of USERS users. Wall time and peak memory of the import, beside
sqlite3's shell inserting the same rows (the same columns, one transaction,
the schema's indexes in place), as a ratio. By default no user has a
password, since each password is hashed with Argon2id on purpose and the
shell's rows have none: with PASSWORD_EVERY (one user in that many has one)
the import carries hashes the shell never makes, and the ratio says so.
Run by hand:

    bench/import_roda.py build/src/kestrove [MESSAGES] [USERS] [PASSWORD_EVERY]
"""

import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

exe = os.path.abspath(sys.argv[1])
n_msgs = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
n_users = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
# Every how many users one has a password (0: none).
pw_every = int(sys.argv[4]) if len(sys.argv) > 4 else 0


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def message(i):
    return ("User%d" % (i % n_users + 1), "All", "Subject number %d" % i,
            ("Line one of message %d\r\nand a second line of text.\r\n" % i))


def write_base(base):
    shd = bytearray(b"SMB\x1a" + bytes(28))
    sid, sdt = bytearray(), bytearray()
    for i in range(n_msgs):
        frm, to, subj, body = message(i)
        payload = b"\0\0" + body.encode()
        dlist = struct.pack("<HII", 0, 0, len(payload))
        fields = b"".join(struct.pack("<HH", t, len(d)) + d for t, d in
                          ((0x00, frm.encode()), (0x30, to.encode()), (0x60, subj.encode())))
        h = bytearray(b"SHD\x1a" + bytes(66))
        struct.pack_into("<H", h, 8, 70 + len(dlist) + len(fields))
        struct.pack_into("<I", h, 20, 1500000000 + i)
        struct.pack_into("<I", h, 26, 1500000000 + i)
        struct.pack_into("<I", h, 32, i + 1)
        struct.pack_into("<I", h, 64, len(sdt))
        struct.pack_into("<H", h, 68, 1)
        rec = struct.pack("<HHIII", 0, 0, len(shd), i + 1, 0)
        shd += h + dlist + fields
        sdt += payload
        sid += rec
    write(base + ".shd", bytes(shd))
    write(base + ".sid", bytes(sid))
    write(base + ".sdt", bytes(sdt))


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def main():
    work = tempfile.mkdtemp(prefix="kestrove-bench-roda-")
    try:
        home = os.path.join(work, "bbs")
        os.makedirs(home)
        write(os.path.join(home, "kestrove.toml"), "[bbs]\nname = \"Bench\"\n")
        write(os.path.join(home, "areas.toml"),
              '[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n')
        root = os.path.join(work, "sbbs")
        write(os.path.join(root, "ctrl", "main.ini"), "[dir]\n")
        lines = []
        for u in range(1, n_users + 1):
            cols = [""] * 61
            cols[0], cols[1], cols[49] = str(u), "User%d" % u, "50"
            if pw_every and u % pw_every == 0:
                cols[47] = "PASS%d" % u
            lines.append("\t".join(cols))
        write(os.path.join(root, "data", "user", "user.tab"), "\n".join(lines) + "\n")
        t = time.monotonic()
        write_base(os.path.join(root, "data", "subs", "general"))
        print("generated %d messages and %d users in %.1f s" % (n_msgs, n_users, time.monotonic() - t))
        quiet = {k: v for k, v in os.environ.items() if k not in ("KESTROVE_LOG", "KESTROVE_HOME")}
        subprocess.run([exe, "check", "-d", home], capture_output=True, env=quiet)

        # A copy of the empty database for sqlite3's shell, schema and all.
        db = os.path.join(home, "data", "kestrove.db")
        plain_db = os.path.join(work, "plain.db")
        subprocess.run(["sqlite3", db, "VACUUM INTO '%s'" % plain_db], check=True)

        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.monotonic()
        p = subprocess.run([exe, "import-roda", root, "-d", home, "--users", "--messages"],
                           capture_output=True, text=True, env=quiet)
        ours = time.monotonic() - t
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if p.returncode != 0:
            print(p.stdout, p.stderr)
            sys.exit(1)
        print("\n".join(p.stdout.splitlines()[:4]))
        peak_mb = after.ru_maxrss / 1024
        print("kestrove import-roda: %.2f s, peak RSS %.0f MB, CPU %.2f s" %
              (ours, peak_mb, (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)))

        t = time.monotonic()
        with tempfile.NamedTemporaryFile("w", suffix=".sql", dir=work, delete=False) as f:
            f.write("BEGIN;\n")
            for u in range(1, n_users + 1):
                f.write("INSERT INTO users (id, alias, password, level, created, minutes_per_day) "
                        "VALUES (%d, 'User%d', '!', 50, 0, 60);\n" % (u, u))
            for i in range(n_msgs):
                frm, to, subj, body = message(i)
                f.write("INSERT INTO msgs (area, num, from_name, from_user, to_name, to_user, subject, date, tz, "
                        "body, reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, "
                        "extra, imported, ftn_exported, qwk_exported) VALUES ('GENERAL', %d, %s, 0, %s, 0, %s, "
                        "%d, 0, %s, 0, '', '', 'local', '', '', 0, 0, 0, '', 0, 1, 1);\n"
                        % (i + 1, sql_text(frm), sql_text(to), sql_text(subj), 1500000000 + i, sql_text(body)))
            f.write("COMMIT;\n")
            sql = f.name
        made = time.monotonic() - t
        t = time.monotonic()
        with open(sql) as f:
            subprocess.run(["sqlite3", plain_db], stdin=f, check=True)
        theirs = time.monotonic() - t
        print("sqlite3 shell, the same rows: %.2f s (writing the SQL took %.2f s more)" % (theirs, made))
        hashes = n_users // pw_every if pw_every else 0
        print("ratio import / sqlite3 shell: %.2f%s" % (ours / theirs if theirs > 0 else float("inf"),
                                                        " (ours with %d Argon2id hashes the shell never makes)"
                                                        % hashes if hashes else ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
