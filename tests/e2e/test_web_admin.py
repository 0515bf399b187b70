#!/usr/bin/env python3
"""The sysop pages in Debian's chromium (driven by selenium) against
`kestrove run`, with Debian's telnet client as the caller: the sysop log-in
(a wrong password answered after two seconds), the caller on the Nodes page
and Hang up ending the call, a screen uploaded through the file input shown
to the next caller, Reload with a broken kestrove.toml logging its reason
while the site serves on, and a hostile name staying text.
Usage: test_web_admin.py KESTROVE_EXE"""

import os
import shutil
import time

import pexpect

import e2e_common
from e2e_common import (activity_log, add_user, bbs_folder, browser_wait, check, CHROMIUM, chromium, db_rows,
                        end_server, env, finish, free_port, require, SELENIUM, start_server, wait_activity,
                        wait_listening)

require(*CHROMIUM, "telnet", modules=SELENIUM)

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

TPORT, WPORT = free_port(), free_port()
BASE = "http://127.0.0.1:%d" % WPORT
GOOD_TOML = ('[bbs]\nname = "Admin Test"\n'
             '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = "127.0.0.1:%d"\n' % (TPORT, WPORT))
FOLDER = bbs_folder("kestrove-e2e-webadmin-", GOOD_TOML)


def browser(profile):
    return chromium(profile, "1200,900")


def caller():
    """A telnet caller with its terminal probes answered; waits for nothing."""
    c = pexpect.spawn("telnet", ["127.0.0.1", str(TPORT)], encoding="latin-1", timeout=30)
    c.expect_exact("\x1b[6n")
    c.send("\x1b[24;80R")
    c.expect_exact("\xef\xbb\xbf\x1b[6n")
    c.send("\x1b[24;4R")
    return c


def submit_login(d, name, password):
    d.find_element(By.NAME, "alias").send_keys(name)
    d.find_element(By.NAME, "password").send_keys(password)
    d.find_element(By.XPATH, "//button[text()='Log in']").click()


