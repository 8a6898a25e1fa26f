"""Reference checksums for the checksum tests, from their definitions and Python's zlib.

Reads one request a line from standard input and answers each with one line:
  nocase HEX        CRC-32 of the bytes with A-Z folded to a-z (zlib.crc32), in hexadecimal
  crc16 HEX MASK    the CRC-16 of the reflected polynomial 0xA001, bit by bit, with the mask
  check8 HEX        the 8-bit table checksum (crc 0, mask 0)
  seal WORD         the 32-bit word (hexadecimal) with its check byte set
"""
import sys
import zlib

BIT_ENTRIES = [0x073291, 0x0D4692, 0x194A94, 0x1A54A1, 0x1C58A4, 0x2361C1, 0x2964C2, 0x2C8AE0]


def table_entry(index):
    entry = 0
    for bit in range(8):
        if index >> bit & 1:
            entry ^= BIT_ENTRIES[bit]
    return entry


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def crc16(data, mask):
    crc = mask
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc ^ mask


def check8(data):
    crc = 0
    for byte in data:
        crc = table_entry(crc ^ byte) & 0xFF
    return crc


def seal(word):
    check = (table_entry(word & 0xFF) >> 16
             ^ table_entry(word >> 8 & 0xFF) >> 8
             ^ table_entry(word >> 16 & 0xFF)) & 0xFF
    return (word & 0xFFFFFF) | (0xFF ^ check) << 24


def main():
    for line in sys.stdin:
        fields = line.split()
        if fields[0] == "nocase":
            folded = bytes(b + 32 if 65 <= b <= 90 else b for b in unhex(fields[1]))
            print("%08x" % zlib.crc32(folded))
        elif fields[0] == "crc16":
            print("%04x" % crc16(unhex(fields[1]), int(fields[2], 16)))
        elif fields[0] == "check8":
            print("%02x" % check8(unhex(fields[1])))
        elif fields[0] == "seal":
            print("%08x" % seal(int(fields[1], 16)))
        else:
            raise SystemExit("unknown request " + fields[0])


main()
