"""Python's reading of a message the property synchronisation test stored on the server.

Standard input holds one request a line:

    fetch PORT USER PASSWORD FOLDER UID   fetches the message with imaplib and prints:
        subject TEXT-HEX|-        the decoded subject
        text SHA256 LENGTH        the first text/plain part outside attached messages, decoded,
                                  line ends as LF (one line per such part)
        html SHA256               likewise for text/html
        attach NAME-HEX SHA256    one line per leaf part with a file name: the decoded name and
                                  the SHA-256 of the decoded content
        embedded SUBJECT-HEX|-    one line per attached message (message/rfc822): its subject
        end
    setsearch PORT USER PASSWORD FOLDER DEPTH
                                  sets the criteria of the search folder FOLDER (a name under
                                  the user's root) to DEPTH NOTs before SEEN, no folders
                                  searched, as another client would; prints "set" and the
                                  server's completion

Texts are UTF-8 in lower-case hexadecimal ("-" for the empty text).
"""

import email
import email.policy
import hashlib
import imaplib
import sys

imaplib.Commands.setdefault("VYNSETSEARCH", ("SELECTED",))


def _hex(text):
    if text is None or text == "":
        return "-"
    return text.encode("utf-8", "surrogateescape").hex()


def _walk(part, lines, inside):
    kind = part.get_content_type()
    if kind == "message/rfc822":
        inner = part.get_payload(0)
        lines.append("embedded " + _hex(str(inner["Subject"]) if inner["Subject"] is not None else None))
        return
    if part.is_multipart():
        for child in part.get_payload():
            _walk(child, lines, inside)
        return
    filename = part.get_filename()
    content = part.get_payload(decode=True) or b""
    if filename:
        lines.append("attach %s %s" % (_hex(filename), hashlib.sha256(content).hexdigest()))
        return
    if kind in ("text/plain", "text/html") and not inside:
        text = part.get_content().replace("\r\n", "\n").encode("utf-8")
        if kind == "text/plain":
            lines.append("text %s %d" % (hashlib.sha256(text).hexdigest(), len(text)))
        else:
            lines.append("html %s" % hashlib.sha256(text).hexdigest())


def fetch(port, user, password, folder, uid):
    imap = imaplib.IMAP4("127.0.0.1", int(port))
    imap.login(user, password)
    imap.select(folder, readonly=True)
    typ, fetched = imap.uid("FETCH", uid, "(BODY.PEEK[])")
    imap.logout()
    raw = next(item[1] for item in fetched if isinstance(item, tuple))
    message = email.message_from_bytes(raw, policy=email.policy.default)
    lines = ["subject " + _hex(str(message["Subject"]) if message["Subject"] is not None else None)]
    _walk(message, lines, False)
    lines.append("end")
    return lines


def set_search(port, user, password, folder, depth):
    imap = imaplib.IMAP4("127.0.0.1", int(port))
    imap.login(user, password)
    imap.select('"%s"' % folder)
    typ, data = imap._simple_command("VYNSETSEARCH", "()", "()", "UTF-8", "NOT " * int(depth) + "SEEN")
    imap.logout()
    return ["set %s %s" % (typ, b" ".join(d for d in data if d).decode("utf-8", "replace"))]


def main():
    out = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "fetch":
            out.extend(fetch(*words[1:6]))
        elif words[0] == "setsearch":
            out.extend(set_search(words[1], words[2], words[3], " ".join(words[4:-1]), words[-1]))
        else:
            raise SystemExit("unknown request: " + line)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
