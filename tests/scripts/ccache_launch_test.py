#!/usr/bin/env python3
"""cmake/ccache-launch on a small precompiled header in a cache of its own:
a damaged header handed back by the cache is compiled afresh and replaces the
entry, and a rebuild over an old header finds the entry a fresh build made."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "ccache-launch")

# A compiler that compiles for real but, while the marker file exists, damages
# the precompiled header it writes (as a build sharing the folder once did).
FAKE_CXX = r"""#!/usr/bin/env python3
import os, subprocess, sys
args = sys.argv[1:]
rc = subprocess.call(["c++"] + args)
out = args[args.index("-o") + 1] if "-o" in args else ""
mark = os.path.join(os.path.dirname(os.path.abspath(__file__)), "damage")
if rc == 0 and "-E" not in args and out.endswith(".gch") and os.path.exists(mark):
    os.remove(mark)
    size = os.path.getsize(out)
    with open(out, "r+b") as f:
        f.seek(size // 2)
        f.write(b"Z" * min(262144, size // 4))
sys.exit(rc)
"""


class CcacheLaunch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.cxx = os.path.join(self.dir, "c++")
        with open(self.cxx, "w") as f:
            f.write(FAKE_CXX)
        os.chmod(self.cxx, os.stat(self.cxx).st_mode | stat.S_IEXEC)
        self.build = os.path.join(self.dir, "build")
        os.mkdir(self.build)
        with open(os.path.join(self.build, "pch.hxx"), "w") as f:
            f.write("#include <string>\n#include <vector>\n#include <map>\n")
        with open(os.path.join(self.build, "pch.hxx.cxx"), "w") as f:
            f.write("/* empty */\n")
        self.env = dict(os.environ, CCACHE_DIR=os.path.join(self.dir, "cache"), CCACHE_BASEDIR=self.dir,
                        CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime")
        self.env.pop("CCACHE_DISABLE", None)
        self.gch = os.path.join(self.build, "pch.hxx.gch")

    def header_command(self):
        return [self.cxx, "-O2", "-std=c++20", "-Winvalid-pch", "-x", "c++-header", "-include",
                os.path.join(self.build, "pch.hxx"), "-o", self.gch, "-c", os.path.join(self.build, "pch.hxx.cxx")]

    def compile_header(self):
        return subprocess.run([LAUNCHER] + self.header_command(), cwd=self.build, env=self.env,
                              capture_output=True, text=True)

    def header_loads(self):
        src = os.path.join(self.build, "use.cpp")
        with open(src, "w") as f:
            f.write("std::string f() { return std::to_string(std::vector<int>{1}.size()); }\n")
        r = subprocess.run(["c++", "-O2", "-std=c++20", "-Winvalid-pch", "-Werror=invalid-pch", "-include",
                            os.path.join(self.build, "pch.hxx"), "-c", src, "-o", os.devnull],
                           capture_output=True, text=True)
        return r.returncode == 0

    def test_a_damaged_header_from_the_cache_is_compiled_afresh_and_replaces_the_entry(self):
        # Plain ccache stores the damaged header as it came out, unchecked.
        open(os.path.join(self.dir, "damage"), "w").close()
        r = subprocess.run(["ccache"] + self.header_command(), cwd=self.build, env=self.env,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(self.header_loads(), "the planted header should be damaged")
        os.remove(self.gch)

        r = subprocess.run([LAUNCHER] + self.header_command(), cwd=self.build, env=self.env,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("does not load; compiling it afresh", r.stderr)
        self.assertTrue(self.header_loads())

        # The next fresh build takes the mended entry from the cache, silently.
        os.remove(self.gch)
        r = subprocess.run([LAUNCHER] + self.header_command(), cwd=self.build, env=self.env,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertTrue(self.header_loads())

    def test_a_rebuild_over_an_old_header_finds_the_fresh_build_entry(self):
        r = self.compile_header()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.gch, "rb") as f:
            first = f.read()
        # The old header stays in the folder, as in any rebuild.
        r = self.compile_header()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.gch, "rb") as f:
            self.assertTrue(f.read() == first, "the rebuild compiled a new header instead of taking the cached one")


if __name__ == "__main__":
    missing = [p for p in ("ccache", "c++") if shutil.which(p) is None]
    if missing:
        # ctest reports this status as skipped (SKIP_RETURN_CODE).
        print("skipped: not installed: %s (scripts/setup installs it)" % " ".join(missing))
        sys.exit(77)
    unittest.main()
