"""Python's vobject (Debian's python3-vobject) reading the account vCards we store.

One request a line on standard input: the card's text as lower-case hex. One answer a line: the
editor's fields as vobject finds them, "NAME=HEX" separated by blanks in a fixed order (empty
fields as "NAME=-"), or "error ...". A value marked ENCODING=B is base64 decoded piece by piece
(the pieces between semicolons) unless vobject decoded it itself (its text properties); other
values are unescaped.
"""

import base64
import re
import sys

import vobject

PERSONAL = ["X-VYN_YAHOO_ID", "X-VYN_GOOGLE_ID", "X-VYN_MSN_ID", "X-VYN_ICQ_ID", "X-VYN_AOL_ID",
            "X-VYN_SKYPE_ID", "X-VYN_SPOUSE_ID"]


def vobject_name(name):
    # vobject's parser takes names of letters, digits and dashes only: the card's names with an
    # underscore are renamed before parsing, here and in the lookups alike.
    return name.replace("_", "-U-")


def renamed(text):
    return re.sub(r"(?m)^([A-Za-z0-9_-]+)", lambda m: vobject_name(m.group(1)), text)


def pieces(line):
    raw = line.value
    if isinstance(raw, bytes):
        # vobject itself decoded the value of a text property (one piece).
        return [raw.decode("utf-8")]
    params = {k.upper(): [v.upper() for v in vs] for k, vs in line.params.items()}
    parts = re.split(r"(?<!\\);", raw)
    if "B" in params.get("ENCODING", []) or "BASE64" in params.get("ENCODING", []):
        return [base64.b64decode(p).decode("utf-8") if p else "" for p in parts]
    unescape = lambda p: re.sub(r"\\(.)", lambda m: "\n" if m.group(1) in "nN" else m.group(1), p)
    return [unescape(p) for p in parts]


def types(line):
    words = set()
    for key, values in line.params.items():
        if key.upper() == "TYPE":
            words.update(v.upper() for v in values)
    return words


def first(card, name, flags=()):
    for line in card.getChildren():
        if line.name.upper() == vobject_name(name) and set(flags) <= types(line):
            return pieces(line)
    return None


def value(card, name, flags=(), index=0):
    found = first(card, name, flags)
    return found[index] if found is not None and len(found) > index else ""


def fields(card):
    out = []
    n = first(card, "N") or []
    n = n + [""] * (5 - len(n))
    out += [("title", n[3]), ("first", n[1]), ("middle", n[2]), ("last", n[0]), ("suffix", n[4])]
    out += [("mobile", value(card, "TEL", ["CELL", "VOICE"])), ("home", value(card, "TEL", ["HOME", "VOICE"])),
            ("work", value(card, "TEL", ["WORK", "VOICE"]))]
    for place in ("HOME", "WORK"):
        adr = first(card, "ADR", [place]) or []
        adr = adr + [""] * (7 - len(adr))
        for i, part in enumerate(["street", "city", "state", "postalCode", "country"]):
            out.append((place.lower() + "." + part, adr[2 + i]))
    out += [("email", value(card, "EMAIL", ["PREF"])), ("nickname", value(card, "NICKNAME")),
            ("company", value(card, "ORG")), ("jobTitle", value(card, "TITLE")), ("note", value(card, "NOTE"))]
    for i, name in enumerate(PERSONAL):
        out.append(("personal.%d" % i, value(card, name)))
    out += [("personal.7", value(card, "EMAIL", ["HOME"])), ("personal.8", value(card, "X-VYN_VOIP_ADDRESS", ["HOME"])),
            ("personal.9", value(card, "BDAY"))]
    out += [("business.0", value(card, "URL", ["WORK"])), ("business.1", value(card, "EMAIL", ["WORK"])),
            ("business.2", value(card, "TEL", ["WORK", "FAX"])), ("business.3", value(card, "X-VYN_VOIP_ADDRESS", ["WORK"])),
            ("business.4", value(card, "ORG", index=1)), ("business.5", value(card, "X-VYN_OFFICE")),
            ("business.6", value(card, "ROLE")), ("business.7", value(card, "X-VYN_MANAGER")),
            ("business.8", value(card, "AGENT"))]
    return " ".join("%s=%s" % (k, v.encode("utf-8").hex() or "-") for k, v in out)


for request in sys.stdin:
    try:
        text = bytes.fromhex(request.strip()).decode("utf-8")
        card = vobject.readOne(renamed(text), transform=False)
        print(fields(card))
    except Exception as error:  # the answer names any failure
        print("error %s" % str(error).replace("\n", " "))
    sys.stdout.flush()
