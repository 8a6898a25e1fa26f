#!/usr/bin/python3
"""The client side of the notification benchmark (notify_bench.cpp): who delivers the bursts,
and the plain IMAP client that hears them, Python's imaplib in IDLE on Dovecot.

  notify_imaplib.py deliver --control-port P --count N [--user U]
        delivers N messages to U's Inbox through the mailbox test server's control port, one
        after another, each waiting for its answer; prints "START LAST UID..." where START is
        the monotonic clock (CLOCK_MONOTONIC, seconds) just before the first delivery, LAST just
        after the last answer, then the new messages' UIDs
  notify_imaplib.py delete --control-port P [--user U] UID...
        removes those messages from U's Inbox (another client's expunge)
  notify_imaplib.py append --port P --count N [--user U] [--password W]
        the same N messages APPENDed to U's INBOX on Dovecot over one connection, one after
        another; prints "START LAST"
  notify_imaplib.py idle --port P --count N [--rounds R] [--quiet S] [--user U] [--password W]
        R rounds (default 1) on Dovecot: INBOX emptied and selected, IDLE entered, S seconds
        without events (default 0), then an "append" child delivers N messages while this connection reads its untagged lines until
        it has seen EXISTS grow by N; prints one line a round, "SECONDS DELIVERING": from the
        child's START until the last EXISTS, and from START to the child's LAST

The monotonic clock is the one the benchmark reads too (std::chrono::steady_clock), so a time
taken here and one taken there can be subtracted. Every socket wait is bounded (120 s).
Standard library only; exit status 0, 1 when a server refuses or a wait runs out, 2 for bad
arguments.
"""
import argparse
import imaplib
import json
import re
import socket
import subprocess
import sys
import time

from counting_imap import checked

TIMEOUT = 120
EXISTS = re.compile(rb"^\* (\d+) EXISTS\r?\n?$")


def message(serial):
    """The message every delivery sends, the same bytes to both servers."""
    return ("From: Bench <bench@localhost>\r\nTo: alice@localhost\r\nSubject: burst message %d\r\n"
            "Message-ID: <notify-bench-%d@localhost>\r\n\r\nbody of message %d\r\n" % (serial, serial, serial))


class ControlClient:
    """The mailbox test server's control port: one JSON request a line, one answer a line."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.replies = self.sock.makefile("rb")

    def call(self, request):
        self.sock.sendall(json.dumps(request).encode() + b"\r\n")
        answer = json.loads(self.replies.readline() or b"{}")
        if not answer.get("ok"):
            raise imaplib.IMAP4.error("control %s: %s" % (request["op"], answer.get("error", "no answer")))
        return answer

    def close(self):
        self.replies.close()
        self.sock.close()


def deliver(args):
    control = ControlClient(args.control_port)
    try:
        uids = []
        start = time.monotonic()
        for k in range(args.count):
            answer = control.call({"op": "deliver", "user": args.user, "mime": message(k)})
            uids.append(answer["uid"])
        last = time.monotonic()
    finally:
        control.close()
    print("%.9f %.9f %s" % (start, last, " ".join(str(uid) for uid in uids)))


def delete(args):
    control = ControlClient(args.control_port)
    try:
        for uid in args.uids:
            control.call({"op": "delete", "user": args.user, "folder": "INBOX", "uid": uid})
    finally:
        control.close()


def append(args):
    imap = imaplib.IMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    try:
        checked(imap.login(args.user, args.password), "LOGIN")
        start = time.monotonic()
        for k in range(args.count):
            checked(imap.append("INBOX", None, None, message(k).encode()), "APPEND")
        last = time.monotonic()
    finally:
        imap.logout()
    print("%.9f %.9f" % (start, last))


def _idle_round(imap, args):
    """One round: INBOX emptied, IDLE entered, the child's burst heard whole. (seconds, delivering)."""
    exists = int(checked(imap.select("INBOX"), "SELECT")[0])
    if exists > 0:
        checked(imap.store("1:*", "+FLAGS.SILENT", r"(\Deleted)"), "STORE")
        checked(imap.expunge(), "EXPUNGE")
        exists = 0
    tag = imap._new_tag()
    imap.send(tag + b" IDLE\r\n")
    if not imap.readline().startswith(b"+"):
        raise imaplib.IMAP4.error("IDLE refused")
    time.sleep(args.quiet)
    child = subprocess.Popen([sys.executable, __file__, "append", "--port", str(args.port), "--count",
                              str(args.count), "--user", args.user, "--password", args.password],
                             stdout=subprocess.PIPE)
    try:
        wanted = exists + args.count
        while exists < wanted:
            line = imap.readline()
            if not line:
                raise imaplib.IMAP4.error("the IDLE connection closed")
            match = EXISTS.match(line)
            if match:
                exists = int(match.group(1))
        heard = time.monotonic()
        out, _ = child.communicate(timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if child.returncode != 0:
        raise imaplib.IMAP4.error("the append child failed")
    start, last = (float(word) for word in out.split()[:2])
    imap.send(b"DONE\r\n")
    while True:
        line = imap.readline()
        if not line:
            raise imaplib.IMAP4.error("the IDLE connection closed")
        if line.startswith(tag + b" "):
            if not line.startswith(tag + b" OK"):
                raise imaplib.IMAP4.error("IDLE ended with %r" % line)
            break
    return heard - start, last - start


def idle(args):
    imap = imaplib.IMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    try:
        checked(imap.login(args.user, args.password), "LOGIN")
        for _ in range(args.rounds):
            seconds, delivering = _idle_round(imap, args)
            print("%.9f %.9f" % (seconds, delivering), flush=True)
    finally:
        imap.logout()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="notify_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    for name in ("deliver", "delete", "append", "idle"):
        command = sub.add_parser(name)
        command.add_argument("--user", default="alice")
        if name in ("deliver", "delete"):
            command.add_argument("--control-port", type=int, required=True)
        else:
            command.add_argument("--port", type=int, required=True)
            command.add_argument("--password", default="alicepw")
        if name != "delete":
            command.add_argument("--count", type=int, required=True)
        if name == "idle":
            command.add_argument("--rounds", type=int, default=1)
            command.add_argument("--quiet", type=float, default=0)
        if name == "delete":
            command.add_argument("uids", type=int, nargs="*")
    args = ap.parse_args(argv)
    if getattr(args, "count", 1) < 1 or getattr(args, "rounds", 1) < 1:
        ap.error("--count and --rounds at least 1")
    if not 0 <= getattr(args, "quiet", 0) <= 60:
        ap.error("--quiet from 0 to 60")
    try:
        {"deliver": deliver, "delete": delete, "append": append, "idle": idle}[args.command](args)
    except (imaplib.IMAP4.error, OSError, ValueError, KeyError, subprocess.TimeoutExpired) as e:
        sys.stderr.write("notify_imaplib.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
