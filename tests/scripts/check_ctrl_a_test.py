#!/usr/bin/env python3
"""scripts/check-ctrl-a on small planted trees: each way of writing a Ctrl-A
code that C++ reads as another byte is found with its file and line, and the
ways that are sound (two literals, an escaped backslash, raw strings,
comments, other languages, files outside the checked folders) pass."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-ctrl-a")

# (what is planted, file, text, the report line, or None when it is sound)
CASES = [
    ("a colour letter", "src/qwknet/menu.cpp", 'f("\\x01n\\x01c[Q]");\n', "src/qwknet/menu.cpp:1: \\x01c"),
    ("an upper-case letter", "src/msgs/a.hpp", 'x;\nconst char* s = "\\x01F";\n', "src/msgs/a.hpp:2: \\x01F"),
    ("a background digit", "tests/term/t.cpp", '"ok" "\\x014 blue";\n', "tests/term/t.cpp:1: \\x014"),
    ("a UTF-8 literal", "ftn/text.cpp", 'auto s = u8"\\x01a";\n', "ftn/text.cpp:1: \\x01a"),
    ("a character literal", "src/base/c.cpp", "char c = '\\x01b';\n", "src/base/c.cpp:1: \\x01b"),
    ("after a digit separator", "bench/b.cpp", 'int n = 100\'000; auto s = "\\x01e";\n', "bench/b.cpp:1: \\x01e"),
    ("after a raw string", "src/cli/r.cpp", 'auto a = R"x(")x"; auto b = "\\x01d";\n', "src/cli/r.cpp:1: \\x01d"),
    ("two literals", "src/qwknet/ok.cpp", 'f("\\x01n\\x01" "c[Q]");\n', None),
    ("a letter that is no hex digit", "src/games/g.cpp", 'f("\\x01w\\x01h\\x01y");\n', None),
    ("an escaped backslash", "src/web/w.cpp", 'f("\\\\x01c");\n', None),
    ("a raw string", "src/web/raw.cpp", 'f(R"(\\x01c)");\n', None),
    ("a comment", "src/term/cm.cpp", '// "\\x01c" would be 0x1C\n/* "\\x01c" */ int x;\n', None),
    ("a Python test (exactly two digits there)", "tests/e2e/t.py", 'b"\\x01cMessages"\n', None),
    ("a shipped script", "assets/menus/m.rhai", 'print("\\x01c");\n', None),
    ("a build folder", "build/gen/g.cpp", 'f("\\x01c");\n', None),
]


def run(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)


class CheckCtrlA(unittest.TestCase):
    def test_each_case_alone(self):
        for what, rel, text, report in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, "src"))
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                p = run(root)
                if report is None:
                    self.assertEqual((p.returncode, p.stdout), (0, ""))
                else:
                    self.assertEqual(p.returncode, 1, p.stdout)
                    lines = p.stdout.splitlines()
                    self.assertTrue(lines[0].startswith(report + " reads as one byte"), p.stdout)
                    self.assertTrue(lines[1].startswith("check-ctrl-a: 1 "), p.stdout)

    def test_the_tree_itself(self):
        p = run(os.path.join(os.path.dirname(SCRIPT), ".."))
        self.assertEqual((p.returncode, p.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
