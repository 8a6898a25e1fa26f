"""Messages for the outgoing-queue reader: Date headers in many forms, appended and flagged with
imaplib, and the dates Python's email.utils reads from them.

Run as a peer of the C++ tests. Its standard input holds one request:

    append PORT USER PASSWORD

It appends the messages to that user's INBOX on 127.0.0.1:PORT (plain LOGIN), stores their flags,
then prints one line per message in the order appended (UID 1, 2, ...):

    message UID SEEN DRAFT SECONDS|- RFC|-

SEEN and DRAFT are 0 or 1; SECONDS is email.utils.parsedate_to_datetime of the Date header ("-"
when there is none or it does not parse); RFC is the date as RFC 5322 reads it where
Python reads it otherwise, else "-": comments are blanks (Python does not parse a date with
comments), and two-digit years 00-49 are 2000-2049, 50-99 1950-1999 (Python: 00-68 are
2000-2068).
"""

import email.utils
import imaplib
import re
import sys
import time

DATES = [
    ("Tue, 08 Dec 2026 10:30:15 +0100", "\\Seen"),
    ("8 Dec 2026 10:30:15 +0100", "\\Draft"),
    ("Tue, 08 Dec 2026 10:30 +0100", "\\Seen \\Draft"),
    ("Tue, 08 Dec 26 10:30:15 +0100", ""),
    ("Wed, 08 Dec 99 10:30:15 GMT", ""),
    ("Mon, 08 Dec 55 10:30:15 -0000", ""),
    ("(sent) Tue, 08 Dec 2026 (late) 10:30:15 EST", "\\Seen"),
    ("Tue, 08 Dec 2026 10:30:15 PDT", ""),
    ("1 Jan 2027 00:00:00 UT", ""),
    (None, "\\Draft"),
]


def _message(date):
    lines = ["From: a@example.com", "To: b@example.com", "Subject: queued"]
    if date is not None:
        lines.append("Date: " + date)
    return ("\r\n".join(lines) + "\r\n\r\nBody.\r\n").encode("ascii")


def _seconds(date):
    if date is None:
        return "-"
    try:
        return str(int(email.utils.parsedate_to_datetime(date).timestamp()))
    except (TypeError, ValueError):
        return "-"


def _rfc(date):
    if date is None:
        return "-"
    fixed = " ".join(re.sub(r"\([^()]*\)", " ", date).split())
    match = re.search(r"\b(\d{1,2}) ([A-Za-z]{3}) (\d{2})\b", fixed)
    if match and 50 <= int(match.group(3)) <= 68:
        fixed = fixed[: match.start(3)] + "19" + match.group(3) + fixed[match.end(3):]
    seconds = _seconds(fixed)
    return seconds if seconds != _seconds(date) else "-"


def main():
    request = sys.stdin.readline().split()
    if len(request) != 4 or request[0] != "append":
        raise SystemExit("bad request")
    imap = imaplib.IMAP4("127.0.0.1", int(request[1]))
    imap.login(request[2], request[3])
    for date, _ in DATES:
        status, _ = imap.append("INBOX", None, imaplib.Time2Internaldate(time.time()), _message(date))
        if status != "OK":
            raise SystemExit("append failed")
    imap.select("INBOX")
    for uid, (_, flags) in enumerate(DATES, 1):
        if flags:
            status, _ = imap.uid("STORE", str(uid), "+FLAGS", "(%s)" % flags)
            if status != "OK":
                raise SystemExit("store failed")
    imap.logout()
    for uid, (date, flags) in enumerate(DATES, 1):
        print("message", uid, int("\\Seen" in flags), int("\\Draft" in flags), _seconds(date), _rfc(date))


if __name__ == "__main__":
    main()
