#!/usr/bin/env python3
"""The web terminal in headless Chromium against `kestrove run`: the page
at 100 x 40 logs a user on by keyboard over its WebSocket, its canvas shows
the glyphs of the screen model in their colours, the keys reach the BBS as
the right bytes (composition, the Ctrl latch, CP437 text), a paste larger
than the server's message limit arrives whole, and closing the tab ends
the call and frees the node. The test records the socket's traffic by
wrapping the browser's WebSocket before the page loads.
Usage: test_webterm_browser.py KESTROVE_EXE"""

import subprocess
import time

from e2e_common import (add_user, bbs_folder, check, CHROMIUM, chromium, end_server, finish, free_port, require,
                        SELENIUM, start_server, wait_activity, wait_js, wait_listening)

require(*CHROMIUM, "ss", modules=SELENIUM)

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

RECORDER = r"""
(() => {
  const Real = window.WebSocket;
  window.__rx = ""; window.__tx = []; window.__urls = [];
  function Recorded(url, protocols) {
    const ws = protocols === undefined ? new Real(url) : new Real(url, protocols);
    window.__urls.push(url);
    ws.addEventListener("message", (m) => {
      if (m.data instanceof ArrayBuffer) window.__rx += String.fromCharCode.apply(null, new Uint8Array(m.data));
    });
    const send = ws.send.bind(ws);
    ws.send = (d) => {
      const bytes = d instanceof Uint8Array ? d : new Uint8Array(d);
      window.__tx.push(Array.from(bytes));
      send(d);
    };
    return ws;
  }
  for (const k of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) Recorded[k] = Real[k];
  window.WebSocket = Recorded;
})();
"""


def sent(driver):
    """Every byte the page sent, as one list."""
    return [b for m in driver.execute_script("return window.__tx") for b in m]


def clear_sent(driver):
    driver.execute_script("window.__tx = []")


def rx_has(driver, text, what, limit=30.0):
    return wait_js(driver, "return window.__rx.includes(%r)" % text, what, limit)


# The drawn cells against the screen model fed the same bytes: every
# non-blank cell off the cursor's row, its font pixels in its foreground
# colour and the rest in its background colour. Gives [cells checked,
# cells wrong].
PIXELS = r"""
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => {
  const s = makeScreen(KS.cols, KS.rows, () => {});
  s.feed([27, 99]);
  s.feed(Array.from(window.__rx, (c) => c.charCodeAt(0)));
  const PAL = [[0,0,0],[170,0,0],[0,170,0],[170,85,0],[0,0,170],[170,0,170],[0,170,170],[170,170,170],
               [85,85,85],[255,85,85],[85,255,85],[255,255,85],[85,85,255],[255,85,255],[85,255,255],[255,255,255]];
  const canvas = document.getElementById("term");
  const img = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  let checked = 0, wrong = 0;
  for (let y = 0; y < s.rows; y++) {
    if (y === s.y) continue;
    for (let x = 0; x < s.cols; x++) {
      const c = s.ch[y * s.cols + x], a = s.at[y * s.cols + x];
      if (c === 32 || c === 0 || c === 255) continue;
      checked++;
      let bad = false;
      for (let r = 0; r < 16 && !bad; r++) {
        const bits = parseInt(KS.font.substr((c * 16 + r) * 2, 2), 16);
        for (let col = 0; col < 8 && !bad; col++) {
          const want = PAL[(bits & (0x80 >> col)) ? (a & 15) : (a >> 4)];
          const p = ((y * 32 + r * 2 + 1) * canvas.width + x * 16 + col * 2 + 1) * 4;
          if (img[p] !== want[0] || img[p + 1] !== want[1] || img[p + 2] !== want[2]) bad = true;
        }
      }
      if (bad) wrong++;
    }
  }
  done([checked, wrong, canvas.width, canvas.height]);
}));
"""


