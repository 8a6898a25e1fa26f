"""The mailbox in one SQLite file (WAL): users, folders, messages.

Every command runs in one transaction (Store.transaction), committed before its reply is written.
Connections of this process are serialised by one lock, so a transaction never waits on another
of ours; the file can still be read by other processes (the census script, tests) at any time.
"""
import contextlib
import os
import sqlite3
import threading
import time

from . import message_tables

# The users of the Dovecot peer, with the same password bytes (carol's in Windows-1252).
# Per thread (each has its own connection): folder -> (connection, version, rows), for folders of
# at least this many messages.
_MESSAGE_LISTS = threading.local()
_CACHED_LIST_SIZE = 1000
# A folder's list leaves the MIME text in the file: most commands read a few messages' texts, or
# none, and copying every text of a large folder at every command was most of the server's time.
_LISTED_NAMES = ("owner", "folder", "uid", "assoc", "flags", "internaldate", "size")
_LISTED_COLUMNS = ", ".join(_LISTED_NAMES)


class MessageRow(dict):
    """A message of a folder's list: its columns by name, as a sqlite3.Row gives them; its "mime"
    is read from the file at the first use, by the connection that listed it, and once a second
    message of the list is asked for its text, every text of the list is read in one query (a
    search or a sort reads them all). The list is only used while the file is as it was listed
    (Store.messages checks the version; a command's transaction holds the writers off), so the
    text read is the one of the row listed."""
    __slots__ = ("_texts",)

    def __init__(self, texts, columns):
        super().__init__(columns)
        self._texts = texts

    def __missing__(self, key):
        if key != "mime":
            raise KeyError(key)
        text = self._texts.text_of(self["uid"])
        self["mime"] = text
        return text


class _ListTexts:
    """The MIME texts of one folder's list, read on demand: the first alone, then all at once."""

    def __init__(self, db, owner, fid, assoc):
        self.db, self.key, self.texts, self.one_read = db, (owner, fid, assoc), None, False

    def text_of(self, uid):
        if self.texts is not None:
            text = self.texts.get(uid)
        elif not self.one_read:
            self.one_read = True
            found = self.db.execute("SELECT mime FROM messages WHERE owner = ? AND folder = ? "
                                    "AND assoc = ? AND uid = ?", self.key + (uid,)).fetchone()
            text = None if found is None else found[0]
        else:
            self.texts = dict(self.db.execute("SELECT uid, mime FROM messages WHERE owner = ? AND "
                                              "folder = ? AND assoc = ?", self.key))
            text = self.texts.get(uid)
        if text is None:
            raise LookupError("message %d of folder %d is gone" % (uid, self.key[1]))
        return text


USERS = [
    # id, name, password bytes, display name
    (101, "alice", "alicepw".encode(), "Alice Example"),
    (102, "bob", "bob secret".encode(), "Bob Example"),
    (103, "carol", "p\u00e4ssw\u00f6rd".encode("cp1252"), "Carol Example"),
    (104, "dmitri", "\u043f\u0430\u0440\u043e\u043b\u044c".encode(), "Dmitri Example"),
    (105, "erik", "p\u00e4ssw\u00f6rd".encode(), "Erik Example"),
]
SHARED_OWNER = 2
PUBLIC_OWNER = 3
# The public owner's number once the control port's domain_in_tree has put the domain's folders
# into every user's tree, as a server does whose address book services look for them there.
DOMAIN_OWNER = 0xFFFFFFFD
PUBLIC_OWNERS = (PUBLIC_OWNER, DOMAIN_OWNER)
CONTAINER = 1            # every owner's top container
# The parent another user's top container is listed with: the owner and folder numbers the client
# reads as "the other users' mailboxes" in the shared name space.
OTHER_MAILBOXES_OWNER = 0xFFFFFFFA
SHARED_SPACE_FOLDER = 0xFFFFFFFD
DOMAIN_CONTACTS = 2      # folders of the public owner
PUBLIC_CONTACTS = 3
NAME_SIGNATURE_ID = 0x4E53
DOMAIN = "localhost"
DEFAULT_VERSION = "8.2.0.0"

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, password BLOB,
  display_name TEXT NOT NULL DEFAULT '', address TEXT NOT NULL DEFAULT '',
  aliases TEXT NOT NULL DEFAULT '',
  passwd_status INTEGER NOT NULL DEFAULT 0, passwd_validity INTEGER NOT NULL DEFAULT 0,
  quota_storage_kib INTEGER NOT NULL DEFAULT 1048576,
  quota_messages INTEGER NOT NULL DEFAULT 100000,
  next_folder_id INTEGER NOT NULL DEFAULT 2);
