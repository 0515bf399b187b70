#!/usr/bin/env python3
"""The screen editor's encoding against a real terminal: screen files (ANSI
and Ctrl-A) are turned into grids by `kestrove run`'s import route and back
into .ans files (no SAUCE) by its download route; each file, shown by cat
through iconv -f CP437 in an 80x25 tmux pane, must give every cell of the
grid with its character and colours (capture-pane -e), and leave the cursor
where the grid's end says.
Usage: test_screen_codec_tmux.py KESTROVE_EXE"""

import http.client
import json
import os
import re
import subprocess
import tempfile
import time

from e2e_common import (add_user, bbs_folder, check, end_server, env, finish, free_port, require, start_server,
                        wait_listening)

require("tmux")

WPORT = free_port()
TOML = '[bbs]\nname = "Codec Test"\n[servers]\ntelnet = ""\nssh = ""\nweb = "127.0.0.1:%d"\n' % WPORT
FOLDER = bbs_folder("kestrove-e2e-screencodec-", TOML)


def request(method, path, body=b"", headers=None):
    c = http.client.HTTPConnection("127.0.0.1", WPORT, timeout=30)
    try:
        # As the site's own pages send them.
        c.request(method, path, body=body, headers=dict({"Origin": "http://127.0.0.1:%d" % WPORT}, **(headers or {})))
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        c.close()


def log_in():
    status, headers, _ = request("POST", "/admin/login", b"alias=Sysop&password=sysop-pass1",
                                 {"Content-Type": "application/x-www-form-urlencoded"})
    check(status == 303, "the sysop logs in (%d)" % status)
    return headers.get("Set-Cookie", "").split(";")[0]


def fixtures():
    """Screens with colours, bright and blinking text, backgrounds, box
    lines and blocks, gaps, and cursors that end mid-row."""
    logo = bytearray(b"\x1b[2J\x1b[H")
    logo += b"\x1b[1;33;44m \xdb\xdb\xb2\xb1\xb0 Codec Test \xb0\xb1\xb2\xdb\xdb \x1b[0m\r\n"
    logo += b"\x1b[31m\xc9" + b"\xcd" * 20 + b"\xbb\x1b[0m   \x1b[5;32mblinking\x1b[0m\r\n"
    logo += b"\x1b[31m\xba\x1b[1;37;41m  white on red      \x1b[0;31m\xba\r\n"
    logo += b"\xc8" + b"\xcd" * 20 + b"\xbc\x1b[0m\r\n"
    for i in range(8):
        logo += b"\x1b[%d;%dm row %d \x1b[0m" % (30 + i, 40 + (7 - i), i) + b" " * i + b"\x1b[1;%dmX\x1b[0m\r\n" % (30 + i)
    logo += b"\x1b[46m" + b" " * 80 + b"\x1b[0m"  # a full row of cyan
    logo += b"\x1b[20;10H\x1b[1;36mprompt here: "
    menu = (b"\x01n\x01h\x01y[\x01wM\x01y] \x01n\x01cMessages\r\n"
            b"\x01h\x01y[\x01wF\x01y] \x01n\x01gFiles \x01" b"4\x01h\x01w  on blue  \x01n\r\n"
            b"\x01i\x01rblink red\x01n then plain\r\n\r\n"
            b"\x01h\x01kdark grey\x01n, \x01" b"2\x01k black on green \x01n\r\n"
            b"Your choice: ")
    wide = b"\x1b[1;34;47m" + b"\xdc" * 80 + b"\x1b[0m" + b"\xdf" * 40 + b"\x1b[5;1H"
    return [("logo.ans", bytes(logo)), ("menu.msg", menu), ("wide.ans", wide)]


SGR = re.compile(r"\x1b\[([0-9;]*)m")


def pane_cells(text, cols, rows):
    """capture-pane -e text as rows of (character, fg, bright, bg, blink).
    The colours run on from line to line, as tmux writes them."""
    out = []
    fg, bright, bg, blink = 7, False, 0, False
    for line in text.split("\n")[:rows]:
        cells = []
        pos = 0
        while pos < len(line):
            m = SGR.match(line, pos)
            if m:
                params = [int(p) if p else 0 for p in m.group(1).split(";")] if m.group(1) else [0]
                i = 0
                while i < len(params):
                    p = params[i]
                    if p == 0:
                        fg, bright, bg, blink = 7, False, 0, False
                    elif p == 1:
                        bright = True
                    elif p == 5:
                        blink = True
                    elif p == 22:
                        bright = False
                    elif p == 25:
                        blink = False
                    elif 30 <= p <= 37:
                        fg = p - 30
                    elif p == 39:
                        fg = 7
                    elif 40 <= p <= 47:
                        bg = p - 40
                    elif p == 49:
                        bg = 0
                    elif 90 <= p <= 97:
                        fg, bright = p - 90, True
                    elif p in (38, 48) and i + 2 < len(params) and params[i + 1] == 5:
                        n = params[i + 2]
                        if p == 38:
                            fg, bright = n % 8, bright or n >= 8
                        else:
                            bg = n % 8
                        i += 2
                    i += 1
                pos = m.end()
                continue
            cells.append((line[pos], fg, bright, bg, blink))
            pos += 1
        cells += [(" ", 7, False, 0, False)] * (cols - len(cells))
        out.append(cells[:cols])
    while len(out) < rows:
        out.append([(" ", 7, False, 0, False)] * cols)
    return out


