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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from ports import free_port  # noqa: E402,F401  (the end-to-end tests' own)


def wait_listening(port):
    end = time.monotonic() + 60
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("nothing listens on %d" % port)


def pinned(cmd, side):
    """`cmd` under `taskset -c` the cores that $KESTROVE_BENCH_SERVER_CORES
    (side "server": the servers and peers measured) or
    $KESTROVE_BENCH_LOAD_CORES (side "load": the load generators) name, so
    that both servers run on the same cores and the load never shares them;
    unchanged when the variable is unset."""
    cores = os.environ.get({"server": "KESTROVE_BENCH_SERVER_CORES", "load": "KESTROVE_BENCH_LOAD_CORES"}[side])
    return ["taskset", "-c", cores, *cmd] if cores else list(cmd)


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


def wrk_latency_ms(out, percent):
    """A percentile of wrk --latency's output, in ms."""
    m = re.search(r"%s%%\s+([\d.]+)(us|ms|s)\b" % percent, out)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]


def wrk_rps_p99(out):
    """Requests a second and the 99th percentile in ms of wrk --latency's output."""
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), wrk_latency_ms(out, 99)


def web_bench_args(seconds, pairs):
    """The web benches' words: EXE [SECONDS] [PAIRS] [--before OLD_EXE], with
    these defaults; gives exe, seconds, pairs and the old build (or None)."""
    args = sys.argv[1:]
    before = None
    if "--before" in args:
        at = args.index("--before")
        before = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    exe = os.path.abspath(args[0])
    return (exe, int(args[1]) if len(args) > 1 else seconds, int(args[2]) if len(args) > 2 else pairs, before)


