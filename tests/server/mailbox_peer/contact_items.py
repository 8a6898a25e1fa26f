"""A contact message as the store keeps one: a small MIME text (the display name as its subject,
the body as its text) and its stored properties: the class (IPM.Contact or IPM.DistList), the
display name, the primary address, the aliases in PR_CONTACT_EMAIL_ADDRESSES, the body, and the
named property Email1Address (PSETID_Address 0x8083) under the mailbox's id for that name."""
import uuid
from email.message import EmailMessage

from . import names, props

PSETID_ADDRESS = uuid.UUID("00062004-0000-0000-c000-000000000046").bytes_le
EMAIL1_ADDRESS = 0x8083

PR_MESSAGE_CLASS_W = 0x001A001F
PR_SUBJECT_W = 0x0037001F
PR_BODY_W = 0x1000001F
PR_DISPLAY_NAME_W = 0x3001001F
PR_EMAIL_ADDRESS_W = 0x3003001F
PR_CONTACT_EMAIL_ADDRESSES_W = 0x3A56101F


def named_id(db, guid, number):
    """The mailbox's property id of a numbered name, made when it has none yet."""
    found = names._find(db, guid, number, None)
    if found is None:
        top = db.execute("SELECT COALESCE(MAX(id), ?) FROM named_props", (names.FIRST_ID - 1,)).fetchone()[0]
        if top >= names.LAST_ID:
            raise ValueError("no named property id left")
        found = top + 1
        db.execute("INSERT INTO named_props VALUES (?, ?, ?, ?)", (found, guid, number, None))
    return found


def contact_message(display_name, address, aliases=(), message_class="IPM.Contact", body=None, email1=None):
    """(MIME bytes, [(tag, python value)], [((guid, number), tag type, python value)]) of a contact;
    `email1` defaults to the primary address (None for a list without one)."""
    m = EmailMessage()
    m["Subject"] = display_name
    m["From"] = address or "postmaster@localhost"
    m["Content-Type"] = "text/plain; charset=utf-8"
    m["Content-Transfer-Encoding"] = "8bit"
    head = bytes(m).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n").rstrip(b"\r\n")
    # The text exactly as given, without the line end a MIME writer would add.
    mime = head + b"\r\n\r\n" + (body or "").encode("utf-8")
    stored = [(PR_MESSAGE_CLASS_W, message_class), (PR_SUBJECT_W, display_name),
              (PR_DISPLAY_NAME_W, display_name)]
    if address:
        stored.append((PR_EMAIL_ADDRESS_W, address))
    if aliases:
        stored.append((PR_CONTACT_EMAIL_ADDRESSES_W, list(aliases)))
    if body is not None:
        stored.append((PR_BODY_W, body))
    email1 = address if email1 is None else email1
    named = [((PSETID_ADDRESS, EMAIL1_ADDRESS), props.PT_UNICODE, email1)] if email1 else []
    return mime, stored, named


def add_contact(db_store, db, owner, fid, **fields):
    """Stores contact_message(**fields) in the folder; its UID."""
    mime, stored, named = contact_message(**fields)
    uid = db_store.add_message(db, owner, fid, mime)
    rows = [(tag, value) for tag, value in stored]
    for (guid, number), kind, value in named:
        rows.append(((named_id(db, guid, number) << 16) | kind, value))
    for tag, value in rows:
        db.execute("INSERT OR REPLACE INTO message_props (owner, folder, uid, part, id, tag, value) "
                   "VALUES (?, ?, ?, 0, ?, ?, ?)", (owner, fid, uid, tag >> 16, tag, props.encode(tag, value)))
    return uid
