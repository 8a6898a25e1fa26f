#!/usr/bin/python3
"""The imaplib side of the upgrade benchmark (upgrade_bench.cpp): what a plain IMAP client spends
reading the server's upgrade offer, timed by Python itself.

  upgrade_imaplib.py offer --control-port P --package FILE [--name N]
        offers FILE's bytes as package N (default update.tar) to the product Sorvan_x64 of any
        version before 99 through the mailbox test server's control port
  upgrade_imaplib.py time --port P --out FILE [--rounds R] [--user U] [--password W]
        sends "VYNUPGRADE 0.0.0.0.1 Sorvan_x64" R times (default 3), each offer's literal written
        to FILE, and prints "SECONDS ROUND_TRIPS BYTES PACKAGE_BYTES": the best round in seconds,
        the commands a round sends, the bytes the server sent in a round, and the package's bytes

Standard library only; exit status 0, 1 when the server refuses or offers nothing, 2 for bad
arguments.
"""
import argparse
import imaplib
import json
import os
import socket
import sys
import time

from counting_imap import CountingIMAP4, checked

TIMEOUT = 300
PRODUCT = "Sorvan_x64"

imaplib.Commands.setdefault("VYNUPGRADE", ("AUTH", "SELECTED"))


def offer(args):
    # the server reads the file: a package is larger than a control line
    request = {"op": "set_upgrade", "product": PRODUCT, "version": "99.0.0.0.0", "name": args.name,
               "path": os.path.abspath(args.package)}
    with socket.create_connection(("127.0.0.1", args.control_port), timeout=TIMEOUT) as s:
        s.sendall(json.dumps(request).encode() + b"\r\n")
        answer = json.loads(s.makefile("rb").readline())
    if not answer.get("ok"):
        raise imaplib.IMAP4.error("set_upgrade: %r" % answer)
    return 0


def time_offer(args):
    imap = CountingIMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    checked(imap.login(args.user, args.password), "LOGIN")
    best = None
    size = 0
    for _ in range(args.rounds):
        down = imap.received
        start = time.perf_counter()
        tag = imap._command("VYNUPGRADE", "0.0.0.0.1", PRODUCT)
        checked(imap._command_complete("VYNUPGRADE", tag), "VYNUPGRADE")
        _, data = imap._untagged_response("OK", [None], "VYNUPGRADE")
        literal = next((item[1] for item in data if isinstance(item, tuple)), None)
        if literal is None:
            raise imaplib.IMAP4.error("no offer")
        with open(args.out, "wb") as f:
            f.write(literal)
        elapsed = time.perf_counter() - start
        size = len(literal)
        if best is None or elapsed < best[0]:
            best = (elapsed, imap.received - down)
    imap.logout()
    print("%.6f %d %d %d" % (best[0], 1, best[1], size))
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="upgrade_imaplib.py")
    sub = ap.add_subparsers(dest="what", required=True)
    offered = sub.add_parser("offer")
    offered.add_argument("--control-port", type=int, required=True)
    offered.add_argument("--package", required=True)
    offered.add_argument("--name", default="update.tar")
    timed = sub.add_parser("time")
    timed.add_argument("--port", type=int, required=True)
    timed.add_argument("--out", required=True)
    timed.add_argument("--rounds", type=int, default=3)
    timed.add_argument("--user", default="alice")
    timed.add_argument("--password", default="alicepw")
    args = ap.parse_args(argv)
    try:
        return offer(args) if args.what == "offer" else time_offer(args)
    except (imaplib.IMAP4.error, OSError, ValueError) as e:
        print("upgrade_imaplib.py: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