def established(port):
    """The peers of the server's established connections on the port."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def browser():
    d = chromium(window="1700,1400")
    d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORDER})
    d.set_script_timeout(30)
    return d


def main():
    port = free_port()
    folder = bbs_folder("kestrove-e2e-webterm-",
                        '[bbs]\nname = "Lamp & Anchor"\nlogon = []\n'
                        '[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % port)
    add_user(folder, "Walker")
    server = start_server(folder)
    driver = None
    try:
        check(wait_listening(port), "the web listener starts")
        driver = browser()
        base = "http://127.0.0.1:%d" % port
        driver.get(base + "/term?cols=100&rows=40")
        check(driver.title == "Terminal - Lamp & Anchor", "the title: %r" % driver.title)
        if not rx_has(driver, "Login: ", "the login prompt arrives"):
            return
        urls = driver.execute_script("return window.__urls")
        check(len(urls) == 1 and urls[0].endswith("/term/ws?cols=100&rows=40"), "the socket's query: %r" % urls)
        check(driver.find_element(By.ID, "status").text == "Connected", "the status says connected")
        keys = driver.find_element(By.ID, "keys")
        keys.send_keys("Walker" + Keys.ENTER)
        if not rx_has(driver, "Password: ", "the password prompt"):
            return
        keys.send_keys("secret99" + Keys.ENTER)
        rows = wait_activity(folder, "Walker logged on (Web)")
        check("Walker logged on (Web)" in rows, "the web caller logs on: %r" % rows)
        # The picture is compared once the log-on's last question is drawn.
        wait_js(driver, r"return /\[No\][^ ]* $/.test(window.__rx)", "the oneliner question is all there")
        checked, wrong, w, h = driver.execute_async_script(PIXELS)
        check((w, h) == (1600, 1280), "the canvas is 100 x 40 cells of 16 x 32: %dx%d" % (w, h))
        check(checked > 20 and wrong == 0, "drawn glyphs match the model: %d checked, %d wrong" % (checked, wrong))

        # Closing the tab ends the call as a hang-up.
        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        second = driver.current_window_handle
        driver.switch_to.window(first)
        driver.close()
        driver.switch_to.window(second)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORDER})
        rows = wait_activity(folder, "Walker logged off", limit=10)
        check("Walker logged off" in rows, "closing the tab ends the call: %r" % rows)

        # The keys at a fresh login prompt: what the page sends.
        driver.get(base + "/term")
        if not rx_has(driver, "Login: ", "the login prompt of the second call"):
            return
        keys = driver.find_element(By.ID, "keys")
        keys.click()
        clear_sent(driver)
        for text in ("h", "he", "hel", "help", "held"):
            driver.execute_cdp_cmd("Input.imeSetComposition",
                                   {"text": text, "selectionStart": len(text), "selectionEnd": len(text)})
        driver.execute_cdp_cmd("Input.insertText", {"text": "held"})
        wait_js(driver, "return window.__tx.reduce((n, m) => n + m.length, 0) >= 6", "the composition is sent")
        check(bytes(sent(driver)) == b"help\bd", "composition sends letters, then BS d: %r" % bytes(sent(driver)))
        clear_sent(driver)
        ctrl = driver.find_element(By.ID, "ctrl")
        ctrl.click()
        check("on" in ctrl.get_attribute("class"), "the Ctrl latch shows")
        keys.send_keys("c")
        wait_js(driver, "return window.__tx.length > 0", "the latched key is sent")
        check(sent(driver) == [3], "Ctrl then c sends 3: %r" % sent(driver))
        check("on" not in (ctrl.get_attribute("class") or ""), "the latch is off again")
        clear_sent(driver)
        keys.send_keys("\u00e9")
        keys.send_keys("\u20ac")
        wait_js(driver, "return window.__tx.length >= 2", "the two characters are sent")
        check(sent(driver) == [130, ord("?")], "e acute is 130 and the euro sign '?': %r" % sent(driver))
        clear_sent(driver)
        # A paste far over the server's 64 KiB message limit goes in pieces.
        driver.execute_script("""
            const t = document.getElementById('keys');
            t.value = 'x'.repeat(100000);
            t.dispatchEvent(new InputEvent('input', {inputType: 'insertFromPaste'}));""")
        sizes = [len(m) for m in driver.execute_script("return window.__tx")]
        check(sum(sizes) == 100000 and max(sizes) <= 4096, "the paste goes in pieces of 4 KiB: %r" % sizes[:3])
        # The line after the paste is answered: the server read it all and
        # the call goes on.
        mark = driver.execute_script("return window.__rx.length")
        keys.send_keys(Keys.ENTER)
        wait_js(driver, "return window.__rx.slice(%d).includes('Password: ')" % mark, "the login after the paste")
        check(driver.find_element(By.ID, "status").text == "Connected", "the call survives the paste")
        # Leaving the page for another also hangs up (a page kept for the
        # back button would otherwise hold its node): the socket goes.
        before = established(port)
        driver.get("about:blank")
        end = time.monotonic() + 10
        while len(established(port)) >= len(before) and time.monotonic() < end:
            time.sleep(0.05)
        check(len(established(port)) < len(before), "leaving the page closes its socket")
    finally:
        if driver is not None:
            driver.quit()
        log = end_server(server).decode("utf-8", "replace")
        before_stop = log.split("stopping")[0]
        check(before_stop.count(": off") == 2, "both calls ended before the server stopped")
        if failures_seen():
            print(log[-3000:])


def failures_seen():
    from e2e_common import failures
    return bool(failures)


main()
finish()
