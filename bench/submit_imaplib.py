#!/usr/bin/python3
"""The imaplib side of the submission benchmark (submit_bench.cpp): a plain IMAP client sending
the VYNSUBMIT commands the transport sent, byte for byte but the tag, on one connection, timed by
Python itself.

  submit_imaplib.py prepare --control-port P --owner O --folder F
        alice's account numbered O, a folder "Submit" of hers numbered F, and in it one stored
        message for the MESSAGE form to name; prints its UID
  submit_imaplib.py record --control-port P --out DIR
        every submission the mailbox test server has accepted so far written to
        DIR/<form>-<recipients>.json (the later of two alike wins): the sender, the recipients,
        the stored message named (MESSAGE) or the MIME text sent (DATA)
  submit_imaplib.py time --port P --record FILE [--submissions N] [--one-write]
                         [--user U] [--password W]
        prints "SECONDS ROUND_TRIPS BYTES_OUT BYTES_IN": per submission, the mean of N (default
        20) after one untimed, the replies waited for, the bytes sent and the bytes read; with
        --one-write the DATA form's MIME text and the CRLF after it go out in one write (imaplib
        writes them apart, as the transport does: the small second write then waits for the
        server's delayed acknowledgement of the first)

The command is built as the transport builds it: "VYNSUBMIT FROM sender TO (rcpt rcpt ...)"
then "MESSAGE (owner folder uid)", or "DATA {size}", the MIME text after the continuation and a
CRLF. Addresses must be atoms (the benchmark's are). The delay of the server's replies is set
with read_path_imaplib.py delay. Standard library only; exit status 0, 1 when the server refuses
or cannot be reached, 2 for bad arguments.
"""
import argparse
import base64
import imaplib
import json
import os
import re
import socket
import sys
import time

from counting_imap import CountingIMAP4, checked  # beside this script

TIMEOUT = 120
# What an IMAP atom may hold (no specials, no controls, no 8-bit bytes).
ATOM = re.compile(r"[!#$&'+-\[^-z|}~]+\Z")

imaplib.Commands.setdefault("VYNSUBMIT", ("AUTH", "SELECTED"))


class SubmitIMAP4(CountingIMAP4):
    """The counting client counting also the replies it waits for (a continuation or a
    completion); with one_write, the DATA form's literal goes out with the CRLF imaplib writes
    after it."""

    waits = 0
    one_write = False
    literal_sent = None
    held = None

    def send(self, data):
        if self.one_write and self.held is None and data is self.literal_sent:
            self.held = data
            return
        if self.held is not None:
            data, self.held = self.held + data, None
        super().send(data)

    def _get_response(self):
        self.waits += 1
        return super()._get_response()


def _control(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(json.dumps(request).encode() + b"\r\n")
        replies = s.makefile("rb")
        answer = json.loads(replies.readline() or b"{}")
    if not answer.get("ok"):
        raise imaplib.IMAP4.error("control %s: %s" % (request["op"], answer.get("error", "no answer")))
    return answer


STORED = (b"From: Alice Example <alice@localhost>\r\nTo: Bob Example <bob@localhost>\r\n"
          b"Subject: Quarterly figures\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
          b"Message-ID: <stored.bench@localhost>\r\nMIME-Version: 1.0\r\n"
          b"Content-Type: text/plain; charset=utf-8\r\n\r\n"
          + b"The figures of the quarter are attached to the minutes of the meeting.\r\n" * 28)


def prepare(args):
    _control(args.control_port, {"op": "set_user_id", "user": "alice", "id": args.owner})
    _control(args.control_port, {"op": "create_folder", "user": "alice", "path": "Submit"})
    _control(args.control_port, {"op": "set_folder_id", "user": "alice", "path": "Submit", "id": args.folder})
    answer = _control(args.control_port, {"op": "deliver", "user": "alice", "folder": "Submit",
                                          "mime_b64": base64.b64encode(STORED).decode()})
    print(answer["uid"])


def record(args):
    os.makedirs(args.out, exist_ok=True)
    for submission in _control(args.control_port, {"op": "submissions"})["submissions"]:
        name = "%s-%d.json" % (submission["form"], len(submission["recipients"]))
        kept = {key: submission[key] for key in ("sender", "recipients", "form", "message")}
        if submission["form"] == "DATA":
            kept["mime_b64"] = submission["mime_b64"]
        with open(os.path.join(args.out, name), "w") as f:
            json.dump(kept, f)


def _arguments(submission):
    """The command's arguments after its name, and the literal of the DATA form (or None)."""
    for address in [submission["sender"]] + submission["recipients"]:
        if not ATOM.match(address):
            raise ValueError("not an atom: %r" % address)
    head = ["FROM", submission["sender"], "TO", "(%s)" % " ".join(submission["recipients"])]
    if submission["form"] == "MESSAGE":
        return head + ["MESSAGE", "(%d %d %d)" % tuple(submission["message"])], None
    # imaplib appends " {size}" and sends the literal after the continuation, then CRLF.
    return head + ["DATA"], base64.b64decode(submission["mime_b64"])


def time_submissions(args):
    with open(args.record) as f:
        command, literal = _arguments(json.load(f))
    imap = SubmitIMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    imap.one_write = args.one_write
    imap.literal_sent = literal
    try:
        checked(imap.login(args.user, args.password), "LOGIN")

        def submit():
            imap.literal = literal
            checked(imap._simple_command("VYNSUBMIT", *command), "VYNSUBMIT")

        submit()
        sent, received, waits = imap.written, imap.received, imap.waits
        start = time.perf_counter()
        for _ in range(args.submissions):
            submit()
        elapsed = time.perf_counter() - start
        n = args.submissions
        print("%.9f %g %g %g" % (elapsed / n, (imap.waits - waits) / n, (imap.written - sent) / n,
                                 (imap.received - received) / n))
    finally:
        imap.shutdown()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="submit_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    prep = sub.add_parser("prepare")
    prep.add_argument("--control-port", type=int, required=True)
    prep.add_argument("--owner", type=int, required=True)
    prep.add_argument("--folder", type=int, required=True)
    rec = sub.add_parser("record")
    rec.add_argument("--control-port", type=int, required=True)
    rec.add_argument("--out", required=True)
    timed = sub.add_parser("time")
    timed.add_argument("--port", type=int, required=True)
    timed.add_argument("--record", required=True)
    timed.add_argument("--submissions", type=int, default=20)
    timed.add_argument("--one-write", action="store_true")
    timed.add_argument("--user", default="alice")
    timed.add_argument("--password", default="alicepw")
    args = ap.parse_args(argv)
    if args.command == "time" and args.submissions < 1:
        ap.error("--submissions at least 1")
    try:
        {"prepare": prepare, "record": record, "time": time_submissions}[args.command](args)
    except (imaplib.IMAP4.error, OSError, ValueError, KeyError) as e:
        sys.stderr.write("submit_imaplib.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
