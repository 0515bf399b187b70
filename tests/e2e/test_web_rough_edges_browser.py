#!/usr/bin/env python3
"""What a new sysop and a member meet on the first evening, in Debian's
headless chromium (1280 x 900) against `kestrove run`: the site's error
pages (404, "Not done", the 403 "Refused") keep a logged-in member's menu;
a download link opened from a bookmark is refused with a way on from the
site's own page, which then downloads; a good save in the user editor goes
back to the list with a "Saved" line; the message-area list's number
headings line up with their figures; the screen editor shows an 80-column
screen whole at its default zoom, and on a .msg screen its buttons name
that kind.
Usage: test_web_rough_edges_browser.py KESTROVE_EXE"""

import os
import sqlite3
import time

from e2e_common import (add_user, bbs_folder, browser_log_in, browser_wait, check, CHROMIUM, chromium, db_rows,
                        end_server, env, finish, free_port, require, SELENIUM, start_server, wait_js,
                        wait_listening)

require(*CHROMIUM, modules=SELENIUM)

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

WEB = free_port()
BASE = "http://127.0.0.1:%d" % WEB
AREAS = '[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n'


def member_menu(d):
    return bool(d.find_elements(By.XPATH, "//nav//button[starts-with(., 'Log out Bob')]"))


def main():
    home = bbs_folder("kestrove-e2e-rough-",
                      '[bbs]\nname = "Lantern"\nlogon = []\n'
                      '[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % WEB)
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write(AREAS)
    os.makedirs(os.path.join(home, "files", "main"), exist_ok=True)
    with open(os.path.join(home, "files", "main", "hello.txt"), "wb") as f:
        f.write(b"hello from the files area\n")
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write('[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\n')
    os.makedirs(os.path.join(home, "screens"), exist_ok=True)
    with open(os.path.join(home, "screens", "note.msg"), "wb") as f:
        f.write(b"\x01h\x01yA note\r\n")
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", password="keeper-pass1", environ=quiet)
    add_user(home, "Bob", level="50", password="bob-pass1", environ=quiet)
    con = sqlite3.connect(os.path.join(home, "data", "kestrove.db"))
    with con:
        con.execute("INSERT INTO files (area, name, size, description, uploader, date) "
                    "VALUES ('MAIN', 'hello.txt', 26, 'greeting', 'Keeper', 1700000000)")
    con.close()
    bob = db_rows(home, "SELECT id FROM users WHERE alias = 'Bob'")[0][0]
    downloads = os.path.join(home, "downloads")
    os.makedirs(downloads)

    server = start_server(home, quiet, cwd=home)
    d = None
    try:
        check(wait_listening(WEB), "the web server listens")
        d = chromium(os.path.join(home, "chromium"), "1280,900")
        try:
            d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        except Exception:  # an older chromium knows only the page's form
            d.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})

        # The member's side.
        d.get(BASE + "/bbs")
        d.find_element(By.NAME, "alias").send_keys("Bob")
        d.find_element(By.NAME, "password").send_keys("bob-pass1")
        d.find_element(By.XPATH, "//button[text()='Log in']").click()
        browser_wait(d, EC.presence_of_element_located((By.XPATH, "//button[starts-with(., 'Log out')]")),
                     "Bob is logged in at /bbs")
        for path, title in [("/bbs/nowhere", "Not found"), ("/bbs/read?a=GENERAL", "Not done")]:
            d.get(BASE + path)
            check(title in d.title and member_menu(d),
                  "%s (%s) keeps the member's menu: %r" % (path, title, d.title))

        # A bookmarked download: no Referer, so refused; the refusal offers
        # the download from this site's own page, and that one goes through.
        d.get(BASE + "/bbs/files/get?a=MAIN&f=hello.txt")
        check("Refused" in d.title and member_menu(d), "the bookmarked download is refused in the member's frame: %r"
              % d.title)
        go = d.find_elements(By.XPATH, "//main//form[@method='get']//button[text()='Go on']")
        check(go, "the refusal offers a way on: %r" % d.page_source[-800:])
        if go:
            go[0].click()
            target = os.path.join(downloads, "hello.txt")
            end = time.monotonic() + 30
            while not os.path.exists(target) and time.monotonic() < end:
                time.sleep(0.1)
            check(os.path.exists(target) and open(target, "rb").read() == b"hello from the files area\n",
                  "the way on downloads the file: %r" % os.listdir(downloads))

        # The message areas: each number heading's right edge is its
        # figures' right edge.
        d.get(BASE + "/bbs/msgs")
        edges = d.execute_script(
            "const t = document.querySelector('main table'); const out = [];"
            "for (let i = 1; i < 3; i++) { const h = t.rows[0].cells[i].getBoundingClientRect();"
            "  const c = t.rows[1].cells[i]; const r = document.createRange(); r.selectNodeContents(c);"
            "  const h2 = document.createRange(); h2.selectNodeContents(t.rows[0].cells[i]);"
            "  out.push([h2.getBoundingClientRect().right, r.getBoundingClientRect().right]); } return out;")
        for (head, figure), name in zip(edges, ("Messages", "New")):
            check(abs(head - figure) <= 1, "the %s heading ends where its figures end: %.1f vs %.1f" %
                  (name, head, figure))

        # The sysop's side.
        if not browser_log_in(d, BASE + "/admin", "Keeper", "keeper-pass1"):
            return
        d.get(BASE + "/admin/user?id=%d" % bob)
        location = d.find_element(By.NAME, "location")
        location.clear()
        location.send_keys("Launceston, Tasmania")
        d.find_element(By.XPATH, "//button[text()='Save']").click()
        # The user page's own title is "Users" too: the answer is the list's
        # address (a wait for the old form to go can fail mid-navigation).
        browser_wait(d, lambda drv: drv.current_url.split("?")[0] == BASE + "/admin/users",
                     "the save leads to the list")
        browser_wait(d, EC.title_contains("Users"), "the list's page")
        check(d.current_url.split("?")[0] == BASE + "/admin/users", "the save goes back to the list: %s" %
              d.current_url)
        ok = d.find_elements(By.CSS_SELECTOR, "main p.ok")
        check(ok and "Saved" in ok[0].text and "Bob" in ok[0].text, "the list says the save was made: %r" %
              [p.text for p in ok])

        # The screen editor at 1280 pixels: an 80-column screen whole.
        d.get(BASE + "/admin/screens/edit")
        wait_js(d, "return window.ksEditor && document.getElementById('cv').width > 0", "the editor is ready")
        fit = d.execute_script("const w = document.getElementById('wrap'); const c = document.getElementById('cv');"
                               "return [w.scrollWidth <= w.clientWidth, c.getBoundingClientRect().width,"
                               " w.clientWidth, document.getElementById('zoom').value];")
        check(fit[0], "the 80 columns fit beside the side panel: canvas %.0f px in %d px (zoom %s)" %
              (fit[1], fit[2], fit[3]))
        check(fit[1] >= 640, "the screen is at least its own size: %.0f px" % fit[1])
        d.get(BASE + "/admin/screens/edit?dir=mine&name=note.msg")
        wait_js(d, "return window.ksEditor && document.getElementById('name').value === 'note.msg'",
                "the .msg screen is open")
        labels = d.execute_script("return [document.getElementById('download').textContent,"
                                  " document.getElementById('import').parentElement.firstChild.textContent];")
        check(labels == ["Download .msg", "Import .msg"], "the buttons name the screen's kind: %r" % labels)
        d.get(BASE + "/admin/screens/edit?dir=mine&name=menu/new.ans")
        wait_js(d, "return window.ksEditor && document.getElementById('name').value === 'menu/new.ans'",
                "a new .ans screen is open")
        labels = d.execute_script("return [document.getElementById('download').textContent,"
                                  " document.getElementById('import').parentElement.firstChild.textContent];")
        check(labels == ["Download .ans", "Import .ans"], "an .ans screen keeps its labels: %r" % labels)
    finally:
        if d:
            d.quit()
        end_server(server)


main()
finish()
