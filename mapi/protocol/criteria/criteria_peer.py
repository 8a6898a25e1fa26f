"""The search and sort criteria tests' peer: a fixture mailbox on the throwaway Dovecot, and raw
UID SEARCH and UID SORT commands whose criteria the C++ writers made.

Requests, one a line on standard input; each answer one line on standard output:
  fixture PORT MAILBOX
      fills MAILBOX (created fresh) with the fixture's messages through Python's email package and
      imaplib's APPEND (flags and UTC INTERNALDATEs); one line per message:
      "row UID SIZE INTERNAL DATE FLAGS SUBJECT FROMNAME SENDERNAME TO CC BODY" with the times in
      seconds since 1970, FLAGS "seen"/"draft" joined by "+" (or "-") and the texts as hexadecimal
      UTF-8 ("-" for none); SIZE is the RFC822.SIZE Dovecot reports.
  search PORT MAILBOX HEX   "uids U1 U2 ..." of "UID SEARCH CHARSET UTF-8 <criteria>", or "bad <text>"
  sort PORT MAILBOX HEX     the same for "UID SORT <keys> UTF-8 ALL"
The C++ side's bytes (HEX) go to the server as they are, literals included (LITERAL+).
"""
import datetime
import email.message
import email.policy
import email.utils
import imaplib
import socket
import sys

USER, PASSWORD = "alice", "alicepw"

# Mailbox names sort like the display names (RFC 5256 sorts FROM, TO and CC by the mailbox).
PEOPLE = [
    ("Alice Walker", "alice"),
    ("Bruno Diaz", "bruno"),
    ("Carmen Ortiz", "carmen"),
    ("Dmitri Volkov", "dmitri"),
    ("Elena Ruiz", "elena"),
    ("Farid Haddad", "farid"),
]

# subject, from, sender (None: the same person as from), to, cc (None: no Cc), body, internal day, sent day,
# flags, padding (to spread the sizes)
MESSAGES = [
    ("Quarterly budget", 0, None, 1, 2, "ledger xylophone", (2024, 3, 4), (2024, 3, 3), "seen", 0),
    ("Garden party", 1, None, 0, None, "tulips marmalade", (2024, 3, 4), (2024, 3, 1), "", 300),
    ("Server migration", 2, 3, 4, 5, "quasar saffron", (2024, 3, 6), (2024, 3, 5), "seen+draft", 900),
    ("Lunch menu", 3, None, 2, None, "saffron noodles", (2024, 3, 9), (2024, 3, 9), "draft", 40),
    ("Budget review", 4, 0, 5, 1, "ledger spreadsheet", (2024, 3, 12), (2024, 3, 10), "seen", 2000),
    ("Party supplies", 5, None, 3, 0, "balloons marmalade", (2024, 3, 12), (2024, 3, 11), "", 120),
    ("Garden party", 0, None, 4, 3, "compost tulips", (2024, 3, 15), (2024, 3, 14), "seen", 600),
    ("\u00dcber plan f\u00fcr m\u00e4rz", 1, None, 1, None, "fahrrad \u00e4pfel", (2024, 3, 20), (2024, 3, 18), "", 1500),
    ("Kernel notes", 2, None, 0, 4, "xylophone compost", (2024, 3, 21), (2024, 3, 21), "seen", 75),
    ("Annual report", 3, 5, 5, 2, "spreadsheet noodles", (2024, 3, 25), (2024, 3, 22), "draft", 3100),
]


def person(index):
    name, box = PEOPLE[index]
    return name, "%s@example.org" % box


def fixture(port, mailbox):
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    imap.login(USER, PASSWORD)
    imap.delete(mailbox)
    status, _ = imap.create(mailbox)
    assert status == "OK"
    rows = []
    for n, (subject, sender_from, sender, to, cc, body, internal, sent, flags, pad) in enumerate(MESSAGES):
        message = email.message.EmailMessage(policy=email.policy.SMTP)
        message["From"] = email.utils.formataddr(person(sender_from))
        # PR_SENDER_* is always there, and HEADER Sender reads the Sender field only.
        message["Sender"] = email.utils.formataddr(person(sender if sender is not None else sender_from))
        message["To"] = email.utils.formataddr(person(to))
        if cc is not None:
            message["Cc"] = email.utils.formataddr(person(cc))
        message["Subject"] = subject
        sent_time = datetime.datetime(*sent, 10, 30, tzinfo=datetime.timezone.utc)
        message["Date"] = email.utils.format_datetime(sent_time)
        message["Message-ID"] = "<m%d@example.org>" % n
        message.set_content(body + "\n" + "".join("." * 50 + "\n" for _ in range(pad // 50)) + "." * (pad % 50) + "\n")
        internal_time = datetime.datetime(*internal, 12, n, tzinfo=datetime.timezone.utc)
        imap_flags = " ".join({"seen": "\\Seen", "draft": "\\Draft"}[f] for f in flags.split("+") if f)
        status, _ = imap.append(mailbox, "(%s)" % imap_flags, imaplib.Time2Internaldate(internal_time),
                                message.as_bytes())
        assert status == "OK"
        rows.append((int(internal_time.timestamp()), int(sent_time.timestamp()), flags or "-", subject,
                     person(sender_from)[0], person(sender if sender is not None else sender_from)[0],
                     person(to)[0], person(cc)[0] if cc is not None else "", body))
    imap.select(mailbox)
    status, data = imap.uid("FETCH", "1:*", "(RFC822.SIZE)")
    assert status == "OK"
    sizes = []
    for item in data:
        words = item.decode().replace("(", " ").replace(")", " ").split()
        sizes.append((int(words[words.index("UID") + 1]), int(words[words.index("RFC822.SIZE") + 1])))
    imap.logout()
    sizes.sort()
    for (uid, size), (internal, sent, flags, *texts) in zip(sizes, rows):
        print("row", uid, size, internal, sent, flags, *[t.encode().hex() or "-" for t in texts])


def raw(port, mailbox, command):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        reader = s.makefile("rb")
        reader.readline()

        def run(tag, text):
            s.sendall(tag + b" " + text + b"\r\n")
            untagged = []
            while True:
                line = reader.readline()
                if not line:
                    raise SystemExit("connection closed")
                if line.startswith(tag + b" "):
                    return line.rstrip(b"\r\n"), untagged
                untagged.append(line.rstrip(b"\r\n"))

        done, _ = run(b"a1", b"LOGIN %s %s" % (USER.encode(), PASSWORD.encode()))
        assert done.startswith(b"a1 OK"), done
        done, _ = run(b"a2", b"SELECT " + mailbox.encode())
        assert done.startswith(b"a2 OK"), done
        done, untagged = run(b"a3", command)
        run(b"a4", b"LOGOUT")
    if not done.startswith(b"a3 OK"):
        return "bad " + done.decode(errors="replace")
    uids = []
    for line in untagged:
        words = line.split()
        if len(words) >= 2 and words[0] == b"*" and words[1] in (b"SEARCH", b"SORT"):
            uids += [w.decode() for w in words[2:]]
    return " ".join(["uids"] + uids)


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "fixture":
            fixture(int(words[1]), words[2])
        elif words[0] == "search":
            print(raw(int(words[1]), words[2], b"UID SEARCH CHARSET UTF-8 " + bytes.fromhex(words[3])))
        elif words[0] == "sort":
            print(raw(int(words[1]), words[2], b"UID SORT " + bytes.fromhex(words[3]) + b" UTF-8 ALL"))
        sys.stdout.flush()


main()
