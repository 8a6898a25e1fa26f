"""The serialised form of one property value, as the client sends it in VYNSETMSG and reads it
in the PROPS item of a FETCH answer: little-endian, no tag inside (the tag travels beside it).

  fixed types        2, 4, 8 or 16 bytes
  strings, binaries  CRC-32 of the data, length, data (strings with their NUL)
  multi-valued fixed count, elements
  multi-valued text  CRC-32 chained from 0xFFFFFFFF over every element's data, count, then each
  and binaries       element as length and data

`check` reads a value of a given type from bytes a peer sent and raises ValueError for anything
short, too long, over a limit or with a wrong CRC, so that the server refuses it with NO instead
of keeping it. `encode` writes values for the seed and the tests.
"""
import struct
import zlib

PT_I2, PT_LONG, PT_R4, PT_DOUBLE, PT_CURRENCY, PT_APPTIME = 0x2, 0x3, 0x4, 0x5, 0x6, 0x7
PT_ERROR, PT_BOOLEAN, PT_I8 = 0xA, 0xB, 0x14
PT_STRING8, PT_UNICODE, PT_SYSTIME, PT_CLSID, PT_BINARY = 0x1E, 0x1F, 0x40, 0x48, 0x102
MV = 0x1000
PLACEHOLDER = 0x8008

_FIXED = {PT_I2: 2, PT_BOOLEAN: 2, PT_LONG: 4, PT_R4: 4, PT_ERROR: 4, PT_DOUBLE: 8,
          PT_CURRENCY: 8, PT_APPTIME: 8, PT_I8: 8, PT_SYSTIME: 8, PLACEHOLDER: 8, PT_CLSID: 16}
_MV_FIXED = {MV | PT_I2: 2, MV | PT_LONG: 4, MV | PT_R4: 4, MV | PT_DOUBLE: 8,
             MV | PT_CURRENCY: 8, MV | PT_APPTIME: 8, MV | PT_I8: 8, MV | PT_SYSTIME: 8,
             MV | PT_CLSID: 16}
_MV_VARIABLE = {MV | PT_STRING8, MV | PT_UNICODE, MV | PT_BINARY}
MAX_LENGTH = 0x40000000  # a string, binary or element is shorter
MAX_ELEMENTS = 4096      # of a multi-valued string or binary

# Properties whose values the MIME content carries; a save never sends them, so neither does a
# FETCH of the stored ones.
MIME_CARRIED = {0x0017, 0x0037, 0x0039, 0x0042, 0x0065, 0x0070, 0x0071, 0x007D, 0x0C1A, 0x0C1F,
                0x1000, 0x1013, 0x1035, 0x3701, 0x3704, 0x3705, 0x3707, 0x370E, 0x3712, 0x3713,
                0x3FDE}


def prop_type(tag):
    return tag & 0xFFFF


def supported(tag):
    t = prop_type(tag)
    return t in _FIXED or t in _MV_FIXED or t in _MV_VARIABLE or t in (PT_STRING8, PT_UNICODE, PT_BINARY)


def check(tag, data):
    """Raises ValueError unless `data` is exactly one well-formed value of the tag's type."""
    t = prop_type(tag)
    n = len(data)
    if n == 0:
        raise ValueError("empty value")
    if t in _FIXED:
        if n != _FIXED[t]:
            raise ValueError("a value of type 0x%04X is %d bytes" % (t, _FIXED[t]))
        return
    if t in (PT_STRING8, PT_UNICODE, PT_BINARY):
        if n < 8:
            raise ValueError("CRC and length expected")
        crc, length = struct.unpack_from("<II", data)
        if length >= MAX_LENGTH or 8 + length != n:
            raise ValueError("length does not match the data")
        if t == PT_BINARY and length == 0:
            return  # an empty binary carries no CRC
        if zlib.crc32(data[8:]) != crc:
            raise ValueError("CRC mismatch")
        _check_text(t, data[8:])
        return
    if t in _MV_FIXED:
        if n < 4:
            raise ValueError("count expected")
        count = struct.unpack_from("<I", data)[0]
        if 4 + count * _MV_FIXED[t] != n:
            raise ValueError("count does not match the data")
        return
    if t in _MV_VARIABLE:
        if n < 8:
            raise ValueError("CRC and count expected")
        crc, count = struct.unpack_from("<II", data)
        if count > MAX_ELEMENTS:
            raise ValueError("more than %d elements" % MAX_ELEMENTS)
        pos, chained = 8, 0xFFFFFFFF
        for _ in range(count):
            if pos + 4 > n:
                raise ValueError("element length expected")
            length = struct.unpack_from("<I", data, pos)[0]
            pos += 4
            if length >= MAX_LENGTH or pos + length > n:
                raise ValueError("element longer than the data")
            element = data[pos:pos + length]
            if t == MV | PT_BINARY and length == 0:
                raise ValueError("empty binary element")
            _check_text(t & ~MV, element)
            chained = zlib.crc32(element, chained)
            pos += length
        if pos != n:
            raise ValueError("bytes after the last element")
        if chained != crc:
            raise ValueError("CRC mismatch")
        return
    raise ValueError("type 0x%04X not supported" % t)