def expected_cells(grid, rows):
    cols = grid["cols"]
    out = []
    for r in range(rows):
        row = []
        for c in range(cols):
            i = r * cols + c
            ch, at = (grid["ch"][i], grid["at"][i]) if r < grid["rows"] else (32, 7)
            row.append((bytes([ch]).decode("cp437"), at & 7, bool(at & 8), (at >> 4) & 7, bool(at & 0x80)))
        out.append(row)
    return out


def same_cell(want, got):
    """A space shows only its background (and blink does nothing to it)."""
    if want[0] == " " and got[0] in (" ", "\u00a0"):
        return want[3] == got[3]
    return want == got


def show_in_tmux(ans, tmp, name):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(ans)
    sock = os.path.join(tmp, "tmux-%s.sock" % name)
    conf = os.path.join(tmp, "tmux.conf")
    with open(conf, "w") as f:
        f.write("set -g status off\n")
    e = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm-256color")
    tmux = ["tmux", "-u", "-S", sock, "-f", conf]
    subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "25",
                           "stty -echo; cat %s | iconv -f CP437 -t UTF-8; tmux -S %s wait-for -S shown; "
                           "sleep 120" % (path, sock)], check=True, env=e, timeout=30)
    try:
        subprocess.run(tmux + ["wait-for", "shown"], check=True, env=e, timeout=30)
        last = None
        for _ in range(100):
            shot = subprocess.run(tmux + ["capture-pane", "-p", "-e", "-N"], capture_output=True, check=True,
                                  env=e, timeout=30).stdout.decode("utf-8")
            cursor = subprocess.run(tmux + ["display-message", "-p", "#{cursor_x},#{cursor_y}"],
                                    capture_output=True, check=True, env=e, timeout=30).stdout.decode().strip()
            if (shot, cursor) == last:
                break
            last = (shot, cursor)
            time.sleep(0.05)
        x, y = (int(v) for v in last[1].split(","))
        return last[0], (x, y)
    finally:
        subprocess.run(tmux + ["kill-server"], env=e, timeout=30)


def main():
    add_user(FOLDER, "Sysop", "99", "sysop-pass1")
    server = start_server(FOLDER, env(("KESTROVE_LOG",), NO_COLOR="1"))
    try:
        check(wait_listening(WPORT), "the web listener")
        cookie = log_in()
        # A body over the site's 4 MiB limit is refused before the route.
        status, _, _ = request("POST", "/admin/screens/import?name=big.ans", b"x" * (4 * 1024 * 1024 + 1),
                               {"Cookie": cookie, "Content-Type": "application/octet-stream"})
        check(status == 413, "an import over 4 MiB is refused with 413 (%d)" % status)
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in fixtures():
                status, _, body = request("POST", "/admin/screens/import?name=" + name, data,
                                          {"Cookie": cookie, "Content-Type": "application/octet-stream"})
                check(status == 200, "%s imports (%d)" % (name, status))
                grid = json.loads(body)
                check(grid["cols"] == 80 and grid["rows"] == 25, "%s: an 80x25 grid" % name)
                save = {"name": name, "format": "ans", "sauce": False, "grid": grid}
                status, headers, ans = request("POST", "/admin/screens/encode", json.dumps(save).encode(),
                                               {"Cookie": cookie, "Content-Type": "application/json"})
                check(status == 200, "%s encodes (%d)" % (name, status))
                check(b"SAUCE00" not in ans, "%s: no SAUCE record" % name)
                shot, cursor = show_in_tmux(ans, tmp, name + ".ans")
                got = pane_cells(shot, 80, 25)
                want = expected_cells(grid, 25)
                bad = [(r, c, want[r][c], got[r][c]) for r in range(25) for c in range(80)
                       if not same_cell(want[r][c], got[r][c])]
                check(not bad, "%s: %d cells differ, first %r" % (name, len(bad), bad[:5]))
                end = tuple(grid["end"])
                check(cursor == (min(end[0], 79), end[1]), "%s: the cursor at %r, the grid ends at %r" %
                      (name, cursor, end))
                # The fixture's look is what the grid holds.
                if name == "logo.ans":
                    check(grid["cls"] and want[0][1] == ("\u2588", 3, True, 4, False), "logo.ans: its first block")
                    check(end == (22, 19), "logo.ans: ends after the prompt: %r" % (end,))
                if name == "menu.msg":
                    check(want[2][0] == ("b", 1, False, 0, True), "menu.msg: blinking red")
    finally:
        end_server(server)


main()
finish()
