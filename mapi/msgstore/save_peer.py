"""Python's view of the messages the save tests store through the store.

Standard input holds one request a line:

    census DIR USER FOLDER        the mailbox directory's census (tests/server/census.py) of one
                                  folder: one line per message, "message UID MESSAGE-ID-HEX FLAGS"
                                  (flags blank-separated as the server keeps them, "-" for none)
    folders DIR USER              the user's folder paths in the census: "folder PATH-HEX" a line
    props DIR USER FOLDER UID     the properties the server keeps for that message (its own, not
                                  its attachments'), read from the mailbox's database without
                                  changing it: one line per property, "prop TAG VALUE-HEX" (TAG
                                  in decimal, the value in the server's serialised form), tags
                                  ascending
    fetch PORT USER PASSWORD UID  the INBOX message fetched by imaplib and read by Python's email:
        subject TEXT-HEX|-
        messageid TEXT-HEX|-
        to ADDRESS-HEX            one line per To address; "cc" and "bcc" likewise
        body TEXT-HEX|-           the text/plain body, line ends as LF, trailing ones dropped
        end
    senders PORT USER PASSWORD-HEX FOLDER UID
                                  the message UID of the user's FOLDER fetched the same way (the
                                  password in hexadecimal, as it may hold blanks): one
                                  line per address of its From and Sender fields, "from
                                  ADDRESS-HEX" and "sender ADDRESS-HEX", then "end" ("missing"
                                  first when there is no such message)
    parts PORT USER PASSWORD-HEX MESSAGE-ID-HEX
                                  the INBOX message whose Message-ID field is the one given, fetched
                                  by imaplib and read by Python's email, level by level (0 the
                                  message, 1 the message attached to it, and so on):
        level N                   the fields of the message of level N follow
        subject TEXT-HEX|-  messageid TEXT-HEX|-
        from ADDRESS-HEX          one line per address of the From field; "sender", "to" and
                                  "cc" likewise
        body TEXT-HEX|-           the text/plain body, line ends as LF, trailing ones dropped
        file NAME-HEX TYPE SIZE SHA256 CONTENT-ID-HEX|- LOCATION-HEX|-
                                  a leaf that is no text of the body: its file name, content type,
                                  decoded size and digest, content identifier (no angle brackets)
        end                       ("missing" first when there is no such message)

Texts are UTF-8 in lower-case hexadecimal ("-" for the empty text).
"""

import email
import email.policy
import email.utils
import hashlib
import imaplib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "server"))
import census  # noqa: E402


_hex = census.hex_text


def _census(directory, user, folder):
    found = census.census(directory, user, folder).get(user, {}).get(folder, [])
    lines = []
    for uid, message_id, flags in found:
        lines.append("message %d %s %s" % (uid, _hex(message_id), flags.strip() if flags else "-"))
    return lines


def _folders(directory, user):
    found = census.census(directory, user).get(user, {})
    return ["folder %s" % _hex(path) for path in sorted(found) if not path.endswith("#associated")]


def _props(directory, user, folder, uid):
    db = census.connect(directory)
    try:
        rows = db.execute("SELECT p.tag, p.value FROM message_props p JOIN users u ON u.id = p.owner "
                          "JOIN folders f ON f.owner = p.owner AND f.id = p.folder "
                          "WHERE u.name = ? AND f.path = ? AND p.uid = ? AND p.part = 0 ORDER BY p.tag",
                          (user, folder, int(uid))).fetchall()
    finally:
        db.close()
    return ["prop %d %s" % (tag & 0xFFFFFFFF, bytes(value).hex() or "-") for tag, value in rows]


def _fetched(port, user, password, folder, uid):
    """Python's email reading of the message, or None when there is none."""
    imap = imaplib.IMAP4("127.0.0.1", int(port), timeout=30)
    try:
        imap.login(user, password)
        imap.select(folder, readonly=True)
        status, data = imap.uid("FETCH", uid, "(BODY.PEEK[])")
        if status != "OK" or not data or not isinstance(data[0], tuple):
            return None
        raw = data[0][1]
    finally:
        try:
            imap.logout()
        except Exception:
            pass
    return email.message_from_bytes(raw, policy=email.policy.default)


