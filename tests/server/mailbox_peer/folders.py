"""Folder listing and sharing: VYNLIST (with TREEVALIDITY), LIST and LSUB, VYNSETFLD,
VYNSTOPSEARCH, VYNLISTSHARES, VYNSUBSCRIBE and VYNUNSUBSCRIBE.

Names in listings are the stored paths (modified UTF-7 as the client sent them). Other owners'
folders are named "Other Users/<owner>/<path>", the public owner's "Public/<path>" and the shared
owner's "Shared/<path>": the client takes the owner's name from between the first and the second
delimiter and the display name from after the last one.
"""
import zlib

from . import imap, props, rights, store, sync_changes
from .imap import Reply, _NUMBER as NUMBER
from .wire import Atom, Bad, Literal, String, astring, quote

DELIMITER = b"/"
_TYPES = {"IPF.CONTACT": b"CONTACTS", "CONTACTS": b"CONTACTS", "IPF.APPOINTMENT": b"EVENTS",
          "EVENTS": b"EVENTS", "IPF.JOURNAL": b"JOURNAL", "JOURNAL": b"JOURNAL",
          "IPF.STICKYNOTE": b"NOTES", "NOTES": b"NOTES", "IPF.TASK": b"TASKS", "TASKS": b"TASKS"}
_STATUS_ITEMS = (b"MESSAGES", b"UNSEEN", b"AMESSAGES", b"MYRIGHTS", b"SYNCKEY", b"FUSERID", b"FUID",
                 b"FPARENTUSERID", b"FPARENTUID", b"FTYPE", b"TREEVALIDITY")
MAX_PROPS_LIMIT = 0x40000  # the client reads no PROPS value longer than this


def tree_validity(db, owner):
    """A number that changes whenever the owner's folder tree does (a folder made, removed,
    renamed, moved or retyped, another's folder subscribed or unsubscribed), and comes back when
    the tree does; never 4294967295, which the client reads as "unknown"."""
    crc = 0
    for row in db.execute("SELECT id, parent, path, hidden, class, search FROM folders "
                          "WHERE owner = ? ORDER BY id", (owner,)):
        crc = zlib.crc32(repr(tuple(row)).encode("utf-8", "surrogateescape"), crc)
    for row in db.execute("SELECT owner, folder FROM subscriptions WHERE user = ? ORDER BY owner, folder",
                          (owner,)):
        crc = zlib.crc32(b"subscribed %d %d" % (row["owner"], row["folder"]), crc)
    return crc if crc != 0xFFFFFFFF else 0


def folder_type(folder):
    if folder["search"]:
        return b"SEARCH"
    return _TYPES.get(folder["class"].upper(), b"NORMAL")


def listed_name(db, session, folder):
    """The folder's name in a listing as the session's user sees it."""
    owner, path = folder["owner"], folder["path"]
    if owner == session.user["id"]:
        return path.encode("utf-8", "surrogateescape")
    if owner in store.PUBLIC_OWNERS:
        prefix = "Public"
    elif owner == store.SHARED_OWNER:
        prefix = "Shared"
    else:
        prefix = "Other Users/" + session.store.user_by_id(db, owner)["name"]
    return (prefix + ("/" + path if path else "")).encode("utf-8", "surrogateescape")


def _visible(db, session, folder):
    return "l" in rights.rights_of(db, session.user, folder["owner"], folder["id"])


def _children(db, session, folder):
    rows = db.execute("SELECT * FROM folders WHERE owner = ? AND parent = ? ORDER BY path",
                      (folder["owner"], folder["id"])).fetchall()
    return [r for r in rows if _visible(db, session, r)]


def _descendants(db, session, folder):
    out = []
    for child in _children(db, session, folder):
        out.append(child)
        out.extend(_descendants(db, session, child))
    return out


def _subscribed(db, session):
    rows = db.execute("SELECT f.* FROM subscriptions s JOIN folders f ON f.owner = s.owner AND "
                      "f.id = s.folder WHERE s.user = ? ORDER BY f.owner, f.path",
                      (session.user["id"],)).fetchall()
    return [r for r in rows if _visible(db, session, r)]


def _parse_items(items):
    """[(word, argument)] of a status item list; PROPS takes a size limit and a tag list."""
    out = []
    i = 0
    while i < len(items):
        item = items[i]
        if not isinstance(item, Atom):
            raise Bad("status item expected")
        word = item.upper()
        if word == b"PROPS":
            if (i + 2 >= len(items) or not isinstance(items[i + 1], Atom) or not NUMBER.match(items[i + 1])
                    or not isinstance(items[i + 2], list)):
                raise Bad("PROPS size (tags) expected")
            tags = items[i + 2]
            if not all(isinstance(t, Atom) and NUMBER.match(t) and int(t) <= 0xFFFFFFFF for t in tags):
                raise Bad("property tags are decimal numbers")
            out.append((word, (min(int(items[i + 1]), MAX_PROPS_LIMIT), [int(t) for t in tags])))
            i += 3
            continue
        if word not in _STATUS_ITEMS:
            raise Bad("unknown status item")
        out.append((word, None))
        i += 1
    return out


