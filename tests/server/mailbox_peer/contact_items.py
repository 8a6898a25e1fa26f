"""A contact as the store keeps one it saved: the vCard as the MIME content, and the stored
properties beside it (message class, display name, Email1Address as the named property 0x8083 of
PSETID_Address under the server's id for it, the addresses in PR_CONTACT_EMAIL_ADDRESSES, company,
business phone).

`contact_message(...)` builds one; `store_contact(db_store, db, owner, fid, message, ...)` adds it
to a folder, mapping the named property to the server's id (made when missing) first;
`add_contact(db_store, db, owner, fid, **fields)` does both.
"""
import email.header
import email.policy
import uuid
from email.mime.text import MIMEText

from . import props

PSETID_ADDRESS = uuid.UUID("00062004-0000-0000-c000-000000000046").bytes_le
EMAIL1_ADDRESS = 0x8083  # in PSETID_ADDRESS, PT_UNICODE
PR_MESSAGE_CLASS_W = 0x001A001F
PR_SUBJECT_W = 0x0037001F
PR_BODY_W = 0x1000001F
PR_EMAIL_ADDRESS_W = 0x3003001F
PR_DISPLAY_NAME_W = 0x3001001F
PR_COMPANY_NAME_W = 0x3A16001F
PR_BUSINESS_TELEPHONE_NUMBER_W = 0x3A08001F
PR_CONTACT_EMAIL_ADDRESSES_W = 0x3A56101F


def _vcard_escape(text):
    return text.replace("\\", "\\\\").replace(";", "\\;").replace(",", "\\,")


def contact_message(display_name, address=None, aliases=(), message_class="IPM.Contact", company=None,
                    business_phone=None, uid=None, members=(), body=None):
    """{"mime": message, "props": [(tag, value)], "named": [(guid, number, type, value)]} of one
    contact (or, with message_class "IPM.DistList", one list whose `members` are display names);
    `body`, when given, is its stored plain text (PR_BODY_W) and the card's NOTE."""
    is_list = message_class == "IPM.DistList"
    lines = ["BEGIN:VCARD", "VERSION:3.0", "FN:" + _vcard_escape(display_name)]
    if is_list:
        lines.append("KIND:group")
        lines += ["X-MEMBER:" + _vcard_escape(m) for m in members]
    else:
        family, _, given = display_name.rpartition(" ")
        lines.append("N:%s;%s;;;" % (_vcard_escape(family or given), _vcard_escape(given if family else "")))
    for mail in ([address] if address else []) + list(aliases):
        lines.append("EMAIL;TYPE=INTERNET:" + mail)
    if company:
        lines.append("ORG:" + _vcard_escape(company))
    if business_phone:
        lines.append("TEL;TYPE=WORK:" + business_phone)
    if body:
        lines.append("NOTE:" + _vcard_escape(body))
    if uid:
        lines.append("UID:" + uid)
    lines.append("END:VCARD")
    text = "\r\n".join(lines) + "\r\n"
    m = MIMEText(text, "vcard", "utf-8")
    m["Subject"] = display_name if display_name.isascii() else email.header.Header(display_name, "utf-8").encode()
    m["X-Message-Class"] = message_class
    stored = [(PR_MESSAGE_CLASS_W, message_class), (PR_DISPLAY_NAME_W, display_name),
              (PR_SUBJECT_W, display_name)]
    addresses = ([address] if address else []) + list(aliases)
    if addresses:
        stored.append((PR_CONTACT_EMAIL_ADDRESSES_W, addresses))
    if company:
        stored.append((PR_COMPANY_NAME_W, company))
    if business_phone:
        stored.append((PR_BUSINESS_TELEPHONE_NUMBER_W, business_phone))
    if address:
        stored.append((PR_EMAIL_ADDRESS_W, address))
    if body is not None:
        stored.append((PR_BODY_W, body))
    named = [(PSETID_ADDRESS, EMAIL1_ADDRESS, props.PT_UNICODE, address)] if address else []
    return {"mime": m, "props": stored, "named": named}


def named_id(db, guid, number):
    """The server's id of a numeric named property, made when missing (None when none is left)."""
    from . import names
    return names.id_of(db, guid, number, None, True)


def stored_props(db, message):
    """[(tag, serialised value)] of a contact message, the named ones under the server's ids."""
    out = [(tag, props.encode(tag, value)) for tag, value in message["props"]]
    for guid, number, kind, value in message["named"]:
        pid = named_id(db, guid, number)
        if pid is not None:
            tag = (pid << 16) | kind
            out.append((tag, props.encode(tag, value)))
    return out


def store_contact(db_store, db, owner, fid, mime, message, date=None):
    """Adds a contact (its MIME bytes as given) with its stored properties; its UID."""
    uid = db_store.add_message(db, owner, fid, mime, "", 0, date)
    for tag, data in stored_props(db, message):
        db.execute("INSERT OR REPLACE INTO message_props (owner, folder, uid, part, id, tag, value) "
                   "VALUES (?, ?, ?, 0, ?, ?, ?)", (owner, fid, uid, tag >> 16, tag, data))
    return uid


def add_contact(db_store, db, owner, fid, **fields):
    """Stores contact_message(**fields) in the folder; its UID."""
    message = contact_message(**fields)
    mime = message["mime"].as_bytes(policy=email.policy.SMTP)
    return store_contact(db_store, db, owner, fid, mime, message)
