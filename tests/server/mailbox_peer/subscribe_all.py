"""VYNSUBSCRIBE with the folder name "Undefine": the client's way of asking for every folder a
user shares with the caller. Each folder of that user the caller may list (the container left
out) is subscribed; "Invalid user" for an unknown user, "Invalid share" when the user shares
nothing with the caller (one's own folders included). folders.subscribe hands such requests
here."""
from . import folders, store
from .imap import Reply

ALL_SHARES = b"Undefine"


def subscribe_all(session, db, user):
    owner = folders._account(db, session, user)
    if owner is None:
        return Reply().done(b"NO", b"Invalid user")
    shared = []
    if owner["id"] != session.user["id"]:
        rows = db.execute("SELECT * FROM folders WHERE owner = ? AND id != ? ORDER BY path",
                          (owner["id"], store.CONTAINER)).fetchall()
        shared = [r for r in rows if folders._visible(db, session, r)]
    if not shared:
        return Reply().done(b"NO", b"Invalid share")
    db.executemany("INSERT OR IGNORE INTO subscriptions VALUES (?, ?, ?)",
                   [(session.user["id"], owner["id"], row["id"]) for row in shared])
    return Reply().done(b"OK", b"VYNSUBSCRIBE completed")
