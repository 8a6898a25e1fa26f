"""Python's email.headerregistry as the independent peer of the address tests.

One request a line on standard input, one answer a line on standard output; texts travel as
lower-case hex, "-" standing for an empty one.

  parse HEX          -> HEX of the list as email.headerregistry reads the address header HEX:
                        mailboxes as "name|address", groups as "name:{mailbox, mailbox}", joined
                        by ", "; or "error ..." when it raises
  corpus SEED COUNT  -> COUNT lines "HEX FLAG": generated RFC 2822 address lists (atoms, quoted
                        names with escapes and commas, UTF-8 and ISO-8859-1 encoded words,
                        comments, groups, routes, domain literals); FLAG is 0 when a bare address
                        in it is followed by a comment, which GMime takes for the display name
  webmail SEED COUNT -> COUNT lines "HEX": address fields as servers write them (quoted and
                        encoded names, bare and bracketed addresses), unfolded
"""

import base64
import random
import sys
from email.headerregistry import HeaderRegistry

REGISTRY = HeaderRegistry()


def hex_of(text):
    data = text.encode("utf-8", "surrogateescape")
    return data.hex() if data else "-"


def unhex(text):
    return "" if text == "-" else bytes.fromhex(text).decode("utf-8", "surrogateescape")


def describe(header):
    items = []
    for group in header.groups:
        mailboxes = ["%s|%s" % (a.display_name, a.addr_spec) for a in group.addresses]
        if group.display_name is None:
            items.extend(mailboxes)
        else:
            items.append("%s:{%s}" % (group.display_name, ", ".join(mailboxes)))
    return ", ".join(items)


def parse(text):
    try:
        return hex_of(describe(REGISTRY("To", text)))
    except Exception as error:  # the peer's own failure is an answer, not a crash
        return "error " + type(error).__name__


FIRST = ["John", "Ann", "Mary", "Pete", "Q", "Zo\u00eb", "J\u00f6rg", "\u00c5sa", "\u674e", "Chris"]
LAST = ["Smith", "O'Neil", "Jones", "M\u00fcller", "Public", "Lee", "Garc\u00eda", "\u041f\u0435\u0442\u0440\u043e\u0432"]
LOCALS = ["john", "a.smith", "mary_j", "pete+tag", "x-y", "o'neil", "info", "b"]
DOMAINS = ["example.com", "x.test", "mail.example.org", "a-b.example"]


def rnd_address(rng, allow_literal=True):
    local = rng.choice(LOCALS)
    if rng.random() < 0.1:
        local = '"%s %s"' % (rng.choice(LOCALS), rng.choice(LOCALS))
    if allow_literal and rng.random() < 0.1:
        return "%s@[%d.%d.%d.%d]" % (local, rng.randrange(256), rng.randrange(256),
                                     rng.randrange(256), rng.randrange(256))
    return "%s@%s" % (local, rng.choice(DOMAINS))


def ascii_name(rng):
    words = [w for w in FIRST + LAST if w.isascii()]
    return " ".join(rng.choice(words) for _ in range(rng.randint(1, 3)))


def any_name(rng):
    return " ".join(rng.choice(FIRST + LAST) for _ in range(rng.randint(1, 3)))


def quoted(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def encoded(rng, name):
    charset = "utf-8"
    try:
        if rng.random() < 0.4:
            name.encode("iso-8859-1")
            charset = "iso-8859-1"
    except UnicodeEncodeError:
        pass
    data = name.encode(charset)
    if rng.random() < 0.5:
        return "=?%s?b?%s?=" % (charset, base64.b64encode(data).decode("ascii"))
    text = "".join(chr(b) if chr(b).isalnum() and b < 128 else ("_" if b == 32 else "=%02X" % b)
                   for b in data)
    return "=?%s?q?%s?=" % (charset, text)


def display_name(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return ascii_name(rng)
    if kind == 1:
        name = ascii_name(rng)
        extra = rng.choice([", Jr.", " \"JJ\"", " \\ back", ", Dr.", " (x)", "; y"])
        return quoted(name + extra)
    if kind == 2:
        return encoded(rng, any_name(rng))
    return ascii_name(rng) + " (" + rng.choice(["comment", "nested (inner) one", "a \\) b"]) + ")"


def mailbox(rng):
    kind = rng.randrange(6)
    address = rnd_address(rng)
    if kind == 0:
        return address
    if kind == 1:
        return "<%s>" % address
    if kind == 2:
        return "%s <@r.example,@s.example:%s>" % (ascii_name(rng), address)
    if kind == 3:
        TRAILING_COMMENT[0] = True
        return "%s (%s)" % (address, rng.choice(["comment", "x@y"]))
    return "%s <%s>" % (display_name(rng), address)


def address(rng):
    if rng.random() < 0.15:
        members = ", ".join(mailbox(rng) for _ in range(rng.randint(0, 3)))
        return "%s: %s;" % (ascii_name(rng), members)
    return mailbox(rng)


TRAILING_COMMENT = [False]


def corpus(seed, count):
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        TRAILING_COMMENT[0] = False
        text = ", ".join(address(rng) for _ in range(rng.randint(1, 5)))
        lines.append("%s %d" % (hex_of(text), 0 if TRAILING_COMMENT[0] else 1))
    return lines


def webmail_mailbox(rng):
    kind = rng.randrange(5)
    address = rnd_address(rng, allow_literal=False).replace('"', "")
    address = address.replace(" ", "")
    if kind == 0:
        return address
    if kind == 1:
        return "<%s>" % address
    if kind == 2:
        return "%s <%s>" % (ascii_name(rng), address)
    if kind == 3:
        return "%s <%s>" % (quoted(ascii_name(rng) + rng.choice([", Jr.", " \"JJ\"", ""])), address)
    return "%s <%s>" % (encoded(rng, any_name(rng)), address)


def webmail(seed, count):
    rng = random.Random(seed)
    fields = []
    for _ in range(count):
        mailboxes = [webmail_mailbox(rng) for _ in range(rng.randint(1, 6))]
        # Folded after a comma by the server, unfolded (line break dropped) by the header reader.
        fields.append(hex_of("".join(m + rng.choice([", ", ",  ", ",\t", ","]) for m in mailboxes[:-1])
                             + mailboxes[-1]))
    return fields


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "parse":
            print(parse(unhex(words[1]) if len(words) > 1 else ""))
        elif words[0] == "corpus":
            print("\n".join(corpus(int(words[1]), int(words[2]))))
        elif words[0] == "webmail":
            print("\n".join(webmail(int(words[1]), int(words[2]))))
        else:
            print("error unknown request")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
