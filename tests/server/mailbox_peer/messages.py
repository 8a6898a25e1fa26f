"""The message commands beyond RFC 3501's reads: storing a message (VYNSAVE, APPEND), its
properties (VYNSETMSG and the PROPS item of FETCH), copies (UID VYNCOPY), the server's own FETCH
items (modification ids, real and source ids, the parent) and the modification ids that changing
commands give in their completion ("[MODIFICATIONID owner_folder_uid(modid_contentmodid)]").

Every change that adds, replaces or changes a message hands the watchers of its folder one block
("* FLD (...)", the counters, then "* uid FETCH (FLAGS (... \\NewMessage|\\Replaced|
\\PropertyChange))"), as UID STORE does for flags.
"""
import calendar
import datetime
import re

from . import fetch, imap, props, rights, store, sync_changes
from .imap import Reply
from .wire import Atom, Bad, Literal, String, astring

_NUMBER = re.compile(rb"[0-9]{1,10}\Z")
_DATE_TIME = re.compile(rb" ?([0-9]{1,2})-([A-Za-z]{3})-([0-9]{4}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) "
                        rb"([+-])([0-9]{2})([0-9]{2})\Z")
_MONTHS = {m.upper().encode(): i for i, m in enumerate(fetch._MONTHS, 1)}
MAX_PROPS_LIMIT = 64 * 1024 * 1024


def numbers(item, count, what):
    """The `count` 32-bit decimal numbers of a parenthesised list; Bad otherwise."""
    if (not isinstance(item, list) or len(item) != count
            or not all(isinstance(a, Atom) and _NUMBER.match(a) and int(a) <= 0xFFFFFFFF for a in item)):
        raise Bad(what + " expected")
    return [int(a) for a in item]


def number(item, what):
    if not isinstance(item, Atom) or not _NUMBER.match(item) or int(item) > 0xFFFFFFFF:
        raise Bad(what + " expected")
    return int(item)


def folder_with_right(session, db, owner, fid, right):
    """The folder (not a top container) on which the user has `right` (RFC 4314's letters: "i"
    to put messages in, "w" to change them; every right on one's own), or None: a folder one
    may not change is not told apart from one that is not there."""
    if fid == store.CONTAINER:
        return None
    folder = session.store.folder_by_id(db, owner, fid)
    if folder is None or right not in rights.rights_of(db, session.user, owner, fid):
        return None
    return folder


def parse_date(text):
    """Seconds since 1970 of an IMAP date-time ("dd-Mon-yyyy hh:mm:ss +zzzz"); Bad otherwise."""
    m = _DATE_TIME.match(text)
    if not m or m.group(2).upper() not in _MONTHS:
        raise Bad("date and time dd-Mon-yyyy hh:mm:ss +zzzz expected")
    try:
        t = calendar.timegm(datetime.datetime(int(m.group(3)), _MONTHS[m.group(2).upper()], int(m.group(1)),
                                              int(m.group(4)), int(m.group(5)), int(m.group(6))).timetuple())
    except (ValueError, OverflowError):
        raise Bad("no such date")
    offset = (int(m.group(8)) * 60 + int(m.group(9))) * 60
    return t - offset if m.group(7) == b"+" else t + offset


def parse_flags(item):
    """The flag text of a flag list argument."""
    if not isinstance(item, list) or not all(isinstance(f, Atom) and imap._FLAG.match(f) for f in item):
        raise Bad("flag list expected")
    given = {imap._canonical_flag(f.decode("ascii")) for f in item}
    if any(f.startswith("\\") and f not in imap._SYSTEM for f in given):
        raise Bad("unknown system flag")
    return imap._flag_text(given)


def flags_and_date(middle, order):
    """(flag text or None, seconds or None) of the optional "(flags)" and date-time arguments
    between a store command's target and its message."""
    middle = list(middle)
    flags = date = None
    if middle and isinstance(middle[0], list):
        flags = parse_flags(middle.pop(0))
    if middle and isinstance(middle[0], String):
        date = parse_date(bytes(middle.pop(0)))
    if middle:
        raise Bad(order)
    return flags, date


