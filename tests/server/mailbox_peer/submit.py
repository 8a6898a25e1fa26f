"""The outgoing queue: VYNSUBMIT, and the other client's actions of the control port.

  VYNSUBMIT FROM sender TO (recipient ...) MESSAGE (owner folder uid)
  VYNSUBMIT FROM sender TO (recipient ...) DATA {size}   (the MIME bytes follow the continuation)
  VYNSUBMITTED message-id                                 (the user's submissions of that Message-ID)

Addresses are atoms, quoted strings or literals (the client sends a synchronising literal
without waiting for the continuation; its bytes are read all the same). Each accepted submission
is recorded in `submissions` (sender, recipients, the MIME sent, and for the MESSAGE form the
stored message named) and delivered to the Inbox of every user whose address or alias is a
recipient, with the pushes of a new message; other recipients are only recorded. A user's filter
script acts on each delivery to its Inbox (filters.py).
"""
import base64
import json
import time

from . import filters, imap, messages, store
from .imap import Reply
from .messages import numbers
from .wire import Atom, Bad, String, astring

MAX_RECIPIENTS = 10000

def _address(item):
    if isinstance(item, list):
        raise Bad("an address expected")
    return astring(item).decode("utf-8", "surrogateescape")


def local_users(db, address):
    """The users an address reaches: by their address or one of their aliases, ASCII case
    ignored."""
    wanted = address.strip().lower()
    found = []
    for user in db.execute("SELECT * FROM users WHERE password IS NOT NULL ORDER BY id"):
        names = [user["address"].lower()] + [a.lower() for a in user["aliases"].split()]
        if wanted in names:
            found.append(user)
    return found


def _addresses_refusal(session, sender, recipients):
    """(NO, text) when the sender is not the user's address or alias, or the recipients are none
    or too many; None otherwise."""
    allowed = [session.user["address"].lower()] + [a.lower() for a in session.user["aliases"].split()]
    if sender.strip().lower() not in allowed:
        return b"NO", b"VYNSUBMIT failed: FROM address not allowed"
    if not recipients:
        return b"NO", b"VYNSUBMIT failed: no recipients"
    if len(recipients) > MAX_RECIPIENTS:
        return b"NO", b"VYNSUBMIT failed: too many recipients"
    return None


def check_submit(self, db, args, size):
    """VYNSUBMIT ... DATA before the message: its addresses refused in place of the continuation.
    Only when the literal announced is the message's: an address sent as a literal comes without
    waiting for the continuation, so its bytes are on their way and it cannot be refused early."""
    if (len(args) != 5 or not all(isinstance(a, Atom) for a in (args[0], args[2], args[4]))
            or args[4].upper() != b"DATA" or not isinstance(args[3], list)):
        return None
    try:
        return _addresses_refusal(self, _address(args[1]), [_address(a) for a in args[3]])
    except Bad:
        return None  # the whole command gets its BAD


def submit(self, db, args):
    if (len(args) != 6 or not all(isinstance(a, Atom) for a in (args[0], args[2], args[4]))
            or args[0].upper() != b"FROM" or args[2].upper() != b"TO" or not isinstance(args[3], list)):
        raise Bad("FROM sender TO (recipients) MESSAGE (owner folder uid) or DATA {size} expected")
    sender = _address(args[1])
    recipients = [_address(a) for a in args[3]]
    form = args[4].upper()
    if form == b"MESSAGE":
        owner, fid, uid = numbers(args[5], 3, "(owner folder uid)")
        readable = messages.folder_with_right(self, db, owner, fid, "r") is not None
        row = messages.message(db, owner, fid, uid) if readable else None
        if row is None:
            return Reply().done(b"NO", b"VYNSUBMIT failed: no such message")
        mime = row["mime"]
    elif form == b"DATA":
        if not isinstance(args[5], String):
            raise Bad("the message as a literal expected")
        owner = fid = uid = None
        mime = bytes(args[5])
    else:
        raise Bad("MESSAGE or DATA expected")
    refusal = _addresses_refusal(self, sender, recipients)
    if refusal is not None:
        return Reply().done(*refusal)
    delivered = []
    for user in {u["id"]: u for a in recipients for u in local_users(db, a)}.values():
        _, blocks = filters.deliver(self.server, db, user, mime, sender)
        self.events.extend(blocks)
        delivered.append(user["name"])
    db.execute("INSERT INTO submissions (user, sender, recipients, form, owner, folder, uid, mime, "
               "delivered, time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               (self.user["name"], sender, json.dumps(recipients), form.decode(), owner, fid, uid, mime,
                json.dumps(delivered), int(time.time())))
    return Reply().done(b"OK", b"VYNSUBMIT completed")


def _message_id(mime):
    """The Message-ID field of a message's header, white space runs made one blank; None without."""
    header = mime.split(b"\r\n\r\n", 1)[0]
    for line in header.replace(b"\r\n ", b" ").replace(b"\r\n\t", b" ").split(b"\r\n"):
        name, colon, value = line.partition(b":")
        if colon and name.strip().lower() == b"message-id":
            return b" ".join(value.split())
    return None


def submitted(self, db, args):
    """VYNSUBMITTED message-id: the numbers of the user's accepted submissions whose message
    carries that Message-ID ("* VYNSUBMITTED n ..."; the line without numbers when none). The
    client asks it before it submits again a message whose last submission's reply it never read."""
    if len(args) != 1 or isinstance(args[0], list):
        raise Bad("one Message-ID expected")
    wanted = b" ".join(astring(args[0]).split())
    if not wanted:
        raise Bad("an empty Message-ID")
    found = [row["id"] for row in db.execute("SELECT id, mime FROM submissions WHERE user = ? ORDER BY id",
                                             (self.user["name"],))
             if _message_id(row["mime"]) == wanted]
    reply = Reply()
    reply.untagged(b"VYNSUBMITTED" + b"".join(b" %d" % n for n in found))
    return reply.done(b"OK", b"VYNSUBMITTED completed")


