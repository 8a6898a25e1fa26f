"""Seeding beyond the MIME corpus, and seeding a given corpus.

`extras` gives a user, for a seed, the same every time:
  - a folder tree (Projects, Projects/Alpha, Projects/Alpha/Docs, Projects/Beta), a search folder
    (Finder, searching the Inbox for flagged messages) and the typed folders Calendar (EVENTS),
    Contacts (CONTACTS), Notes (NOTES) and Tasks (TASKS);
  - another user's shared calendar: "Team Calendar" (EVENTS) of the next user (bob for alice,
    alice for the others) with two recurring events, readable by the seeded user (rights "lr");
  - in the Inbox: attachments up to a few MiB, an embedded message, an RFC 2047 subject and file
    name, RFC 2231 file names (encoded and continued), an alternative with a calendar invitation,
    and a thread of five messages;
  - in Calendar: text/calendar events with recurrences (weekly with a count, monthly until a date,
    an exception date, an all-day event); in Tasks: to-dos; in Contacts: contacts as the store keeps
    them (contact_items.py: the vCard and the stored properties; see CONTACTS), the folder being the
    user's address book folder; in Notes: notes;
  - in Calendar's associated contents: the master category list, a message of the class
    "IPM.Configuration.CategoryList" (the X-MAPI-Message-Class field and the stored class
    property) holding three categories as XML in its roaming stream property (0x7C080102).
  - calendar options (VYNGETCALOPTIONS) when the user has none: the week from Monday, work days
    Monday to Friday from 08:00 to 17:00, and the zone of Berlin (CALENDAR_ZONE: UTC+01:00 with
    the European summer time) as the client keeps a zone, Base64 of its 172-byte record, with its
    display name.
Every message gets the Message-ID <extra-S-name@localhost>.

`corpus_messages` reads a given corpus: a directory of message files (taken in name order) or an
mbox file.
"""
import base64
import email.encoders
import email.header
import email.policy
import email.utils
import mailbox
import os
import random
import re
import struct
import time
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from . import contact_items, props, store

_LINE_ENDS = re.compile(rb"\r\n|\r(?!\n)|\n")
MIB = 1024 * 1024
MAX_CORPUS_FILE = 64 * MIB
FOLDER_TYPES = {"Calendar": "EVENTS", "Contacts": "CONTACTS", "Notes": "NOTES", "Tasks": "TASKS"}
TREE = ["Projects", "Projects/Alpha", "Projects/Alpha/Docs", "Projects/Beta"]
SHARED_CALENDAR = "Team Calendar"
# Free/busy's events, in a calendar of their own so that Calendar's items stay as they are: for
# alice a weekly meeting without end (one occurrence moved, one taken out), a weekly tentative one
# in a named zone and a monthly all-day absence; for bob, who publishes his free/busy, a stand-up
# every working day without end.
AVAILABILITY = "Calendar/Availability"
BASE_DATE = 1735689600  # 2025-01-01
FINDER_CRITERIA = b"PROP %d DWORD_EQ 2" % 0x10900003


def crlf(data):
    return _LINE_ENDS.sub(b"\r\n", data)


def _bytes(message, seed, name, date):
    if "Message-ID" in message:
        del message["Message-ID"]
    message["Message-ID"] = "<extra-%d-%s@localhost>" % (seed, name)
    if "Date" not in message:
        message["Date"] = email.utils.formatdate(date, usegmt=True)
    return crlf(message.as_bytes(policy=email.policy.SMTP))


def _headers(message, subject, sender="Alice Example <alice@localhost>", to="bob@localhost"):
    message["From"] = sender
    message["To"] = to
    message["Subject"] = subject if subject.isascii() else email.header.Header(subject, "utf-8").encode()
    return message


def _attachment(rng, size, name):
    part = MIMEApplication(rng.randbytes(size), Name=name)
    part.add_header("Content-Disposition", "attachment", filename=name)
    return part


