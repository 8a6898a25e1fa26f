"""Peer of the back end's part tests: Python's email package decodes every leaf part of the MIME
corpus (tests/corpus/mime_corpus.py) and of a few more messages made here (base64,
quoted-printable and 8bit parts in several charsets, nested multiparts, an attached message, a
calendar and a vCard part), numbered as IMAP numbers them.

Standard input: ignored. Standard output, one line per leaf part:

    part MESSAGE-HEX SECTION ENCODING BODY-HEX DECODED-HEX

BODY is what a server sends as BODY[SECTION] (the part's content after its header, lines ending
in CR LF); DECODED is get_payload(decode=True). Hexadecimal is lower case, "-" for no bytes.
"""

import email
import email.encoders
import email.policy
import os
import sys
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "corpus"))
import mime_corpus  # noqa: E402


def _hex(data):
    return data.hex() if data else "-"


def _more():
    """Messages beyond the shared corpus: every encoding and charset the loaders decode."""
    out = []
    mixed = MIMEMultipart("mixed")
    mixed.attach(MIMEText("Gr\u00fc\u00dfe aus K\u00f6ln\n" * 40, "plain", "iso-8859-1"))
    mixed.attach(MIMEText("\u041f\u0440\u0438\u0432\u0435\u0442\n", "plain", "koi8-r"))
    mixed.attach(MIMEText("<p>caf\u00e9 \u20ac</p>\n", "html", "utf-8"))
    binary = MIMEApplication(bytes(range(256)) * 9 + b"\0\r\n\r", "octet-stream")
    binary.add_header("Content-Disposition", "attachment", filename="bytes.bin")
    mixed.attach(binary)
    eight = MIMEText("plain 8bit: na\u00efve\n", "plain", "utf-8")
    del eight["Content-Transfer-Encoding"]
    eight["Content-Transfer-Encoding"] = "8bit"
    eight.set_payload("plain 8bit: na\u00efve\r\nsecond line\r\n".encode("utf-8"))
    mixed.attach(eight)
    inner = MIMEMultipart("alternative")
    inner.attach(MIMEText("nested plain =3D quoted\n", "plain", "utf-8"))
    inner.attach(MIMEText("<b>nested</b>\n", "html", "windows-1252"))
    mixed.attach(inner)
    attached = MIMEText("the attached message's body\n", "plain", "us-ascii")
    attached["Subject"] = "inner"
    mixed.attach(MIMEMessage(attached))
    calendar = MIMEBase("text", "calendar", method="REQUEST", charset="utf-8")
    calendar.set_payload("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n")
    email.encoders.encode_base64(calendar)
    mixed.attach(calendar)
    card = MIMEBase("text", "vcard", charset="utf-8")
    card.set_payload("BEGIN:VCARD\r\nFN:J\u00f6rg\r\nEND:VCARD\r\n".encode("utf-8"))
    email.encoders.encode_quopri(card)
    mixed.attach(card)
    mixed["Subject"] = "every encoding"
    out.append(("every encoding", mixed.as_bytes()))
    return out


def _body_bytes(part, encoding):
    """BODY[SECTION] of a leaf part: its content as it stands in the message."""
    if encoding not in ("base64", "quoted-printable"):
        # No transfer encoding: the bytes stand as they are (the text payload would be recoded).
        return part.get_payload(decode=True)
    payload = part.get_payload(decode=False)
    if isinstance(payload, list):
        return None
    return payload.encode("latin-1", "surrogateescape") if isinstance(payload, str) else bytes(payload)


def main():
    sys.stdin.read()
    for name, raw in list(mime_corpus.messages()) + _more():
        # As a server holds it: every line ending in CR LF.
        raw = raw.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        message = email.message_from_bytes(raw)
        for section, part in mime_corpus.imap_parts(message):
            if part.get_content_maintype() in ("multipart", "message"):
                continue
            encoding = (part.get("Content-Transfer-Encoding") or "7bit").strip().lower()
            body = _body_bytes(part, encoding)
            decoded = part.get_payload(decode=True)
            if body is None or decoded is None:
                continue
            print("part", _hex(name.encode("utf-8")), section, encoding, _hex(body), _hex(decoded))


if __name__ == "__main__":
    main()