def modification(db, owner, fid, uid):
    row = db.execute("SELECT modid, content_modid FROM message_meta WHERE owner = ? AND folder = ? "
                     "AND uid = ?", (owner, fid, uid)).fetchone()
    return (row[0], row[1]) if row else (1, 1)


def modification_code(db, owner, fid, uid):
    return b"[MODIFICATIONID %d_%d_%d(%d_%d)]" % ((owner, fid, uid) + modification(db, owner, fid, uid))


def next_modification(db):
    db.execute("UPDATE counters SET value = value + 1 WHERE name = 'modification'")
    return db.execute("SELECT value FROM counters WHERE name = 'modification'").fetchone()[0]


def touch(db, owner, fid, uid):
    """A new modification id for a message whose properties changed."""
    value = next_modification(db)
    db.execute("INSERT OR IGNORE INTO message_meta (owner, folder, uid) VALUES (?, ?, ?)", (owner, fid, uid))
    db.execute("UPDATE message_meta SET modid = ? WHERE owner = ? AND folder = ? AND uid = ?",
               (value, owner, fid, uid))


def message(db, owner, fid, uid, assoc=None):
    row = db.execute("SELECT * FROM messages WHERE owner = ? AND folder = ? AND uid = ?",
                     (owner, fid, uid)).fetchone()
    if row is None or (assoc is not None and row["assoc"] != assoc):
        return None
    return row


def folder_block(db, owner, fid, assoc, lines):
    """The block the folder's watchers get for message changes: the folder line, its counters,
    then the message lines."""
    folder = store.Store.folder_by_id(db, owner, fid)
    total, unseen = store.Store.message_counts(db, owner, fid, assoc)
    return (owner, fid, b"* FLD (%d %d %d %d)%s\r\n" % (owner, fid, owner, folder["parent"] or 0,
                                                       b" ASSOCIATED" if assoc else b"")
            + b"* EXISTS %d\r\n* UNSEEN %d\r\n" % (total, unseen) + b"".join(lines))


def flag_line(uid, flags, word):
    inner = " ".join(([word] if word else []) + flags.split())
    return b"* %d FETCH (FLAGS (%s))\r\n" % (uid, inner.encode())


def add(store_, db, owner, fid, mime, flags, assoc, date):
    """Stores a new message; (uid, the watchers' block)."""
    uid = store_.add_message(db, owner, fid, mime, flags, assoc, date)
    return uid, folder_block(db, owner, fid, assoc, [flag_line(uid, flags, "\\NewMessage")])


def quota_refusal(session, db, owner, size, replaced=None, added=1):
    """(NO, text) when `added` messages of `size` bytes in all (in place of `replaced`, a row)
    would take the owner past a quota limit (0: no limit); None otherwise."""
    user = session.store.user_by_id(db, owner)
    used, count = session.store.usage(db, owner)
    if replaced is not None:
        used, count = used - replaced["size"], count - 1
    if user["quota_storage_kib"] and (used + size + 1023) // 1024 > user["quota_storage_kib"]:
        return b"NO", b"[OVERQUOTA] the storage quota would be exceeded"
    if user["quota_messages"] and count + added > user["quota_messages"]:
        return b"NO", b"[OVERQUOTA] the message quota would be exceeded"
    return None


def check_save(self, db, args, size):
    """VYNSAVE before its message: a folder that is not there, a UID to replace that is not
    there, or a quota that the message would exceed are refused before the continuation."""
    try:
        owner, fid, assoc = numbers(args[0], 3, "(owner folder associated)")
        uid = number(args[-1], "the replaced UID")
    except (Bad, IndexError):
        return None  # the whole command gets its BAD
    if folder_with_right(self, db, owner, fid, "i") is None:
        return b"NO", b"[NONEXISTENT] no such folder"
    old = message(db, owner, fid, uid, assoc) if uid else None
    if uid and old is None:
        return b"NO", b"[NONEXISTENT] no such message to replace"
    return quota_refusal(self, db, owner, size, old)


