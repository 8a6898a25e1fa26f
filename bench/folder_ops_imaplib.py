#!/usr/bin/python3
"""The imaplib side of the folder-operations benchmark (folder_ops_bench.cpp): what a plain IMAP
client spends copying, moving, deleting and marking messages on a real server, timed by Python.

  folder_ops_imaplib.py seed --port P [--messages N] [--seed S] [--source F] [--destination D]
        appends the messages the mailbox test server's seed gives for N and S (default 10,000
        and 7: the same bytes, flags and internal dates) to F (default INBOX), and creates the
        empty folder D (default "Dest"), which must not exist yet
  folder_ops_imaplib.py time --port P --workload W [--count N] [--delay-ms M]
                             [--source F] [--destination D] [--user U] [--password W]
        prints "SECONDS ROUND_TRIPS MESSAGES" for one round of the workload: its time, the
        commands it sent and the messages it handled

Workloads (on the first N messages of the source in UID order, N default 1,000):
  copy        UID COPY set D
  move        UID COPY set D, UID STORE set +FLAGS.SILENT (\\Deleted), UID EXPUNGE set
  delete      in D, of N copies made there before the time starts: UID STORE +FLAGS.SILENT
              (\\Deleted) and UID EXPUNGE of their set
  read-flags  UID STORE set +FLAGS.SILENT (\\Seen), the set all messages of the source (N is
              not used); they are made unread before the time starts
Sets are written as ranges ("1:1000"), as a client that knows the UIDs writes them. What a
workload changed is put back after the time (copies deleted, moved messages moved back), so
rounds can follow each other on the same mailbox. With --delay-ms every command waits M ms
before it goes out, a round trip of that much more.
Standard library only; exit status 0, 1 when the server refuses a command, 2 for bad arguments.
"""
import argparse
import imaplib
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "server"))
from mailbox_peer import seed as mailbox_seed  # noqa: E402

from counting_imap import CountingIMAP4, checked  # noqa: E402

TIMEOUT = 120


class DelayedIMAP4(CountingIMAP4):
    """imaplib's client, each command held back `delay` seconds (and counted as it sends)."""

    delay = 0.0

    def send(self, data):
        if self.delay > 0:
            time.sleep(self.delay)
        super().send(data)


def uid_set(uids):
    """Sorted UIDs as IMAP ranges: [1, 2, 3, 7] -> "1:3,7"."""
    parts = []
    start = previous = None
    for uid in sorted(uids):
        if previous is not None and uid == previous + 1:
            previous = uid
            continue
        if start is not None:
            parts.append(str(start) if start == previous else "%d:%d" % (start, previous))
        start = previous = uid
    if start is not None:
        parts.append(str(start) if start == previous else "%d:%d" % (start, previous))
    return ",".join(parts)


def _uids(imap):
    return [int(u) for u in checked(imap.uid("SEARCH", "ALL"), "UID SEARCH")[0].split()]


def _select(imap, folder):
    checked(imap.select(folder), "SELECT " + folder)
    return _uids(imap)


def _expunge(imap, uids):
    if uids:
        checked(imap.uid("STORE", uid_set(uids), "+FLAGS.SILENT", "(\\Deleted)"), "UID STORE \\Deleted")
        checked(imap.uid("EXPUNGE", uid_set(uids)), "UID EXPUNGE")


def _empty(imap, folder, back):
    """Every message of `folder` deleted; `back` selected again, its UIDs returned."""
    _expunge(imap, _select(imap, folder))
    return _select(imap, back)


def _timed(imap, steps):
    before = imap.sends
    start = time.perf_counter()
    steps()
    return time.perf_counter() - start, imap.sends - before


def _copy(imap, args, uids):
    picked = uid_set(uids[:args.count])
    elapsed, commands = _timed(imap, lambda: checked(imap.uid("COPY", picked, args.destination), "UID COPY"))
    _empty(imap, args.destination, args.source)
    return elapsed, commands, min(args.count, len(uids))


def _move(imap, args, uids):
    picked = uids[:args.count]

    def move():
        checked(imap.uid("COPY", uid_set(picked), args.destination), "UID COPY")
        _expunge(imap, picked)

    elapsed, commands = _timed(imap, move)
    moved = _select(imap, args.destination)
    if moved:
        checked(imap.uid("COPY", uid_set(moved), args.source), "UID COPY back")
    _empty(imap, args.destination, args.source)
    return elapsed, commands, len(picked)


