#!/usr/bin/python3
"""A read-only census of a mailbox test server's directory: each user's folders and, in each,
its messages with UID, Message-ID and flags. The database is opened read-only, so the census can
run while the server serves the directory (it sees the last committed command).

  tests/server/census.py DIR [--user U] [--folder PATH] [--full]

prints one JSON object: {"user": {"folder path": [[uid, "message-id", "flags"], ...], ...}, ...}
(associated messages under "path#associated"; a message without a Message-ID gives null).

With --full, each user's entry is {"folders": {...}, "tree": {...}}: "folders" as above, each
message with two more items, its Subject (RFC 2047 words decoded; null without one) and its
stored properties {"0xTAG": value} (numbers, texts, binaries and GUIDs as lower-case hexadecimal,
lists for multi-valued ones: mailbox_peer/props.py's reading; the importance 0x00170003 as its
content gives it when none is stored, as the server serves it); "tree" {"path": {"id": n,
"parent": "parent path" or null for a top folder, "class": "EVENTS"..., "search": bool}} of every
folder of the user (whatever --folder says).
"""
import argparse
import email.header
import email.errors
import email.parser
import email.policy
import json
import os
import sqlite3
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mailbox_peer import props, vynsearch  # noqa: E402

_PARSER = email.parser.BytesHeaderParser(policy=email.policy.compat32)


def message_id(mime):
    header = mime.split(b"\r\n\r\n", 1)[0]
    value = _PARSER.parsebytes(header + b"\r\n\r\n").get("Message-ID")
    return " ".join(str(value).split()) if value is not None else None


def connect(directory):
    """The server's database opened read-only, waiting up to 10 s for a writer's lock."""
    path = os.path.join(directory, "mailbox.sqlite3")
    if not os.path.exists(path):
        raise FileNotFoundError(path)
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    db.execute("PRAGMA busy_timeout=10000")
    return db


def hex_text(text):
    """A text as its UTF-8 bytes in lower-case hexadecimal, "-" for none or the empty text: the
    form the test peers' answer lines carry texts in."""
    if text is None or text == "":
        return "-"
    return text.encode("utf-8", "surrogateescape").hex()


def subject(mime):
    header = mime.split(b"\r\n\r\n", 1)[0]
    value = _PARSER.parsebytes(header + b"\r\n\r\n").get("Subject")
    if value is None:
        return None
    try:
        return " ".join(str(email.header.make_header(email.header.decode_header(str(value)))).split())
    except (ValueError, LookupError, email.errors.HeaderParseError):
        return " ".join(str(value).split())


def _json_value(value, narrow=False):
    """A decoded value as JSON has it: narrow strings (Windows-1252) as text, other bytes as
    hexadecimal, a float that JSON cannot write as its name."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("cp1252", "replace") if narrow else bytes(value).hex()
    if isinstance(value, list):
        return [_json_value(v, narrow) for v in value]
    if isinstance(value, float) and (value != value or value in (float("inf"), float("-inf"))):
        return repr(value)
    return value


def stored_props(db, owner, fid, uid):
    out = {}
    for tag, value in db.execute("SELECT tag, value FROM message_props WHERE owner = ? AND folder = ? AND uid = ? "
                                 "AND part = 0 ORDER BY id", (owner, fid, uid)):
        try:
            narrow = props.prop_type(tag) & ~props.MV == props.PT_STRING8
            out["0x%08X" % tag] = _json_value(props.decode(tag, bytes(value)), narrow)
        except (ValueError, struct.error, UnicodeDecodeError):
            out["0x%08X" % tag] = {"raw": bytes(value).hex()}
    return out


def served_props(db, owner, fid, uid, mime):
    """The stored properties and the importance the server serves without a stored one: the one
    its content gives, which is where a client's save puts it."""
    out = stored_props(db, owner, fid, uid)
    if "0x00170003" not in out:
        out["0x00170003"] = vynsearch.importance(bytes(mime))
    return out


def tree(db, owner):
    rows = db.execute("SELECT id, parent, path, class, search FROM folders WHERE owner = ? AND path != '' "
                      "ORDER BY path", (owner,)).fetchall()
    paths = {fid: path for fid, _, path, _, _ in rows}
    return {path: {"id": fid, "parent": paths.get(parent), "class": kind, "search": bool(search)}
            for fid, parent, path, kind, search in rows}


def census(directory, user=None, folder=None, full=False):
    db = connect(directory)
    try:
        out = {}
        users = db.execute("SELECT id, name FROM users WHERE password IS NOT NULL ORDER BY id").fetchall()
        for owner, name in users:
            if user is not None and name != user:
                continue
            folders = {}
            for fid, fpath in db.execute("SELECT id, path FROM folders WHERE owner = ? AND path != '' "
                                         "ORDER BY path", (owner,)).fetchall():
                if folder is not None and fpath != folder:
                    continue
                for assoc in (0, 1):
                    rows = db.execute("SELECT uid, flags, mime FROM messages WHERE owner = ? AND folder = ? "
                                      "AND assoc = ? ORDER BY uid", (owner, fid, assoc)).fetchall()
                    if assoc and not rows:
                        continue
                    folders[fpath + ("#associated" if assoc else "")] = [
                        [uid, message_id(mime), flags] + ([subject(mime), served_props(db, owner, fid, uid, mime)]
                                                          if full else [])
                        for uid, flags, mime in rows]
            out[name] = {"folders": folders, "tree": tree(db, owner)} if full else folders
        return out
    finally:
        db.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir")
    parser.add_argument("--user")
    parser.add_argument("--folder")
    parser.add_argument("--full", action="store_true", help="subjects, properties and the folder tree too")
    args = parser.parse_args(argv)
    try:
        result = census(args.dir, args.user, args.folder, args.full)
    except (FileNotFoundError, sqlite3.Error) as e:
        print("census: %s" % e, file=sys.stderr)
        return 2
    json.dump(result, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
