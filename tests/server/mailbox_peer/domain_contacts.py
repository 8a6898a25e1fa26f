"""The domain contacts folder (the public owner's "Domain Contacts", DOMAINCONTACTSID): one
contact per user, as the users table names them (display name, address, aliases; the control
port's set_user changes them), the contacts the address picker leaves out by their body ("Account",
"Mailling List", "Public Folder" in mixed letter case), one without a body, a distribution list,
and `extra` numbered contacts for benchmarks. Filled only on request (`seed --domain-contacts N`);
once filled, every set_user fills it again."""
from . import contact_items, store

EXTRA_KEY = "domain_contacts_extra"

FIXTURES = [
    dict(display_name="Billing Account", address="billing@localhost", body="ACCOUNT"),
    dict(display_name="Service Account", address="service@localhost", body="account"),
    dict(display_name="Announcements", address="announce@localhost", body="mailling LIST"),
    dict(display_name="Shared Archive", address="archive@localhost", body="Public FOLDER"),
    dict(display_name="Reception", address="reception@localhost", body=None),
    dict(display_name="All Staff", address="staff@localhost", message_class="IPM.DistList", body="Staff list"),
]


def _contacts(db, extra):
    users = db.execute("SELECT name, display_name, address, aliases FROM users WHERE name NOT LIKE '#%' "
                       "ORDER BY id").fetchall()
    out = []
    for u in users:
        address = u["address"] or "%s@localhost" % u["name"]
        aliases = u["aliases"].split()
        out.append(dict(display_name=u["display_name"] or u["name"], address=address, aliases=aliases,
                        body=None))
    out.extend(FIXTURES)
    out.extend(dict(display_name="Contact %05d" % k, address="contact%05d@localhost" % k, body="Person")
               for k in range(extra))
    return out


def fill(db_store, db, extra=0):
    """Empties the folder and fills it again; the number of contacts."""
    owner, fid = db_store.public_owner(db), store.DOMAIN_CONTACTS
    db.execute("DELETE FROM messages WHERE owner = ? AND folder = ?", (owner, fid))
    contacts = _contacts(db, extra)
    for fields in contacts:
        contact_items.add_contact(db_store, db, owner, fid, **fields)
    db.execute("INSERT OR REPLACE INTO meta VALUES (?, ?)", (EXTRA_KEY, str(extra)))
    return len(contacts)


def refill(db_store, db):
    """Fills the folder again with the same extras when it was filled before (after set_user)."""
    extra = db_store.meta(db, EXTRA_KEY)
    if extra is not None:
        fill(db_store, db, int(extra))
