"""Running an end-to-end test again in a network namespace of its own, for
the rules that look at the caller's address: its loopback carries private
addresses, so callers come from addresses that are not 127.0.0.1. Imported
before e2e_common, which the test reads only once inside."""

import os
import shutil
import subprocess
import sys


def in_namespace(addresses, prefix=32):
    """Runs this script again in a network namespace whose loopback carries
    `addresses` (each with `prefix`); the exit status is its. None when no
    namespace can be made here, or when this is the run inside."""
    if os.environ.get("KESTROVE_E2E_NETNS") or not shutil.which("unshare") or not shutil.which("ip"):
        return None
    setup = " && ".join(["ip link set lo up"] + ["ip addr add %s/%d dev lo" % (a, prefix) for a in addresses]
                        + ['exec "$@"'])
    probe = subprocess.run(["unshare", "--net", "sh", "-c", setup, "sh", "true"], capture_output=True)
    if probe.returncode != 0:
        return None
    environ = dict(os.environ, KESTROVE_E2E_NETNS="1")
    return subprocess.run(["unshare", "--net", "sh", "-c", setup, "sh", sys.executable] + sys.argv,
                          env=environ).returncode
