"""What a synchronising client reads of a folder's changes, and another client's edits that make
them:

- tombstones: a row per removed message (an expunge, another client's delete, a move out) with
  the modification id of its removal, taken from the mailbox-wide counter. "UID SEARCH CHANGES
  high low" answers them beside the changed messages, so that a client that was away learns of
  removals as well;
- a folder's sync key (VYNLIST's SYNCKEY): the highest modification id of the folder, its
  messages' and its tombstones', written as its high and low 32 bits. It grows with every change
  in the folder (a delivery, flags, properties, content, a removal, a copy in), and "CHANGES" with
  the key a client last read answers exactly what changed since;
- control-port requests: `edit` (properties set or deleted, the MIME replaced keeping the UID,
  the recipients changed), `move` of a message to another folder, `rename_folder` and
  `move_folder`.
"""
import base64
import re

from . import admin, imap, messages, props, store
from .wire import Atom

SCHEMA = """
CREATE TABLE IF NOT EXISTS tombstones (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, uid INTEGER NOT NULL,
  assoc INTEGER NOT NULL DEFAULT 0, modid INTEGER NOT NULL,
  PRIMARY KEY (owner, folder, uid));
CREATE INDEX IF NOT EXISTS tombstones_modid ON tombstones (owner, folder, modid);
CREATE INDEX IF NOT EXISTS message_meta_modid ON message_meta (owner, folder, modid);
CREATE TRIGGER IF NOT EXISTS message_tombstone AFTER DELETE ON messages BEGIN
  UPDATE counters SET value = value + 1 WHERE name = 'modification';
  INSERT OR REPLACE INTO tombstones (owner, folder, uid, assoc, modid)
    SELECT OLD.owner, OLD.folder, OLD.uid, OLD.assoc, value FROM counters WHERE name = 'modification';
END;
CREATE TRIGGER IF NOT EXISTS folder_tombstones_removed AFTER DELETE ON folders BEGIN
  DELETE FROM tombstones WHERE owner = OLD.owner AND folder = OLD.id;
END;
"""

# tombstones follow a folder's renumbering and go with the folder
store.Store.FOLDER_TABLES = store.Store.FOLDER_TABLES + (("tombstones", "owner", "folder"),)
_TAG = re.compile(r"(0x[0-9A-Fa-f]{1,8}|[0-9]{1,10})\Z")
SUBJECT_ID = 0x0037


def install(db):
    db.executescript(SCHEMA)


def folder_stamp(db, owner, fid):
    """The highest modification id of the folder (0 for a folder never changed)."""
    kept = db.execute("SELECT MAX(modid) FROM message_meta WHERE owner = ? AND folder = ?",
                      (owner, fid)).fetchone()[0] or 0
    gone = db.execute("SELECT MAX(modid) FROM tombstones WHERE owner = ? AND folder = ?",
                      (owner, fid)).fetchone()[0] or 0
    return max(kept, gone)


def sync_key(db, owner, fid):
    """VYNLIST's SYNCKEY item."""
    stamp = folder_stamp(db, owner, fid)
    return b"SYNCKEY %d_%d" % (stamp >> 32, stamp & 0xFFFFFFFF)


def tombstone_modid(db, owner, fid, uid):
    row = db.execute("SELECT modid FROM tombstones WHERE owner = ? AND folder = ? AND uid = ?",
                     (owner, fid, uid)).fetchone()
    return row[0] if row else None


def _changes_since(args):
    """The number of a plain "CHANGES high low" search, else None (the key combined with others
    answers only the messages that are there)."""
    if len(args) != 3 or not isinstance(args[0], Atom) or args[0].upper() != b"CHANGES":
        return None
    try:
        high, low = int(bytes(args[1])), int(bytes(args[2]))
    except ValueError:
        return None
    if not (0 <= high <= 0xFFFFFFFF and 0 <= low <= 0xFFFFFFFF):
        return None
    return (high << 32) | low


