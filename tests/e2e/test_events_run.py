#!/usr/bin/env python3
"""The event scheduler in a real `kestrove run`: an interval event's command
runs at the first tick and its exit status and output land in event_runs; a
command still running when the server stops is killed, and the next start
closes its history row as interrupted. Usage: test_events_run.py KESTROVE_EXE"""

import os
import shutil
import sqlite3
import time

from e2e_common import bbs_folder, check, db_rows, finish, start_server, stop_server, wait_activity

TOML = """[servers]
telnet = ""
ssh = ""
web = ""
[maintenance]
min_free_mb = 0
[[event]]
name = "mark"
every_minutes = 60
run = "echo hello; echo oops >&2; exit 4"
[[event]]
name = "long"
every_minutes = 60
run = "echo $$ > long.pid; exec sleep 300"
"""


def wait_for(cond, limit=30.0):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def rows_or_none(folder, sql):
    """The rows, or None while the server is still making the database."""
    try:
        return db_rows(folder, sql)
    except sqlite3.OperationalError:
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers: look at its state.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


folder = bbs_folder("kestrove-e2e-events-", TOML)
server = start_server(folder)
try:
    check(wait_for(lambda: rows_or_none(folder, "SELECT COUNT(*) FROM log") is not None), "the database is made")
    texts = wait_activity(folder, "event mark: exit code 4")
    check("event mark started" in texts, "the timed run's start line: %r" % texts)
    check("event mark: exit code 4" in texts, "the run's outcome line: %r" % texts)
    rows = db_rows(folder, "SELECT status, code, result, output, who FROM event_runs WHERE name='mark'")
    check(rows == [("failed", 4, "exit code 4", "hello\noops", "timed")], "the history row: %r" % rows)
    pid_file = os.path.join(folder, "long.pid")
    check(wait_for(lambda: os.path.exists(pid_file) and open(pid_file).read().strip()), "the long event starts")
    pid = int(open(pid_file).read().strip())
    check(alive(pid), "the long command runs")
finally:
    stop_server(server)
check(wait_for(lambda: not alive(pid), 10), "the long command is killed when the server stops")
rows = db_rows(folder, "SELECT status FROM event_runs WHERE name='long'")
check(rows == [("running",)], "the interrupted run's row stays open: %r" % rows)

server = start_server(folder)
try:
    check(wait_for(lambda: db_rows(folder, "SELECT status, result FROM event_runs WHERE name='long' AND end > 0")
                   == [("failed", "the BBS stopped while it ran")]),
          "the next start closes the interrupted run")
finally:
    stop_server(server)
shutil.rmtree(folder, ignore_errors=True)
finish()
