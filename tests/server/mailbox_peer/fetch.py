"""The message items of FETCH (RFC 3501 section 6.4.5 and 7.4.2), computed from the stored MIME.

The MIME tree is cut from the stored bytes by offsets (sizes, line counts and sections are the
bytes as stored); header fields and parameters are read with the email package.
"""
import bisect
import email.parser
import functools
from email.message import _parseparam
import email.policy
import email.utils
import re
import time

from .wire import Atom, Bad, String, quote



class _RawFields(email.policy.Compat32):
    """Header values as the message holds them: 8-bit bytes kept (as surrogate escapes, which
    nstring writes back as the bytes), where compat32 would hand out U+FFFD for each of them."""

    def header_fetch_parse(self, name, value):
        return value


_HEADER_PARSER = email.parser.BytesHeaderParser(policy=_RawFields())
_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
_NUMBER = re.compile(rb"[1-9][0-9]{0,8}\Z")
_KINDS = {b"", b"HEADER", b"HEADER.FIELDS", b"HEADER.FIELDS.NOT", b"TEXT", b"MIME"}
_PARTIAL = re.compile(rb"<([0-9]{1,10})\.([0-9]{1,10})>\Z")
_FIELD_NAME = re.compile(rb"[\x21-\x39\x3b-\x7e]+\Z")
MAX_PART_DEPTH = 32


def nstring(value):
    if value is None:
        return b"NIL"
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    return quote(value)


class Part:
    """One entity: its header bytes (with the blank line ending it, when there is one), its body
    bytes, its children (multipart) or the message it holds (message/rfc822)."""

    def __init__(self, raw, default_type="text/plain", depth=0):
        self.header = header_of(raw)
        self.body = raw[len(self.header):]
        self.fields = _HEADER_PARSER.parsebytes(_named_lines(self.header))
        ctype = self.fields.get("Content-Type")
        self.maintype, self.subtype = default_type.split("/")
        if ctype is not None:
            value = str(ctype).split(";", 1)[0].strip()
            if value.count("/") == 1 and all(value.split("/")):
                self.maintype, self.subtype = value.split("/")
        self.children = []
        self.message = None
        if depth >= MAX_PART_DEPTH:
            return
        if self.maintype.lower() == "multipart":
            boundary = self.fields.get_boundary()
            child_type = "message/rfc822" if self.subtype.lower() == "digest" else "text/plain"
            for piece in split_multipart(self.body, boundary) if boundary else []:
                self.children.append(Part(piece, child_type, depth + 1))
        elif (self.maintype.lower(), self.subtype.lower()) == ("message", "rfc822"):
            self.message = Part(self.body, "text/plain", depth + 1)

    def params(self, header):
        """The parameters of a field as its text gives them, RFC 2231 continuations joined but
        not decoded (`name*` stays `name*` with its charset'language'%-coded value); None when
        the field is absent or has none."""
        value = self.fields.get(header)
        if value is None:
            return None
        out, pieces = [], {}
        for piece in _parseparam(";" + _unfold(value).split(";", 1)[1] if ";" in str(value) else ""):
            key, eq, v = piece.partition("=")
            if not eq or not key.strip():
                continue
            key, v = key.strip(), email.utils.unquote(v.strip())
            m = _CONTINUATION.match(key)
            if m is None:
                out.append((key, v))
                continue
            # RFC 2231 continuations joined in order; the name marked "*" when any is encoded
            base = m.group(1).lower()
            if base not in pieces:
                pieces[base] = [m.group(1), False, {}]
                out.append(base)
            pieces[base][1] |= bool(m.group(3))
            pieces[base][2][int(m.group(2))] = v
        out = [x if isinstance(x, tuple) else
               (pieces[x][0] + ("*" if pieces[x][1] else ""),
                "".join(v for _, v in sorted(pieces[x][2].items()))) for x in out]
        return out or None

    def section_part(self, numbers):
        """The part a section's numbers name, or None. A single-part message's body is its part
        1, and a further number names nothing; a leaf inside a multipart is also its own part 1
        (as the Dovecot peer reads "n.1")."""
        part, fresh, child = self, True, False
        for n in numbers:
            if part.message is not None and not fresh:
                part, fresh, child = part.message, True, False
            if part.children:
                if n > len(part.children):
                    return None
                part, fresh, child = part.children[n - 1], False, True
            elif n == 1 and (fresh or child):
                fresh = False
            else:
                return None
        return part


