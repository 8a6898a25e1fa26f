"""The tests' peer for header unfolding: Python's email package.

Reads one header block per line from standard input, as hexadecimal bytes (CR LF line ends, an
empty line after the last header), and answers each with one line: for every header, four
hexadecimal fields ("-" for no bytes): its name; its value as the parser keeps it, folds with their
line breaks (compat32); the value unfolded for reading (the default policy: line breaks removed,
blanks kept); and the value with each line break and the one blank after it removed.
"""
import email.parser
import email.policy
import re
import sys


def hexed(text):
    data = text.encode("ascii")
    return data.hex() if data else "-"


def main():
    out = []
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        block = bytes.fromhex(line)
        message = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(block, headersonly=True)
        fields = []
        for name, raw in message.items():
            readable = str(email.policy.default.header_fetch_parse(name, raw))
            dropped = re.sub(r"\r\n[ \t]", "", raw)
            fields += [hexed(name), hexed(raw), hexed(readable), hexed(dropped)]
        out.append(" ".join(fields) if fields else "-")
    sys.stdout.write("\n".join(out) + "\n")


main()