CREATE TABLE IF NOT EXISTS folders (
  owner INTEGER NOT NULL, id INTEGER NOT NULL, parent INTEGER, path TEXT NOT NULL,
  hidden INTEGER NOT NULL DEFAULT 0, uidvalidity INTEGER NOT NULL,
  uidnext INTEGER NOT NULL DEFAULT 1,
  class TEXT NOT NULL DEFAULT '', search INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (owner, id), UNIQUE (owner, path));
CREATE TABLE IF NOT EXISTS messages (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, uid INTEGER NOT NULL,
  assoc INTEGER NOT NULL DEFAULT 0, flags TEXT NOT NULL DEFAULT '',
  internaldate INTEGER NOT NULL, size INTEGER NOT NULL, mime BLOB NOT NULL,
  PRIMARY KEY (owner, folder, uid));
"""

# Sharing, rights, folder properties, named properties and account data: tables of their own, so
# that a mailbox kept from before them gains them at its next start.
SHARING_SCHEMA = """
CREATE TABLE IF NOT EXISTS acl (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, identifier TEXT NOT NULL, rights TEXT NOT NULL,
  PRIMARY KEY (owner, folder, identifier));
CREATE TABLE IF NOT EXISTS acl_denied (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, identifier TEXT NOT NULL, denied TEXT NOT NULL,
  PRIMARY KEY (owner, folder, identifier));
CREATE TABLE IF NOT EXISTS acl_recursive (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, PRIMARY KEY (owner, folder));
CREATE TABLE IF NOT EXISTS subscriptions (
  user INTEGER NOT NULL, owner INTEGER NOT NULL, folder INTEGER NOT NULL,
  PRIMARY KEY (user, owner, folder));
CREATE TABLE IF NOT EXISTS folder_props (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, tag INTEGER NOT NULL, value BLOB NOT NULL,
  PRIMARY KEY (owner, folder, tag));
CREATE TABLE IF NOT EXISTS stopped_searches (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, PRIMARY KEY (owner, folder));
CREATE TABLE IF NOT EXISTS named_props (
  id INTEGER PRIMARY KEY, guid BLOB NOT NULL, number INTEGER, name BLOB,
  UNIQUE (guid, number, name));
CREATE TABLE IF NOT EXISTS account (
  user INTEGER NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL, PRIMARY KEY (user, key));
CREATE TABLE IF NOT EXISTS freebusy (
  user INTEGER NOT NULL, start INTEGER NOT NULL, end INTEGER NOT NULL, status INTEGER NOT NULL);
