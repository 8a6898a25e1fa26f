#!/usr/bin/python3
"""The Python side of the cached-mode synchronisation benchmark (sync_bench.cpp): the messages the
folder is seeded with, the changes made to it on the server, and what a plain IMAP client spends
fetching the same data, timed by Python itself.

  sync_imaplib.py corpus DIR --messages N [--seed S]
        writes N message files into DIR (bodies of 2 to 50 KB of text, one in ten with an
        attachment of 4 to 64 KB), the same bytes for the same seed
  sync_imaplib.py fetch --port P [--folder F] [--user U] [--password W]
        prints "SECONDS ROUND_TRIPS BYTES ITEMS": the folder's UIDs (UID SEARCH ALL), then
        UID FETCH of FLAGS, INTERNALDATE, RFC822.SIZE and BODY.PEEK[] in ranges of 100 UIDs;
        the commands of the pass (the logon and the selection left out), the bytes the server
        sent, the messages fetched
  sync_imaplib.py change --port P --control-port C --changes M [--seed S] [--folder F] [--user U]
                         [--password W]
        M changes of the folder as another client makes them (the control port): 60 % content
        edits, 20 % new messages, 20 % deletions, on messages picked at random; the edited and new
        messages are plain text of 2 to 50 KB (a control request is one line of at most 64 KiB);
        prints "EDITED NEW DELETED"
Standard library only; exit status 0, 1 when the server refuses a command, 2 for bad arguments.
"""
import argparse
import base64
import imaplib
import json
import os
import random
import socket
import sys
import time

from counting_imap import CountingIMAP4, checked

TIMEOUT = 300
RANGE = 100
FETCH_ITEMS = "(FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])"
WORDS = ("report", "meeting", "budget", "the", "of", "next", "quarter", "review", "figures", "team")


def body_text(size, rng):
    """Plain text of `size` bytes in lines of ten words ending in CR LF."""
    lines = []
    length = 0
    while length < size:
        line = " ".join(rng.choices(WORDS, k=10))
        lines.append(line)
        length += len(line) + 2
    return "\r\n".join(lines)[:size]


def message_bytes(index, rng, tag="", attachments=True):
    """Message `index` of the corpus (or, with `tag`, an edited or new one); without
    `attachments` plain text only."""
    subject = "Sync bench %06d%s" % (index, tag)
    head = ("From: Bob <bob@localhost>\r\nTo: Alice <alice@localhost>\r\n"
            "Subject: %s\r\nDate: Mon, 02 Mar 2026 10:%02d:%02d +0000\r\n"
            "Message-ID: <sync-bench-%06d%s@localhost>\r\nMIME-Version: 1.0\r\n"
            % (subject, index // 60 % 60, index % 60, index, tag.replace(" ", "-")))
    text = body_text(rng.randint(2 * 1024, 50 * 1024), rng)
    if not attachments or rng.random() >= 0.1:
        return (head + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + text + "\r\n").encode()
    boundary = "=_sync_bench_%06d" % index
    attachment = rng.randbytes(rng.randint(4 * 1024, 64 * 1024))
    encoded = base64.encodebytes(attachment).decode().replace("\n", "\r\n")
    return (head + 'Content-Type: multipart/mixed; boundary="%s"\r\n\r\n--%s\r\n'
            "Content-Type: text/plain; charset=us-ascii\r\n\r\n%s\r\n--%s\r\n"
            'Content-Type: application/octet-stream; name="data.bin"\r\n'
            'Content-Disposition: attachment; filename="data.bin"\r\n'
            "Content-Transfer-Encoding: base64\r\n\r\n%s--%s--\r\n"
            % (boundary, boundary, text, boundary, encoded, boundary)).encode()


def corpus(arguments):
    rng = random.Random(arguments.seed)
    os.makedirs(arguments.dir, exist_ok=True)
    for index in range(arguments.messages):
        with open(os.path.join(arguments.dir, "%06d.eml" % index), "wb") as out:
            out.write(message_bytes(index, rng))
    return 0


def logged_on(arguments):
    imap = CountingIMAP4("127.0.0.1", arguments.port, timeout=TIMEOUT)
    checked(imap.login(arguments.user, arguments.password), "LOGIN")
    checked(imap.select(arguments.folder, readonly=True), "SELECT")
    return imap


def folder_uids(imap):
    data = checked(imap.uid("SEARCH", None, "ALL"), "UID SEARCH")
    return [int(word) for word in (data[0] or b"").split()]


def fetch(arguments):
    imap = logged_on(arguments)
    try:
        received = imap.received
        started = time.perf_counter()
        uids = folder_uids(imap)
        commands = 1
        items = 0
        for start in range(0, len(uids), RANGE):
            window = uids[start:start + RANGE]
            data = checked(imap.uid("FETCH", "%d:%d" % (window[0], window[-1]), FETCH_ITEMS), "UID FETCH")
            commands += 1
            items += sum(1 for item in data if isinstance(item, tuple))
        seconds = time.perf_counter() - started
        print("%.6f %d %d %d" % (seconds, commands, imap.received - received, items))
    finally:
        imap.logout()
    return 0


def control_call(sock_file, sock, op, **fields):
    sock.sendall(json.dumps(dict(fields, op=op)).encode() + b"\r\n")
    answer = json.loads(sock_file.readline() or b"{}")
    if not answer.get("ok"):
        raise imaplib.IMAP4.error("%s: %s" % (op, answer.get("error", "refused")))
    return answer


def change(arguments):
    imap = logged_on(arguments)
    try:
        uids = folder_uids(imap)
    finally:
        imap.logout()
    rng = random.Random(arguments.seed)
    edits = arguments.changes * 6 // 10
    deletions = arguments.changes * 2 // 10
    new = arguments.changes - edits - deletions
    if edits + deletions > len(uids):
        print("the folder holds %d messages, fewer than %d changes" % (len(uids), edits + deletions),
              file=sys.stderr)
        return 2
    picked = rng.sample(uids, edits + deletions)
    sock = socket.create_connection(("127.0.0.1", arguments.control_port), timeout=TIMEOUT)
    sock_file = sock.makefile("rb")
    try:
        for uid in picked[:edits]:
            mime = message_bytes(uid, rng, " edited %d" % arguments.seed, False)
            control_call(sock_file, sock, "edit", user=arguments.user, folder=arguments.folder, uid=uid,
                         mime=mime.decode())
        for uid in picked[edits:]:
            control_call(sock_file, sock, "delete", user=arguments.user, folder=arguments.folder, uid=uid)
        for k in range(new):
            mime = message_bytes(1000000 + k, rng, " new %d" % arguments.seed, False)
            control_call(sock_file, sock, "deliver", user=arguments.user, folder=arguments.folder,
                         mime=mime.decode(), filters=False)
    finally:
        sock_file.close()
        sock.close()
    print("%d %d %d" % (edits, new, deletions))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    made = commands.add_parser("corpus")
    made.add_argument("dir")
    made.add_argument("--messages", type=int, required=True)
    made.add_argument("--seed", type=int, default=1)
    for name in ("fetch", "change"):
        sub = commands.add_parser(name)
        sub.add_argument("--port", type=int, required=True)
        sub.add_argument("--folder", default="INBOX")
        sub.add_argument("--user", default="alice")
        sub.add_argument("--password", default="alicepw")
        if name == "change":
            sub.add_argument("--control-port", type=int, required=True)
            sub.add_argument("--changes", type=int, required=True)
            sub.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    try:
        return {"corpus": corpus, "fetch": fetch, "change": change}[arguments.command](arguments)
    except (imaplib.IMAP4.error, OSError) as error:
        print(error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
