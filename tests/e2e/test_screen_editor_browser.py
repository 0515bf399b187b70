#!/usr/bin/env python3
"""The screen editor in Debian's headless chromium against `kestrove run`:
the sysop types and draws a box with the mouse, Ctrl+S writes the file,
and the file is byte for byte what the download route makes of the
script's grid; a telnet caller then sees the saved screen. Reload asks
before throwing changes away and reads the file back; an imported file
fills in the name; the download hands over the same bytes; with the
session gone a save is refused and the screen stays in the page.
Usage: test_screen_editor_browser.py KESTROVE_EXE"""

import os
import shutil
import time

import pexpect

import e2e_common
from e2e_common import (add_user, bbs_folder, browser_log_in, check, chromium, CHROMIUM, end_server, env, finish,
                        free_port, require, SELENIUM, start_server, wait_js, wait_listening)

require(*CHROMIUM, "telnet", modules=SELENIUM)

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

TPORT, WPORT = free_port(), free_port()
BASE = "http://127.0.0.1:%d" % WPORT


def browser(profile):
    d = chromium(profile, "1700,1300")
    d.set_script_timeout(30)
    return d


def message(d):
    return d.execute_script("return document.getElementById('msg').textContent")


def wait_message(d, text, what):
    wait_js(d, "return document.getElementById('msg').textContent === %r" % text,
            "%s: the message %r, not %r" % (what, text, message(d)))


def row_text(d, y, width=80):
    return d.execute_script(
        "let s = ''; for (let x = 0; x < %d; x++) s += KS.cp437[ksEditor.get(x, %d) & 255]; return s.trimEnd();"
        % (width, y))


def grid(d):
    return d.execute_script("return ksEditor.gridJson()")


# What the download route makes of the script's grid now, as a list of bytes.
ENCODED = r"""
const done = arguments[arguments.length - 1];
fetch('/admin/screens/encode', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({name: arguments[0], format: arguments[1], sauce: true, grid: ksEditor.gridJson()})})
  .then((r) => r.arrayBuffer()).then((b) => done(Array.from(new Uint8Array(b))), (e) => done(String(e)));
"""


# The drawn cells of rows y0..y1 against the font of the page data: set
# pixels in the cell's foreground colour, the rest in its background; the
# cursor's and the end mark's rows are left out. Gives [cells checked,
# cells wrong].
PIXELS = r"""
const done = arguments[arguments.length - 1];
const [y0, y1, preview] = [arguments[0], arguments[1], arguments[2]];
requestAnimationFrame(() => requestAnimationFrame(() => {
  const PAL = [[0,0,0],[170,0,0],[0,170,0],[170,85,0],[0,0,170],[170,0,170],[0,170,170],[170,170,170],
               [85,85,85],[255,85,85],[85,255,85],[255,255,85],[85,85,255],[255,85,255],[85,255,255],[255,255,255]];
  const cv = document.getElementById('cv');
  const img = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  let checked = 0, wrong = 0;
  const S = ksEditor.S;
  for (let y = y0; y <= y1; y++) {
    if ((y === S.cy && !S.preview) || (S.end && S.end[1] === y)) continue;
    const row = preview ? ksEditor.model.previewRow(ksEditor.S.rows[y]) : ksEditor.S.rows[y];
    for (let x = 0; x < ksEditor.S.cols; x++) {
      const v = row[x], c = v & 255, a = v >> 8;
      checked++;
      let bad = false;
      for (let r = 0; r < 16 && !bad; r++) {
        const bits = parseInt(KS.font.substr((c * 16 + r) * 2, 2), 16);
        for (let col = 0; col < 8 && !bad; col++) {
          const want = PAL[(bits & (0x80 >> col)) ? (a & 15) : ((a >> 4) & 7)];
          const p = ((y * 16 + r) * cv.width + x * 8 + col) * 4;
          if (img[p] !== want[0] || img[p + 1] !== want[1] || img[p + 2] !== want[2]) bad = true;
        }
      }
      if (bad) wrong++;
    }
  }
  done([checked, wrong]);
}));
"""

