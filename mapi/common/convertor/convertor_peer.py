"""Python's email package (policy.default) as the reader of the messages the convertor writes.

One request a line on standard input: a message as lower-case hex. The answer: lines describing it,
then "end". Each line is a key, a space and a value, with "\\" written "\\\\", CR "\\r" and LF
"\\n":
  date ISO-8601 UTC | from NAME|ADDR | sender NAME|ADDR | to, cc, bcc NAME|ADDR; NAME|ADDR ...
                                      (to, cc and bcc: a line for each such header, in order)
  disposition-notification-to NAME|ADDR; ...   (when present)
  reply-to NAME|ADDR; ...             (when present)
  subject TEXT | message-id TEXT | importance TEXT | mime-version TEXT   (each when present)
  header NAME VALUE                   each other field of the message, in order, VALUE unfolded (not
                                      for an embedded message)
  structure TYPE[CHILD,CHILD...]      the tree, an embedded message as message/rfc822 alone
  body TYPE TEXT                      each text leaf that is no attachment, decoded
  body-form TYPE CHARSET ENCODING N   after it: its charset parameter, its transfer encoding and
                                      the length of its longest encoded line
  attachment NAME|TYPE|CONTENT-ID|DISPOSITION|SHA-256 of the decoded data
  calendar PARAM|METHOD|KINDS|ENCODING  a text/calendar part: its method parameter, the METHOD and
                                      the components but VTIMEZONE that python3-icalendar reads
  disposition-field NAME VALUE        each field of a message/disposition-notification part, then
  disposition-form ENCODING           that part's transfer encoding
  defects N                           what the parser found wrong, all parts counted
A header the package refuses to read gives "KEY unreadable: WHY".
An embedded message's own lines follow its attachment line between "embedded-begin" and
"embedded-end", each prefixed with "> ".
"""

import datetime
import hashlib
import sys

import icalendar
from email import policy, utils
from email.parser import BytesParser


def esc(text):
    return str(text).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def mailboxes(header):
    if not hasattr(header, "addresses"):  # a field the package keeps as text: read as an address list
        return "; ".join("%s|%s" % pair for pair in utils.getaddresses([str(header)]))
    return "; ".join("%s|%s" % (a.display_name, a.addr_spec) for a in header.addresses)


# Message types the package parses into header blocks, which are leaves of the MIME tree.
LEAF_MESSAGES = ("message/rfc822", "message/disposition-notification")


def structure(part):
    ctype = part.get_content_type()
    if ctype in LEAF_MESSAGES or not part.is_multipart():
        return ctype
    return ctype + "[" + ",".join(structure(c) for c in part.iter_parts()) + "]"


def leaves(part):
    if part.get_content_type() not in LEAF_MESSAGES and part.is_multipart():
        for child in part.iter_parts():
            yield from leaves(child)
    else:
        yield part


def count_defects(part):
    n = len(part.defects)
    if part.is_multipart():
        for child in part.get_payload():
            n += count_defects(child)
    return n


def describe(message, top=True):
    lines = []
    date = message["date"]
    if date is not None:
        lines.append("date " + (date.datetime.astimezone(tz=datetime.timezone.utc).isoformat()
                                if date.datetime else "unreadable"))
    addressed = ("from", "sender", "to", "cc", "bcc", "disposition-notification-to", "reply-to")
    described = addressed + ("subject", "message-id", "importance", "mime-version")
    for key in described:
        try:
            values = message.get_all(key, []) if key in ("to", "cc", "bcc") else [message[key]]
            for value in values:
                if value is not None:
                    lines.append(key + " " + esc(mailboxes(value) if key in addressed else value))
        except ValueError as e:
            lines.append("%s unreadable: %s" % (key, esc(e)))
    for name, value in message.items() if top else []:
        if name.lower() not in described + ("date",):
            lines.append("header %s %s" % (esc(name), esc(" ".join(str(value).split()))))
    lines.append("structure " + structure(message))
    for leaf in leaves(message):
        ctype = leaf.get_content_type()
        disposition = leaf.get_content_disposition()
        if ctype == "message/rfc822":
            inner = leaf.get_payload()[0]
            lines.append("attachment %s|%s|%s|%s|-" % (esc(leaf.get_filename()), ctype, esc(leaf["content-id"]),
                                                         disposition))
            lines.append("embedded-begin")
            lines.extend("> " + line for line in describe(inner, False))
            lines.append("embedded-end")
        elif ctype == "message/disposition-notification":
            for block in leaf.get_payload():
                for name, value in block.items():
                    lines.append("disposition-field %s %s" % (esc(name), esc(" ".join(str(value).split()))))
            lines.append("disposition-form %s" % leaf.get("content-transfer-encoding", "(none)"))
        elif ctype == "text/calendar":
            data = leaf.get_payload(decode=True) or b""
            try:
                tree = icalendar.Calendar.from_ical(data)
                kinds = ",".join(c.name for c in tree.subcomponents if c.name != "VTIMEZONE")
                lines.append("calendar %s|%s|%s|%s" % (leaf.get_param("method", "(none)"), tree.get("method", "(none)"),
                                                       kinds, leaf.get("content-transfer-encoding", "(none)")))
            except ValueError as e:
                lines.append("calendar unreadable: %s" % esc(e))
        elif ctype in ("text/plain", "text/html") and disposition != "attachment":
            lines.append("body %s %s" % (ctype, esc(leaf.get_content())))
            raw = leaf.get_payload()
            longest = max((len(line.rstrip("\r")) for line in raw.split("\n")), default=0)
            lines.append("body-form %s %s %s %d" % (ctype, leaf.get_param("charset", "(none)"),
                                                    leaf.get("content-transfer-encoding", "(none)"), longest))
        else:
            data = leaf.get_payload(decode=True) or b""
            lines.append("attachment %s|%s|%s|%s|%s" % (esc(leaf.get_filename()), ctype, esc(leaf["content-id"]),
                                                          disposition, hashlib.sha256(data).hexdigest()))
    lines.append("defects %d" % count_defects(message))
    return lines


def main():
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        message = BytesParser(policy=policy.default).parsebytes(data)
        for out in describe(message):
            print(out)
        print("end")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
