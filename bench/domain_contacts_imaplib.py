#!/usr/bin/python3
"""The imaplib side of the domain contacts benchmark (domain_contacts_bench.cpp), and its filling.

  domain_contacts_imaplib.py fill --dir D --count N
        fills the domain contacts folder of the mailbox test server's directory D again with N
        numbered contacts beside the users and the fixtures (the server may be running)
  domain_contacts_imaplib.py time --port P [--user U] [--password W]
        prints "SECONDS COMMANDS ROWS": the time of one UID FETCH of every message's header in
        the domain contacts folder (opened by its ids, outside the time), the commands sent in
        that time and the messages answered

Standard library only (and the test server's own modules for fill); exit status 0, 1 when the
server refuses a command, 2 for bad arguments.
"""
import argparse
import imaplib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "server"))
from counting_imap import CountingIMAP4, checked  # noqa: E402

TIMEOUT = 120
PUBLIC_OWNER = 3
DOMAIN_CONTACTS = 2

imaplib.Commands.setdefault("VYNSELECT", ("AUTH", "SELECTED"))


def fill(args):
    from mailbox_peer import domain_contacts, store
    s = store.Store(os.path.join(args.dir, "mailbox.sqlite3"))
    with s.transaction() as db:
        domain_contacts.fill(s, db, args.count)


def time_fetch(args):
    imap = CountingIMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    try:
        checked(imap.login(args.user, args.password), "LOGIN")
        checked(imap._simple_command("VYNSELECT", "(%d %d 0)" % (PUBLIC_OWNER, DOMAIN_CONTACTS)), "VYNSELECT")
        imap.state = "SELECTED"
        before = imap.sends
        start = time.perf_counter()
        data = checked(imap.uid("FETCH", "1:*", "(BODY.PEEK[HEADER])"), "UID FETCH")
        elapsed = time.perf_counter() - start
        rows = sum(1 for item in data if isinstance(item, tuple))
        print("%.6f %d %d" % (elapsed, imap.sends - before, rows))
    finally:
        imap.shutdown()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="domain_contacts_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    filling = sub.add_parser("fill")
    filling.add_argument("--dir", required=True)
    filling.add_argument("--count", type=int, required=True)
    timed = sub.add_parser("time")
    timed.add_argument("--port", type=int, required=True)
    timed.add_argument("--user", default="alice")
    timed.add_argument("--password", default="alicepw")
    args = ap.parse_args(argv)
    if args.command == "fill" and not 0 <= args.count <= 100000:
        ap.error("--count from 0 to 100000")
    try:
        (fill if args.command == "fill" else time_fetch)(args)
    except (imaplib.IMAP4.error, OSError, ValueError) as e:
        sys.stderr.write("domain_contacts_imaplib.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
