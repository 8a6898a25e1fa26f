#!/usr/bin/python3
"""Peer of the recurrence blob tests: an independent writer of the published
AppointmentRecurrencePattern layout (little-endian), driven by a seed.

One request per input line, one answer line per request:
    SEED -> GOOD BAD PATTERN_LENGTH
GOOD is the hex of a random, consistent blob (a task's pattern alone for some seeds), BAD the hex
of the same blob with one inconsistency (a count, a length pair or a block size that does not
match what follows), PATTERN_LENGTH the bytes of its RecurrencePattern.
"""
import random
import struct
import sys


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


SPECIFIC = {1: 1, 2: 1, 4: 1, 10: 1, 12: 1, 3: 2, 11: 2}


def blob(rng, fault):
    """The blob's bytes and its pattern's length; `fault` names one inconsistency or None."""
    out = b""
    pattern_type = rng.choice([0, 1, 2, 3, 4, 10, 11, 12, 7])
    out += u16(0x3004) + u16(0x3004) + u16(rng.choice([0x200A, 0x200B, 0x200C, 0x200D]))
    out += u16(pattern_type) + u16(rng.choice([0, 1, 6]))
    out += u32(rng.getrandbits(32)) + u32(rng.randint(0, 99)) + u32(0)
    for _ in range(SPECIFIC.get(pattern_type, 0)):
        out += u32(rng.getrandbits(32))
    out += u32(rng.choice([0x2021, 0x2022, 0x2023])) + u32(rng.randint(0, 999)) + u32(rng.randint(0, 6))
    deleted = sorted(rng.getrandbits(32) for _ in range(rng.choice([0, 1, 2, 5, 40, 600])))
    modified = deleted[: rng.randint(0, min(len(deleted), 12))]
    deleted_count = len(deleted) + (1 if fault == "deleted-count" else 0)
    modified_count = len(deleted) + 1 if fault == "modified-above-deleted" else len(modified)
    if fault == "modified-above-deleted":
        modified = deleted + [7]
    out += u32(deleted_count) + b"".join(u32(d) for d in deleted)
    out += u32(modified_count) + b"".join(u32(d) for d in modified)
    out += u32(rng.getrandbits(32)) + u32(rng.getrandbits(32))
    pattern_length = len(out)
    if fault == "deleted-count":
        return out, pattern_length
    if rng.random() < 0.2 and fault is None:
        return out, pattern_length  # a task's blob
    writer2 = rng.choice([0x3006, 0x3008, 0x3009])
    out += u32(0x3006) + u32(writer2) + u32(rng.getrandbits(32)) + u32(rng.getrandbits(32))
    count = len(modified)
    out += u16(count + 1 if fault == "exception-count" else count)
    flags_list = []
    for i in range(count):
        flags = rng.getrandbits(9)
        flags_list.append(flags)
        out += u32(rng.getrandbits(32)) + u32(rng.getrandbits(32)) + u32(modified[i]) + u16(flags)
        for bit in range(9):
            if not flags & (1 << bit):
                continue
            if bit in (0, 4):
                text = bytes(rng.randint(1, 255) for _ in range(rng.randint(0, 30)))
                first = len(text) + 1
                if fault == "length-pair" and i == 0:
                    first = len(text)
                out += u16(first) + u16(len(text)) + text
            else:
                out += u32(rng.getrandbits(32))
    if fault == "length-pair" and (count == 0 or not flags_list[0] & 0x11):
        return None, 0
    block1 = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 0, 3, 20])))
    out += u32(len(block1) + (1000 if fault == "block-size" else 0)) + block1
    if fault == "block-size":
        return out, pattern_length
    for i in range(count):
        if writer2 > 0x3008:
            reserved = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 0, 4])))
            size = 4 + len(reserved) if reserved or rng.random() < 0.5 else rng.choice([0, 4])
            out += u32(size) + u32(rng.getrandbits(32)) + reserved
        ee1 = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 0, 4])))
        out += u32(len(ee1)) + ee1
        if flags_list[i] & 0x11:
            out += u32(rng.getrandbits(32)) + u32(rng.getrandbits(32)) + u32(modified[i])
            for bit in (0, 4):
                if flags_list[i] & (1 << bit):
                    text = "".join(chr(rng.choice([0x41, 0xE9, 0x4E2D, 0x20])) for _ in range(rng.randint(0, 12)))
                    out += u16(len(text)) + text.encode("utf-16-le")
            ee2 = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 0, 8])))
            out += u32(len(ee2)) + ee2
    block2 = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 0, 5])))
    out += u32(len(block2)) + block2
    if fault == "missing-block2":
        out = out[: -4 - len(block2)]
    return out, pattern_length


FAULTS = ["deleted-count", "modified-above-deleted", "exception-count", "length-pair", "block-size", "missing-block2"]

for line in sys.stdin:
    seed = int(line.split()[0])
    good, length = blob(random.Random(seed), None)
    bad = None
    attempt = 0
    while bad is None:
        bad, _ = blob(random.Random(seed), FAULTS[(seed + attempt) % len(FAULTS)])
        attempt += 1
    print(good.hex().upper(), bad.hex().upper(), length)
    sys.stdout.flush()