def header_of(raw):
    """The entity's header: up to and with the blank line ending it; all of it without one."""
    if raw.startswith(b"\r\n"):
        return b"\r\n"
    end = raw.find(b"\r\n\r\n")
    return raw if end < 0 else raw[:end + 4]


def top_fields(raw):
    """The fields of a message's own header as Part(raw).fields has them, parsed once for the
    searches and sorts that read them again and again (a sort of a folder reads every message's):
    the object is shared, for reading only."""
    return _parsed_fields(header_of(raw))


@functools.lru_cache(maxsize=4096)
def _parsed_fields(header):
    return _HEADER_PARSER.parsebytes(_named_lines(header))


def _named_lines(header):
    """The header without the lines that are neither a field ("name:") nor a continuation: the
    header still runs to the empty line, but such lines name no field."""
    lines = header.split(b"\r\n")
    kept = [x for x in lines if not x or x[:1] in (b" ", b"\t") or _FIELD_LINE.match(x)]
    return b"\r\n".join(kept)


_CONTINUATION = re.compile(r"(.+?)\*([0-9]{1,3})(\*?)\Z")
_FIELD_LINE = re.compile(rb"[\x21-\x39\x3b-\x7e]+[ \t]*:")


def split_multipart(body, boundary):
    """The bodies between the delimiter lines of `boundary` (RFC 2046 5.1.1): the CR LF before a
    delimiter belongs to the delimiter. No close delimiter: the last part runs to the end.
    Lines end at CR LF; a delimiter line is one that starts with the dashes and the boundary, so
    only the places where CR LF and those come together are looked at (a body of a few
    megabytes has tens of thousands of lines)."""
    dash = b"--" + boundary.encode("latin-1", "replace")
    after_line = b"\r\n" + dash
    parts, start = [], None
    at = 0 if body.startswith(dash) else _line_after(body, after_line, 0)
    while at >= 0:
        end = body.find(b"\r\n", at)
        line_end = len(body) if end < 0 else end
        if line_end >= at + len(dash):
            rest = body[at + len(dash):line_end].rstrip(b" \t")
            if rest in (b"", b"--"):
                if start is not None:
                    parts.append(body[start:max(start, at - 2)])
                if rest == b"--":
                    return parts
                start = line_end + 2
        if end < 0:
            break
        at = _line_after(body, after_line, end)
    if start is not None and start <= len(body):
        parts.append(body[start:])
    return parts


def _line_after(body, crlf_text, pos):
    """Where the first line at or after `pos` that starts with `crlf_text` without its CR LF
    starts; -1 when none does."""
    found = body.find(crlf_text, pos)
    return -1 if found < 0 else found + 2


def _paren(items):
    return b"(" + b" ".join(items) + b")"


def _param_list(pairs):
    if not pairs:
        return b"NIL"
    return _paren([nstring(k) + b" " + nstring(v) for k, v in pairs])


def address_list(fields, name):
    """The addresses of the fields called `name`: (group name or None, [(display name, mailbox,
    host), ...]) pieces in order."""
    values = fields.get_all(name)
    if not values:
        return []
    pieces = []
    for group, text in _group_segments(", ".join(_unfold(v) for v in values)):
        members = []
        for display, address in email.utils.getaddresses([_leading_comments_out(text)]) if text.strip() else []:
            if not address and not display:
                continue
            mailbox, _, host = address.rpartition("@") if "@" in address else (address, "", "")
            members.append((display, mailbox, host))
        pieces.append((group, members))
    return pieces


def _addresses(fields, name):
    """An envelope address list: groups as RFC 3501 writes them, a start (NIL NIL name NIL)
    and an end (NIL NIL NIL NIL) around their members."""
    out = []
    for group, members in address_list(fields, name):
        if group is not None:
            out.append(b"(NIL NIL " + nstring(group) + b" NIL)")
        for display, mailbox, host in members:
            out.append(_paren([nstring(display or None), b"NIL", nstring(mailbox),
                               nstring(host or None)]))
        if group is not None:
            out.append(b"(NIL NIL NIL NIL)")
    return b"(" + b"".join(out) + b")" if out else b"NIL"  # no space between addresses


