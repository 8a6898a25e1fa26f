#!/usr/bin/python3
"""What Python's email package reads from messages on an IMAP server, in the JSON form that
`sorvan show --json` prints (docs/json.md, "The message of `sorvan show --json`"): the reference the
command's output is compared with.

  show_reference.py --port P [--host H] [--user U] [--password W] [--tls --cafile F]
                    [--undeclared] FOLDER [UID ...]

Fetches each message (UID FETCH BODY.PEEK[], the folder selected read-only, nothing changed on
the server) by imaplib and prints one JSON object a line, in the order of the UIDs given, or of
every message of the folder in UID order when none is given. Standard library only; exit status 0,
1 when the server refuses something (the reason on stderr), 2 for bad arguments.

The reading, in Python's own terms (email.policy.default):
  subject      the Subject field, decoded; null without one
  sender       the first address of From: {"name", "address"}; null without one
  sent_by      the first address of Sender, only when it is not the sender's address (compared
               without regard to case): who sent the message for its author
  recipients   {"to", "cc", "bcc"}: every address of the field (groups' members, no group names),
               each {"name", "address"}; addresses with neither left out
  body         get_body(("plain",)), decoded by its charset; null when there is none
  html         get_body(("html",)) likewise
  attachments  the leaf parts in MIME order that are none of: the body and the html part above,
               the first text/calendar, the first text/vcard (or text/x-vcard) and the first
               application/ms-tnef part when these carry no file name, the application/applefile
               half of an AppleDouble pair; a message/rfc822 part is one attachment, not looked
               into. A file: {"name", "type", "size", "sha256"} of the decoded content; a message:
               {"name", "type": "message/rfc822", "message": the same object for the inner one}.
               "name" is get_filename() (file name, else the type's name parameter, RFC 2231 and
               RFC 2047 decoded), null when the part has none.
Texts have their line ends as "\\n" and no line end at their end.

With --undeclared, 8-bit text that names no charset (a body of no charset or of US-ASCII, a raw
Subject, display name or file name) is read as the command reads it, UTF-8 when it is UTF-8 and
Windows-1252 otherwise, where Python's email shows U+FFFD for such bytes (docs/json.md lists this).
"""
import argparse
import email
import email.errors
import email.header
import email.policy
import email.utils
import hashlib
import imaplib
import json
import re
import ssl
import sys

TIMEOUT = 30
# Whether 8-bit text of no charset is read as the command reads it (--undeclared).
UNDECLARED = False
_ESCAPED = re.compile("[\udc80-\udcff]")
_ENCODED_WORD = re.compile(r"=\?[^?]+\?[bBqQ]\?[^?]*\?=")
# Parts the message itself stands for when they carry no file name: the first of each kind.
_OWN_KINDS = (("text/calendar",), ("text/vcard", "text/x-vcard"), ("application/ms-tnef",))


def _text(value):
    """A text as the JSON carries it: "\\n" line ends, none at the end."""
    if value is None:
        return None
    return value.replace("\r\n", "\n").rstrip("\n")


