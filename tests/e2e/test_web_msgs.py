#!/usr/bin/env python3
"""A member in Debian's chromium and telnet callers on one message base of
`kestrove run`: Alice posts in the browser with a hostile subject and body;
Bob's new-message scan at the terminal finds the post and he replies to it;
Alice reads the reply on the web (the quote shown as quoted, no element
added by either text); then Alice calls in by telnet and her new-message
scan finds nothing, because the web moved her last-read pointer. The
database holds both messages with their links.
Usage: test_web_msgs.py KESTROVE_EXE"""

import os
import re

import pexpect

from e2e_common import (activity_log, add_user, bbs_folder, browser_wait, check, CHROMIUM, chromium, db_rows,
                        end_server, env, failures, finish, free_port, log_off, pass_logon_steps, require, SELENIUM,
                        start_server, telnet_cp437, wait_listening)

require(*CHROMIUM, "telnet", modules=SELENIUM)

SUBJECT = "<script>alert(1)</script> & <b>bold</b>"
BODY_LINES = ["<img src=x onerror=alert(2)> hello", "\x1b[2J\x07second line"]


def plain(text):
    """A pattern for text as shown in colour."""
    return "".join(re.escape(ch) + r"(?:\x1b\[[0-9;]*m)*" for ch in text)


def log_on(port, name):
    c = telnet_cp437(port)
    c.sendline(name)
    c.expect_exact("Password: ")
    c.sendline("secret99")
    pass_logon_steps(c)
    return c


def main_menu(c):
    while c.expect_exact(["[Hit a key]", "Main "]) == 0:
        c.send(" ")


def leave(c):
    main_menu(c)
    log_off(c)
    c.expect_exact("Thank you for calling")
    c.expect(pexpect.EOF)


def browser(folder):
    driver = chromium(os.path.join(folder, "chromium"))
    driver.set_page_load_timeout(60)
    return driver


def no_alert(driver, when):
    from selenium.common.exceptions import NoAlertPresentException
    try:
        driver.switch_to.alert
        check(False, "an alert opened " + when)
    except NoAlertPresentException:
        pass


def web_post(driver, web):
    """Alice logs in and posts; the area page names the new message."""
    from selenium.webdriver.common.by import By

    driver.get("http://127.0.0.1:%d/bbs" % web)
    driver.find_element(By.NAME, "alias").send_keys("Alice")
    driver.find_element(By.NAME, "password").send_keys("secret99")
    driver.find_element(By.CSS_SELECTOR, "form.stack button").click()
    browser_wait(driver, lambda d: "Hello, Alice" in d.find_element(By.TAG_NAME, "main").text, "Alice is logged in")
    driver.get("http://127.0.0.1:%d/bbs/post?a=general" % web)
    check(driver.title.startswith("Post - "), "the post form: %r" % driver.title)
    driver.find_element(By.NAME, "subject").send_keys(SUBJECT)
    # Set by script: a keyboard cannot type ESC or BEL into the box.
    driver.execute_script("arguments[0].value = arguments[1]", driver.find_element(By.NAME, "body"),
                          "\n".join(BODY_LINES))
    driver.find_element(By.CSS_SELECTOR, "form.stack button").click()
    browser_wait(driver, lambda d: "/bbs/area?" in d.current_url, "the post leads to the area page")
    main = driver.find_element(By.TAG_NAME, "main")
    check("Posted as message 1." in main.text, "the note after posting: %r" % main.text[:300])
    link = driver.find_element(By.CSS_SELECTOR, "main table a[href='/bbs/read?a=GENERAL&n=1']")
    check(link.text == SUBJECT, "the subject is the link's text: %r" % link.text)
    check(not link.find_elements(By.XPATH, "./*"), "the subject adds no element")
    check(not driver.find_elements(By.CSS_SELECTOR, "main script, main img, main b"), "no element from the post")
    no_alert(driver, "on the area page")


