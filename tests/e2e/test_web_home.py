#!/usr/bin/env python3
"""The public home page against `kestrove run` with a caller on Debian's
telnet client: the caller is listed under Who's online with what the node
table says, a caller still at the login prompt shows as "(logging on)", and
the newest public messages are shown as text (a hostile subject escaped, a
private message and one of a staff area left out). The page is read with
curl (its text taken with python's HTML parser) and in Debian's chromium.
Usage: test_web_home.py KESTROVE_EXE"""

import html.parser
import os
import sqlite3
import subprocess

from e2e_common import (add_user, bbs_folder, check, CHROMIUM, chromium, expect_answering, finish, free_port, require,
                        SELENIUM, start_server, stop_server, telnet_utf8, wait_listening, wait_listening_line)

require(*CHROMIUM, "curl", "telnet", modules=SELENIUM)

TELNET, WEB = free_port(), free_port()
FOLDER = bbs_folder("kestrove-e2e-web-home-",
                    '[bbs]\nname = "Harbour"\nhostname = "bbs.example"\nlogon = []\n'
                    '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = "127.0.0.1:%d"\nftp = "0.0.0.0:21"\n'
                    % (TELNET, WEB))
with open(os.path.join(FOLDER, "areas.toml"), "w") as f:
    f.write('[[group]]\nname = "Local"\n[[group.area]]\ncode = "GENERAL"\nname = "General <Talk>"\n'
            '[[group]]\nname = "Staff"\nlevel = 90\n[[group.area]]\ncode = "STAFF"\nname = "Staff"\n')


class Text(html.parser.HTMLParser):
    """The page's text, one table row or paragraph a line."""

    def __init__(self):
        super().__init__()
        self.lines = [""]

    def handle_starttag(self, tag, attrs):
        if tag in ("tr", "p", "h2"):
            self.lines.append("")
        elif tag == "td" and self.lines[-1]:
            self.lines[-1] += " | "

    def handle_data(self, data):
        self.lines[-1] += data


def page_text():
    body = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/" % WEB], capture_output=True, timeout=60).stdout
    t = Text()
    t.feed(body.decode("utf-8"))
    return body, [l.strip() for l in t.lines if l.strip()]


def in_chromium():
    """The same page in Debian's chromium: the hostile subject is a cell's
    text and runs nothing."""
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By

    driver = chromium(os.path.join(FOLDER, "chromium"))
    try:
        driver.set_page_load_timeout(60)
        driver.get("http://127.0.0.1:%d/" % WEB)
        check(driver.title == "Welcome - Harbour", "chromium's title: %r" % driver.title)
        cells = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                 for tr in driver.find_elements(By.TAG_NAME, "tr")]
        check(any(c[:2] == ["1", "Alice"] for c in cells), "chromium lists Alice: %r" % cells)
        check(any(c[:4] == ["General <Talk>", "Mallory", "All", "<script>alert(1)</script> & more"] for c in cells),
              "chromium shows the subject as text: %r" % cells)
        check(not driver.find_elements(By.CSS_SELECTOR, "main script"), "no script element in the page")
        try:
            driver.switch_to.alert
            check(False, "the subject opened an alert")
        except NoAlertPresentException:
            pass
    finally:
        driver.quit()


add_user(FOLDER, "Alice")
con = sqlite3.connect(os.path.join(FOLDER, "data", "kestrove.db"))
rows = [("GENERAL", 1, "Mallory", "All", "<script>alert(1)</script> & more", 1700000000, 0),
        ("GENERAL", 2, "Alice", "Bob", "a private word", 1700000100, 1),
        ("STAFF", 1, "Sysop", "All", "staff only", 1700000200, 0)]
con.executemany("INSERT INTO msgs (area, num, from_name, to_name, subject, date, body, private) "
                "VALUES (?, ?, ?, ?, ?, ?, '', ?)", [r[:6] + (r[6],) for r in rows])
con.commit()
con.close()

server = start_server(FOLDER)
alice = waiting = None
try:
    wait_listening_line(server)
    check(wait_listening(WEB), "the web server listens")
    alice = telnet_utf8(TELNET)
    expect_answering(alice, rb"Login: ", "the login prompt")
    alice.send(b"Alice\r")
    expect_answering(alice, rb"Password: ", "the password prompt")
    alice.send(b"secret99\r")
    for _ in range(10):
        got = expect_answering(alice, rb"Main menu|Hit a key\]|new messages\? |to the wall\? ", "Alice at the main menu")
        if got is None:
            break
        if alice.after.endswith(b"Hit a key]"):
            alice.send(b" ")
        elif alice.after.endswith(b"? "):
            alice.send(b"n")
        else:
            break
    waiting = telnet_utf8(TELNET)
    expect_answering(waiting, rb"Login: ", "a second caller at the login prompt")

    body, lines = page_text()
    check("Telnet: bbs.example:%d" % TELNET in lines, "the telnet line: %r" % lines[:6])
    check("FTP (file areas): ftp://bbs.example/ with your BBS name and password" in lines, "the FTP line")
    check(any(l.startswith("1 | Alice | ") and l.endswith(" | Telnet") for l in lines),
          "Alice is listed on node 1: %r" % lines)
    check(any(l.startswith("2 | (logging on) | ") for l in lines), "the second caller is logging on: %r" % lines)
    check(any(l.startswith("General <Talk> | Mallory | All | <script>alert(1)</script> & more | ") for l in lines),
          "the hostile subject is shown as text: %r" % lines)
    check(b"<script>" not in body, "no script element reaches the page")
    check(not any("a private word" in l or "staff only" in l for l in lines), "private and staff messages stay out")
    in_chromium()
finally:
    for c in (alice, waiting):
        if c is not None:
            c.close(force=True)
    stop_server(server)
finish()
