#!/usr/bin/python3
"""Test peer: the category lists on both sides, read by the peers' own readers (the mailbox test
server's census of its database, the local store file's reader), never by the code under test.

    category_lists_peer.py SERVER_DIR USER LOCAL_STORE

prints one JSON object: {"server": [...], "local": [...]}, one entry per associated message of
the class IPM.Configuration.CategoryList, each {"blob": the roaming stream property 0x7C080102 as
lower-case hex or null, "subject": the subject or null, "link": the local message's
PR_REMOTE_OBJECT_ENTRYID as lower-case hex or null (local entries only), "uid": the server UID
(server entries only)}.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "server"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "peers"))
import census  # noqa: E402
import localstore  # noqa: E402

CLASS = "IPM.Configuration.CategoryList"
ASSOCIATED = 0x40


def lower(value):
    return value.lower() if isinstance(value, str) else None


def server_lists(directory, user):
    full = census.census(directory, user=user, full=True)
    out = []
    for path, rows in full[user]["folders"].items():
        if not path.endswith("#associated"):
            continue
        for uid, _mid, _flags, subject, props in rows:
            if props.get("0x001A001F") == CLASS or props.get("0x001A001E") == CLASS:
                out.append({"uid": uid, "subject": subject, "blob": lower(props.get("0x7C080102"))})
    return out


def local_lists(path):
    out = []
    for node in localstore.dump(path)["nodes"].values():
        props = node["props"]
        if node["kind"] != 5 or not node["flags"] & ASSOCIATED:
            continue
        if props.get("001A001F") != CLASS and props.get("001A001E") != CLASS:
            continue
        out.append({"subject": props.get("0037001F"), "blob": lower(props.get("7C080102")),
                    "link": lower(props.get("32FF0102"))})
    return out


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    json.dump({"server": server_lists(argv[1], argv[2]), "local": local_lists(argv[3])}, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