def _props(db, folder, limit, tags):
    rows = db.execute("SELECT tag, value FROM folder_props WHERE owner = ? AND folder = ? ORDER BY tag",
                      (folder["owner"], folder["id"])).fetchall()
    parts = []
    for row in rows:
        if (tags and row["tag"] not in tags) or len(row["value"]) > limit:
            continue  # too long for this listing: the client opens it as a stream
        parts.append(b"%d {%d}\r\n" % (row["tag"], len(row["value"])) + row["value"])
    return b"PROPS (" + b" ".join(parts) + b")"


def parent_of(session, folder):
    """(owner, folder) of the folder's parent as the session's user sees it. Another user's top
    container hangs below the marker of the other users' mailboxes and is named after its owner
    ("Other Users/<owner>"): a client climbing from a folder someone shares learns whose it is
    there. Other containers have no parent (0, 0)."""
    owner = folder["owner"]
    if folder["parent"] is not None:
        return owner, folder["parent"]
    if folder["id"] == store.CONTAINER and owner == store.DOMAIN_OWNER:
        return session.user["id"], store.CONTAINER  # the domain in the user's tree
    if folder["id"] == store.CONTAINER and owner not in (session.user["id"], store.SHARED_OWNER,
                                                         store.PUBLIC_OWNER):
        return store.OTHER_MAILBOXES_OWNER, store.SHARED_SPACE_FOLDER
    return 0, 0


def list_line(db, session, folder, items):
    """One "* LIST" line (without "* " and CR LF) for the folder."""
    s = session.store
    owner, fid = folder["owner"], folder["id"]
    flags = []
    if _children(db, session, folder):
        flags.append(b"\\HasChildren")
    else:
        flags.append(b"\\HasNoChildren")
    if folder["search"]:
        flags.append(b"\\MapiSearch")
    if folder["hidden"]:
        flags.append(b"\\Hidden")
    values = []
    for word, argument in items:
        if word in (b"MESSAGES", b"AMESSAGES"):
            values.append(word + b" %d" % s.message_count(db, owner, fid, 1 if word == b"AMESSAGES" else 0))
        elif word == b"UNSEEN":  # the flags alone: a listing reads no message's bytes
            kept = db.execute("SELECT flags FROM messages WHERE owner = ? AND folder = ? AND assoc = 0",
                              (owner, fid)).fetchall()
            values.append(b"UNSEEN %d" % sum(1 for r in kept if "\\Seen" not in r["flags"].split()))
        elif word == b"MYRIGHTS":
            values.append(b"MYRIGHTS (%s)" % rights.rights_of(db, session.user, owner, fid).encode())
        elif word == b"SYNCKEY":
            values.append(sync_changes.sync_key(db, folder["owner"], folder["id"]))
        elif word == b"FUSERID":
            values.append(b"FUSERID %d" % owner)
        elif word == b"FUID":
            values.append(b"FUID %d" % fid)
        elif word == b"FPARENTUSERID":
            values.append(b"FPARENTUSERID %d" % parent_of(session, folder)[0])
        elif word == b"FPARENTUID":
            values.append(b"FPARENTUID %d" % parent_of(session, folder)[1])
        elif word == b"FTYPE":
            values.append(b"FTYPE " + folder_type(folder))
        elif word == b"TREEVALIDITY":
            values.append(b"TREEVALIDITY %d" % tree_validity(db, owner))
        else:
            values.append(_props(db, folder, *argument))
    return (b"LIST (" + b" ".join(flags) + b') "/" ' + quote(listed_name(db, session, folder))
            + b" (" + b" ".join(values) + b")")