def submissions(db):
    """Every recorded submission, oldest first, as dictionaries (the MIME in base64)."""
    out = []
    for row in db.execute("SELECT * FROM submissions ORDER BY id"):
        out.append({"user": row["user"], "sender": row["sender"],
                    "recipients": json.loads(row["recipients"]), "form": row["form"],
                    "message": None if row["owner"] is None else [row["owner"], row["folder"], row["uid"]],
                    "mime_b64": base64.b64encode(row["mime"]).decode(),
                    "delivered": json.loads(row["delivered"])})
    return out


# The control port's other client: changes made as another client of the same account would,
# with the same pushes to the watchers.

def _user_folder(server, db, request):
    user = server.store.user_by_name(db, str(request["user"]))
    if user is None:
        raise ValueError("no such user")
    folder = server.store.folder_by_path(db, user["id"], str(request.get("folder", "INBOX")))
    if folder is None or folder["id"] == store.CONTAINER:
        raise ValueError("no such folder")
    return user, folder


def _mime(request):
    if "mime_b64" in request:
        return base64.b64decode(request["mime_b64"], validate=True)
    return str(request["mime"]).encode("utf-8", "surrogateescape")


def _flags(request, key):
    words = request.get(key, [])
    if isinstance(words, str):
        words = words.split()
    try:
        text = messages.parse_flags([Atom(str(w).encode()) for w in words])
    except Bad as e:
        raise ValueError(str(e))
    return set(text.split())


def control_deliver(server, request):
    """A new message in a folder; into the Inbox through the user's filters unless the request
    says "filters": false (the answer's "uid" is then the first copy stored, null when the
    filters stored none, and "stored" lists [folder, uid] of each)."""
    events = []
    with server.store.transaction() as db:
        user, folder = _user_folder(server, db, request)
        date = int(request["date"]) if "date" in request else None
        mime = _mime(request)
        flags = " ".join(sorted(_flags(request, "flags")))
        if folder["path"] == "INBOX":
            sender = request.get("sender")
            sender = str(sender) if sender is not None else filters.envelope_sender(mime)
            stored, events = filters.deliver(server, db, user, mime, sender, flags, date,
                                             request.get("filters", True) is not False)
        else:
            uid, block = messages.add(server.store, db, user["id"], folder["id"], mime, flags, 0, date)
            stored, events = [(folder["path"], uid)], [block]
    server.notify(events)
    return {"ok": True, "uid": stored[0][1] if stored else None, "stored": stored}


def _user_message(server, db, request):
    """(user, folder, message row) a request names; ValueError when there is none."""
    user, folder = _user_folder(server, db, request)
    row = messages.message(db, user["id"], folder["id"], int(request["uid"]))
    if row is None:
        raise ValueError("no such message")
    return user, folder, row


def control_flag(server, request):
    """Flags of one message: "flags" replaces them, or "add" and "remove" change them."""
    events = []
    with server.store.transaction() as db:
        user, folder, row = _user_message(server, db, request)
        if "flags" in request:
            new = _flags(request, "flags")
        else:
            new = (set(row["flags"].split()) | _flags(request, "add")) - _flags(request, "remove")
        text = messages.imap._flag_text(new)
        if text != row["flags"]:
            server.store.set_flags(db, user["id"], folder["id"], row["uid"], text)
            events.append(messages.folder_block(db, user["id"], folder["id"], row["assoc"],
                                                [messages.flag_line(row["uid"], text, None)]))
    server.notify(events)
    return {"ok": True}


def control_delete(server, request):
    """Removes one message at once (as an expunge by another client)."""
    events = []
    with server.store.transaction() as db:
        user, folder, row = _user_message(server, db, request)
        server.store.delete_message(db, user["id"], folder["id"], row["uid"])
        events.append(messages.folder_block(db, user["id"], folder["id"], row["assoc"],
                                            [b"* EXPUNGE %d\r\n" % row["uid"]]))
    server.notify(events)
    return {"ok": True}


def control_notify(server, request):
    """The block of one message handed to its folder's watchers again, nothing changed: a push
    repeated (as a watcher may see one twice). "word" names the message line's mark
    ("NewMessage" by default, "Replaced", "PropertyChange", or "" for a flags line); "times"
    repeats it (1 to 10)."""
    word = str(request.get("word", "NewMessage"))
    if word not in ("NewMessage", "Replaced", "PropertyChange", ""):
        raise ValueError("word: NewMessage, Replaced, PropertyChange or empty")
    times = int(request.get("times", 1))
    if not 1 <= times <= 10:
        raise ValueError("times: 1 to 10")
    with server.store.transaction() as db:
        user, folder, row = _user_message(server, db, request)
        block = messages.folder_block(db, user["id"], folder["id"], row["assoc"],
                                      [messages.flag_line(row["uid"], row["flags"], "\\" + word if word else None)])
    server.notify([block] * times)
    return {"ok": True}


def control_submissions(server, request):
    with server.store.transaction() as db:
        return {"ok": True, "submissions": submissions(db)}


CONTROL_OPS = {"deliver": control_deliver, "flag": control_flag, "delete": control_delete,
               "notify": control_notify, "submissions": control_submissions}


def register(commands):
    imap.ANNOUNCEMENT_CHECKS[b"VYNSUBMIT"] = check_submit
    commands[b"VYNSUBMIT"] = ("auth", submit)
    commands[b"VYNSUBMITTED"] = ("auth", submitted)


register(imap.COMMANDS)