def _leading_comments_out(text):
    """text without the comments that stand before the rest of an address: only a comment
    after an address may stand for its name (as in the Dovecot peer)."""
    out, i, quoted = [], 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text):
                out.append(text[i:i + 2])
                i += 2
                continue
            quoted = c != '"'
        elif c == '"':
            quoted = True
        elif c == "(":
            depth, j = 0, i
            while j < len(text):
                if text[j] == "\\":
                    j += 2
                    continue
                depth += {"(": 1, ")": -1}.get(text[j], 0)
                j += 1
                if depth == 0:
                    break
            rest = text[j:].lstrip()
            if rest and rest[0] not in ",;":
                i = j  # something follows: the comment names nothing
                continue
            out.append(text[i:j])
            i = j
            continue
        out.append(c)
        i += 1
    return "".join(out)


def _group_segments(text):
    """(group name or None, its addresses' text) pieces of an address list: a colon outside
    quotes, comments and angle brackets opens a group, the next semicolon closes it."""
    pieces, start, group = [], 0, None
    i, depth, quoted, angle = 0, 0, False, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c == "(":
            depth += 1
        elif c == ")" and depth:
            depth -= 1
        elif depth:
            pass
        elif c == "<":
            angle = True
        elif c == ">":
            angle = False
        elif c == ":" and not angle and group is None:
            if text[start:i].strip(" ,"):
                before, _, name = text[start:i].rpartition(",")
                if before.strip():
                    pieces.append((None, before))
                group, start = name.strip().strip('"'), i + 1
        elif c == ";" and group is not None:
            pieces.append((group, text[start:i]))
            group, start = None, i + 1
        i += 1
    if group is not None:
        pieces.append((group, text[start:]))
    elif text[start:].strip(" ,;"):
        pieces.append((None, text[start:]))
    return pieces


def _unfold(value):
    return re.sub(r"\r\n(?=[ \t])", "", str(value))


def envelope(part):
    f = part.fields

    def field(name):
        v = f.get(name)
        return nstring(None if v is None else _unfold(v))
    sender = _addresses(f, "Sender")
    reply_to = _addresses(f, "Reply-To")
    frm = _addresses(f, "From")
    return _paren([field("Date"), field("Subject"), frm, frm if sender == b"NIL" else sender,
                   frm if reply_to == b"NIL" else reply_to, _addresses(f, "To"), _addresses(f, "Cc"),
                   _addresses(f, "Bcc"), field("In-Reply-To"), field("Message-ID")])


def body_structure(part, extended=True):
    if part.children:
        items = [b"".join(body_structure(c, extended) for c in part.children),
                 nstring(part.subtype.upper())]
        if extended:
            items += [_param_list(part.params("Content-Type")), _disposition(part),
                      _language(part), nstring(part.fields.get("Content-Location"))]
        return _paren(items)
    params = part.params("Content-Type")
    if params is None and part.maintype.lower() == "text":
        params = [("CHARSET", "US-ASCII")]
    encoding = part.fields.get("Content-Transfer-Encoding")
    items = [nstring(part.maintype.upper()), nstring(part.subtype.upper()), _param_list(params),
             nstring(_maybe(part, "Content-ID")), nstring(_maybe(part, "Content-Description")),
             nstring(str(encoding).strip().upper() if encoding else "7BIT"), b"%d" % len(part.body)]
    lines = b"%d" % part.body.count(b"\r\n")
    if part.message is not None:
        items += [envelope(part.message), body_structure(part.message, extended), lines]
    elif part.maintype.lower() == "text":
        items.append(lines)
    if extended:
        items += [nstring(_maybe(part, "Content-MD5")), _disposition(part), _language(part),
                  nstring(_maybe(part, "Content-Location"))]
    return _paren(items)


def _maybe(part, name):
    v = part.fields.get(name)
    return None if v is None else _unfold(v).strip()


def _disposition(part):
    v = part.fields.get("Content-Disposition")
    if v is None:
        return b"NIL"
    kind = _unfold(v).split(";", 1)[0].strip()
    return _paren([nstring(kind.upper()), _param_list(part.params("Content-Disposition"))])


def _language(part):
    v = part.fields.get("Content-Language")
    if v is None:
        return b"NIL"
    tags = [t.strip() for t in _unfold(v).split(",") if t.strip()]
    return _paren([nstring(t) for t in tags]) if tags else b"NIL"


def internal_date(seconds):
    t = time.gmtime(seconds)
    return b'"%02d-%s-%04d %02d:%02d:%02d +0000"' % (t.tm_mday, _MONTHS[t.tm_mon - 1].encode(),
                                                       t.tm_year, t.tm_hour, t.tm_min, t.tm_sec)


# Fetch items

class Item:
    """One requested item: name (as answered), section text, the section, the partial range."""

    def __init__(self, name, section=None, fields=(), partial=None, peek=False, render=None):
        self.name = name
        self.section = section
        self.fields = fields
        self.partial = partial
        self.peek = peek
        self.render = render  # the server's own items: (db, row) -> the item and its value


