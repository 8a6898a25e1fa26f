"""A corpus of MIME messages made with Python's email package, for tests that read messages as an
IMAP server reports them.

Other tests import it and extend it: `messages()` gives (name, bytes) pairs; `expectations(raw)`
gives what Python's email package reads from one message (the parts numbered as IMAP numbers
them, the decoded subject, addresses, Message-ID and date).

Run as a script it is a peer of the C++ tests. Its standard input holds one request:

    append PORT USER PASSWORD

It appends every message of the corpus to that user's INBOX on 127.0.0.1:PORT (imaplib, plain
LOGIN), then prints one block per message in the order appended (UID 1, 2, ...):

    message NAME-HEX
    subject TEXT-HEX|-             the decoded subject (email.header), "-" when there is none
    from NAME-HEX ADDRESS-HEX      the first From address (email.utils), name decoded
    to ADDRESS-HEX ...             every address of To, groups' members included
    messageid TEXT-HEX|-
    date SECONDS|-                 email.utils.parsedate_to_datetime, "-" when it does not parse
    part SECTION TYPE/SUBTYPE SIZE NAME-HEX|*|-   every leaf part; SIZE is the length of the
                                   server's BODY[SECTION] literal; NAME the raw name (or file
                                   name) parameter, "*" for an RFC 2231 one, "-" for none
    end

Texts are UTF-8 in lower-case hexadecimal ("-" for the empty text).
"""

import email
import email.encoders
import email.header
import email.policy
import email.utils
import imaplib
import random
import sys
import time
import zlib
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def _hex(text):
    if text is None or text == "":
        return "-"
    return text.encode("utf-8", "surrogateescape").hex()


def _with_headers(message, **headers):
    for name, value in headers.items():
        message[name.replace("_", "-")] = value
    return message


def _simple(subject, body="Hello.\n", charset="us-ascii", **headers):
    message = MIMEText(body, "plain", charset)
    message["Subject"] = subject
    message["From"] = headers.pop("From", "Ann Example <ann@example.com>")
    message["To"] = headers.pop("To", "bob@example.org")
    message["Date"] = headers.pop("Date", "Wed, 09 Dec 2026 10:30:15 +0100")
    message["Message-ID"] = headers.pop("Message_ID", "<m%d@example.com>" % (zlib.crc32(subject.encode()) % 100000))
    return _with_headers(message, **headers)


def _base(message, subject, **headers):
    message["Subject"] = subject
    message["From"] = headers.pop("From", "Ann Example <ann@example.com>")
    message["To"] = headers.pop("To", "bob@example.org, Carl <carl@example.net>")
    message["Date"] = headers.pop("Date", "Thu, 10 Dec 2026 08:00:00 -0500")
    message["Message-ID"] = headers.pop("Message_ID", "<%s@corpus.example>" % "".join(
        c for c in subject.lower() if c.isalnum())[:24])
    return _with_headers(message, **headers)


def _raw(text):
    return text.replace("\n", "\r\n").encode("latin-1")


