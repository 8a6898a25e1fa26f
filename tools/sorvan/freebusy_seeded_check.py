#!/usr/bin/python3
"""The provider library's free/busy server as Python reads it, for sorvan_test.cpp: the periods it
serves for the people of the embedded server's mailbox equal dateutil's expansion of the events
that mailbox was seeded with (the extras of seed 1).

Standard input: one request a line, "WHO URL PATH": urllib fetches URL (the Read URL filled for
WHO@localhost), the body is saved to PATH (for libical to read), icalendar reads its periods and
the Date header is read as an HTTP date. The expected periods are those of the seeded events
inside the window the answer names (its DTSTART and DTEND), each end rounded to the nearest
minute as the server keeps them, free time left out. Prints "period WHO START END FBTYPE" for
each expected period, then "ok WHO" or "FAIL WHO: why".
"""
import datetime
import email.utils
import os
import sys
import urllib.request

import icalendar

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "server"))
from mailbox_peer import freebusy, seed_more  # noqa: E402
from test_mailbox_sharing import reference_blocks  # noqa: E402

SEED = 1
TYPES = {1: "BUSY-TENTATIVE", 2: "BUSY", 3: "BUSY-UNAVAILABLE"}


def seeded_texts(who):
    if who == "alice":
        items = [m for _, m in seed_more.folder_items(SEED)["Calendar"]]
    else:
        items = [m for _, m in seed_more.shared_items(SEED)]
    items += [m for _, m in seed_more.availability_items(SEED, who)]
    return [t for m in items for t in freebusy.mime_calendars(m.as_bytes())]


def nearest_minute(seconds):
    return (seconds + 30) // 60 * 60


def check(who, url, path):
    with urllib.request.urlopen(url, timeout=30) as reply:
        assert reply.status == 200, reply.status
        date = email.utils.parsedate_to_datetime(reply.getheader("Date"))
        assert date.utcoffset() == datetime.timedelta(0), reply.getheader("Date")
        body = reply.read()
    with open(path, "wb") as saved:
        saved.write(body)
    served = []
    window = None
    for component in icalendar.Calendar.from_ical(body).walk("VFREEBUSY"):
        window = (int(component.decoded("DTSTART").timestamp()), int(component.decoded("DTEND").timestamp()))
        values = component.get("FREEBUSY", [])
        for value in values if isinstance(values, list) else [values]:
            served.append((int(value.start.timestamp()), int(value.end.timestamp()),
                           str(value.params.get("FBTYPE", "BUSY"))))
    assert window is not None, body[:200]
    expected = sorted((nearest_minute(s), nearest_minute(e), TYPES[status])
                      for s, e, status in reference_blocks(seeded_texts(who), *window) if status in TYPES)
    for start, end, kind in expected:
        print("period", who, start, end, kind)
    assert len(expected) >= 3, expected
    assert sorted(served) == expected, (sorted(served), expected)


for line in sys.stdin:
    if not line.strip():
        continue
    who, url, path = line.split()
    try:
        check(who, url, path)
        print("ok", who)
    except Exception as error:  # noqa: BLE001 - reported to the test, which fails on it
        print("FAIL %s: %r" % (who, error))
    sys.stdout.flush()
