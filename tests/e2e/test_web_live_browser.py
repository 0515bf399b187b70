#!/usr/bin/env python3
"""The sysop's live pages in Debian's chromium (driven by selenium) against
`kestrove run`, with Debian's telnet client as the caller on a one-node
BBS: a locked node refuses the caller's log-on; the spy page shows the
caller's menu, tells the caller, and a key typed with Take over acts in the
caller's session, and text sent from it reaches a CP437 caller as CP437;
the sysop and the caller talk in the Main room both ways;
a closed room tab leaves the room (by the sweep, about 30 s after its last
poll); with the sysop not available the caller's page is refused, and once
available again the page shows up in the browser and Answer opens the
private chat; a spy page whose caller hangs up says the node is empty.
Usage: test_web_live_browser.py KESTROVE_EXE"""

import shutil
import time

import pexpect

import e2e_common
from e2e_common import (activity_log, add_user, bbs_folder, browser_log_in, check, CHROMIUM, chromium, end_server,
                        env, finish, free_port, require, SELENIUM, start_server, telnet_cp437, wait_activity,
                        wait_listening)

require(*CHROMIUM, "telnet", modules=SELENIUM)

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

TPORT, WPORT = free_port(), free_port()
BASE = "http://127.0.0.1:%d" % WPORT
FOLDER = bbs_folder("kestrove-e2e-weblive-",
                    '[bbs]\nname = "Tide Mill"\nnodes = 1\nlogon = []\n'
                    '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = "127.0.0.1:%d"\n' % (TPORT, WPORT))


def browser(profile):
    return chromium(profile, "1200,900")


def wait_until(what, probe, limit=30.0):
    """Polls probe until it gives something true; a miss is a failed check.
    A page that reloads under the probe counts as not yet."""
    end = time.monotonic() + limit
    while True:
        try:
            got = probe()
        except WebDriverException:
            got = None
        if got or time.monotonic() > end:
            check(bool(got), what)
            return got
        time.sleep(0.05)


def text_of(d, element_id):
    return d.execute_script("var e = document.getElementById(arguments[0]); return e ? e.textContent : ''",
                            element_id)


def expect(c, text, what, timeout=30):
    i = c.expect_exact([text, pexpect.EOF, pexpect.TIMEOUT], timeout=timeout)
    check(i == 0, "%s (got %r)" % (what, c.before[-300:]))
    return i == 0


def dial_and_log_on(name):
    c = telnet_cp437(TPORT)
    c.send(name + "\r")
    c.expect_exact("Password: ")
    c.send("secret99\r")
    return c


def to_main_menu(c):
    """Passes the logon steps' questions (no) and pauses (a key)."""
    for _ in range(10):
        i = c.expect_exact(["Main menu", "Hit a key]", "new messages? ", "to the wall? ", pexpect.EOF,
                            pexpect.TIMEOUT], timeout=30)
        if i == 0:
            return True
        if i > 3:
            break
        c.send(" " if i == 1 else "n")
    check(False, "Bob reaches the main menu once unlocked (got %r)" % c.before[-300:])
    return False


def set_take_over(d, on):
    """Ticks or clears Take over. The screen's once-a-second refresh can move
    the box under a click, so the click is made again until the box shows
    the state asked for."""
    def settled():
        box = d.find_element(By.ID, "take")
        if box.is_selected() == on:
            return True
        box.click()
        return box.is_selected() == on
    wait_until("Take over is %s" % ("ticked" if on else "cleared"), settled)


def node_button(d, action):
    return d.find_element(By.XPATH, "//form[input[@name='node' and @value='1'] and "
                                    "input[@name='action' and @value='%s']]/button" % action)


