"""The account's own commands: password, account vCard, calendar options, the filter script and
running a filter, address-book containers, free/busy (reading it and its publication) and the
upgrade query. Values live in the "account" table (user, key, bytes); free/busy blocks in
"freebusy" (set through the control port)."""
import re

from . import filters, freebusy, imap, store
from .imap import Reply
from .wire import Atom, Bad, String, astring, quote

MAX_VCARD = 4 * 1024 * 1024
MAX_SCRIPT = 1024 * 1024
_INT32 = re.compile(rb"-?[0-9]{1,10}\Z")
_PAIR = re.compile(rb"([0-9]{1,10})_([0-9]{1,10})\Z")
_CLIENT_VERSION = re.compile(rb"[0-9]{1,10}(\.[0-9]{1,10}){4}\Z")
_FILTER_ID = re.compile(rb"##Filter id=(-?[0-9]+) ", re.M)
_UINT64 = re.compile(rb"[0-9]{1,20}\Z")


def value(db, user, key, default=None):
    row = db.execute("SELECT value FROM account WHERE user = ? AND key = ?", (user, key)).fetchone()
    return bytes(row["value"]) if row else default


def put(db, user, key, data):
    db.execute("INSERT OR REPLACE INTO account VALUES (?, ?, ?)", (user, key, data))


def _one_line(text):
    return text.replace("\\", "\\\\").replace(";", "\\;").replace(",", "\\,")


def default_vcard(user):
    """The account's vCard before the first VYNSETACCOUNTINFO: its name and address."""
    name = user["display_name"] or user["name"]
    first, _, last = name.partition(" ")
    lines = ["BEGIN:VCARD", "VERSION:3.0", "FN:" + _one_line(name),
             "N:%s;%s;;;" % (_one_line(last), _one_line(first)),
             "EMAIL;TYPE=INTERNET,PREF:" + user["address"], "END:VCARD"]
    return ("\r\n".join(lines) + "\r\n").encode()


def set_password(session, db, args):
    if len(args) != 2:
        raise Bad("old and new password expected")
    old, new = astring(args[0]), astring(args[1])
    if old != session.user["password"]:
        return Reply().done(b"NO", b"[AUTHENTICATIONFAILED] the old password is wrong")
    if not new or len(new) > 1024 or any(c < 0x20 for c in new):
        return Reply().done(b"NO", b"the new password is empty, too long or holds control bytes")
    db.execute("UPDATE users SET password = ?, passwd_status = 0 WHERE id = ?", (new, session.user["id"]))
    return Reply().done(b"OK", b"VYNSETPASSWD completed")


def get_account_info(session, db, args):
    if args:
        raise Bad("no arguments expected")
    card = value(db, session.user["id"], "vcard") or default_vcard(session.user)
    r = Reply()
    r.untagged(b"VYNGETACCOUNTINFO {%d}\r\n" % len(card) + card)
    return r.done(b"OK", b"VYNGETACCOUNTINFO completed")


def set_account_info(session, db, args):
    if len(args) != 1 or not isinstance(args[0], (Atom, String)):
        raise Bad("the vCard expected")
    card = bytes(args[0])
    if value(db, session.user["id"], "read_only") == b"1":
        return Reply().done(b"NO", b"ACL denied")
    if len(card) > MAX_VCARD or not re.match(rb"\s*BEGIN:VCARD\r?\n", card, re.I) \
            or not re.search(rb"\nEND:VCARD\s*\Z", card, re.I):
        return Reply().done(b"NO", b"not one vCard")
    put(db, session.user["id"], "vcard", card)
    return Reply().done(b"OK", b"VYNSETACCOUNTINFO completed")


def get_calendar_options(session, db, args):
    if args:
        raise Bad("no arguments expected")
    options = value(db, session.user["id"], "calendar_options", b'0 0 0 0 "" ""')
    r = Reply()
    r.untagged(b"VYNGETCALOPTIONS (" + options + b")")
    return r.done(b"OK", b"VYNGETCALOPTIONS completed")