def inbox_items(rng, seed):
    """(name, message) pairs for the Inbox."""
    items = []
    large = _headers(MIMEMultipart("mixed"), "Large attachments")
    large.attach(MIMEText("Two attachments of a few MiB.\n"))
    large.attach(_attachment(rng, 3 * MIB, "large.bin"))
    large.attach(_attachment(rng, MIB + 17, "medium.bin"))
    items.append(("large-attachments", large))

    inner = _headers(MIMEText("The forwarded text.\n"), "Inner message", to="carol@localhost")
    inner["Message-ID"] = "<inner-%d@localhost>" % seed
    outer = _headers(MIMEMultipart("mixed"), "Fwd: Inner message")
    outer.attach(MIMEText("See the message below.\n"))
    embedded = MIMEMessage(inner)
    embedded.add_header("Content-Disposition", "attachment", filename="inner.eml")
    outer.attach(embedded)
    items.append(("embedded-message", outer))

    encoded = MIMEMultipart("mixed")
    encoded["From"] = "=?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg@example.de>"
    encoded["To"] = "alice@localhost"
    encoded["Subject"] = "=?utf-8?b?R3LDvMOfZSBhdXMgS8O2bG4=?="
    encoded.attach(MIMEText("Encoded names.\n"))
    part = MIMEApplication(b"%PDF-1.4 report\n")
    part.add_header("Content-Disposition", "attachment", filename="=?iso-8859-1?q?B=FCcher.pdf?=")
    part.set_param("name", "=?iso-8859-1?q?B=FCcher.pdf?=")
    encoded.attach(part)
    items.append(("rfc2047-names", encoded))

    continued = _headers(MIMEMultipart("mixed"), "RFC 2231 file names")
    continued.attach(MIMEText("Continued and encoded parameters.\n"))
    for name, data in (("Übersicht März 2025.txt", b"encoded\n"),
                       ("a-very-long-file-name-" + "x" * 90 + ".txt", b"continued\n")):
        part = MIMEApplication(data)
        part.add_header("Content-Disposition", "attachment", filename=("utf-8", "de", name))
        continued.attach(part)
    raw_part = MIMEBase("application", "octet-stream")
    raw_part.set_payload(b"raw continuation\n")
    email.encoders.encode_base64(raw_part)
    continued.attach(raw_part)
    items.append(("rfc2231-names", continued))

    invitation = _headers(MIMEMultipart("alternative"), "Invitation: planning")
    invitation.attach(MIMEText("You are invited.\n"))
    invitation.attach(MIMEText(_calendar("REQUEST", _event(seed, "planning", "Planning", "20250310T090000Z",
                                                           "FREQ=WEEKLY;COUNT=4")), "calendar"))
    invitation.get_payload()[1].set_param("method", "REQUEST")
    items.append(("invitation", invitation))

    previous = None
    for k in range(5):
        m = _headers(MIMEText("Message %d of the thread.\n" % k), ("Re: " if k else "") + "Thread topic")
        if previous:
            m["In-Reply-To"] = previous
            m["References"] = previous
        previous = "<extra-%d-thread-%d@localhost>" % (seed, k)
        items.append(("thread-%d" % k, m))
    return items


def _event(seed, uid, summary, start, rule=None, extra=""):
    lines = ["BEGIN:VEVENT", "UID:%s-%d@localhost" % (uid, seed), "DTSTAMP:20250101T000000Z",
             "SUMMARY:%s" % summary]
    lines.append("DTSTART;VALUE=DATE:%s" % start if len(start) == 8 else "DTSTART:%s" % start)
    if len(start) != 8:
        lines.append("DURATION:PT1H")
    if rule:
        lines.append("RRULE:%s" % rule)
    if extra:
        lines.append(extra)
    lines.append("END:VEVENT")
    return "\r\n".join(lines)


def _calendar(method, *components):
    return "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//mailbox test server//seed//EN",
                        "METHOD:%s" % method] + list(components) + ["END:VCALENDAR", ""])


def _calendar_message(subject, body):
    m = _headers(MIMEText(body, "calendar", "utf-8"), subject)
    m.set_param("method", "PUBLISH")
    return m


