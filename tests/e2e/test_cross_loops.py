#!/usr/bin/env python3
"""Many callers at once on a server whose event loops each hold some of
them, on Debian's telnet client: callers are taken by the loops in turn, so
the two of each pair, logged on one after the other, live on different
loops. All pairs talk in the Main room of group chat at the same time, each
asks its partner for a private chat (a node message to a caller on another
loop) and they talk there, while the sysop spies on the first caller's
screen from yet another loop; then the server is stopped with every call
still up. It must stop cleanly and say nothing of a fault; built with
KESTROVE_SANITIZE=thread (or address) a data race or a use after free in
any of this is reported in its log and fails the run.
Usage: test_cross_loops.py KESTROVE_EXE"""

import signal
import subprocess
import threading

from e2e_common import (add_user, bbs_folder, check, expect_answering, finish, free_port, require, start_server,
                        telnet_utf8, wait_listening_line)

require("telnet")

import pexpect  # noqa: E402

from test_chat_telnet import log_on, to_chat_menu  # noqa: E402

PAIRS = 4
CHAT_MENU = rb"\[J,P,C,D,A,S,Q\]: "
SYSOP_PROMPT = rb"E,Q\]: "
FAULTS = (b"ThreadSanitizer", b"AddressSanitizer", b"LeakSanitizer", b"runtime error:", b"terminate called")


def make_bbs(port):
    d = bbs_folder("kestrove-e2e-crossloops-",
                   '[bbs]\nname = "Harbour Light"\nnodes = 16\nlogon = []\n'
                   '[servers]\ntelnet = "127.0.0.1:%d"\nssh = ""\nweb = ""\n' % port)
    for i in range(1, PAIRS + 1):
        add_user(d, "Asker%d" % i)
        add_user(d, "Answer%d" % i)
    add_user(d, "Keeper", level="99")
    return d


def join_main_room(c, name):
    to_chat_menu(c, name)
    c.send(b"j")
    expect_answering(c, rb"Room \(Enter for Main\): ", name + ": the room question")
    c.send(b"\r")
    expect_answering(c, rb"Group chat: .*Main", name + ": the room header")


def pair_talks(i, asker, answer, answer_node):
    a, b = "Asker%d" % i, "Answer%d" % i
    # Group chat: every pair's lines reach everyone in the room, on every loop.
    join_main_room(asker, a)
    join_main_room(answer, b)
    answer.send(b"ahoy from %s\r" % b.encode())
    expect_answering(asker, rb"%s.*: .*ahoy from %s" % (b.encode(), b.encode()), a + " gets " + b + "'s line")
    asker.send(b"ahoy from %s\r" % a.encode())
    expect_answering(answer, rb"%s.*: .*ahoy from %s" % (a.encode(), a.encode()), b + " gets " + a + "'s line")
    for c, name in ((asker, a), (answer, b)):
        c.send(b"/q\r")
        expect_answering(c, CHAT_MENU, name + ": back at the chat menu")
    # The request is a node message to the partner's session on its loop.
    answer.send(b"s")
    expect_answering(answer, rb"Split-screen private chat: .*off", b + ": split screen off")
    expect_answering(answer, CHAT_MENU, b + ": the chat menu again")
    asker.send(b"p")
    expect_answering(asker, rb"Chat with which node: ", a + ": the node question")
    asker.send(b"%d\r" % answer_node)
    expect_answering(asker, rb"Asked %s to chat\." % b.encode(), a + " waits for " + b)
    answer.send(b"t")
    expect_answering(answer, rb"Hit a key|\[Hit", b + ": the pause")
    answer.send(b" ")
    expect_answering(answer, rb"%s.* on node \d+ wants to chat with .*you" % a.encode(), b + " sees the request")
    expect_answering(answer, CHAT_MENU, b + ": the prompt")
    answer.send(b"p")
    expect_answering(answer, rb"Private chat with .*%s" % a.encode(), b + ": the private chat")
    expect_answering(asker, rb"Private chat with .*%s" % b.encode(), a + ": the private chat")
    for n in range(3):
        answer.send(b"line %d for %s\r" % (n, a.encode()))
        expect_answering(asker, rb"line %d for %s" % (n, a.encode()), a + " gets private line %d" % n)
        asker.send(b"line %d for %s\r" % (n, b.encode()))
        expect_answering(answer, rb"line %d for %s" % (n, b.encode()), b + " gets private line %d" % n)
    asker.send(b"/q\r")
    expect_answering(answer, rb"The other side has left the chat\.", b + " is told " + a + " left")
    expect_answering(asker, CHAT_MENU, a + ": back at the chat menu")
    expect_answering(answer, CHAT_MENU, b + ": back at the chat menu")
    # Both stay in the room, mid-call, for the stop.
    asker.send(b"j")
    expect_answering(asker, rb"Room \(Enter for Main\): ", a + ": the room question again")
    asker.send(b"\r")
    expect_answering(asker, rb"Group chat: .*Main", a + ": back in the room")


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    # The log is read all along, so a long report cannot stall the server.
    log = []
    drain = threading.Thread(target=lambda: log.extend(iter(server.stdout.readline, b"")), daemon=True)
    drain.start()
    callers = []
    try:
        # One after the other: the loops take them in turn, so the two of a
        # pair (nodes 2i-1 and 2i) are on different loops.
        pairs = []
        for i in range(1, PAIRS + 1):
            asker = log_on(port, "Asker%d" % i)
            answer = log_on(port, "Answer%d" % i)
            callers += [asker, answer]
            pairs.append((i, asker, answer, 2 * i))
        keeper = telnet_utf8(port)
        callers.append(keeper)
        expect_answering(keeper, rb"Login: ", "Keeper: the login prompt")
        keeper.send(b"Keeper\r")
        expect_answering(keeper, rb"Password: ", "Keeper: the password prompt")
        keeper.send(b"secret99\r")
        expect_answering(keeper, rb"Main menu", "Keeper: the main menu")
        keeper.send(b"!")
        expect_answering(keeper, SYSOP_PROMPT, "Keeper: the sysop menu")
        keeper.send(b"s")
        expect_answering(keeper, rb"Spy on which node: ", "the spy question")
        keeper.send(b"1\r")
        expect_answering(keeper, rb"Spying on node 1", "the spy title")
        expect_answering(keeper, rb"\[Hit a key\]", "the pause under the spy title")
        keeper.send(b" ")

        def spy_watches():
            # The first asker's private lines reach the sysop watching it;
            # read as they come, so the sysop's line never backs up.
            for n in range(3):
                expect_answering(keeper, rb"line %d for Asker1" % n, "the spy sees private line %d" % n, timeout=90)

        threads = [threading.Thread(target=pair_talks, args=p) for p in pairs]
        threads.append(threading.Thread(target=spy_watches))
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        # Stopped with every call up, on every loop.
        server.send_signal(signal.SIGINT)
        try:
            rc = server.wait(timeout=60)
            check(rc == 0, "the server stops cleanly mid-call (%s)" % rc)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            check(False, "the server stops on SIGINT with calls up")
        for c in callers:
            expect_answering(c, pexpect.EOF, "a caller's line drops with the server")
    finally:
        for c in callers:
            c.close(force=True)
        if server.poll() is None:
            server.kill()
            server.wait()
        drain.join(timeout=10)
    text = b"".join(log)
    for fault in FAULTS:
        at = text.find(fault)
        check(at < 0, "the server's log tells of no fault: %r" % text[max(0, at - 200):at + 2000])
    finish()


if __name__ == "__main__":
    main()