def _undeclared_bytes(data):
    """8-bit text of no charset as the command reads it: UTF-8 when it is, else Windows-1252."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1252", "replace")


def _raw_text(value):
    """A raw header value (its 8-bit bytes as surrogate escapes, as the parser keeps them) read as
    undeclared text, unfolded; None when it holds no 8-bit byte."""
    if not UNDECLARED or not isinstance(value, str) or not _ESCAPED.search(value):
        return None
    return _undeclared_bytes(value.encode("ascii", "surrogateescape")).replace("\r\n", "").replace("\n", "")


def _raw_values(message, field):
    return [value for name, value in message.raw_items() if name.lower() == field.lower()]


def _decoded_words(value):
    if value is None or not _ENCODED_WORD.search(value):
        return value
    try:
        return str(email.header.make_header(email.header.decode_header(value)))
    except (LookupError, UnicodeError, ValueError, email.errors.HeaderParseError):
        return value


def _content_text(part):
    if UNDECLARED and part.get_content_charset("us-ascii") == "us-ascii":
        data = part.get_payload(decode=True) or b""
        if any(b > 0x7F for b in data):
            return _undeclared_bytes(data)
    try:
        return part.get_content()
    except (LookupError, UnicodeError, KeyError, ValueError):
        data = part.get_payload(decode=True) or b""
        return data.decode("utf-8", "replace")


def _addresses(message, field):
    out = []
    raws = _raw_values(message, field)
    for k, value in enumerate(message.get_all(field, [])):
        raw = _raw_text(raws[k]) if k < len(raws) else None
        try:
            if raw is not None:
                raise ValueError("read from the raw value")
            pairs = [(a.display_name, a.addr_spec) for a in value.addresses]
        except (AttributeError, ValueError, IndexError, email.errors.HeaderParseError):
            pairs = email.utils.getaddresses([raw if raw is not None else str(value)])
        for name, address in pairs:
            if name or address:
                out.append({"name": _decoded_words(name) or "", "address": address or ""})
    return out


def _subject(message):
    raws = _raw_values(message, "Subject")
    raw = _raw_text(raws[0]) if raws else None
    if raw is not None:
        return _text(_decoded_words(raw.strip()))
    try:
        value = message["Subject"]
    except (ValueError, IndexError, email.errors.HeaderParseError):
        value = message.get_all("Subject", [None])[0]
    return None if value is None else _text(_decoded_words(str(value)))


def _leaves(part, inside_appledouble=False):
    """The leaf parts (message/rfc822 ones included, not looked into) in MIME order."""
    if part.get_content_type() == "message/rfc822":
        yield part
        return
    if part.is_multipart():
        appledouble = part.get_content_type() == "multipart/appledouble"
        for child in part.iter_parts():
            yield from _leaves(child, appledouble)
        return
    if inside_appledouble and part.get_content_type() == "application/applefile":
        return
    yield part


def _name(part):
    fields = [(name, value) for name, value in part.raw_items()
              if name.lower() in ("content-type", "content-disposition")]
    texts = [_raw_text(value) for _, value in fields]
    if any(text is not None for text in texts):
        # The two fields read again from their text as the command reads it.
        part = email.message_from_string(
            "".join("%s: %s\n" % (name, text if text is not None else value.replace("\r\n", "").replace("\n", ""))
                    for (name, value), text in zip(fields, texts)) + "\n", policy=email.policy.default)
    try:
        name = part.get_filename()
    except (ValueError, IndexError, LookupError, UnicodeError):
        name = None
    return _decoded_words(name) if name else None


def _attachment(part):
    name = _name(part)
    if part.get_content_type() == "message/rfc822":
        inner = part.get_payload(0) if part.is_multipart() else None
        return {"name": name, "type": "message/rfc822", "message": read_message(inner) if inner else None}
    data = part.get_payload(decode=True) or b""
    return {"name": name, "type": part.get_content_type(), "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest()}


def read_message(message):
    """The JSON object of one parsed message (an email.message.EmailMessage)."""
    body = message.get_body(("plain",))
    html = message.get_body(("html",))
    skipped = {id(p) for p in (body, html) if p is not None}
    attachments = []
    own_seen = set()
    for part in _leaves(message):
        if id(part) in skipped:
            continue
        kind = next((k for k in _OWN_KINDS if part.get_content_type() in k), None)
        if kind is not None and kind not in own_seen and _name(part) is None:
            own_seen.add(kind)
            continue
        attachments.append(_attachment(part))
    senders = _addresses(message, "From")
    on_behalf = _addresses(message, "Sender")
    shown = {}
    if on_behalf and (not senders or on_behalf[0]["address"].lower() != senders[0]["address"].lower()):
        shown["sent_by"] = on_behalf[0]
    return dict(shown, **{
        "subject": _subject(message),
        "sender": senders[0] if senders else None,
        "recipients": {field.lower(): _addresses(message, field) for field in ("To", "Cc", "Bcc")},
        "body": _text(_content_text(body)) if body is not None else None,
        "html": _text(_content_text(html)) if html is not None else None,
        "attachments": attachments,
    })


def read_bytes(raw):
    return read_message(email.message_from_bytes(raw, policy=email.policy.default))


def fetch(imap, folder, uids):
    """[(uid, raw message)] of the folder, for `uids` or every message."""
    status, data = imap.select('"%s"' % folder.replace("\\", "\\\\").replace('"', '\\"'), readonly=True)
    if status != "OK":
        raise imaplib.IMAP4.error("SELECT %s: %s" % (folder, data))
    if not uids:
        status, data = imap.uid("SEARCH", "ALL")
        if status != "OK":
            raise imaplib.IMAP4.error("UID SEARCH: %s" % data)
        uids = [int(u) for u in data[0].split()]
    out = []
    for uid in uids:
        status, data = imap.uid("FETCH", str(uid), "(BODY.PEEK[])")
        literal = next((item[1] for item in data or [] if isinstance(item, tuple)), None)
        if status != "OK" or literal is None:
            raise imaplib.IMAP4.error("no message with UID %d" % uid)
        out.append((uid, literal))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(prog="show_reference.py")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", default="alice")
    ap.add_argument("--password", default="alicepw")
    ap.add_argument("--tls", action="store_true", help="implicit TLS")
    ap.add_argument("--cafile", help="the certificate to trust with --tls")
    ap.add_argument("--undeclared", action="store_true",
                    help="read 8-bit text of no charset as UTF-8, else Windows-1252, as the command does")
    ap.add_argument("folder")
    ap.add_argument("uids", nargs="*", type=int)
    args = ap.parse_args(argv)
    global UNDECLARED
    UNDECLARED = args.undeclared
    try:
        if args.tls:
            context = ssl.create_default_context(cafile=args.cafile)
            imap = imaplib.IMAP4_SSL(args.host, args.port, ssl_context=context, timeout=TIMEOUT)
        else:
            imap = imaplib.IMAP4(args.host, args.port, timeout=TIMEOUT)
        try:
            imap.login(args.user, args.password)
            messages = fetch(imap, args.folder, args.uids)
        finally:
            imap.shutdown()
    except (imaplib.IMAP4.error, OSError) as e:
        sys.stderr.write("show_reference.py: %s\n" % e)
        return 1
    for _, raw in messages:
        print(json.dumps(read_bytes(raw), ensure_ascii=False, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
