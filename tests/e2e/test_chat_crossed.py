#!/usr/bin/env python3
"""Private chat requests that cross, between two callers on Debian's telnet
client: a request that arrives while the other caller already sits at the
chat menu's prompt is answered by that caller's P, and a caller who asks
someone who has already asked them answers that request instead of making
a second one. Each way is tried with either caller asking first; every time
the two must end up in one room (each sees the other's line), never both
waiting for each other.
Usage: test_chat_crossed.py KESTROVE_EXE"""

from e2e_common import check, expect_answering, finish, free_port, require, start_server, stop_server, \
    wait_listening_line

require("telnet")

from test_chat_telnet import log_on, make_bbs, to_chat_menu  # noqa: E402

MENU = rb"\[J,P,C,D,A,S,Q\]: "
NODE = {"Alice": 1, "Bob": 2}


def ask(c, who, whom, now=True):
    c.send(b"p")
    expect_answering(c, rb"Chat with which node: ", who + ": the node question")
    if now:
        c.send(b"%d\r" % NODE[whom])


def answer_at_prompt(callers, first, second):
    """`first` asks; `second`, whose menu was drawn before the request, presses P."""
    ask(callers[first], first, second)
    expect_answering(callers[first], rb"Asked %s to chat\." % second.encode(), first + " waits")
    expect_answering(callers[second], rb"%s on node %d would like to chat" % (first.encode(), NODE[first]),
                     second + " is told of the request")
    callers[second].send(b"p")


def ask_back(callers, first, second):
    """Both press P while nobody has asked yet; `first` names `second`, then
    `second` names `first`."""
    ask(callers[first], first, second, now=False)
    ask(callers[second], second, first, now=False)
    callers[first].send(b"%d\r" % NODE[second])
    expect_answering(callers[first], rb"Asked %s to chat\." % second.encode(), first + " waits")
    callers[second].send(b"%d\r" % NODE[first])


def in_one_room(callers, first, second, case):
    for me, other in ((first, second), (second, first)):
        expect_answering(callers[me], rb"Private chat with .*%s" % other.encode(),
                         "%s: %s in private chat with %s" % (case, me, other))
    for me, other in ((first, second), (second, first)):
        callers[me].send(b"from %s\r" % me.encode())
        expect_answering(callers[other], rb"%s.*: .*from %s" % (me.encode(), me.encode()),
                         "%s: %s gets %s's line" % (case, other, me))
    callers[first].send(b"/q\r")
    expect_answering(callers[second], rb"The other side has left the chat\.", case + ": told of the end")
    callers[second].send(b" ")
    for name in (first, second):
        expect_answering(callers[name], MENU, "%s: %s back at the chat menu" % (case, name))


CASES = [
    ("answered at the prompt", answer_at_prompt, "Alice", "Bob"),
    ("answered at the prompt", answer_at_prompt, "Bob", "Alice"),
    ("asked back", ask_back, "Alice", "Bob"),
    ("asked back", ask_back, "Bob", "Alice"),
]


def main():
    port = free_port()
    d = make_bbs(port)
    server = start_server(d)
    wait_listening_line(server)
    callers = {}
    try:
        for name in ("Alice", "Bob"):
            callers[name] = log_on(port, name)
        for name, c in callers.items():
            to_chat_menu(c, name)
            # Line mode: the split screen's drawing is not what is tried here.
            c.send(b"s")
            expect_answering(c, rb"Split-screen private chat: .*off", name + ": split screen off")
            expect_answering(c, MENU, name + ": the prompt again")
        for what, start, first, second in CASES:
            case = "%s, %s first" % (what, first)
            start(callers, first, second)
            in_one_room(callers, first, second, case)
    finally:
        for c in callers.values():
            c.close(force=True)
        stop_server(server, check_exit=False)
    finish()


if __name__ == "__main__":
    main()
