"""What the hand-run benchmarks share: a free port, waiting for the server,
a quiet environment, a member's log-in cookie, wrk with members' cookies
and a process's peak memory."""

import os
import re
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port):
    end = time.monotonic() + 60
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("nothing listens on %d" % port)


def quiet_env():
    e = dict(os.environ, NO_COLOR="1")
    for k in ("KESTROVE_LOG", "KESTROVE_HOME"):
        e.pop(k, None)
    return e


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **k):
        return None


def login(port, name):
    opener = urllib.request.build_opener(NoRedirect)
    data = urllib.parse.urlencode({"alias": name, "password": "secret99"}).encode()
    try:
        base = "http://127.0.0.1:%d" % port
        opener.open(urllib.request.Request(base + "/bbs/login", data, headers={"Origin": base}))
    except urllib.error.HTTPError as e:
        return e.headers.get("Set-Cookie", "").split(";")[0]
    sys.exit("no cookie for " + name)


# A wrk script that gives each request the next cookie of the file named
# after "--", so many members are logged in at once.
COOKIE_LUA = """
local cookies = {}
local i = 0
function init(args)
  for line in io.lines(args[1]) do cookies[#cookies + 1] = line end
end
function request()
  i = i + 1
  return wrk.format("GET", wrk.path, {["Cookie"] = cookies[(i % #cookies) + 1]})
end
"""


def wrk_cookies(url, script, cookies, connections, seconds, extra=()):
    """wrk over `connections` for `seconds` with COOKIE_LUA as `script`:
    requests a second, p50 and p99 in ms, and the count of non-2xx/3xx."""
    out = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, *extra, "--latency", "-s",
                          script, url, "--", cookies], capture_output=True, text=True, timeout=seconds + 120).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def pct(p):
        m = re.search(r"%s%%\s+([\d.]+)(us|ms|s)\b" % p, out)
        return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]

    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, pct(50), pct(99), int(errors.group(1)) if errors else 0


def rss_kb(pid, field="VmRSS:"):
    """A memory field of /proc/PID/status in KB (the resident size unless
    told), 0 when the process has none."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def peak_rss_kb(pid):
    return rss_kb(pid, "VmHWM:")


def load_average():
    """The 1-minute load average as text, to print beside a figure."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def alternate(pairs, ours, peer):
    """Runs ours() and peer() in turn, `pairs` times, and gives the two lists
    of what they returned and the load average seen before each pair."""
    a, b, loads = [], [], []
    for _ in range(pairs):
        loads.append(load_average())
        a.append(ours())
        b.append(peer())
    return a, b, loads
