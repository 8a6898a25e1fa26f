"""The server side of the SASL mechanisms PLAIN (RFC 4616), CRAM-MD5 (RFC 2195) and DIGEST-MD5
(RFC 2831, qop "auth" only). Each check compares with the password bytes as stored."""
import binascii
import hashlib
import hmac
import os
import re
import time

REALM = b"localhost"


def b64decode(text):
    """The bytes of a base64 line, or None when it is not strict base64."""
    try:
        return binascii.a2b_base64(text, strict_mode=True)
    except (binascii.Error, ValueError):
        return None


def b64encode(data):
    return binascii.b2a_base64(data, newline=False)


def split_plain(response):
    """(authzid, authcid, password) of a PLAIN response, or None."""
    parts = response.split(b"\0")
    if len(parts) != 3 or not parts[1]:
        return None
    return parts


def cram_challenge():
    return b"<%d.%d@%s>" % (int.from_bytes(os.urandom(4), "big"), int(time.time()), REALM)


def cram_split(response):
    """(user, hex digest) of a CRAM-MD5 response, or None."""
    user, sep, digest = response.rpartition(b" ")
    if not sep or not user or not re.fullmatch(rb"[0-9a-f]{32}", digest):
        return None
    return user, digest


def cram_ok(challenge, password, digest):
    expected = hmac.new(password, challenge, hashlib.md5).hexdigest().encode()
    return hmac.compare_digest(expected, digest)


def digest_challenge(nonce):
    return (b'realm="%s",nonce="%s",qop="auth",charset=utf-8,algorithm=md5-sess'
            % (REALM, nonce))


_KEY = re.compile(rb"[a-z0-9-]+\Z")
_BLANKS = b" \t"


def digest_parse(response):
    """The directives of a DIGEST-MD5 response as a dict of bytes (keys in lower case), or None
    when it does not parse or names a directive twice. One pass over the bytes: the response
    comes from the client and may be built to make a backtracking reader take quadratic time."""
    out = {}
    p, n = 0, len(response)
    while True:
        while p < n and response[p] in b" \t,":
            p += 1
        if p >= n:
            return out
        eq = response.find(b"=", p)
        if eq < 0:
            return None
        key = response[p:eq].strip(_BLANKS).lower()
        if not _KEY.match(key) or key in out:
            return None
        p = eq + 1
        while p < n and response[p] in _BLANKS:
            p += 1
        if p < n and response[p] == 0x22:  # a quoted string, backslash escaping one byte
            value = bytearray()
            p += 1
            while True:
                if p >= n:
                    return None
                c = response[p]
                if c == 0x5c and p + 1 < n:
                    value.append(response[p + 1])
                    p += 2
                elif c == 0x22:
                    p += 1
                    break
                else:
                    value.append(c)
                    p += 1
            while p < n and response[p] in _BLANKS:
                p += 1
            if p < n and response[p] != 0x2c:
                return None
            out[key] = bytes(value)
        else:
            end = response.find(b",", p)
            end = n if end < 0 else end
            out[key] = response[p:end].strip(_BLANKS)
            p = end


def _h(data):
    return hashlib.md5(data).digest()


def _hex(data):
    return hashlib.md5(data).hexdigest().encode()


def digest_values(fields, password, a2_prefix):
    a1 = _h(b"%s:%s:%s" % (fields[b"username"], fields.get(b"realm", b""), password))
    a1 += b":%s:%s" % (fields[b"nonce"], fields[b"cnonce"])
    if b"authzid" in fields:
        a1 += b":" + fields[b"authzid"]
    a2 = a2_prefix + b":" + fields[b"digest-uri"]
    return _hex(b"%s:%s:%s:%s:%s:%s" % (_hex(a1), fields[b"nonce"], fields[b"nc"],
                                         fields[b"cnonce"], fields[b"qop"], _hex(a2)))


def digest_check(fields, nonce):
    """None when the response's form is right for this exchange, else the reason."""
    for key in (b"username", b"nonce", b"cnonce", b"nc", b"qop", b"digest-uri", b"response"):
        if key not in fields:
            return "missing " + key.decode()
    if fields[b"nonce"] != nonce:
        return "wrong nonce"
    if fields[b"qop"] != b"auth":
        return "qop other than auth"
    if fields[b"nc"] != b"00000001":
        return "nonce count other than 1"
    if fields.get(b"realm", REALM) != REALM:
        return "unknown realm"
    if not fields[b"digest-uri"].lower().startswith(b"imap/"):
        return "digest-uri not of the imap service"
    if not re.fullmatch(rb"[0-9a-f]{32}", fields[b"response"]):
        return "malformed response"
    return None


def digest_ok(fields, password):
    return hmac.compare_digest(digest_values(fields, password, b"AUTHENTICATE"), fields[b"response"])


def digest_rspauth(fields, password):
    return b"rspauth=" + digest_values(fields, password, b"")
