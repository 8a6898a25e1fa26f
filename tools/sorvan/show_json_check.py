#!/usr/bin/python3
"""Compares what `sorvan show --json` printed for the messages of a folder with what Python's email
package reads from the same messages (tests/peers/show_reference.py), for sorvan_test.cpp.

Standard input: a first line "PORT FOLDER USER PASSWORD" (the mailbox on 127.0.0.1), then the
command's objects, one a line, in any order. Messages are paired by subject, which must be unique
in the folder. Prints one line a message of the folder: "same SUBJECT" or "differs SUBJECT: WHAT",
"missing SUBJECT" for a message the command did not show, "extra SUBJECT" for one it showed twice
or that is not in the folder; then "compared N".

What docs/json.md allows to differ ("The message of `sorvan show --json`"): attachments are paired by
type and content, not by place (the store lists those of nested multiparts after the outer
ones); where the reference has a null name the command prints the name it shows; where the
reference finds no plain body but an HTML one the command may have a body made from the HTML; a
calendar part no mapper imported is one attachment more, and a message whose own calendar part
(the first unnamed text/calendar) the calendar mapper imported is the calendar's item: its subject
is the item's SUMMARY (messages are paired by it then), and its sender, recipients and body are
the item's, so only its attachments are compared; a signed message (multipart/signed) is
its signed whole as one attachment, without a body; and where a header line that is no field
(no colon) ends Python's header early, the command's body is what follows the blank line; and
8-bit text that names no charset reads as UTF-8 when it is, else as Windows-1252 (the reference
is run with --undeclared so, where Python's email shows U+FFFD).
Exit status 0 when the lines are printed, 1 when the reference cannot read the folder.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "..", "tests", "peers", "show_reference.py")
TIMEOUT = 120


def _key(attachment):
    """What pairs an attachment with its counterpart whatever the order: its type and content."""
    if isinstance(attachment.get("message"), dict):
        return (attachment.get("type"), "", attachment["message"].get("subject") or "")
    return (attachment.get("type"), attachment.get("sha256") or "", str(attachment.get("size")))


def _order(attachment):
    """The order attachments are paired in: by key, then named before unnamed, then by name."""
    name = attachment.get("name")
    return _key(attachment) + (name is None, name or "")


def _body_after_header_end(ours, theirs):
    """The reference's header ended early at a line that is not a field: its body is the rest of the
    header, a blank line, then the body the server gives."""
    if not isinstance(ours, str) or not isinstance(theirs, str) or not theirs.endswith("\n\n" + ours):
        return False
    return "\n\n" not in theirs[:len(theirs) - len(ours) - 2]


def differences(ours, theirs, where=""):
    """What differs between one of our objects and the reference's, as short texts."""
    if not isinstance(ours, dict):
        return ["%s: not an object" % (where or "message")]
    found = []
    keys = ["subject", "sender", "recipients", "body", "html", "attachments"]
    # "saved" (the files --save wrote) has no counterpart in the reference.
    ours = {key: value for key, value in ours.items() if key != "saved"}
    if sorted(ours) != sorted(keys + (["sent_by"] if "sent_by" in theirs else [])):
        found.append("%skeys %s" % (where, sorted(ours)))
        return found
    for key in ("subject", "sender", "sent_by", "recipients", "html"):
        if ours.get(key) != theirs.get(key):
            found.append("%s%s: %r != %r" % (where, key, ours.get(key), theirs.get(key)))
    mine_all = list(ours["attachments"])
    # A signed message is held as its signed whole, one attachment.
    if [a.get("type") for a in mine_all] == ["multipart/signed"] and ours["body"] is None:
        return found
    body_made_from_html = theirs["body"] is None and theirs["html"] is not None and isinstance(ours["body"], str)
    if ours["body"] != theirs["body"] and not body_made_from_html and \
            not _body_after_header_end(ours["body"], theirs["body"]):
        found.append("%sbody: %r != %r" % (where, ours["body"], theirs["body"]))
    others = sorted(theirs["attachments"], key=_order)
    mine_all.sort(key=_order)
    # A calendar no mapper imported stays an attachment of its own message.
    if len(mine_all) == len(others) + 1:
        for k, mine in enumerate(mine_all):
            if mine.get("type") == "text/calendar" and [_key(a) for a in mine_all[:k] + mine_all[k + 1:]] == \
                    [_key(a) for a in others]:
                del mine_all[k]
                break
    if len(mine_all) != len(others):
        found.append("%sattachments: %r != %r" % (where, ours["attachments"], theirs["attachments"]))
        return found
    for k, (mine, other) in enumerate(zip(mine_all, others)):
        at = "%sattachment %r " % (where, other.get("name"))
        if other.get("name") is None:
            if not isinstance(mine.get("name"), str) or not mine.get("name"):
                found.append(at + "name: %r, a shown name wanted" % mine.get("name"))
        elif mine.get("name") != other["name"]:
            found.append(at + "name: %r != %r" % (mine.get("name"), other["name"]))
        if "message" in other:
            if sorted(mine) != ["message", "name", "type"] or mine["type"] != other["type"]:
                found.append(at + "%r, an attached message wanted" % mine)
            else:
                found.extend(differences(mine["message"], other["message"], at))
            continue
        if sorted(mine) != ["name", "sha256", "size", "type"]:
            found.append(at + "keys %s" % sorted(mine))
            continue
        for key in ("type", "size", "sha256"):
            if mine[key] != other[key]:
                found.append(at + "%s: %r != %r" % (key, mine[key], other[key]))
    return found


