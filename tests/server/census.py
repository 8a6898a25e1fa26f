#!/usr/bin/python3
"""A read-only census of a mailbox test server's directory: each user's folders and, in each,
its messages with UID, Message-ID and flags. The database is opened read-only, so the census can
run while the server serves the directory (it sees the last committed command).

  tests/server/census.py DIR [--user U] [--folder PATH]

prints one JSON object: {"user": {"folder path": [[uid, "message-id", "flags"], ...], ...}, ...}
(associated messages under "path#associated"; a message without a Message-ID gives null).
"""
import argparse
import email.parser
import email.policy
import json
import os
import sqlite3
import sys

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


def census(directory, user=None, folder=None):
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
                        [uid, message_id(mime), flags] for uid, flags, mime in rows]
            out[name] = folders
        return out
    finally:
        db.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir")
    parser.add_argument("--user")
    parser.add_argument("--folder")
    args = parser.parse_args(argv)
    try:
        result = census(args.dir, args.user, args.folder)
    except (FileNotFoundError, sqlite3.Error) as e:
        print("census: %s" % e, file=sys.stderr)
        return 2
    json.dump(result, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
