#!/usr/bin/env python3
"""Reads and edits a local store's SQLite file with Python's sqlite3 alone, from the tables that
platform/mapi/localstore/README.md describes: an independent check of what the profile context
reports about its offline store.

One request a line on standard input:

    size FILE NODE          the sum of PR_MESSAGE_SIZE over the ordinary messages of every folder
                            below the folder NODE (not its own): a message's size is the bytes of
                            all its values, at most 0x7FFFFFFF
    reparent FILE NODE TO   makes TO the parent of the folder NODE (a loop when TO lies below it)

Each answers one line.
"""
import sqlite3
import sys

SIZE_SQL = """
WITH RECURSIVE below(node) AS (
    SELECT node FROM nodes WHERE parent = :top AND kind = 3 AND node != :top
    UNION
    SELECT n.node FROM nodes n JOIN below b ON n.parent = b.node
    WHERE n.kind = 3 AND n.node != n.parent AND n.node != :top)
SELECT COALESCE(SUM(MIN(size, 2147483647)), 0) FROM (
    SELECT m.node, COALESCE((SELECT SUM(length(p.value)) FROM props p WHERE p.node = m.node), 0) AS size
    FROM nodes m
    WHERE m.kind = 5 AND (m.flags & 64) = 0 AND m.parent IN (SELECT node FROM below))
"""


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "size":
            db = sqlite3.connect(words[1])
            (total,) = db.execute(SIZE_SQL, {"top": int(words[2])}).fetchone()
            db.close()
            print(total)
        elif words[0] == "reparent":
            db = sqlite3.connect(words[1])
            with db:
                db.execute("UPDATE nodes SET parent = ? WHERE node = ? AND kind = 3", (int(words[3]), int(words[2])))
            db.close()
            print("ok")
        else:
            print("unknown request: " + words[0], file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