def set_calendar_options(session, db, args):
    if len(args) != 1 or not isinstance(args[0], list) or len(args[0]) != 6:
        raise Bad("(n n n n text text) expected")
    numbers, texts = args[0][:4], args[0][4:]
    if not all(isinstance(n, Atom) and _INT32.match(n) and -2**31 <= int(n) < 2**31 for n in numbers):
        raise Bad("four 32-bit numbers expected")
    first, second = (astring(t) for t in texts)
    # kept as the options line is written back: the first text ends at ")" for the client, and
    # neither may break the line
    if any(c in first for c in b"()\r\n\0") or any(c in second for c in b"\r\n\0"):
        return Reply().done(b"NO", b"a calendar option text holds a parenthesis or a line break")
    put(db, session.user["id"], "calendar_options",
        b" ".join(bytes(n) for n in numbers) + b" " + quote(first) + b" " + quote(second))
    return Reply().done(b"OK", b"VYNSETCALOPTIONS completed")


def get_rules(session, db, args):
    if args:
        raise Bad("no arguments expected")
    script = value(db, session.user["id"], "rules", b"")
    r = Reply()
    r.untagged(b"VYNGETRULES {%d}\r\n" % len(script) + script)
    return r.done(b"OK", b"VYNGETRULES completed")


def set_rules(session, db, args):
    if len(args) != 1 or not isinstance(args[0], String):
        raise Bad("the script as a literal expected")
    script = bytes(args[0])
    if len(script) > MAX_SCRIPT:
        return Reply().done(b"NO", b"the script is too large")
    put(db, session.user["id"], "rules", script)
    return Reply().done(b"OK", b"VYNSETRULES completed")


def run_filter(session, db, args):
    """Runs the filter named (its part of the script alone) over each message of the folder
    (filters.run_over_folder) and answers the progress line of the finished run."""
    if len(args) != 2 or not isinstance(args[0], Atom) or not _INT32.match(args[0]) \
            or not isinstance(args[1], (Atom, String)):
        raise Bad("filter id and folder name expected")
    script = value(db, session.user["id"], "rules", b"")
    if int(args[0]) not in {int(m.group(1)) for m in _FILTER_ID.finditer(script)}:
        return Reply().done(b"NO", b"no such filter")
    name = bytes(args[1])
    # A path from the mailbox root ("/Projects/Alpha", as the client's folder picker gives it) or
    # without the leading "/", as a "fileinto" names folders; the reply names it as sent.
    path = name[1:] if name.startswith(b"/") else name
    folder = session.store.folder_by_path(db, session.user["id"], path.decode("utf-8", "surrogateescape"))
    if not path or folder is None or folder["id"] == store.CONTAINER:
        return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
    if session.server.filters is None:
        return Reply().done(b"NO", b"filters are not run here")
    outcome = filters.run_over_folder(session.server, db, session.user, folder, script, int(args[0]))
    if isinstance(outcome, str):
        return Reply().done(b"NO", outcome.encode("utf-8", "replace").replace(b"\r", b" ").replace(b"\n", b" "))
    count, moved, discarded, blocks = outcome
    session.events.extend(blocks)
    r = Reply()
    r.untagged(b"VYNRUNFILTER(status:finished count:%d total:%d moveCount:%d discardCount:%d folder:{%d}\r\n"
               % (count, count, moved, discarded, len(name)) + name + b")")
    return r.done(b"OK", b"VYNRUNFILTER completed")


def get_ab_containers(session, db, args):
    if args:
        raise Bad("no arguments expected")
    r = Reply()
    r.untagged(b"VYNGETABCONTAINERS (" + value(db, session.user["id"], "ab_containers", b"") + b")")
    return r.done(b"OK", b"VYNGETABCONTAINERS completed")


def set_ab_containers(session, db, args):
    if len(args) != 1 or not isinstance(args[0], list):
        raise Bad("(owner_folder ...) expected")
    pairs = []
    for item in args[0]:
        m = _PAIR.match(item) if isinstance(item, Atom) else None
        if not m:
            raise Bad("owner_folder pairs expected")
        pairs.append((int(m.group(1)), int(m.group(2))))
    for owner, fid in pairs:
        if session.store.folder_by_id(db, owner, fid) is None:
            return Reply().done(b"NO", b"[NONEXISTENT] no such folder %d_%d" % (owner, fid))
    put(db, session.user["id"], "ab_containers", b" ".join(b"%d_%d" % p for p in pairs))
    return Reply().done(b"OK", b"VYNSETABCONTAINERS completed")


def set_public_freebusy(session, db, args):
    if len(args) != 1 or not isinstance(args[0], Atom) or args[0].upper() not in (b"YES", b"NO"):
        raise Bad("YES or NO expected")
    put(db, session.user["id"], "public_freebusy", args[0].upper())
    return Reply().done(b"OK", b"VYNSETPUBLICFBS completed")


