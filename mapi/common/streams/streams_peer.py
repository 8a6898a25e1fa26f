#!/usr/bin/python3
"""Peer of the encoding writers' tests: Python's base64 and quopri decode what they wrote.

One request a line, one answer a line:
    base64 HEX  -> HEX of base64.b64decode of the text (validated) and its longest line
    qp HEX      -> HEX of quopri.decodestring of the text and its longest line
"""
import base64
import quopri
import sys


def longest(text):
    return max((len(line) for line in text.split(b"\r\n")), default=0)


for line in sys.stdin:
    request = line.split()
    if not request:
        continue
    data = b"" if request[1] == "-" else bytes.fromhex(request[1])
    try:
        if request[0] == "base64":
            decoded = base64.b64decode(data.replace(b"\r\n", b""), validate=True)
        else:
            decoded = quopri.decodestring(data)
        print((decoded.hex() or "-"), longest(data))
    except Exception as error:  # the test shows what went wrong
        print("error " + type(error).__name__)
sys.stdout.flush()
