"""The server's own search keys beside RFC 3501's (search.py), UID SORT with RFC 5256's keys and
the server's own, a search folder's criteria (VYNSETSEARCH, VYNGETSEARCH) and its contents.

Keys, as the client writes them from a restriction:
  ORLIST (k1 k2 ...)                   any of the listed keys holds
  PROP tag EXISTS                      the message has the property
  PROP tag DWORD_EQ|_NE|_GE|_LE n      32-bit comparison (a 16-bit value sign-extended, a boolean
                                       as 0 or 1); _GE is >=, _LE is <=
  PROP tag DWORD_BM|DWORD_NB mask      some bit of mask set / no bit of mask set
  PROP tag QWORD_EQ|... high low       64-bit comparison; a time property compares as seconds
                                       since 1970, an application time as a FILETIME
  PROP tag SUBSTRING|BEGINSWITH|FULLSTRING value
                                       text comparison without regard to case; the value is
                                       UTF-16LE (no terminator)
  PROP tag BINARY_EQ|BINARY_NE value   byte comparison
  PROPIMPORTANCE tag ..., PROPATTACHMENT tag ...  as PROP, on the importance and attachment flag
  PARENTFLD_EQ|PARENTFLD_NE owner folder  the message's folder
  CHANGES high low                     messages whose modification id is above the 64-bit number

Properties are the message's stored ones (message_props, part 0); without a stored value a few
are computed from the message: size (0x0E08), flags (0x0E07: read 0x1, unsent 0x8), follow-up
state (0x1090: 2 when the message has \\Flagged, as the client maps it; absent otherwise), delivery
time (0x0E06), importance (0x0017, from the Importance or X-Priority field) and has-attachment
(0x0E1B).
"""
import datetime
import email.header
import functools
import math
import re
import unicodedata

from . import fetch, imap, messages, props, search, store, wire
from .imap import Reply
from .messages import number, numbers
from .wire import Atom, Bad, String, astring

FILETIME_1970 = 116444736000000000
_SYSTIME, _APPTIME = props.PT_SYSTIME, props.PT_APPTIME


def _stored(db, row, tag):
    """(type, Python value) of the message's property, or None."""
    if db is not None:
        r = db.execute("SELECT tag, value FROM message_props WHERE owner = ? AND folder = ? AND uid = ? "
                       "AND part = 0 AND id = ?", messages.real_ids(db, row) + (tag >> 16,)).fetchone()
        if r is not None:
            return props.prop_type(r[0]), props.decode(r[0], r[1])
    pid = tag >> 16
    if pid == 0x0E08:
        return props.PT_LONG, row["size"]
    if pid == 0x0E07:
        flags = row["flags"].split()
        return props.PT_LONG, (1 if "\\Seen" in flags else 0) | (8 if "\\Draft" in flags else 0)
    if pid == 0x1090:
        return (props.PT_LONG, 2) if "\\Flagged" in row["flags"].split() else None
    if pid == 0x0E06:
        return _SYSTIME, row["internaldate"] * 10000000 + FILETIME_1970
    if pid == 0x0017:
        return props.PT_LONG, importance(row["mime"])
    if pid == 0x0E1B:
        return props.PT_BOOLEAN, 1 if _has_attachment(fetch.Part(row["mime"])) else 0
    return None


def importance(mime):
    """The importance the message's content gives (0 low, 1 normal, 2 high)."""
    fields = fetch.top_fields(mime)
    value = str(fields.get("Importance") or "").strip().lower()
    if value in ("low", "normal", "high"):
        return ["low", "normal", "high"].index(value)
    m = re.match(r"\s*([1-5])", str(fields.get("X-Priority") or ""))
    if m:
        return {1: 2, 2: 2, 3: 1, 4: 0, 5: 0}[int(m.group(1))]
    return 1


def _has_attachment(part, depth=0):
    disposition = str(part.fields.get("Content-Disposition") or "").strip().lower()
    if depth and disposition.startswith("attachment"):
        return True
    return any(_has_attachment(p, depth + 1) for p in part.children)


