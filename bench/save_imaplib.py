#!/usr/bin/python3
"""The imaplib side of the save benchmark (save_bench.cpp): what a plain IMAP client spends
storing a message and changing one of its marks, timed by Python itself.

  save_imaplib.py fetch --port P --uid U --out FILE [--folder F] [--user U] [--password W]
        writes the bytes of message U (BODY.PEEK[]) to FILE: the text the store sent, for the
        appends to repeat
  save_imaplib.py append --port P --file FILE [--rounds R] [--folder F] [--user U] [--password W]
        APPENDs FILE's bytes R times (default 3) with the flags \\Seen \\Draft, each copy removed
        again (UID STORE \\Deleted, EXPUNGE) outside the time, and prints
        "SECONDS ROUND_TRIPS BYTES_UP BYTES_DOWN": the best append in seconds, the exchanges it
        waited for (the command line, answered by the continuation, then the literal, answered
        by the completion), the bytes it sent and the bytes the server sent
  save_imaplib.py flag --port P [--rounds R] [--folder F] [--user U] [--password W]
        appends a small message first (outside the time), then changes a keyword of it R times
        (UID STORE +FLAGS / -FLAGS, .SILENT), removes it, and prints the same four numbers for the
        best change
  save_imaplib.py folder --control-port P --name N
        makes alice's folder N on the mailbox test server through its control port (when missing)
        and prints its id

The folder is selected first, outside the time. Standard library only; exit status 0, 1 when the
server refuses a command or cannot be reached, 2 for bad arguments.
"""
import argparse
import imaplib
import json
import re
import socket
import sys
import time

from counting_imap import CountingIMAP4, checked

TIMEOUT = 300
SMALL = (b"From: bench@example.org\r\nTo: bench@example.org\r\nSubject: marks\r\n"
         b"Message-ID: <marks@example.org>\r\n\r\nA message whose marks change.\r\n")


def _logged_on(args):
    imap = CountingIMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    checked(imap.login(args.user, args.password), "LOGIN")
    checked(imap.select(args.folder), "SELECT")
    return imap


def _best(imap, rounds, one):
    """Runs one() `rounds` times; (seconds, bytes up, bytes down) of the fastest."""
    best = None
    for k in range(rounds):
        up, down = imap.written, imap.received
        start = time.perf_counter()
        one(k)
        elapsed = time.perf_counter() - start
        if best is None or elapsed < best[0]:
            best = (elapsed, imap.written - up, imap.received - down)
    return best


def fetch(args):
    imap = _logged_on(args)
    try:
        data = checked(imap.uid("FETCH", str(args.uid), "(BODY.PEEK[])"), "UID FETCH")
        if not data or not isinstance(data[0], tuple):
            raise imaplib.IMAP4.error("no message %d" % args.uid)
        with open(args.out, "wb") as f:
            f.write(data[0][1])
    finally:
        imap.shutdown()


def _appended_uid(imap, done):
    """The UID an APPEND's completion names (UIDPLUS), else the folder's newest."""
    match = re.search(rb"APPENDUID \d+ (\d+)", done[0] or b"")
    if match:
        return match.group(1).decode()
    return checked(imap.uid("SEARCH", "ALL"), "UID SEARCH")[0].split()[-1].decode()


def _remove(imap, uid):
    checked(imap.uid("STORE", uid, "+FLAGS.SILENT", r"(\Deleted)"), "UID STORE")
    checked(imap.expunge(), "EXPUNGE")


def append(args):
    with open(args.file, "rb") as f:
        message = f.read()
    imap = _logged_on(args)
    try:
        # Each message appended is removed again outside the time: a test server whose folder
        # filled up with the rounds' copies would answer later rounds more slowly.
        best = None
        for _ in range(args.rounds):
            up, down = imap.written, imap.received
            start = time.perf_counter()
            done = checked(imap.append(args.folder, r"(\Seen \Draft)", None, message), "APPEND")
            elapsed = time.perf_counter() - start
            if best is None or elapsed < best[0]:
                best = (elapsed, imap.written - up, imap.received - down)
            _remove(imap, _appended_uid(imap, done))
        print("%.6f 2 %d %d" % best)
    finally:
        imap.shutdown()


def flag(args):
    imap = _logged_on(args)
    try:
        uid = _appended_uid(imap, checked(imap.append(args.folder, None, None, SMALL), "APPEND"))
        best = _best(imap, args.rounds, lambda k: checked(
            imap.uid("STORE", uid, "+FLAGS.SILENT" if k % 2 == 0 else "-FLAGS.SILENT", "(BenchMark)"), "UID STORE"))
        _remove(imap, uid)
        print("%.6f 1 %d %d" % best)
    finally:
        imap.shutdown()


def folder(args):
    with socket.create_connection(("127.0.0.1", args.control_port), timeout=TIMEOUT) as s:
        s.sendall(json.dumps({"op": "create_folder", "user": "alice", "path": args.name}).encode() + b"\r\n")
        answer = json.loads(s.makefile("rb").readline() or b"{}")
    if not answer.get("ok"):
        raise imaplib.IMAP4.error("create_folder: %s" % answer.get("error", "no answer"))
    print(answer["id"])


def main(argv=None):
    ap = argparse.ArgumentParser(prog="save_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    commands = {"fetch": fetch, "append": append, "flag": flag}
    parsers = {name: sub.add_parser(name) for name in commands}
    for parser in parsers.values():
        parser.add_argument("--port", type=int, required=True)
        parser.add_argument("--folder", default="INBOX")
        parser.add_argument("--user", default="alice")
        parser.add_argument("--password", default="alicepw")
    parsers["fetch"].add_argument("--uid", type=int, required=True)
    parsers["fetch"].add_argument("--out", required=True)
    parsers["append"].add_argument("--file", required=True)
    for name in ("append", "flag"):
        parsers[name].add_argument("--rounds", type=int, default=3)
    made = sub.add_parser("folder")
    made.add_argument("--control-port", type=int, required=True)
    made.add_argument("--name", required=True)
    commands["folder"] = folder
    args = ap.parse_args(argv)
    if getattr(args, "rounds", 1) < 1:
        ap.error("--rounds at least 1")
    try:
        commands[args.command](args)
    except (imaplib.IMAP4.error, OSError, ValueError) as e:
        sys.stderr.write("save_imaplib.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
