"""Access rights on folders (RFC 4314 letters) and the commands that read and change them:
VYNGETACL, VYNSETACL, VYNDELETEACL, VYNMYRIGHTSACL.

An owner has every right on its own folders. Another user has the rights given to its name and
to "anyone" on the folder, less those denied to either; the shared and public owners' folders give
"anyone" the read rights until a right is set on them. An entry is written either as letters
(with "+" or "-" to add or take away) or as a pair "granted denied", an empty set as "" (the form
the client's permission dialogs read and write); an entry keeps the form it was last set in.
A user's top container holds the mailbox-wide entries (letters b and n among them), read and
changed by its owner; another user who may see one of the owner's folders sees the container too
(the lookup right), so that a client can climb from a shared folder to the top of its owner's
mailbox.
"""
import re

from . import imap, store
from .imap import Reply, _NUMBER as NUMBER
from .wire import Atom, Bad, astring

ALL_RIGHTS = "lrswipkxtea"
# The letters an entry may hold: b and n are the mailbox-wide ones (free/busy).
LETTERS = ALL_RIGHTS + "bn"
PUBLIC_DEFAULT = "lrs"
ANYONE = "anyone"
_RIGHTS = re.compile(r"[+-]?[%s]*\Z" % LETTERS)
_PAIR = re.compile(r'(?:""|[%s]+) +(?:""|[%s]+)\Z' % (LETTERS, LETTERS))
_IDENTIFIER = re.compile(rb"[A-Za-z0-9._@-]{1,255}\Z")


def canonical(letters):
    """The letters in their usual order, each once."""
    return "".join(c for c in LETTERS if c in letters)


def parse_rights(text):
    """("letters", None) for the letters form (with its "+" or "-"), (granted, denied) for a pair
    text; None for anything else."""
    if _RIGHTS.match(text):
        return text, None
    if _PAIR.match(text):
        granted, denied = (t.replace('"', "") for t in text.split())
        return canonical(granted), canonical(denied)
    return None


def entry_text(granted, denied):
    """An entry as VYNGETACL answers it: its letters, or its pair when it was set as one."""
    if denied is None:
        return granted
    return "%s %s" % (granted or '""', denied or '""')


def rights_of(db, user, owner, fid):
    """The rights `user` (a users row) has on folder `fid` of `owner`."""
    if owner == user["id"]:
        return ALL_RIGHTS
    rows = db.execute("SELECT a.identifier, a.rights, d.denied FROM acl a LEFT JOIN acl_denied d "
                      "USING (owner, folder, identifier) WHERE a.owner = ? AND a.folder = ?",
                      (owner, fid)).fetchall()
    if not rows and owner in (store.SHARED_OWNER, *store.PUBLIC_OWNERS):
        return PUBLIC_DEFAULT
    mine = [r for r in rows if r["identifier"] in (user["name"], ANYONE)]
    given = "".join(r["rights"] for r in mine)
    denied = "".join(r["denied"] or "" for r in mine)
    effective = "".join(c for c in canonical(given) if c not in denied)
    if fid == store.CONTAINER and owner not in (store.SHARED_OWNER, *store.PUBLIC_OWNERS):
        if "l" not in effective and _sees_a_folder_of(db, user, owner):
            effective = canonical(effective + "l")
    return effective


def _sees_a_folder_of(db, user, owner):
    return db.execute("SELECT 1 FROM acl WHERE owner = ? AND folder != ? AND identifier IN (?, ?) "
                      "AND instr(rights, 'l') > 0 LIMIT 1",
                      (owner, store.CONTAINER, user["name"], ANYONE)).fetchone() is not None


def folder_pair(session, db, pair):
    """The folder an "(owner folder)" pair names, as (row, the session user's rights); the row is
    None when the folder does not exist or the user has no right on it (so that a folder one may
    not see is not told apart from one that does not exist)."""
    if (not isinstance(pair, list) or len(pair) != 2
            or not all(isinstance(a, Atom) and NUMBER.match(a) for a in pair)):
        raise Bad("(owner folder) expected")
    owner, fid = (int(a) for a in pair)
    folder = session.store.folder_by_id(db, owner, fid)
    if folder is None:
        return None, ""
    rights = rights_of(db, session.user, owner, fid)
    return (folder, rights) if rights else (None, "")


def _identifier(db, session, item):
    """The identifier an ACL command names: "anyone" or an account's name; None for others."""
    name = astring(item)
    if not _IDENTIFIER.match(name):
        return None
    text = name.decode("ascii")
    if text == ANYONE:
        return text
    user = session.store.user_by_name(db, text)
    return user["name"] if user is not None else None


def _administered(session, db, pair):
    """(folder, None) when the user may read and change the folder's rights, else (None, reply)."""
    folder, rights = folder_pair(session, db, pair)
    if folder is None:
        return None, Reply().done(b"NO", b"[NONEXISTENT] no such folder")
    if "a" not in rights:
        return None, Reply().done(b"NO", b"[NOPERM] ACL denied")
    return folder, None


