#!/usr/bin/python3
"""What a user's own script would do in place of `sorvan list FOLDER`, run as a process of its
own for each round as the command line is: Python's imaplib over implicit TLS (trusting the
server's certificate), LOGIN, EXAMINE, one UID FETCH of every message's flags, internal date and
the header fields a row shows, the header words decoded, the rows sorted newest first and printed
as the command line prints them, LOGOUT.

  verb_imaplib.py --port P --cert FILE [--user U] [--password W] [--folder F]
"""
import argparse
import email.parser
import email.policy
import email.utils
import imaplib
import re
import ssl
import sys
import time

FETCH_ITEMS = "(UID FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM SENDER)])"
_UID = re.compile(rb"UID (\d+)")
_FLAGS = re.compile(rb"FLAGS \(([^)]*)\)")
_DATE = re.compile(rb'INTERNALDATE "([^"]+)"')
_CONTROLS = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def decoded(value):
    """A header field's text, its encoded words decoded and its lines unfolded (the parser's
    policy), control characters shown as "?" as the command line shows them; "" when absent."""
    if value is None:
        return ""
    return _CONTROLS.sub("?", str(value))


def rows_of(data):
    """(internal date, uid, unread, from, subject) of each message of a FETCH reply."""
    parser = email.parser.BytesHeaderParser(policy=email.policy.default)
    rows = []
    for item in data:
        if not isinstance(item, tuple):
            continue
        head, fields = item
        uid = _UID.search(head)
        flags = _FLAGS.search(head)
        date = _DATE.search(head)
        header = parser.parsebytes(fields)
        author = decoded(header["From"]) or decoded(header["Sender"])
        name, address = email.utils.parseaddr(author)
        when = time.mktime(imaplib.Internaldate2tuple(b'INTERNALDATE "' + date.group(1) + b'"')) if date else 0
        rows.append((when, int(uid.group(1)) if uid else 0,
                     not (flags and b"\\Seen" in flags.group(1)), name or address, decoded(header["Subject"])))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--user", default="alice")
    ap.add_argument("--password", default="alicepw")
    ap.add_argument("--folder", default="INBOX")
    args = ap.parse_args()
    context = ssl.create_default_context(cafile=args.cert)
    context.check_hostname = False
    imap = imaplib.IMAP4_SSL("127.0.0.1", args.port, ssl_context=context)
    imap.login(args.user, args.password)
    status, counts = imap.select(args.folder, readonly=True)
    if status != "OK":
        sys.exit("no folder " + args.folder)
    rows = []
    if int(counts[0]) > 0:
        status, data = imap.uid("FETCH", "1:*", FETCH_ITEMS)
        if status != "OK":
            sys.exit("the fetch failed")
        rows = rows_of(data)
    imap.logout()
    rows.sort(key=lambda row: (row[0], row[1]), reverse=True)
    out = [f"{args.folder}: {len(rows)} messages"]
    for n, (when, _, unread, author, subject) in enumerate(rows, 1):
        stamp = time.strftime("%Y-%m-%d %H:%M", time.gmtime(when)) if when else ""
        out.append(f"{'*' if unread else ' '} {n:4}  {stamp:<16}  {author:<24}  {subject}")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