# The server's own items (messages.py): name -> (tokens, position) -> (Item, next position).
EXTRA_ITEMS = {}


_MACROS = {b"ALL": [b"FLAGS", b"INTERNALDATE", b"RFC822.SIZE", b"ENVELOPE"],
           b"FAST": [b"FLAGS", b"INTERNALDATE", b"RFC822.SIZE"],
           b"FULL": [b"FLAGS", b"INTERNALDATE", b"RFC822.SIZE", b"ENVELOPE", b"BODY"]}
_SIMPLE = {b"UID", b"FLAGS", b"INTERNALDATE", b"RFC822.SIZE", b"ENVELOPE", b"BODY", b"BODYSTRUCTURE",
           b"RFC822", b"RFC822.HEADER", b"RFC822.TEXT"}


def parse_items(args):
    """The items of a FETCH request from its parsed arguments after the sequence set: one item, a
    macro or a parenthesised list. A section's field list arrives as an atom ending in the
    section's name, a list, then an atom starting with "]"."""
    if len(args) == 1 and isinstance(args[0], list):
        tokens = args[0]
    else:
        tokens = args
        if len(args) == 1 and isinstance(args[0], Atom) and args[0].upper() in _MACROS:
            return [Item(n) for n in _MACROS[args[0].upper()]]
    items, i = [], 0
    while i < len(tokens):
        tok = tokens[i]
        if not isinstance(tok, Atom):
            raise Bad("fetch item expected")
        up = tok.upper()
        if up in _SIMPLE and b"[" not in up:
            items.append(Item(up))
            i += 1
            continue
        if up in EXTRA_ITEMS:
            item, i = EXTRA_ITEMS[up](tokens, i)
            items.append(item)
            continue
        m = re.match(rb"(BODY\.PEEK|BODY|BINARY\.PEEK)\[(.*)\Z", up, re.S)
        if not m:
            raise Bad("unknown fetch item")
        peek = m.group(1).endswith(b".PEEK")
        rest = m.group(2)
        fields = ()
        if rest.endswith(b"]") or b"]" in rest:
            section, _, after = rest.partition(b"]")
            i += 1
        else:  # HEADER.FIELDS (...) ]
            section = rest
            if i + 2 >= len(tokens):
                raise Bad("unterminated section")
            flist, close = tokens[i + 1], tokens[i + 2]
            if not isinstance(flist, list) or not isinstance(close, Atom) or not close.startswith(b"]"):
                raise Bad("header field list expected")
            if not flist or not all(isinstance(x, (Atom, String)) and _FIELD_NAME.match(x) for x in flist):
                raise Bad("header field names expected")
            fields = tuple(bytes(x).upper() for x in flist)
            after = close[1:]
            i += 3
        numbers, kind = _section(section)
        if kind.startswith(b"HEADER.FIELDS") != bool(fields):
            raise Bad("a field list goes with HEADER.FIELDS only")
        partial = None
        if after:
            pm = _PARTIAL.match(after)
            if not pm:
                raise Bad("bad partial range")
            partial = (int(pm.group(1)), int(pm.group(2)))
        items.append(Item(b"BODY", (numbers, kind), fields, partial, peek))
    if not items:
        raise Bad("fetch items expected")
    return items


def _section(text):
    """(part numbers, the kind after them) of a section text: "1.2.MIME" is ([1, 2], b"MIME")."""
    steps = text.split(b".") if text else []
    numbers = []
    while steps and _NUMBER.match(steps[0]):
        numbers.append(int(steps.pop(0)))
    kind = b".".join(steps).upper()
    if kind not in _KINDS or (kind == b"MIME" and not numbers):
        raise Bad("bad section")
    return numbers, kind


def section_bytes(root, numbers, kind, fields):
    part = root.section_part(numbers)
    if part is None:
        return b""
    if kind in (b"HEADER", b"HEADER.FIELDS", b"HEADER.FIELDS.NOT", b"TEXT"):
        if numbers:  # of the message a message/rfc822 part holds
            if part.message is None:
                return b""
            part = part.message
        if kind == b"TEXT":
            return part.body
        if kind == b"HEADER":
            return part.header
        return header_fields(part.header, fields, kind.endswith(b".NOT"))
    if kind == b"MIME":
        return part.header
    if not numbers:
        return root.header + root.body
    return part.body