def _senders(port, user, password_hex, folder, uid):
    message = _fetched(port, user, bytes.fromhex(password_hex).decode("utf-8"), folder, uid)
    if message is None:
        return ["missing", "end"]
    lines = []
    for kind in ("from", "sender"):
        for _, address in email.utils.getaddresses(message.get_all(kind, [])):
            lines.append("%s %s" % (kind, _hex(address)))
    return lines + ["end"]


def _fetch(port, user, password, uid):
    message = _fetched(port, user, password, "INBOX", uid)
    if message is None:
        return ["missing", "end"]
    lines = ["subject " + _hex(str(message["Subject"]) if message["Subject"] is not None else None),
             "messageid " + _hex(str(message["Message-ID"]) if message["Message-ID"] is not None else None)]
    for kind in ("to", "cc", "bcc"):
        for _, address in email.utils.getaddresses(message.get_all(kind, [])):
            lines.append("%s %s" % (kind, _hex(address)))
    body = message.get_body(preferencelist=("plain",))
    text = body.get_content().replace("\r\n", "\n").rstrip("\n") if body is not None else None
    lines.append("body " + _hex(text))
    lines.append("end")
    return lines


def _level(message, depth, lines):
    lines.append("level %d" % depth)
    for key in ("subject", "message-id"):
        value = message[key]
        lines.append("%s %s" % (key.replace("-", ""), _hex(str(value) if value is not None else None)))
    for kind in ("from", "sender", "to", "cc"):
        for _, address in email.utils.getaddresses(message.get_all(kind, [])):
            lines.append("%s %s" % (kind, _hex(address)))
    body = message.get_body(preferencelist=("plain",))
    text = body.get_content().replace("\r\n", "\n").rstrip("\n") if body is not None else None
    lines.append("body " + _hex(text))
    # The leaves of this level (the attached messages' own leaves at their levels).
    inner = []
    pending = list(message.iter_parts()) if message.is_multipart() else []
    while pending:
        part = pending.pop(0)
        if part.get_content_type() == "message/rfc822":
            inner.extend(part.get_payload())
        elif part.is_multipart():
            pending[0:0] = list(part.iter_parts())
        elif part is not body and (part.get_filename() is not None or
                                   part.get_content_disposition() == "attachment"):
            data = part.get_payload(decode=True) or b""
            cid = part.get("content-id")
            location = part.get("content-location")
            lines.append("file %s %s %d %s %s %s" % (
                _hex(part.get_filename()), part.get_content_type(), len(data),
                hashlib.sha256(data).hexdigest(), _hex(str(cid).strip().strip("<>") if cid else None),
                _hex(str(location).strip() if location else None)))
    for each in inner:
        _level(each, depth + 1, lines)


def _parts(port, user, password_hex, message_id_hex):
    wanted = bytes.fromhex(message_id_hex).decode("utf-8") if message_id_hex != "-" else ""
    imap = imaplib.IMAP4("127.0.0.1", int(port), timeout=30)
    try:
        imap.login(user, bytes.fromhex(password_hex).decode("utf-8"))
        imap.select("INBOX", readonly=True)
        status, data = imap.uid("SEARCH", None, "HEADER", "Message-ID", '"%s"' % wanted)
        uids = data[0].split() if status == "OK" and data and data[0] else []
        if not uids:
            return ["missing", "end"]
        status, data = imap.uid("FETCH", uids[-1].decode("ascii"), "(BODY.PEEK[])")
        if status != "OK" or not data or not isinstance(data[0], tuple):
            return ["missing", "end"]
        raw = data[0][1]
    finally:
        try:
            imap.logout()
        except Exception:
            pass
    lines = []
    _level(email.message_from_bytes(raw, policy=email.policy.default), 0, lines)
    return lines + ["end"]


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "census" and len(words) == 4:
            out = _census(*words[1:])
        elif words[0] == "folders" and len(words) == 3:
            out = _folders(*words[1:])
        elif words[0] == "props" and len(words) == 5:
            out = _props(*words[1:])
        elif words[0] == "fetch" and len(words) == 5:
            out = _fetch(*words[1:])
        elif words[0] == "senders" and len(words) == 6:
            out = _senders(*words[1:])
        elif words[0] == "parts" and len(words) == 5:
            out = _parts(*words[1:])
        else:
            out = ["error unknown request"]
        sys.stdout.write("\n".join(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
