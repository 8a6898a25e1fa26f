"""Python's reading of the messages the server message tests read through the store.

Standard input holds one request a line:

    append PORT USER PASSWORD     appends the corpus (tests/corpus/mime_corpus.py, with a few
                                  messages of this test's own) to the user's INBOX on
                                  127.0.0.1:PORT with imaplib, fetches each back by UID and
                                  prints one block per message:
        message UID NAME-HEX
        subject TEXT-HEX|-        the decoded subject
        from ADDRESS-HEX|-        the first From address
        to ADDRESS-HEX            one line per To address (groups' members included)
        cc ADDRESS-HEX            likewise for Cc
        attach NAME-HEX SHA256    one line per leaf part with a file name: the decoded name and
                                  the SHA-256 of the decoded content
        embedded SUBJECT-HEX|-    one line per attached message (message/rfc822): its subject
        end
    flags PORT USER PASSWORD UID  prints "flags" and the message's flags, sorted, one a word
    fetch PORT USER PASSWORD UID  prints the block of the INBOX message UID as append does (its
                                  name "-")

Texts are UTF-8 in lower-case hexadecimal ("-" for the empty text).
"""

import email
import email.policy
import email.utils
import hashlib
import imaplib
import os
import sys
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "corpus"))
import mime_corpus  # noqa: E402


def _hex(text):
    if text is None or text == "":
        return "-"
    return text.encode("utf-8", "surrogateescape").hex()


def _own_messages():
    html = MIMEText("<html><body><p>Only <b>HTML</b> here.</p></body></html>", "html", "utf-8")
    html["Subject"] = "HTML only"
    html["From"] = "Web <web@example.com>"
    html["To"] = "alice@example.com"
    big = MIMEMultipart("mixed")
    big["Subject"] = "A big attachment"
    big["From"] = "sender@example.com"
    big["To"] = "alice@example.com, bob@example.com"
    big["Cc"] = "carol@example.com"
    big.attach(MIMEText("See the archive.\n", "plain", "us-ascii"))
    # 5 MiB that do not compress to nothing: a fixed pseudo-random sequence.
    state = 12345
    chunk = bytearray()
    for _ in range(5 * 1024 * 1024 // 4):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        chunk += state.to_bytes(4, "little")
    archive = MIMEApplication(bytes(chunk), "octet-stream")
    archive.add_header("Content-Disposition", "attachment", filename="archive.bin")
    big.attach(archive)
    return [("html only", html.as_bytes()), ("big attachment", big.as_bytes())]


def _addresses(message, name):
    values = message.get_all(name, [])
    return [address for _, address in email.utils.getaddresses([str(v) for v in values]) if address]


def _describe(uid, name, raw):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    lines = ["message %d %s" % (uid, _hex(name))]
    try:
        subject = str(message["Subject"]) if message["Subject"] is not None else None
    except Exception:  # a header Python itself cannot read
        subject = None
    lines.append("subject " + _hex(subject))
    senders = _addresses(message, "From")
    lines.append("from " + _hex(senders[0] if senders else None))
    for kind in ("to", "cc"):
        for address in _addresses(message, kind.capitalize()):
            lines.append("%s %s" % (kind, _hex(address)))
    for part in message.walk():
        if part.get_content_type() == "message/rfc822":
            inner = part.get_payload(0)
            lines.append("embedded " + _hex(str(inner["Subject"]) if inner["Subject"] is not None else None))
            continue
        if part.is_multipart():
            continue
        filename = part.get_filename()
        if not filename:
            continue
        content = part.get_payload(decode=True) or b""
        lines.append("attach %s %s" % (_hex(filename), hashlib.sha256(content).hexdigest()))
    lines.append("end")
    return lines


def _connect(port, user, password):
    imap = imaplib.IMAP4("127.0.0.1", int(port))
    imap.login(user, password)
    return imap


def append(port, user, password):
    imap = _connect(port, user, password)
    corpus = list(mime_corpus.messages()) + _own_messages()
    out = []
    for name, raw in corpus:
        typ, data = imap.append("INBOX", None, None, raw)
        if typ != "OK":
            raise RuntimeError("APPEND refused: %r" % (data,))
    imap.select("INBOX", readonly=True)
    typ, data = imap.uid("SEARCH", None, "ALL")
    uids = [int(u) for u in data[0].split()]
    for (name, _), uid in zip(corpus, uids[-len(corpus):]):
        typ, fetched = imap.uid("FETCH", str(uid), "(BODY.PEEK[])")
        raw = next(item[1] for item in fetched if isinstance(item, tuple))
        out.extend(_describe(uid, name, raw))
    imap.logout()
    return out


def flags(port, user, password, uid):
    imap = _connect(port, user, password)
    imap.select("INBOX", readonly=True)
    typ, data = imap.uid("FETCH", uid, "(FLAGS)")
    imap.logout()
    found = imaplib.ParseFlags(data[0]) if data and data[0] else ()
    return ["flags " + " ".join(sorted(f.decode() for f in found))]


def fetch(port, user, password, uid):
    imap = _connect(port, user, password)
    imap.select("INBOX", readonly=True)
    typ, fetched = imap.uid("FETCH", uid, "(BODY.PEEK[])")
    imap.logout()
    raw = next(item[1] for item in fetched if isinstance(item, tuple))
    return _describe(int(uid), "-", raw)


def main():
    out = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "append":
            out.extend(append(*words[1:4]))
        elif words[0] == "flags":
            out.extend(flags(*words[1:5]))
        elif words[0] == "fetch":
            out.extend(fetch(*words[1:5]))
        else:
            raise SystemExit("unknown request: " + line)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
