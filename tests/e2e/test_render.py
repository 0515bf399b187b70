"""`kestrove render` as a sysop runs it: the whole page by default, the HTML
form, and with --term exactly the last screen a real terminal would show.
The terminal is tmux: the same bytes are played into an 80x24 pane and the
pane's rows (capture-pane) must equal the rows render prints."""
import os
import subprocess
import tempfile
import time

from e2e_common import (check, EXE, finish, require)

require("tmux")


def render(*args):
    p = subprocess.run([EXE, "render", *args], capture_output=True, timeout=60)
    return p.stdout.decode("utf-8"), p.stderr.decode(), p.returncode


def long_screen():
    """About 200 rows of CP437 screen text: colours, wrapped lines, lines of
    exactly 80 columns, box drawing, erase-to-end, cursor moves, tabs."""
    out = bytearray()
    for i in range(1, 181):
        if i % 17 == 0:
            # Longer than a row: wraps once or twice.
            out += b"\x1b[1;33mlong %03d " % i + b"x" * (70 + i % 90) + b"\x1b[0m\r\n"
        elif i % 13 == 0:
            out += b"%-80d" % i + b"\r\n"  # exactly 80 columns
        elif i % 11 == 0:
            out += b"\xc9" + b"\xcd" * 30 + b"\xbb box %d\r\n" % i
        elif i % 7 == 0:
            out += b"overwritten line %d\rOVER\x1b[K\r\n" % i
        elif i % 5 == 0:
            out += b"col\ttab\t%d\x1b[31m red\x1b[m\r\n" % i
        elif i % 3 == 0:
            out += b"up and back %d\r\n\x1b[Aagain %d\r\n" % (i, i)
        else:
            out += b"\x1b[%dmline %d\x1b[0m with \x1b[1mbright\x1b[22m words\r\n" % (31 + i % 7, i)
    out += b"last line, no line end"
    return bytes(out)


def tmux_rows(data, tmp):
    """What an 80x24 tmux pane shows after the bytes (given to it as UTF-8)."""
    utf8 = os.path.join(tmp, "screen.utf8")
    with open(utf8, "wb") as f:
        f.write(data.decode("cp437").encode("utf-8"))
    conf = os.path.join(tmp, "tmux.conf")
    with open(conf, "w") as f:
        f.write("set -g status off\n")
    sock = os.path.join(tmp, "tmux.sock")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    tmux = ["tmux", "-u", "-S", sock, "-f", conf]
    subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24",
                           f"stty -echo; cat {utf8}; tmux -S {sock} wait-for -S shown; sleep 60"],
                   check=True, env=env, timeout=30)
    try:
        subprocess.run(tmux + ["wait-for", "shown"], check=True, env=env, timeout=30)
        # The pane may still be taking in the last bytes: read until steady.
        last = None
        for _ in range(50):
            shot = subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True, check=True,
                                  env=env, timeout=30).stdout.decode("utf-8")
            if shot == last:
                break
            last = shot
            time.sleep(0.05)
        return [line.rstrip() for line in last.split("\n")]
    finally:
        subprocess.run(tmux + ["kill-server"], env=env, timeout=30)


def trimmed(rows):
    rows = list(rows)
    while rows and rows[-1] == "":
        rows.pop()
    return rows


with tempfile.TemporaryDirectory() as tmp:
    data = long_screen()
    path = os.path.join(tmp, "long.ans")
    with open(path, "wb") as f:
        f.write(data)

    out, err, status = render(path, "--term")
    check(status == 0 and err == "", f"--term: status {status}, error {err!r}")
    ours = trimmed(out.rstrip("\n").split("\n"))
    theirs = trimmed(tmux_rows(data, tmp))
    check(len(ours) <= 24, f"--term printed {len(ours)} rows")
    check(ours == theirs, "--term differs from tmux:\n  ours:\n    " + "\n    ".join(ours) +
          "\n  tmux:\n    " + "\n    ".join(theirs))

    # Without --term the page holds everything, from the first line on.
    out, err, status = render(path)
    rows = out.split("\n")
    check(status == 0 and rows[0].startswith("line 1 with bright words"), f"page starts {rows[:2]!r}")
    check(out.endswith("last line, no line end\n"), "page ends with the last line")
    check(len(rows) > 180, f"page has {len(rows)} rows")

    # The HTML form, wrapped for a browser.
    small = os.path.join(tmp, "small.ans")
    with open(small, "wb") as f:
        f.write(b"\x1b[1;31mHi\x1b[0m & <bye>\x1a SAUCE after the end mark")
    out, err, status = render(small, "--html")
    check(status == 0, "--html status")
    check(out.startswith('<html><body style="background:#222"><pre class="ansi">'), repr(out[:60]))
    check('<span style="color:#ff5555;background:#000000">Hi</span>' in out, "bright red span")
    check("&amp; &lt;bye&gt;" in out and "SAUCE" not in out, "escaped, cut at Ctrl-Z")
    check(out.endswith("</pre></body></html>\n"), repr(out[-30:]))

    # --utf8: the bytes as read, as UTF-8 (no Ctrl-Z cut, no CP437).
    u = os.path.join(tmp, "utf8.txt")
    with open(u, "wb") as f:
        f.write("\u2554\u2550\u2557 caf\u00e9\x1a!".encode("utf-8"))
    out, _, _ = render(u, "--utf8")
    check(out == "\u2554\u2550\u2557 caf\u00e9!\n", repr(out))
    out, _, _ = render(u)
    check(out == "\u2554\u2550\u2557 caf\u00e9\n", repr(out))

    # Errors name the file, with the system's own text; an option is never
    # the file: "--html" alone is the usage error, and before the file it
    # is taken as the option.
    missing = os.path.join(tmp, "missing.ans")
    out, err, status = render(missing)
    check((out, err, status) == ("", "Error: reading %s\n\nCaused by:\n    No such file or directory\n" % missing, 1),
          repr((out, err, status)))
    out, err, status = render("--html")
    check((out, err, status) == ("", "Error: kestrove render FILE\n", 2), repr((out, err, status)))
    out, err, status = render("--html", small)
    check(status == 0 and out.startswith("<html>"), repr((out, err, status)))
    out, err, status = render(tmp)
    check((out, err, status) == ("", "Error: reading %s\n\nCaused by:\n    Is a directory\n" % tmp, 1),
          repr((out, err, status)))

finish()
