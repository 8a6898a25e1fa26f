#!/usr/bin/python3
"""The rows an address book container should list for a contacts folder, read as a plain IMAP
client reads them: every message fetched with imaplib, its vCard read by vobject, for
ab_mailbox_test.cpp.

Standard input: one line "PORT FOLDER USER PASSWORD" (the mailbox on 127.0.0.1, plain IMAP).
Prints one JSON object a line for each message of the class IPM.Contact or IPM.DistList (other
classes are no entries), sorted by display name: {"name": FN, "address": the first EMAIL or "",
"list": true for a group card, "instance": the message's sequence number, "search": "SMTP:" and
the address upper-cased}. Exit status 0 when the
lines are printed, 1 when the folder or a message cannot be read.
"""
import email
import email.policy
import imaplib
import json
import sys

import vobject

TIMEOUT = 60
CLASSES = ("IPM.Contact", "IPM.DistList")


def _fail(why):
    sys.stderr.write("vcard_rows.py: %s\n" % why)
    return 1


def main():
    fields = sys.stdin.readline().split()
    if len(fields) != 4 or not fields[0].isdigit():
        return _fail("expected PORT FOLDER USER PASSWORD")
    port, folder, user, password = int(fields[0]), fields[1], fields[2], fields[3]
    rows = []
    with imaplib.IMAP4("127.0.0.1", port, timeout=TIMEOUT) as imap:
        imap.login(user, password)
        status, _ = imap.select(folder, readonly=True)
        if status != "OK":
            return _fail("cannot select " + folder)
        status, data = imap.fetch("1:*", "(BODY.PEEK[])")
        if status != "OK":
            return _fail("cannot fetch " + folder)
        for item in data:
            if not isinstance(item, tuple):
                continue
            number = int(item[0].split()[0])
            message = email.message_from_bytes(item[1], policy=email.policy.default)
            if str(message.get("X-Message-Class", "IPM.Contact")) not in CLASSES:
                continue
            if message.get_content_type() not in ("text/vcard", "text/x-vcard"):
                return _fail("message %d holds no vCard" % number)
            card = vobject.readOne(message.get_content())
            emails = card.contents.get("email", [])
            kind = card.contents.get("kind", [])
            rows.append({"name": card.fn.value, "address": emails[0].value if emails else "",
                         "list": bool(kind) and kind[0].value.lower() == "group", "instance": number,
                         "search": "SMTP:" + (emails[0].value.upper() if emails else "")})
        imap.logout()
    rows.sort(key=lambda row: (row["name"].casefold(), row["instance"]))
    for row in rows:
        sys.stdout.write(json.dumps(row, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
