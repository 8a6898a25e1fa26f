"""Control-port requests on folders, the clock and the whole mailbox: another client's folder
actions (their pushes follow as for a client's own), settable folder ids, a clock offset, named
snapshots of the mailbox and their restoring, free/busy blocks, an account that may not be edited
and the upgrade package offered.

request(server, op, fields) answers a request of these, or None for an op it does not know.
"""
import base64
import math
import os
import re
import sqlite3

from . import domain_contacts, rights, search, store, vynsearch, wire

_SNAPSHOT_NAME = re.compile(r"[A-Za-z0-9._-]{1,64}\Z")


def user_named(db, server, name):
    """The user row of `name`; ValueError (the control port's refusal) when there is none."""
    user = server.store.user_by_name(db, str(name))
    if user is None:
        raise ValueError("no such user")
    return user


def folder_at(db, server, user, path):
    """The folder row at `path` of `user` (not the container); ValueError when there is none."""
    folder = server.store.folder_by_path(db, user["id"], str(path))
    if folder is None or folder["id"] == store.CONTAINER:
        raise ValueError("no such folder")
    return folder


def folder_event(folder, word):
    """The push of a folder line (CREATED, REMOVED, MODIFIED) to the watchers of its parent."""
    owner, parent = folder["owner"], folder["parent"] or 0
    return (owner, parent, b"* FLD (%d %d %d %d) %s\r\n" % (owner, folder["id"], owner, parent, word))


def create_folder(server, fields):
    """A folder at "path" of "user" (parents made too), as another client makes it: the watchers
    of each new folder's parent get its CREATED line."""
    path = str(fields["path"])
    if not store.valid_folder_path(path):
        raise ValueError("not a folder path")
    made = []
    with server.store.transaction() as db:
        user = user_named(db, server, fields["user"])
        fid, created = server.store.ensure_folder(db, user["id"], path, bool(fields.get("hidden")), made)
        if "class" in fields:
            server.store.set_folder_class(db, user["id"], fid, str(fields["class"]))
    server.notify([folder_event({"owner": o, "id": f, "parent": p}, b"CREATED") for o, f, p in made])
    return {"ok": True, "id": fid, "created": created}


def create_search_folder(server, fields):
    """A search folder "name" at the top of "user"'s tree searching the folders at the paths of
    "scope" (and their subfolders unless "recursive" is false) with "criteria", keys as UID SEARCH
    takes them (ALL when empty), as another client makes one with VYNCREATE and VYNSETSEARCH: its
    contents are filled at once; the watchers of the top container get CREATED."""
    name = str(fields["name"])
    criteria = str(fields.get("criteria") or "ALL").encode("utf-8")
    if not store.valid_folder_path(name) or "/" in name:
        raise ValueError("not a folder name")
    made = []
    with server.store.transaction() as db:
        user = user_named(db, server, fields["user"])
        owner = user["id"]
        scope = [folder_at(db, server, user, path)["id"] for path in fields.get("scope") or []]
        if not scope:
            raise ValueError("no folder to search")
        try:
            search.compile_keys(vynsearch._parse_criteria(criteria), [], db)
        except wire.Bad as e:
            raise ValueError("criteria: %s" % e)
        fid, created = server.store.create_child(db, owner, store.CONTAINER, name, True)
        if not created:
            raise ValueError("a folder of that name exists")
        made.append((owner, fid, store.CONTAINER))
        flags = b"\\Recursive" if fields.get("recursive", True) else b""
        db.execute("INSERT INTO search_criteria (owner, folder, flags, scope, criteria) VALUES (?, ?, ?, ?, ?)",
                   (owner, fid, flags, b" ".join(b"%d %d" % (owner, f) for f in scope), criteria))
        vynsearch.refresh_search_folder(server.store, db, owner, fid)
    server.notify([folder_event({"owner": o, "id": f, "parent": p}, b"CREATED") for o, f, p in made])
    return {"ok": True, "id": fid}


