"""Python's view of what sending through the provider library left on the mailbox test server.

Standard input holds one request a line:

    census DIR USER FOLDER        the mailbox directory's census (tests/server/census.py) of one
                                  folder: one line per message, "message UID SUBJECT-HEX FLAGS"
                                  (flags blank-separated as the server keeps them, "-" for none)
    inbox PORT USER PASSWORD-HEX  every INBOX message fetched by imaplib (read-only selection) and
                                  read by Python's email: one line per message,
                                  "message UID SUBJECT-HEX BCC-FIELDS FLAGS"
    submissions CONTROL-PORT      every submission the server accepted, oldest first: one line each,
                                  "submission FORM SENDER-HEX RECIPIENTS SUBJECT-HEX BCC-FIELDS
                                  DELIVERED" (RECIPIENTS the count; BCC-FIELDS the Bcc fields of
                                  the MIME it kept; DELIVERED the users reached, comma-separated,
                                  "-" for none)
    bodies DIR USER FOLDER SUBJECT-HEX
                                  the text parts of the folder's first message with that subject,
                                  as Python's email reads the MIME the server keeps: one line per
                                  leaf that is no attachment, "body TYPE CHARSET ENCODING LONGEST
                                  TEXT-HEX" (LONGEST the longest encoded line, TEXT decoded)
    log PATH SKIP                 the VYNSUBMIT records of the server's command log after its first
                                  SKIP ones: "log ALL OK LATER", ALL every record (cut requests
                                  included), OK those it committed, LATER the records after the
                                  first of those commits

Texts are UTF-8 in lower-case hexadecimal ("-" for the empty text).
"""

import base64
import email
import email.policy
import imaplib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "server"))
import census  # noqa: E402
from mailbox_peer import control  # noqa: E402


_hex = census.hex_text


def _subject(raw):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    return _hex(str(message["Subject"]) if message["Subject"] is not None else None), \
        len(message.get_all("Bcc", []))


def _messages(directory, user, folder):
    """UID, flags and MIME of each message of the folder, by UID."""
    db = census.connect(directory)
    try:
        return db.execute("SELECT m.uid, m.flags, m.mime FROM messages m JOIN users u ON u.id = m.owner "
                          "JOIN folders f ON f.owner = m.owner AND f.id = m.folder "
                          "WHERE u.name = ? AND f.path = ? AND m.assoc = 0 ORDER BY m.uid",
                          (user, folder)).fetchall()
    finally:
        db.close()


def _census(directory, user, folder):
    lines = []
    for uid, flags, mime in _messages(directory, user, folder):
        subject, _ = _subject(bytes(mime))
        lines.append("message %d %s %s" % (uid, subject, flags.strip() if flags and flags.strip() else "-"))
    return lines


def _bodies(directory, user, folder, subject_hex):
    for _, _, mime in _messages(directory, user, folder):
        message = email.message_from_bytes(bytes(mime), policy=email.policy.default)
        if _hex(str(message["Subject"]) if message["Subject"] is not None else None) != subject_hex:
            continue
        lines = []
        for leaf in message.walk():
            if leaf.is_multipart() or leaf.get_content_disposition() == "attachment":
                continue
            if leaf.get_content_maintype() != "text":
                continue
            raw = leaf.get_payload()
            longest = max((len(line.rstrip("\r")) for line in raw.split("\n")), default=0)
            lines.append("body %s %s %s %d %s" % (leaf.get_content_type(), leaf.get_param("charset", "-"),
                                                  leaf.get("content-transfer-encoding", "-"), longest,
                                                  _hex(leaf.get_content())))
        return lines
    return ["error no such message"]


def _inbox(port, user, password_hex):
    imap = imaplib.IMAP4("127.0.0.1", int(port), timeout=30)
    lines = []
    try:
        imap._encoding = "utf-8"
        imap.login(user, bytes.fromhex(password_hex).decode("utf-8"))
        imap.select("INBOX", readonly=True)
        status, data = imap.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[])")
        if status != "OK":
            return ["error fetch"]
        for item in data:
            if not isinstance(item, tuple):
                continue
            head = item[0].decode("ascii", "replace")
            uid = int(head.split("UID ", 1)[1].split()[0])
            flags = head.split("FLAGS (", 1)[1].split(")", 1)[0] if "FLAGS (" in head else ""
            subject, bcc = _subject(item[1])
            lines.append("message %d %s %d %s" % (uid, subject, bcc, flags.strip() or "-"))
    finally:
        try:
            imap.logout()
        except Exception:
            pass
    return lines


def _submissions(port):
    lines = []
    for each in control.call(int(port), "submissions")["submissions"]:
        subject, bcc = _subject(base64.b64decode(each["mime_b64"]))
        lines.append("submission %s %s %d %s %d %s" % (
            each["form"], _hex(each["sender"]), len(each["recipients"]), subject, bcc,
            ",".join(each["delivered"]) or "-"))
    return lines


def _log(path, skip):
    skip = int(skip)
    seen = committed = later = 0
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if record.get("command") != "VYNSUBMIT":
                continue
            if skip > 0:
                skip -= 1
                continue
            seen += 1
            later += 1 if committed else 0
            committed += 1 if record.get("status") == "OK" else 0
    return ["log %d %d %d" % (seen, committed, later)]


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "census" and len(words) == 4:
            out = _census(*words[1:])
        elif words[0] == "inbox" and len(words) == 4:
            out = _inbox(*words[1:])
        elif words[0] == "bodies" and len(words) == 5:
            out = _bodies(*words[1:])
        elif words[0] == "submissions" and len(words) == 2:
            out = _submissions(words[1])
        elif words[0] == "log" and len(words) == 3:
            out = _log(*words[1:])
        else:
            out = ["error unknown request"]
        if out:
            sys.stdout.write("\n".join(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
