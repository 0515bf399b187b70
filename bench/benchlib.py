"""What the hand-run benchmarks share: a free port, waiting for the server,
a quiet environment and a member's log-in cookie."""

import os
import socket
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
        opener.open("http://127.0.0.1:%d/bbs/login" % port, data)
    except urllib.error.HTTPError as e:
        return e.headers.get("Set-Cookie", "").split(";")[0]
    sys.exit("no cookie for " + name)