def main():
    add_user(FOLDER, "Sysop", "99", "sysop-pass1")
    add_user(FOLDER, "Bob", "50", "bob-pass1")
    bob_id = db_rows(FOLDER, "SELECT id FROM users WHERE alias = 'Bob'")[0][0]
    server = start_server(FOLDER, env(("KESTROVE_LOG",), NO_COLOR="1"))
    profile = e2e_common.temp_folder("kestrove-e2e-chromium-")
    d = None
    try:
        check(wait_listening(TPORT) and wait_listening(WPORT), "the telnet and web listeners")
        d = browser(profile)

        # The log-in page at /admin; a wrong password waits two seconds.
        d.get(BASE + "/admin")
        check(d.title.startswith("Sysop log in"), "the log-in page at /admin: %r" % d.title)
        start = time.monotonic()
        submit_login(d, "Sysop", "wrong-pass")
        browser_wait(d, EC.text_to_be_present_in_element((By.CSS_SELECTOR, "p.bad"), "That didn't work."),
                     "the wrong password's answer")
        check(time.monotonic() - start >= 2.0, "the wrong password is answered after 2 s")
        submit_login(d, "Sysop", "sysop-pass1")
        browser_wait(d, EC.title_contains("Nodes"), "the Nodes page after the log-in")

        # A caller at the log-in prompt shows on Nodes; Hang up ends the call.
        c = caller()
        c.expect_exact("Login: ")
        d.get(BASE + "/admin")
        rows = d.find_elements(By.XPATH, "//section[h2='Nodes']//tr[td]")
        check(len(rows) == 1 and "logging on" in rows[0].text and "Telnet" in rows[0].text,
              "the caller on Nodes: %r" % [r.text for r in rows])
        if rows:
            d.execute_script("window.confirm = () => true")  # Hang up asks first
            rows[0].find_element(By.XPATH, ".//button[text()='Hang up']").click()
            browser_wait(d, EC.title_contains("Nodes"), "back on Nodes after Hang up")
        i = c.expect_exact(["The sysop has ended your call.", pexpect.EOF, pexpect.TIMEOUT])
        check(i == 0, "the caller is told: %r" % c.before[-200:])
        i = c.expect([pexpect.EOF, pexpect.TIMEOUT])
        check(i == 0, "the call ends")

        # A screen uploaded with the file input reaches the next caller.
        art = os.path.join(profile, "welcome-art.ans")
        with open(art, "wb") as f:
            f.write(b"\x1b[1;33mUPLOADED BY THE SYSOP\x1b[0m\r\n")
        d.get(BASE + "/admin/screens")
        d.find_element(By.NAME, "file").send_keys(art)
        d.find_element(By.NAME, "name").send_keys("answer.ans")
        d.find_element(By.XPATH, "//button[text()='Upload']").click()
        browser_wait(d, EC.presence_of_element_located((By.LINK_TEXT, "answer.ans")), "answer.ans under Your screens")
        check("web: screen answer.ans uploaded" in activity_log(FOLDER), "the upload's log line")
        c = caller()
        i = c.expect_exact(["UPLOADED BY THE SYSOP", "Login: ", pexpect.TIMEOUT])
        check(i == 0, "the new caller sees the uploaded screen: %r" % c.before[-200:])
        c.close(force=True)

        # Reload with a broken settings file: the reason goes to the log and
        # the site serves on with the settings it had.
        with open(os.path.join(FOLDER, "kestrove.toml"), "w") as f:
            f.write(GOOD_TOML + '[security]\nmax_login_failures = "many"\n')
        d.get(BASE + "/admin")
        d.find_element(By.XPATH, "//button[text()='Reload settings']").click()
        browser_wait(d, EC.title_contains("Log"), "the log after Reload")
        first = d.find_element(By.XPATH, "//section[h2='Log']//tr[td]").text
        check("web: settings not reloaded: " in first and "kestrove.toml" in first,
              "the reload's failure and its reason: %r" % first)
        d.get(BASE + "/admin/doors")
        check(d.title.startswith("Doors - Admin Test"), "the site serves on: %r" % d.title)
        with open(os.path.join(FOLDER, "kestrove.toml"), "w") as f:
            f.write(GOOD_TOML.replace("Admin Test", "Admin Again"))
        d.get(BASE + "/admin")
        d.find_element(By.XPATH, "//button[text()='Reload settings']").click()
        browser_wait(d, EC.title_contains("Admin Again"), "a good reload takes the new name")

        # A hostile name stays text: in the editor, the list and the heading.
        hostile = '<img src=x onerror="document.title=\'owned\'">&amp;'
        d.get(BASE + "/admin/user?id=%d" % bob_id)
        field = d.find_element(By.ID, "alias")
        field.clear()
        field.send_keys(hostile)
        d.find_element(By.XPATH, "//button[text()='Save']").click()
        # The editor's title is "Users" too: wait for the list itself.
        browser_wait(d, EC.presence_of_element_located((By.XPATH, "//section[h2='Users']//tr/td")),
                     "back on the users list")
        cells = [td.text for td in d.find_elements(By.XPATH, "//section[h2='Users']//tr/td[2]")]
        check(hostile in cells, "the name shows as typed: %r" % cells)
        check(not d.find_elements(By.XPATH, "//section[h2='Users']//img"), "no image element was made")
        check(db_rows(FOLDER, "SELECT alias FROM users WHERE id = %d" % bob_id)[0][0] == hostile,
              "the name is stored as typed")
        d.get(BASE + "/admin/user?id=%d" % bob_id)
        check(d.find_element(By.ID, "alias").get_attribute("value") == hostile, "the editor's field holds it")
        check(d.find_element(By.TAG_NAME, "h2").text == "User #%d %s" % (bob_id, hostile), "the heading holds it")
        check("owned" not in d.title, "no script ran")
        check(("web: user #%d %s changed" % (bob_id, hostile)) in wait_activity(
            FOLDER, "web: user #%d %s changed" % (bob_id, hostile)), "the save's log line")
    finally:
        if d is not None:
            d.quit()
        end_server(server)
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(FOLDER, ignore_errors=True)
    finish()


main()
