#!/usr/bin/env python3
"""The web site's core against `kestrove run`, driven with curl: exact
paths, empty 404 and 405 answers, the body limit, 415 and 422 refusals, the
public home page, sysop and member log-ins with their cookies and the wait
after a failure, keep-alive, oversized headers, and the lock-out of an
address that a trusted proxy forwards (127.0.0.2 is the listed proxy;
forwarding headers sent from 127.0.0.1 count for nothing).
Usage: test_web_core.py KESTROVE_EXE"""

import concurrent.futures
import os
import re
import subprocess
import tempfile
import time

from e2e_common import (add_user, bbs_folder, check, end_server, finish, free_port, require, start_server,
                        wait_activity, wait_listening)

require("curl", "nginx")

PORT = free_port()
BASE = "http://127.0.0.1:%d" % PORT
FOLDER = bbs_folder("kestrove-e2e-web-",
                    '[bbs]\nname = "Web <Test>"\n'
                    '[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n'
                    'trusted_proxies = ["127.0.0.2"]\n'
                    '[security]\nmax_login_failures = 3\n' % PORT)


def curl(path, *args, base=BASE):
    """(status, headers text, body bytes, seconds) of one request."""
    hdr = tempfile.mktemp(dir=FOLDER, suffix=".headers")
    cmd = ["curl", "-s", "-o", "-", "-D", hdr, "--max-time", "60"]
    url = base + path
    start = time.monotonic()
    p = subprocess.run(cmd + list(args) + [url], capture_output=True, timeout=90)
    took = time.monotonic() - start
    with open(hdr, "rb") as f:
        headers = f.read().decode("latin-1")
    # The last answer counts (a "100 Continue" may come first).
    blocks = [b for b in re.split(r"\r?\n\r?\n", headers) if b.startswith("HTTP/")]
    headers = blocks[-1] if blocks else headers
    m = re.match(r"HTTP/1\.1 (\d+)", headers)
    return (int(m.group(1)) if m else 0), headers, p.stdout, took


NGINX_PORT = free_port()
NGINX_CONF = """daemon off;
master_process off;
error_log %(d)s/nginx-error.log;
pid %(d)s/nginx.pid;
events {}
http {
  access_log off;
  client_body_temp_path %(d)s/ng-body;
  proxy_temp_path %(d)s/ng-proxy;
  fastcgi_temp_path %(d)s/ng-fcgi;
  uwsgi_temp_path %(d)s/ng-uwsgi;
  scgi_temp_path %(d)s/ng-scgi;
  server {
    listen 127.0.0.1:%(nport)d;
    # The client as an outer proxy names it.
    set_real_ip_from 127.0.0.1;
    real_ip_header X-Client;
    location / {
      proxy_pass http://127.0.0.1:%(port)d;
      proxy_bind 127.0.0.2;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Real-IP $remote_addr;
      proxy_set_header X-Forwarded-Host $http_host;
    }
  }
}
"""


