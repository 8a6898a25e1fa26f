"""Python's email package (policy default) and vobject read a card written as a MIME message.

One request a line on standard input, one answer a line on standard output; bytes travel as
lower-case hex, "-" standing for none.

  message HEX -> SUBJECT FIRST COUNT then per leaf part TYPE ENCODING DISPOSITION FILENAME
                 PAYLOAD CARD: the decoded Subject, the name of the first header field, the
                 content type, transfer encoding and disposition as Python reports them, the
                 attachment's file name, the decoded body, and for a text/x-vcard part the answer
                 of vcard_peer.read on its body ("-" for other parts); or "error ..."
"""

import email
import email.policy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vcard_peer  # noqa: E402


def hex_of(data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    return data.hex() if data else "-"


def describe(data):
    message = email.message_from_bytes(data, policy=email.policy.default)
    if message.defects:
        return "error defects " + repr(message.defects).replace(" ", "_")
    subject = message["Subject"]
    first = message.keys()[0] if message.keys() else ""
    parts = [part for part in message.walk() if not part.is_multipart()]
    out = [hex_of(str(subject) if subject is not None else ""), hex_of(first), str(len(parts))]
    for part in parts:
        if part.defects:
            return "error part defects " + repr(part.defects).replace(" ", "_")
        payload = part.get_payload(decode=True)
        card = "-"
        if part.get_content_type() == "text/x-vcard":
            card = hex_of(vcard_peer.read(payload))
        out += [part.get_content_type(), part.get("Content-Transfer-Encoding", "-").lower(),
                part.get_content_disposition() or "-", hex_of(part.get_filename() or ""),
                hex_of(payload), card]
    return " ".join(out)


def main():
    vcard_peer.serve({"message": lambda word: describe(vcard_peer.unhex(word))})


if __name__ == "__main__":
    main()
