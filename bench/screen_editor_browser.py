#!/usr/bin/env python3
"""The screen editor in headless Chromium on the largest screen it takes,
132 x 2000 cells of coloured CP437 art: the time from asking for the page
to the grid in place, a box dragged across the visible part (mouse moves
to the drawn result), and typing (keys to the grid holding them). Run by
hand:

    bench/screen_editor_browser.py build/src/kestrove [RUNS]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from benchlib import free_port, wait_listening

exe = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def big_screen():
    out = bytearray(b"\x1b[0m")
    blocks = b"\xdb\xb1\xc4\xcd\xdc"
    for r in range(2000):
        for seg in range(12):
            out += b"\x1b[0;%s3%d;4%dm" % (b"1;" if (r + seg) % 2 else b"", (r + seg) % 8, (r * 3 + seg) % 8)
            out += bytes(blocks[(r + seg + i) % 5] for i in range(11))
        if r < 1999:
            out += b"\r\n"
    # A SAUCE record: 132 columns wide.
    rec = b"SAUCE00" + b"Big".ljust(35) + b" " * 40 + b"20250302" + len(out).to_bytes(4, "little")
    rec += b"\x01\x01" + (132).to_bytes(2, "little") + (2000).to_bytes(2, "little") + b"\0" * 6 + b"IBM VGA"
    rec += b"\0" * (128 - len(rec))
    return bytes(out) + b"\x1a" + rec


def wait_js(d, js, limit=120.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if d.execute_script(js):
            return
        time.sleep(0.005)
    raise SystemExit("timed out: " + js)


def main():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="kestrove-bench-screenedit-")
    with open(os.path.join(folder, "kestrove.toml"), "w") as f:
        f.write('[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % port)
    os.makedirs(os.path.join(folder, "screens"))
    with open(os.path.join(folder, "screens", "big.ans"), "wb") as f:
        f.write(big_screen())
    subprocess.run([exe, "user", "add", "Sysop", "99", "-d", folder], input="sysop-pass1\n", text=True,
                   check=True, capture_output=True)
    server = subprocess.Popen([exe, "run", "-d", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    profile = tempfile.mkdtemp(prefix="kestrove-bench-chromium-")
    d = None
    try:
        wait_listening(port)
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--user-data-dir=" + profile, "--window-size=1600,1000"):
            opts.add_argument(a)
        d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        base = "http://127.0.0.1:%d" % port
        d.get(base + "/admin")
        d.find_element(By.NAME, "alias").send_keys("Sysop")
        d.find_element(By.NAME, "password").send_keys("sysop-pass1")
        d.find_element(By.XPATH, "//button[text()='Log in']").click()
        time.sleep(0.5)
        for run in range(runs):
            t0 = time.monotonic()
            d.get(base + "/admin/screens/edit?dir=mine&name=big.ans")
            wait_js(d, "return window.ksEditor && window.ksEditor.S.rows.length >= 2000 && window.ksEditor.S.cols === 132")
            load = time.monotonic() - t0

            d.find_element(By.CSS_SELECTOR, "#toolbtns button[data-tool='box']").click()
            left, top, zoom = d.execute_script("const r = document.getElementById('cv').getBoundingClientRect();"
                                               "return [r.left, r.top, window.ksEditor.S.zoom];")

            def at(x, y):
                return int(left + x * 8 * zoom + 4 * zoom), int(top + y * 16 * zoom + 8 * zoom)

            # Pointer moves in viewport coordinates: the canvas is far larger
            # than the window.
            ab = ActionBuilder(d, duration=0)
            ab.pointer_action.move_to_location(*at(1, 1))
            ab.pointer_action.pointer_down()
            for i in range(2, 60):
                ab.pointer_action.move_to_location(*at(i, 1 + i // 3))
            ab.pointer_action.pointer_up()
            t0 = time.monotonic()
            ab.perform()
            wait_js(d, "return (window.ksEditor.get(59, 20) & 255) === 0xD9;")
            box = time.monotonic() - t0

            d.find_element(By.CSS_SELECTOR, "#toolbtns button[data-tool='type']").click()
            ab = ActionBuilder(d, duration=0)
            ab.pointer_action.move_to_location(*at(70, 2))
            ab.pointer_action.click()
            ab.perform()
            text = "typing on the largest screen, typing on the largest one"
            t0 = time.monotonic()
            ActionChains(d, duration=0).send_keys(text).perform()
            last = 70 + len(text) - 1
            wait_js(d, "return (window.ksEditor.get(%d, 2) & 255) === %d;" % (last, ord(text[-1])))
            typing = time.monotonic() - t0
            print("run %d: load %.0f ms, box drag (58 moves) %.0f ms, %d keys %.0f ms (%.1f ms a key)" %
                  (run + 1, load * 1000, box * 1000, len(text), typing * 1000, typing * 1000 / len(text)))
    finally:
        if d is not None:
            d.quit()
        server.terminate()
        server.wait(timeout=10)
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)


main()