def folder_items(seed):
    """{folder: [(name, message)]} of the typed folders."""
    events = [
        ("weekly", _event(seed, "weekly", "Weekly meeting", "20250106T100000Z", "FREQ=WEEKLY;COUNT=10",
                          "EXDATE:20250120T100000Z")),
        ("monthly", _event(seed, "monthly", "Monthly report", "20250115T140000Z",
                           "FREQ=MONTHLY;UNTIL=20251215T140000Z")),
        ("all-day", _event(seed, "all-day", "Holiday", "20250501")),
        ("single", _event(seed, "single", "Dentist", "20250312T080000Z")),
    ]
    todos = [("todo-%d" % k, "\r\n".join(["BEGIN:VTODO", "UID:todo-%d-%d@localhost" % (k, seed),
                                           "DTSTAMP:20250101T000000Z", "SUMMARY:Task %d" % k,
                                           "DUE:202503%02dT170000Z" % (k + 10),
                                           "STATUS:%s" % ("COMPLETED" if k == 0 else "NEEDS-ACTION"),
                                           "END:VTODO"])) for k in range(3)]
    out = {
        "Calendar": [(name, _calendar_message(name, _calendar("PUBLISH", body))) for name, body in events],
        "Tasks": [(name, _calendar_message(name, _calendar("PUBLISH", body))) for name, body in todos],
        "Contacts": [],
        "Notes": [],
    }
    for name, contact in contact_list(seed):
        out["Contacts"].append((name, contact["mime"]))
    for k, text in enumerate(("Buy milk", "Call Bob about the report\nand the budget", "Ünïcödé note")):
        m = _headers(MIMEText(text + "\n", "plain", "utf-8"), text.split("\n")[0])
        m["X-Note-Color"] = str(k)
        out["Notes"].append(("note-%d" % k, m))
    return out


CATEGORY_LIST_CLASS = "IPM.Configuration.CategoryList"
PR_MESSAGE_CLASS_W = 0x001A001F
PR_ROAMING_XMLSTREAM = 0x7C080102
CATEGORIES = (("Red Category", 0), ("Travel", 7), ("Ünïcödé", 14))


def category_list(seed):
    """(MIME, {tag: stored value}) of the calendar's master category list."""
    xml = ('<?xml version="1.0"?>\r\n<categories default="%s">\r\n' % CATEGORIES[0][0]
           + "".join('<category name="%s" color="%d" guid="{%08d-0000-0000-0000-%012d}"/>\r\n'
                     % (name, color, seed, k) for k, (name, color) in enumerate(CATEGORIES))
           + "</categories>\r\n").encode()
    mime = crlf(b"From: Alice Example <alice@localhost>\r\nSubject: " + CATEGORY_LIST_CLASS.encode()
                + b"\r\nX-MAPI-Message-Class: " + CATEGORY_LIST_CLASS.encode()
                + b"\r\nMessage-ID: <extra-%d-categories@localhost>\r\nMIME-Version: 1.0\r\n"
                  b"Content-Type: text/plain; charset=us-ascii\r\n\r\n\r\n" % seed)
    return mime, {PR_MESSAGE_CLASS_W: props.encode(PR_MESSAGE_CLASS_W, CATEGORY_LIST_CLASS),
                  PR_ROAMING_XMLSTREAM: props.encode(PR_ROAMING_XMLSTREAM, xml)}


# The extras' calendar options: first day 1 (Monday), work days 0x3E in the server's order (Monday
# to Friday), 480 and 1020 minutes, then the zone and its name.
CALENDAR_ZONE = {"bias": -60, "standard": "Central European Standard Time", "daylight": "Central European Summer Time",
                 # SYSTEMTIME: year, month, day of week, week of the month (5 = last), hour, minute, s, ms
                 "standard_date": (0, 10, 0, 5, 3, 0, 0, 0), "daylight_date": (0, 3, 0, 5, 2, 0, 0, 0),
                 "daylight_bias": -60, "display": "(UTC+01:00) Berlin"}


def zone_record(zone):
    """The 172-byte zone record of `zone` (CALENDAR_ZONE's keys): bias, standard name (64 bytes),
    standard date, standard bias, daylight name, daylight date, daylight bias; little-endian."""
    return struct.pack("<i64s8Hi64s8Hi", zone["bias"], zone["standard"].encode("ascii"), *zone["standard_date"], 0,
                       zone["daylight"].encode("ascii"), *zone["daylight_date"], zone["daylight_bias"])


def calendar_options():
    """The stored form of the extras' calendar options, as VYNSETCALOPTIONS stores them."""
    zone = base64.b64encode(zone_record(CALENDAR_ZONE))
    return b'1 62 480 1020 "' + zone + b'" "' + CALENDAR_ZONE["display"].encode("ascii") + b'"'