def header_fields(header, names, exclude):
    """The header's fields whose names are (or, excluding, are not) among `names`, each whole
    with its continuation lines, then the blank line."""
    out = []
    keep = False
    for line in header.split(b"\r\n"):
        if not line:
            continue
        if line[:1] in (b" ", b"\t"):
            if keep:
                out.append(line)
            continue
        name = line.split(b":", 1)[0].strip().upper()
        keep = (name in names) != exclude
        if keep:
            out.append(line)
    # the empty line: always after the fields asked for; after the others only when the
    # header has one (both as the Dovecot peer)
    ends = not exclude or header.endswith(b"\r\n\r\n")
    return b"".join(x + b"\r\n" for x in out) + (b"\r\n" if ends else b"")


def item_name(item):
    if item.section is None:
        return item.name
    numbers, kind = item.section
    section = b".".join([b"%d" % n for n in numbers] + ([kind] if kind else []))
    if item.fields:
        section += b" (" + b" ".join(item.fields) + b")"
    name = b"BODY[" + section + b"]"
    if item.partial:
        name += b"<%d>" % item.partial[0]
    return name


def fetch_values(items, row, flags, part_cache, db=None):
    """The attribute-value pairs of one message. `part_cache()` gives its parsed MIME tree."""
    out = []
    for item in items:
        if item.render is not None:
            rendered = item.render(db, row)
            if rendered:
                out.append(rendered)
            continue
        if item.section is None:
            if item.name == b"UID":
                value = b"%d" % row["uid"]
            elif item.name == b"FLAGS":
                value = b"(" + flags.encode() + b")"
            elif item.name == b"INTERNALDATE":
                value = internal_date(row["internaldate"])
            elif item.name == b"RFC822.SIZE":
                value = b"%d" % row["size"]
            elif item.name == b"ENVELOPE":
                value = envelope(part_cache())
            elif item.name in (b"BODY", b"BODYSTRUCTURE"):
                value = body_structure(part_cache(), item.name == b"BODYSTRUCTURE")
            elif item.name == b"RFC822":
                value = _literal(row["mime"])
            elif item.name == b"RFC822.HEADER":
                value = _literal(part_cache().header)
            else:  # RFC822.TEXT
                value = _literal(part_cache().body)
        else:
            numbers, kind = item.section
            data = section_bytes(part_cache(), numbers, kind, item.fields)
            if item.partial:
                start, length = item.partial
                data = data[start:start + length]
            value = _literal(data)
        out.append(item_name(item) + b" " + value)
    return out


def _literal(data):
    return b"{%d}\r\n" % len(data) + data


def sets_seen(items):
    return any(i.section is not None and not i.peek or i.name in (b"RFC822", b"RFC822.TEXT")
               for i in items)


_SEQ_RANGE = re.compile(rb"([0-9]{1,10}|\*)(?::([0-9]{1,10}|\*))?\Z")


def parse_set(text, largest):
    """The ranges (low, high) of a sequence set; "*" is `largest`. Bad when malformed."""
    if not isinstance(text, Atom) or not text:
        raise Bad("sequence set expected")
    ranges = []
    for piece in bytes(text).split(b","):
        m = _SEQ_RANGE.match(piece)
        if not m:
            raise Bad("bad sequence set")
        a = largest if m.group(1) == b"*" else int(m.group(1))
        b = a if m.group(2) is None else (largest if m.group(2) == b"*" else int(m.group(2)))
        if (m.group(1) != b"*" and a == 0) or (m.group(2) not in (None, b"*") and b == 0):
            raise Bad("0 is not a message number")
        ranges.append((min(a, b), max(a, b)))
    # merged and sorted, so that a set of thousands of pieces is searched, not scanned
    merged = []
    for lo, hi in sorted(ranges):
        if merged and lo <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], hi))
        else:
            merged.append((lo, hi))
    return merged


def in_set(n, ranges):
    i = bisect.bisect_right(ranges, (n, float("inf"))) - 1
    return i >= 0 and ranges[i][0] <= n <= ranges[i][1]


SET_TEST_MEMBERS = 65536


def set_test(ranges):
    """n -> whether the merged ranges hold n: a lookup in a set of the numbers while they are
    few (a search tests every message of the folder), else in_set."""
    if sum(hi - lo + 1 for lo, hi in ranges) <= SET_TEST_MEMBERS:
        members = frozenset(n for lo, hi in ranges for n in range(lo, hi + 1))
        return members.__contains__
    return lambda n: in_set(n, ranges)
