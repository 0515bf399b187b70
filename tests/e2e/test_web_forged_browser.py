#!/usr/bin/env python3
"""Forged forms in Debian's chromium against `kestrove run`: while the sysop
and a member are logged in, a page served on another port of the same host
(so the cookies' SameSite=Strict lets them through) sends forms that would
raise a member from level 50 to 99 and post a message as the member. Both
are answered with the site's 403 page, nothing is stored, and the process
log names each refused route. The sysop's own save on the user page still
goes through.
Usage: test_web_forged_browser.py KESTROVE_EXE"""

import html
import http.server
import os
import threading

from e2e_common import (add_user, bbs_folder, browser_log_in, browser_wait, check, CHROMIUM, chromium, db_rows,
                        end_server, env, finish, free_port, require, SELENIUM, start_server, wait_listening)

require(*CHROMIUM, modules=SELENIUM)

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

WEB, OTHER = free_port(), free_port()
BASE = "http://127.0.0.1:%d" % WEB
AREAS = '[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n'


def forge_page(action, fields):
    """A page that sends a form to the BBS as soon as it loads."""
    inputs = "".join('<input name="%s" value="%s">' % (html.escape(k), html.escape(v)) for k, v in fields)
    return ('<!doctype html><title>Cute kittens</title><form id="f" method="post" action="%s%s">%s</form>'
            '<script>document.getElementById("f").submit()</script>' % (BASE, action, inputs))


class Forger(http.server.BaseHTTPRequestHandler):
    pages = {}

    def do_GET(self):
        body = self.pages.get(self.path, "").encode()
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    home = bbs_folder("kestrove-e2e-forged-",
                      '[bbs]\nname = "Lantern"\n[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % WEB)
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write(AREAS)
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", password="keeper-pass1", environ=quiet)
    add_user(home, "Bob", level="50", password="bob-pass1", environ=quiet)
    bob = db_rows(home, "SELECT id FROM users WHERE alias = 'Bob'")[0][0]
    Forger.pages = {
        "/level.html": forge_page("/admin/user", [("id", str(bob)), ("level", "99"), ("minutes", "60"),
                                                  ("alias", "Bob"), ("credits", "0")]),
        "/post.html": forge_page("/bbs/post", [("a", "GENERAL"), ("subject", "Free money"), ("body", "forged")]),
    }
    forger = http.server.ThreadingHTTPServer(("127.0.0.1", OTHER), Forger)
    threading.Thread(target=forger.serve_forever, daemon=True).start()

    server = start_server(home, quiet, cwd=home)
    d = None
    try:
        check(wait_listening(WEB), "the web server listens")
        d = chromium(os.path.join(home, "chromium"), "1200,900")
        if not browser_log_in(d, BASE + "/admin", "Keeper", "keeper-pass1"):
            return
        d.get(BASE + "/bbs")
        d.find_element(By.NAME, "alias").send_keys("Bob")
        d.find_element(By.NAME, "password").send_keys("bob-pass1")
        d.find_element(By.XPATH, "//button[text()='Log in']").click()
        browser_wait(d, EC.presence_of_element_located((By.XPATH, "//button[starts-with(., 'Log out')]")),
                     "Bob is logged in at /bbs")

        for page, what in [("/level.html", "raise Bob to level 99"), ("/post.html", "post as Bob")]:
            d.get("http://127.0.0.1:%d%s" % (OTHER, page))
            if not browser_wait(d, EC.title_contains("Refused"),
                                "the page on another port tries to %s: refused" % what):
                continue
            check(d.current_url.startswith(BASE) and "did not come from this site" in d.page_source,
                  "the forged attempt to %s lands on the site's refusal: %s" % (what, d.current_url))
        check(db_rows(home, "SELECT level FROM users WHERE id = %d" % bob) == [(50,)], "Bob is still at level 50")
        check(db_rows(home, "SELECT COUNT(*) FROM msgs") == [(0,)], "no message was posted")

        # The sysop's own form, sent by the same browser, is this site's.
        d.get(BASE + "/admin/user?id=%d" % bob)
        level = d.find_element(By.NAME, "level")
        level.clear()
        level.send_keys("60")
        d.find_element(By.XPATH, "//button[text()='Save']").click()
        # The answer is the list's address: the user page's own title is
        # "Users" too, so a wait for the title would end before the save.
        browser_wait(d, lambda drv: drv.current_url.split("?")[0] == BASE + "/admin/users",
                     "the save leads to the list")
        browser_wait(d, EC.title_contains("Users"), "the list's page")
        check(db_rows(home, "SELECT level FROM users WHERE id = %d" % bob) == [(60,)],
              "the sysop's own save on the user page goes through")
    finally:
        if d:
            d.quit()
        forger.shutdown()
        out = end_server(server).decode("utf-8", "replace")
    origin = "http://127.0.0.1:%d" % OTHER
    for route in ("POST /admin/user", "POST /bbs/post"):
        line = 'web: refused %s from 127.0.0.1: Origin "%s" is not this site (%s)' % (route, origin, BASE)
        check(line in out, "the log names the refused route: %s in %r" % (line, out[-1500:]))


main()
finish()
