#!/usr/bin/env python3
"""Signing up on the member site against `kestrove run`: Debian's chromium
(driven by selenium) follows the log-in page's link, is refused a wrong
new-user password with its entries kept, signs up with the sysop's
questions answered, lands on /bbs logged in, and sends mail (netmail is
refused: no FidoNet network is set up);
the sysop's inbox holds the notice with the answers; the same account logs
on over Debian's telnet client; and two sign-ups of one name sent at once
make one account.
Usage: test_web_signup.py KESTROVE_EXE"""

import os
import shutil
import threading
import urllib.error
import urllib.parse
import urllib.request

from e2e_common import (add_user, bbs_folder, browser_wait, check, CHROMIUM, chromium, db_rows, end_server, finish,
                        free_port, log_off, pass_logon_steps, require, SELENIUM, start_server, telnet_cp437,
                        wait_activity, wait_listening)

require(*CHROMIUM, "telnet", modules=SELENIUM)

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

TELNET, WEB = free_port(), free_port()
FOLDER = bbs_folder(
    "kestrove-e2e-web-signup-",
    '[bbs]\nname = "Harbour"\nsysop = "Sysop"\nnew_user_password = "Door Key"\nask_email = true\n'
    '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = "127.0.0.1:%d"\n'
    '[[newuser_question]]\nprompt = "Are you over 18?"\nkind = "yesno"\nrequired = true\n'
    '[[newuser_question]]\nprompt = "Favourite colour"\nkind = "choice"\nchoices = ["Red", "Green"]\n'
    'required = true\n'
    '[[newuser_question]]\nprompt = "How did you find us?"\nmax_len = 40\n' % (TELNET, WEB))
BASE = "http://127.0.0.1:%d" % WEB
NAME = "Web Newcomer"


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def post_signup(fields):
    """The status and body of a sign-up POST, the redirect not followed."""
    opener = urllib.request.build_opener(NoRedirect)
    data = urllib.parse.urlencode(fields).encode()
    try:
        req = urllib.request.Request(BASE + "/bbs/signup", data=data, headers={"Origin": BASE})
        with opener.open(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def browser():
    d = chromium(os.path.join(FOLDER, "chromium"))
    d.set_page_load_timeout(60)
    return d


def fill(driver, name, text):
    box = driver.find_element(By.NAME, name)
    box.clear()
    box.send_keys(text)


def in_chromium():
    driver = browser()
    try:
        driver.get(BASE + "/bbs")
        driver.find_element(By.LINK_TEXT, "Sign up").click()
        check(driver.title == "Sign up - Harbour", "the sign-up page: %r" % driver.title)
        check([e.get_attribute("name") for e in driver.find_elements(By.CSS_SELECTOR, "form.stack [name]")] ==
              ["nup", "alias", "password", "password2", "real_name", "location", "email", "q1", "q2", "q3"],
              "the form's fields in order")

        def sign_up(nup):
            fill(driver, "nup", nup)
            fill(driver, "alias", NAME)
            fill(driver, "password", "harbour-pw")
            fill(driver, "password2", "harbour-pw")
            fill(driver, "real_name", "Nina Newcomer")
            fill(driver, "location", "Bristol")
            fill(driver, "email", "nina@example.org")
            Select(driver.find_element(By.NAME, "q1")).select_by_visible_text("Yes")
            Select(driver.find_element(By.NAME, "q2")).select_by_visible_text("Green")
            fill(driver, "q3", "A friend <told me>")
            driver.find_element(By.XPATH, "//button[text()='Sign up']").click()

        sign_up("door key")
        browser_wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "p.bad"), "the refused sign-up's reason")
        check(driver.find_element(By.CSS_SELECTOR, "p.bad").text ==
              "That is not the new user password. Ask the sysop for it.", "a wrong new-user password is refused")
        check(driver.find_element(By.NAME, "alias").get_attribute("value") == NAME and
              driver.find_element(By.NAME, "password").get_attribute("value") == "" and
              Select(driver.find_element(By.NAME, "q2")).first_selected_option.text == "Green",
              "the refused form keeps the entries but the passwords")

        sign_up("Door Key")
        browser_wait(driver, lambda d: d.current_url == BASE + "/bbs", "the sign-up leads to /bbs")
        check(driver.find_element(By.TAG_NAME, "h2").text == "Hello, " + NAME, "logged in at /bbs")

        # This BBS has no FidoNet network: the netmail is refused, the form
        # comes back as typed and nothing is stored.
        for to, subject, css, note in (("Friend", "Hello from the web", "p.note", "Mail sent."),
                                       ("Joe Smith@2:250/1", "Hello over the net", "p.bad",
                                        "This BBS has no FidoNet network set up; netmail can't be sent.")):
            driver.get(BASE + "/bbs/mail/send")
            fill(driver, "to", to)
            fill(driver, "subject", subject)
            fill(driver, "body", "Written in chromium.")
            driver.find_element(By.XPATH, "//form[@action='/bbs/mail/send']//button").click()
            browser_wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, css), "the mail's answer: %s" % note)
            check(driver.find_element(By.CSS_SELECTOR, css).text == note, "the mail's note: %s" % note)
        check(driver.find_element(By.NAME, "to").get_attribute("value") == "Joe Smith@2:250/1" and
              driver.find_element(By.NAME, "subject").get_attribute("value") == "Hello over the net",
              "the refused netmail's form keeps what was typed")
    finally:
        driver.quit()


