#!/usr/bin/env python3
"""The sysop's web message, bulk-mail and menu pages against `kestrove run`
with Debian's telnet client as callers: Alice posts at the terminal, the
sysop finds the post with the web search and moves it to another area;
bulk mail to LEVEL 50 sent from Debian's chromium reaches Bob's mailbox at
the terminal (the page's count asks once after typing stops, and the Send
and Remove questions show their texts; declining sends nothing); a menu
built and made main on the web is the next caller's menu.
Usage: test_web_msgadmin.py KESTROVE_EXE"""

import os
import re
import shutil

import pexpect

import e2e_common
from e2e_common import (activity_log, add_user, bbs_folder, browser_log_in, browser_wait, check, CHROMIUM, chromium,
                        db_rows, end_server, env, finish, free_port, require, SELENIUM, start_server, SysopSite,
                        telnet_cp437, wait_listening)

require(*CHROMIUM, "telnet", modules=SELENIUM)

AREAS = ('[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n\n'
         '[[group.area]]\ncode = "HARBOUR"\nname = "Harbour talk"\n')

# Counts the page's count requests from the first script on.
FETCH_RECORDER = r"""
(() => {
  const real = window.fetch.bind(window);
  window.__counts = [];
  window.fetch = (url, opts) => {
    if (String(url).includes("/admin/bulkmail/count")) window.__counts.push(String(url));
    return real(url, opts);
  };
})();
"""


def plain(text):
    """A pattern for text as shown in colour."""
    return "".join(re.escape(ch) + r"(?:\x1b\[[0-9;]*m)*" for ch in text)


def log_on(port, name, until):
    """A telnet caller through the log-on steps, up to the text `until`."""
    c = telnet_cp437(port)
    c.sendline(name)
    c.expect_exact("Password: ")
    c.sendline("secret99")
    while True:
        i = c.expect_exact(["Add a oneliner to the wall? ", "[Hit a key]", "Search all groups for new messages",
                            "Read your unread mail now? ", until], timeout=30)
        if i == 4:
            return c
        c.send(["n", " ", "n", "n"][i])


def post_at_terminal(port):
    c = log_on(port, "alice", "Main ")
    c.send("p")
    c.expect(plain("Posting in General"))
    c.expect(plain("To: All"))
    c.sendline("")
    c.expect_exact("Subject: ")
    c.sendline("Lantern tonight")
    c.expect(plain("/? help"))
    c.sendline("The harbour lantern is lit at nine.")
    c.sendline("/s")
    c.expect(plain("Posted in General as message 1."))
    c.close(force=True)


def browser(profile):
    d = chromium(profile, "1200,900")
    d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FETCH_RECORDER})
    d.set_page_load_timeout(60)
    return d