def _as_number(kind, value, wide):
    """The value as the key compares it: 32-bit (DWORD) or 64-bit (QWORD) unsigned."""
    if isinstance(value, (bytes, str, list)) or value is None:
        return None
    if kind in (props.PT_DOUBLE, props.PT_R4):
        return None
    if kind == props.PT_I2:
        value = value - 0x10000 if value & 0x8000 else value
    if kind == props.PT_BOOLEAN:
        value = 1 if value else 0
    if wide:
        if kind == _SYSTIME:
            value = (value - FILETIME_1970) // 10000000
        elif kind == _APPTIME:  # days since 30 December 1899 -> FILETIME
            try:
                # Before 1900 the whole days count back but the fraction is still the time of
                # day counted forward: -1.25 is 29 December 1899, 06:00.
                whole = math.trunc(value)
                days = whole + abs(value - whole)
                value = int((days - 25569.0) * 86400 * 10000000) + FILETIME_1970
            except (OverflowError, ValueError):  # a stored infinity or NaN compares as nothing
                return None
        return value & 0xFFFFFFFFFFFFFFFF
    return value & 0xFFFFFFFF


_COMPARE = {b"EQ": lambda a, b: a == b, b"NE": lambda a, b: a != b,
            b"GE": lambda a, b: a >= b, b"LE": lambda a, b: a <= b}


def _text(kind, value):
    if kind == props.PT_STRING8:
        return value.decode("cp1252", "replace")
    if kind == props.PT_UNICODE:
        return value
    return None


def _prop_key(take, one, db, rows, fixed=None):
    tag = number(take(), "a property tag")
    if fixed is not None and tag >> 16 != fixed:
        raise Bad("PROPIMPORTANCE and PROPATTACHMENT name their own property")
    op = take()
    if not isinstance(op, Atom):
        raise Bad("a property comparison expected")
    op = op.upper()
    get = (lambda r: _stored(db, r, tag))
    if op == b"EXISTS":
        return lambda n, r: get(r) is not None
    m = re.match(rb"(DWORD|QWORD)_(EQ|NE|GE|LE|BM|NB)\Z", op)
    if m:
        wide = m.group(1) == b"QWORD"
        if wide:
            if m.group(2) in (b"BM", b"NB"):
                raise Bad("QWORD takes EQ, NE, GE or LE")
            want = (number(take(), "high 32 bits") << 32) | number(take(), "low 32 bits")
        else:
            want = number(take(), "a 32-bit number")

        def test(n, r):
            found = get(r)
            v = _as_number(found[0], found[1], wide) if found else None
            if v is None:
                return False
            if m.group(2) == b"BM":
                return v & want != 0
            if m.group(2) == b"NB":
                return v & want == 0
            return _COMPARE[m.group(2)](v, want)
        return test
    if op in (b"SUBSTRING", b"BEGINSWITH", b"FULLSTRING"):
        raw = astring(take())
        if len(raw) % 2:
            raise Bad("a UTF-16LE value has an even length")
        want = raw.decode("utf-16-le", "replace").lower()
        match = {b"SUBSTRING": lambda v: want in v, b"BEGINSWITH": lambda v: v.startswith(want),
                 b"FULLSTRING": lambda v: v == want}[op]

        def text_test(n, r):
            found = get(r)
            v = _text(*found) if found else None
            return v is not None and match(v.lower())
        return text_test
    if op in (b"BINARY_EQ", b"BINARY_NE"):
        want = astring(take())

        def binary_test(n, r):
            found = get(r)
            if found is None or not isinstance(found[1], bytes) or found[0] != props.PT_BINARY:
                return op == b"BINARY_NE"
            return (found[1] == want) == (op == b"BINARY_EQ")
        return binary_test
    raise Bad("unknown property comparison")


def _orlist(take, one, db, rows):
    members = take()
    if not isinstance(members, list) or not members:
        raise Bad("ORLIST (keys) expected")
    tests = search.compile_keys(members, rows, db, each=True)
    return lambda n, r: any(t(n, r) for t in tests)


def _parent(equal):
    def parse(take, one, db, rows):
        owner = number(take(), "owner")
        fid = number(take(), "folder")
        return lambda n, r: ((r["owner"], r["folder"]) == (owner, fid)) == equal
    return parse


