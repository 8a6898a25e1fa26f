"""Python's email package as the tests' independent peer for header blocks and encoded words.

One request a line on standard input, one answer a line on standard output; bytes travel as
lower-case hex, "-" standing for none.

  headers HEX          -> COUNT BODY_OFFSET NAME RAW ...  (email's parser, each field's raw lines)
  decode HEX           -> HEX of the UTF-8 text email.header.decode_header gives, or "error ..."
  words HEX            -> "ok HEX" when every encoded word of the text is whole UTF-8 on its own
                          and the text decodes to HEX; else "split N" or "error ..."
  corpus SEED COUNT [CHARSET ...]
                       -> COUNT lines "HEADER EXPECTED": generated headers with encoded words in
                          many charsets and the UTF-8 text Python decodes them to
  subject HEX          -> HEX of the UTF-8 value of the Subject field of the header block HEX, as
                          email's current parser (policy.default) reads and decodes it, or
                          "error ..."; "none" when the block holds no Subject field
  mimetype NAME        -> the media type mimetypes' own table (not the machine's) gives a file
                          named "x.NAME", or "none"
  mediatype TYPE       -> "known" when mimetypes' own table has a file name of that media type,
                          else "unknown"
"""

import base64
import mimetypes
import random
import re
import sys
import unicodedata
from email.header import decode_header
from email.parser import BytesHeaderParser
from email.policy import Compat32, default


def hex_of(data):
    return data.hex() if data else "-"


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


class RawLinesPolicy(Compat32):
    """Keeps each field's source lines whole instead of its value."""

    def header_source_parse(self, sourcelines):
        name = sourcelines[0].split(":", 1)[0]
        return (name, "".join(sourcelines))


def parse_headers(data):
    message = BytesHeaderParser(policy=RawLinesPolicy()).parsebytes(data)
    payload = message.get_payload() or ""
    body = payload.encode("ascii", "surrogateescape")
    fields = []
    items = list(message.raw_items())
    for name, raw in items:
        fields.append(hex_of(name.encode("ascii", "surrogateescape")))
        fields.append(hex_of(raw.encode("ascii", "surrogateescape")))
    return " ".join([str(len(items)), str(len(data) - len(body))] + fields)


def python_decode(header):
    parts = []
    for chunk, charset in decode_header(header):
        if isinstance(chunk, str):
            parts.append(chunk)
        elif charset is None:
            parts.append(chunk.decode("raw-unicode-escape"))
        else:
            parts.append(chunk.decode(charset))
    return "".join(parts)


WORD = re.compile(r"=\?([^?]*)\?([qQbB])\?(.*?)\?=")


def q_bytes(text):
    return re.sub(rb"=([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text.encode("ascii").replace(b"_", b" "))


def check_words(header):
    for index, match in enumerate(WORD.finditer(header)):
        try:
            q_bytes(match.group(3)).decode(match.group(1))
        except UnicodeDecodeError:
            return "split %d" % index
    return "ok " + hex_of(python_decode(header).encode("utf-8"))


# ------------------------------------------------------------------------------------------
# The generated corpus.

SINGLE_BYTE = ["iso-8859-%d" % n for n in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15)] + [
    "windows-%d" % n for n in range(1250, 1259)]
ASCII_TEXT = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-_()<>@:;!?=\"'"


def printable(c):
    return not unicodedata.category(c).startswith("C")


def repertoire(charset):
    chars = list(ASCII_TEXT)
    if charset in SINGLE_BYTE:
        for byte in range(0x80, 0x100):
            try:
                c = bytes([byte]).decode(charset)
            except UnicodeDecodeError:
                continue
            if printable(c):
                chars.append(c)
        return chars
    if charset == "utf-8":
        ranges = [(0xA1, 0x17F), (0x391, 0x3C9), (0x410, 0x44F), (0x5D0, 0x5EA), (0x627, 0x64A),
                  (0x4E00, 0x4F00), (0xAC00, 0xAD00), (0x1F600, 0x1F64F), (0x20000, 0x20100)]
        for low, high in ranges:
            chars.extend(chr(c) for c in range(low, high + 1) if printable(chr(c)))
        return chars
    if charset in ("iso-2022-jp", "shift_jis"):
        candidates = list(range(0x3041, 0x3094)) + list(range(0x30A1, 0x30F7)) + list(range(0x4E00, 0x5200))
    else:  # gb2312
        candidates = list(range(0x4E00, 0x5800))
    for code in candidates:
        c = chr(code)
        try:
            c.encode(charset)
        except UnicodeEncodeError:
            continue
        chars.append(c)
    return chars