def check_append(self, db, args, size):
    if not args or isinstance(args[0], list):
        return None
    path = astring(args[0]).decode("utf-8", "surrogateescape")
    folder = self.store.folder_by_path(db, self.user["id"], path) if path else None
    if folder is None or folder["id"] == store.CONTAINER:
        return b"NO", b"[TRYCREATE] no such folder"
    return quota_refusal(self, db, folder["owner"], size)


# VYNSAVE (owner folder assoc) [(flags)] ["date"] uid {size}

def save(self, db, args):
    if len(args) < 3:
        raise Bad("(owner folder associated) [(flags)] [date] uid and the message expected")
    owner, fid, assoc = numbers(args[0], 3, "(owner folder associated)")
    if assoc > 1:
        raise Bad("the associated flag is 0 or 1")
    mime, uid = args[-1], number(args[-2], "the replaced UID")
    if not isinstance(mime, String):
        raise Bad("the message as a literal expected")
    flags, date = flags_and_date(args[1:-2], "(flags), then the date, then the UID")
    folder = folder_with_right(self, db, owner, fid, "i")
    if folder is None:
        return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
    mime = bytes(mime)
    old = message(db, owner, fid, uid, assoc) if uid else None
    if uid and old is None:
        return Reply().done(b"NO", b"[NONEXISTENT] no such message to replace")
    refusal = quota_refusal(self, db, owner, len(mime), old)
    if refusal is not None:
        return Reply().done(*refusal)
    if uid == 0:
        uid, block = add(self.store, db, owner, fid, mime, flags or "", assoc, date)
    else:
        db.execute("UPDATE messages SET mime = ?, size = ?, flags = ?, internaldate = ? "
                   "WHERE owner = ? AND folder = ? AND uid = ?",
                   (mime, len(mime), old["flags"] if flags is None else flags,
                    old["internaldate"] if date is None else date, owner, fid, uid))
        # The new content carries these: a stored value another client set would shadow it.
        db.execute("DELETE FROM message_props WHERE owner = ? AND folder = ? AND uid = ? AND part = 0 AND id IN (%s)"
                   % ", ".join("?" * len(props.MIME_CARRIED)), (owner, fid, uid) + tuple(sorted(props.MIME_CARRIED)))
        block = folder_block(db, owner, fid, assoc, [flag_line(uid, old["flags"] if flags is None else flags,
                                                             "\\Replaced")])
    self.events.append(block)
    return Reply().done(b"OK", b"[APPENDUID %d %d] %s VYNSAVE completed"
                        % (folder["uidvalidity"], uid, modification_code(db, owner, fid, uid)))


# APPEND mailbox [(flags)] [date-time] literal (RFC 3501)

def append(self, db, args):
    if len(args) < 2 or not isinstance(args[-1], String) or isinstance(args[0], list):
        raise Bad("folder, [(flags)], [date] and the message expected")
    path = astring(args[0]).decode("utf-8", "surrogateescape")
    flags, date = flags_and_date(args[1:-1], "(flags), then the date, then the message")
    folder = self.store.folder_by_path(db, self.user["id"], path) if path else None
    if folder is None or folder["id"] == store.CONTAINER:
        return Reply().done(b"NO", b"[TRYCREATE] no such folder")
    refusal = quota_refusal(self, db, folder["owner"], len(args[-1]))
    if refusal is not None:
        return Reply().done(*refusal)
    uid, block = add(self.store, db, folder["owner"], folder["id"], bytes(args[-1]), flags or "", 0, date)
    self.events.append(block)
    return Reply().done(b"OK", b"[APPENDUID %d %d] APPEND completed" % (folder["uidvalidity"], uid))


# VYNSETMSG (owner folder assoc uid part) tag value ... where value is a literal of the
# serialised form (non-synchronising), the raw bytes of a stream (synchronising) or 0 (deleted)