def _changes(take, one, db, rows):
    since = (number(take(), "high 32 bits") << 32) | number(take(), "low 32 bits")

    def test(n, r):
        if db is None:
            return True
        m = db.execute("SELECT modid FROM message_meta WHERE owner = ? AND folder = ? AND uid = ?",
                       (r["owner"], r["folder"], r["uid"])).fetchone()
        return (m[0] if m else 1) > since
    return test


search.EXTRA_KEYS.update({
    b"ORLIST": _orlist,
    b"PROP": _prop_key,
    b"PROPIMPORTANCE": lambda take, one, db, rows: _prop_key(take, one, db, rows, 0x0017),
    b"PROPATTACHMENT": lambda take, one, db, rows: _prop_key(take, one, db, rows, 0x0E1B),
    b"PARENTFLD_EQ": _parent(True),
    b"PARENTFLD_NE": _parent(False),
    b"CHANGES": _changes,
})


# UID SORT (keys) charset criteria; "NEIGHBOR uid" in front of the criteria asks for the place of
# one message instead of the whole list

_TYPE_WORDS = {b"INT32", b"INT64", b"UINT64", b"UINT16", b"STR", b"USTR", b"IMPORTANCE", b"ATTACHMENT"}


def _sort_keys(args, db, folder_path):
    if not isinstance(args, list) or not args:
        raise Bad("(sort keys) expected")
    keys, i = [], 0
    while i < len(args):
        reverse = False
        tok = args[i]
        if isinstance(tok, Atom) and tok.upper() == b"REVERSE":
            reverse = True
            i += 1
            if i >= len(args):
                raise Bad("a sort key after REVERSE")
            tok = args[i]
        if not isinstance(tok, Atom):
            raise Bad("sort key expected")
        word = tok.upper()
        i += 1
        if word == b"PROP":
            if i + 1 >= len(args):
                raise Bad("PROP tag type expected")
            tag = number(args[i], "a property tag")
            kind = args[i + 1].upper() if isinstance(args[i + 1], Atom) else None
            if kind not in _TYPE_WORDS:
                raise Bad("a property type word expected")
            i += 2
            keys.append((_prop_sort(db, tag), reverse))
            continue
        if word not in _SORT_KEYS:
            raise Bad("unknown sort key")
        keys.append((_SORT_KEYS[word] or folder_path, reverse))
    return keys


def _prop_sort(db, tag):
    def key(r):
        found = _stored(db, r, tag)
        if found is None:
            return (0, 0)
        v = found[1]
        # one id may hold values of other types in other messages: numbers, then texts, then
        # lists, never compared with each other
        if isinstance(v, str):
            return (1, 1, unicode_casemap(v))
        if isinstance(v, bytes):
            return (1, 1, unicode_casemap(v.decode("cp1252", "replace")))
        if isinstance(v, list):
            return (1, 2, str(v))
        return (1, 0, v)
    return key


def _first_mailbox(row, name):
    """RFC 5256: the mailbox of the field's first address in the envelope, case ignored: the
    local part, or for a group the group's name (its start marker comes first)."""
    for group, members in fetch.address_list(fetch.top_fields(row["mime"]), name):
        if group is not None:
            return unicode_casemap(group)
        for _, mailbox, _ in members:
            return unicode_casemap(mailbox)
    return ""


_SUBJECT_TRAILER = re.compile(r"(\s|\(fwd\))+\Z", re.I)
_SUBJECT_BLOB = r"\[[^\[\]]*\]\s*"
_SUBJECT_LEADER = re.compile(r"(%s)*(re|fwd?)\s*(%s)?:\s*" % (_SUBJECT_BLOB, _SUBJECT_BLOB), re.I)


def unicode_casemap(text):
    """RFC 5051's i;unicode-casemap key: each character's titlecase, fully decomposed (so that
    "[" sorts after the letters, as in the other server)."""
    return unicodedata.normalize("NFKD", "".join(c.title() for c in text))


def _base_subject(row):
    """RFC 5256's base subject: encoded words decoded, runs of white space one blank, trailers
    "(fwd)", leaders "Re:", "Fw:", "Fwd:" with their "[blob]"s, a leading blob that leaves
    something, and "[fwd: ...]" wrappers removed, as often as they occur; case ignored."""
    return _base_subject_of(row["mime"])


