#!/usr/bin/env python3
"""The screen editor in headless Chromium against `kestrove run`: the sysop
types on the canvas, drags a box and saves with Ctrl+S; the file on disk is
byte for byte the download route's export of the page's grid; the page
loaded again shows the saved grid; an imported file lands in the grid; the
download gives the .ans file; a save refused with 403 (the session gone)
keeps the screen in the page and the file on disk; and a telnet caller
sees the saved screen.
Usage: test_screen_editor_browser.py KESTROVE_EXE"""

import json
import os
import shutil
import tempfile
import time

import pexpect

from e2e_common import add_user, bbs_folder, check, end_server, env, finish, free_port, start_server, wait_listening

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    webdriver = None

TPORT, WPORT = free_port(), free_port()
BASE = "http://127.0.0.1:%d" % WPORT
TOML = ('[bbs]\nname = "Editor Test"\n'
        '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = "127.0.0.1:%d"\n' % (TPORT, WPORT))
FOLDER = bbs_folder("kestrove-e2e-screenedit-", TOML)
SCREENS = os.path.join(FOLDER, "screens")


def wait_js(d, js, what, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = d.execute_script(js)
        if v:
            return v
        time.sleep(0.05)
    check(False, what)
    return None


def browser(profile, downloads):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--user-data-dir=" + profile, "--window-size=1600,1000"):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    d.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    d.set_script_timeout(30)
    return d


def row_text(grid, r):
    cols = grid["cols"]
    return bytes(grid["ch"][r * cols:(r + 1) * cols]).decode("cp437").rstrip()


def cell_offset(d, x, y):
    """The offset from the canvas's centre of the middle of cell (x, y)."""
    rect = d.execute_script("const r = document.getElementById('cv').getBoundingClientRect();"
                            "return [r.width, r.height, window.ksEditor.S.zoom];")
    w, h, zoom = rect
    return int(x * 8 * zoom + 4 * zoom - w / 2), int(y * 16 * zoom + 8 * zoom - h / 2)


def export_of_page_grid(d, name):
    """The download route's file for the page's grid, as the save sent it."""
    return bytes(d.execute_async_script("""
      const done = arguments[arguments.length - 1];
      const body = {name: arguments[0], format: document.getElementById('format').value,
                    sauce: document.getElementById('sauce').checked, grid: window.ksEditor.gridJson()};
      fetch('/admin/screens/encode', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                      body: JSON.stringify(body)})
        .then((r) => r.arrayBuffer()).then((b) => done(Array.from(new Uint8Array(b))), (e) => done([]));
    """, name))


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def main():
    if webdriver is None or not shutil.which("chromedriver"):
        check(False, "selenium and chromedriver are installed (scripts/setup)")
        return
    add_user(FOLDER, "Sysop", "99", "sysop-pass1")
    add_user(FOLDER, "Walker", "50", "walker-pass1")
    server = start_server(FOLDER, env(("KESTROVE_LOG",), NO_COLOR="1"))
    profile = tempfile.mkdtemp(prefix="kestrove-e2e-chromium-")
    downloads = tempfile.mkdtemp(prefix="kestrove-e2e-downloads-")
    d = None
    try:
        check(wait_listening(TPORT) and wait_listening(WPORT), "the telnet and web listeners")
        d = browser(profile, downloads)
        d.get(BASE + "/admin/screens/edit")
        d.find_element(By.NAME, "alias").send_keys("Sysop")
        d.find_element(By.NAME, "password").send_keys("sysop-pass1")
        d.find_element(By.XPATH, "//button[text()='Log in']").click()
        wait_js(d, "return document.readyState === 'complete' && !!document.querySelector('h2')", "logged in")
        d.get(BASE + "/admin/screens/edit")
        check(d.title.startswith("New screen - screen editor - Editor Test"), "the editor page: %r" % d.title)
        wait_js(d, "return !!window.ksEditor", "the editor script starts")

        # Type a line, then drag a single-line box below it.
        cv = d.find_element(By.ID, "cv")
        ActionChains(d).move_to_element_with_offset(cv, *cell_offset(d, 2, 1)).click().perform()
        ActionChains(d).send_keys("Hello Kestrove").perform()
        d.find_element(By.CSS_SELECTOR, "#toolbtns button[data-tool='box']").click()
        ActionChains(d).move_to_element_with_offset(cv, *cell_offset(d, 2, 3)).click_and_hold() \
            .move_to_element_with_offset(cv, *cell_offset(d, 14, 6)).release().perform()
        # The last cell each action changes, before the grid is read.
        wait_js(d, "return (window.ksEditor.get(15, 1) & 255) === 0x65 && (window.ksEditor.get(14, 6) & 255) === 0xD9",
                "the typed text and the box reach the grid")
        grid = d.execute_script("return window.ksEditor.gridJson()")
        check(row_text(grid, 1) == "  Hello Kestrove", "the typed row: %r" % row_text(grid, 1))
        check(row_text(grid, 3) == "  \u250c" + "\u2500" * 11 + "\u2510", "the box's top: %r" % row_text(grid, 3))
        check(row_text(grid, 6) == "  \u2514" + "\u2500" * 11 + "\u2518", "the box's bottom: %r" % row_text(grid, 6))

        # Ctrl+S saves as answer.ans: the file is the export of the grid.
        name_field = d.find_element(By.ID, "name")
        name_field.clear()
        name_field.send_keys("answer.ans")
        cv.click()
        ActionChains(d).key_down(Keys.CONTROL).send_keys("s").key_up(Keys.CONTROL).perform()
        wait_js(d, "return document.getElementById('msg').textContent === 'Saved as screens/answer.ans'",
                "the save message")
        saved = read(os.path.join(SCREENS, "answer.ans"))
        want = export_of_page_grid(d, "answer.ans")
        check(saved is not None and saved == want, "the saved file equals the export of the page's grid")
        check(saved is not None and b"SAUCE00" in saved, "the save carries a SAUCE record")
        check("dir=mine&name=answer.ans" in d.current_url, "the address names the saved screen: %s" % d.current_url)

        # The page loaded again shows the saved grid.
        d.get(BASE + "/admin/screens/edit?dir=mine&name=answer.ans")
        wait_js(d, "return window.ksEditor && document.getElementById('msg').textContent.startsWith('Loaded')",
                "the saved screen loads")
        again = d.execute_script("return window.ksEditor.gridJson()")
        check([row_text(again, r) for r in range(7)] == [row_text(grid, r) for r in range(7)],
              "the reloaded grid holds the saved rows")

        # Download: the .ans file the route makes.
        d.find_element(By.ID, "download").click()
        target = os.path.join(downloads, "answer.ans")
        end = time.monotonic() + 30
        while time.monotonic() < end and not (os.path.exists(target) and read(target)):
            time.sleep(0.05)
        check(read(target) == export_of_page_grid(d, "answer.ans"), "the downloaded file")

        # Import: a Ctrl-A file lands in the grid.
        fixture = os.path.join(downloads, "imported.msg")
        with open(fixture, "wb") as f:
            f.write(b"\x01h\x01yImported text\x01n\r\n\x01" b"4  blue  \x01n")
        d.find_element(By.ID, "import").send_keys(fixture)
        wait_js(d, "return document.getElementById('msg').textContent.startsWith('Imported imported.msg')",
                "the import message")
        imp = d.execute_script("return window.ksEditor.gridJson()")
        check(row_text(imp, 0) == "Imported text" and imp["at"][0] == 0x0B, "the imported grid: %r" % row_text(imp, 0))

        # The session gone: the save is refused, the screen stays in the
        # page and on disk.
        before = read(os.path.join(SCREENS, "answer.ans"))
        d.delete_all_cookies()
        name_field = d.find_element(By.ID, "name")
        name_field.clear()
        name_field.send_keys("answer.ans")
        d.find_element(By.ID, "save").click()
        wait_js(d, "return document.getElementById('msg').textContent.startsWith('Logged out')", "the 403 message")
        kept = d.execute_script("return window.ksEditor.gridJson()")
        check(row_text(kept, 0) == "Imported text", "the page keeps its screen after a 403")
        check(read(os.path.join(SCREENS, "answer.ans")) == before, "the file is unchanged after a 403")

        # A telnet caller sees the saved screen before the log-in prompt.
        c = pexpect.spawn("telnet", ["127.0.0.1", str(TPORT)], encoding="latin-1", timeout=30)
        try:
            c.expect_exact("\x1b[6n")
            c.send("\x1b[24;80R")
            c.expect_exact("\xef\xbb\xbf\x1b[6n")
            c.send("\x1b[24;4R")
            i = c.expect_exact(["Hello Kestrove", "Login:"])
            check(i == 0, "the caller sees the saved screen")
            c.expect_exact("\xda" + "\xc4" * 11 + "\xbf")
        except pexpect.ExceptionPexpect as e:
            check(False, "the telnet caller: %s" % type(e).__name__)
        finally:
            c.close(force=True)
    finally:
        if d is not None:
            d.quit()
        end_server(server)
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(downloads, ignore_errors=True)


main()
finish()
