#!/usr/bin/env python3
"""scripts/check-includes on small planted trees: a sound tree passes, and
each kind of wrong edge, and each kind of SQL outside src/db/, fails with the
file, the line and what was found."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-includes")

# A tree that keeps every rule: each file is its includes.
SOUND = {
    "tomledit/doc.hpp": [],
    "ftn/packet.hpp": ["tomledit/doc.hpp"],
    "qwk/packet.hpp": ["<tomledit/doc.hpp>"],
    "src/base/error.hpp": ["<vector>"],
    "src/base/error.cpp": ["error.hpp", "ftn/packet.hpp"],
    "src/term/term.hpp": ["base/error.hpp"],
    "src/term/display.hpp": ["term/term.hpp", "db/records.hpp"],  # allowed by the script's table
    "src/rules/post.hpp": ["base/error.hpp"],
    "src/session/session.hpp": ["base/error.hpp", "rules/post.hpp", "term/term.hpp"],
    "src/net/net.hpp": ["session/session.hpp"],
    "src/shell/shell.hpp": ["session/session.hpp"],
    "src/msgs/msgs.hpp": ["shell/shell.hpp", "qwk/packet.hpp"],
    "src/files/files.hpp": ["shell/shell.hpp"],
    # A feature's sub-folders include its frame and each other one way.
    "src/web/web.hpp": ["shell/shell.hpp"],
    "src/web/site.cpp": ["web/admin/admin.hpp", "web/editor/editor.hpp"],
    "src/web/admin/admin.hpp": ["web/web.hpp", "web/editor/editor.hpp"],
    "src/web/editor/editor.hpp": ["web/web.hpp"],
    "src/qwknet/qwknet.hpp": ["shell/shell.hpp", "files/xfer_session.hpp"],  # allowed by the script's table
    "src/cli/cli.hpp": ["net/net.hpp", "files/files.hpp"],
    "src/main.cpp": ["cli/cli.hpp"],
    "tests/support/rig.hpp": ["main.cpp", "msgs/msgs.hpp"],
    "tests/base/error_test.cpp": ["rig.hpp", "cli/cli.hpp"],
    "xfer/tests/harness.hpp": [],
    # SQL where it belongs, and text that only looks like it.
    "src/db/sql.hpp": ["base/error.hpp"],
    "src/db/users.hpp": ["base/error.hpp"],
    "src/db/records.hpp": ["<string>"],
    "src/db/msgs.cpp": ["sql.hpp", "db/users.hpp"],
    "bench/db_bench.cpp": ["db/sql.hpp"],
    "tests/support/db_rig.hpp": ["db/sql.hpp"],
    "src/db/users.cpp": ('#include <sqlite3.h>\n'
                         'int n(Db& db) { DbReadGuard g(db); Stmt st(g, "SELECT COUNT(*) FROM users"); }\n'),
    "tests/db/users_test.cpp": 'void f() { Stmt(g, "DELETE FROM users WHERE id=?1").run(); }\n',
    "src/shell/keys.cpp": ('// SELECT id FROM msgs WHERE area=?1 (a comment)\n'
                           '/* Stmt st(g, "UPDATE users SET level=?1"); */\n'
                           'const char* k[] = {"DELETE", "INSERT", "UPDATE", "BEGIN PGP MESSAGE"};\n'
                           'const char* t = "Select the area FROM the list";\n'
                           'int big = 1\'000\'000; char q = \'"\';\n'
                           'const char* stmts = "Statements";\n'),
}

# (what is planted, files added or replaced, lines the report must hold)
CASES = [
    ("upward edge", {"src/base/error.cpp": ["error.hpp", "session/session.hpp"]},
     ["src/base/error.cpp:2: base -> session: upward"]),
    ("cycle between libraries",
     {"tomledit/doc.hpp": ["qwk/packet.hpp"]},
     ["tomledit/doc.hpp:1: tomledit -> qwk: part of the cycle",
      "qwk/packet.hpp:1: qwk -> tomledit: part of the cycle",
      "cycle between modules: qwk, tomledit"]),
    ("cycle through an upward edge",
     {"src/session/session.hpp": ["base/error.hpp", "shell/shell.hpp"]},
     ["src/session/session.hpp:2: session -> shell: upward",
      "cycle between modules: session, shell"]),
    ("net and shell", {"src/net/net.hpp": ["shell/shell.hpp"]},
     ["src/net/net.hpp:1: net -> shell: net, shell, editforms sit side by side"]),
    ("a feature includes another",
     {"src/chat/chat.cpp": ["shell/shell.hpp", "../msgs/msgs.hpp"]},
     ["src/chat/chat.cpp:2: chat -> msgs: a feature includes another feature"]),
    ("a feature uses the listeners", {"src/msgs/net.cpp": ["net/net.hpp"]},
     ["src/msgs/net.cpp:1: msgs -> net: features use shell and below, not net"]),
    ("the rules use the terminal", {"src/rules/post.cpp": ["term/term.hpp"]},
     ["src/rules/post.cpp:1: rules -> term: the rules use server and below, not term"]),
    ("the terminal reads the database",
     {"src/term/values.cpp": ["term/term.hpp", "db/users.hpp"]},
     ["src/term/values.cpp:2: term -> db: the terminal layer uses config and below, not db"]),
    ("the rules use the session", {"src/rules/post.cpp": ["session/session.hpp"]},
     ["src/rules/post.cpp:1: rules -> session: upward"]),
    ("sub-folders of a feature include each other",
     {"src/web/editor/routes.cpp": ["web/editor/editor.hpp", "web/admin/admin.hpp"]},
     ["src/web/editor/routes.cpp:2: web/editor -> web/admin: part of the cycle",
      "src/web/admin/admin.hpp:2: web/admin -> web/editor: part of the cycle",
      "cycle between modules: web/admin, web/editor"]),
    ("a library includes src/", {"xfer/link.cpp": ["base/error.hpp"]},
     ["xfer/link.cpp:1: xfer -> base: a library includes src/"]),
    ("the product includes a test rig", {"src/cli/cli.cpp": ["tests/support/rig.hpp"]},
     ["src/cli/cli.cpp:1: cli -> tests: product code includes test code"]),
    ("a library includes a test harness", {"xfer/link.cpp": ["xfer/tests/harness.hpp"]},
     ["xfer/link.cpp:1: xfer -> tests: product code includes test code"]),
    ("a statement in a feature",
     {"src/msgs/list.cpp": 'int x;\nauto q = "SELECT id FROM msgs WHERE area=?1";\n'},
     ['src/msgs/list.cpp:2: SQL outside src/db/: statement text "SELECT id FROM msgs WHERE area=?1"']),
    ("a statement split over lines",
     {"src/rules/files.cpp": 'int x;\nauto q = "DELETE "\n  // the row\n  "FROM files WHERE id=?1";\n'},
     ['src/rules/files.cpp:2: SQL outside src/db/: statement text "DELETE FROM files WHERE id=?1"']),
    ("a statement built from pieces",
     {"src/term/stats.cpp": 'auto q = std::string("SELECT ") + cols +\n  " FROM stats_daily WHERE day=?1";\n'},
     ['src/term/stats.cpp:2: SQL outside src/db/: statement text "FROM stats_daily WHERE day=?1"']),
    ("a raw string statement",
     {"src/session/signup.cpp": 'auto q = R"(INSERT INTO users (alias)\nVALUES (?1))";\n'},
     ['src/session/signup.cpp:1: SQL outside src/db/: statement text "INSERT INTO users (alias)']),
    ("a transaction statement", {"src/web/save.cpp": 'void f() { run("BEGIN IMMEDIATE"); }\n'},
     ['src/web/save.cpp:1: SQL outside src/db/: statement text "BEGIN IMMEDIATE"']),
    ("the statement helper used", {"src/files/send.cpp": 'int x;\nint y;\n  Stmt st(g, sql);\n'},
     ["src/files/send.cpp:3: SQL outside src/db/: uses Stmt"]),
    ("a guard and a transaction used",
     {"src/bbslist/own.cpp": 'void f() {\n  DbGuard g(db);\n  db_transaction(g.conn(), fn);\n}\n'},
     ["src/bbslist/own.cpp:2: SQL outside src/db/: uses DbGuard",
      "src/bbslist/own.cpp:3: SQL outside src/db/: uses db_transaction"]),
    ("the statement machinery included",
     {"src/msgs/list.cpp": ["db/users.hpp", "db/sql.hpp"],
      "src/rules/post.cpp": ["base/error.hpp", "../db/sql.hpp"]},
     ["src/msgs/list.cpp:2: SQL outside src/db/: includes db/sql.hpp",
      "src/rules/post.cpp:2: SQL outside src/db/: includes db/sql.hpp"]),
    ("SQLite itself", {"src/rules/raw.cpp": '#include <sqlite3.h>\nvoid f(sqlite3* c) {}\n'},
     ["src/rules/raw.cpp:1: SQL outside src/db/: includes sqlite3.h",
      "src/rules/raw.cpp:2: SQL outside src/db/: uses sqlite3"]),
]


def plant(root, files):
    """Each file is its list of includes, or its whole text."""
    for rel, includes in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            if isinstance(includes, str):
                f.write(includes)
                continue
            for inc in includes:
                f.write(f"#include {inc}\n" if inc.startswith("<") else f'#include "{inc}"\n')
            f.write("int x;\n")


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root, "--strict"],
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout + p.stderr


class CheckIncludes(unittest.TestCase):
    def test_sound_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, SOUND)
            rc, out = run(root)
            self.assertEqual(rc, 0, out)
            self.assertEqual(out, "")

    def test_each_wrong_edge_fails(self):
        for what, planted, want in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                plant(root, {**SOUND, **planted})
                rc, out = run(root)
                self.assertEqual(rc, 1, out)
                for line in want:
                    self.assertIn(line, out)
                # Exactly the offending files are named, each SQL find once.
                named = {l.split(":")[0] for l in out.splitlines() if ".hpp:" in l or ".cpp:" in l}
                self.assertEqual(named, {w.split(":")[0] for w in want if not w.startswith("cycle")}, out)
                sql = sorted(l for l in out.splitlines() if ": SQL outside" in l)
                self.assertEqual(len(sql), len([w for w in want if ": SQL outside" in w]), out)


if __name__ == "__main__":
    unittest.main()