# Figures for a 132 x 2000 screen: loading it, and typing 50 keys a frame each.
FIGURES = r"""
const done = arguments[arguments.length - 1];
const cols = 132, rows = 2000, ch = new Array(cols * rows), at = new Array(cols * rows);
for (let i = 0; i < ch.length; i++) { ch[i] = 33 + (i % 90); at[i] = (i * 7) % 128; }
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
(async () => {
  let t = performance.now();
  ksEditor.load({cols, rows, ch, at, cls: false, ice: false, end: null});
  await frame(); await frame();
  const load = performance.now() - t;
  document.getElementById('cv').focus();
  t = performance.now();
  for (let i = 0; i < 50; i++) {
    window.dispatchEvent(new KeyboardEvent('keydown', {key: 'q', bubbles: true}));
    await frame();
  }
  done([Math.round(load), Math.round((performance.now() - t) / 50)]);
})();
"""


def encoded(d, name, kind="ans"):
    return bytes(d.execute_async_script(ENCODED, name, kind))


def mouse(d, kind, p, buttons):
    d.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": kind, "x": p[0], "y": p[1],
                                                   "button": "left" if kind != "mouseMoved" or buttons else "none",
                                                   "buttons": buttons, "clickCount": 1})


def drag(d, *cells):
    """Presses the left button on the first cell's middle, moves through the others, lets go on the last."""
    left, top, zoom = d.execute_script(
        "const r = document.getElementById('cv').getBoundingClientRect(); return [r.left, r.top, ksEditor.S.zoom]")
    pts = [(left + (x * 8 + 4) * zoom, top + (y * 16 + 8) * zoom) for x, y in cells]
    mouse(d, "mouseMoved", pts[0], 0)
    mouse(d, "mousePressed", pts[0], 1)
    for p in pts[1:]:
        mouse(d, "mouseMoved", p, 1)
    mouse(d, "mouseReleased", pts[-1], 0)