def set_message(self, db, args):
    if len(args) < 1:
        raise Bad("(owner folder associated uid part) and properties expected")
    owner, fid, assoc, uid, part = numbers(args[0], 5, "(owner folder associated uid part)")
    pairs = args[1:]
    if len(pairs) % 2:
        raise Bad("property tag and value pairs expected")
    changes = []
    for k in range(0, len(pairs), 2):
        tag = number(pairs[k], "a property tag")
        value = pairs[k + 1]
        if isinstance(value, Atom):
            if value != b"0":
                raise Bad("a value or 0 (deleted) expected")
            changes.append((tag, None))
            continue
        if not isinstance(value, String):
            raise Bad("a value or 0 (deleted) expected")
        try:
            data = props.stored_value(tag, bytes(value), isinstance(value, Literal) and value.synchronising)
        except ValueError as e:
            return Reply().done(b"NO", b"property %d: %s" % (tag, str(e).encode()))
        changes.append((tag, data))
    row = message(db, owner, fid, uid, assoc) if folder_with_right(self, db, owner, fid, "w") else None
    if row is None:
        return Reply().done(b"NO", b"[NONEXISTENT] no such message")
    real = real_ids(db, row)  # a search folder's message keeps its properties on the real one
    for tag, data in changes:
        db.execute("DELETE FROM message_props WHERE owner = ? AND folder = ? AND uid = ? AND part = ? "
                   "AND id = ?", real + (part, tag >> 16))
        if data is not None:
            db.execute("INSERT INTO message_props (owner, folder, uid, part, id, tag, value) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)", real + (part, tag >> 16, tag, data))
    if changes:
        touch(db, owner, fid, uid)
        if real != (owner, fid, uid):
            touch(db, *real)
        row = message(db, owner, fid, uid)
        self.events.append(folder_block(db, owner, fid, assoc,
                                        [flag_line(uid, row["flags"], "\\PropertyChange")]))
    return Reply().done(b"OK", b"%s VYNSETMSG completed" % modification_code(db, owner, fid, uid))


# UID VYNCOPY set (owner folder move)

def copy(self, db, args):
    if len(args) != 2:
        raise Bad("UID set and (owner folder move) expected")
    owner, fid, move = numbers(args[1], 3, "(owner folder move)")
    if move > 1:
        raise Bad("the move flag is 0 or 1")
    rows = self._messages(db)
    if rows is None:
        return Reply().done(b"NO", b"the folder is gone")
    chosen = self._chosen(rows, args[0], True)
    target = folder_with_right(self, db, owner, fid, "i")
    if target is None:
        return Reply().done(b"NO", b"[NONEXISTENT] no such target folder")
    src_owner, src_fid, assoc, read_only = self.selected
    if move and read_only:
        return Reply().done(b"NO", b"the folder is read-only")
    if not move or src_owner != owner:  # a move within the mailbox takes no more room
        refusal = quota_refusal(self, db, owner, sum(r["size"] for _, r in chosen), added=len(chosen))
        if chosen and refusal is not None:
            return Reply().done(*refusal)
    new, added, removed = [], [], []
    for _, row in chosen:
        uid = self.store.add_message(db, owner, fid, row["mime"], row["flags"], row["assoc"],
                                     row["internaldate"])
        db.execute("INSERT INTO message_props (owner, folder, uid, part, id, tag, value) "
                   "SELECT ?, ?, ?, part, id, tag, value FROM message_props "
                   "WHERE owner = ? AND folder = ? AND uid = ?",
                   (owner, fid, uid, src_owner, src_fid, row["uid"]))
        source = real_ids(db, row)  # a search folder's message: the real one
        modid, content = modification(db, *source)
        db.execute("UPDATE message_meta SET source_owner = ?, source_folder = ?, source_uid = ?, "
                   "source_modid = ?, source_content_modid = ? WHERE owner = ? AND folder = ? AND uid = ?",
                   source + (modid, content, owner, fid, uid))
        new.append(uid)
        added.append(flag_line(uid, row["flags"], "\\NewMessage"))
        if move:
            self.store.delete_message(db, src_owner, src_fid, row["uid"])
            removed.append(b"* EXPUNGE %d\r\n" % row["uid"])
    if added:
        self.events.append(folder_block(db, owner, fid, assoc, added))
    if removed:
        self.events.append(folder_block(db, src_owner, src_fid, assoc, removed))
    return Reply().done(b"OK", b"VYNCOPY %d %s completed" % (target["uidvalidity"], uid_set(new)))