# The seeded contacts: (name, display name, keywords of contact_message). Among them one of a class
# that only begins with IPM.Contact, one without Email1Address, two "... Example", two whose first
# word holds JOHN, a non-ASCII name, a mixed-case address and a list.
CONTACTS = [
    ("card-ascii", "Bob Example", dict(address="bob@localhost", aliases=["bob.example@localhost"],
                                       company="Example Ltd", business_phone="+49 30 1234567")),
    ("card-utf8", "Jörg Müller", dict(address="joerg@example.de", company="Beispiel GmbH")),
    ("card-minimal", "Carol", dict()),
    ("card-special", "Sam Special", dict(address="sam@example.com", message_class="IPM.Contact.Special")),
    ("card-alice", "Alice Example", dict(address="alice@localhost", business_phone="+1 555 0100")),
    ("card-john", "John Smith", dict(address="john.smith@example.com")),
    ("card-johnny", "Johnny Mixed", dict(address="Johnny.Mixed@Example.COM")),
    ("list-team", "Team List", dict(message_class="IPM.DistList", members=["Bob Example", "Alice Example"])),
]


def contact_list(seed):
    """[(name, contact)] of the seeded contacts, each as contact_items.contact_message builds it."""
    out = []
    for name, display, keywords in CONTACTS:
        contact = contact_items.contact_message(display, uid="%s-%d" % (name, seed), **keywords)
        out.append((name, contact))
    return out


def contacts(db_store, user, count, seed=1):
    """Fills the user's Contacts (made when missing) with `count` contacts "Person N Example"
    <person.N@example.com>; the number added."""
    with db_store.transaction() as db:
        owner = db_store.user_by_name(db, user)
        if owner is None:
            raise ValueError("no such user: " + user)
        owner = owner["id"]
        fid, _ = db_store.ensure_folder(db, owner, "Contacts", False)
        db_store.set_folder_class(db, owner, fid, "CONTACTS")
        for k in range(count):
            display = "Person %d Example" % k
            contact = contact_items.contact_message(display, address="person.%d@example.com" % k,
                                                    uid="person-%d-%d" % (k, seed))
            contact_items.store_contact(db_store, db, owner, fid, _bytes(contact["mime"], seed, "person-%d" % k,
                                                                         BASE_DATE),
                                        contact, BASE_DATE + k)
        _set_ab_containers(db, owner, fid)
    return count


def _set_ab_containers(db, owner, fid):
    """Adds the folder to the user's address book folders (VYNSETABCONTAINERS' list)."""
    row = db.execute("SELECT value FROM account WHERE user = ? AND key = 'ab_containers'", (owner,)).fetchone()
    pairs = bytes(row["value"]).split() if row else []
    pair = b"%d_%d" % (owner, fid)
    if pair not in pairs:
        pairs.append(pair)
    db.execute("INSERT OR REPLACE INTO account VALUES (?, ?, ?)", (owner, "ab_containers", b" ".join(pairs)))


def meetings(db_store, user, count, seed=1):
    """Fills the user's Calendar (made and typed EVENTS when missing) with `count` meetings, each a
    text/calendar message of one VEVENT "Meeting N" an hour long on its own hour from 2025-01-06,
    organised by the user with two attendees, every tenth weekly for ten weeks; the number
    added."""
    with db_store.transaction() as db:
        owner = db_store.user_by_name(db, user)
        if owner is None:
            raise ValueError("no such user: " + user)
        owner = owner["id"]
        fid, _ = db_store.ensure_folder(db, owner, "Calendar", False)
        db_store.set_folder_class(db, owner, fid, "EVENTS")
        start = 1736157600  # 2025-01-06 10:00 UTC
        for k in range(count):
            at = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(start + 3600 * k))
            body = _event(seed, "meeting-%d" % k, "Meeting %d" % k, at,
                          "FREQ=WEEKLY;COUNT=10" if k % 10 == 0 else None,
                          "\r\n".join(["ORGANIZER;CN=%s:mailto:%s@localhost" % (user, user),
                                        "ATTENDEE;CN=Bob Example;ROLE=REQ-PARTICIPANT:mailto:bob@localhost",
                                        "ATTENDEE;CN=Carol;ROLE=OPT-PARTICIPANT:mailto:carol@localhost",
                                        "LOCATION:Room %d" % (k % 7)]))
            mime = _bytes(_calendar_message("Meeting %d" % k, _calendar("PUBLISH", body)), seed,
                          "meeting-%d" % k, BASE_DATE)
            db_store.add_message(db, owner, fid, mime, "", 0, BASE_DATE + k)
    return count