@functools.lru_cache(maxsize=4096)
def _base_subject_of(mime):
    """The base subject of the message `mime` (each sort by subject asks for every message of the
    folder, and a view sorts its folder again at each change: worked out once a text, the texts
    of a kept list being the same objects, their hashes kept)."""
    value = fetch.top_fields(mime).get("Subject")
    if value is None:
        return ""
    try:
        text = str(email.header.make_header(email.header.decode_header(fetch._unfold(value))))
    except (ValueError, LookupError, UnicodeError):
        text = fetch._unfold(value)
    text = re.sub(r"\s+", " ", text).strip()
    while True:
        text = _SUBJECT_TRAILER.sub("", text)
        while True:
            before = text
            text = _SUBJECT_LEADER.sub("", text, count=1) if _SUBJECT_LEADER.match(text) else text
            blob = re.match(_SUBJECT_BLOB, text)
            if blob and text[blob.end():]:
                text = text[blob.end():]
            if text == before:
                break
        if text.lower().startswith("[fwd:") and text.endswith("]"):
            text = text[5:-1].strip()
            continue
        return unicode_casemap(text)


def _sent_time(row):
    """Seconds since 1970 of the Date field (RFC 5256: the internal date when it has none)."""
    d = search.sent_time(row)
    if d is None:
        return row["internaldate"]
    if d.tzinfo is None:
        d = d.replace(tzinfo=datetime.timezone.utc)
    return int(d.timestamp())


_SORT_KEYS = {
    b"ARRIVAL": lambda r: r["internaldate"],
    b"DATE": lambda r: _sent_time(r),
    b"SIZE": lambda r: r["size"],
    b"SUBJECT": _base_subject,
    b"FROM": lambda r: _first_mailbox(r, "From"),
    b"TO": lambda r: _first_mailbox(r, "To"),
    b"CC": lambda r: _first_mailbox(r, "Cc"),
    b"BCC": lambda r: _first_mailbox(r, "Bcc"),
    b"UID": lambda r: r["uid"],
    b"FOLDERNAME": None,  # the folder's path, looked up per command
}


def sort(self, db, args):
    if len(args) < 3:
        raise Bad("(sort keys), charset and criteria expected")
    rows = self._messages(db)
    if rows is None:
        return Reply().done(b"NO", b"the folder is gone")
    if astring(args[1]).upper() not in (b"US-ASCII", b"UTF-8"):
        return Reply().done(b"NO", b"[BADCHARSET (US-ASCII UTF-8)] unknown charset")
    paths = {}

    def folder_path(r):
        k = (r["owner"], r["folder"])
        if k not in paths:
            f = store.Store.folder_by_id(db, *k)
            paths[k] = unicode_casemap(f["path"] if f else "")
        return paths[k]
    keys = _sort_keys(args[0], db, folder_path)
    criteria = args[2:]
    reference = None
    if criteria and isinstance(criteria[0], Atom) and criteria[0].upper() == b"NEIGHBOR":
        if len(criteria) < 3:
            raise Bad("NEIGHBOR uid and criteria expected")
        reference = number(criteria[1], "the reference UID")
        criteria = criteria[2:]
    test = search.compile_keys(criteria, rows, db)
    # A view asks for the neighbours of one message after another: the folder's order is worked
    # out once while the database stays as it was.
    kept = ("SORT", self.user["name"], self.selected, _frozen(args[0]), _frozen(criteria))
    uids = store.Store.kept_result(db, kept)
    if uids is None:
        found = [r for n, r in enumerate(rows, 1) if test(n, r)]
        found.sort(key=lambda r: r["uid"])  # ties keep UID order
        for key, reverse in reversed(keys):
            found.sort(key=key, reverse=reverse)
        uids = [r["uid"] for r in found]
        store.Store.keep_result(db, kept, uids)
    if reference is not None:
        uids = _neighbours(uids, reference)
    r = Reply()
    r.untagged(b"SORT" + b"".join(b" %d" % u for u in uids))
    return r


