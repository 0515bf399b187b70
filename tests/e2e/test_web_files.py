#!/usr/bin/env python3
"""The sysop's web file pages against `kestrove run`: a file put into an
area folder by hand shows as new on disk on the area page, Add lists it, an
rlogin caller (an 8-bit-clean line) lists it and downloads it into Debian's
rz byte for byte; Remove on its record page moves it into the quarantine
folder, and the caller's list no longer has it. In Debian's chromium
(driven by selenium) Remove record asks first, without the name's
apostrophes, also for a name with a line break, and declining sends
nothing.
Usage: test_web_files.py KESTROVE_EXE"""

import hashlib
import os
import re
import shutil
import sqlite3
import subprocess

import e2e_common
from e2e_common import (activity_log, add_user, bbs_folder, browser_log_in, browser_wait, Caller, check, CHROMIUM,
                        chromium, db_rows, end_server, env, EXE, finish, free_port, require, SELENIUM, start_server,
                        SysopSite, wait_listening)

require(*CHROMIUM, "rz", modules=SELENIUM)

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

FILES = '[[area]]\ncode = "MAIN"\nname = "Main files"\npath = "main"\n'


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def browser(profile):
    return chromium(profile, "1200,900")


def confirm_removals(home, base):
    """Remove record in the browser: the question, declining, accepting."""
    names = ["it's gone.zip", "two\nlines's.zip"]
    for n in names:
        con = sqlite3.connect(os.path.join(home, "data", "kestrove.db"))
        with con:
            con.execute("INSERT INTO files (area, name, size, description, uploader, date) "
                        "VALUES ('MAIN', ?, 1, 'x', 'Keeper', 1)", (n,))
        con.close()
    profile = e2e_common.temp_folder("kestrove-e2e-chromium-")
    d = browser(profile)
    try:
        if not browser_log_in(d, base + "/admin/files/area?a=MAIN", "Keeper", "keeper-pass1"):
            return
        for i, n in enumerate(names):
            d.get(base + "/admin/files/area?a=MAIN")
            buttons = d.find_elements(By.XPATH, "//section[h2[starts-with(., 'Missing files')]]//button")
            check(len(buttons) == len(names) - i, "the Remove record buttons: %d" % len(buttons))
            row = [b for b in buttons if n.split("\n")[0] in b.find_element(By.XPATH, "../../..").text]
            check(len(row) == 1, "the row of %r" % n)
            lines = len(activity_log(home))
            row[0].click()
            alert = WebDriverWait(d, 10).until(EC.alert_is_present())
            check(alert.text == "Remove the record of " + n.replace("'", "") + "?", "the question: %r" % alert.text)
            alert.dismiss()
            d.find_element(By.TAG_NAME, "h2")  # still the page, nothing sent
            check(len(db_rows(home, "SELECT id FROM files WHERE name = '%s'" % n.replace("'", "''"))) == 1,
                  "declining keeps the record of %r" % n)
            check(len(activity_log(home)) == lines, "declining sends nothing")
            row[0].click()
            WebDriverWait(d, 10).until(EC.alert_is_present()).accept()
            browser_wait(d, EC.text_to_be_present_in_element((By.CSS_SELECTOR, "p.ok"), "is removed."),
                         "the removal of %r is confirmed" % n)
            check(db_rows(home, "SELECT id FROM files WHERE name = '%s'" % n.replace("'", "''")) == [],
                  "accepting removes the record of %r" % n)
    finally:
        d.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    rport, wport = free_port(), free_port()
    home = bbs_folder("kestrove-e2e-webfiles-",
                      '[bbs]\nname = "Harbour Light"\nsysop = "Keeper"\nlogon = ["screen:welcome"]\n'
                      '[servers]\ntelnet = ""\nrlogin = "127.0.0.1:%d"\nssh = ""\nweb = "127.0.0.1:%d"\n'
                      'rlogin_allow = ["127.0.0.1"]\n' % (rport, wport))
    with open(os.path.join(home, "files.toml"), "w") as f:
        f.write(FILES)
    quiet = env(("KESTROVE_LOG", "KESTROVE_HOME"), NO_COLOR="1")
    add_user(home, "Keeper", level="99", password="keeper-pass1", environ=quiet)
    subprocess.run([EXE, "user", "ensure", "Alice", "50", "-d", home], input=b"secret99\n",
                   check=True, stdout=subprocess.DEVNULL, env=quiet)
    main_dir = os.path.join(home, "files", "main")
    os.makedirs(main_dir)
    data = os.urandom(23456)
    with open(os.path.join(main_dir, "TIDE.ZIP"), "wb") as f:
        f.write(data)
    peer = os.path.join(home, "peer")
    os.makedirs(peer)

    server = start_server(home, quiet, cwd=home)
    try:
        check(wait_listening(rport) and wait_listening(wport), "listening")
        site = SysopSite("http://127.0.0.1:%d" % wport, "Keeper", "keeper-pass1", timeout=20)
        page = site.get("/admin/files/area?a=main")
        check("<h2>New on disk (1)</h2>" in page and "<td>TIDE.ZIP</td>" in page, "TIDE.ZIP is new on disk")
        _, page = site.post("/admin/files/add", {"a": "MAIN", "name": "TIDE.ZIP", "description": "Tide tables\r\n"})
        check("Added TIDE.ZIP." in page, "the add's note")
        rows = db_rows(home, "SELECT id, uploader, description FROM files WHERE name = 'TIDE.ZIP'")
        check(len(rows) == 1 and rows[0][1] == "Keeper" and rows[0][2] == "Tide tables", "the record: %r" % rows)

        alice = Caller(rport, "Alice", "secret99")
        alice.expect("Main menu")
        alice.expect(": ")
        alice.send("t")
        alice.file_prompt()
        alice.send("p")
        alice.expect("modem: ")
        alice.send("z")
        alice.file_prompt()
        count, listing = alice.list_area()
        check(count == 1 and "TIDE.ZIP" in listing and "Tide tables" in listing, "Alice lists TIDE.ZIP: %r" % listing)
        alice.send("d")
        alice.expect("(wildcards * and ? work): ")
        alice.send("TIDE.ZIP\r")
        alice.expect("download now. ")
        alice.expect("several times to stop)")
        got = os.path.join(peer, "alice")
        os.makedirs(got)
        p = alice.lend(["rz", "-q"], got)
        check(p.wait(30) == 0, "rz ended well")
        alice.expect("Downloaded 1 file(s).")
        alice.expect("[Hit a key]")
        alice.send(" ")
        alice.file_prompt()
        check(sha(os.path.join(got, "TIDE.ZIP")) == hashlib.sha256(data).hexdigest(), "the download is whole")

        _, page = site.post("/admin/files/op", {"id": str(rows[0][0]), "op": "remove"})
        check("TIDE.ZIP removed (kept as " in page, "the remove's note")
        quarantine = os.path.join(home, "data", "quarantine")
        kept = [n for n in os.listdir(quarantine) if re.fullmatch(r"\d+-removed-TIDE\.ZIP", n)]
        check(len(kept) == 1 and sha(os.path.join(quarantine, kept[0])) == hashlib.sha256(data).hexdigest(),
              "TIDE.ZIP is kept whole in the quarantine folder: %r" % os.listdir(quarantine))
        count, listing = alice.list_area()
        check(count == 0 and "TIDE.ZIP" not in listing, "TIDE.ZIP is gone from Alice's list: %r" % listing)
        log = activity_log(home)
        check("web: Keeper added TIDE.ZIP (found on disk) to MAIN" in log, "the add's log line: %r" % log)
        check(any(t.startswith("web: Keeper removed TIDE.ZIP from MAIN (kept as ") for t in log),
              "the removal's log line: %r" % log)
        confirm_removals(home, "http://127.0.0.1:%d" % wport)
    finally:
        end_server(server)


if __name__ == "__main__":
    main()
    finish()
