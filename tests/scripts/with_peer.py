#!/usr/bin/env python3
"""Runs a test through a peer program that may be missing:
`with_peer.py PROGRAM ARGS...` runs PROGRAM from the PATH with ARGS, or ends
with status 77, which ctest takes as skipped (SKIP_RETURN_CODE), when the
program isn't there."""

import os
import shutil
import sys

SKIP = 77

program = shutil.which(sys.argv[1])
if program is None:
    print("skipped: not installed: %s (scripts/setup installs it)" % sys.argv[1])
    sys.exit(SKIP)
os.execv(program, [program] + sys.argv[2:])
