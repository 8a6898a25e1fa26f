#!/usr/bin/python3
"""Messages of the read path's hard cases, written as files for the tests to seed into the mailbox
test server (`mailbox_server.py seed DIR --corpus FILES --folder F`) and to append to Dovecot, so
that both servers hold the same bytes. The kinds:

  long        one "X-Long:" header line whose value is N bytes, N from a table of lengths that
              cross each buffer the read path uses (LONG_LENGTHS)
  charsets    a text/plain body (base64) and a Subject (one "B" word) in each charset name that
              Python's codecs and ICU both know (charset_names), the sample text the one with the
              most letters beyond ASCII that both read alike; and the body once more as 8-bit text
              for each such charset that keeps ASCII's line ends
  undeclared  8-bit text that names no charset (or names US-ASCII): bodies (plain and HTML),
              Subjects, From names and attachment names in UTF-8, and in Windows-1252, which is
              not UTF-8
  senders     From and Sender in every arrangement: both, either alone, the same address, two From
              addresses, two From fields
  controls    control characters and bidirectional overrides in a Subject, a From name, an
              attachment name (as encoded words, and raw) and a body
  attached    messages attached to messages: named, unnamed, nested, the inner one 8-bit
  ties        three messages to be stored with one internal date

Run as a peer of the C++ tests, one request on standard input:

    write DIR KIND[:ARG,...] ...    writes the messages of the kinds (with ARGs, only those whose
                                    ARG, as printed below, is one of them) into DIR, one file each, in
                                    the order they are to be stored (file names sort so), and
                                    prints a block a message: "message FILE KIND ARG", then
                                    "expect FIELD TEXT-HEX" lines for what a reader should read
                                    (FIELD: subject, body, from, sender, attachment; a person is
                                    NAME-HEX ADDRESS-HEX; Python's codecs decode the texts), then
                                    "end"
    append PORT USER PASSWORD FOLDER DIR [INTERNALDATE]
                                    appends the files of DIR in name order to FOLDER (created with
                                    CREATE when the server has it) on 127.0.0.1:PORT with imaplib,
                                    plain LOGIN, each with
                                    INTERNALDATE ("09-Dec-2026 10:30:15 +0000") when given;
                                    prints "appended N"

Texts are UTF-8 in lower-case hexadecimal ("-" for the empty text). Standard library only; ICU
(the library the program links) is asked through ctypes which charset names it knows.
"""
import base64
import codecs
import ctypes
import ctypes.util
import encodings
import encodings.aliases
import imaplib
import os
import pkgutil
import sys

# The buffers a header line passes on its way from the server to a message's properties: the
# connection's reader (4096) and the TLS reader (4096), the reply scanner's read piece (8192), a
# header value's bound (8191), the scanners' buffers (16384) and the transport headers kept
# (16384), the largest literal of a property (65536), and two doublings beyond.
BUFFER_SIZES = (4096, 8191, 8192, 16384, 32768, 65536, 131072)
# Lengths where the line once made its message unreadable or readable, and the ends of the table.
SEEN_LENGTHS = (1, 2, 3, 100, 1000, 11500, 12000, 12500, 13000, 16000, 22000, 25000, 31000, 37000,
                40000, 46000, 55000, 62000, 63000, 64000, 65000, 65400, 70000, 80000, 100000,
                120000, 200000)
LONG_LENGTHS = tuple(sorted(set(SEEN_LENGTHS) | {size + step for size in BUFFER_SIZES
                                                 for step in (-2, -1, 0, 1, 2)}))
_PATTERN = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
# Texts in the scripts mail is written in; each charset gets the one with the most letters beyond
# ASCII that it can hold and that ICU reads as Python does.
SAMPLES = ("这是中文正文。", "這是中文正文。", "日本語のテキストです。", "한국어 본문입니다.",
           "Привет, мир! Съешь же ещё этих булок", "Καλημέρα κόσμε", "שלום עולם", "مرحبا بالعالم",
           "สวัสดีชาวโลก", "Zażółć gęślą jaźń, Příliš žluťoučký kůň", "Günaydın dünya, İstanbul",
           "Grüße aus Köln, café à la crème", "Hello, world.")