def get_public_freebusy(session, db, args):
    if args:
        raise Bad("no arguments expected")
    r = Reply()
    r.untagged(b"VYNGETPUBLICFBS " + value(db, session.user["id"], "public_freebusy", b"NO"))
    # no "YES" in the completion: the client looks for it anywhere in the reply
    return r.done(b"OK", b"VYNGETPUBLICFBS completed")


def _user_of_address(db, address):
    wanted = address.lower()
    for row in db.execute("SELECT * FROM users WHERE password IS NOT NULL"):
        names = [row["address"].lower(), ("%s@%s" % (row["name"], store.DOMAIN)).lower()]
        names += [a.lower() for a in row["aliases"].split()]
        if wanted in names:
            return row
    return None


def read_freebusy(session, db, args):
    """VYNREADFBS start end address: the blocks of that person overlapping [start, end), cut to
    it, as "start end status" joined by ";": those set through the control port and those of the
    events of the person's EVENTS folders (freebusy.py). Another person's blocks only while it publishes
    them (VYNSETPUBLICFBS YES); otherwise the list is empty."""
    if len(args) != 3 or not all(isinstance(a, Atom) and _UINT64.match(a) for a in args[:2]):
        raise Bad("start, end and an address expected")
    start, end = int(args[0]), int(args[1])
    if start > end or end >= 2**64:
        raise Bad("start after end")
    person = _user_of_address(db, astring(args[2]).decode("utf-8", "replace"))
    if person is None:
        return Reply().done(b"NO", b"[NONEXISTENT] no such address")
    blocks = []
    if person["id"] == session.user["id"] or value(db, person["id"], "public_freebusy") == b"YES":
        found = [(max(row["start"], start), min(row["end"], end), row["status"])
                 for row in db.execute("SELECT start, end, status FROM freebusy WHERE user = ? AND start < ? "
                                       "AND end > ?", (person["id"], end, start))]
        found += freebusy.person_blocks(db, person["id"], start, end)
        blocks = [b"%d %d %d" % block for block in sorted(found)]
    r = Reply()
    r.untagged(b"VYNREADFBS (" + b";".join(blocks) + b")")
    return r.done(b"OK", b"VYNREADFBS completed")


def _version(text):
    return tuple(int(x) for x in text.split(b"."))


def upgrade(session, db, args):
    """VYNUPGRADE a.b.c.d.e product: the package the control port offers for the product when
    its version is newer than the client's, as "* VYNUPGRADE name {n}" and the bytes; otherwise
    only the completion (no update)."""
    if len(args) != 2 or not isinstance(args[0], Atom) or not _CLIENT_VERSION.match(args[0]):
        raise Bad("a five-number version and a product expected")
    product = astring(args[1])
    offer = db.execute("SELECT value FROM account WHERE user = 0 AND key = ?",
                       ("upgrade:" + product.decode("latin-1"),)).fetchone()
    r = Reply()
    if offer is not None:
        version, name, package = bytes(offer["value"]).split(b"\0", 2)
        if _version(version) > _version(bytes(args[0])):
            r.untagged(b"VYNUPGRADE " + name + b" {%d}\r\n" % len(package) + package)
    return r.done(b"OK", b"VYNUPGRADE completed")


COMMANDS = {
    b"VYNSETPASSWD": ("auth", set_password),
    b"VYNGETACCOUNTINFO": ("auth", get_account_info),
    b"VYNSETACCOUNTINFO": ("auth", set_account_info),
    b"VYNGETCALOPTIONS": ("auth", get_calendar_options),
    b"VYNSETCALOPTIONS": ("auth", set_calendar_options),
    b"VYNGETRULES": ("auth", get_rules),
    b"VYNSETRULES": ("auth", set_rules),
    b"VYNRUNFILTER": ("auth", run_filter),
    b"VYNGETABCONTAINERS": ("auth", get_ab_containers),
    b"VYNSETABCONTAINERS": ("auth", set_ab_containers),
    b"VYNSETPUBLICFBS": ("auth", set_public_freebusy),
    b"VYNGETPUBLICFBS": ("auth", get_public_freebusy),
    b"VYNREADFBS": ("auth", read_freebusy),
    b"VYNUPGRADE": ("auth", upgrade),
}
imap.COMMANDS.update(COMMANDS)