def vyn_list(session, db, args):
    if len(args) != 3 or not isinstance(args[0], list) or not isinstance(args[2], list):
        raise Bad("(owner folder) pattern (items) expected")
    pattern = astring(args[1])
    if pattern not in (b"", b"%", b"*"):
        raise Bad('the pattern is "", "%" or "*"')
    items = _parse_items(args[2])
    if args[0] == []:
        folder = session.store.folder_by_id(db, session.user["id"], store.CONTAINER)
    else:
        folder, _ = rights.folder_pair(session, db, args[0])
        if folder is not None and not _visible(db, session, folder):
            folder = None
    if folder is None:
        return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
    if pattern == b"":
        listed = [folder]
    elif pattern == b"%":
        listed = _children(db, session, folder)
    else:
        listed = _descendants(db, session, folder)
    if folder["id"] == store.CONTAINER and pattern and folder["owner"] in (session.user["id"],
                                                                         store.SHARED_OWNER):
        # Other users' folders taken into the own tree, and listed under the shared root too,
        # where the dialog that closes them looks.
        for top in _subscribed(db, session):
            if folder["owner"] == store.SHARED_OWNER and top["owner"] in (store.SHARED_OWNER,
                                                                          *store.PUBLIC_OWNERS):
                continue
            listed.append(top)
            if pattern == b"*":
                listed.extend(_descendants(db, session, top))
        # The domain's folders in the user's own tree, once the control port put them there.
        domain = session.store.folder_by_id(db, store.DOMAIN_OWNER, store.CONTAINER)
        if folder["owner"] == session.user["id"] and domain is not None and _visible(db, session, domain):
            listed.append(domain)
            if pattern == b"*":
                listed.extend(_descendants(db, session, domain))
    r = Reply()
    seen = set()
    for row in listed:  # a subscribed folder below another subscribed one comes once
        if (row["owner"], row["id"]) not in seen:
            seen.add((row["owner"], row["id"]))
            r.untagged(list_line(db, session, row, items))
    return r.done(b"OK", b"VYNLIST completed")


MAX_PATTERN = 1024


def wildcard_match(pattern, name):
    """Whether `name` matches an RFC 3501 LIST pattern ("*" anything, "%" anything but the
    delimiter). Row by row over the name, so a hostile pattern costs its length times the
    name's, never the backtracking of a regular expression."""
    # reachable[k]: the first k characters of the pattern can match the name read so far
    reachable = [True] + [False] * len(pattern)
    for k, c in enumerate(pattern):
        reachable[k + 1] = reachable[k] and c in "*%"
    for ch in name:
        row = [False] * (len(pattern) + 1)
        for k, c in enumerate(pattern):
            if c == "*" or (c == "%" and ch != "/"):
                row[k + 1] = reachable[k + 1] or reachable[k] or row[k]
            elif c == "%":  # matches nothing here: the delimiter is not its to take
                row[k + 1] = row[k]
            else:
                row[k + 1] = reachable[k] and c == ch
        reachable = row
    return reachable[-1]


def list_(session, db, args):
    if len(args) != 2:
        raise Bad("reference and pattern expected")
    reference = astring(args[0]).decode("utf-8", "surrogateescape")
    pattern = astring(args[1]).decode("utf-8", "surrogateescape")
    r = Reply()
    if pattern == "":
        r.untagged(b'LIST (\\Noselect) "/" ""')
        return r
    whole = reference + pattern
    if len(whole) > MAX_PATTERN:
        raise Bad("reference and pattern longer than %d characters" % MAX_PATTERN)
    first, sep, rest = whole.partition("/")
    if first.upper() == "INBOX":
        whole = "INBOX" + sep + rest
    rows = db.execute("SELECT * FROM folders WHERE owner = ? AND id != ? AND hidden = 0 ORDER BY path",
                      (session.user["id"], store.CONTAINER)).fetchall()
    for row in rows:
        if wildcard_match(whole, row["path"]):
            children = any(c["path"].startswith(row["path"] + "/") for c in rows)
            r.untagged(b"LIST (%s) \"/\" " % (b"\\HasChildren" if children else b"\\HasNoChildren")
                       + quote(row["path"].encode("utf-8", "surrogateescape")))
    return r


def lsub(session, db, args):
    """Every folder counts as subscribed: LSUB answers as LIST, with LSUB lines."""
    r = list_(session, db, args)
    r.lines = [b"* LSUB" + line[len(b"* LIST"):] for line in r.lines]
    return r


def _own_or_writable(session, db, pair):
    folder, granted = rights.folder_pair(session, db, pair)
    if folder is None:
        return None
    return folder if folder["owner"] == session.user["id"] or "w" in granted else None


def set_folder_props(session, db, args):
    """VYNSETFLD (owner folder) tag value ...: a value is a literal (the property's bytes as the
    client serialises them, checked by the value-form reader and kept as sent; a synchronising
    one a stream's raw bytes, kept in the serialised form) or 0 (the property deleted)."""
    if len(args) < 3 or len(args) % 2 == 0:
        raise Bad("(owner folder) and tag value pairs expected")
    changes = []
    for k in range(1, len(args), 2):
        tag, value = args[k], args[k + 1]
        if not isinstance(tag, Atom) or not NUMBER.match(tag) or int(tag) > 0xFFFFFFFF:
            raise Bad("a property tag is a decimal number")
        if isinstance(value, String):
            try:
                changes.append((int(tag), props.stored_value(int(tag), bytes(value), isinstance(value, Literal)
                                                             and value.synchronising)))
            except ValueError as e:
                return Reply().done(b"NO", b"property %d: %s" % (int(tag), str(e).encode()))
        elif isinstance(value, Atom) and value == b"0":
            changes.append((int(tag), None))
        else:
            raise Bad("a property value is a literal, or 0 to delete it")
    folder = _own_or_writable(session, db, args[0])
    if folder is None:
        return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
    owner, fid = folder["owner"], folder["id"]
    for tag, value in changes:
        if value is None:
            db.execute("DELETE FROM folder_props WHERE owner = ? AND folder = ? AND tag = ?", (owner, fid, tag))
        else:
            db.execute("INSERT OR REPLACE INTO folder_props VALUES (?, ?, ?, ?)", (owner, fid, tag, value))
    session._folder_event(folder, b"MODIFIED")
    return Reply().done(b"OK", b"VYNSETFLD completed")


