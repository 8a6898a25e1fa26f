#!/usr/bin/python3
"""Peer of the import tests: calendars of another client written by python3-icalendar, each with
what python3-icalendar reads back from its own text.

Input: "OTHER" for calendars of another client written here, "SEEDED" for the text/calendar parts
of the mailbox test server's seeded typed folders (tests/server/mailbox_peer/seed_more.py, seed 1,
the parts as the store keeps them). Output: one line per calendar,
    NAME <tab> HEX <tab> KEY=VALUE|KEY=VALUE...
HEX is the calendar text; the pairs are the peer's reading of the item the import takes (the first
VEVENT, else VTODO, without RECURRENCE-ID): METHOD, SUMMARY, LOCATION, TRANSP, BUSY (the
X-MICROSOFT-CDO-BUSYSTATUS), PERCENT, COMPLETED (YYYYMMDDTHHMMSSZ), PARTSTAT (of the last
ATTENDEE), SEQUENCE, CATEGORIES (joined by ","), KIND (VEVENT or VTODO), RRULE ("1" when there is
one), ALLDAY ("1" for a DATE start), STATUS, and START, END (DTEND, or DTSTART plus DURATION) and DUE
when they are UTC times (YYYYMMDDTHHMMSSZ). A value that is absent is left out.
"""
import binascii
import datetime
import os
import sys

import icalendar


def zone(name, standard, daylight):
    """A VTIMEZONE with one standard and one daylight rule: (offset hours, month, BYDAY)."""
    tz = icalendar.Timezone()
    tz.add("TZID", name)
    for kind, (fromh, toh, month, byday, hour) in (("STANDARD", standard), ("DAYLIGHT", daylight)):
        part = icalendar.TimezoneStandard() if kind == "STANDARD" else icalendar.TimezoneDaylight()
        part.add("DTSTART", datetime.datetime(1970, month, 1, hour, 0, 0))
        part.add("TZOFFSETFROM", datetime.timedelta(hours=fromh))
        part.add("TZOFFSETTO", datetime.timedelta(hours=toh))
        part.add("RRULE", {"FREQ": "YEARLY", "BYMONTH": month, "BYDAY": byday})
        tz.add_component(part)
    return tz


BERLIN = ("Europe/Berlin", (2, 1, 10, "-1SU", 3), (1, 2, 3, "-1SU", 2))
NEW_YORK = ("America/New_York", (-4, -5, 11, "1SU", 2), (-5, -4, 3, "2SU", 2))


def local(name, *fields):
    """A floating datetime written with TZID=name."""
    return datetime.datetime(*fields), {"TZID": name}


def calendar(method=None, zones=()):
    cal = icalendar.Calendar()
    cal.add("PRODID", "-//peer//python3-icalendar//EN")
    cal.add("VERSION", "2.0")
    if method:
        cal.add("METHOD", method)
    for each in zones:
        cal.add_component(zone(each[0], each[1], each[2]))
    return cal


def event(uid, summary, start, end, **extra):
    item = icalendar.Event()
    item.add("UID", uid)
    item.add("DTSTAMP", datetime.datetime(2024, 5, 1, 8, 0, 0, tzinfo=datetime.timezone.utc))
    item.add("SUMMARY", summary)
    for name, value in (("DTSTART", start), ("DTEND", end)):
        if isinstance(value, tuple):
            item.add(name, value[0], parameters=value[1])
        else:
            item.add(name, value)
    for name, value in extra.items():
        name = name.replace("_", "-").upper()
        if isinstance(value, list) and name != "CATEGORIES":
            for each in value:
                item.add(name, each)
        else:
            item.add(name, value)
    return item


def organizer_and(item, partstat):
    item.add("ORGANIZER", "mailto:ann@example.org", parameters={"CN": "Ann"})
    item.add("ATTENDEE", "mailto:bob@example.org", parameters={"CN": "Bob", "PARTSTAT": partstat})