def uid_search(self, db, args):
    reply = _plain_uid_search(self, db, args)
    since = _changes_since(args)
    if reply.status != b"OK" or since is None or self.selected is None or not reply.lines:
        return reply
    owner, fid, assoc = self.selected[0], self.selected[1], self.selected[2]
    gone = [row[0] for row in db.execute("SELECT uid FROM tombstones WHERE owner = ? AND folder = ? AND "
                                         "assoc = ? AND modid > ?", (owner, fid, assoc, since))]
    if gone:
        line = reply.lines[0]
        found = [int(x) for x in line[len(b"* SEARCH"):].split()]
        found = sorted(set(found) | set(gone))
        reply.lines[0] = b"* SEARCH" + b"".join(b" %d" % u for u in found) + b"\r\n"
    return reply


_plain_uid_search = imap.COMMANDS[b"UID SEARCH"][1]
imap.COMMANDS[b"UID SEARCH"] = ("selected", uid_search)


# Control-port requests: another client's edits

def _message(db, server, request):
    user = admin.user_named(db, server, request["user"])
    folder = admin.folder_at(db, server, user, request.get("folder", "INBOX"))
    row = messages.message(db, user["id"], folder["id"], int(request["uid"]))
    if row is None:
        raise ValueError("no such message")
    return user, folder, row


def _tag(text):
    text = str(text)
    if not _TAG.match(text):
        raise ValueError("a property tag as a number")
    tag = int(text, 0)
    if not 0 < tag <= 0xFFFFFFFF or not props.supported(tag) or props.prop_type(tag) == props.PT_ERROR:
        raise ValueError("property tag 0x%08X: type not kept" % tag)
    return tag


def _value(tag, value):
    """The stored form of a JSON value: numbers for the integer, time and floating types, text for
    strings, hexadecimal text for binaries and GUIDs, lists for the multi-valued types."""
    t = props.prop_type(tag)

    def one(kind, v):
        if kind in (props.PT_BINARY, props.PT_CLSID):
            data = bytes.fromhex(str(v))
            if kind == props.PT_CLSID and len(data) != 16:
                raise ValueError("a GUID is 16 bytes")
            return data
        if kind in (props.PT_STRING8, props.PT_UNICODE):
            if not isinstance(v, str):
                raise ValueError("text expected")
            return v
        if kind in (props.PT_R4, props.PT_DOUBLE, props.PT_APPTIME):
            return float(v)
        if isinstance(v, bool) or not isinstance(v, int):
            raise ValueError("a number expected")
        return v
    if t & props.MV:
        if not isinstance(value, list) or not 0 < len(value) <= props.MAX_ELEMENTS:
            raise ValueError("a list of at most %d values" % props.MAX_ELEMENTS)
        data = props.encode(tag, [one(t & ~props.MV, v) for v in value])
    else:
        data = props.encode(tag, one(t, value))
    props.check(tag, data)
    return data


def _mime_of(request):
    if "mime_b64" in request:
        mime = base64.b64decode(str(request["mime_b64"]), validate=True)
    else:
        mime = str(request["mime"]).encode()
    if not mime:
        raise ValueError("an empty message")
    return mime


def _addresses(value):
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not all(isinstance(a, str) for a in value):
        raise ValueError("recipients are a list of addresses")
    for a in value:
        if any(c in a for c in "\r\n\0"):
            raise ValueError("an address is one line")
    return ", ".join(value)


def _with_fields(mime, fields):
    """The message with the header fields named in `fields` ({lower-case name: value}) replaced,
    each written last; a value None or empty removes its field."""
    head, sep, body = mime.partition(b"\r\n\r\n")
    if not sep:
        head, sep, body = mime, b"\r\n\r\n", b""
    lines, skip = [], False
    names = {k.encode() for k in fields}
    for line in head.split(b"\r\n"):
        if line[:1] in (b" ", b"\t"):
            if not skip:
                lines.append(line)
            continue
        field = line.split(b":", 1)[0].strip().lower()
        skip = field in names
        if not skip:
            lines.append(line)
    for key, text in fields.items():
        if text:
            lines.append(b"%s: %s" % (key.capitalize().encode(), text))
    return b"\r\n".join(lines) + sep + body