def stop_search(session, db, args):
    if len(args) != 1:
        raise Bad("(owner folder) expected")
    folder = _own_or_writable(session, db, args[0])
    if folder is None:
        return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
    if not folder["search"]:
        return Reply().done(b"NO", b"not a search folder")
    db.execute("INSERT OR IGNORE INTO stopped_searches VALUES (?, ?)", (folder["owner"], folder["id"]))
    return Reply().done(b"OK", b"VYNSTOPSEARCH completed")


def share_name(path):
    """A path in a share list: names are separated by blanks there, so a blank goes encoded
    (&ACA-, which modified UTF-7 readers decode to a blank)."""
    return path.replace(" ", "&ACA-").encode("utf-8", "surrogateescape")


def _account(db, session, item):
    return imap._user(db, session.store, astring(item))


def list_shares(session, db, args):
    if len(args) != 1:
        raise Bad("a user name expected")
    owner = _account(db, session, args[0])
    if owner is None:
        return Reply().done(b"NO", b"Invalid user")
    rows = db.execute("SELECT * FROM folders WHERE owner = ? AND id != ? ORDER BY path",
                      (owner["id"], store.CONTAINER)).fetchall()
    if owner["id"] == session.user["id"]:  # one's own: the folders one gives rights on
        given = {r["folder"] for r in db.execute("SELECT folder FROM acl WHERE owner = ?", (owner["id"],))}
        shared = [r for r in rows if r["id"] in given]
    else:
        shared = [r for r in rows if _visible(db, session, r)]
    r = Reply()
    r.untagged(b"VYNLISTSHARES " + b" ".join(share_name(row["path"]) for row in shared))
    return r.done(b"OK", b"VYNLISTSHARES completed")


def subscribe(session, db, args):
    if len(args) != 2:
        raise Bad("a user name and a folder expected")
    from . import subscribe_all  # it builds on this module
    if astring(args[1]) == subscribe_all.ALL_SHARES:
        return subscribe_all.subscribe_all(session, db, args[0])
    owner = _account(db, session, args[0])
    if owner is None:
        return Reply().done(b"NO", b"Invalid user")
    path = astring(args[1]).decode("utf-8", "surrogateescape")
    folder = session.store.folder_by_path(db, owner["id"], path) if path else None
    if (folder is None or owner["id"] == session.user["id"] or folder["id"] == store.CONTAINER
            or not _visible(db, session, folder)):
        return Reply().done(b"NO", b"Invalid share")
    db.execute("INSERT OR IGNORE INTO subscriptions VALUES (?, ?, ?)",
               (session.user["id"], owner["id"], folder["id"]))
    return Reply().done(b"OK", b"VYNSUBSCRIBE completed")


def unsubscribe(session, db, args):
    if (len(args) != 1 or not isinstance(args[0], list) or len(args[0]) != 2
            or not all(isinstance(a, Atom) and NUMBER.match(a) for a in args[0])):
        raise Bad("(owner folder) expected")
    owner, fid = (int(a) for a in args[0])
    gone = db.execute("DELETE FROM subscriptions WHERE user = ? AND owner = ? AND folder = ?",
                      (session.user["id"], owner, fid)).rowcount
    if not gone:
        return Reply().done(b"NO", b"[NONEXISTENT] not subscribed")
    return Reply().done(b"OK", b"VYNUNSUBSCRIBE completed")


COMMANDS = {
    b"VYNLIST": ("auth", vyn_list),
    b"LIST": ("auth", list_),
    b"LSUB": ("auth", lsub),
    b"VYNSETFLD": ("auth", set_folder_props),
    b"VYNSTOPSEARCH": ("auth", stop_search),
    b"VYNLISTSHARES": ("auth", list_shares),
    b"VYNSUBSCRIBE": ("auth", subscribe),
    b"VYNUNSUBSCRIBE": ("auth", unsubscribe),
}
imap.COMMANDS.update(COMMANDS)
