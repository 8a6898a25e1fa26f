"""The control port's requests for the address book's tests: {"op": "extras", "user": U, "seed": S}
adds seed_more.py's extras (its Contacts being the user's address book folder) to a running
server, {"op": "contacts", "user": U, "count": N} fills Contacts with N more contacts."""
from . import seed_more


def control_extras(server, request):
    try:
        made, added = seed_more.extras(server.store, str(request.get("user", "alice")), int(request.get("seed", 1)))
    except (ValueError, TypeError) as e:
        return {"ok": False, "error": str(e)}
    server.store.forget_message_lists()
    return {"ok": True, "folders": made, "messages": added}


def control_contacts(server, request):
    try:
        count = int(request.get("count", 0))
        if not 0 <= count <= 100000:
            raise ValueError("count from 0 to 100000")
        added = seed_more.contacts(server.store, str(request.get("user", "alice")), count)
    except (ValueError, TypeError) as e:
        return {"ok": False, "error": str(e)}
    server.store.forget_message_lists()
    return {"ok": True, "messages": added}


CONTROL_OPS = {"extras": control_extras, "contacts": control_contacts}