def _frozen(value):
    """A command's argument as a key: its kind (atom, string, list) and its bytes."""
    if isinstance(value, list):
        return tuple(_frozen(v) for v in value)
    return (type(value).__name__, bytes(value) if isinstance(value, (bytes, bytearray)) else repr(value))


def _neighbours(uids, reference):
    """The reference and the message before it (the one after it when it comes first; the
    reference alone when it is the only one); nothing when it is not among them."""
    if reference not in uids:
        return []
    k = uids.index(reference)
    if k > 0:
        return [uids[k - 1], reference]
    return uids[:2]


# VYNSETSEARCH (flags) (owner folder ...) charset criteria, on the selected search folder;
# VYNGETSEARCH answers them back in the same language

def _serialise(items):
    out = []
    for item in items:
        if isinstance(item, list):
            out.append(b"(" + _serialise(item) + b")")
        elif isinstance(item, String):
            out.append(b"{%d}\r\n" % len(item) + bytes(item))
        else:
            out.append(bytes(item))
    return b" ".join(out)


def set_search(self, db, args):
    if len(args) < 4 or not isinstance(args[0], list) or not isinstance(args[1], list):
        raise Bad("(flags) (owner folder ...) charset criteria expected")
    if not all(isinstance(f, Atom) for f in args[0]):
        raise Bad("search flags are atoms")
    if len(args[1]) % 2:
        raise Bad("owner and folder pairs expected")
    scope = numbers(args[1], len(args[1]), "owner and folder numbers")
    if astring(args[2]).upper() not in (b"US-ASCII", b"UTF-8"):
        return Reply().done(b"NO", b"[BADCHARSET (US-ASCII UTF-8)] unknown charset")
    criteria = args[3:]
    if criteria != [[]]:
        search.compile_keys(criteria, [], db)  # malformed criteria: BAD before anything is kept
    owner, fid, _, _ = self.selected
    folder = store.Store.folder_by_id(db, owner, fid)
    if folder is None or not folder["search"] or owner != self.user["id"]:
        return Reply().done(b"NO", b"not a search folder of yours")
    for k in range(0, len(scope), 2):
        if store.Store.folder_by_id(db, scope[k], scope[k + 1]) is None:
            return Reply().done(b"NO", b"[NONEXISTENT] no such folder to search")
    flags = b" ".join(bytes(f) for f in args[0])
    db.execute("INSERT OR REPLACE INTO search_criteria (owner, folder, flags, scope, criteria) "
               "VALUES (?, ?, ?, ?, ?)", (owner, fid, flags, b" ".join(b"%d" % x for x in scope),
                                         _serialise(criteria)))
    # the search runs at once here: its completion goes to the watchers of the search folder
    refresh_search_folder(self.store, db, owner, fid)
    self.events.append((owner, fid, b"* FLD (%d %d %d %d) SEARCHED\r\n"
                        % (owner, fid, owner, folder["parent"] or 0)))
    return Reply().done(b"OK", b"VYNSETSEARCH completed")


def get_search(self, db, args):
    if args:
        raise Bad("no arguments expected")
    owner, fid, _, _ = self.selected
    row = db.execute("SELECT * FROM search_criteria WHERE owner = ? AND folder = ?", (owner, fid)).fetchone()
    r = Reply()
    if row is not None:
        r.untagged(b"VYNGETSEARCH (%s) (%s) UTF-8 %s" % (row["flags"], row["scope"], row["criteria"]))
    return r


# A search folder's contents: the messages its criteria find in the folders it searches (their
# subfolders too with \Recursive), shown as messages of its own (copies with UIDs of the search
# folder, kept in search_results with the real message each stands for). They are brought up to
# date whenever the folder is selected and when its criteria are set.

def _parse_criteria(text):
    """The criteria kept as text (as _serialise wrote them: literals "{n}" CR LF bytes, which
    are skipped whole) parsed again as a command's arguments."""
    segments, literals, rest = [], [], b"X " + text
    while True:
        m = re.search(rb"\{([0-9]{1,10})\}\r\n", rest)
        if not m:
            segments.append(rest)
            break
        n = int(m.group(1))
        segments.append(rest[:m.start()] + b"{%d+}" % n)
        literals.append(rest[m.end():m.end() + n])
        rest = rest[m.end() + n:]
    return wire.parse_arguments(wire.Command(segments, literals), 2)


