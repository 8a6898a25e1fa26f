#!/usr/bin/python3
"""Messages of the read path's hard cases, written as files for the tests to seed into the mailbox
test server (`mailbox_server.py seed DIR --corpus FILES --folder F`) and to append to Dovecot, so
that both servers hold the same bytes:

  long       one "X-Long:" header line whose value is N bytes, N from a table of lengths that
             cross each buffer the read path uses (LONG_LENGTHS)

Run as a peer of the C++ tests, one request on standard input:

    write DIR KIND ...              writes the messages of the kinds into DIR, one file each, in
                                    the order they are to be stored (file names sort so), and
                                    prints one line a message: "message FILE SUBJECT-HEX KIND ARG"
    append PORT USER PASSWORD FOLDER DIR
                                    appends the files of DIR in name order to FOLDER (created when
                                    missing) on 127.0.0.1:PORT with imaplib, plain LOGIN; prints
                                    "appended N"

Texts are UTF-8 in lower-case hexadecimal. Standard library only.
"""
import imaplib
import os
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


def _hex(text):
    if text is None or text == "":
        return "-"
    return text.encode("utf-8", "surrogateescape").hex()


def _crlf(text):
    return text.replace("\n", "\r\n").encode("utf-8")


def long_value(length):
    """The X-Long value of `length` bytes: no blank, so that nothing may fold it."""
    return (_PATTERN * (length // len(_PATTERN) + 1))[:length]


def long_messages():
    out = []
    for n, length in enumerate(LONG_LENGTHS):
        subject = "long header %d" % length
        head = _crlf("From: Ann Example <ann@example.com>\n"
                     "To: bob@example.org\n"
                     "Subject: %s\n"
                     "Date: Wed, 09 Dec 2026 10:30:15 +0100\n"
                     "Message-ID: <long-%d@read-cases.example>\n" % (subject, length))
        tail = _crlf("MIME-Version: 1.0\n"
                     "Content-Type: text/plain; charset=us-ascii\n"
                     "\n"
                     "After a header line of %d bytes.\n" % length)
        out.append(("long-%03d" % n, subject, "long", str(length),
                    head + b"X-Long: " + long_value(length) + b"\r\n" + tail))
    return out


KINDS = {"long": long_messages}


def write(directory, kinds):
    os.makedirs(directory, exist_ok=True)
    number = 0
    for kind in kinds:
        if kind not in KINDS:
            raise SystemExit("unknown kind: %s" % kind)
        for name, subject, what, argument, data in KINDS[kind]():
            number += 1
            file = "%05d-%s.eml" % (number, name)
            with open(os.path.join(directory, file), "wb") as f:
                f.write(data)
            print("message", file, _hex(subject), what, argument)


def append(port, user, password, folder, directory):
    imap = imaplib.IMAP4("127.0.0.1", port)
    imap.login(user, password)
    imap.create(folder)
    count = 0
    for file in sorted(os.listdir(directory)):
        with open(os.path.join(directory, file), "rb") as f:
            status, data = imap.append(folder, None, None, f.read())
        if status != "OK":
            raise SystemExit("APPEND of %s: %s" % (file, data))
        count += 1
    imap.logout()
    print("appended", count)


def main():
    request = sys.stdin.read().split()
    if len(request) >= 3 and request[0] == "write":
        write(request[1], request[2:])
        return 0
    if len(request) == 6 and request[0] == "append":
        append(int(request[1]), request[2], request[3], request[4], request[5])
        return 0
    raise SystemExit("unknown request: %r" % request)


if __name__ == "__main__":
    sys.exit(main())