def bulk_mail_in_browser(home, base):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait

    profile = e2e_common.temp_folder("kestrove-e2e-chromium-")
    d = browser(profile)
    try:
        if not browser_log_in(d, base + "/admin/bulkmail", "Keeper", "keeper-pass1"):
            return
        d.get(base + "/admin/bulkmail")
        count = d.find_element(By.ID, "count")
        # The load's own check, then typing: every key in one task, so no
        # timer can run between them; the count must ask once, after them.
        WebDriverWait(d, 30).until(lambda _: len(d.execute_script("return window.__counts")) == 1)
        d.execute_script("""
          const f = document.getElementById("ars");
          for (const ch of "LEVEL 50") { f.value += ch; f.dispatchEvent(new Event("input")); }""")
        WebDriverWait(d, 30).until(lambda _: count.text == "This matches 2 users.")
        urls = d.execute_script("return window.__counts")
        check(len(urls) == 2 and urls[1].endswith("/admin/bulkmail/count?ars=LEVEL%2050"),
              "one count request after typing stopped: %r" % urls)
        d.execute_script("""
          const f = document.getElementById("ars");
          f.value = "LEVEL ("; f.dispatchEvent(new Event("input"));""")
        WebDriverWait(d, 30).until(lambda _: count.get_attribute("class") == "bad")
        check(count.text.startswith("That access string doesn't work: "), "a bad string: %r" % count.text)
        ars = d.find_element(By.ID, "ars")
        ars.clear()
        ars.send_keys("LEVEL 50")
        WebDriverWait(d, 30).until(lambda _: count.text == "This matches 2 users.")
        d.find_element(By.NAME, "subject").send_keys("Harbour news")
        d.find_element(By.NAME, "body").send_keys("The lantern is lit at nine.")
        before = db_rows(home, "SELECT COUNT(*) FROM msgs WHERE area = 'MAIL'")[0][0]
        d.find_element(By.XPATH, "//button[text()='Send']").click()
        alert = WebDriverWait(d, 10).until(EC.alert_is_present())
        check(alert.text == "This matches 2 users. Send?", "the Send question: %r" % alert.text)
        alert.dismiss()
        d.find_element(By.TAG_NAME, "h2")  # still the page
        check(db_rows(home, "SELECT COUNT(*) FROM msgs WHERE area = 'MAIL'")[0][0] == before,
              "declining the Send question sends nothing")
        d.find_element(By.XPATH, "//button[text()='Send']").click()
        WebDriverWait(d, 10).until(EC.alert_is_present()).accept()
        browser_wait(d, EC.text_to_be_present_in_element((By.CSS_SELECTOR, "p.ok"), "Sent to 2 users."),
                     "the bulk mail is sent")

        # The Remove question on the menus page names the menu; declining
        # keeps the file as it is.
        menus = os.path.join(home, "menus", "menus.toml")
        with open(menus, "rb") as f:
            kept = f.read()
        d.get(base + "/admin/menus")
        d.find_element(By.XPATH, "//tr[td/a[text()='harbour']]//button[text()='Remove']").click()
        alert = WebDriverWait(d, 10).until(EC.alert_is_present())
        check(alert.text == "Remove menu harbour?", "the Remove question: %r" % alert.text)
        alert.dismiss()
        d.find_element(By.TAG_NAME, "h2")
        with open(menus, "rb") as f:
            check(f.read() == kept, "declining the Remove question leaves menus.toml")
    finally:
        d.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    tport, wport = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-webmsgadmin-",
                      '[bbs]\nname = "Harbour Light"\nsysop = "Keeper"\ndefault_editor = "line"\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = "127.0.0.1:%d"\n'
                      % (tport, wport))
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write(AREAS)
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", password="keeper-pass1", environ=quiet)
    for name, level in (("Alice", "50"), ("Bob", "50"), ("Cy", "20")):
        add_user(home, name, level=level, environ=quiet)

    server = start_server(home, quiet, cwd=home)
    try:
        check(wait_listening(tport) and wait_listening(wport), "listening")
        post_at_terminal(tport)

        site = SysopSite("http://127.0.0.1:%d" % wport, "Keeper", "keeper-pass1")
        page = site.get("/admin/messages/search?q=lantern")
        check("<p class=\"muted\">1 found.</p>" in page, "the search finds the post")
        m = re.search(r'<a href="/admin/messages/view\?id=(\d+)">Lantern tonight</a>', page)
        check(m is not None, "the post's link")
        if m is None:
            return
        _, page = site.post("/admin/messages/move", {"id": m.group(1), "to": "harbour"})
        check("Moved to HARBOUR as message 1." in page, "the move's note")
        rows = db_rows(home, "SELECT area, num, from_name FROM msgs WHERE subject = 'Lantern tonight'")
        check(rows == [("HARBOUR", 1, "Alice")], "the post is in HARBOUR: %r" % rows)
        check("web: Keeper moved message 1 from GENERAL to HARBOUR" in activity_log(home), "the move's log line")

        # A menu of our own, built on the web and made main.
        url, _ = site.post("/admin/menus/op", {"op": "add", "code": "harbour", "title": "Harbour Main"})
        check(url.endswith("/admin/menus/edit?code=harbour"), "add goes to the edit page: %r" % url)
        url, _ = site.post("/admin/menus/save", {"code": "harbour", "title": "Harbour Main", "hotkeys": "1",
                                                 "items": "0", "key_new": "E", "desc_new": "Read your mail",
                                                 "action_new": "email", "op": "add"})
        check(url.endswith("/admin/menus/edit?code=harbour&saved=1"), "the item is saved: %r" % url)
        url, _ = site.post("/admin/menus/save", {"code": "harbour", "title": "Harbour Main", "hotkeys": "1",
                                                 "items": "1", "key_0": "E", "desc_0": "Read your mail",
                                                 "action_0": "email", "key_new": "O", "desc_new": "Log off",
                                                 "action_new": "logoff", "op": "add"})
        check(url.endswith("saved=1"), "the second item is saved: %r" % url)
        _, page = site.post("/admin/menus/op", {"op": "main", "code": "harbour"})
        check("harbour is now the main menu." in page, "the main menu's note")
        backups = os.listdir(os.path.join(home, "data", "config-backup"))
        check(any(n.startswith("kestrove.toml.") for n in backups), "a dated copy of kestrove.toml: %r" % backups)

        bulk_mail_in_browser(home, "http://127.0.0.1:%d" % wport)
        rows = db_rows(home, "SELECT to_name FROM msgs WHERE area = 'MAIL' AND subject = 'Harbour news' ORDER BY id")
        check(rows == [("Alice",), ("Bob",)], "one mail each to LEVEL 50: %r" % rows)

        # Bob's call: the menu made main is his menu, and the mail is there.
        c = log_on(tport, "bob", "Harbour Main")
        c.expect_exact("Read your mail")
        c.send("e")
        c.expect(plain("(1 unread)"))
        c.close(force=True)
        check(any(t.startswith("Keeper sent bulk mail \"Harbour news\" to 2 users meeting LEVEL 50")
                  for t in activity_log(home)), "the bulk mail's log line")
    except pexpect.ExceptionPexpect as e:
        check(False, "a caller: %s" % e)
    finally:
        end_server(server)


if __name__ == "__main__":
    main()
    finish()
