#!/usr/bin/python3
"""The plain-client side of the drive's file benchmarks (bench/verb_bench.cpp), and the message
they read:

  drive_files_imaplib.py deliver --port PORT
      appends to alice's Inbox (plain IMAP) a message whose second part is an attachment of 20 MiB
      of seeded random bytes (Base64); prints its UID
  drive_files_imaplib.py fetch --port P --cert FILE --uid U --out PATH
      what a user's script would do in place of copying the attachment off the drive, a process
      of its own each round: Python's imaplib over implicit TLS (trusting the server's
      certificate), LOGIN, EXAMINE, UID FETCH of the message, Python's email decoding the
      attachment's payload, written to PATH; LOGOUT
"""
import argparse
import email
import email.policy
import imaplib
import random
import ssl
import sys
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

ATTACHMENT_SIZE = 20 * 1024 * 1024
SEED = 20


def deliver(port):
    message = MIMEMultipart()
    message["From"] = "Bob <bob@localhost>"
    message["To"] = "alice@localhost"
    message["Subject"] = "Drive benchmark attachment"
    message.attach(MIMEText("The data is attached.\n"))
    payload = random.Random(SEED).randbytes(ATTACHMENT_SIZE)
    message.attach(MIMEApplication(payload, Name="data.bin"))
    message.get_payload()[1]["Content-Disposition"] = 'attachment; filename="data.bin"'
    mime = message.as_bytes(policy=email.policy.SMTP)
    m = imaplib.IMAP4("127.0.0.1", port, timeout=300)  # a message of 27 MiB to store
    try:
        m.login("alice", "alicepw")
        status, data = m.append("INBOX", None, None, mime)
        if status != "OK":
            print("APPEND refused: %s" % data, file=sys.stderr)
            return 1
        m.select("INBOX", readonly=True)
        status, data = m.uid("SEARCH", None, "HEADER", "Subject", '"Drive benchmark attachment"')
        uids = data[0].split() if status == "OK" and data else []
        if len(uids) != 1:
            print("the appended message found %d times" % len(uids), file=sys.stderr)
            return 1
        print(int(uids[0]))
    finally:
        m.logout()
    return 0


def fetch(port, cert, uid, out):
    context = ssl.create_default_context(cafile=cert)
    context.check_hostname = False
    m = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=context, timeout=60)
    try:
        m.login("alice", "alicepw")
        m.select("INBOX", readonly=True)
        status, data = m.uid("FETCH", str(uid), "(BODY.PEEK[])")
        if status != "OK" or not data or not isinstance(data[0], tuple):
            return 1
        message = email.message_from_bytes(data[0][1], policy=email.policy.default)
        parts = list(message.iter_attachments())
        if len(parts) != 1:
            return 1
        with open(out, "wb") as f:
            f.write(parts[0].get_payload(decode=True))
    finally:
        m.logout()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    d = sub.add_parser("deliver")
    d.add_argument("--port", type=int, required=True)
    f = sub.add_parser("fetch")
    f.add_argument("--port", type=int, required=True)
    f.add_argument("--cert", required=True)
    f.add_argument("--uid", type=int, required=True)
    f.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.command == "deliver":
        return deliver(args.port)
    return fetch(args.port, args.cert, args.uid, args.out)


if __name__ == "__main__":
    sys.exit(main())
