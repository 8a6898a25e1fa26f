"""The tests' peer for the codecs: Python's own base64, binascii, quopri, codecs, hashlib and
hmac.

Reads one request per line from standard input, "<operation> <hex> [<hex>]" ("-" for no bytes),
and answers each with one line holding the hexadecimal bytes of the result, or "!" when the
operation refuses its input.
"""
import base64
import binascii
import email.base64mime
import hashlib
import hmac
import io
import quopri
import sys


def quopri_pure_decode(text):
    """quopri's own line reader (binascii's ignores the blanks transports add after "=")."""
    saved = quopri.a2b_qp
    quopri.a2b_qp = None
    try:
        out = io.BytesIO()
        quopri.decode(io.BytesIO(text), out)
        return out.getvalue()
    finally:
        quopri.a2b_qp = saved


OPERATIONS = {
    "b64encode": lambda data: base64.b64encode(data),
    "encodebytes": lambda data: base64.encodebytes(data),
    "encodebytes_crlf": lambda data: base64.encodebytes(data).replace(b"\n", b"\r\n"),
    "b2a_base64": lambda data: binascii.b2a_base64(data),
    "base64mime_crlf": lambda data: email.base64mime.body_encode(data, eol="\r\n").encode("ascii"),
    "b64decode": lambda text: base64.b64decode(text, validate=False),
    "urlsafe_b64decode": lambda text: base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4)),
    "quopri": lambda data: quopri.encodestring(data),
    "quopri_tabs": lambda data: quopri.encodestring(data, quotetabs=True),
    "quopri_header": lambda data: quopri.encodestring(data, header=True),
    "b2a_qp": lambda data: binascii.b2a_qp(data),
    "b2a_qp_binary": lambda data: binascii.b2a_qp(data, istext=False),
    "a2b_qp": lambda text: binascii.a2b_qp(text),
    "a2b_qp_header": lambda text: binascii.a2b_qp(text, header=True),
    "quopri_pure_decode": quopri_pure_decode,
    "a2b_base64_strict": lambda text: binascii.a2b_base64(text, strict_mode=True),
    "utf16le_to_utf8": lambda data: data.decode("utf-16-le", "replace").encode("utf-8"),
    "md5": lambda data: hashlib.md5(data).digest(),
    "hmac_md5": lambda key, message: hmac.new(key, message, "md5").digest(),
}


def main():
    out = []
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        arguments = [b"" if field == "-" else bytes.fromhex(field) for field in fields[1:]]
        try:
            out.append(OPERATIONS[fields[0]](*arguments).hex())
        except binascii.Error:
            out.append("!")  # refused
    sys.stdout.write("\n".join(out) + "\n")


main()
