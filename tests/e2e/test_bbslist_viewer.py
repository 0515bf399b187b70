#!/usr/bin/env python3
"""The callers' BBS list for a real caller: tmux runs Debian's telnet client
into a running `kestrove run` at 80 x 24 and at 40 x 24, and the caller opens
the list from the door list. capture-pane gives the screen as plain text,
which must be the page worked out here from the rows put in the table: the
wide layout at 80 columns and the narrow one at 40, the next and previous
pages, a search for "ssh", sorting by location, one system's detail page
and quitting.
Usage: test_bbslist_viewer.py KESTROVE_EXE"""

import json
import os
import sqlite3

from e2e_common import (add_user, bbs_folder, check, env, finish, free_port, require, start_server, stop_server,
                        TmuxCallers, wait_listening_line)

require("tmux", "telnet")

NOV1 = 1793534400   # 2026-11-01 12:00 UTC
OCT22 = 1792670400  # 2026-10-22 12:00 UTC
PAGE = 18           # rows a page holds on a 24-row screen

NAMES = ["Amber Coast", "Bleak House", "Copper Kettle", "Driftwood", "Eel Grass", "Fog Bank",
         "Gull Rock", "Harbour Light", "Iron Pier", "Jetty End", "Kelp Forest", "Lantern Room",
         "Mooring Post", "Night Watch", "Oyster Bed", "Pilot Boat", "Quay Side", "Rope Walk",
         "Salt Marsh", "Tide Pool", "Undertow", "The Very Long Named Lighthouse Keepers Board",
         "Wrack Line", "Xebec", "Yardarm"]


def system(i, name):
    """The i-th system: telnet on most, ssh on every third (alone on every
    sixth), a location that sorts the other way round."""
    host = name.lower().replace(" ", "") + ".example"
    services = []
    if i % 6 != 5:
        services.append({"protocol": "telnet", "address": host, "port": 0, "description": ""})
    if i % 3 == 2:
        services.append({"protocol": "ssh", "address": host, "port": 0, "description": ""})
    return {"name": name, "software": "Kestrove" if i % 2 else "Tidewright", "location": "Port %02d" % (30 - i),
            "services": services}


DETAIL = {"name": "Harbour Light", "software": "Kestrove", "location": "West Mercy, Lower Reaches",
          "web_site": "https://harbourlight.example", "first_online": "2019-06-01",
          "sysops": [{"name": "Mara Quill", "email": "mara@harbourlight.example"}],
          "services": [{"protocol": "telnet", "address": "harbourlight.example", "port": 2323, "description": ""},
                       {"protocol": "SSH", "address": "harbourlight.example", "port": 22,
                        "description": "keys welcome"}],
          "nodes": 4, "terminal_types": ["ANSI", "UTF-8"],
          "networks": [{"name": "fsxNet", "address": "21:1/100"}, {"name": "Local", "address": ""}],
          "description": ["A quiet board by the sea."]}


def entries():
    out = [DETAIL if name == "Harbour Light" else system(i, name) for i, name in enumerate(NAMES)]
    return out


def address(e):
    for proto in ("telnet", "rlogin", "ssh"):
        for s in e["services"]:
            if s["protocol"].lower() == proto:
                a = s["address"]
                if s["port"] not in (0, {"telnet": 23, "rlogin": 513, "ssh": 22}[proto]):
                    a += ":%d" % s["port"]
                return a if proto == "telnet" else proto + "://" + a
    return ""


def fill(db):
    con = sqlite3.connect(db)
    for e in entries():
        con.execute("INSERT INTO bbslist (name, entry, created_by, created_at, created_on, updated_on, local) "
                    "VALUES (?, ?, 'Mara', 'Harbour', ?, ?, 0)",
                    (e["name"], json.dumps(e), OCT22, NOV1))
    con.commit()
    con.close()


def expected_page(shown, start, cols):
    """The heading and the rows of the page, as the caller sees them."""
    w = max(40, min(cols, 132)) - 1
    if w >= 70:
        head = "  # " + "Name".ljust(24) + " " + "Location".ljust(17) + " " + "Software".ljust(10) + " Address"
        rows = ["%3d %s %s %s %s" % (n + 1, e["name"][:24].ljust(24), e["location"][:17].ljust(17),
                                     e["software"][:10].ljust(10), address(e)[:w - 58])
                for n, e in enumerate(shown)]
    else:
        nw = (w - 5) // 2
        head = "  # " + "Name".ljust(nw) + " Address"
        rows = ["%3d %s %s" % (n + 1, e["name"][:nw].ljust(nw), address(e)[:w - nw - 5])
                for n, e in enumerate(shown)]
    return [head] + [r.rstrip() for r in rows[start:start + PAGE]]


def page_checks(t, name, title, shown, start, cols, label):
    """Waits for the list page worked out here: its title, heading and rows
    (a miss is a failed check that shows the screen). Gives the screen."""
    want = [title] + expected_page(shown, start, cols)
    return t.wait_for(name, lambda r: [x.rstrip() for x in r[:len(want)]] == want and
                      "Quit:" in linear(r, cols),
                      "%s: the page and its prompt\n%s" % (label, "\n".join(want)))


def linear(rows, cols):
    """The screen as one text, rows padded to the width, so that a line the
    terminal wrapped reads on unbroken."""
    return "".join(r.ljust(cols) for r in rows)