"""

# Seconds added to the machine's clock wherever the mailbox takes the time (the control port's
# clock offset).
clock_offset = 0.0


def now():
    return time.time() + clock_offset


def valid_folder_path(path):
    """A path the server keeps: steps separated by "/", none empty, no "~" start, no "%" or "*";
    no control characters (a CR LF would split the lines the path is later written in) and no
    bytes that are not UTF-8 (read with surrogateescape, they are lone surrogates)."""
    if not path or path.startswith("~") or "%" in path or "*" in path or "\\" in path:
        return False
    if any(ord(c) < 0x20 or ord(c) == 0x7F or 0xD800 <= ord(c) <= 0xDFFF for c in path):
        return False
    return all(step for step in path.split("/"))


def canonical_path(path):
    first, sep, rest = path.partition("/")
    if first.upper() == "INBOX":
        return "INBOX" + sep + rest
    return path


class Store:
    def __init__(self, path):
        self.path = path
        self.lock = threading.RLock()
        self.local = threading.local()
        fresh = not os.path.exists(path)
        db = self.db()
        db.execute("PRAGMA journal_mode=WAL")
        db.executescript(SCHEMA)
        db.executescript(SHARING_SCHEMA)
        # a mailbox kept from before folders had a container class and a kind
        columns = {row[1] for row in db.execute("PRAGMA table_info(folders)")}
        if "class" not in columns:
            db.execute("ALTER TABLE folders ADD COLUMN class TEXT NOT NULL DEFAULT ''")
        if "search" not in columns:
            db.execute("ALTER TABLE folders ADD COLUMN search INTEGER NOT NULL DEFAULT 0")
        message_tables.install(db)
        from . import sync_changes
        sync_changes.install(db)
        if fresh or db.execute("SELECT COUNT(*) FROM users").fetchone()[0] == 0:
            with self.transaction() as db:
                self._populate(db)

    def db(self):
        db = getattr(self.local, "db", None)
        if db is None:
            db = sqlite3.connect(self.path, timeout=10, isolation_level=None,
                                 check_same_thread=True)
            db.execute("PRAGMA busy_timeout=10000")
            # committed data outlives the process (the write-ahead log is written at each
            # commit) but is not flushed to the disk each time: a crash of the machine may lose
            # the last commits of a test's mailbox, and no commit waits for the disk
            db.execute("PRAGMA synchronous=NORMAL")
            db.row_factory = sqlite3.Row
            self.local.db = db
        return db

    @contextlib.contextmanager
    def transaction(self):
        with self.lock:
            db = self.db()
            db.execute("BEGIN IMMEDIATE")
            try:
                yield db
            except BaseException:
                db.execute("ROLLBACK")
                raise
            db.execute("COMMIT")

    def _populate(self, db):
        db.execute("INSERT OR REPLACE INTO meta VALUES ('version', ?)", (DEFAULT_VERSION,))
        for uid, name, password, display in USERS:
            db.execute("INSERT INTO users (id, name, password, display_name, address) "
                       "VALUES (?, ?, ?, ?, ?)", (uid, name, password, display,
                                                  "%s@%s" % (name, DOMAIN)))
            self._new_container(db, uid)
            self.ensure_folder(db, uid, "INBOX", False)  # a mailbox always has one
        for owner, name in ((SHARED_OWNER, "#shared"), (PUBLIC_OWNER, "#public")):
            db.execute("INSERT INTO users (id, name, password) VALUES (?, ?, NULL)", (owner, name))
            self._new_container(db, owner)
        self.ensure_folder(db, PUBLIC_OWNER, "Domain Contacts", False)
        self.ensure_folder(db, PUBLIC_OWNER, "Public Contacts", False)

    def _new_container(self, db, owner):
        db.execute("INSERT INTO folders (owner, id, parent, path, hidden, uidvalidity) "
                   "VALUES (?, ?, NULL, '', 1, ?)", (owner, CONTAINER, int(now())))

    # Reads and changes, all inside a transaction (db).

    @staticmethod
    def meta(db, key):
        row = db.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
        return row[0] if row else None

    @staticmethod
    def user_by_name(db, name):
        return db.execute("SELECT * FROM users WHERE name = ? AND password IS NOT NULL",
                          (name,)).fetchone()

    @staticmethod
    def user_by_address(db, text):
        """The user whose address or one of whose aliases is `text`, letter case aside; None."""
        wanted = text.lower()
        for u in db.execute("SELECT * FROM users WHERE password IS NOT NULL AND name NOT LIKE '#%' ORDER BY id"):
            if wanted == u["address"].lower() or wanted in (a.lower() for a in u["aliases"].split()):
                return u
        return None

    @staticmethod
    def user_by_id(db, uid):
        return db.execute("SELECT * FROM users WHERE id = ?", (uid,)).fetchone()

    @staticmethod
    def folder_by_path(db, owner, path):
        return db.execute("SELECT * FROM folders WHERE owner = ? AND path = ?",
                          (owner, canonical_path(path))).fetchone()

    @staticmethod
    def folder_by_id(db, owner, fid):
        return db.execute("SELECT * FROM folders WHERE owner = ? AND id = ?",
                          (owner, fid)).fetchone()

    def ensure_folder(self, db, owner, path, hidden, created=None):
        """(folder id, created) of the folder at `path`, created with its missing parents; each
        folder made is appended to `created` as (owner, folder id, parent id)."""
        path = canonical_path(path)
        row = self.folder_by_path(db, owner, path)
        if row is not None:
            return row["id"], False
        parent = CONTAINER
        steps = path.split("/")
        for i in range(len(steps)):
            sub = "/".join(steps[:i + 1])
            row = self.folder_by_path(db, owner, sub)
            if row is None:
                fid = self._new_folder(db, owner, parent, sub, hidden)
                if created is not None:
                    created.append((owner, fid, parent))
                parent = fid
            else:
                parent = row["id"]
        return parent, True

    @staticmethod
    def set_folder_class(db, owner, fid, kind):
        db.execute("UPDATE folders SET class = ? WHERE owner = ? AND id = ?", (kind, owner, fid))

    def child_path(self, db, owner, parent, name):
        """The path of `name` directly below the folder `parent` (the container's children are
        at the top)."""
        above = self.folder_by_id(db, owner, parent)
        return canonical_path(name if above["id"] == CONTAINER else above["path"] + "/" + name)

    def create_child(self, db, owner, parent, name, search_folder):
        """(folder id, created) of the folder `name` directly below `parent`; an existing one is
        found, not changed."""
        path = self.child_path(db, owner, parent, name)
        row = self.folder_by_path(db, owner, path)
        if row is not None:
            return row["id"], False
        return self._new_folder(db, owner, parent, path, False, search_folder), True

    @staticmethod
    def subtree(db, owner, fid):
        """The folder's rows and those below it, deepest first."""
        rows = db.execute("WITH RECURSIVE t(id, depth) AS (SELECT ?, 0 UNION ALL SELECT f.id, "
                          "t.depth + 1 FROM folders f JOIN t ON f.parent = t.id AND f.owner = ?) "
                          "SELECT f.*, t.depth FROM folders f JOIN t ON f.id = t.id "
                          "WHERE f.owner = ? ORDER BY t.depth DESC, f.id", (fid, owner, owner))
        return rows.fetchall()

    # The tables that name a folder by (owner, folder): what goes or moves with it.
    FOLDER_TABLES = (("messages", "owner", "folder"), ("acl", "owner", "folder"),
                     ("acl_denied", "owner", "folder"),
                     ("acl_recursive", "owner", "folder"), ("subscriptions", "owner", "folder"),
                     ("folder_props", "owner", "folder"), ("stopped_searches", "owner", "folder"))

    def remove_folder(self, db, owner, fid):
        for table, owner_column, folder_column in self.FOLDER_TABLES:
            db.execute("DELETE FROM %s WHERE %s = ? AND %s = ?" % (table, owner_column, folder_column),
                       (owner, fid))
        db.execute("DELETE FROM folders WHERE owner = ? AND id = ?", (owner, fid))

    def set_folder_id(self, db, owner, fid, new_id):
        """Gives the folder `fid` of `owner` the number `new_id`: its messages, subfolders,
        rights, subscriptions and properties follow."""
        if fid == CONTAINER or self.folder_by_id(db, owner, fid) is None:
            raise ValueError("no such folder")
        if not CONTAINER < new_id <= 0xFFFFFFFE:
            raise ValueError("a folder id from 2 to 4294967294")
        if new_id == fid:
            return
        if self.folder_by_id(db, owner, new_id) is not None:
            raise ValueError("the id is taken")
        for table, owner_column, folder_column in self.FOLDER_TABLES:
            db.execute("UPDATE %s SET %s = ? WHERE %s = ? AND %s = ?"
                       % (table, folder_column, owner_column, folder_column), (new_id, owner, fid))
        db.execute("UPDATE folders SET parent = ? WHERE owner = ? AND parent = ?", (new_id, owner, fid))
        db.execute("UPDATE folders SET id = ? WHERE owner = ? AND id = ?", (new_id, owner, fid))
        # later folders are numbered past it, so that no new folder takes a number twice
        db.execute("UPDATE users SET next_folder_id = MAX(next_folder_id, ?) WHERE id = ?",
                   (new_id + 1, owner))

    def move_folder(self, db, owner, fid, parent, name):
        """Gives the folder a new name and parent, the paths below it following."""
        old = self.folder_by_id(db, owner, fid)["path"]
        new = self.child_path(db, owner, parent, name)
        for row in self.subtree(db, owner, fid):
            db.execute("UPDATE folders SET path = ? WHERE owner = ? AND id = ?",
                       (new + row["path"][len(old):], owner, row["id"]))
        db.execute("UPDATE folders SET parent = ? WHERE owner = ? AND id = ?", (parent, owner, fid))
        return new

    @staticmethod
    def _new_folder(db, owner, parent, path, hidden, search_folder=False):
        fid = db.execute("SELECT next_folder_id FROM users WHERE id = ?", (owner,)).fetchone()[0]
        db.execute("UPDATE users SET next_folder_id = ? WHERE id = ?", (fid + 1, owner))
        db.execute("INSERT INTO folders (owner, id, parent, path, hidden, uidvalidity, search) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)",
                   (owner, fid, parent, path, 1 if hidden else 0, int(now()) + fid,
                    1 if search_folder else 0))
        return fid

    USER_SETTINGS = {"password": bytes, "display_name": str, "address": str, "aliases": str,
                     "passwd_status": int, "passwd_validity": int, "quota_storage_kib": int,
                     "quota_messages": int}

    def set_user(self, db, request):
        """Sets the columns a request names for its "user" (a password as text goes in UTF-8,
        "password_hex" gives its bytes)."""
        user = self.user_by_name(db, str(request["user"]))
        if user is None:
            raise ValueError("no such user")
        values = dict(request)
        if "password_hex" in values:
            values["password"] = bytes.fromhex(values.pop("password_hex"))
        for key, kind in self.USER_SETTINGS.items():
            if key not in values:
                continue
            value = values[key]
            if kind is bytes:
                value = value.encode() if isinstance(value, str) else bytes(value)
            elif kind is int:
                value = int(value)
                if not 0 <= value <= 0xFFFFFFFF:
                    raise ValueError(key + " out of range")
            else:
                value = str(value)
                if any(c in value for c in "\r\n\0"):
                    raise ValueError(key + " is one line")
            db.execute("UPDATE users SET %s = ? WHERE id = ?" % key, (value, user["id"]))

    def set_user_id(self, db, name, new_id):
        """Gives the user `name` the id `new_id`, its folders and messages with it."""
        user = self.user_by_name(db, name)
        if user is None:
            raise ValueError("no such user")
        if not 4 <= new_id <= 0xFFFFFFFE or (new_id == DOMAIN_OWNER and name != "#public"):
            raise ValueError("a user id from 4 to 4294967294, not the domain's")
        if new_id != user["id"] and self.user_by_id(db, new_id) is not None:
            raise ValueError("the id is taken")
        self._renumber(db, user["id"], new_id)

    def set_domain_in_tree(self, db, on):
        """Puts the public owner's folders into every user's tree (owner DOMAIN_OWNER) or takes
        them out again (owner PUBLIC_OWNER)."""
        self._renumber(db, self.public_owner(db), DOMAIN_OWNER if on else PUBLIC_OWNER)

    @staticmethod
    def _renumber(db, old_id, new_id):
        for table, column in (("users", "id"), ("folders", "owner"), ("messages", "owner"),
                              ("acl", "owner"), ("acl_denied", "owner"), ("acl_recursive", "owner"),
                              ("subscriptions", "owner"), ("subscriptions", "user"),
                              ("folder_props", "owner"), ("stopped_searches", "owner"),
                              ("account", "user"), ("freebusy", "user")):
            db.execute("UPDATE %s SET %s = ? WHERE %s = ?" % (table, column, column), (new_id, old_id))

    @staticmethod
    def public_owner(db):
        """The public owner's number now: PUBLIC_OWNER, or DOMAIN_OWNER with the domain in the
        users' trees."""
        row = db.execute("SELECT id FROM users WHERE name = '#public'").fetchone()
        return row[0] if row is not None else PUBLIC_OWNER

    @staticmethod
    def message_count(db, owner, fid, assoc=0):
        return db.execute("SELECT COUNT(*) FROM messages WHERE owner = ? AND folder = ? "
                          "AND assoc = ?", (owner, fid, assoc)).fetchone()[0]

    @staticmethod
    def usage(db, owner):
        """(bytes, messages) the owner's messages take."""
        row = db.execute("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM messages WHERE owner = ?",
                         (owner,)).fetchone()
        return row[0], row[1]

    def add_message(self, db, owner, fid, mime, flags="", assoc=0, internaldate=None):
        uid = db.execute("SELECT uidnext FROM folders WHERE owner = ? AND id = ?",
                         (owner, fid)).fetchone()[0]
        db.execute("UPDATE folders SET uidnext = ? WHERE owner = ? AND id = ?", (uid + 1, owner, fid))
        db.execute("INSERT INTO messages (owner, folder, uid, assoc, flags, internaldate, size, mime) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   (owner, fid, uid, assoc, flags, int(internaldate or now()), len(mime), mime))
        return uid

    @staticmethod
    def forget_message_lists():
        """Drops this thread's kept lists: after a change its connection does not count (a
        backup restored into it)."""
        _MESSAGE_LISTS.__dict__.pop("lists", None)
        _MESSAGE_LISTS.__dict__.pop("result", None)

    @staticmethod
    def version(db):
        """What moves at every change of the database (see messages)."""
        return (db.execute("PRAGMA data_version").fetchone()[0], db.total_changes)

    @staticmethod
    def kept_result(db, key):
        """The result this thread kept under `key`, while the database has not changed since;
        None otherwise."""
        held = _MESSAGE_LISTS.__dict__.get("result")
        if held is not None and held[0] is db and held[1] == key and held[2] == Store.version(db):
            return held[3]
        return None

    @staticmethod
    def keep_result(db, key, value):
        """Keeps one result of this thread's (the last) for kept_result."""
        _MESSAGE_LISTS.__dict__["result"] = (db, key, Store.version(db), value)

    @staticmethod
    def messages(db, owner, fid, assoc=0):
        """The folder's messages in UID order. Every command reads them; a large folder's list is
        kept per connection and read again only after the database changed (a commit of another
        connection moves PRAGMA data_version, a change of this one total_changes)."""
        version = Store.version(db)
        key = (owner, fid, assoc)
        cache = _MESSAGE_LISTS.__dict__.setdefault("lists", {})
        held = cache.get(key)
        if held is not None and held[0] is db and held[1] == version:
            return list(held[2])
        cursor = db.execute("SELECT " + _LISTED_COLUMNS + " FROM messages WHERE owner = ? AND "
                            "folder = ? AND assoc = ? ORDER BY uid", (owner, fid, assoc))
        texts = _ListTexts(db, owner, fid, assoc)
        rows = [MessageRow(texts, zip(_LISTED_NAMES, listed)) for listed in cursor.fetchall()]
        if len(rows) >= _CACHED_LIST_SIZE:
            cache[key] = (db, version, rows)
        else:
            cache.pop(key, None)
        return list(rows)

    @staticmethod
    def set_flags(db, owner, fid, uid, flags):
        db.execute("UPDATE messages SET flags = ? WHERE owner = ? AND folder = ? AND uid = ?",
                   (flags, owner, fid, uid))

    @staticmethod
    def message_counts(db, owner, fid, assoc=0):
        """(messages, unseen messages) of the folder, counted by the database: the flags come
        before the message text in a row, so the text is not read."""
        total, unseen = db.execute("SELECT COUNT(*), TOTAL(instr(' ' || flags || ' ', ' \\Seen ') = 0) "
                                   "FROM messages WHERE owner = ? AND folder = ? AND assoc = ?",
                                   (owner, fid, assoc)).fetchone()
        return total, int(unseen)

    @staticmethod
    def set_flags_of(db, owner, fid, assoc, changed):
        """New flags for messages of the folder (of `assoc`), `changed` holding (uid, flags). A kept
        list of the folder that was current takes the new flags in place of a new read: nothing
        else of this folder's list changes with them (a search folder's twins are in other
        folders, whose lists the change count sends to the database again)."""
        if not changed:
            return
        before = (db.execute("PRAGMA data_version").fetchone()[0], db.total_changes)
        db.executemany("UPDATE messages SET flags = ? WHERE owner = ? AND folder = ? AND assoc = ? AND uid = ?",
                       ((text, owner, fid, assoc, uid) for uid, text in changed))
        cache = _MESSAGE_LISTS.__dict__.get("lists", {})
        key = (owner, fid, assoc)
        held = cache.get(key)
        if held is None or held[0] is not db or held[1] != before:
            return
        new = dict(changed)

        def changed_row(row):
            copy = MessageRow(row._texts, row)
            copy["flags"] = new[row["uid"]]
            return copy
        cache[key] = (db, (before[0], db.total_changes),
                      [changed_row(row) if row["uid"] in new else row for row in held[2]])

    @staticmethod
    def delete_message(db, owner, fid, uid):
        db.execute("DELETE FROM messages WHERE owner = ? AND folder = ? AND uid = ?", (owner, fid, uid))