def encoded_word(rng, charset, text):
    data = text.encode(charset)
    name = rng.choice([charset, charset.upper(), charset.capitalize()])
    if rng.random() < 0.5:
        payload = base64.b64encode(data).decode("ascii")
        if rng.random() < 0.2:
            payload = payload.rstrip("=")
        return "=?%s?%s?%s?=" % (name, rng.choice("Bb"), payload)
    out = []
    for byte in data:
        c = chr(byte)
        if c.isascii() and c.isalnum():
            out.append(c)
        elif c == " ":
            out.append("_")
        else:
            out.append(("=%02X" if rng.random() < 0.8 else "=%02x") % byte)
    return "=?%s?%s?%s?=" % (name, rng.choice("Qq"), "".join(out))


def plain_words(rng):
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,-()<>@"
    return " ".join("".join(rng.choice(letters) for _ in range(rng.randint(1, 8)))
                    for _ in range(rng.randint(1, 3)))


def corpus(seed, count, extra=()):
    rng = random.Random(seed)
    charsets = SINGLE_BYTE + ["utf-8", "iso-2022-jp", "gb2312"] + list(extra)
    repertoires = {charset: repertoire(charset) for charset in charsets}
    lines = []
    for _ in range(count):
        pieces = []
        previous_encoded = False
        segments = rng.randint(1, 5)
        encoded_at = rng.randrange(segments)
        for index in range(segments):
            encoded = index == encoded_at or rng.random() < 0.6
            if index > 0:
                if previous_encoded and encoded:
                    pieces.append(rng.choice([" ", "  ", "\t", "\r\n ", "\r\n\t"]))
                else:
                    pieces.append(" ")
            if encoded:
                charset = rng.choice(charsets)
                chars = repertoires[charset]
                text = "".join(rng.choice(chars) for _ in range(rng.randint(1, 15)))
                pieces.append(encoded_word(rng, charset, text))
            else:
                pieces.append(plain_words(rng))
            previous_encoded = encoded
        header = "".join(pieces)
        lines.append(hex_of(header.encode("ascii")) + " " + hex_of(python_decode(header).encode("utf-8")))
    return lines


def subject_of(block):
    message = BytesHeaderParser(policy=default).parsebytes(block)
    value = message["Subject"]
    if value is None:
        return "none"
    return hex_of(str(value).encode("utf-8", "surrogateescape"))


def main():
    # The table that comes with Python, not the machine's mime.types.
    media = mimetypes.MimeTypes()
    for line in sys.stdin:
        request = line.split()
        if not request:
            continue
        command = request[0]
        try:
            if command == "headers":
                print(parse_headers(unhex(request[1])))
            elif command == "decode":
                header = unhex(request[1]).decode("ascii", "surrogateescape")
                print(hex_of(python_decode(header).encode("utf-8", "surrogateescape")))
            elif command == "words":
                print(check_words(unhex(request[1]).decode("ascii")))
            elif command == "subject":
                print(subject_of(unhex(request[1])))
            elif command == "mimetype":
                print(media.guess_type("x." + request[1], strict=False)[0] or "none")
            elif command == "mediatype":
                print("known" if media.guess_all_extensions(request[1], strict=False) else "unknown")
            elif command == "corpus":
                print("\n".join(corpus(int(request[1]), int(request[2]), request[3:])))
            else:
                print("error unknown request")
        except Exception as error:  # the test shows what went wrong
            print("error " + type(error).__name__ + ": " + str(error).replace("\n", " "))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