def _delete(imap, args, uids):
    checked(imap.uid("COPY", uid_set(uids[:args.count]), args.destination), "UID COPY")
    copies = _select(imap, args.destination)
    elapsed, commands = _timed(imap, lambda: _expunge(imap, copies))
    _select(imap, args.source)
    return elapsed, commands, len(copies)


def _read_flags(imap, args, uids):
    every = uid_set(uids)
    checked(imap.uid("STORE", every, "-FLAGS.SILENT", "(\\Seen)"), "UID STORE -\\Seen")
    elapsed, commands = _timed(
        imap, lambda: checked(imap.uid("STORE", every, "+FLAGS.SILENT", "(\\Seen)"), "UID STORE +\\Seen"))
    return elapsed, commands, len(uids)


WORKLOADS = {"copy": _copy, "move": _move, "delete": _delete, "read-flags": _read_flags}


def _login(args):
    imap = DelayedIMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    checked(imap.login(args.user, args.password), "LOGIN")
    return imap


def time_workload(args):
    imap = _login(args)
    try:
        uids = _select(imap, args.source)
        if not uids:
            raise imaplib.IMAP4.error("the source folder is empty")
        imap.delay = args.delay_ms / 1000.0
        elapsed, commands, items = WORKLOADS[args.workload](imap, args, uids)
        print("%.6f %d %d" % (elapsed, commands, items))
    finally:
        imap.shutdown()


def seed_folders(args):
    """The folders made and the seeded messages appended to the source."""
    with socket.create_connection(("127.0.0.1", args.port), timeout=TIMEOUT) as s:
        replies = s.makefile("rb")

        def until(tag):
            while True:
                line = replies.readline()
                if not line:
                    raise OSError("the server closed the connection")
                if line.startswith(tag + b" "):
                    if not line.startswith(tag + b" OK"):
                        raise imaplib.IMAP4.error(line.decode("latin-1").strip())
                    return

        replies.readline()
        s.sendall(b"l LOGIN %s %s\r\n" % (args.user.encode(), args.password.encode()))
        until(b"l")
        s.sendall(b"c CREATE %s\r\n" % args.destination.encode())
        until(b"c")
        # One APPEND of every message (MULTIAPPEND, LITERAL+): one transaction on the server.
        stream = [b"a APPEND " + args.source.encode()]
        for raw, flags, date in mailbox_seed.seeded_messages(args.messages, args.seed):
            stamp = imaplib.Time2Internaldate(date).encode()
            stream.append(b" (%s) %s {%d+}\r\n" % (flags.encode(), stamp, len(raw)) + raw)
        if len(stream) > 1:
            s.sendall(b"".join(stream) + b"\r\n")
            until(b"a")
        s.sendall(b"z LOGOUT\r\n")


def main(argv=None):
    ap = argparse.ArgumentParser(prog="folder_ops_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    seeding = sub.add_parser("seed")
    seeding.add_argument("--messages", type=int, default=10000)
    seeding.add_argument("--seed", type=int, default=7)
    timed = sub.add_parser("time")
    timed.add_argument("--workload", choices=sorted(WORKLOADS), required=True)
    timed.add_argument("--count", type=int, default=1000)
    timed.add_argument("--delay-ms", type=float, default=0)
    for each in (seeding, timed):
        each.add_argument("--port", type=int, required=True)
        each.add_argument("--source", default="INBOX")
        each.add_argument("--destination", default="Dest")
        each.add_argument("--user", default="alice")
        each.add_argument("--password", default="alicepw")
    args = ap.parse_args(argv)
    if args.command == "time" and (args.count < 1 or not 0 <= args.delay_ms <= 1000):
        ap.error("--count at least 1, --delay-ms from 0 to 1000")
    if args.command == "seed" and not 0 <= args.messages <= mailbox_seed.MAX_MESSAGES:
        ap.error("--messages from 0 to %d" % mailbox_seed.MAX_MESSAGES)
    try:
        (time_workload if args.command == "time" else seed_folders)(args)
    except (imaplib.IMAP4.error, OSError, ValueError) as e:
        sys.stderr.write("folder_ops_imaplib.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
