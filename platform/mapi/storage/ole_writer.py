#!/usr/bin/python3
"""A small compound-file writer of the tests' own (version 3, 512-byte sectors), sharing no code
with libgsf, so that our reader is checked against files it did not write itself.

Each input line is a JSON object:
  {"entries": [["Sub", null], ["Sub/Big", "<hex>"], ["One", "<hex>"]], "damage": "<kind>"}
a null content is a storage, a hex string a stream. Streams below 4096 bytes go to the mini
stream, as the format asks. "damage" (optional) spoils the file on purpose:
  fat_cycle       the last sector of the first big stream's chain points back to its first
  chain_past_end  the first big stream's chain goes on to a sector far past the end
  dir_cycle       the last entry of the root's sibling chain points back to the first
  child_loop      a storage's child is the storage itself
  absurd_size     the first stream claims 0xFFFFFFF0 bytes
  minifat_cycle   the first small stream's mini chain points back to itself
For each line the file is printed as one line of hexadecimal.
"""
import json
import struct
import sys

SECTOR = 512
MINI = 64
CUTOFF = 4096
FREE, END, FATSECT, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF


class Entry:
    def __init__(self, name, data):
        self.name, self.data = name, data  # data None: a storage
        self.children = []
        self.start, self.size = END, 0
        self.left = self.right = self.child = NOSTREAM
        self.index = 0


def build(request):
    root = Entry("Root Entry", None)
    nodes = {"": root}
    for path, content in request["entries"]:
        parent = nodes["/".join(path.split("/")[:-1])]
        node = Entry(path.split("/")[-1], None if content is None else bytes.fromhex(content))
        parent.children.append(node)
        nodes[path] = node
    ordered = []

    def number(node):
        node.index = len(ordered)
        ordered.append(node)
        for child in node.children:
            number(child)

    number(root)
    return root, ordered


def sectors_of(data, size):
    return [data[i:i + size].ljust(size, b"\0") for i in range(0, len(data), size)]


def write(request):
    damage = request.get("damage")
    root, entries = build(request)
    # Siblings as a chain to the right, the first one the parent's child.
    for node in entries:
        kids = node.children
        if kids:
            node.child = kids[0].index
            for a, b in zip(kids, kids[1:]):
                a.right = b.index
    streams = [e for e in entries if e.data is not None]
    small = [e for e in streams if len(e.data) < CUTOFF]
    big = [e for e in streams if len(e.data) >= CUTOFF]
    sectors, fat = [], []

    def chain(blocks):
        first = len(sectors)
        for i, block in enumerate(blocks):
            sectors.append(block)
            fat.append(first + i + 1 if i + 1 < len(blocks) else END)
        return first if blocks else END

    for e in big:
        e.start, e.size = chain(sectors_of(e.data, SECTOR)), len(e.data)
    ministream, minifat = b"", []
    for e in small:
        e.size = len(e.data)
        if not e.data:
            continue
        blocks = sectors_of(e.data, MINI)
        e.start = len(ministream) // MINI
        for i in range(len(blocks)):
            minifat.append(e.start + i + 1 if i + 1 < len(blocks) else END)
        ministream += b"".join(blocks)
    root.start = chain(sectors_of(ministream, SECTOR)) if ministream else END
    root.size = len(ministream)
    if damage == "minifat_cycle" and minifat:
        minifat[small[0].start] = small[0].start
    minifat_bytes = b"".join(struct.pack("<I", v) for v in minifat)
    minifat_start = chain(sectors_of(minifat_bytes.ljust(-(-len(minifat_bytes) // SECTOR) * SECTOR, b"\xff"),
                                     SECTOR)) if minifat else END
    minifat_count = -(-len(minifat_bytes) // SECTOR)
    if damage == "dir_cycle" and len(root.children) > 1:
        root.children[-1].right = root.children[0].index
    if damage == "child_loop":
        storage = next(e for e in entries[1:] if e.data is None)
        storage.child = storage.index
    directory = b""
    for e in entries:
        name = e.name.encode("utf-16-le") + b"\0\0"
        kind = 5 if e is root else (1 if e.data is None else 2)
        size = 0xFFFFFFF0 if damage == "absurd_size" and e is streams[0] else e.size
        start = e.start if kind != 1 else 0
        directory += struct.pack("<64sHBBIII16sIQQII", name.ljust(64, b"\0"), len(name), kind, 1, e.left,
                                 e.right, e.child, b"\0" * 16, 0, 0, 0, start, size) + b"\0" * 4
    while len(directory) % SECTOR:
        directory += struct.pack("<64sHBBIII16sIQQII", b"\0" * 64, 0, 0, 0, NOSTREAM, NOSTREAM, NOSTREAM,
                                 b"\0" * 16, 0, 0, 0, 0, 0) + b"\0" * 4
    directory_start = chain(sectors_of(directory, SECTOR))
    if big and damage == "fat_cycle":
        last = big[0].start + len(sectors_of(big[0].data, SECTOR)) - 1
        fat[last] = big[0].start
    if big and damage == "chain_past_end":
        fat[big[0].start] = 1000000
    # The FAT itself: enough sectors to hold every entry, its own included.
    count = 1
    while (len(fat) + count) > count * (SECTOR // 4):
        count += 1
    fat_start = len(sectors)
    fat += [FATSECT] * count
    fat += [FREE] * (count * (SECTOR // 4) - len(fat))
    fat_bytes = b"".join(struct.pack("<I", v) for v in fat)
    sectors += sectors_of(fat_bytes, SECTOR)
    if count > 109:
        raise SystemExit("too big for this writer")
    difat = [fat_start + i for i in range(count)] + [FREE] * (109 - count)
    header = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 16 + struct.pack(
        "<HHHHH6sIIIIIIIII", 0x3E, 3, 0xFFFE, 9, 6, b"\0" * 6, 0, count, directory_start, 0, CUTOFF,
        minifat_start, minifat_count, END, 0) + b"".join(struct.pack("<I", v) for v in difat)
    assert len(header) == SECTOR
    return header + b"".join(sectors)


def main():
    for line in sys.stdin:
        if line.strip():
            print(write(json.loads(line)).hex(), flush=True)


if __name__ == "__main__":
    main()
