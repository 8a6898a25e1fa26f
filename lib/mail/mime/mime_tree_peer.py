"""Python's email package (policy.default) as the tests' reader of MIME trees written by WMime.

One request a line on standard input (the message as lower-case hex), one answer a line: the
leaf parts in order, separated by " | ", each as
  TYPE FILENAME_HEX CONTENT_ID_HEX PARAMS_HEX BODY_HEX
where PARAMS is (for multiparts too) "name=value;..." of the Content-Type parameters other than boundary, sorted, and
BODY the decoded body with CR LF made LF for text parts; "-" stands for none.
"""

import sys
from email import policy
from email.parser import BytesParser


def hx(data):
    if data is None:
        return "-"
    if isinstance(data, str):
        data = data.encode("utf-8")
    return data.hex() if data else "-"


def describe(message):
    parts = []
    for part in message.walk():
        ctype = part.get_content_type()
        params = sorted("%s=%s" % (k, v) for k, v in part["content-type"].params.items()
                        if k != "boundary") if part["content-type"] else []
        if part.is_multipart():
            parts.append(" ".join([ctype, "-", "-", hx(";".join(params)), "-"]))
            continue
        body = part.get_payload(decode=True) or b""
        if ctype.startswith("text/"):
            body = body.replace(b"\r\n", b"\n")
        cid = part["content-id"]
        parts.append(" ".join([ctype, hx(part.get_filename()), hx(str(cid) if cid else None),
                               hx(";".join(params)), hx(body)]))
    return " | ".join(parts)


def main():
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        message = BytesParser(policy=policy.default).parsebytes(data)
        print(describe(message))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
