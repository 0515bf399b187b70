#!/usr/bin/env python3
"""Connections that close at once, before a byte is read (a port check, a
scanner), on each kind of listener of a running `kestrove run`: telnet,
rlogin and FTP each then still answer a real caller, and the server is still
running. Before, the FTP connection's task aborted the whole server on the
first such connection.
Usage: test_listener_quick_close.py KESTROVE_EXE"""

import socket
import time

from e2e_common import bbs_folder, check, end_server, finish, free_port, start_server, wait_listening


def first_bytes(port, want, limit=30.0):
    """Connects and reads until `want` shows (or the limit passes)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    got = b""
    end = time.monotonic() + limit
    try:
        while want not in got and time.monotonic() < end:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    finally:
        s.close()
    return got


def main():
    telnet, rlogin, ftp = free_port(), free_port(), free_port()
    home = bbs_folder("kestrove-e2e-quickclose-",
                      '[bbs]\nname = "Quick Close"\n'
                      '[servers]\ntelnet = "127.0.0.1:%d"\nrlogin = "127.0.0.1:%d"\nssh = ""\nweb = ""\n'
                      'ftp = "127.0.0.1:%d"\n[ftp]\npassive_port_min = 0\n' % (telnet, rlogin, ftp))
    server = start_server(home)
    try:
        for port in (telnet, rlogin, ftp):
            check(wait_listening(port), "port %d accepts" % port)
        for port in (telnet, rlogin, ftp):
            for _ in range(5):
                socket.create_connection(("127.0.0.1", port), timeout=10).close()
        check(b"220 Quick Close FTP" in first_bytes(ftp, b"220 "), "FTP still greets a caller")
        check(b"Login: " in first_bytes(telnet, b"Login: "), "telnet still reaches Login: ")
        check(server.poll() is None, "the server is still running")
    finally:
        end_server(server)
    finish()


if __name__ == "__main__":
    main()
