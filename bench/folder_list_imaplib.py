#!/usr/bin/python3
"""The imaplib side of the server folder list benchmark (remote_folder_list_bench.cpp): what a
plain IMAP client spends listing a tree of folders, timed by Python itself.

  folder_list_imaplib.py seed --control-port P [--count N] [--path F]
        makes the tree on the mailbox test server: F (default "Tree") and N folders below it
        (default 5,000), in one control request
  folder_list_imaplib.py time --port P [--rounds R] [--user U] [--password W]
        prints "SECONDS FOLDERS": the best of R rounds (default 3) in seconds and the folders a
        round listed. A round is one LIST "" "*" read to its end, each line's name taken.
Standard library only; exit status 0, 1 when the server refuses a command, 2 for bad arguments.
"""
import argparse
import imaplib
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server"))
from mailbox_peer import control  # noqa: E402

TIMEOUT = 300


def _round(imap):
    status, data = imap.list('""', "*")
    if status != "OK":
        raise imaplib.IMAP4.error("LIST refused")
    return sum(1 for line in data if isinstance(line, bytes) and line.startswith(b"("))


def main(argv):
    ap = argparse.ArgumentParser(prog="folder_list_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    seed = sub.add_parser("seed")
    seed.add_argument("--control-port", type=int, required=True)
    seed.add_argument("--count", type=int, default=5000)
    seed.add_argument("--path", default="Tree")
    timed = sub.add_parser("time")
    timed.add_argument("--port", type=int, required=True)
    timed.add_argument("--rounds", type=int, default=3)
    timed.add_argument("--user", default="alice")
    timed.add_argument("--password", default="alicepw")
    args = ap.parse_args(argv)
    if args.command == "seed":
        try:
            made = control.call(args.control_port, "create_folders", user="alice", path=args.path,
                                count=args.count, prefix="F")
        except (control.ControlError, OSError, ValueError) as e:
            sys.stderr.write("folder_list_imaplib.py: %s\n" % e)
            return 1
        print(made["created"])
        return 0
    if args.rounds < 1:
        ap.error("--rounds at least 1")
    try:
        with imaplib.IMAP4("127.0.0.1", args.port, timeout=TIMEOUT) as imap:
            imap.login(args.user, args.password)
            best = None
            folders = 0
            for _ in range(args.rounds):
                start = time.perf_counter()
                folders = _round(imap)
                spent = time.perf_counter() - start
                best = spent if best is None else min(best, spent)
            imap.logout()
    except (imaplib.IMAP4.error, OSError) as e:
        sys.stderr.write("folder_list_imaplib.py: %s\n" % e)
        return 1
    print("%.6f %d" % (best, folders))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