def get_acl(session, db, args):
    if len(args) not in (1, 2):
        raise Bad("(owner folder) and an optional identifier expected")
    wanted = astring(args[1]).decode("latin-1") if len(args) == 2 else None
    folder, refusal = _administered(session, db, args[0])
    if refusal:
        return refusal
    owner, fid = folder["owner"], folder["id"]
    recursive = db.execute("SELECT 1 FROM acl_recursive WHERE owner = ? AND folder = ?",
                           (owner, fid)).fetchone()
    r = Reply()
    r.untagged(b"VYNGETACL FLAGS (\\Recursive)" if recursive else b"VYNGETACL FLAGS ()")
    for row in db.execute("SELECT a.identifier, a.rights, d.denied FROM acl a LEFT JOIN acl_denied d "
                          "USING (owner, folder, identifier) WHERE a.owner = ? AND a.folder = ? "
                          "ORDER BY a.identifier", (owner, fid)):
        if wanted is None or row["identifier"] == wanted:
            text = entry_text(row["rights"], row["denied"])
            r.untagged(b"VYNGETACL %s %s" % (row["identifier"].encode(), text.encode()))
    return r.done(b"OK", b"VYNGETACL completed")


def remove_entry(db, owner, fid, identifier):
    for table in ("acl", "acl_denied"):
        db.execute("DELETE FROM %s WHERE owner = ? AND folder = ? AND identifier = ?" % table,
                   (owner, fid, identifier))


def change(db, owner, fid, identifier, rights):
    """Applies (letters, None) -- "letters", "+letters" or "-letters", empty letters removing the
    entry -- or a (granted, denied) pair, kept even when both are empty, to one folder's entry."""
    letters, denied = rights
    if denied is not None:
        db.execute("INSERT OR REPLACE INTO acl VALUES (?, ?, ?, ?)", (owner, fid, identifier, letters))
        db.execute("INSERT OR REPLACE INTO acl_denied VALUES (?, ?, ?, ?)", (owner, fid, identifier, denied))
        return
    rights = letters
    row = db.execute("SELECT rights FROM acl WHERE owner = ? AND folder = ? AND identifier = ?",
                     (owner, fid, identifier)).fetchone()
    old = row["rights"] if row else ""
    db.execute("DELETE FROM acl_denied WHERE owner = ? AND folder = ? AND identifier = ?",
               (owner, fid, identifier))
    if rights.startswith("+"):
        new = canonical(old + rights[1:])
    elif rights.startswith("-"):
        new = canonical("".join(c for c in old if c not in rights[1:]))
    else:
        new = canonical(rights)
    if new:
        db.execute("INSERT OR REPLACE INTO acl VALUES (?, ?, ?, ?)", (owner, fid, identifier, new))
    else:
        remove_entry(db, owner, fid, identifier)


def set_acl(session, db, args):
    if len(args) not in (2, 4) or not isinstance(args[1], list):
        raise Bad("(owner folder) (flags) [identifier rights] expected")
    words = [a.upper() if isinstance(a, Atom) else None for a in args[1]]
    if words not in ([], [b"\\RECURSIVE"]):
        raise Bad("the flags are () or (\\Recursive)")
    recursive = bool(words)
    rights = None
    if len(args) == 4:
        rights = parse_rights(astring(args[3]).decode("latin-1"))
        if rights is None:
            raise Bad("rights are letters of %s or a pair of such sets" % LETTERS)
    folder, refusal = _administered(session, db, args[0])
    if refusal:
        return refusal
    owner, fid = folder["owner"], folder["id"]
    if recursive:
        db.execute("INSERT OR IGNORE INTO acl_recursive VALUES (?, ?)", (owner, fid))
    else:
        db.execute("DELETE FROM acl_recursive WHERE owner = ? AND folder = ?", (owner, fid))
    if rights is not None:
        identifier = _identifier(db, session, args[2])
        if identifier is None:
            return Reply().done(b"NO", b"Invalid user")
        below = session.store.subtree(db, owner, fid) if recursive else [folder]
        for row in below:
            change(db, owner, row["id"], identifier, rights)
    return Reply().done(b"OK", b"VYNSETACL completed")


def delete_acl(session, db, args):
    if len(args) != 2:
        raise Bad("(owner folder) and an identifier expected")
    folder, refusal = _administered(session, db, args[0])
    if refusal:
        return refusal
    identifier = _identifier(db, session, args[1])
    if identifier is None:
        return Reply().done(b"NO", b"Invalid user")
    remove_entry(db, folder["owner"], folder["id"], identifier)
    return Reply().done(b"OK", b"VYNDELETEACL completed")


def my_rights(session, db, args):
    if len(args) != 1:
        raise Bad("(owner folder) expected")
    folder, rights = folder_pair(session, db, args[0])
    if folder is None:
        return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
    r = Reply()
    r.untagged(b"VYNMYRIGHTSACL " + rights.encode())
    return r.done(b"OK", b"VYNMYRIGHTSACL completed")


COMMANDS = {
    b"VYNGETACL": ("auth", get_acl),
    b"VYNSETACL": ("auth", set_acl),
    b"VYNDELETEACL": ("auth", delete_acl),
    b"VYNMYRIGHTSACL": ("auth", my_rights),
}
imap.COMMANDS.update(COMMANDS)
