"""The editor widgets in a real terminal: tmux runs the demonstration editor
(tests/helpers, over its own stdin/stdout as a raw terminal) at 80 x 24 and at
132 x 50; the drawn frame is read back with capture-pane, edited with keys
and repainted with Ctrl-L. The terminal's answer to the cursor probe gives the
size, as a caller's terminal would."""
import os
import subprocess
import time

from e2e_common import (check, EXE, failures, finish, require)

require("tmux")

DEMO = os.environ.get("KESTROVE_UI_DEMO") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(EXE))), "tests", "kestrove_ui_demo")
SOCKET = f"kestrove-ui-{os.getpid()}"


def tmux(*args):
    return subprocess.run(["tmux", "-L", SOCKET, "-f", "/dev/null", *args],
                          capture_output=True, text=True, timeout=20)


def capture():
    return tmux("capture-pane", "-p", "-t", "demo").stdout.split("\n")


def wait_for(pred, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = capture()
        if pred(rows):
            return rows
        time.sleep(0.05)
    check(False, f"timed out waiting for {what}; screen was:\n" + "\n".join(capture()))
    return capture()


def shows(text):
    return lambda rows: any(text in r for r in rows)


def pane_dead():
    out = tmux("display-message", "-p", "-t", "demo", "#{pane_dead}").stdout.strip()
    return out == "1"


def frame_checks(rows, w, h, label):
    check(len(rows) >= h, f"{label}: {len(rows)} rows captured")
    check(rows[0].startswith(" Kestrove widget demo"), f"{label}: title row {rows[0]!r}")
    check(rows[1] == "░" * w, f"{label}: backdrop row 1 {rows[1]!r}")
    # The form box: 48 wide at column 2, row 2, eleven fields.
    top = rows[2]
    check(top[:2] == "░░" and top[2] == "╔" and top[49] == "╗", f"{label}: box top {top!r}")
    check(" User record " in top, f"{label}: box title {top!r}")
    check(top[50:] == "░" * (w - 50), f"{label}: backdrop right of the box")
    check(rows[3][2:18] == "║ Alias         " and "Sysop" in rows[3], f"{label}: first field {rows[3]!r}")
    check("∙∙∙∙∙∙" in rows[5], f"{label}: password masked {rows[5]!r}")
    check(rows[14][2] == "╚" and rows[14][49] == "╝", f"{label}: box bottom {rows[14]!r}")
    for y in range(15, h - 1):
        check(rows[y] == "░" * w, f"{label}: backdrop row {y} {rows[y]!r}")
    # The help of the current field is the hint row; the bottom-right cell
    # is never written.
    check(rows[h - 1].startswith(" The name shown to callers"), f"{label}: hint {rows[h - 1]!r}")


def colour_checks(w, h, label):
    rows = tmux("capture-pane", "-e", "-p", "-t", "demo").stdout.split("\n")
    check(rows[0].startswith("\x1b[1m\x1b[37m\x1b[44m Kestrove widget demo"),
          f"{label}: title bar bright white on blue {rows[0][:40]!r}")
    check("\x1b[34m\x1b[40m░" in rows[1], f"{label}: backdrop blue on black")
    check("\x1b[1m\x1b[36m\x1b[44m╔" in rows[2], f"{label}: frame bright cyan on blue")
    check("\x1b[30m\x1b[46m Alias " in rows[3], f"{label}: current row black on cyan")
    check("\x1b[30m\x1b[46m The name" in rows[h - 1], f"{label}: hint row black on cyan")


def run_size(w, h):
    label = f"{w}x{h}"
    tmux("kill-server")
    tmux("new-session", "-d", "-x", str(w), "-y", str(h), "-s", "demo",
         f"env LANG=C.UTF-8 {DEMO}", ";", "set-option", "-t", "demo", "remain-on-exit", "on")
    rows = wait_for(shows("The name shown to callers"), f"{label}: the first paint")
    frame_checks(rows, w, h, label)
    colour_checks(w, h, label)

    # Level is the fourth field; type 42 over it in the line editor.
    tmux("send-keys", "-t", "demo", "Down", "Down", "Down", "Enter")
    wait_for(shows("Accept  Esc Cancel"), f"{label}: the line editor")
    tmux("send-keys", "-t", "demo", "C-u", "4", "2", "Enter")
    rows = wait_for(lambda r: "42" in r[6] and "0 to 255; 90 and up" in r[h - 1], f"{label}: Level 42")
    check(rows[6][2:20] == "║ Level         42", f"{label}: edited row {rows[6]!r}")

    # A number out of range gives the problem box; a key closes it.
    tmux("send-keys", "-t", "demo", "Enter", "C-u", "9", "9", "9", "Enter")
    rows = wait_for(shows("Enter a number from 0 to 255."), f"{label}: problem box")
    check(any(" Problem " in r for r in rows), f"{label}: problem title")
    tmux("send-keys", "-t", "demo", "x")
    wait_for(shows("Accept  Esc Cancel"), f"{label}: editor again")
    tmux("send-keys", "-t", "demo", "Escape")
    rows = wait_for(lambda r: "0 to 255; 90 and up" in r[h - 1], f"{label}: back to the form")
    check("Problem" not in "".join(rows), f"{label}: the box is gone")

    # Ctrl-L repaints the same screen. What the demo writes from then on is
    # copied to a file: once some has come, the screen settles on the repaint.
    before = capture()
    painted = f"/tmp/{SOCKET}-{label}.out"
    tmux("pipe-pane", "-t", "demo", f"cat > {painted}")
    tmux("send-keys", "-t", "demo", "C-l")
    deadline = time.monotonic() + 15
    while not (os.path.exists(painted) and os.path.getsize(painted) > 0) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(os.path.exists(painted) and os.path.getsize(painted) > 0, f"{label}: Ctrl-L writes a repaint")
    after = wait_for(lambda r: r == before, f"{label}: the repaint")
    tmux("pipe-pane", "-t", "demo")
    if os.path.exists(painted):
        os.remove(painted)
    check(after == before, f"{label}: Ctrl-L repaints the same screen")

    # Esc leaves the form; keep the changes.
    tmux("send-keys", "-t", "demo", "Escape")
    wait_for(shows("Keep the changes?"), f"{label}: the question")
    tmux("send-keys", "-t", "demo", "y")
    deadline = time.monotonic() + 15
    while not pane_dead() and time.monotonic() < deadline:
        time.sleep(0.05)
    check(pane_dead(), f"{label}: the demo ended")
    out = tmux("capture-pane", "-p", "-S", "-", "-t", "demo").stdout
    check("demo ended: opened=yes kept=yes" in out, f"{label}: outcome in {out[-400:]!r}")
    check("\nLevel=42\n" in out, f"{label}: Level stored")
    tmux("kill-server")


try:
    check(os.access(DEMO, os.X_OK), f"demo program at {DEMO}")
    if not failures:
        run_size(80, 24)
        run_size(132, 50)
finally:
    tmux("kill-server")

finish()