def _check_text(t, data):
    """Strings end with their terminator (the client's writer always includes it)."""
    if t == PT_STRING8 and not data.endswith(b"\0"):
        raise ValueError("string without its terminator")
    if t == PT_UNICODE and (len(data) % 2 or not data.endswith(b"\0\0")):
        raise ValueError("UTF-16 string without its terminator")


def stored_value(tag, data, streamed):
    """The serialised form a save's value is kept in: `data` itself when it is one checked value
    of the tag's type, or, for raw stream bytes (`streamed`), their serialised form; ValueError
    with the reason otherwise (an error or placeholder type, a type not kept, a bad value)."""
    if prop_type(tag) in (PT_ERROR, PLACEHOLDER) or not supported(tag):
        raise ValueError("type not kept")
    if streamed:
        return from_stream(tag, data)
    check(tag, data)
    return data


def from_stream(tag, data):
    """The value form of a property the client sent as raw stream bytes (a body or attachment
    read through a stream): strings get their terminator when it is missing."""
    t = prop_type(tag)
    if t == PT_STRING8 and not data.endswith(b"\0"):
        data += b"\0"
    elif t == PT_UNICODE:
        if len(data) % 2:
            raise ValueError("UTF-16 stream of an odd length")
        if not data.endswith(b"\0\0") or len(data) < 2:
            data += b"\0\0"
    elif t != PT_BINARY:
        raise ValueError("only strings and binaries are streamed")
    if len(data) >= MAX_LENGTH:
        raise ValueError("stream too long")
    if t == PT_BINARY and not data:
        return b"\0" * 8
    return struct.pack("<II", zlib.crc32(data), len(data)) + data


def encode(tag, value):
    """The value form of a Python value: int for the integer types and times, float, bytes for
    binaries and GUIDs, str for strings, a list for multi-valued types."""
    t = prop_type(tag)
    if t in (PT_I2, PT_BOOLEAN):
        return struct.pack("<H", value & 0xFFFF)
    if t in (PT_LONG, PT_ERROR):
        return struct.pack("<I", value & 0xFFFFFFFF)
    if t == PT_R4:
        return struct.pack("<f", value)
    if t in (PT_DOUBLE, PT_APPTIME):
        return struct.pack("<d", value)
    if t in (PT_CURRENCY, PT_I8, PT_SYSTIME, PLACEHOLDER):
        return struct.pack("<Q", value & 0xFFFFFFFFFFFFFFFF)
    if t == PT_CLSID:
        return bytes(value)
    if t in (PT_STRING8, PT_UNICODE, PT_BINARY):
        data = _element(t, value)
        if t == PT_BINARY and not data:
            return b"\0" * 8
        return struct.pack("<II", zlib.crc32(data), len(data)) + data
    if t in _MV_FIXED:
        return struct.pack("<I", len(value)) + b"".join(encode(t & ~MV, v) for v in value)
    if t in _MV_VARIABLE:
        elements = [_element(t & ~MV, v) for v in value]
        crc = 0xFFFFFFFF
        for e in elements:
            crc = zlib.crc32(e, crc)
        return struct.pack("<II", crc, len(elements)) + b"".join(
            struct.pack("<I", len(e)) + e for e in elements)
    raise ValueError("type 0x%04X not supported" % t)


def _element(t, value):
    if t == PT_STRING8:
        return (value.encode("cp1252") if isinstance(value, str) else bytes(value)) + b"\0"
    if t == PT_UNICODE:
        return value.encode("utf-16-le") + b"\0\0"
    return bytes(value)


def decode(tag, data):
    """The Python value of a checked value form (the inverse of `encode`), for searches."""
    t = prop_type(tag)
    if t in (PT_I2, PT_BOOLEAN):
        return struct.unpack("<H", data)[0]
    if t in (PT_LONG, PT_ERROR):
        return struct.unpack("<I", data)[0]
    if t == PT_R4:
        return struct.unpack("<f", data)[0]
    if t in (PT_DOUBLE, PT_APPTIME):
        return struct.unpack("<d", data)[0]
    if t in (PT_CURRENCY, PT_I8, PT_SYSTIME, PLACEHOLDER):
        return struct.unpack("<Q", data)[0]
    if t == PT_CLSID:
        return bytes(data)
    if t == PT_STRING8:
        return data[8:-1]
    if t == PT_UNICODE:
        return data[8:-2].decode("utf-16-le", "replace")
    if t == PT_BINARY:
        return bytes(data[8:])
    if t in _MV_FIXED:
        size = _MV_FIXED[t]
        count = struct.unpack_from("<I", data)[0]
        return [decode(t & ~MV, data[4 + i * size:4 + (i + 1) * size]) for i in range(count)]
    if t in _MV_VARIABLE:
        count = struct.unpack_from("<I", data, 4)[0]
        out, pos = [], 8
        for _ in range(count):
            length = struct.unpack_from("<I", data, pos)[0]
            e = data[pos + 4:pos + 4 + length]
            out.append(e[:-1] if t == MV | PT_STRING8 else
                       e[:-2].decode("utf-16-le", "replace") if t == MV | PT_UNICODE else bytes(e))
            pos += 4 + length
        return out
    raise ValueError("type 0x%04X not supported" % t)
