#!/usr/bin/env python3
"""scripts/demo with a program already built (KESTROVE_EXE): the demo folder
it makes listens on 127.0.0.1 only, on ports above 1024, says where to call,
answers telnet, and runs for a user who is not root; a folder whose settings
listen elsewhere is refused before the server starts.
Usage: test_demo_script.py KESTROVE_EXE"""

import os
import pwd
import re
import select
import shutil
import subprocess
import time

import e2e_common
from e2e_common import EXE, check, finish, free_port, have_peers, require, telnet_cp437

require("telnet", modules=("pexpect",))
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo")


def read_until(p, texts, limit=60.0):
    """The demo's output until it holds every one of texts (or the end, or
    the limit)."""
    end = time.monotonic() + limit
    seen = b""
    while not all(t.encode() in seen for t in texts):
        left = end - time.monotonic()
        if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
            break
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        seen += chunk
    return seen.decode("utf-8", "replace")


def demo_run(user):
    top = e2e_common.temp_folder("kestrove-e2e-demo-")
    folder = os.path.join(top, "demo-bbs")
    ports = {"telnet": free_port(), "ssh": free_port(), "web": free_port()}
    env = dict(os.environ, KESTROVE_EXE=EXE, NO_COLOR="1", DEMO_TELNET_PORT=str(ports["telnet"]),
               DEMO_SSH_PORT=str(ports["ssh"]), DEMO_WEB_PORT=str(ports["web"]))
    demo, exe = DEMO, EXE
    if user is not None:
        # A copy of the script and the program that user can reach.
        os.mkdir(os.path.join(top, "scripts"))
        demo = shutil.copy(DEMO, os.path.join(top, "scripts", "demo"))
        exe = shutil.copy(EXE, os.path.join(top, "kestrove"))
        for path in (top, os.path.join(top, "scripts"), demo, exe):
            os.chown(path, user.pw_uid, user.pw_gid)
        env["KESTROVE_EXE"] = exe
    cmd = [demo, folder] if user is None else ["runuser", "-u", user.pw_name, "--", demo, folder]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        out = read_until(p, ["%s listening on" % k for k in ports])
        check("  telnet 127.0.0.1 %d\n" % ports["telnet"] in out, "the demo says where to telnet: %r" % out)
        check("  browse http://127.0.0.1:%d/\n" % ports["web"] in out, "the demo says where to browse: %r" % out)
        check("%s user add YOURNAME 99 -d %s" % (exe, folder) in out, "the demo says how to be the sysop: %r" % out)
        listening = re.findall(r"(\w+) listening on (\S+)", out)
        check(sorted(listening) == sorted((k, "127.0.0.1:%d" % v) for k, v in ports.items()),
              "telnet, SSH and the web on 127.0.0.1 above port 1024, nothing else: %r" % listening)
        c = telnet_cp437(ports["telnet"])
        c.close()
        if user is not None:
            owner = os.stat(os.path.join(folder, "kestrove.toml")).st_uid
            check(owner == user.pw_uid, "the folder is the user's: %d" % owner)
    finally:
        p.terminate()
        p.wait(timeout=30)
    shutil.rmtree(top, ignore_errors=True)


# As a user who is not root: this one, or nobody when the tests run as root.
if os.geteuid() != 0:
    demo_run(None)
elif have_peers("the demo as a user who is not root", "runuser"):
    demo_run(pwd.getpwnam("nobody"))

# A folder that listens where a user may not, or where others can call in.
for key, value in (("telnet", "0.0.0.0:2323"), ("web", "127.0.0.1:80"), ("ssh", "[::1]:2222"),
                   ("ftp", "127.0.0.1:21x")):
    servers = {"telnet": "", "ssh": "", "web": "", key: value}
    line = '%s = "%s"' % (key, value)
    top = e2e_common.temp_folder("kestrove-e2e-demo-")
    with open(os.path.join(top, "kestrove.toml"), "w") as f:
        f.write("[servers]\n" + "".join('%s = "%s"   # a comment\n' % kv for kv in servers.items()))
    r = subprocess.run([DEMO, top], env=dict(os.environ, KESTROVE_EXE=EXE), capture_output=True, text=True,
                       timeout=60)
    check(r.returncode == 1 and "is not on 127.0.0.1 above port 1024" in r.stderr,
          "the demo refuses %s: %r %r" % (line, r.returncode, r.stderr))
    check("listening on" not in r.stdout, "nothing started for %s" % line)
    shutil.rmtree(top, ignore_errors=True)

finish()
