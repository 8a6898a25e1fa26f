#!/usr/bin/env python3
"""A reader of the local store's SQLite files, written from platform/mapi/localstore/README.md
with Python's standard library only: the tests read the store through it, as an independent check
of the file's tables and value encoding.

    localstore.py dump FILE       every node with its properties and recipients, as JSON
    localstore.py check FILE      PRAGMA integrity_check, the file's identity and every value decoded
    localstore.py journal FILE    the change journal's rows, oldest first, as JSON (one per object
                                  and commit: a commit's changes to one object share its row)

Values are printed in a canonical form: numbers as numbers (floats with repr), booleans as
true/false, times as the 64-bit FILETIME number, texts as strings, binaries and GUIDs as upper-case
hex, multi-valued values as lists, an undecodable value as {"error": "corrupt"}.
"""
import json
import sqlite3
import struct
import sys

APPLICATION_ID = 0x53564C53
MV_FLAG = 0x1000

FIXED = {
    0x0002: ("<h", 2),
    0x0003: ("<i", 4),
    0x0004: ("<f", 4),
    0x0005: ("<d", 8),
    0x0006: ("<q", 8),
    0x0007: ("<d", 8),
    0x000B: (None, 2),
    0x0014: ("<q", 8),
    0x0040: ("<Q", 8),
    0x0048: (None, 16),
}
VARIABLE = (0x001E, 0x001F, 0x0102)


class Corrupt(Exception):
    pass


def element(base, data):
    if base in FIXED:
        fmt, size = FIXED[base]
        if len(data) != size:
            raise Corrupt()
        if base == 0x000B:
            if data not in (b"\x00\x00", b"\x01\x00"):
                raise Corrupt()
            return data == b"\x01\x00"
        if base == 0x0048:
            return data.hex().upper()
        value = struct.unpack(fmt, data)[0]
        if base == 0x0004:
            # a single as Python's repr of the double it widens to
            return value
        return value
    if base == 0x001E:
        if b"\x00" in data:
            raise Corrupt()
        return data.decode("cp1252", errors="replace")
    if base == 0x001F:
        if len(data) % 2:
            raise Corrupt()
        for i in range(0, len(data), 2):
            if data[i:i + 2] == b"\x00\x00":
                raise Corrupt()
        return data.decode("utf-16-le", errors="surrogatepass")
    if base == 0x0102:
        return data.hex().upper()
    raise Corrupt()


def decode(ptype, data):
    base = ptype & ~MV_FLAG
    if base not in FIXED and base not in VARIABLE:
        raise Corrupt()
    if not ptype & MV_FLAG:
        return element(base, data)
    if len(data) < 4:
        raise Corrupt()
    (count,) = struct.unpack("<I", data[:4])
    at = 4
    out = []
    for _ in range(count):
        if base in FIXED:
            size = FIXED[base][1]
        else:
            if len(data) - at < 4:
                raise Corrupt()
            (size,) = struct.unpack("<I", data[at:at + 4])
            at += 4
        if size > len(data) - at:
            raise Corrupt()
        out.append(element(base, data[at:at + size]))
        at += size
    if at != len(data):
        raise Corrupt()
    return out


def value_of(ptype, data):
    try:
        return decode(ptype, bytes(data))
    except Corrupt:
        return {"error": "corrupt"}


def tag(pid, ptype):
    return "%08X" % ((pid << 16) | ptype)


def open_store(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    (app,) = db.execute("PRAGMA application_id").fetchone()
    (version,) = db.execute("PRAGMA user_version").fetchone()
    if app != APPLICATION_ID or not 1 <= version <= 2:
        raise SystemExit("not a local store: application_id %08X, version %d" % (app & 0xFFFFFFFF, version))
    return db


def dump(path):
    db = open_store(path)
    uid = db.execute("SELECT value FROM store_info WHERE key = 'uid'").fetchone()[0]
    nodes = {}
    for node, parent, kind, num, flags in db.execute("SELECT node, parent, kind, num, flags FROM nodes ORDER BY node"):
        nodes[node] = {"parent": parent, "kind": kind, "num": num, "flags": flags, "props": {}, "recipients": []}
    nodes.setdefault(0, {"parent": 0, "kind": 1, "num": 0, "flags": 0, "props": {}, "recipients": []})
    for node, pid, ptype, value in db.execute("SELECT node, pid, type, value FROM props"):
        if node in nodes:
            nodes[node]["props"][tag(pid, ptype)] = value_of(ptype, value)
    rows = {}
    for message, row, pid, ptype, value in db.execute(
            "SELECT message, row, pid, type, value FROM recipients ORDER BY message, row"):
        rows.setdefault(message, {}).setdefault(row, {})[tag(pid, ptype)] = value_of(ptype, value)
    for message, by_row in rows.items():
        if message in nodes:
            nodes[message]["recipients"] = [by_row[r] for r in sorted(by_row)]
    names = {}
    for pid, guid, kind, lid, name in db.execute("SELECT id, guid, kind, lid, name FROM names"):
        names["%04X" % pid] = {"guid": bytes(guid).hex().upper(), "kind": kind,
                               "lid": lid if kind == 0 else None, "name": name if kind == 1 else None}
    return {"uid": bytes(uid).hex().upper(), "nodes": {str(k): v for k, v in nodes.items()}, "names": names}


def entry_id(uid_hex, node):
    return ("00000000" + uid_hex + struct.pack("<I", node).hex()).upper()


def check(path):
    db = open_store(path)
    (result,) = db.execute("PRAGMA integrity_check").fetchone()
    if result != "ok":
        raise SystemExit("integrity_check: " + result)
    bad = 0
    for ptype, value in db.execute("SELECT type, value FROM props UNION ALL SELECT type, value FROM recipients"):
        if isinstance(value_of(ptype, value), dict):
            bad += 1
    return {"integrity": result, "corrupt_values": bad}


def journal(path):
    db = open_store(path)
    rows = []
    for seq, event, node, parent, kind, tags in db.execute(
            "SELECT seq, event, node, parent, kind, tags FROM journal ORDER BY seq"):
        data = bytes(tags)
        rows.append({"seq": seq, "event": event, "node": node, "parent": parent, "kind": kind,
                     "tags": ["%08X" % t for t in struct.unpack("<%dI" % (len(data) // 4), data[:len(data) // 4 * 4])]})
    return rows


def main(argv):
    commands = {"dump": dump, "check": check, "journal": journal}
    if len(argv) != 3 or argv[1] not in commands:
        sys.stderr.write(__doc__)
        return 2
    out = commands[argv[1]](argv[2])
    json.dump(out, sys.stdout, sort_keys=True, ensure_ascii=False)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
