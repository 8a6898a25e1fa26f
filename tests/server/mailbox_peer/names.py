"""Named properties: VYNGETID turns (property set, name or number) into property ids from 0x8000
on, making missing ones on request; VYNGETNAME turns ids back into names. One mapping serves the
whole server; its number, the first of a VYNGETID answer, is MAPPING: the name signature the
session start reports (NAMESIGNATUREID), under which clients keep the names they learn."""
import re

from . import imap, store
from .imap import Reply, _NUMBER as NUMBER
from .wire import Atom, Bad, String, quote

MAPPING = store.NAME_SIGNATURE_ID
FIRST_ID = 0x8000
LAST_ID = 0xFFFE
_NAME_FLAGS = re.compile(rb"(NOID)?(NOSTR)?\Z", re.I)
MAX_NAME = 2 * 4096  # bytes of a string name (UTF-16LE)


def _number(item, limit=0xFFFFFFFF):
    if not isinstance(item, Atom) or not NUMBER.match(item) or int(item) > limit:
        raise Bad("a decimal number expected")
    return int(item)


def _guid(item):
    if not isinstance(item, (Atom, String)) or len(item) != 16:
        raise Bad("a property set of 16 bytes expected")
    return bytes(item)


def _name(item):
    """(number, None) or (None, UTF-16LE bytes without the terminator) of a name."""
    if isinstance(item, Atom):
        return _number(item), None
    if not isinstance(item, String) or len(item) % 2 or len(item) > MAX_NAME:
        raise Bad("a name is a number or a literal of UTF-16LE units")
    name = bytes(item)
    if name.endswith(b"\0\0"):
        name = name[:-2]
    if not name or b"\0\0" in [name[i:i + 2] for i in range(0, len(name), 2)]:
        raise Bad("a name is not empty and holds no NUL unit")
    return None, name


def _find(db, guid, number, name):
    if number is not None:
        row = db.execute("SELECT id FROM named_props WHERE guid = ? AND number = ?", (guid, number)).fetchone()
    else:
        row = db.execute("SELECT id FROM named_props WHERE guid = ? AND name = ?", (guid, name)).fetchone()
    return row["id"] if row else None


def id_of(db, guid, number, name, make):
    """The id of a name (a number, or UTF-16LE bytes when `number` is None) of a property set, made
    when missing and `make`; None when it is missing and not made (or no id is left)."""
    found = _find(db, guid, number, name)
    if found is None and make:
        top = db.execute("SELECT COALESCE(MAX(id), ?) FROM named_props", (FIRST_ID - 1,)).fetchone()[0]
        if top < LAST_ID:
            found = top + 1
            db.execute("INSERT INTO named_props VALUES (?, ?, ?, ?)", (found, guid, number, name))
    return found


def get_ids(session, db, args):
    """VYNGETID mapping (DOCREATE) (name set name set ...) -> * VYNGETID mapping id id ..."""
    if len(args) != 3 or not isinstance(args[1], list) or not isinstance(args[2], list):
        raise Bad("mapping (flags) (names) expected")
    _number(args[0])
    flags = [a.upper() if isinstance(a, Atom) else None for a in args[1]]
    if flags not in ([], [b"DOCREATE"]):
        raise Bad("the flags are () or (DOCREATE)")
    if len(args[2]) % 2:
        raise Bad("name and property set pairs expected")
    wanted = [(_guid(args[2][k + 1]),) + _name(args[2][k]) for k in range(0, len(args[2]), 2)]
    ids = []
    for guid, number, name in wanted:
        ids.append(id_of(db, guid, number, name, bool(flags)) or 0)  # 0: not mapped (or no id left)
    r = Reply()
    r.untagged(b"VYNGETID %d" % MAPPING + b"".join(b" %d" % i for i in ids))
    return r.done(b"OK", b"VYNGETID completed")


def get_names(session, db, args):
    """VYNGETNAME mapping {set} (NOID NOSTR) (id ...) -> * VYNGETNAME (entry ...), an entry NIL,
    or the name (number or UTF-16LE literal) and the property set."""
    if len(args) != 4 or not isinstance(args[1], String) or not isinstance(args[2], list) \
            or not isinstance(args[3], list):
        raise Bad("mapping {set} (flags) (ids) expected")
    _number(args[0])
    only = bytes(args[1])
    if len(only) not in (0, 16):
        raise Bad("the property set is 16 bytes or none")
    if not all(isinstance(a, Atom) and _NAME_FLAGS.match(a) for a in args[2]):
        raise Bad("the flags are NOID and NOSTR")
    words = b"".join(a.upper() for a in args[2])
    no_id, no_string = b"NOID" in words, b"NOSTR" in words
    entries = []
    for item in args[3]:
        pid = _number(item, 0xFFFF)
        row = db.execute("SELECT * FROM named_props WHERE id = ?", (pid,)).fetchone()
        if (row is None or (only and row["guid"] != only)
                or (row["number"] is not None and no_id) or (row["name"] is not None and no_string)):
            entries.append(b"NIL")
        elif row["number"] is not None:
            entries.append(b"%d " % row["number"] + quote(row["guid"]))
        else:
            entries.append(quote(row["name"]) + b" " + quote(row["guid"]))
    r = Reply()
    r.untagged(b"VYNGETNAME (" + b" ".join(entries) + b")")
    return r.done(b"OK", b"VYNGETNAME completed")


COMMANDS = {
    b"VYNGETID": ("auth", get_ids),
    b"VYNGETNAME": ("auth", get_names),
}
imap.COMMANDS.update(COMMANDS)
