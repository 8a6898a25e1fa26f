"""The SASL tests' peer: Python's own base64, hmac and hashlib.

Reads one request per line from standard input, "<operation> <hex>..." ("-" for no bytes), and
answers each with one line:
  b64 <data> <flags>          the text of RFC 4648's base64; flags 1: no padding, 2: one line
                              (else lines of 76 characters joined by CR LF)
  hmac_md5 <key> <message>    the HMAC-MD5 as 32 hexadecimal digits
  digest <user> <realm> <password> <nonce> <cnonce> <digest-uri> <utf8>
                              RFC 2831's response and rspauth for qop "auth", "<response>
                              <rspauth>", or "fail" when a text cannot be hashed: user, password
                              and realm are UTF-8 when <utf8> is 01 (each hashed in ISO-8859-1
                              when it fits, else in UTF-8), otherwise user and password are
                              UTF-8 that must fit ISO-8859-1 and the realm is ISO-8859-1 already;
                              <utf8> 02 and 03 are 00 and 01 with the password hashed in its
                              UTF-8 bytes as given (a server that keeps passwords in UTF-8)
"""
import base64
import hashlib
import hmac
import sys


def unhex(field):
    return b"" if field == "-" else bytes.fromhex(field)


def b64(data, flags):
    text = base64.b64encode(data).decode("ascii")
    if flags & 1:
        text = text.rstrip("=")
    if not flags & 2:
        text = "\r\n".join(text[k:k + 76] for k in range(0, len(text), 76))
    return text.encode("ascii").hex() or "-"


def hash_form(text, utf8):
    """The bytes RFC 2831 hashes for a UTF-8 text."""
    try:
        return text.decode("utf-8").encode("latin-1")
    except UnicodeEncodeError:
        if utf8:
            return text
        raise


def digest(user, realm, password, nonce, cnonce, uri, flags):
    utf8 = bool(flags[0] & 1)
    try:
        user = hash_form(user, utf8)
        if not flags[0] & 2:
            password = hash_form(password, utf8)
        if utf8:
            realm = hash_form(realm, True)
    except UnicodeError:
        return "fail"
    secret = hashlib.md5(user + b":" + realm + b":" + password).digest()
    ha1 = hashlib.md5(secret + b":" + nonce + b":" + cnonce).hexdigest().encode()
    middle = b":" + nonce + b":00000001:" + cnonce + b":auth:"

    def kd(a2):
        return hashlib.md5(ha1 + middle + hashlib.md5(a2).hexdigest().encode()).hexdigest()
    return "%s %s" % (kd(b"AUTHENTICATE:" + uri), kd(b":" + uri))


def main():
    out = []
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        operation, args = fields[0], [unhex(f) for f in fields[1:]]
        if operation == "b64":
            out.append(b64(args[0], int.from_bytes(args[1], "big")))
        elif operation == "hmac_md5":
            out.append(hmac.new(args[0], args[1], "md5").hexdigest())
        elif operation == "digest":
            out.append(digest(*args))
        else:
            raise SystemExit("unknown operation " + operation)
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