def main():
    add_user(FOLDER, "Sysop", "99", "sysop-pass1")
    add_user(FOLDER, "Bob", "50")
    server = start_server(FOLDER, env(("KESTROVE_LOG",), NO_COLOR="1"))
    profile = e2e_common.temp_folder("kestrove-e2e-chromium-")
    d = bob = None
    try:
        check(wait_listening(TPORT) and wait_listening(WPORT), "the telnet and web listeners")
        d = browser(profile)
        browser_log_in(d, BASE + "/admin", "Sysop", "sysop-pass1")

        # Lock: the only node refuses Bob's log-on and hangs up.
        node_button(d, "lock").click()
        wait_until("the node shows Unlock", lambda: node_button(d, "unlock"))
        check("web: Sysop set node 1: locked" in activity_log(FOLDER), "the lock's log line")
        bob = dial_and_log_on("Bob")
        expect(bob, "This node is locked by the sysop. Please call back later.", "Bob is refused")
        check(bob.expect([pexpect.EOF, pexpect.TIMEOUT]) == 0, "the locked node hangs up")
        check("Bob refused: node 1 is locked" in wait_activity(FOLDER, "Bob refused: node 1 is locked"),
              "the refusal's log line")
        check("Bob logged on (Telnet)" not in activity_log(FOLDER), "Bob never got on")
        bob.close(force=True)
        d.get(BASE + "/admin")
        node_button(d, "unlock").click()
        wait_until("the node shows Lock again", lambda: node_button(d, "lock"))

        bob = dial_and_log_on("Bob")
        if not to_main_menu(bob):
            return

        # Spy: the caller's menu in the browser, the notice at the caller.
        d.get(BASE + "/admin")
        d.find_element(By.XPATH, "//a[button[text()='Spy']]").click()
        wait_until("the spy page", lambda: d.title.startswith("Spy on node 1"))
        wait_until("the spy page shows Bob's menu", lambda: "Main menu" in text_of(d, "scr"))
        expect(bob, "The sysop is watching your screen.", "spy_notice reaches Bob")
        check("web: Sysop is spying on node 1" in wait_activity(FOLDER, "web: Sysop is spying on node 1"),
              "the spy's log line")
        # Take over: C pressed on the page opens Bob's chat menu.
        set_take_over(d, True)
        d.find_element(By.ID, "scr").send_keys("c")
        expect(bob, "[J,P,C,D,A,S,Q]: ", "the taken-over key opens Bob's chat menu")
        wait_until("the spy page shows the chat menu", lambda: "[J,P,C,D,A,S,Q]" in text_of(d, "scr"))
        # The text form sends J and Enter: the room question takes Main.
        set_take_over(d, False)
        field = d.find_element(By.ID, "t")
        field.send_keys("j")
        field.send_keys(Keys.ENTER)
        expect(bob, "Group chat: ", "the text form's J and Enter take Bob into group chat")
        expect(bob, "Main", "the room is Main")
        # The page's text reaches a CP437 caller as CP437 (é is 130), and the
        # caller's echo of it is CP437 too.
        field.send_keys("caf\u00e9")
        field.send_keys(Keys.ENTER)
        i = bob.expect_exact(["caf\x82", "caf\xc3\xa9", pexpect.TIMEOUT], timeout=30)
        check(i == 0, "the echo of the spy page's text at Bob: %r" % (bob.before[-200:] + str(bob.after)))

        # Chat: the sysop joins Main from the chat page; lines go both ways.
        d.get(BASE + "/admin/chat")
        rows = [r.text for r in d.find_elements(By.XPATH, "//section[h2='Group chat']//tr[td]")]
        check(rows == ["Main 1 Join"], "Main with Bob in it: %r" % rows)
        d.find_element(By.LINK_TEXT, "Join").click()
        wait_until("the room page", lambda: text_of(d, "who") == "Here: Bob (node 1), Sysop (web)")
        expect(bob, "Sysop (web) is here.", "Bob sees the sysop come in")
        d.find_element(By.ID, "t").send_keys("hello bob" + Keys.ENTER)
        expect(bob, "Sysop", "Bob gets the sysop's line")
        expect(bob, "hello bob", "the line's text")
        d.find_element(By.ID, "t").send_keys("/me waves" + Keys.ENTER)
        expect(bob, "* Sysop waves", "Bob sees the sysop's action")
        bob.send("hi sysop\r")
        wait_until("the browser shows Bob's line", lambda: "Bob: hi sysop" in text_of(d, "log"))
        check("Bob: caf\u00e9" in text_of(d, "log"), "the line typed through the spy page: %r" % text_of(d, "log"))
        log = text_of(d, "log")
        check("Sysop (web) is here." in log and "Sysop: hello bob" in log and "* Sysop waves" in log,
              "the sysop's own lines in the browser: %r" % log)

        # Closing the room's tab: the chat page's own reloads sweep the
        # stale presence a little over 30 s after the last poll.
        room_tab = d.current_window_handle
        d.switch_to.new_window("tab")
        chat_tab = d.current_window_handle
        d.get(BASE + "/admin/chat")
        d.switch_to.window(room_tab)
        d.close()
        closed = time.monotonic()
        d.switch_to.window(chat_tab)
        expect(bob, "Sysop has left.", "the closed tab leaves the room", timeout=75)
        check(time.monotonic() - closed >= 28, "not before the presence went stale: %.1f s"
              % (time.monotonic() - closed))
        d.get(BASE + "/admin/chat")
        rows = [r.text for r in d.find_elements(By.XPATH, "//section[h2='Group chat']//tr[td]")]
        check(rows == ["Main 1 Join"], "only Bob is left in Main: %r" % rows)

        # Not available: Bob's page is refused and nothing reaches the browser.
        d.find_element(By.XPATH, "//button[text()='Set not available']").click()
        wait_until("the chat page says not available",
                   lambda: d.find_element(By.XPATH, "//section[h2='Chat']//b").text == "not available")
        bob.send("/q\r")
        expect(bob, "[J,P,C,D,A,S,Q]: ", "Bob back at the chat menu")
        bob.send("c")
        expect(bob, "The sysop isn't available for chat right now. Leave feedback with E (e-mail) instead.",
               "Bob's page is refused")
        expect(bob, "[Hit a key]", "the refusal waits to be read")
        bob.send(" ")
        expect(bob, "[J,P,C,D,A,S,Q]: ", "Bob at the chat menu again")
        d.get(BASE + "/admin/chat")
        check("Nobody is paging." in d.find_element(By.XPATH, "//section[h2='Pages']").text,
              "no page was made")

        # Available again: the page shows up and Answer opens the private chat.
        d.find_element(By.XPATH, "//button[text()='Set available']").click()
        wait_until("the chat page says available",
                   lambda: d.find_element(By.XPATH, "//section[h2='Chat']//b").text == "available")
        bob.send("c")
        expect(bob, "What would you like to chat about? ", "Bob may page now")
        bob.send("a stuck upload\r")
        expect(bob, "Paging the sysop.", "Bob waits for the sysop")
        d.get(BASE + "/admin/chat")
        rows = [r.text for r in d.find_elements(By.XPATH, "//section[h2='Pages']//tr[td]")]
        check(len(rows) == 1 and rows[0].startswith("Bob (node 1) the sysop a stuck upload"),
              "Bob's page in the browser: %r" % rows)
        d.find_element(By.XPATH, "//button[text()='Answer']").click()
        wait_until("the private room page", lambda: "Sysop (web)" in text_of(d, "who"))
        expect(bob, "Private chat with ", "Bob's private chat opens")
        expect(bob, "Sysop", "with the sysop")
        d.find_element(By.ID, "t").send_keys("how can I help" + Keys.ENTER)
        expect(bob, "how can I help", "the private line reaches Bob")
        bob.send("the upload stops\r")
        wait_until("Bob's private line in the browser", lambda: "Bob: the upload stops" in text_of(d, "log"))
        d.get(BASE + "/admin/chat")
        private = d.find_elements(By.XPATH, "//section[h2='Private chats going on']//li")
        check(len(private) == 1 and "Bob (node 1), Sysop (web)" in private[0].text,
              "the private chat is listed: %r" % [p.text for p in private])
        # Followed as a sysop follows it (joining a room changes state: the
        # site wants to see the request come from its own page).
        d.find_element(By.XPATH, "//section[h2='Private chats going on']//a").click()
        d.find_element(By.XPATH, "//button[text()='Leave the chat']").click()
        expect(bob, "has left the chat.", "Bob is told the sysop left")

        # A spy page whose caller hangs up says so and stops polling.
        d.get(BASE + "/admin/spy?node=1")
        wait_until("the spy page shows Bob's screen", lambda: "has left the chat." in text_of(d, "scr"))
        bob.close(force=True)
        wait_until("the spy page says the node is empty",
                   lambda: text_of(d, "st") == "No one is on node 1 now.")
    finally:
        if bob is not None:
            bob.close(force=True)
        if d is not None:
            d.quit()
        log = end_server(server).decode("utf-8", "replace")
        from e2e_common import failures
        if failures:
            print(log[-3000:])
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(FOLDER, ignore_errors=True)


main()
finish()