HEAD = "From: Ann Example <ann@example.com>\nTo: bob@example.org\nDate: Wed, 09 Dec 2026 10:30:15 +0100\n"


def _hex(text):
    if text is None or text == "":
        return "-"
    return text.encode("utf-8", "surrogateescape").hex()


def _crlf(text):
    return text.replace("\n", "\r\n").encode("utf-8")


def _bytes(text):
    return text.replace("\n", "\r\n").encode("latin-1")


class Message:
    def __init__(self, name, kind, argument, data, **expect):
        self.name, self.kind, self.argument, self.data, self.expect = name, kind, argument, data, expect


def long_value(length):
    """The X-Long value of `length` bytes: no blank, so that nothing may fold it."""
    return (_PATTERN * (length // len(_PATTERN) + 1))[:length]


def long_messages():
    out = []
    for n, length in enumerate(LONG_LENGTHS):
        subject = "long header %d" % length
        data = (_crlf(HEAD + "Subject: %s\nMessage-ID: <long-%d@read-cases.example>\n" % (subject, length)) +
                b"X-Long: " + long_value(length) + b"\r\n" +
                _crlf("MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n"
                      "After a header line of %d bytes.\n" % length))
        out.append(Message("long-%03d" % n, "long", str(length), data, subject=subject,
                           body="After a header line of %d bytes." % length))
    return out


# ---- charsets ----

def _icu():
    """ICU's ucnv_open, ucnv_toUChars and ucnv_close, whatever the library's version suffix."""
    library = ctypes.CDLL(ctypes.util.find_library("icuuc"))
    version = next((v for v in range(99, 49, -1) if hasattr(library, "ucnv_open_%d" % v)), None)
    if version is None:
        raise SystemExit("no ICU converter library")

    def function(name, result, arguments):
        f = getattr(library, "%s_%d" % (name, version))
        f.restype, f.argtypes = result, arguments
        return f
    error = ctypes.POINTER(ctypes.c_int)
    return (function("ucnv_open", ctypes.c_void_p, [ctypes.c_char_p, error]),
            function("ucnv_toUChars", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32,
                                                       ctypes.c_char_p, ctypes.c_int32, error]),
            function("ucnv_close", None, [ctypes.c_void_p]))


def icu_decode(icu, name, data):
    """What ICU's converter of `name` reads from `data`; None when it has no such converter."""
    open_, to_uchars, close = icu
    status = ctypes.c_int(0)
    converter = open_(name.encode("ascii"), ctypes.byref(status))
    if status.value > 0 or not converter:
        return None
    try:
        capacity = 2 * len(data) + 16
        out = ctypes.create_string_buffer(2 * capacity)
        status = ctypes.c_int(0)
        units = to_uchars(converter, out, capacity, data, len(data), ctypes.byref(status))
        if status.value > 0:
            return None
        return out.raw[:2 * units].decode("utf-16-le", "surrogatepass")
    finally:
        close(converter)


def charset_names():
    """[(name, Python's codec, sample text)] for every charset name Python's codecs and ICU both
    know, spelled as mail spells it ("-" where Python writes "_": ICU, and so the reader, takes
    both spellings as one name)."""
    icu = _icu()
    names = set(encodings.aliases.aliases) | set(encodings.aliases.aliases.values())
    names |= {module.name for module in pkgutil.iter_modules(encodings.__path__)}
    out = []
    for spelled in sorted({name.replace("_", "-") for name in names}):
        try:
            codec = codecs.lookup(spelled)
        except LookupError:
            continue
        if not codec._is_text_encoding:
            continue
        if icu_decode(icu, spelled, b"a") is None:
            continue
        held = []
        for sample in SAMPLES:
            try:
                held.append((-sum(ord(c) > 127 for c in sample), sample, sample.encode(codec.name)))
            except UnicodeError:
                pass
        if not held:
            continue
        held.sort(key=lambda h: h[0])
        # Where the two libraries mean other charsets by the name, Python's reading is the one
        # mail readers give.
        alike = [sample for _, sample, data in held if icu_decode(icu, spelled, data) == sample]
        out.append((spelled, codec.name, alike[0] if alike else held[0][1]))
    return out


def charset_messages():
    out = []
    eight_bit = set()
    for n, (name, codec, sample) in enumerate(charset_names()):
        data = sample.encode(codec)
        word = "=?%s?B?%s?=" % (name, base64.b64encode(data).decode("ascii"))
        body = base64.encodebytes(data).decode("ascii")
        # The prefix keeps the Subjects apart, for readers that pair messages by Subject.
        head = HEAD + "Message-ID: <charset-%d@read-cases.example>\nMIME-Version: 1.0\n" % n
        out.append(Message("charset-%03d-b64" % n, "charsets", name, _crlf(
            head + 'Subject: [%s] %s\nContent-Type: text/plain; charset="%s"\nContent-Transfer-Encoding: base64\n\n%s'
            % (name, word, name, body)), subject="[%s] %s" % (name, sample), body=sample))
        # The same text raw, once a charset, where its bytes keep ASCII's line ends.
        line_end = "\r\n".encode(codec) if codec not in ("utf-16", "utf-32", "utf-7") else b""
        if codec in eight_bit or line_end != b"\r\n" or b"\0" in data or b"\r" in data or b"\n" in data:
            continue
        eight_bit.add(codec)
        out.append(Message("charset-%03d-8bit" % n, "charsets", name, _crlf(
            head + 'Subject: [%s 8-bit] %s\nContent-Type: text/plain; charset="%s"\nContent-Transfer-Encoding: 8bit\n\n'
            % (name, word, name)) + data + b"\r\n", subject="[%s 8-bit] %s" % (name, sample), body=sample))
    return out


# ---- undeclared 8-bit text ----

def undeclared_messages():
    utf8 = "Grüße aus Köln"
    ansi = "Grüße aus Köln — “quoted” for 5 €"
    out = []

    def add(name, text, head, body, author=b"From: Ann Example <ann@example.com>\r\n"):
        data = author + _crlf(HEAD.split("\n", 1)[1] +
                              "Message-ID: <undeclared-%s@read-cases.example>\nMIME-Version: 1.0\n" % name)
        out.append(Message("undeclared-" + name, "undeclared", name, data + head + b"\r\n" + body,
                           **text))
    for encoding, text in (("utf-8", utf8), ("cp1252", ansi)):
        raw = text.encode(encoding)
        for label, content_type in (("none", b""), ("us-ascii", b"Content-Type: text/plain; charset=us-ascii\r\n"),
                                    ("no-charset", b"Content-Type: text/plain\r\n")):
            add("body-%s-%s" % (encoding, label), {"subject": "Undeclared body, %s, %s" % (encoding, label),
                                                   "body": text},
                b"Subject: Undeclared body, %s, %s\r\n" % (encoding.encode(), label.encode()) + content_type +
                b"Content-Transfer-Encoding: 8bit\r\n", raw + b"\r\n")
        for label, content_type in (("us-ascii", b"Content-Type: text/html; charset=us-ascii\r\n"),
                                    ("no-charset", b"Content-Type: text/html\r\n")):
            add("html-%s-%s" % (encoding, label), {"subject": "Undeclared HTML, %s, %s" % (encoding, label)},
                b"Subject: Undeclared HTML, %s, %s\r\n" % (encoding.encode(), label.encode()) + content_type +
                b"Content-Transfer-Encoding: 8bit\r\n", b"<p>" + raw + b"</p>\r\n")
        add("subject-" + encoding, {"subject": text + " (subject)", "body": "A raw subject."},
            b"Subject: " + raw + b" (subject)\r\nContent-Type: text/plain; charset=us-ascii\r\n",
            b"A raw subject.\r\n")
        add("from-" + encoding, {"subject": "Undeclared From, " + encoding,
                                 "from": (text, "joerg@example.de"), "body": "A raw name."},
            b"Subject: Undeclared From, " + encoding.encode() + b"\r\n"
            b"Content-Type: text/plain; charset=us-ascii\r\n",
            b"A raw name.\r\n", author=b"From: " + raw + b" <joerg@example.de>\r\n")
        name = "résumé €.txt".encode(encoding) if encoding == "cp1252" else "résumé.txt".encode(encoding)
        shown = name.decode(encoding)
        add("name-" + encoding, {"subject": "Undeclared file name, " + encoding, "body": "See the file.",
                                 "attachment": shown},
            b"Subject: Undeclared file name, " + encoding.encode() + b"\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b\"\r\n",
            b"--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee the file.\r\n"
            b"--b\r\nContent-Type: application/octet-stream; name=\"" + name + b"\"\r\n"
            b"Content-Disposition: attachment; filename=\"" + name + b"\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\nZmlsZQ==\r\n--b--\r\n")
    return out


# ---- From and Sender ----

BOSS = ("Boss", "boss@example.com")
MALLORY = ("Mallory", "mallory@example.net")


def sender_messages():
    cases = (
        ("from-and-sender", "From: Boss <boss@example.com>\nSender: Mallory <mallory@example.net>\n", BOSS, MALLORY),
        ("sender-first", "Sender: Mallory <mallory@example.net>\nFrom: Boss <boss@example.com>\n", BOSS, MALLORY),
        ("same-address", "From: Boss <boss@example.com>\nSender: The Boss <BOSS@Example.com>\n", BOSS,
         ("The Boss", "BOSS@Example.com")),
        ("from-only", "From: Boss <boss@example.com>\n", BOSS, None),
        ("sender-only", "Sender: Mallory <mallory@example.net>\n", None, MALLORY),
        ("two-addresses", "From: Boss <boss@example.com>, Deputy <deputy@example.com>\n", BOSS, None),
        ("two-fields", "From: Boss <boss@example.com>\nFrom: Mallory <mallory@example.net>\n", BOSS, None),
        ("encoded", "From: =?utf-8?q?B=C3=B6ss?= <boss@example.com>\n"
                    "Sender: =?iso-8859-1?q?M=E4llory?= <mallory@example.net>\n",
         ("Böss", "boss@example.com"), ("Mällory", "mallory@example.net")),
    )
    out = []
    for name, fields, author, sender in cases:
        subject = "Senders: " + name
        data = _crlf(fields + "To: bob@example.org\nSubject: %s\nDate: Wed, 09 Dec 2026 10:30:15 +0100\n"
                     "Message-ID: <senders-%s@read-cases.example>\nMIME-Version: 1.0\n"
                     "Content-Type: text/plain; charset=us-ascii\n\nWho wrote this?\n" % (subject, name))
        expect = {"subject": subject, "body": "Who wrote this?"}
        if author:
            expect["from"] = author
        if sender:
            expect["sender"] = sender
        out.append(Message("senders-" + name, "senders", name, data, **expect))
    return out


# ---- control characters ----

def control_messages():
    def word(text):
        return "=?utf-8?b?%s?=" % base64.b64encode(text.encode("utf-8")).decode("ascii")
    out = []
    subject = "Clear\x1b[2J\x1b]0;owned\x07 screen\r\nFake: header \u202egnp.exe"
    name = "Mal\x1b[31mlory\u2066"
    file = "invoice\u202efdp.exe\x07"
    body = "Line one\n\x1b[2J\x1b]0;title\x07Line two \u202e\u2069\x9b\x85\n"
    data = (_crlf(("From: %s <mallory@example.net>\nTo: bob@example.org\nSubject: %s\n"
                   "Date: Wed, 09 Dec 2026 10:30:15 +0100\nMessage-ID: <controls@read-cases.example>\n"
                   "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"c\"\n\n--c\n"
                   "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n%s"
                   "--c\nContent-Type: application/octet-stream; name=\"%s\"\n"
                   "Content-Disposition: attachment; filename=\"%s\"\nContent-Transfer-Encoding: base64\n\n"
                   "ZmlsZQ==\n--c--\n") % (word(name), word(subject),
                                           base64.encodebytes(body.encode("utf-8")).decode("ascii"),
                                           word(file), word(file))))
    out.append(Message("controls", "controls", "encoded", data, subject=subject,
                       from_=(name, "mallory@example.net"), body=body.rstrip("\n"), attachment=file))
    return out


# ---- attached messages ----

def attached_messages():
    inner = _crlf("From: Carl <carl@example.net>\nTo: ann@example.com\nSubject: Inner, 8-bit\n"
                  "Date: Tue, 08 Dec 2026 09:00:00 +0100\nMessage-ID: <inner@read-cases.example>\n"
                  "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                  "Content-Transfer-Encoding: 8bit\n\nGrüße von innen.\n")
    deeper = _crlf("From: Dora <dora@example.com>\nTo: carl@example.net\nSubject: Deepest\n"
                   "Date: Mon, 07 Dec 2026 08:00:00 +0100\nMessage-ID: <deepest@read-cases.example>\n"
                   "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\nAt the bottom.\n")
    middle = _crlf("From: Eve <eve@example.com>\nTo: ann@example.com\nSubject: Middle\n"
                   "Date: Mon, 07 Dec 2026 09:00:00 +0100\nMessage-ID: <middle@read-cases.example>\n"
                   "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"m\"\n\n--m\n"
                   "Content-Type: text/plain; charset=us-ascii\n\nA message inside.\n--m\n"
                   "Content-Type: message/rfc822\n\n") + deeper + b"--m--\r\n"
    outer = (_crlf(HEAD + "Subject: Attached messages\nMessage-ID: <attached@read-cases.example>\n"
                   "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"a\"\n\n--a\n"
                   "Content-Type: text/plain; charset=us-ascii\n\nTwo messages are attached.\n--a\n"
                   "Content-Type: message/rfc822; name=\"forwarded message.eml\"\n"
                   "Content-Disposition: attachment; filename=\"forwarded message.eml\"\n"
                   "Content-Transfer-Encoding: 8bit\n\n") + inner +
             _crlf("--a\nContent-Type: message/rfc822\n\n") + middle + b"--a--\r\n")
    return [Message("attached", "attached", "two", outer, subject="Attached messages",
                    body="Two messages are attached.", attachment="forwarded message.eml")]


# ---- one internal date ----

def tie_messages():
    out = []
    for n in range(3):
        subject = "Same second %d" % n
        out.append(Message("tie-%d" % n, "ties", str(n), _crlf(
            HEAD + "Subject: %s\nMessage-ID: <tie-%d@read-cases.example>\nMIME-Version: 1.0\n"
                   "Content-Type: text/plain; charset=us-ascii\n\nArrived %d.\n" % (subject, n, n)),
            subject=subject, body="Arrived %d." % n))
    return out


KINDS = {"long": long_messages, "charsets": charset_messages, "undeclared": undeclared_messages,
         "senders": sender_messages, "controls": control_messages, "attached": attached_messages,
         "ties": tie_messages}


def write(directory, kinds):
    os.makedirs(directory, exist_ok=True)
    number = 0
    for spec in kinds:
        kind, _, chosen = spec.partition(":")
        if kind not in KINDS:
            raise SystemExit("unknown kind: %s" % kind)
        for message in KINDS[kind]():
            if chosen and message.argument not in chosen.split(","):
                continue
            number += 1
            file = "%05d-%s.eml" % (number, message.name)
            with open(os.path.join(directory, file), "wb") as f:
                f.write(message.data)
            print("message", file, message.kind, message.argument)
            for field, value in sorted(message.expect.items()):
                field = field.rstrip("_")
                if isinstance(value, tuple):
                    print("expect", field, _hex(value[0]), _hex(value[1]))
                else:
                    print("expect", field, _hex(value))
            print("end")


def append(port, user, password, folder, directory, date=None):
    imap = imaplib.IMAP4("127.0.0.1", port)
    imap.login(user, password)
    try:
        imap.create(folder)
    except imaplib.IMAP4.error:
        pass  # a server that makes folders its own way has it made already
    count = 0
    for file in sorted(os.listdir(directory)):
        with open(os.path.join(directory, file), "rb") as f:
            status, data = imap.append(folder, None, '"%s"' % date if date else None, f.read())
        if status != "OK":
            raise SystemExit("APPEND of %s: %s" % (file, data))
        count += 1
    imap.logout()
    print("appended", count)


def main():
    request = sys.stdin.read().split("\n")[0].split(" ")
    if len(request) >= 3 and request[0] == "write":
        write(request[1], request[2:])
        return 0
    if len(request) in (6, 9) and request[0] == "append":
        append(int(request[1]), request[2], request[3], request[4], request[5],
               " ".join(request[6:]) if len(request) == 9 else None)
        return 0
    raise SystemExit("unknown request: %r" % request)


if __name__ == "__main__":
    sys.exit(main())