def by_telnet():
    c = telnet_cp437(TELNET)
    c.sendline(NAME.lower())
    c.expect_exact("Password: ")
    c.sendline("harbour-pw")
    c.expect_exact("Logging on to Harbour as %s ..." % NAME)
    pass_logon_steps(c)
    c.expect_exact("Search all groups for new messages")
    c.send("n")
    c.expect_exact("Main")
    log_off(c)
    c.expect_exact("Thank you for calling Harbour.")


def twins():
    """Two sign-ups of one name at the same moment."""
    start = threading.Barrier(2)
    got = [None, None]

    def one(i):
        fields = {"nup": "Door Key", "alias": "Twin", "password": "twin-pw-%d" % i,
                  "password2": "twin-pw-%d" % i, "q1": "y", "q2": "red"}
        start.wait()
        got[i] = post_signup(fields)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    statuses = sorted(g[0] for g in got if g)
    check(statuses == [200, 303], "one sign-up wins: %r" % statuses)
    loser = [g for g in got if g and g[0] == 200]
    check(bool(loser) and "Someone already uses that name." in loser[0][1], "the other is told the name is taken")
    rows = db_rows(FOLDER, "SELECT id FROM users WHERE alias='Twin'")
    check(len(rows) == 1, "one account: %r" % rows)
    if rows:
        answers = db_rows(FOLDER, "SELECT COUNT(*) FROM user_answers WHERE user=%d" % rows[0][0])[0][0]
        check(answers == 3, "its answers: %r" % answers)
    check(db_rows(FOLDER, "SELECT COUNT(*) FROM user_answers WHERE user NOT IN (SELECT id FROM users)")[0][0] == 0,
          "no answers without an account")


def main():
    add_user(FOLDER, "Sysop", "99")
    add_user(FOLDER, "Friend")
    server = start_server(FOLDER)
    out = b""
    try:
        check(wait_listening(WEB) and wait_listening(TELNET), "the listeners start")
        in_chromium()

        rows = db_rows(FOLDER, "SELECT id, level, real_name, location, email, charset FROM users "
                               "WHERE alias='%s'" % NAME)
        check(len(rows) == 1 and rows[0][1:] == (50, "Nina Newcomer", "Bristol", "nina@example.org", "auto"),
              "the account: %r" % rows)
        uid = rows[0][0] if rows else 0
        answers = db_rows(FOLDER, "SELECT seq, question, answer FROM user_answers WHERE user=%d ORDER BY seq" % uid)
        check(answers == [(0, "Are you over 18?", "Yes"), (1, "Favourite colour", "Green"),
                          (2, "How did you find us?", "A friend <told me>")], "the stored answers: %r" % answers)
        notice = db_rows(FOLDER, "SELECT body FROM msgs WHERE area='MAIL' AND to_user=1 AND subject='New user: %s'"
                         % NAME)
        check(len(notice) == 1 and notice[0][0].endswith(
            "\r\nSign-up answers:\r\nAre you over 18?\r\n  Yes\r\nFavourite colour\r\n  Green\r\n"
            "How did you find us?\r\n  A friend <told me>\r\n") and "Connection: web from 127.0.0.1" in notice[0][0],
              "the sysop's notice: %r" % notice)
        sent = db_rows(FOLDER, "SELECT to_name, to_user, to_net, subject FROM msgs WHERE area='MAIL' AND from_user=%d "
                               "ORDER BY id" % uid)
        friend = db_rows(FOLDER, "SELECT id FROM users WHERE alias='Friend'")[0][0]
        check(sent == [("Friend", friend, "", "Hello from the web")],
              "the mail is stored and the refused netmail is not: %r" % sent)
        log = wait_activity(FOLDER, "web: %s logged in from 127.0.0.1" % NAME)
        new_line = "new user #%d %s (web)" % (uid, NAME)
        check(new_line in log and log.index(new_line) < log.index("web: %s logged in from 127.0.0.1" % NAME),
              "the log lines: %r" % log)
        check(log.count("web: wrong new user password from 127.0.0.1") == 1, "the refused one is logged")

        by_telnet()
        twins()
    finally:
        out = end_server(server)
    check(b"double free" not in out and b"invalid pointer" not in out, "the server's log: %r" % out[-2000:])
    shutil.rmtree(FOLDER, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