def web_read_reply(driver, web):
    """/bbs/new leads past Alice's own post (not new to her) to Bob's reply;
    her post reads as text, and Next from it goes to the reply."""
    from selenium.webdriver.common.by import By

    driver.get("http://127.0.0.1:%d/bbs/new" % web)
    check(driver.current_url.endswith("/bbs/read?a=GENERAL&n=2"), "the first new message: %s" % driver.current_url)
    driver.get("http://127.0.0.1:%d/bbs/read?a=GENERAL&n=1" % web)
    check(driver.title.startswith(SUBJECT + " - "), "the read page's title is the subject: %r" % driver.title)
    body = driver.find_element(By.CSS_SELECTOR, "pre.msg")
    check(body.text.splitlines()[0] == BODY_LINES[0], "the body is text: %r" % body.text)
    check("second line" in body.text and "\x1b" not in body.text, "control codes were left out: %r" % body.text)
    check(not body.find_elements(By.XPATH, "./*"), "the body adds no element")
    no_alert(driver, "on the read page")
    driver.find_element(By.LINK_TEXT, "Next \u2192").click()
    browser_wait(driver, lambda d: d.current_url.endswith("/bbs/read?a=GENERAL&n=2"), "Next goes to the reply")
    body = driver.find_element(By.CSS_SELECTOR, "pre.msg")
    check("Only the lighthouse keeper." in body.text, "the reply's text: %r" % body.text)
    quoted = [q.text for q in body.find_elements(By.CSS_SELECTOR, "span.q")]
    check(quoted and quoted[0].startswith(" A> <img src=x onerror=alert(2)> hello"), "the quote: %r" % quoted)
    check(not driver.find_elements(By.CSS_SELECTOR, "main script, main img"), "no element from the reply")
    check(driver.find_elements(By.LINK_TEXT, "Next area with new messages \u2192"), "the last message of the area")
    driver.get("http://127.0.0.1:%d/bbs/new" % web)
    check("No new messages in your new-scan areas." in driver.find_element(By.TAG_NAME, "main").text,
          "nothing new on the web")
    driver.get("http://127.0.0.1:%d/bbs" % web)
    check("nothing new in your new-scan areas" in driver.find_element(By.TAG_NAME, "main").text,
          "nothing new on the home page")


def main():
    telnet, web = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-web-msgs-",
                      '[bbs]\nname = "Harbour Light"\ndefault_editor = "line"\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = ""\nssh = ""\nweb = "127.0.0.1:%d"\n'
                      % (telnet, web))
    with open(os.path.join(home, "areas.toml"), "w") as f:
        f.write('[[group]]\nname = "Local"\n\n[[group.area]]\ncode = "GENERAL"\nname = "General"\n')
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    for name in ("Alice", "Bob"):
        add_user(home, name, environ=quiet)

    server = start_server(home, quiet)
    driver = None
    try:
        check(wait_listening(telnet) and wait_listening(web), "listening")
        driver = browser(home)
        web_post(driver, web)

        # Bob's logon scan finds the web post; he answers it, quoting.
        c = log_on(telnet, "bob")
        c.expect_exact("Search all groups for new messages")
        c.send("y")
        c.expect(plain("New:    1 of 1"))
        c.expect(plain(": <script>alert(1)</script>"))
        c.expect(plain("<img src=x onerror=alert(2)> hello"))
        c.expect(plain("=Menu) (1 of 1): "))
        c.send("r")
        c.expect(plain("To: Alice"))
        c.sendline("")
        c.expect(plain("Subject: Re: "))
        c.sendline("")
        c.expect_exact("Quote the message you are replying to")
        c.send("y")
        c.expect(plain("/? help"))
        c.sendline("Only the lighthouse keeper.")
        c.sendline("/s")
        c.expect(plain("Posted in General as message 2."))
        c.expect(plain("=Menu) (1 of 1): "))
        c.send("q")
        leave(c)

        web_read_reply(driver, web)

        # The pointers are shared: at the terminal nothing is new for Alice.
        c = log_on(telnet, "alice")
        c.expect_exact("Search all groups for new messages")
        c.send("y")
        c.expect(plain("No new messages."))
        leave(c)
    finally:
        if driver is not None:
            driver.quit()
        out = end_server(server)

    rows = db_rows(home, "SELECT num, from_name, from_user, to_name, subject, body, msgid, reply_to, reply_msgid "
                         "FROM msgs WHERE area='GENERAL' ORDER BY num")
    check(len(rows) == 2, "two messages stored: %r" % rows)
    if len(rows) == 2:
        post, reply = rows
        check(post[:5] == (1, "Alice", 1, "All", SUBJECT), "the web post: %r" % (post,))
        check(post[5] == "<img src=x onerror=alert(2)> hello\r\n[2Jsecond line", "its body: %r" % post[5])
        check(reply[1] == "Bob" and reply[3] == "Alice" and reply[7] == 1 and reply[8] == post[6],
              "the terminal's reply: %r" % (reply,))
    check(db_rows(home, "SELECT num FROM lastread WHERE area='GENERAL' AND user=1") == [(2,)],
          "Alice's pointer after the web")
    log_text = activity_log(home)
    check("Alice posted in GENERAL" in log_text, "the web post's log line: %r" % log_text)
    if failures:
        print(out.decode("utf-8", "replace"))
    finish()


if __name__ == "__main__":
    main()