def calendars():
    out = []

    # Two zones; a weekly series in the second with COUNT, EXDATE values of DATE-TIME, a changed
    # occurrence after the master; free time by TRANSP alone.
    cal = calendar("REQUEST", (BERLIN, NEW_YORK))
    master = event("peer-weekly", "Weekly sync", local("America/New_York", 2024, 3, 4, 9, 0),
                   local("America/New_York", 2024, 3, 4, 9, 30), location="Room 7", transp="TRANSPARENT",
                   rrule={"FREQ": "WEEKLY", "COUNT": 6}, sequence=2, categories=["Work", "Team"])
    master.add("EXDATE", [datetime.datetime(2024, 3, 11, 9, 0), datetime.datetime(2024, 3, 25, 9, 0)],
               parameters={"TZID": "America/New_York"})
    organizer_and(master, "NEEDS-ACTION")
    cal.add_component(master)
    moved = event("peer-weekly", "Weekly sync (moved)", local("America/New_York", 2024, 3, 19, 14, 0),
                  local("America/New_York", 2024, 3, 19, 14, 30))
    moved.add("RECURRENCE-ID", datetime.datetime(2024, 3, 18, 9, 0), parameters={"TZID": "America/New_York"})
    cal.add_component(moved)
    out.append(("zones-weekly", cal))

    # A date-only daily series until a date, EXDATE values of DATE, a changed occurrence before
    # the master.
    cal = calendar("PUBLISH")
    moved = event("peer-days", "Holiday (moved)", datetime.date(2024, 7, 4), datetime.date(2024, 7, 5))
    moved.add("RECURRENCE-ID", datetime.date(2024, 7, 3))
    cal.add_component(moved)
    master = event("peer-days", "Holiday", datetime.date(2024, 7, 1), datetime.date(2024, 7, 2),
                   rrule={"FREQ": "DAILY", "UNTIL": datetime.date(2024, 7, 8)},
                   x_microsoft_cdo_busystatus="OOF")
    # As python3-icalendar writes a list of dates: without VALUE=DATE.
    master.add("EXDATE", [datetime.date(2024, 7, 2), datetime.date(2024, 7, 6)])
    cal.add_component(master)
    out.append(("dates-daily", cal))

    # A monthly series in Berlin with UNTIL in UTC. (Not at the last occurrence itself: the peer's
    # expansion compares UNTIL with the start's standard-time offset in summer, and would drop
    # an occurrence at exactly UNTIL.)
    cal = calendar(None, (BERLIN,))
    cal.add_component(event("peer-monthly", "Review", local("Europe/Berlin", 2024, 1, 15, 10, 0),
                            local("Europe/Berlin", 2024, 1, 15, 11, 0),
                            rrule={"FREQ": "MONTHLY", "UNTIL": datetime.datetime(
                                2024, 6, 15, 12, 0, tzinfo=datetime.timezone.utc)}, transp="OPAQUE"))
    out.append(("berlin-monthly", cal))

    # Each meeting method on a single meeting.
    for method, partstat in (("REPLY", "ACCEPTED"), ("REPLY", "DECLINED"), ("REPLY", "TENTATIVE"),
                             ("CANCEL", "NEEDS-ACTION"), ("COUNTER", "TENTATIVE"), ("REFRESH", "NEEDS-ACTION"),
                             ("DECLINECOUNTER", "NEEDS-ACTION")):
        cal = calendar(method)
        item = event("peer-" + method.lower(), method.title() + " " + partstat.lower(),
                     datetime.datetime(2024, 5, 10, 8, 0, tzinfo=datetime.timezone.utc),
                     datetime.datetime(2024, 5, 10, 9, 0, tzinfo=datetime.timezone.utc))
        if method == "COUNTER":
            item.add("X-MS-OLK-ORIGINALSTART", "20240510T070000Z")
        organizer_and(item, partstat)
        cal.add_component(item)
        out.append(("method-%s-%s" % (method.lower(), partstat.lower()), cal))

    # To-dos: under way, and done.
    cal = calendar("PUBLISH")
    todo = icalendar.Todo()
    todo.add("UID", "peer-todo-1")
    todo.add("SUMMARY", "Draft")
    todo.add("DUE", datetime.datetime(2024, 6, 1, 12, 0, tzinfo=datetime.timezone.utc))
    todo.add("PERCENT-COMPLETE", 60)
    cal.add_component(todo)
    out.append(("todo-under-way", cal))
    cal = calendar(None)
    todo = icalendar.Todo()
    todo.add("UID", "peer-todo-2")
    todo.add("SUMMARY", "Sent")
    todo.add("COMPLETED", datetime.datetime(2024, 5, 20, 16, 30, tzinfo=datetime.timezone.utc))
    todo.add("PERCENT-COMPLETE", 100)
    todo.add("STATUS", "COMPLETED")
    cal.add_component(todo)
    out.append(("todo-done", cal))
    return out


