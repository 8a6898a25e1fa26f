"""The standard SEARCH keys (RFC 3501 section 6.4.4) over the selected folder's messages.

Texts are matched as bytes without regard to ASCII case, in the header fields as stored (no
decoding of encoded words) and in the message's bytes for BODY and TEXT.
"""
import datetime
import email.utils
import functools
import re

from . import fetch
from .wire import Atom, Bad, astring

_DATE = re.compile(rb"([0-9]{1,2})-([A-Za-z]{3})-([0-9]{4})\Z")
_MONTHS = {m.upper().encode(): i for i, m in enumerate(fetch._MONTHS, 1)}
_FLAG_KEYS = {b"ANSWERED": "\\Answered", b"DELETED": "\\Deleted", b"DRAFT": "\\Draft",
              b"FLAGGED": "\\Flagged", b"SEEN": "\\Seen"}
_HEADER_KEYS = {b"SUBJECT": b"SUBJECT", b"FROM": b"FROM", b"TO": b"TO", b"CC": b"CC", b"BCC": b"BCC"}


def _date(arg):
    m = _DATE.match(astring(arg))
    if not m or m.group(2).upper() not in _MONTHS:
        raise Bad("date dd-Mon-yyyy expected")
    try:
        return datetime.date(int(m.group(3)), _MONTHS[m.group(2).upper()], int(m.group(1)))
    except ValueError:
        raise Bad("no such date")


def _header(row, name):
    """The values of the message's fields called `name`, unfolded and lower-cased; None when it
    has none."""
    return _header_values(fetch.header_of(row["mime"]), name)


@functools.lru_cache(maxsize=8192)
def _header_values(header, name):
    """_header of a message with this header (a view's SORT asks for every message of the folder
    after each change: worked out once a header and name)."""
    if name.lower() not in header.lower():  # no field of that name without the name in the text
        return None
    found = fetch.header_fields(header, (name,), False)
    if found == b"\r\n":
        return None
    values = re.sub(rb"\r\n(?=[ \t])", b"", found).split(b"\r\n")
    return b"\n".join(v.split(b":", 1)[1] for v in values if b":" in v).lower()


def sent_time(row):
    """The Date field's date and time, or None."""
    v = fetch.top_fields(row["mime"]).get("Date")
    try:
        return email.utils.parsedate_to_datetime(str(v)) if v is not None else None
    except (TypeError, ValueError):
        return None


def _sent_date(row):
    d = sent_time(row)
    return d.date() if d else None


def _internal(row):
    return datetime.datetime.fromtimestamp(row["internaldate"], datetime.timezone.utc).date()


# The server's own keys (vynsearch.py): key -> (take, one, db, rows) -> test
EXTRA_KEYS = {}


def compile_keys(args, rows, db=None, each=False):
    """A test (sequence number, row) -> bool of the search keys `args` (all must hold); `db`
    serves the keys that read more than the message row. With `each`, the list of the keys'
    tests instead."""
    largest_uid = rows[-1]["uid"] if rows else 0
    pos = [0]

    def take():
        if pos[0] >= len(args):
            raise Bad("search key expected")
        pos[0] += 1
        return args[pos[0] - 1]

    def one():
        tok = take()
        if isinstance(tok, list):
            tests = compile_keys(tok, rows, db)
            return tests
        if not isinstance(tok, Atom):
            raise Bad("search key expected")
        key = tok.upper()
        if key == b"ALL":
            return lambda n, r: True
        if key in _FLAG_KEYS:
            f = _FLAG_KEYS[key]
            return lambda n, r: f in r["flags"].split()
        if key.startswith(b"UN") and key[2:] in _FLAG_KEYS:
            f = _FLAG_KEYS[key[2:]]
            return lambda n, r: f not in r["flags"].split()
        if key in (b"NEW", b"RECENT"):
            return lambda n, r: False  # nothing is recent here
        if key == b"OLD":
            return lambda n, r: True
        if key in (b"KEYWORD", b"UNKEYWORD"):
            word = astring(take()).decode("ascii", "replace")
            return (lambda n, r: word in r["flags"].split()) if key == b"KEYWORD" else \
                (lambda n, r: word not in r["flags"].split())
        if key in (b"LARGER", b"SMALLER"):
            a = take()
            if not isinstance(a, Atom) or not a.isdigit():
                raise Bad("number expected")
            size = int(a)
            return (lambda n, r: r["size"] > size) if key == b"LARGER" else (lambda n, r: r["size"] < size)
        if key == b"NOT":
            t = one()
            return lambda n, r: not t(n, r)
        if key == b"OR":
            a, b = one(), one()
            return lambda n, r: a(n, r) or b(n, r)
        if key == b"UID":
            members = fetch.set_test(fetch.parse_set(take(), largest_uid))
            return lambda n, r: members(r["uid"])
        if key in (b"BEFORE", b"ON", b"SINCE", b"SENTBEFORE", b"SENTON", b"SENTSINCE"):
            d = _date(take())
            get = _sent_date if key.startswith(b"SENT") else _internal
            cmp = {b"BEFORE": lambda x: x < d, b"ON": lambda x: x == d,
                   b"SINCE": lambda x: x >= d}[key[4:] if key.startswith(b"SENT") else key]
            return lambda n, r: (lambda x: x is not None and cmp(x))(get(r))
        if key in _HEADER_KEYS or key == b"HEADER":
            name = _HEADER_KEYS.get(key) or astring(take()).upper()
            text = astring(take()).lower()
            return lambda n, r: (lambda v: v is not None and text in v)(_header(r, name))
        if key in (b"BODY", b"TEXT"):
            text = astring(take()).lower()
            if key == b"TEXT":
                return lambda n, r: text in r["mime"].lower()
            return lambda n, r: text in r["mime"][len(fetch.header_of(r["mime"])):].lower()
        if key in EXTRA_KEYS:
            return EXTRA_KEYS[key](take, one, db, rows)
        members = fetch.set_test(fetch.parse_set(tok, len(rows)))
        return lambda n, r: members(n)

    tests = []
    while pos[0] < len(args):
        tests.append(one())
    if not tests:
        raise Bad("search keys expected")
    if each:
        return tests
    if len(tests) == 1:
        return tests[0]

    def all_of(n, r):
        # A loop, not all() over a generator: a view's SORT runs this for every message of the
        # folder, thousands of times in a burst.
        for t in tests:
            if not t(n, r):
                return False
        return True
    return all_of
