#!/usr/bin/python3
"""The imaplib side of the address book benchmark (address_book_bench.cpp): what a plain IMAP client
spends reading a contacts folder's cards, timed by Python itself.

  address_book_imaplib.py time --port P [--folder F] [--rounds R] [--user U] [--password W]
        prints "SECONDS CARDS": the best of R rounds (default 3) in seconds and the cards a round
        read. A round is one UID FETCH 1:* (BODY.PEEK[]) of the folder (selected read-only first,
        outside the time) and vobject reading every message's vCard (FN and EMAIL).
Exit status 0, 1 when the server refuses a command, 2 for bad arguments.
"""
import argparse
import email
import email.policy
import imaplib
import sys
import time

import vobject

TIMEOUT = 300


def _round(imap):
    status, data = imap.uid("FETCH", "1:*", "(BODY.PEEK[])")
    if status != "OK":
        raise imaplib.IMAP4.error("UID FETCH refused")
    cards = 0
    for item in data:
        if not isinstance(item, tuple):
            continue
        message = email.message_from_bytes(item[1], policy=email.policy.default)
        card = vobject.readOne(message.get_content())
        emails = card.contents.get("email", [])
        if card.fn.value and (not emails or emails[0].value):
            cards += 1
    return cards


def main(argv):
    ap = argparse.ArgumentParser(prog="address_book_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    timed = sub.add_parser("time")
    timed.add_argument("--port", type=int, required=True)
    timed.add_argument("--folder", default="Contacts")
    timed.add_argument("--rounds", type=int, default=3)
    timed.add_argument("--user", default="alice")
    timed.add_argument("--password", default="alicepw")
    args = ap.parse_args(argv)
    if args.rounds < 1:
        ap.error("--rounds at least 1")
    try:
        with imaplib.IMAP4("127.0.0.1", args.port, timeout=TIMEOUT) as imap:
            imap.login(args.user, args.password)
            if imap.select(args.folder, readonly=True)[0] != "OK":
                raise imaplib.IMAP4.error("cannot select " + args.folder)
            best = None
            cards = 0
            for _ in range(args.rounds):
                start = time.perf_counter()
                cards = _round(imap)
                spent = time.perf_counter() - start
                best = spent if best is None else min(best, spent)
            imap.logout()
    except (imaplib.IMAP4.error, OSError) as e:
        sys.stderr.write("address_book_imaplib.py: %s\n" % e)
        return 1
    print("%.6f %d" % (best, cards))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