def _with_recipients(mime, recipients):
    """The message with its To and Cc fields replaced by the lists given (a list left out keeps
    its field; an empty one removes it)."""
    if not isinstance(recipients, dict) or not recipients or set(recipients) - {"to", "cc"}:
        raise ValueError("recipients: an object with \"to\" and/or \"cc\"")
    return _with_fields(mime, {key: _addresses(recipients[key]).encode()
                               for key in ("to", "cc") if key in recipients})


def _subject_field(text):
    """A subject as its header field's value: plain ASCII as it is, anything else one encoded word."""
    if any(c in text for c in "\r\n\0"):
        raise ValueError("a subject is one line")
    if text.isascii() and "=?" not in text:
        return text.encode()
    return b"=?utf-8?b?" + base64.b64encode(text.encode("utf-8", "surrogatepass")) + b"?="


def control_edit(server, request):
    """Another client's change of one message: "set" ({tag: value}) and "delete" ([tag, ...])
    change its properties (the first modification id moves); "mime"/"mime_b64" replace its
    content keeping the UID, "recipients" ({"to": [...], "cc": [...]}) rewrite its To and Cc
    fields and a subject set or deleted rewrites its Subject field (both ids move). Answers the
    message's two ids."""
    events = []
    with server.store.transaction() as db:
        user, folder, row = _message(db, server, request)
        owner, fid, uid = user["id"], folder["id"], row["uid"]
        sets = request.get("set", {})
        deletes = request.get("delete", [])
        if not isinstance(sets, dict) or not isinstance(deletes, list):
            raise ValueError("set is an object, delete a list")
        values = [(_tag(t), v) for t, v in sets.items()]
        removed = [_tag(t) for t in deletes]
        # The subject lives in the content's Subject field, as a client's own edit (a replacing
        # save) puts it: a stored value beside a stale field would not be what a reader gets.
        subjects = [(tag, v) for tag, v in values if tag >> 16 == SUBJECT_ID]
        values = [(tag, _value(tag, v)) for tag, v in values if tag >> 16 != SUBJECT_ID]
        subject_gone = any(tag >> 16 == SUBJECT_ID for tag in removed)
        removed = [tag for tag in removed if tag >> 16 != SUBJECT_ID]
        if any(props.prop_type(tag) not in (props.PT_STRING8, props.PT_UNICODE) or not isinstance(v, str)
               for tag, v in subjects):
            raise ValueError("a subject is text")
        mime = _mime_of(request) if "mime" in request or "mime_b64" in request else None
        if "recipients" in request:
            mime = _with_recipients(mime if mime is not None else bytes(row["mime"]), request["recipients"])
        if subjects or subject_gone:
            field = _subject_field(subjects[-1][1]) if subjects else None
            mime = _with_fields(mime if mime is not None else bytes(row["mime"]), {"subject": field})
            db.execute("DELETE FROM message_props WHERE owner = ? AND folder = ? AND uid = ? AND part = 0 "
                       "AND id = ?", (owner, fid, uid, SUBJECT_ID))
        if not values and not removed and mime is None:
            raise ValueError("nothing to change")
        word = None
        if values or removed:
            for tag, data in values:
                db.execute("INSERT OR REPLACE INTO message_props (owner, folder, uid, part, id, tag, value) "
                           "VALUES (?, ?, ?, 0, ?, ?, ?)", (owner, fid, uid, tag >> 16, tag, data))
            for tag in removed:
                db.execute("DELETE FROM message_props WHERE owner = ? AND folder = ? AND uid = ? AND part = 0 "
                           "AND id = ?", (owner, fid, uid, tag >> 16))
            messages.touch(db, owner, fid, uid)
            word = "\\PropertyChange"
        if mime is not None:
            db.execute("UPDATE messages SET mime = ?, size = ? WHERE owner = ? AND folder = ? AND uid = ?",
                       (mime, len(mime), owner, fid, uid))
            word = "\\Replaced"
        server.store.forget_message_lists()
        events.append(messages.folder_block(db, owner, fid, row["assoc"],
                                            [messages.flag_line(uid, row["flags"], word)]))
        modid, content = messages.modification(db, owner, fid, uid)
    server.notify(events)
    return {"ok": True, "modid": modid, "content_modid": content}