def start_nginx():
    conf = os.path.join(FOLDER, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF % {"d": FOLDER, "nport": NGINX_PORT, "port": PORT})
    p = subprocess.Popen(["nginx", "-c", conf, "-p", FOLDER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(wait_listening(NGINX_PORT), "nginx listens")
    return p


def header(headers, name):
    m = re.search(r"^%s: (.*?)\r?$" % re.escape(name), headers, re.I | re.M)
    return m.group(1) if m else None


def post(path, data, *args, origin=None, **kw):
    """A form sent as the site's own page sends it: with its Origin (the
    base's, unless another is given; "" sends none)."""
    own = kw.get("base", BASE) if origin is None else origin
    head = ["-H", "Origin: " + own] if own else []
    return curl(path, "-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", data, *head, *args,
                **kw)


add_user(FOLDER, "Sysop", "99", "sysop-pass1")
add_user(FOLDER, "Bob", "50", "bob-pass1")
server = start_server(FOLDER)
nginx = None
try:
    check(wait_listening(PORT), "the web server listens")

    # The home page, with the build's own version and the escaped BBS name.
    st, h, body, _ = curl("/")
    check(st == 200, "GET / answers 200 (%d)" % st)
    check(b"<title>Welcome - Web &lt;Test&gt;</title>" in body, "the home page's title: %r" % body[:300])
    check(b"<h2>Call in</h2>" in body and b"<h2>Who's online</h2>" in body, "the home page's sections")
    check(re.search(rb'<p class="muted">Kestrove BBS \d+\.\d+\.\d+</p></main>', body) is not None,
          "the product line ends the page")
    check(header(h, "Content-Type") == "text/html; charset=utf-8", "the page's type: %s" % h)

    # Exact paths: a method the path lacks is an empty 405, an unknown path
    # a page of the site's frame.
    for method, path, want in [("POST", "/", 405), ("GET", "/admin/logout", 405)]:
        st, h, body, _ = curl(path, "-X", method)
        check(st == want and body == b"", "%s %s answers %d with no body (%d %r)" % (method, path, want, st, body))
    # The log-in address opened in a browser: still 405, with a page that
    # leads to the form.
    st, h, body, _ = curl("/admin/login")
    check(st == 405 and b'<a href="/admin">Log in at /admin</a>' in body and header(h, "Allow") == "POST",
          "GET /admin/login answers 405 with a link to the form (%d %r %s)" % (st, body[:300], h))
    for path, frame in [("/admin/", b"<a href=\"/admin\">Sysop</a>"), ("/bbs/", b"<a href=\"/bbs\">Log in</a>"),
                        ("/nowhere", b"<a href=\"/admin\">Sysop</a>")]:
        st, h, body, _ = curl(path)
        check(st == 404 and b"<title>Not found - Web &lt;Test&gt;</title>" in body and frame in body,
              "GET %s answers 404 with the site's page (%d %r)" % (path, st, body[:300]))

    # Record refusals before the handler runs.
    # Each is a page of the site's frame naming the field, the form again
    # with what was typed (never a password).
    st, _, body, took = post("/admin/login", "alias=Sysop")
    check(st == 422 and b"<title>Not done - Web &lt;Test&gt;</title>" in body
          and b"<p class=\"bad\">Password is missing.</p>" in body
          and b"<input name=\"alias\" value=\"Sysop\"" in body,
          "a log-in without a password: %d %r" % (st, body[-600:]))
    st, _, body, _ = curl("/admin/login", "-H", "Content-Type: text/plain", "-H", "Origin: " + BASE,
                          "--data-binary", "alias=a&password=b")
    check(st == 415 and body == b"Form requests must have `Content-Type: application/x-www-form-urlencoded`",
          "a log-in that is not a form: %d %r" % (st, body))
    st, _, body, _ = post("/admin/login", "alias=a&alias=b&password=c")
    check(st == 422 and b"<p class=\"bad\">Name was sent twice.</p>" in body
          and b"<input name=\"password\" type=\"password\"" in body and b"value=\"c\"" not in body,
          "a field given twice: %d %r" % (st, body[-600:]))

    # A form from anywhere but this site's pages is refused before it is read.
    other = "http://127.0.0.1:%d" % free_port()
    for origin, what in [("", "no Origin"), (other, "another port"), ("http://localhost:%d" % PORT, "another name"),
                         ("null", "Origin null")]:
        st, _, body, took = post("/admin/login", "alias=Sysop&password=sysop-pass1", origin=origin)
        check(st == 403 and b"did not come from this site" in body and took < 2.0,
              "a sysop log-in with %s is refused at once: %d %r" % (what, st, body[:200]))
    st, h, body, _ = post("/admin/login", "alias=Sysop&password=sysop-pass1", origin="",
                          *["-H", "Referer: %s/admin" % BASE])
    check(st == 303, "a Referer of this site stands in for Origin: %d" % st)

    # The body limit: 4 MiB exactly is read, one byte more is refused.
    big = os.path.join(FOLDER, "big.txt")
    prefix = b"password=x&alias=nobody&pad="
    with open(big, "wb") as f:
        f.write(prefix + b"a" * (4194304 - len(prefix)))
    st, _, body, took = post("/admin/login", "@" + big)
    check(st == 200 and b"That didn&#39;t work." not in body and b"That didn't work." in body,
          "a body of exactly 4 MiB is read (%d)" % st)
    with open(big, "ab") as f:
        f.write(b"a")
    st, _, body, took = post("/admin/login", "@" + big)
    check(st == 413 and body == b"Failed to buffer the request body: length limit exceeded",
          "one byte past 4 MiB: %d %r" % (st, body[:100]))

    # Sysop log-in: the wait after a failure, then the cookie.
    st, _, body, took = post("/admin/login", "alias=Sysop&password=wrong")
    check(st == 200 and b"That didn't work." in body, "a wrong sysop password: %d" % st)
    check(took >= 2.0, "a failed log-in answers after 2 seconds (%.2fs)" % took)
    st, _, body, took = post("/admin/login", "alias=Bob&password=bob-pass1")
    check(st == 200 and b"That didn't work." in body and took >= 2.0, "level 50 is no sysop: %d" % st)
    st, h, body, took = post("/admin/login", "alias=sysop&password=sysop-pass1")
    check(st == 303 and header(h, "Location") == "/admin", "the sysop logs in: %d %s" % (st, h))
    cookie = header(h, "Set-Cookie") or ""
    check(re.fullmatch(r"ks_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict", cookie) is not None,
          "the sysop cookie: %r" % cookie)
    st, h, body, _ = curl("/admin/logout", "-X", "POST", "-H", "Origin: " + BASE)
    check(st == 303 and header(h, "Location") == "/" and header(h, "Set-Cookie") == "ks_session=; Path=/; Max-Age=0",
          "the sysop log-out: %d %s" % (st, h))
    wait_activity(FOLDER, "web: Sysop logged in")

    # Member log-in and log-out.
    st, h, body, _ = post("/bbs/login", "alias=+bob+&password=bob-pass1")
    cookie = header(h, "Set-Cookie") or ""
    check(st == 303 and header(h, "Location") == "/bbs", "the member logs in: %d %s" % (st, h))
    check(re.fullmatch(r"ks_member=[0-9a-f]{64}; Path=/bbs; HttpOnly; SameSite=Strict", cookie) is not None,
          "the member cookie: %r" % cookie)
    st, h, body, _ = curl("/bbs/logout", "-X", "POST", "-H", "Cookie: " + cookie.split(";")[0], "-H",
                          "Origin: " + BASE)
    check(st == 303 and header(h, "Set-Cookie") == "ks_member=; Path=/bbs; Max-Age=0; HttpOnly; SameSite=Strict",
          "the member log-out: %d %s" % (st, h))
    st, _, body, took = post("/bbs/login", "alias=nobody&password=x")
    check(st == 200 and b"Unknown name or wrong password." in body and took >= 2.0,
          "an unknown member name: %d %.2fs" % (st, took))

    # Keep-alive: two requests on one connection.
    p = subprocess.run(["curl", "-sv", "-o", "/dev/null", "-o", "/dev/null", BASE + "/", BASE + "/nowhere"],
                       capture_output=True, timeout=60)
    check(b"Re-using existing connection" in p.stderr or b"Reusing existing connection" in p.stderr,
          "the connection is kept alive: %r" % p.stderr[-400:])

    # A header past the limit is refused; the server goes on.
    st, _, _, _ = curl("/", "-H", "X-Big: " + "a" * 20000)
    check(st == 431, "an oversized header: %d" % st)
    st, _, _, _ = curl("/")
    check(st == 200, "the server still answers after it")

    # Through nginx, which connects from 127.0.0.2 (the listed proxy) and
    # forwards the client it was told of: the lock-out sees that client.
    nginx = start_nginx()
    via = "http://127.0.0.1:%d" % NGINX_PORT
    fwd = ["-H", "X-Forwarded-For: 198.51.100.7"]
    client = ["-H", "X-Client: 198.51.100.7"]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        tries = [pool.submit(post, "/bbs/login", "alias=Bob&password=wrong", *client, base=via) for _ in range(3)]
        for t in tries:
            r = t.result()
            check(r[0] == 200 and r[3] >= 2.0, "a failed log-in through nginx answers 200 after 2 s: %d" % r[0])
    st, _, body, took = post("/bbs/login", "alias=Bob&password=bob-pass1", *client, base=via)
    check(st == 403 and b"Your address is not allowed to use this BBS." in body,
          "the forwarded address is locked out after max_login_failures: %d" % st)
    st, _, body, _ = post("/bbs/login", "alias=Bob&password=bob-pass1", base=via)
    check(st == 303, "nginx's own address is not locked out: %d" % st)
    st, _, body, _ = post("/bbs/login", "alias=Bob&password=bob-pass1", *fwd)
    check(st == 303, "the same header from 127.0.0.1 counts for nothing: %d" % st)
    st, _, body, _ = post("/admin/login", "alias=Sysop&password=sysop-pass1", *client, base=via)
    check(st == 200 and b"That didn't work." in body, "a locked-out address cannot log in as sysop: %d" % st)
    # Behind the proxy, its forwarded host is this site: the proxy's own
    # origin passes, the server's direct one does not.
    st, _, body, _ = post("/bbs/login", "alias=Bob&password=bob-pass1", base=via)
    check(st == 303, "a log-in through nginx with nginx's origin: %d" % st)
    st, _, body, _ = post("/bbs/login", "alias=Bob&password=bob-pass1", *client, base=via, origin=BASE)
    check(st == 403 and b"did not come from this site" in body,
          "through nginx, the origin of the server's own port is another site: %d" % st)
    st, _, body, _ = post("/bbs/login", "alias=Bob&password=bob-pass1", "-H", "X-Forwarded-Host: 127.0.0.1:%d"
                          % NGINX_PORT, origin=via)
    check(st == 403, "a forwarded host from a peer that is no listed proxy counts for nothing: %d" % st)
    log = wait_activity(FOLDER, "198.51.100.7 blocked after too many failed logins")
    check(any("web: failed login as Bob from 198.51.100.7" in l for l in log), "the failures name the address")
finally:
    if nginx:
        nginx.terminate()
        nginx.wait(timeout=10)
    out = end_server(server)
check(b"web listening on 127.0.0.1:%d" % PORT in out, "the listener's log line: %r" % out[-600:])
check(b"web: refused POST /admin/login from 127.0.0.1: neither Origin nor Referer sent" in out
      and b"web: refused POST /bbs/login from 198.51.100.7: Origin \"%s\" is not this site (http://127.0.0.1:%d)"
      % (BASE.encode(), NGINX_PORT) in out, "each refusal is a warn line naming the route: %r" % out[-2000:])
finish()