def refresh_search_folder(session_store, db, owner, fid):
    """Brings the search folder's copies up to date with what its criteria find; the number of
    messages it shows. Nothing for a folder without criteria."""
    row = db.execute("SELECT * FROM search_criteria WHERE owner = ? AND folder = ?", (owner, fid)).fetchone()
    if row is None:
        return
    criteria = _parse_criteria(row["criteria"])
    recursive = b"\\RECURSIVE" in row["flags"].upper().split()
    scope = [int(x) for x in row["scope"].split()]
    folders = []
    for k in range(0, len(scope), 2):
        if recursive:
            folders += [(scope[k], f["id"]) for f in store.Store.subtree(db, scope[k], scope[k + 1])]
        else:
            folders.append((scope[k], scope[k + 1]))
    found = {}
    for real_owner, real_folder in dict.fromkeys(folders):
        if (real_owner, real_folder) == (owner, fid):
            continue
        if db.execute("SELECT search FROM folders WHERE owner = ? AND id = ?",
                      (real_owner, real_folder)).fetchone() in (None, (1,)):
            continue  # gone, or another search folder
        rows = store.Store.messages(db, real_owner, real_folder, 0)
        test = search.compile_keys(criteria, rows, db) if criteria != [[]] else (lambda n, r: True)
        for n, r in enumerate(rows, 1):
            if test(n, r):
                found[(real_owner, real_folder, r["uid"])] = r
    shown = {(r["real_owner"], r["real_folder"], r["real_uid"]): r["uid"] for r in db.execute(
        "SELECT * FROM search_results WHERE owner = ? AND folder = ?", (owner, fid))}
    for real, uid in shown.items():
        if real not in found:
            db.execute("DELETE FROM search_results WHERE owner = ? AND folder = ? AND uid = ?", (owner, fid, uid))
            session_store.delete_message(db, owner, fid, uid)
    for real, r in found.items():
        if real in shown:
            copy = db.execute("SELECT mime, flags FROM messages WHERE owner = ? AND folder = ? AND uid = ?",
                              (owner, fid, shown[real])).fetchone()
            if copy is not None and copy["mime"] != r["mime"]:
                db.execute("UPDATE messages SET mime = ?, size = ? WHERE owner = ? AND folder = ? AND uid = ?",
                           (r["mime"], len(r["mime"]), owner, fid, shown[real]))
            continue
        uid = session_store.add_message(db, owner, fid, r["mime"], r["flags"], 0, r["internaldate"])
        db.execute("INSERT INTO search_results VALUES (?, ?, ?, ?, ?, ?)", (owner, fid, uid) + real)


def _refreshing(select_command, folder_of):
    """A selection command that first brings the search folder it selects up to date."""
    def run(self, db, args):
        try:
            owner, fid = folder_of(self, db, args)
        except (Bad, TypeError, ValueError, IndexError):
            owner = fid = None
        if owner is not None and owner == self.user["id"]:
            refresh_search_folder(self.store, db, owner, fid)
        return select_command(self, db, args)
    return run


def _vynselect_folder(self, db, args):
    return numbers(args[0], 3, "(owner folder associated)")[:2]


def _select_folder(self, db, args):
    path = astring(args[0]).decode("utf-8", "surrogateescape")
    folder = self.store.folder_by_path(db, self.user["id"], path)
    return (folder["owner"], folder["id"]) if folder is not None else (None, None)


def register(commands):
    commands.update({
        b"UID SORT": ("selected", sort),
        b"VYNSETSEARCH": ("selected", set_search),
        b"VYNGETSEARCH": ("selected", get_search),
        b"VYNSELECT": ("auth", _refreshing(imap.Session.vyn_select, _vynselect_folder)),
        b"SELECT": ("auth", _refreshing(imap.Session.select, _select_folder)),
        b"EXAMINE": ("auth", _refreshing(imap.Session.examine, _select_folder)),
    })


register(imap.COMMANDS)
