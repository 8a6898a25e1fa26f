#!/usr/bin/python3
"""The imaplib side of the message read-path benchmark (read_path_bench.cpp): what a plain IMAP
client spends reading a large folder's list and opening messages, timed by Python itself.

  read_path_imaplib.py delay --control-port P --seconds S
        every reply of the mailbox test server waits S seconds (0: no wait) until changed again
  read_path_imaplib.py time --port P --workload W [--rounds R] [--messages N] [--folder F]
                            [--user U] [--password W]
        prints "SECONDS ROUND_TRIPS BYTES ITEMS": the best of R rounds (default 3) in seconds,
        the commands a round sends, the bytes the server sent in a round, and the messages it
        read

Workloads (the folder selected read-only first, outside the time; nothing changes on the server):
  headers-whole    UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE
                   BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)]), one command
  headers-windows  the same for the folder's UIDs in windows of 21 (UID FETCH first:last), as a
                   list view reads the rows it shows
  open-messages    N messages (default 1,000) spread evenly over the folder, each opened with
                   three commands: UID FETCH uid (BODYSTRUCTURE), (BODY.PEEK[HEADER]) and
                   (BODY.PEEK[1]), the first part
Standard library only; exit status 0, 1 when the server refuses a command, 2 for bad arguments.
"""
import argparse
import imaplib
import json
import socket
import sys
import time

from counting_imap import CountingIMAP4, checked

TIMEOUT = 120
WINDOW = 21
HEADER_ITEMS = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)])"


def _messages_in(data):
    return sum(1 for item in data if isinstance(item, tuple))


def _headers_whole(imap, uids, _):
    data = checked(imap.uid("FETCH", "1:*", HEADER_ITEMS), "UID FETCH 1:*")
    return 1, _messages_in(data)


def _headers_windows(imap, uids, _):
    commands = items = 0
    for start in range(0, len(uids), WINDOW):
        window = uids[start:start + WINDOW]
        data = checked(imap.uid("FETCH", "%d:%d" % (window[0], window[-1]), HEADER_ITEMS), "UID FETCH window")
        commands += 1
        items += _messages_in(data)
    return commands, items


def _open_messages(imap, uids, count):
    picked = [uids[i * len(uids) // count] for i in range(count)] if count < len(uids) else list(uids)
    commands = 0
    for uid in picked:
        for item in ("(BODYSTRUCTURE)", "(BODY.PEEK[HEADER])", "(BODY.PEEK[1])"):
            checked(imap.uid("FETCH", str(uid), item), "UID FETCH %d %s" % (uid, item))
            commands += 1
    return commands, len(picked)


WORKLOADS = {"headers-whole": _headers_whole, "headers-windows": _headers_windows,
             "open-messages": _open_messages}


def time_workload(args):
    imap = CountingIMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    try:
        checked(imap.login(args.user, args.password), "LOGIN")
        checked(imap.select(args.folder, readonly=True), "SELECT")
        uids = [int(u) for u in checked(imap.uid("SEARCH", "ALL"), "UID SEARCH")[0].split()]
        if not uids:
            raise imaplib.IMAP4.error("the folder is empty")
        run = WORKLOADS[args.workload]
        best = None
        for _ in range(args.rounds):
            before = imap.received
            start = time.perf_counter()
            commands, items = run(imap, uids, args.messages)
            elapsed = time.perf_counter() - start
            received = imap.received - before
            best = elapsed if best is None else min(best, elapsed)
        print("%.6f %d %d %d" % (best, commands, received, items))
    finally:
        imap.shutdown()


def set_delay(args):
    with socket.create_connection(("127.0.0.1", args.control_port), timeout=TIMEOUT) as s:
        requests = [{"op": "clear_faults"}]
        if args.seconds > 0:
            requests.append({"op": "fault", "kind": "delay", "command": "*", "count": -1, "seconds": args.seconds})
        replies = s.makefile("rb")
        for request in requests:
            s.sendall(json.dumps(request).encode() + b"\r\n")
            answer = json.loads(replies.readline() or b"{}")
            if not answer.get("ok"):
                raise imaplib.IMAP4.error("control %s: %s" % (request["op"], answer.get("error", "no answer")))


def main(argv=None):
    ap = argparse.ArgumentParser(prog="read_path_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    delay = sub.add_parser("delay")
    delay.add_argument("--control-port", type=int, required=True)
    delay.add_argument("--seconds", type=float, required=True)
    timed = sub.add_parser("time")
    timed.add_argument("--port", type=int, required=True)
    timed.add_argument("--workload", choices=sorted(WORKLOADS), required=True)
    timed.add_argument("--rounds", type=int, default=3)
    timed.add_argument("--messages", type=int, default=1000)
    timed.add_argument("--folder", default="INBOX")
    timed.add_argument("--user", default="alice")
    timed.add_argument("--password", default="alicepw")
    args = ap.parse_args(argv)
    if args.command == "time" and (args.rounds < 1 or args.messages < 1):
        ap.error("--rounds and --messages at least 1")
    if args.command == "delay" and not 0 <= args.seconds <= 60:
        ap.error("--seconds from 0 to 60")
    try:
        (time_workload if args.command == "time" else set_delay)(args)
    except (imaplib.IMAP4.error, OSError, ValueError) as e:
        sys.stderr.write("read_path_imaplib.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