def view(t, port, name, alias, cols):
    label = "%dx24" % cols
    if not t.log_on(name, port, alias, cols=cols):
        return
    t.text(name, "x")
    if t.wait_text(name, "BBS list") is None:
        return
    t.text(name, "1")
    by_name = sorted(entries(), key=lambda e: e["name"].lower())
    rows = page_checks(t, name, "BBS List  25 systems, by name", by_name, 0, cols, label + " first page")
    if rows is None:
        return
    prompt = linear(rows, cols)
    check("Next, " in prompt and "Previous" not in prompt and "All, " not in prompt,
          "%s: the first page's prompt %r" % (label, prompt))
    t.keys(name, "Enter")
    rows = t.wait_for(name, lambda r: any(x.startswith(" 19 ") for x in r), label + ": the second page")
    if rows is None:
        return
    page_checks(t, name, "BBS List  25 systems, by name", by_name, PAGE, cols, label + " second page")
    prompt = linear(t.rows(name), cols)
    check("Previous, " in prompt and "Next" not in prompt, "%s: the last page's prompt %r" % (label, prompt))
    t.text(name, "P")
    t.keys(name, "Enter")
    t.wait_for(name, lambda r: any(x.startswith("  1 ") for x in r), label + ": back to the first page")

    # A search: every system with an ssh service, whatever the case.
    t.text(name, "S")
    t.keys(name, "Enter")
    t.wait_text(name, "Text to look for (Enter = everything):")
    t.text(name, "ssh")
    t.keys(name, "Enter")
    with_ssh = [e for e in by_name if any(s["protocol"].lower() == "ssh" for s in e["services"])]
    rows = page_checks(t, name, 'BBS List  %d systems with "ssh", by name' % len(with_ssh), with_ssh, 0,
                       cols, label + " search")
    if rows is not None:
        check("All, " in linear(rows, cols), "%s: the search offers All" % label)
    t.text(name, "A")
    t.keys(name, "Enter")
    t.wait_text(name, "BBS List  25 systems, by name", label + ": the search cleared")

    # Sorting by location.
    t.text(name, "O")
    t.keys(name, "Enter")
    by_location = sorted(by_name, key=lambda e: (e["location"].lower(), e["name"].lower()))
    page_checks(t, name, "BBS List  25 systems, by location", by_location, 0, cols, label + " by location")

    # The detail page of a system on the second page, by its number.
    n = by_location.index(DETAIL) + 1
    check(n > PAGE, "the system shown in detail is on the second page (%d)" % n)
    t.text(name, str(n))
    t.keys(name, "Enter")
    rows = t.wait_text(name, "[Hit a key]", label + ": the detail page")
    if rows is None:
        return
    lines = [r.rstrip() for r in rows]
    check(lines[0] == "Harbour Light", "%s: the detail title %r" % (label, lines[0]))
    body = "\n".join(lines)
    if cols >= 80:
        wanted = ["Sysop:        Mara Quill",
                  "Location:     West Mercy, Lower Reaches",
                  "Software:     Kestrove",
                  "Web site:     https://harbourlight.example",
                  "Online since: 2019",
                  "Nodes:        4",
                  "Terminals:    ANSI, UTF-8",
                  "Networks:     fsxNet (21:1/100), Local",
                  "",
                  "Addresses",
                  "telnet        harbourlight.example port 2323",
                  "ssh           harbourlight.example port 22  keys welcome",
                  "",
                  "A quiet board by the sea.",
                  "",
                  "Listed by Mara@Harbour. Last updated 01 Nov 2026, first seen here 22 Oct 2026."]
    else:
        # Values wrap at 25 characters (the location and the networks are 25
        # and 24 long); the terminal itself wraps the longer lines at 40.
        wanted = ["Sysop:        Mara Quill",
                  "Location:     West Mercy, Lower Reaches",
                  "Software:     Kestrove",
                  "Web site:     https://harbourlight.exam",
                  "              ple",
                  "Online since: 2019",
                  "Nodes:        4",
                  "Terminals:    ANSI, UTF-8",
                  "Networks:     fsxNet (21:1/100), Local",
                  "",
                  "Addresses",
                  "telnet        harbourlight.example port",
                  "2323",
                  "ssh           harbourlight.example port",
                  "22  keys welcome",
                  "",
                  "A quiet board by the sea.",
                  "",
                  "Listed by Mara@Harbour. Last updated 01",
                  "Nov 2026, first seen here 22 Oct 2026."]
    got = lines[2:2 + len(wanted)]
    check(got == wanted, "%s: the detail page\n%s\n-- wanted --\n%s" % (label, "\n".join(got), "\n".join(wanted)))
    check("mara@harbourlight.example" not in body, "%s: no sysop e-mail shown" % label)
    # A key: the list again, as it was.
    t.keys(name, "Space")
    page_checks(t, name, "BBS List  25 systems, by location", by_location, 0, cols, label + " after the detail")
    t.text(name, "Q")
    t.keys(name, "Enter")
    t.wait_for(name, lambda r: not any("BBS List" in x for x in r) and any("uit" in x for x in r),
               label + ": the viewer left")


def main():
    port = free_port()
    d = bbs_folder("kestrove-e2e-bbslist-view-",
                   '[bbs]\nname = "Harbour Light"\nlogon = ["screen:welcome"]\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    with open(os.path.join(d, "doors.toml"), "w") as f:
        f.write('[[section]]\ncode = "MISC"\nname = "Elsewhere"\n\n'
                '[[section.door]]\ncode = "BBSLIST"\nname = "BBS list"\nkind = "builtin"\nbuiltin = "bbslist"\n')
    add_user(d, "MARA")
    add_user(d, "NEMO")
    fill(os.path.join(d, "data", "kestrove.db"))
    # The dates on the detail page are local dates.
    server = start_server(d, env(NO_COLOR="1", TZ="UTC"))
    wait_listening_line(server)
    t = TmuxCallers("bbslist")
    try:
        view(t, port, "wide", "MARA", 80)
        view(t, port, "narrow", "NEMO", 40)
    finally:
        t.close()
        stop_server(server)
    finish()


if __name__ == "__main__":
    main()