def uid_set(uids):
    """"a:b,c" of ascending UIDs; "0" for none, which names no message."""
    if not uids:
        return b"0"
    out, start, last = [], uids[0], uids[0]
    for u in uids[1:] + [None]:
        if u is not None and u == last + 1:
            last = u
            continue
        out.append(b"%d" % start if start == last else b"%d:%d" % (start, last))
        if u is not None:
            start = last = u
    return b",".join(out)


# The modification ids in the completions of UID STORE and UID EXPUNGE

def uid_store(self, db, args):
    before = db.execute("SELECT value FROM counters WHERE name = 'modification'").fetchone()[0]
    reply = imap.Session.uid_store(self, db, args)
    if reply.status != b"OK" or self.selected is None:
        return reply
    owner, fid = self.selected[0], self.selected[1]
    row = db.execute("SELECT uid FROM message_meta WHERE owner = ? AND folder = ? AND modid > ? "
                     "ORDER BY uid DESC LIMIT 1", (owner, fid, before)).fetchone()
    if row is not None:
        reply.text = modification_code(db, owner, fid, row[0]) + b" " + reply.text
    # the other side of a search folder's message changed with it: its folder's watchers too
    others = {}
    for m in db.execute("SELECT m.owner, m.folder, m.uid, m.flags, m.assoc FROM message_meta t JOIN messages m "
                        "ON m.owner = t.owner AND m.folder = t.folder AND m.uid = t.uid WHERE t.modid > ? "
                        "AND NOT (t.owner = ? AND t.folder = ?) ORDER BY m.uid", (before, owner, fid)):
        others.setdefault((m["owner"], m["folder"], m["assoc"]), []).append(flag_line(m["uid"], m["flags"], None))
    for (o, f, assoc), lines in sorted(others.items()):
        self.events.append(folder_block(db, o, f, assoc, lines))
    return reply


def uid_expunge(self, db, args):
    gone = []
    rows = self._messages(db) if len(args) == 1 else None
    if rows:
        gone = [r for _, r in self._chosen(rows, args[0], True) if "\\Deleted" in r["flags"].split()]
    last = gone[-1] if gone else None
    content = modification(db, last["owner"], last["folder"], last["uid"])[1] if last else 0
    # what goes with them: the real messages of a search folder's ones, the copies of real ones
    linked = []
    for r in gone:
        linked += db.execute("SELECT real_owner, real_folder, real_uid FROM search_results WHERE owner = ? "
                             "AND folder = ? AND uid = ? UNION SELECT owner, folder, uid FROM search_results "
                             "WHERE real_owner = ? AND real_folder = ? AND real_uid = ?",
                             (r["owner"], r["folder"], r["uid"]) * 2).fetchall()
    reply = imap.Session.uid_expunge(self, db, args)
    others = {}
    for o, f, u in linked:
        others.setdefault((o, f), []).append(b"* EXPUNGE %d\r\n" % u)
    for (o, f), lines in sorted(others.items()):
        if store.Store.folder_by_id(db, o, f) is not None:
            self.events.append(folder_block(db, o, f, 0, lines))
    if reply.status == b"OK" and last is not None:
        reply.text = b"[MODIFICATIONID %d_%d_%d(%d_%d)] " % (
            last["owner"], last["folder"], last["uid"],
            sync_changes.tombstone_modid(db, last["owner"], last["folder"], last["uid"]) or next_modification(db),
            content) + reply.text
    return reply


# FETCH items of the server's own