def shared_items(seed):
    """The shared calendar's events."""
    events = [("team-weekly", _event(seed, "team-weekly", "Team meeting", "20250107T090000Z",
                                     "FREQ=WEEKLY;BYDAY=TU;COUNT=20")),
              ("team-review", _event(seed, "team-review", "Quarterly review", "20250331T130000Z",
                                     "FREQ=MONTHLY;INTERVAL=3;COUNT=4"))]
    return [(name, _calendar_message(name, _calendar("PUBLISH", body))) for name, body in events]


def availability_items(seed, user):
    """[(name, message)] of the user's free/busy calendar (alice's and bob's only)."""
    if user == "alice":
        events = [
            ("weekly-busy", "\r\n".join([
                _event(seed, "weekly-busy", "Weekly sync", "20250106T100000Z", "FREQ=WEEKLY",
                       "EXDATE:20250113T100000Z\r\nX-MICROSOFT-CDO-BUSYSTATUS:BUSY"),
                "BEGIN:VEVENT", "UID:weekly-busy-%d@localhost" % seed, "DTSTAMP:20250101T000000Z",
                "RECURRENCE-ID:20250120T100000Z", "SUMMARY:Weekly sync (moved)",
                "DTSTART:20250121T150000Z", "DTEND:20250121T153000Z", "END:VEVENT"])),
            ("weekly-tentative", "\r\n".join([
                "BEGIN:VEVENT", "UID:weekly-tentative-%d@localhost" % seed, "DTSTAMP:20250101T000000Z",
                "SUMMARY:Maybe lunch", "DTSTART;TZID=Europe/Paris:20250108T123000",
                "DTEND;TZID=Europe/Paris:20250108T133000", "RRULE:FREQ=WEEKLY;BYDAY=WE",
                "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE", "END:VEVENT"])),
            ("monthly-away", _event(seed, "monthly-away", "Away", "20250103", "FREQ=MONTHLY;BYDAY=1FR",
                                    "X-MICROSOFT-CDO-BUSYSTATUS:OOF")),
            ("free-time", _event(seed, "free-time", "Reading", "20250107T080000Z", "FREQ=DAILY",
                                 "X-MICROSOFT-CDO-BUSYSTATUS:FREE")),
            ("cancelled", _event(seed, "cancelled", "Called off", "20250109T080000Z", "FREQ=WEEKLY",
                                 "STATUS:CANCELLED")),
        ]
    elif user == "bob":
        events = [("stand-up", "\r\n".join([
            "BEGIN:VEVENT", "UID:stand-up-%d@localhost" % seed, "DTSTAMP:20250101T000000Z",
            "SUMMARY:Stand-up", "DTSTART:20250106T090000Z", "DURATION:PT15M",
            "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "END:VEVENT"]))]
    else:
        return []
    return [(name, _calendar_message(name, _calendar("PUBLISH", body))) for name, body in events]


def add_availability(db_store, seed):
    """alice's and bob's free/busy calendars, bob's free/busy published; nothing when made before."""
    for user in ("alice", "bob"):
        with db_store.transaction() as db:
            person = db_store.user_by_name(db, user)
            if person is None:
                continue
            fid, created = db_store.ensure_folder(db, person["id"], AVAILABILITY, False)
            if not created:
                continue
            db_store.set_folder_class(db, person["id"], fid, "EVENTS")
            if user == "bob":
                db.execute("INSERT OR REPLACE INTO account VALUES (?, 'public_freebusy', ?)", (person["id"], b"YES"))
            state = random.getstate()
            random.seed(seed)
            try:
                items = [(name, _bytes(m, seed, name, BASE_DATE)) for name, m in availability_items(seed, user)]
            finally:
                random.setstate(state)
            for name, mime in items:
                db_store.add_message(db, person["id"], fid, mime, "", 0, BASE_DATE)


def extras(db_store, user, seed):
    """Adds the extra folders and messages to the user's mailbox; (folders made, messages added)."""
    rng = random.Random(seed ^ 0xE7)
    made = added = 0
    with db_store.transaction() as db:
        owner = db_store.user_by_name(db, user)
        if owner is None:
            raise ValueError("no such user: " + user)
        owner = owner["id"]
        for path in TREE:
            made += db_store.ensure_folder(db, owner, path, False)[1]
        for path, kind in FOLDER_TYPES.items():
            fid, created = db_store.ensure_folder(db, owner, path, False)
            db_store.set_folder_class(db, owner, fid, kind)
            made += created
        inbox = db_store.folder_by_path(db, owner, "INBOX")["id"]
        finder = db_store.folder_by_path(db, owner, "Finder")
        if finder is None:
            finder_id = db_store.create_child(db, owner, store.CONTAINER, "Finder", True)[0]
            made += 1
        else:
            finder_id = finder["id"]
        # The criteria as the client writes them for "flagged for follow-up" (PR_FLAG_STATUS equal
        # to 2), which its reader of VYNGETSEARCH reads back; RFC 3501's FLAGGED, which the server
        # evaluates alike, is no key of the client's language.
        db.execute("INSERT OR REPLACE INTO search_criteria (owner, folder, flags, scope, criteria) "
                   "VALUES (?, ?, ?, ?, ?)", (owner, finder_id, b"\\Recursive", b"%d %d" % (owner, inbox),
                                             FINDER_CRITERIA))
        db.execute("INSERT OR IGNORE INTO account (user, key, value) VALUES (?, 'calendar_options', ?)",
                   (owner, calendar_options()))
        sharer = db_store.user_by_name(db, "bob" if user == "alice" else "alice")["id"]
        shared, created = db_store.ensure_folder(db, sharer, SHARED_CALENDAR, False)
        db_store.set_folder_class(db, sharer, shared, "EVENTS")
        db.execute("INSERT OR REPLACE INTO acl (owner, folder, identifier, rights) VALUES (?, ?, ?, ?)",
                   (sharer, shared, user, "lr"))
        made += created
    date = BASE_DATE
    # the email package draws multipart boundaries from the random module: fixed for the seed
    state = random.getstate()
    random.seed(seed)
    try:
        folders = [(owner, "INBOX", inbox_items(rng, seed))] + [
            (owner, path, items) for path, items in folder_items(seed).items()] + [
            (sharer, SHARED_CALENDAR, shared_items(seed))]
        folders = [(who, path, [(name, _bytes(m, seed, name, BASE_DATE + 3600 * k))
                                for k, (name, m) in enumerate(items)])
                   for who, path, items in folders]
    finally:
        random.setstate(state)
    # The contacts' stored properties beside their messages.
    contacts = dict(contact_list(seed))
    for who, path, items in folders:
        with db_store.transaction() as db:
            fid = db_store.folder_by_path(db, who, path)["id"]
            for name, mime in items:
                date += 3600
                if path == "Contacts":
                    contact_items.store_contact(db_store, db, who, fid, mime, contacts[name], date)
                else:
                    db_store.add_message(db, who, fid, mime, "\\Flagged" if name == "thread-0" else "", 0, date)
                added += 1
            if path == "Contacts" and who == owner:
                _set_ab_containers(db, owner, fid)
    with db_store.transaction() as db:
        fid = db_store.folder_by_path(db, owner, "Calendar")["id"]
        mime, values = category_list(seed)
        uid = db_store.add_message(db, owner, fid, mime, "", 1, BASE_DATE)
        db.executemany("INSERT INTO message_props (owner, folder, uid, part, id, tag, value) VALUES (?, ?, ?, 0, ?, ?, ?)",
                       [(owner, fid, uid, tag >> 16, tag, value) for tag, value in values.items()])
        added += 1
    if user == "alice":
        add_availability(db_store, seed)
    return made, added


def corpus_messages(path):
    """The messages of a given corpus with CR LF line ends: the files of a directory in name
    order, or the messages of an mbox file."""
    if os.path.isdir(path):
        out = []
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            if not os.path.isfile(full):
                continue
            if os.path.getsize(full) > MAX_CORPUS_FILE:
                raise ValueError("%s: larger than %d bytes" % (full, MAX_CORPUS_FILE))
            with open(full, "rb") as f:
                out.append(crlf(f.read()))
        return out
    if os.path.isfile(path):
        box = mailbox.mbox(path, create=False)
        try:
            return [crlf(box.get_bytes(key)) for key in box.keys()]
        finally:
            box.close()
    raise ValueError("no corpus at " + path)