def messages():
    """The corpus: (name, bytes) pairs, every message with CR LF line ends."""
    out = []

    def add(name, message):
        data = message if isinstance(message, bytes) else message.as_bytes(policy=email.policy.SMTP)
        out.append((name, data))

    add("plain ascii", _simple("Plain text"))
    add("utf-8 body and encoded subject",
        _simple("=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "Grüße\n", "utf-8",
                From="=?utf-8?b?SsO2cmcgTcO8bGxlcg==?= <joerg@example.de>"))
    add("latin-1 quoted-printable",
        _simple(email.header.Header("Re: Caf\u00e9", "iso-8859-1").encode(), "caf\u00e9\n", "iso-8859-1"))
    add("cp1251", _simple("Fwd: letter", "\u043f\u0440\u0438\u0432\u0435\u0442\n", "cp1251"))
    add("koi8-r base64", _simple("Re: koi", "\u043f\u0440\u0438\u0432\u0435\u0442\n", "koi8-r"))

    mixed = MIMEMultipart("mixed")
    mixed.attach(MIMEText("See the attachments.\n"))
    mixed.attach(MIMEApplication(b"\x00\x01binary", Name="data.bin"))
    image = MIMEImage(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;", "gif")
    image.add_header("Content-Disposition", "attachment", filename="pic.gif")
    mixed.attach(image)
    add("mixed with attachments", _base(mixed, "Mixed attachments"))

    alternative = MIMEMultipart("alternative")
    alternative.attach(MIMEText("plain\n"))
    alternative.attach(MIMEText("<p>html</p>\n", "html"))
    add("alternative", _base(alternative, "Alternative bodies"))

    related = MIMEMultipart("related")
    inner = MIMEMultipart("alternative")
    inner.attach(MIMEText("plain\n"))
    inner.attach(MIMEText("<img src=cid:x>\n", "html"))
    related.attach(inner)
    logo = MIMEImage(b"\x89PNG\r\n\x1a\nfake", "png")
    logo.add_header("Content-ID", "<x>")
    related.attach(logo)
    outer = MIMEMultipart("mixed")
    outer.attach(related)
    outer.attach(MIMEApplication(b"%PDF-1.4 fake", "pdf", Name="doc.pdf"))
    add("mixed related alternative", _base(outer, "Nested related"))

    embedded = MIMEMultipart("mixed")
    embedded.attach(MIMEText("Forwarded below.\n"))
    inner_message = MIMEMultipart("alternative")
    inner_message.attach(MIMEText("inner plain\n"))
    inner_message.attach(MIMEText("<b>inner html</b>\n", "html"))
    _base(inner_message, "Inner subject")
    embedded.attach(MIMEMessage(inner_message))
    embedded.attach(MIMEMessage(_simple("Second inner", "second\n")))
    add("embedded messages", _base(embedded, "Fwd: embedded"))

    signed = MIMEMultipart("signed", protocol="application/pgp-signature", micalg="pgp-sha256")
    signed.attach(MIMEText("signed text\n"))
    signature = MIMEApplication(b"-----BEGIN PGP SIGNATURE-----\n", "pgp-signature", Name="signature.asc")
    signed.attach(signature)
    add("signed", _base(signed, "Signed message"))

    apple = MIMEMultipart("appledouble")
    apple.attach(MIMEApplication(b"\x00\x05\x16\x07", "applefile"))
    apple.attach(MIMEImage(b"GIF89a;", "gif", Name="mac.gif"))
    apple_outer = MIMEMultipart("mixed")
    apple_outer.attach(MIMEText("Mac attachment.\n"))
    apple_outer.attach(apple)
    add("appledouble", _base(apple_outer, "AppleDouble"))

    calendar = MIMEMultipart("alternative")
    calendar.attach(MIMEText("Meeting.\n"))
    calendar.attach(MIMEText("BEGIN:VCALENDAR\nEND:VCALENDAR\n", "calendar", "utf-8"))
    add("calendar", _base(calendar, "Invitation: meeting"))

    vcard = MIMEMultipart("mixed")
    vcard.attach(MIMEText("My card.\n"))
    card = MIMEText("BEGIN:VCARD\nEND:VCARD\n", "x-vcard")
    card.add_header("Content-Disposition", "attachment", filename="ann.vcf")
    vcard.attach(card)
    tnef = MIMEBase("application", "ms-tnef", name="winmail.dat")
    tnef.set_payload(b"\x78\x9f\x3e\x22")
    email.encoders.encode_base64(tnef)
    vcard.attach(tnef)
    add("vcard and tnef", _base(vcard, "Card"))

    names = MIMEMultipart("mixed")
    names.attach(MIMEText("Names.\n"))
    rfc2231 = MIMEApplication(b"x", Name=("utf-8", "", "Gr\u00fc\u00dfe.txt"))
    rfc2231.add_header("Content-Disposition", "attachment", filename=("utf-8", "", "Gr\u00fc\u00dfe.txt"))
    names.attach(rfc2231)
    encoded = MIMEApplication(b"y")
    encoded.add_header("Content-Disposition", "attachment",
                       filename="=?utf-8?q?K=C3=B6ln.txt?=")
    names.attach(encoded)
    footer = MIMEText("-- \nserver footer\n")
    footer.add_header("Content-Disposition", "inline", filename="Signature.txt")
    names.attach(footer)
    add("rfc 2047 and 2231 names", _base(names, "=?iso-8859-1?q?Dateien_f=FCr_dich?="))

    add("groups and odd addresses",
        _simple("Groups", To="Team: ann@example.com, \"Bob, B.\" <bob@example.org>;, carl@example.net",
                Cc="undisclosed-recipients:;", From="\"Last, First\" <first.last@example.com>"))
    add("date without weekday and seconds", _simple("Old date", Date="9 Dec 26 10:30 +0100"))
    add("date with comments and two-digit year",
        _simple("Comment date", Date="Fri, 1 Jan 99 01:02:03 +0100 (CET)"))
    add("date that does not parse", _simple("Bad date", Date="someday soon"))

    # Header lines that look like lines of the IMAP reply around them.
    hostile = _raw("Subject: Hostile header lines\n"
                   "From: ann@example.com\n"
                   "X-Note: first\n"
                   " A000001 OK folded completion\n"
                   "A000001 OK not a completion\n"
                   ")\n"
                   "* 5 FETCH (UID 9 FLAGS (\\Seen))\n"
                   "Date: Wed, 09 Dec 2026 10:30:15 +0100\n"
                   "Message-ID: <hostile@example.com>\n"
                   "\n"
                   "A000001 OK in the body\n"
                   ")\n")
    add("hostile header lines", hostile)

    deep = MIMEText("deepest\n")
    for level in range(12):
        wrapper = MIMEMultipart("mixed")
        wrapper.attach(deep)
        if level % 3 == 0:
            wrapper.attach(MIMEText("level %d\n" % level))
        deep = wrapper
    add("deep nesting", _base(deep, "Deep"))

    long_subject = "Long " + " ".join("word%d" % i for i in range(300))
    add("long folded subject and many recipients",
        _simple(long_subject, To=", ".join("Person %d <p%d@example.com>" % (i, i) for i in range(200))))
    return out


BIG_ATTACHMENT_SIZE = 5 * 1024 * 1024
BIG_ATTACHMENT_SEED = 0x5B16


def big_attachment_bytes():
    """The content of the read-path corpus's large attachment: 5 MiB the same every time, made at
    run time (nothing of that size is kept in the tree)."""
    return random.Random(BIG_ATTACHMENT_SEED).randbytes(BIG_ATTACHMENT_SIZE)


_INVITATION = """BEGIN:VCALENDAR
PRODID:-//Corpus//Read path//EN
VERSION:2.0
METHOD:REQUEST
BEGIN:VEVENT
UID:read-path-review@corpus.example
DTSTAMP:20261201T090000Z
DTSTART:20261215T140000Z
DTEND:20261215T150000Z
SUMMARY:Design review
LOCATION:Room 4
ORGANIZER;CN=Ann Example:mailto:ann@example.com
ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:bob@example.org
ATTENDEE;CN=Carl;ROLE=OPT-PARTICIPANT:mailto:carl@example.net
END:VEVENT
END:VCALENDAR
"""

_CARD = """BEGIN:VCARD
VERSION:3.0
N:M\u00fcller;J\u00f6rg;;;
FN:J\u00f6rg M\u00fcller
ORG:Example GmbH
EMAIL;TYPE=INTERNET:joerg@example.de
TEL;TYPE=WORK:+49 221 555 0100
END:VCARD
"""


def read_path_messages(big=True):
    """The corpus of the message read path: the whole corpus above, then messages of each shape
    a reader of folders and messages must show (alternatives, HTML only, nested multiparts, a
    message in a message, encoded names and addresses, recipients of every type, calendar and
    vCard parts) and, with `big`, one with a 5 MiB attachment. (name, bytes) pairs, CR LF line
    ends."""
    out = list(messages())

    def add(name, message):
        out.append((name, message.as_bytes(policy=email.policy.SMTP)))

    html = MIMEText("<html><body><p>Only <b>HTML</b> here: gr\u00fc\u00dfe.</p></body></html>\n", "html",
                    "utf-8")
    add("html only", _base(html, "HTML only"))

    typed = MIMEMultipart("alternative")
    typed.attach(MIMEText("Plain side of the alternative.\nSecond line.\n"))
    typed.attach(MIMEText("<p>HTML side of the alternative.</p>\n", "html"))
    add("alternative to cc bcc", _base(
        typed, "Recipients of every type",
        To="=?utf-8?q?B=C3=B6b_Builder?= <bob@example.org>, carl@example.net",
        Cc="=?iso-8859-1?q?D=F6ra?= <dora@example.com>, \"Eve, E.\" <eve@example.com>",
        Bcc="Fred <fred@example.com>"))

    nested = MIMEMultipart("mixed")
    bodies = MIMEMultipart("alternative")
    bodies.attach(MIMEText("Nested plain.\n"))
    related = MIMEMultipart("related")
    related.attach(MIMEText('<p>Nested <img src="cid:chart@corpus"></p>\n', "html"))
    chart = MIMEImage(b"\x89PNG\r\n\x1a\nchart", "png")
    chart.add_header("Content-ID", "<chart@corpus>")
    chart.add_header("Content-Disposition", "inline", filename="chart.png")
    related.attach(chart)
    bodies.attach(related)
    nested.attach(bodies)
    files = MIMEMultipart("mixed")
    files.attach(MIMEApplication(b"%PDF-1.4 nested report", "pdf", Name="report.pdf"))
    notes = MIMEText("Notes in a file.\n")
    notes.add_header("Content-Disposition", "attachment", filename="notes.txt")
    files.attach(notes)
    nested.attach(files)
    add("nested multiparts", _base(nested, "Nested multiparts"))

    forwarded_inner = MIMEMultipart("mixed")
    forwarded_inner.attach(MIMEText("The inner text.\n"))
    forwarded_inner.attach(MIMEApplication(b"PK\x03\x04inner archive", "zip", Name="inner.zip"))
    _base(forwarded_inner, "=?utf-8?q?Inner_=C3=BCber?=", To="dora@example.com", Cc="eve@example.com")
    in_message = MIMEMultipart("mixed")
    in_message.attach(MIMEText("A message is attached.\n"))
    attached = MIMEMessage(forwarded_inner)
    attached.add_header("Content-Disposition", "attachment", filename="forwarded.eml")
    in_message.attach(attached)
    in_message.attach(MIMEMessage(_simple("Unnamed inner", "unnamed inner\n")))
    add("message in a message", _base(in_message, "Fwd: message in a message"))

    # Written by hand: the email package would re-encode these headers its own way.
    out.append(("encoded names", _raw(
        "Subject: =?utf-8?b?0J/RgNC40LLQtdGCLCDQvNC40YA=?=\n =?utf-8?q?_und_Gr=C3=BC=C3=9Fe?=\n"
        "From: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg@example.de>\n"
        "To: =?iso-8859-1?q?Andr=E9?= <andre@example.fr>\n"
        "Date: Thu, 10 Dec 2026 08:00:00 -0500\n"
        "Message-ID: <encoded-names@corpus.example>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"names\"\n"
        "\n"
        "--names\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: 8bit\n"
        "\n"
        "Encoded names.\n"
        "--names\n"
        "Content-Type: application/octet-stream\n"
        "Content-Disposition: attachment;\n"
        " filename*0*=utf-8'de'%C3%9Cbersicht%20M%C3%A4rz%202026%20;\n"
        " filename*1=\"in two pieces.txt\"\n"
        "Content-Transfer-Encoding: base64\n"
        "\n"
        "Y29udGludWVkIG5hbWU=\n"
        "--names\n"
        "Content-Type: application/octet-stream; name=\"=?utf-8?b?0J/RgNC40LLQtdGCLnR4dA==?=\"\n"
        "Content-Transfer-Encoding: base64\n"
        "\n"
        "bmFtZSBpbiB0aGUgdHlwZSBvbmx5\n"
        "--names\n"
        "Content-Type: application/pdf\n"
        "Content-Disposition: attachment; filename*=iso-8859-1''B%FCcher.pdf\n"
        "Content-Transfer-Encoding: base64\n"
        "\n"
        "bGF0aW4gbmFtZQ==\n"
        "--names--\n").replace(b"Encoded names.", "Encoded names: \u00e9t\u00e9.".encode("utf-8"))))

    invitation = MIMEMultipart("mixed")
    sides = MIMEMultipart("alternative")
    sides.attach(MIMEText("You are invited to the design review.\n"))
    calendar = MIMEText(_INVITATION.replace("\n", "\r\n"), "calendar", "utf-8")
    calendar.set_param("method", "REQUEST")
    sides.attach(calendar)
    invitation.attach(sides)
    ics = MIMEText(_INVITATION.replace("\n", "\r\n"), "calendar", "utf-8")
    ics.add_header("Content-Disposition", "attachment", filename="invite.ics")
    invitation.attach(ics)
    add("calendar invitation", _base(invitation, "Invitation: Design review"))

    card = MIMEMultipart("mixed")
    card.attach(MIMEText("My card is attached.\n"))
    vcard = MIMEText(_CARD.replace("\n", "\r\n"), "vcard", "utf-8")
    vcard.add_header("Content-Disposition", "attachment", filename="joerg.vcf")
    card.attach(vcard)
    add("vcard attachment", _base(card, "Contact card"))

    if big:
        large = MIMEMultipart("mixed")
        large.attach(MIMEText("A large attachment follows.\n"))
        large.attach(MIMEApplication(big_attachment_bytes(), Name="large.bin"))
        add("5 MiB attachment", _base(large, "Large attachment"))
    return out


def imap_parts(message):
    """The leaf parts as (section, message part): sections numbered as IMAP numbers them."""
    out = []

    def walk(part, section):
        if part.get_content_maintype() == "multipart":
            for index, child in enumerate(part.get_payload(), 1):
                walk(child, section + [index])
        elif part.get_content_type() == "message/rfc822":
            out.append((section, part))
            inner = part.get_payload(0)
            if inner.get_content_maintype() == "multipart":
                walk(inner, section)
            else:
                out.append((section + [1], inner))
        else:
            out.append((section if section else [1], part))

    walk(message, [])
    return [(".".join(str(i) for i in section), part) for section, part in out]


def _decoded(value):
    if value is None:
        return None
    return str(email.header.make_header(email.header.decode_header(str(value))))


def _raw_name(part):
    for key in ("name", "filename"):
        header = "content-type" if key == "name" else "content-disposition"
        params = part.get_params(header=header) or []
        for attribute, value in params:
            if attribute.lower() == key:
                return value if isinstance(value, str) else "*"
            if attribute.lower().startswith(key + "*"):
                return "*"
    return None


def expectations(raw):
    """What Python's email package reads from one message."""
    message = email.message_from_bytes(raw)
    result = {"subject": _decoded(message["Subject"]), "parts": []}
    senders = email.utils.getaddresses([str(v) for v in message.get_all("From", [])])
    result["from"] = (_decoded(senders[0][0]) or "", senders[0][1]) if senders else None
    result["to"] = [address for _, address in email.utils.getaddresses(
        [str(v) for v in message.get_all("To", [])]) if address]
    result["messageid"] = message["Message-ID"].strip() if message["Message-ID"] else None
    try:
        result["date"] = int(email.utils.parsedate_to_datetime(message["Date"]).timestamp())
    except (TypeError, ValueError, IndexError):
        result["date"] = None
    for section, part in imap_parts(message):
        result["parts"].append((section, part.get_content_type(), _raw_name(part)))
    return result


def _append_and_report(port, user, password):
    corpus = messages()
    imap = imaplib.IMAP4("127.0.0.1", port)
    imap.login(user, password)
    for _, data in corpus:
        status, _ = imap.append("INBOX", None, imaplib.Time2Internaldate(time.time()), data)
        if status != "OK":
            raise SystemExit("append failed")
    imap.select("INBOX", readonly=True)
    for uid, (name, data) in enumerate(corpus, 1):
        expected = expectations(data)
        print("message", _hex(name))
        print("subject", _hex(expected["subject"]) if expected["subject"] is not None else "-")
        if expected["from"]:
            print("from", _hex(expected["from"][0]), _hex(expected["from"][1]))
        print("to", *[_hex(a) for a in expected["to"]])
        print("messageid", _hex(expected["messageid"]) if expected["messageid"] else "-")
        print("date", expected["date"] if expected["date"] is not None else "-")
        for section, content_type, name in expected["parts"]:
            status, fetched = imap.uid("FETCH", str(uid), "(BODY.PEEK[%s])" % section)
            if status != "OK" or not fetched or not isinstance(fetched[0], tuple):
                raise SystemExit("no BODY[%s] of UID %d" % (section, uid))
            size = len(fetched[0][1])
            shown = "*" if name == "*" else _hex(name)
            print("part", section, content_type, size, shown)
        print("end")
    imap.logout()


def main():
    request = sys.stdin.read().split()
    if len(request) == 4 and request[0] == "append":
        _append_and_report(int(request[1]), request[2], request[3])
        return 0
    raise SystemExit("unknown request: %r" % request)


if __name__ == "__main__":
    sys.exit(main())