def create_folders(server, fields):
    """"count" folders "<path>/<prefix><n>" (n from 1, four digits) of "user" in one transaction, as
    another client's large tree: the watchers get each new folder's CREATED line."""
    path = str(fields["path"])
    count = int(fields["count"])
    prefix = str(fields.get("prefix", "F"))
    if not store.valid_folder_path(path) or not 0 < count <= 20000:
        raise ValueError("not a folder path or count")
    made = []
    with server.store.transaction() as db:
        user = user_named(db, server, fields["user"])
        server.store.ensure_folder(db, user["id"], path, False, made)
        for n in range(1, count + 1):
            server.store.ensure_folder(db, user["id"], "%s/%s%04d" % (path, prefix, n), False, made)
    server.notify([folder_event({"owner": o, "id": f, "parent": p}, b"CREATED") for o, f, p in made])
    return {"ok": True, "created": len(made)}


def delete_folder(server, fields):
    """Removes the folder at "path" of "user" with its subfolders, as another client does."""
    events = []
    with server.store.transaction() as db:
        user = user_named(db, server, fields["user"])
        folder = folder_at(db, server, user, fields["path"])
        if folder["path"] == "INBOX":
            raise ValueError("the Inbox stays")
        for row in server.store.subtree(db, user["id"], folder["id"]):
            server.store.remove_folder(db, user["id"], row["id"])
            events.append(folder_event(row, b"REMOVED"))
    server.notify(events)
    return {"ok": True}


def set_folder_id(server, fields):
    with server.store.transaction() as db:
        user = user_named(db, server, fields["user"])
        folder = folder_at(db, server, user, fields["path"])
        server.store.set_folder_id(db, user["id"], folder["id"], int(fields["id"]))
    return {"ok": True}


def set_clock_offset(server, fields):
    seconds = float(fields["seconds"])
    if not math.isfinite(seconds) or abs(seconds) > 100 * 366 * 86400:
        raise ValueError("an offset of at most a hundred years")
    store.clock_offset = seconds
    return {"ok": True}


def _snapshot_path(server, fields):
    name = str(fields["name"])
    if not _SNAPSHOT_NAME.match(name) or name.startswith("."):
        raise ValueError("a snapshot name is letters, digits, '.', '_' and '-'")
    folder = os.path.join(os.path.dirname(server.store.path), "snapshots")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name + ".sqlite3")


def snapshot(server, fields):
    """The whole mailbox as it is now, kept under "name" in the server's directory."""
    path = _snapshot_path(server, fields)
    with server.store.lock:  # between two commands: no transaction is open
        target = sqlite3.connect(path)
        try:
            server.store.db().backup(target)
        finally:
            target.close()
    return {"ok": True}


def restore(server, fields):
    """The mailbox as the snapshot "name" kept it; sessions go on with their selections (a folder
    gone since answers NO)."""
    path = _snapshot_path(server, fields)
    if not os.path.exists(path):
        raise ValueError("no such snapshot")
    with server.store.lock:
        source = sqlite3.connect(path)
        try:
            source.backup(server.store.db())
        finally:
            source.close()
        server.store.forget_message_lists()
    return {"ok": True}


def set_freebusy(server, fields):
    """The free/busy blocks of "user": "blocks" a list of [start, end, status] (seconds since
    1970, UTC), replacing the earlier ones."""
    blocks = []
    for block in fields["blocks"]:
        start, end, status = (int(x) for x in block)
        if not 0 <= start <= end < 2**63 or not 0 <= status <= 0xFFFFFFFF:
            raise ValueError("a block is start <= end and a status")
        blocks.append((start, end, status))
    with server.store.transaction() as db:
        user = user_named(db, server, fields["user"])
        db.execute("DELETE FROM freebusy WHERE user = ?", (user["id"],))
        db.executemany("INSERT INTO freebusy VALUES (?, ?, ?, ?)", [(user["id"],) + b for b in blocks])
    return {"ok": True}