def _imported_calendars(port, folder, user, password):
    """{subject: SUMMARY} of the folder's messages whose own calendar part (the first unnamed
    text/calendar part) holds an event, a to-do or a journal entry with a SUMMARY, as Python's email
    and python3-icalendar read the messages imaplib fetches."""
    import email
    import imaplib
    from email import policy

    import icalendar
    found = {}
    with imaplib.IMAP4("127.0.0.1", int(port), timeout=TIMEOUT) as imap:
        imap.login(user, password)
        imap.select(folder, readonly=True)
        _, data = imap.uid("SEARCH", None, "ALL")
        for uid in data[0].split():
            _, fetched = imap.uid("FETCH", uid, "(BODY.PEEK[])")
            message = email.message_from_bytes(fetched[0][1], policy=policy.default)
            for part in message.walk():
                if part.get_content_type() != "text/calendar" or part.get_filename() is not None:
                    continue
                try:
                    items = [c for c in icalendar.Calendar.from_ical(part.get_payload(decode=True)).walk()
                             if c.name in ("VEVENT", "VTODO", "VJOURNAL")]
                except Exception:  # a calendar that does not read is no item
                    items = []
                if items and items[0].get("SUMMARY") is not None:
                    found[str(message["subject"])] = str(items[0].get("SUMMARY"))
                break
    return found


def _shown(subject):
    """A subject on one line of the output: JSON's escapes for its control characters."""
    return json.dumps(subject, ensure_ascii=False)[1:-1] if isinstance(subject, str) else str(subject)


def main():
    port, folder, user, password = sys.stdin.readline().split()
    ours = {}
    extra = []
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            shown = json.loads(line)
        except ValueError:
            extra.append("not JSON: %r" % line[:80])
            continue
        subject = shown.get("subject") if isinstance(shown, dict) else None
        if subject in ours:
            extra.append(subject)
        ours[subject] = shown
    done = subprocess.run([sys.executable, REFERENCE, "--port", port, "--user", user, "--password", password,
                           "--undeclared", folder], capture_output=True, text=True, timeout=TIMEOUT)
    if done.returncode != 0:
        print("the reference failed: %s" % done.stderr.strip())
        return 1
    calendars = _imported_calendars(port, folder, user, password)
    compared = 0
    # One object a line: split at line feeds only, since texts may hold U+0085 or U+2028, where
    # splitlines would split too.
    for line in filter(None, done.stdout.split("\n")):
        theirs = json.loads(line)
        subject = theirs["subject"]
        compared += 1
        if subject not in ours and calendars.get(subject) in ours:
            # The calendar's item: only its attachments are the message's.
            found = [f for f in differences(ours.pop(calendars[subject]), theirs)
                     if not f.startswith(("subject:", "sender:", "sent_by:", "recipients:", "body:", "keys "))]
            print(("differs %s: %s" % (_shown(subject), "; ".join(found))) if found else "same %s" % _shown(subject))
            continue
        if subject not in ours:
            print("missing %s" % _shown(subject))
            continue
        found = differences(ours.pop(subject), theirs)
        print(("differs %s: %s" % (_shown(subject), "; ".join(found))) if found else "same %s" % _shown(subject))
    for subject in extra + list(ours):
        print("extra %s" % _shown(subject))
    print("compared %d" % compared)
    return 0


if __name__ == "__main__":
    sys.exit(main())