def reading(text):
    """What python3-icalendar reads of the item the import takes."""
    cal = icalendar.Calendar.from_ical(text)
    pairs = []
    if "METHOD" in cal:
        pairs.append(("METHOD", str(cal["METHOD"])))
    items = [c for c in cal.walk() if c.name in ("VEVENT",)] or [c for c in cal.walk() if c.name == "VTODO"]
    master = next((c for c in items if "RECURRENCE-ID" not in c), items[0])
    pairs.append(("KIND", master.name))
    for name in ("SUMMARY", "LOCATION", "TRANSP", "X-MICROSOFT-CDO-BUSYSTATUS", "SEQUENCE", "PERCENT-COMPLETE"):
        if name in master:
            key = {"X-MICROSOFT-CDO-BUSYSTATUS": "BUSY", "PERCENT-COMPLETE": "PERCENT"}.get(name, name)
            pairs.append((key, str(master[name])))
    if "COMPLETED" in master:
        when = master["COMPLETED"].dt.astimezone(datetime.timezone.utc)
        pairs.append(("COMPLETED", when.strftime("%Y%m%dT%H%M%SZ")))
    attendees = master.get("ATTENDEE")
    if attendees is not None:
        last = attendees[-1] if isinstance(attendees, list) else attendees
        pairs.append(("PARTSTAT", str(last.params.get("PARTSTAT", ""))))
    if "CATEGORIES" in master:
        pairs.append(("CATEGORIES", ",".join(str(c) for c in master["CATEGORIES"].cats)))
    if "STATUS" in master:
        pairs.append(("STATUS", str(master["STATUS"])))
    utc = lambda when: when.strftime("%Y%m%dT%H%M%SZ")
    start = master.decoded("DTSTART") if "DTSTART" in master else None
    is_utc = lambda when: isinstance(when, datetime.datetime) and when.utcoffset() == datetime.timedelta(0)
    if is_utc(start):
        pairs.append(("START", utc(start)))
        if "DTEND" in master and is_utc(master.decoded("DTEND")):
            pairs.append(("END", utc(master.decoded("DTEND"))))
        elif "DURATION" in master:
            pairs.append(("END", utc(start + master.decoded("DURATION"))))
    if "DUE" in master and is_utc(master.decoded("DUE")):
        pairs.append(("DUE", utc(master.decoded("DUE"))))
    if "RRULE" in master:
        pairs.append(("RRULE", "1"))
    if "DTSTART" in master and not isinstance(master["DTSTART"].dt, datetime.datetime):
        pairs.append(("ALLDAY", "1"))
    return "|".join("%s=%s" % pair for pair in pairs)


def seeded():
    """The text/calendar parts of the seeded typed folders and shared calendar, by name."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "server"))
    from mailbox_peer import seed_more

    out = []
    for folder, items in sorted(seed_more.folder_items(1).items()) + [("Team", seed_more.shared_items(1))]:
        for name, message in items:
            for part in message.walk():
                if part.get_content_type() == "text/calendar":
                    out.append((folder + "-" + name, part.get_payload(decode=True)))
    return out


for request in sys.stdin.read().split():
    texts = [(name, cal.to_ical()) for name, cal in calendars()] if request == "OTHER" else seeded()
    for name, text in texts:
        print("%s\t%s\t%s" % (name, binascii.hexlify(text).decode(), reading(text)))