def wrk_cookies(url, script, cookies, connections, seconds, extra=(), socket_errors=None):
    """wrk over `connections` for `seconds` with COOKIE_LUA as `script`:
    requests a second, p50 and p99 in ms, and the count of non-2xx/3xx.
    With a list as `socket_errors`, wrk's line of socket errors (connect,
    read, write, timeout) is added to it when it had any."""
    cmd = ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, *extra, "--latency", "-s", script, url, "--", cookies]
    out = subprocess.run(pinned(cmd, "load"), capture_output=True, text=True, timeout=seconds + 120).stdout
    rps, p99 = wrk_rps_p99(out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    broken = re.search(r"Socket errors: (.*)", out)
    if socket_errors is not None and broken:
        socket_errors.append(broken.group(1).strip())
    return rps, wrk_latency_ms(out, 50), p99, int(errors.group(1)) if errors else 0


def rss_kb(pid, field="VmRSS:"):
    """A memory field of /proc/PID/status in KB (the resident size unless
    told), 0 when the process has none."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def mapped_files_kb(pid):
    """The resident KB of each file PID maps (the program, its libraries,
    the database), from /proc/PID/smaps, biggest first."""
    files, name = {}, None
    for name, _, rss in smaps_regions(pid):
        if name.startswith("/"):
            files[name] = files.get(name, 0) + rss
    return sorted(files.items(), key=lambda kv: -kv[1])


def smaps_regions(pid):
    """Each mapping of PID: (file or [heap], [stack], "" for anonymous;
    size KB; resident KB), from /proc/PID/smaps."""
    regions, name, size = [], None, 0
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and not head[0].endswith(":"):
                name = head[5].strip() if len(head) > 5 else ""
            elif head[0] == "Size:":
                size = int(head[1])
            elif head[0] == "Rss:":
                regions.append((name, size, int(head[1])))
    return regions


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


# The FidoNet benches: one echo area TEST on both sides, we are 2:250/100,
# the link is 2:250/1. crashmail is Debian's.
CRASHMAIL = "/usr/bin/crashmail"


def ftn_packet(n_msgs, seen_by=True, first=0):
    """A type 2+ packet from 2:250/1 to 2:250/100 of `n_msgs` echomail
    messages in TEST, each with its own Message-ID, dated now, a few lines
    of text. Without `seen_by` the messages carry no SEEN-BY and no PATH,
    as mail written here would, so an export sends them to the link."""
    import struct
    now = time.localtime()
    out = bytearray(struct.pack("<12H", 1, 100, now.tm_year, now.tm_mon - 1, now.tm_mday, now.tm_hour,
                                now.tm_min, now.tm_sec, 0, 2, 250, 250))
    out += bytes([0xFE, 0]) + b"\0" * 8
    out += struct.pack("<HHH", 2, 2, 0) + struct.pack(">H", 0x0100) + bytes([0, 0])
    out += struct.pack("<HHHHH", 0x0001, 2, 2, 0, 0) + b"\0" * 4
    assert len(out) == 58
    date = time.strftime("%d %b %y  %H:%M:%S", now).encode()
    tail = "SEEN-BY: 250/1 100\r\x01PATH: 250/1\r" if seen_by else ""
    for i in range(first, first + n_msgs):
        text = ("AREA:TEST\r\x01MSGID: 2:250/1 %08x\r\x01TZUTC: 0000\r"
                "Message number %d of the bench.\rA second line, a little longer than the first one.\r"
                "And a third.\r--- bench\r * Origin: bench (2:250/1)\r%s"
                % (0x10000000 + i, i, tail))
        out += struct.pack("<7H", 2, 1, 100, 250, 250, 0, 0) + date + b"\0"
        out += b"All\0" + b"Ann Sender\0" + ("Subject %d" % i).encode() + b"\0" + text.encode() + b"\0"
    out += b"\0\0"
    return bytes(out)


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def timed(cmd):
    """Runs cmd quietly: its wall and CPU (user + system) seconds."""
    import resource
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True, env=quiet_env())
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode != 0:
        sys.exit("%s failed: %s %s" % (cmd[0], p.stdout, p.stderr))
    return wall, (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)


def ftn_home(exe, home, export=False):
    """A BBS folder with the area FTEST carrying TEST and the link (which
    takes TEST from us when `export`); gives the path of its fresh
    database."""
    write_file(os.path.join(home, "kestrove.toml"), '[servers]\ntelnet = ""\nssh = ""\nweb = ""\n')
    write_file(os.path.join(home, "areas.toml"),
               '[[group]]\nname = "Fido"\n\n[[group.area]]\ncode = "FTEST"\nname = "Test"\n'
               'ftn_network = "fidonet"\nftn_tag = "TEST"\n')
    write_file(os.path.join(home, "ftn.toml"),
               'system_name = "K"\nsysop = "S"\norigin = "K"\ninbound = "%s/in"\nsecure_inbound = "%s/secure"\n'
               'outbound = "%s/outbound"\ntemp = "%s/temp"\n'
               '[[network]]\nname = "fidonet"\naddress = "2:250/100"\n'
               '[[link]]\nnetwork = "fidonet"\naddress = "2:250/1"\n%s' % (home, home, home, home,
                                                                'areas = ["TEST"]\n' if export else ""))
    subprocess.run([exe, "check", "-d", home], capture_output=True, env=quiet_env(), check=True)
    return os.path.join(home, "data", "kestrove.db")


def crashmail_folder(d, kind, n_msgs):
    """Empty folders and a settings file for crashmail with TEST as a JAM or
    *.MSG area (its duplicate file on, as ours always checks); gives the
    settings file and the area's path."""
    import shutil
    shutil.rmtree(d, ignore_errors=True)
    for sub in ("in", "out", "tmp", "area", "bad", "net"):
        os.makedirs(os.path.join(d, sub))
    area = os.path.join(d, "area") + ("/test" if kind == "JAM" else "")
    prefs = os.path.join(d, "cm.prefs")
    write_file(prefs,
               'SYSOP "S"\nLOGFILE "%(d)s/cm.log"\nLOGLEVEL 1\nDUPEFILE "%(d)s/dupes" %(n)d\nDUPEMODE KILL\n'
               'INBOUND "%(d)s/in"\nOUTBOUND "%(d)s/out"\nTEMPDIR "%(d)s/tmp"\nCREATEPKTDIR "%(d)s/tmp"\n'
               'PACKETDIR "%(d)s/out"\nSTATSFILE "%(d)s/stats"\nNOROUTE\n'
               'AKA 2:250/100\nDOMAIN "FidoNet"\nNODE 2:250/1 "" ""\n'
               'NETMAIL "NETMAIL" 2:250/100 MSG "%(d)s/net"\nAREA "BAD" 2:250/100 MSG "%(d)s/bad"\n'
               'AREA "TEST" 2:250/100 %(k)s "%(a)s"\nEXPORT 2:250/1\n' % {"d": d, "n": 2 * n_msgs, "k": kind, "a": area})
    return prefs, area


def stock_nginx(folder, server_block):
    """Debian's nginx as its default /etc/nginx/nginx.conf runs it (worker
    processes "auto": one a core, 768 connections each, sendfile, tcp_nopush,
    the access log on, gzip on), with only the paths moved into `folder`, no
    daemon and no user switch, and `server_block` as its one site. Starts it
    and gives the process and the config's text, to print beside the figure.
    Its workers run as www-data, as Debian's do: what they serve under
    `folder` is made readable to all."""
    for top, dirs, files in os.walk(folder):
        os.chmod(top, 0o755)
        for name in files:
            os.chmod(os.path.join(top, name), 0o644)
    conf = os.path.join(folder, "nginx.conf")
    text = """daemon off;
user www-data;
worker_processes auto;
pid %(d)s/nginx.pid;
error_log %(d)s/nginx-error.log;
events {
  worker_connections 768;
}
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log %(d)s/nginx-access.log;
  gzip on;
  client_body_temp_path %(d)s/ng-body;
  proxy_temp_path %(d)s/ng-proxy;
  fastcgi_temp_path %(d)s/ng-fcgi;
  uwsgi_temp_path %(d)s/ng-uwsgi;
  scgi_temp_path %(d)s/ng-scgi;
%(s)s
}
""" % {"d": folder, "s": server_block}
    with open(conf, "w") as f:
        f.write(text)
    proc = subprocess.Popen(pinned(["nginx", "-c", conf, "-p", folder], "server"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return proc, text


def print_config(name, text):
    """A peer's config, indented, so the figure beside it says what ran."""
    print("%s config:" % name)
    for line in text.splitlines():
        print("    " + line)