def set_account(server, fields):
    """Account settings beside the users row: "read_only" (VYNSETACCOUNTINFO refused with
    "ACL denied"), "public_freebusy" (true or false)."""
    with server.store.transaction() as db:
        user = user_named(db, server, fields["user"])
        if "read_only" in fields:
            db.execute("INSERT OR REPLACE INTO account VALUES (?, 'read_only', ?)",
                       (user["id"], b"1" if fields["read_only"] else b"0"))
        if "public_freebusy" in fields:
            db.execute("INSERT OR REPLACE INTO account VALUES (?, 'public_freebusy', ?)",
                       (user["id"], b"YES" if fields["public_freebusy"] else b"NO"))
    return {"ok": True}


def set_upgrade(server, fields):
    """The package VYNUPGRADE offers to clients of "product" older than "version" (five numbers):
    "name" and the bytes "data_b64", or those of the file "path"."""
    version = str(fields["version"])
    if not re.fullmatch(r"[0-9]{1,10}(\.[0-9]{1,10}){4}", version):
        raise ValueError("a version of five numbers")
    name = str(fields["name"])
    if not re.fullmatch(r"[\x21-\x7e]{1,255}", name) or "{" in name:
        raise ValueError("a package name is one printable word")
    if "path" in fields:
        # a package too large for a control line (a benchmark's), read from a file of this machine
        try:
            with open(str(fields["path"]), "rb") as f:
                data = f.read()
        except OSError as e:
            raise ValueError("the package file: %s" % e.strerror) from None
    else:
        data = base64.b64decode(str(fields["data_b64"]), validate=True)
    with server.store.transaction() as db:
        db.execute("INSERT OR REPLACE INTO account VALUES (0, ?, ?)",
                   ("upgrade:" + str(fields["product"]), version.encode() + b"\0" + name.encode() + b"\0" + data))
    return {"ok": True}


def set_acl(server, fields):
    """Rights as VYNSETACL gives them, on a folder of any owner ("#public" and "#shared" name the
    public and shared owners): "path" (empty: the owner's top container), "identifier", "rights"
    (letters, or a "granted denied" pair; empty letters remove the entry)."""
    owner = str(fields["owner"])
    rights_ = rights.parse_rights(str(fields["rights"]))
    if rights_ is None or rights_[0][:1] in ("+", "-"):
        raise ValueError("rights are letters of %s or a pair of such sets" % rights.LETTERS)
    with server.store.transaction() as db:
        row = db.execute("SELECT id FROM users WHERE name = ?", (owner,)).fetchone()
        if row is None:
            raise ValueError("no such owner")
        path = str(fields["path"])
        folder = (server.store.folder_by_id(db, row["id"], store.CONTAINER) if not path
                  else server.store.folder_by_path(db, row["id"], path))
        if folder is None:
            raise ValueError("no such folder")
        identifier = str(fields["identifier"])
        if identifier != rights.ANYONE and server.store.user_by_name(db, identifier) is None:
            raise ValueError("no such identifier")
        rights.change(db, row["id"], folder["id"], identifier, rights_)
    return {"ok": True}


def domain_in_tree(server, fields):
    """The domain's folders in every user's own tree ("on", default true): the public owner
    numbered 0xFFFFFFFD (PUBLICOWNERID of later session starts), its top container listed below
    each user's, the domain contacts filled; "on": false takes them out again (owner 3)."""
    on = fields.get("on", True)
    if not isinstance(on, bool):
        raise ValueError("on is true or false")
    with server.store.transaction() as db:
        server.store.set_domain_in_tree(db, on)
        if on:
            domain_contacts.fill(server.store, db, int(server.store.meta(db, domain_contacts.EXTRA_KEY) or 0))
    return {"ok": True, "owner": store.DOMAIN_OWNER if on else store.PUBLIC_OWNER}


OPS = {
    "set_acl": set_acl, "domain_in_tree": domain_in_tree,
    "create_folder": create_folder, "create_folders": create_folders,
    "create_search_folder": create_search_folder, "delete_folder": delete_folder, "set_folder_id": set_folder_id,
    "set_clock_offset": set_clock_offset, "snapshot": snapshot, "restore": restore,
    "set_freebusy": set_freebusy, "set_account": set_account, "set_upgrade": set_upgrade,
}


def request(server, op, fields):
    handler = OPS.get(op)
    return handler(server, fields) if handler else None
