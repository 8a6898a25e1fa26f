"""Descriptions of MAPI items for the tests of the MIME convertor, made from a seed.

Other tests import it and extend it: `items(seed, count)` gives a list of dicts, one item each;
`describe(item)` writes one as the lines below. Run as a script, its standard input holds one
request, "items SEED COUNT", and it prints the items:

    item NAME                   the item's name (plain ASCII)
    class TEXT-HEX              PR_MESSAGE_CLASS
    subject TEXT-HEX            PR_SUBJECT (absent: none)
    body TEXT-HEX               PR_BODY
    html TEXT-HEX               PR_HTML (UTF-8 bytes)
    representing NAME-HEX ADDRESS-HEX    PR_SENT_REPRESENTING_* (SMTP)
    sender NAME-HEX ADDRESS-HEX          PR_SENDER_* (SMTP)
    recipient TYPE KIND NAME-HEX ADDRESS-HEX   TYPE 1 To, 2 Cc, 3 Bcc; KIND SMTP or EX (an EX
                                         row's SMTP address is ADDRESS, its own address an X.500
                                         text)
    replyto NAME-HEX ADDRESS-HEX         a one-off entry of PR_REPLY_RECIPIENT_ENTRIES
    transport TEXT-HEX          PR_TRANSPORT_MESSAGE_HEADERS
    messageid TEXT-HEX          PR_INTERNET_MESSAGE_ID
    inreplyto TEXT-HEX          PR_IN_REPLY_TO_ID
    submit SECONDS              PR_CLIENT_SUBMIT_TIME, seconds since 1970
    importance N | sensitivity N | priority N
    counter N                   the boundary counter the conversion starts from
    nesting N                   the item is attached to itself N levels deep (message/rfc822)
    end

Texts are UTF-8 in lower-case hexadecimal ("-" for the empty text). Names hold scripts of
several kinds, quotes, backslashes and line breaks; addresses are plain ASCII.
"""

import random
import sys

SCRIPTS = [
    "Grüße", "Ünal", "Ελένη", "Дмитрий", "日本語", "中文名", "한국어", "עברית", "العربية", "हिन्दी",
    "emoji 😀", "Zoë", "O'Brien", "\"Quoted\"", "back\\slash", "line\r\nbreak", "tab\there", "plain",
    "Smith, John", "(comment)", "=?utf-8?q?not=20a=20word?=", "a <b>", "x@y",
]

CLASSES = ["IPM.Note", "IPM.Note", "IPM.Note", "IPM.StickyNote", "IPM.Note.SMIME",
           "IPM.Note.SMIME.MultipartSigned", "REPORT.IPM.Note.IPNRN"]


def _hex(text):
    if text is None or text == "":
        return "-"
    if isinstance(text, bytes):
        return text.hex()
    return text.encode("utf-8").hex()


def _name(rng):
    parts = rng.sample(SCRIPTS, rng.randint(1, 3))
    return " ".join(parts)


def _address(rng, k):
    local = rng.choice(["a", "bob", "carol.d", "x_y", "first+tag", "o'hara"])
    return "%s%d@%s" % (local, k, rng.choice(["example.org", "mail.example.test", "sub-domain.example"]))


def items(seed, count):
    rng = random.Random(seed)
    out = []
    for n in range(count):
        item = {"name": "item%d" % n, "class": rng.choice(CLASSES)}
        if rng.random() < 0.9:
            item["subject"] = _name(rng) + " " + str(n)
        item["body"] = "Body of %d\r\n%s\r\n" % (n, _name(rng).replace("\r\n", " "))
        if rng.random() < 0.4:
            item["html"] = "<p>%d</p>" % n
        if rng.random() < 0.8:
            item["representing"] = (_name(rng), _address(rng, 900 + n))
        if rng.random() < 0.5:
            item["sender"] = (_name(rng), _address(rng, 800 + n))
        # The second item always has 2,000 recipients, EX ones among them.
        big = n == 1 or rng.random() < 0.03
        howmany = 2000 if n == 1 else rng.randint(1500, 2000) if big else rng.randint(0, 12)
        recipients = []
        for k in range(howmany):
            kind = "EX" if rng.random() < 0.2 else "SMTP"
            name = _name(rng) if rng.random() < 0.7 else ""
            recipients.append((rng.choice([1, 1, 1, 2, 3]), kind, name, _address(rng, k)))
        item["recipients"] = recipients
        item["replyto"] = [(_name(rng), _address(rng, 700 + k)) for k in range(rng.randint(0, 3))]
        if rng.random() < 0.3:
            item["transport"] = ("Received: from relay%d.example.org\r\n\tby mx.example.org\r\n"
                                 "Subject: stored subject\r\nX-Spam-Score: %d\r\nContent-Type: text/html\r\n"
                                 "X-Original-To: o%d@example.org\r\n" % (n, n, n))
        if rng.random() < 0.7:
            item["messageid"] = "<%d.%d@example.org>" % (seed, n)
        if rng.random() < 0.3:
            item["inreplyto"] = "<parent.%d@example.org>" % n
        item["submit"] = 1700000000 + rng.randint(0, 100000000)
        for key, values in (("importance", [0, 1, 2]), ("sensitivity", [0, 1, 2, 3]), ("priority", [-1, 0, 1])):
            if rng.random() < 0.6:
                item[key] = rng.choice(values)
        item["counter"] = rng.choice([0, 1, 5000, 9998, 9999])
        item["nesting"] = 12 if rng.random() < 0.08 else rng.choice([0, 0, 0, 1, 2])
        if n == 0:
            # Twelve levels of attached messages whose boundaries' counter passes 9999.
            item["class"] = "IPM.Note"
            item["counter"] = 9999
            item["nesting"] = 12
        out.append(item)
    return out


def describe(item):
    lines = ["item " + item["name"], "class " + _hex(item["class"])]
    for key in ("subject", "body", "html", "transport", "messageid", "inreplyto"):
        if key in item:
            lines.append("%s %s" % (key, _hex(item[key])))
    for key in ("representing", "sender"):
        if key in item:
            lines.append("%s %s %s" % (key, _hex(item[key][0]), _hex(item[key][1])))
    for rtype, kind, name, address in item["recipients"]:
        lines.append("recipient %d %s %s %s" % (rtype, kind, _hex(name), _hex(address)))
    for name, address in item["replyto"]:
        lines.append("replyto %s %s" % (_hex(name), _hex(address)))
    for key in ("submit", "importance", "sensitivity", "priority", "counter", "nesting"):
        if key in item:
            lines.append("%s %d" % (key, item[key]))
    lines.append("end")
    return lines


def main():
    request = sys.stdin.readline().split()
    if len(request) != 3 or request[0] != "items":
        print("usage: items SEED COUNT", file=sys.stderr)
        return 2
    for item in items(int(request[1]), int(request[2])):
        for line in describe(item):
            print(line)
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