def press_picker(d, byte):
    left, top, width = d.execute_script(
        "const r = document.getElementById('picker').getBoundingClientRect(); return [r.left, r.top, r.width]")
    scale = width / 288.0
    p = (left + ((byte % 32) * 9 + 4) * scale, top + ((byte // 32) * 17 + 8) * scale)
    mouse(d, "mouseMoved", p, 0)
    mouse(d, "mousePressed", p, 1)
    mouse(d, "mouseReleased", p, 0)


def focus_canvas(d):
    d.execute_script("document.getElementById('cv').focus()")


def ctrl(d, key):
    ActionChains(d).key_down(Keys.CONTROL).send_keys(key).key_up(Keys.CONTROL).perform()


def caller_sees(text):
    c = pexpect.spawn("telnet", ["127.0.0.1", str(TPORT)], encoding="latin-1", timeout=30)
    try:
        c.expect_exact("\x1b[6n")
        c.send("\x1b[24;80R")
        c.expect_exact("\xef\xbb\xbf\x1b[6n")
        c.send("\x1b[24;4R")
        i = c.expect_exact([text, "Login: ", pexpect.TIMEOUT, pexpect.EOF])
        check(i == 0, "the telnet caller sees %r: %r" % (text, c.before[-300:]))
    finally:
        c.close(force=True)


def main():
    folder = bbs_folder("kestrove-e2e-screenedit-",
                        '[bbs]\nname = "Screen Test"\n'
                        '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = "127.0.0.1:%d"\n' % (TPORT, WPORT))
    add_user(folder, "Sysop", "99", "sysop-pass1")
    server = start_server(folder, env(("KESTROVE_LOG",), NO_COLOR="1"))
    profile = e2e_common.temp_folder("kestrove-e2e-chromium-")
    downloads = e2e_common.temp_folder("kestrove-e2e-downloads-")
    screens = os.path.join(folder, "screens")
    os.makedirs(os.path.join(folder, "text"))
    d = None
    try:
        check(wait_listening(TPORT) and wait_listening(WPORT), "the telnet and web listeners")
        d = browser(profile)
        d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        browser_log_in(d, BASE + "/admin", "Sysop", "sysop-pass1")

        # A new screen: type, draw a box, save under a name without extension.
        d.get(BASE + "/admin/screens/edit")
        if not wait_js(d, "return window.ksEditor !== undefined", "the editor starts"):
            return
        check(message(d) == "New screen. Give it a name before saving, for example menu/main.ans",
              "the new screen's message: %r" % message(d))
        ActionChains(d).send_keys("Hello from the editor").perform()
        check(row_text(d, 0) == "Hello from the editor", "the typed row: %r" % row_text(d, 0))
        d.find_element(By.CSS_SELECTOR, "#toolbtns [data-tool=box]").click()
        drag(d, (2, 3), (6, 5), (12, 7))
        d.find_element(By.CSS_SELECTOR, "#toolbtns [data-tool=line]").click()
        drag(d, (2, 5), (12, 5))
        box = [row_text(d, y, 14) for y in range(3, 8)]
        want = ["  ┌─────────┐", "  │         │", "  ├─────────┤", "  │         │", "  └─────────┘"]
        check(box == want, "the box and the line across it join: %r" % box)
        checked, wrong = d.execute_async_script(PIXELS, 3, 7)
        check(checked == 5 * 80 and wrong == 0, "the box is drawn in the font: %d, %d wrong" % (checked, wrong))

        # The side panel: a control byte in the picker is refused, a bright
        # background needs iCE, F-keys type from the chosen set.
        press_picker(d, 27)
        wait_message(d, "Character 27 is a control code on a BBS and cannot be used.", "byte 27 in the picker")
        check(d.execute_script("return ksEditor.S.ch") == 0xDB, "the current character stays")
        press_picker(d, 0xB1)
        check(d.execute_script("return ksEditor.S.ch") == 0xB1, "the picker sets the current character")
        light_red = d.find_elements(By.CSS_SELECTOR, "#pal .sw")[9]
        ActionChains(d).key_down(Keys.SHIFT).click(light_red).key_up(Keys.SHIFT).perform()
        wait_message(d, "Bright backgrounds need iCE colours (tick the box).", "a bright background without iCE")
        d.find_element(By.ID, "ice").click()
        ActionChains(d).key_down(Keys.SHIFT).click(light_red).key_up(Keys.SHIFT).perform()
        check(d.find_element(By.ID, "curtext").text == "grey on light red", d.find_element(By.ID, "curtext").text)
        check(d.find_element(By.ID, "blink").get_attribute("disabled") is not None, "no blink with iCE")
        d.find_element(By.ID, "ice").click()
        check(d.find_element(By.ID, "curtext").text == "grey on red", "iCE off drops the bright bit")
        d.find_element(By.CSS_SELECTOR, "#toolbtns [data-tool=type]").click()
        drag(d, (0, 10))
        ActionChains(d).key_down(Keys.SHIFT).send_keys(Keys.F2).key_up(Keys.SHIFT).send_keys(Keys.F1, Keys.F5).perform()
        check(d.find_element(By.ID, "setname").text == "2: Double lines", d.find_element(By.ID, "setname").text)
        check(row_text(d, 10) == "╔═", "F1 and F5 of the double lines: %r" % row_text(d, 10))
        check(d.execute_script("return ksEditor.get(0, 10) >> 8") == 0x17, "typed in grey on red")

        ctrl(d, "s")
        wait_message(d, "Give the screen a name first, for example menu/main.ans", "saving without a name")
        check(d.execute_script("return document.activeElement.id") == "name", "the name field has the focus")
        d.find_element(By.ID, "name").send_keys("  answer  ")
        ctrl(d, "s")
        wait_message(d, "Saved as screens/answer.ans", "the save")
        path = os.path.join(screens, "answer.ans")
        with open(path, "rb") as f:
            saved = f.read()
        check(saved == encoded(d, "answer.ans"), "the file is the encoding of the page's grid")
        check(b"Hello from the editor" in saved and saved[-128:].startswith(b"SAUCE00"), "text and a SAUCE record")
        check(d.current_url == BASE + "/admin/screens/edit?dir=mine&name=answer.ans", "the address: %r" % d.current_url)
        check(d.title == "answer.ans - screen editor", "the title: %r" % d.title)
        check(not d.execute_script("return ksEditor.S.dirty"), "saved means unchanged")
        caller_sees("Hello from the editor")

        # Reload: asked first; no keeps the change, yes reads the file back.
        saved_grid = grid(d)
        focus_canvas(d)
        ctrl(d, Keys.HOME)
        ActionChains(d).send_keys("X").perform()
        d.execute_script("window.confirm = () => false")
        d.find_element(By.ID, "reload").click()
        check(row_text(d, 0) == "Xello from the editor", "declining keeps the change: %r" % row_text(d, 0))
        d.execute_script("window.confirm = () => true")
        d.find_element(By.ID, "reload").click()
        wait_message(d, "Loaded screens/answer.ans", "the reload")
        g = grid(d)
        n = saved_grid["rows"] * 80
        check(g["ch"][:n] == saved_grid["ch"] and g["at"][:n] == saved_grid["at"], "the reloaded cells are the saved ones")
        # The file says where the cursor ends: after the last line.
        check(g["end"] == [0, saved_grid["rows"]], "the end read back: %r" % g["end"])
        check(encoded(d, "answer.ans") == saved, "the reloaded screen encodes to the saved file")
        check(not d.execute_script("return ksEditor.S.dirty"), "reloaded means unchanged")

        # A selection, a paste floated and moved, then cancelled: the canvas
        # shows the screen again without their marks.
        d.find_element(By.CSS_SELECTOR, "#toolbtns [data-tool=type]").click()
        drag(d, (1, 2), (7, 5), (13, 9))
        ctrl(d, "c")
        ActionChains(d).send_keys(Keys.ESCAPE).perform()
        ctrl(d, "v")
        wait_js(d, "return ksEditor.S.float !== null", "the paste floats")
        ActionChains(d).send_keys(Keys.LEFT, Keys.LEFT, Keys.UP, Keys.ESCAPE).perform()
        check(grid(d) == g, "cancelling the paste leaves the screen as it was")
        checked, wrong = d.execute_async_script(PIXELS, 0, 20)
        check(checked >= 19 * 80 and wrong == 0, "the canvas shows the screen alone: %d, %d wrong" % (checked, wrong))

        # Import with an empty name field and the format list on msg.
        art = os.path.join(profile, "logo2.ans")
        with open(art, "wb") as f:
            f.write(b"\x1b[1;31mIMPORTED\x1b[0m\r\n")
        d.find_element(By.ID, "name").clear()
        Select(d.find_element(By.ID, "format")).select_by_value("msg")
        d.find_element(By.ID, "import").send_keys(art)
        wait_message(d, "Imported logo2.ans. Save to put it on the BBS.", "the import")
        check(row_text(d, 0) == "IMPORTED", "the imported row: %r" % row_text(d, 0))
        first = d.execute_script("return ksEditor.get(0, 0) >> 8")
        check(first == 0x09, "light red on black: %#x" % first)
        check(d.find_element(By.ID, "name").get_attribute("value") == "logo2.msg", "the name is filled in")
        check(d.execute_script("return ksEditor.S.dirty"), "an import leaves the screen changed")
        check(d.find_element(By.ID, "import").get_attribute("value") == "", "the file field is emptied")

        # The download: the same bytes the route makes, named after the field,
        # in the kind the format list says.
        d.find_element(By.ID, "download").click()
        target = os.path.join(downloads, "logo2.msg.crdownload")
        done = os.path.join(downloads, "logo2.msg")
        end = time.monotonic() + 30
        while time.monotonic() < end and not (os.path.exists(done) and not os.path.exists(target)):
            time.sleep(0.05)
        check(os.path.exists(done), "the download arrives as logo2.msg: %r" % os.listdir(downloads))
        if os.path.exists(done):
            with open(done, "rb") as f:
                check(f.read() == encoded(d, "logo2.msg", "msg"), "the download is the encoding of the grid")

        # Leaving with changes makes the browser ask (chromedriver answers the
        # question itself, so the page's answer to the event is what is checked).
        ASKS = ("const e = new Event('beforeunload', {cancelable: true}); window.dispatchEvent(e);"
                "return e.defaultPrevented;")
        check(d.execute_script(ASKS), "leaving a changed screen asks first")

        # Without the session the save is refused and the screen stays.
        cookie = d.get_cookie("ks_session")
        d.delete_cookie("ks_session")
        focus_canvas(d)
        ActionChains(d).send_keys(Keys.END, "!").perform()
        before = grid(d)
        ctrl(d, "s")
        wait_message(d, "Logged out: log in again in another tab, then save.", "the save without a session")
        check(grid(d) == before and row_text(d, 0) == "IMPORTED!", "the screen stays: %r" % row_text(d, 0))
        check(d.execute_script("return ksEditor.S.dirty"), "still changed")
        check(not os.path.exists(os.path.join(screens, "logo2.msg")), "nothing was written")

        d.execute_script("window.confirm = () => true")
        d.find_element(By.ID, "reload").click()
        wait_message(d, "Logged out: log in again.", "a reload without a session")
        check(row_text(d, 0) == "IMPORTED!", "the screen stays after the refused reload")

        # A built-in screen of the text folder, and one that is not there.
        d.execute_script("ksEditor.S.dirty = false")
        with open(os.path.join(folder, "text", "logoff.msg"), "wb") as f:
            f.write(b"Bye @USER@, call again\r\n")
        d.add_cookie(cookie)
        d.get(BASE + "/admin/screens/edit?dir=text&name=logoff.msg")
        wait_message(d, "Built-in screen: saving puts your copy in screens/logoff.msg", "a built-in screen")
        check(not d.execute_script(ASKS), "an unchanged screen is left without a question")
        check(row_text(d, 0) == "Bye @USER@, call again", "its row: %r" % row_text(d, 0))
        check(d.find_element(By.ID, "format").get_attribute("value") == "msg", "the format by the extension")
        d.find_element(By.ID, "atprev").click()
        checked, wrong = d.execute_async_script(PIXELS, 0, 0, True)
        check(checked == 80 and wrong == 0,
              "the row is drawn with the code filled in: %d, %d wrong" % (checked, wrong))
        check("Preview: editing is off" in d.find_element(By.ID, "status").text, "the status says so")
        focus_canvas(d)
        ActionChains(d).send_keys("zz").perform()
        check(row_text(d, 0) == "Bye @USER@, call again", "no typing in the preview")
        d.find_element(By.ID, "callerview").click()
        check(d.find_element(By.ID, "caller").is_displayed() and not d.find_element(By.ID, "cv").is_displayed(),
              "the caller's view replaces the canvas")
        d.get(BASE + "/admin/screens/edit?dir=mine&name=menu/nosuch.ans")
        wait_message(d, "menu/nosuch.ans was not found.", "a missing screen")

        # Going down past the last row: the canvas grows and the cursor's row
        # is scrolled wholly into view (the room to spare below it ends with
        # the canvas). Shift with Tab extends the selection as with the arrows.
        focus_canvas(d)
        ActionChains(d).send_keys(*([Keys.DOWN] * 60)).perform()
        where = d.execute_script(
            "const w = document.getElementById('wrap'), c = document.getElementById('cv');"
            "const z = ksEditor.S.zoom, wr = w.getBoundingClientRect();"
            "const top = c.getBoundingClientRect().top + ksEditor.S.cy * 16 * z;"
            "return [ksEditor.S.cy, c.getBoundingClientRect().height > w.clientHeight, top - wr.top - w.clientTop,"
            "        w.clientHeight - 16 * z];")
        check(where[0] == 60 and where[1], "the cursor went down past the rows it had: %r" % where)
        check(0 <= where[2] <= where[3], "the cursor's row is in view: %r" % where)
        ActionChains(d).key_down(Keys.SHIFT).send_keys(Keys.TAB, Keys.TAB).key_up(Keys.SHIFT).perform()
        sel = d.execute_script("return ksEditor.S.sel")
        check(sel == {"x0": 0, "y0": 60, "x1": 16, "y1": 60}, "Shift+Tab extends the selection: %r" % sel)

        # Its own limit: drawing a 264,000-cell screen 50 times takes a
        # loaded machine far longer than the other scripts.
        d.set_script_timeout(180)
        load, per_key = d.execute_async_script(FIGURES)
        print("figures: a 132x2000 screen loads and shows in %d ms; a key and its frame take %d ms" % (load, per_key))
        check(row_text(d, 0, 3) == "qqq", "the keys were typed")
    finally:
        if d is not None:
            d.quit()
        end_server(server)
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(downloads, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)
    finish()


main()
