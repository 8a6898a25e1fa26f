"""Python's vobject (Debian's python3-vobject) as the tests' independent peer for vCards.

One request a line on standard input, one answer a line on standard output; bytes travel as
lower-case hex, "-" standing for none.

  read HEX   -> COUNT then NAME PARAMS VALUE per property (VERSION left out): the name in upper
                case, the parameters as "WORD,...;KEY=VALUE;..." (TYPE values and bare words
                together, sorted, upper case; ENCODING and the encoding words left out), the value
                as vobject reads it untransformed, base64 decoded (each ";" piece on its own), quoted-printable decoded by
                vobject itself; or "error ..."
  card SEED  -> TEXT COUNT then NAME VALUE per property (VERSION left out): a 3.0 card that
                vobject serialises (folded lines, escaped text, a photo of 100 KB), and each
                property's value as it stands in the text after unfolding (escapes kept), a
                photo's as its decoded bytes
"""

import base64
import random
import sys

import vobject

ENCODING_WORDS = {"B", "BASE64", "QUOTED-PRINTABLE", "QP", "8BIT", "7BIT"}


def hex_of(data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    return data.hex() if data else "-"


def read(text):
    card = vobject.readOne(text.decode("utf-8", "surrogateescape"), transform=False)
    out = []
    for line in card.getChildren():
        if line.name.upper() == "VERSION":
            continue
        words = set()
        pairs = []
        base64_value = False
        for key, values in line.params.items():
            key = key.upper()
            if key == "TYPE":
                words.update(v.upper() for v in values)
            elif key == "ENCODING":
                base64_value = base64_value or any(v.upper() in ("B", "BASE64") for v in values)
            else:
                pairs.append("%s=%s" % (key, ",".join(values)))
        for word in line.singletonparams:
            if word.upper() in ("B", "BASE64"):
                base64_value = True
            elif word.upper() not in ENCODING_WORDS:
                words.add(word.upper())
        params = ",".join(sorted(words)) + ";" + ";".join(sorted(pairs))
        value = line.value
        if base64_value and isinstance(value, str):
            # Each value of a structured property is encoded on its own.
            value = b";".join(base64.b64decode(piece, validate=True) for piece in value.split(";"))
        out.append("%s %s %s" % (hex_of(line.name.upper()), hex_of(params), hex_of(value)))
    return "%d %s" % (len(out), " ".join(out))


def make_card(seed):
    rng = random.Random(seed)
    alphabet = "abc XYZ,;:\\\n\u00e4\u20ac\U0001F600=."
    def text(n):
        return "".join(rng.choice(alphabet) for _ in range(n))
    card = vobject.vCard()
    card.add("fn").value = "Fn " + text(rng.randint(1, 20)).replace(";", "").replace("\\", "")
    card.add("n").value = vobject.vcard.Name(family="Fam", given="Giv")
    card.add("note").value = text(rng.randint(0, 300))
    card.add("title").value = text(rng.randint(1, 120)).replace(";", "").replace("\\", "")
    tel = card.add("tel")
    tel.value = "+1 555 %04d" % rng.randint(0, 9999)
    tel.type_param = "WORK"
    photo = card.add("photo")
    photo.encoding_param = "b"
    photo.type_param = "JPEG"
    photo.value = bytes(rng.getrandbits(8) for _ in range(100 * 1024))
    serialised = card.serialize()
    unfolded = serialised.replace("\r\n ", "")
    values = {}
    for line in unfolded.split("\r\n"):
        if ":" in line:
            head, value = line.split(":", 1)
            values.setdefault(head.split(";")[0].upper(), value)
    out = []
    for name in ("FN", "N", "NOTE", "TITLE", "TEL"):
        out.append("%s %s" % (hex_of(name), hex_of(values[name])))
    out.append("%s %s" % (hex_of("PHOTO"), hex_of(photo.value)))
    return "%s %d %s" % (hex_of(serialised), len(out), " ".join(out))


def unhex(word):
    return bytes.fromhex(word) if word != "-" else b""


def serve(handlers):
    """Answers each request line with the handler of its first word, given the second word."""
    for request in sys.stdin:
        words = request.split()
        try:
            handler = handlers.get(words[0])
            answer = handler(words[1]) if handler else "error unknown request"
        except Exception as error:  # the peer answers every request
            answer = "error " + repr(error).replace("\n", " ")
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()


def main():
    serve({"read": lambda word: read(unhex(word)), "card": lambda word: make_card(int(word))})


if __name__ == "__main__":
    main()
