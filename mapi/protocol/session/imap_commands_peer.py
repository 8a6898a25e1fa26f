#!/usr/bin/python3
"""Prepares and reads a mailbox of the throwaway Dovecot with Python's imaplib, the independent
side of the message-command tests.

  imap_commands_peer.py PORT setup BOX N    (re)creates BOX as alice with N two-part messages;
                                            prints their UIDs, one a line
  imap_commands_peer.py PORT flags BOX      "UID FLAG FLAG ..." a line, flags sorted
  imap_commands_peer.py PORT uids BOX       the UIDs, one a line
  imap_commands_peer.py PORT expunge BOX   deletes every message of BOX
  imap_commands_peer.py PORT ids BOX ID...  (re)creates BOX as alice with one message per ID, whose
                                            Message-ID field is that ID; prints their UIDs
  imap_commands_peer.py PORT fetch BOX UID SECTION
                                            the bytes of BODY.PEEK[SECTION] of UID, raw
"""
import imaplib
import re
import sys


def message(k):
    return ("From: a@example.com\r\nTo: b@example.com\r\nSubject: message %d\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b%d\"\r\n\r\n"
            "--b%d\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody %d \u00e4\r\n"
            "--b%d\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "AAECAwQF\r\n--b%d--\r\n" % (k, k, k, k, k, k)).encode("utf-8")


def uids(m):
    typ, data = m.uid("SEARCH", "ALL")
    assert typ == "OK", data
    return [int(x) for x in data[0].split()]


def main():
    port, command, box = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    m = imaplib.IMAP4("127.0.0.1", port)
    m.login("alice", "alicepw")
    if command in ("setup", "ids"):
        m.delete(box)
        typ, data = m.create(box)
        assert typ == "OK", data
        if command == "setup":
            texts = [message(k) for k in range(int(sys.argv[4]))]
        else:
            texts = [b"Message-ID: " + i.encode() + b"\r\n" + message(k) for k, i in enumerate(sys.argv[4:])]
        for text in texts:
            typ, data = m.append(box, None, None, text)
            assert typ == "OK", data
    typ, data = m.select(box)
    assert typ == "OK", data
    if command in ("setup", "ids", "uids"):
        for uid in uids(m):
            print(uid)
    elif command == "flags":
        for uid in uids(m):
            typ, data = m.uid("FETCH", str(uid), "(FLAGS)")
            flags = re.search(rb"FLAGS \(([^)]*)\)", data[0]).group(1).decode().split()
            print(" ".join([str(uid)] + sorted(flags)))
    elif command == "expunge":
        m.store("1:*", "+FLAGS", "(\\Deleted)")
        m.expunge()
    elif command == "fetch":
        typ, data = m.uid("FETCH", sys.argv[4], "(BODY.PEEK[%s])" % sys.argv[5])
        assert typ == "OK" and isinstance(data[0], tuple), data
        sys.stdout.buffer.write(data[0][1])
    m.logout()


if __name__ == "__main__":
    main()