def _props_item(tokens, i):
    """PROPS part limit (tags): the message's (part 0) or an attachment's stored properties;
    values longer than `limit` bytes are named without a value ("tag {0}")."""
    if i + 3 >= len(tokens):
        raise Bad("PROPS part limit (tags) expected")
    part = number(tokens[i + 1], "PROPS part")
    limit = number(tokens[i + 2], "PROPS size limit")
    tags = tokens[i + 3]
    if not isinstance(tags, list):
        raise Bad("PROPS tag list expected")
    wanted = [number(t, "a property tag") for t in tags]

    def render(db, row):
        rows = db.execute("SELECT tag, value FROM message_props WHERE owner = ? AND folder = ? AND uid = ? "
                          "AND part = ? ORDER BY rowid", real_ids(db, row) + (part,))
        stored = {r[0] >> 16: (r[0], r[1]) for r in rows}
        order = [stored[t >> 16] for t in wanted if t >> 16 in stored] if wanted else list(stored.values())
        out = []
        for tag, value in order:
            if len(value) > min(limit, MAX_PROPS_LIMIT):
                out.append(b"%d {0}\r\n" % tag)
            else:
                out.append(b"%d {%d}\r\n" % (tag, len(value)) + value)
        return b"PROPS (" + b" ".join(out) + b")"
    return fetch.Item(b"PROPS", render=render), i + 4


def _simple(name, render):
    def parse(tokens, i):
        return fetch.Item(name, render=render), i + 1
    return parse


def real_ids(db, row):
    """(owner, folder, uid) of the message a row stands for: its own, or for a search folder's
    message the real one (vynsearch.py keeps them)."""
    r = db.execute("SELECT real_owner, real_folder, real_uid FROM search_results WHERE owner = ? AND "
                   "folder = ? AND uid = ?", (row["owner"], row["folder"], row["uid"])).fetchone()
    return tuple(r) if r else (row["owner"], row["folder"], row["uid"])


def _meta(db, row):
    r = db.execute("SELECT * FROM message_meta WHERE owner = ? AND folder = ? AND uid = ?",
                   (row["owner"], row["folder"], row["uid"])).fetchone()
    return r


def _source(field):
    def render(db, row):
        m = _meta(db, row)
        if m is None or m["source_uid"] is None:
            return None  # not a copy: the item is left out
        return {b"SOURCEUID": b"SOURCEUID %d" % m["source_uid"],
                b"SOURCEMBOXID": b"SOURCEMBOXID %d_%d" % (m["source_owner"], m["source_folder"]),
                b"SOURCEMODIFICATIONID": b"SOURCEMODIFICATIONID %d_%d" % (m["source_modid"],
                                                                          m["source_content_modid"]),
                }[field]
    return render


def _modification_item(db, row):
    return b"MODIFICATIONID %d_%d" % modification(db, row["owner"], row["folder"], row["uid"])


fetch.EXTRA_ITEMS.update({
    b"PROPS": _props_item,
    b"MODIFICATIONID": _simple(b"MODIFICATIONID", _modification_item),
    b"REALMBOXID": _simple(b"REALMBOXID", lambda db, row: b"REALMBOXID %d_%d" % real_ids(db, row)[:2]),
    b"REALUID": _simple(b"REALUID", lambda db, row: b"REALUID %d" % real_ids(db, row)[2]),
    b"PARENT": _simple(b"PARENT", lambda db, row: b"PARENT %d %d" % real_ids(db, row)[:2]),
    b"SOURCEUID": _simple(b"SOURCEUID", _source(b"SOURCEUID")),
    b"SOURCEMBOXID": _simple(b"SOURCEMBOXID", _source(b"SOURCEMBOXID")),
    b"SOURCEMODIFICATIONID": _simple(b"SOURCEMODIFICATIONID", _source(b"SOURCEMODIFICATIONID")),
})


def register(commands):
    imap.ANNOUNCEMENT_CHECKS.update({b"VYNSAVE": check_save, b"APPEND": check_append})
    commands.update({
        b"VYNSAVE": ("auth", save),
        b"APPEND": ("auth", append),
        b"VYNSETMSG": ("auth", set_message),
        b"UID VYNCOPY": ("selected", copy),
        b"UID STORE": ("selected", uid_store),
        b"UID EXPUNGE": ("selected", uid_expunge),
    })


register(imap.COMMANDS)