def control_move(server, request):
    """Another client's move of one message into the folder "to": a new UID there (bytes, flags,
    date and properties kept), the original removed (its folder gets a tombstone). Answers the
    new "uid"."""
    events = []
    with server.store.transaction() as db:
        user, folder, row = _message(db, server, request)
        target = admin.folder_at(db, server, user, request["to"])
        if target["id"] == folder["id"]:
            raise ValueError("the message is in that folder")
        if target["search"]:
            raise ValueError("not into a search folder")
        owner = user["id"]
        uid, block = messages.add(server.store, db, owner, target["id"], bytes(row["mime"]), row["flags"],
                                  row["assoc"], row["internaldate"])
        db.execute("INSERT INTO message_props (owner, folder, uid, part, id, tag, value) "
                   "SELECT owner, ?, ?, part, id, tag, value FROM message_props WHERE owner = ? AND folder = ? "
                   "AND uid = ?", (target["id"], uid, owner, folder["id"], row["uid"]))
        server.store.delete_message(db, owner, folder["id"], row["uid"])
        events.append(block)
        events.append(messages.folder_block(db, owner, folder["id"], row["assoc"],
                                            [b"* EXPUNGE %d\r\n" % row["uid"]]))
    server.notify(events)
    return {"ok": True, "uid": uid}


def _rename(server, request, new_parent_path, new_name):
    events = []
    with server.store.transaction() as db:
        user = admin.user_named(db, server, request["user"])
        folder = admin.folder_at(db, server, user, request["path"])
        owner = user["id"]
        if folder["path"] == "INBOX":
            raise ValueError("the Inbox stays")
        if new_parent_path is None:
            parent = folder["parent"] or store.CONTAINER
        elif new_parent_path == "":
            parent = store.CONTAINER
        else:
            parent = admin.folder_at(db, server, user, new_parent_path)["id"]
        name = folder["path"].rsplit("/", 1)[-1] if new_name is None else str(new_name)
        if not name or "/" in name or not store.valid_folder_path(name):
            raise ValueError("not a folder name")
        if any(row["id"] == parent for row in server.store.subtree(db, owner, folder["id"])):
            raise ValueError("a folder cannot go below itself")
        existing = server.store.folder_by_path(db, owner, server.store.child_path(db, owner, parent, name))
        if existing is not None and existing["id"] != folder["id"]:
            raise ValueError("a folder of that name exists")
        path = server.store.move_folder(db, owner, folder["id"], parent, name)
        moved = server.store.folder_by_id(db, owner, folder["id"])
        if moved["parent"] == folder["parent"]:
            events.append(admin.folder_event(moved, b"MODIFIED"))
        else:
            events.append(admin.folder_event(folder, b"REMOVED"))
            events.append(admin.folder_event(moved, b"CREATED"))
    server.notify(events)
    return {"ok": True, "path": path}


def control_rename_folder(server, request):
    """The folder at "path" gets the name "name" under the same parent."""
    return _rename(server, request, None, request["name"])


def control_move_folder(server, request):
    """The folder at "path" goes below the folder at "to" ("" for the top), keeping its name."""
    return _rename(server, request, str(request["to"]), None)


CONTROL_OPS = {"edit": control_edit, "move": control_move, "rename_folder": control_rename_folder,
               "move_folder": control_move_folder}
