#!/usr/bin/python3
"""The imaplib side of the recipient refresh benchmark (address_book_bench.cpp), and its aliases.

  user_info_imaplib.py prepare --control-port P
        gives each of the mailbox test server's five users twenty aliases (name.NN@localhost) and
        prints the hundred addresses, one a line: the appointment's one-off attendees
  user_info_imaplib.py time --port P [--rounds R] [--user U] [--password W]
        prints "SECONDS COMMANDS": the best of R rounds (default 3) of asking the server about each
        of the same hundred addresses with VYNGETUSERINFO, one command after the other as the
        refresh asks, and the commands a round sent

Standard library only (and the test server's control client for prepare); exit status 0, 1 when
the server refuses a command, 2 for bad arguments.
"""
import argparse
import imaplib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "server"))
from counting_imap import CountingIMAP4, checked  # noqa: E402
from mailbox_peer.control import Control, ControlError  # noqa: E402

TIMEOUT = 120
USERS = ("alice", "bob", "carol", "dmitri", "erik")
PER_USER = 20

imaplib.Commands.setdefault("VYNGETUSERINFO", ("AUTH", "SELECTED"))


def aliases(user):
    return ["%s.%02d@localhost" % (user, k) for k in range(PER_USER)]


def prepare(args):
    control = Control(args.control_port)
    try:
        for user in USERS:
            control.call("set_user", user=user, aliases=" ".join(aliases(user)))
    finally:
        control.close()
    for user in USERS:
        for address in aliases(user):
            print(address)


def time_asking(args):
    addresses = [a for user in USERS for a in aliases(user)]
    imap = CountingIMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    try:
        checked(imap.login(args.user, args.password), "LOGIN")
        best = None
        commands = 0
        for _ in range(args.rounds):
            before = imap.sends
            start = time.perf_counter()
            for address in addresses:
                checked(imap._simple_command("VYNGETUSERINFO", address), "VYNGETUSERINFO")
            spent = time.perf_counter() - start
            commands = imap.sends - before
            best = spent if best is None else min(best, spent)
        print("%.6f %d" % (best, commands))
    finally:
        imap.shutdown()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="user_info_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    preparing = sub.add_parser("prepare")
    preparing.add_argument("--control-port", type=int, required=True)
    timed = sub.add_parser("time")
    timed.add_argument("--port", type=int, required=True)
    timed.add_argument("--rounds", type=int, default=3)
    timed.add_argument("--user", default="alice")
    timed.add_argument("--password", default="alicepw")
    args = ap.parse_args(argv)
    if args.command == "time" and args.rounds < 1:
        ap.error("--rounds at least 1")
    try:
        (prepare if args.command == "prepare" else time_asking)(args)
    except (imaplib.IMAP4.error, OSError, ControlError) as e:
        sys.stderr.write("user_info_imaplib.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
