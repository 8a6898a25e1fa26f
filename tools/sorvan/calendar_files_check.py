#!/usr/bin/python3
"""What Python's readers make of the files `sorvan export` writes, for sorvan_test.cpp.

Standard input: one request a line, "ics PATH" (read by icalendar) or "vcf PATH" (read by vobject).
Prints one JSON object a request: for ics the events ({"summary", "start", "end", "tzid",
"recurrence_id", "rrule", "location", "attendees", "organizer"}, by order of the file), for vcf the
card's {"fn", "emails"}; {"error": TEXT} when the reader refuses the file.
"""
import json
import sys


def text(value):
    return None if value is None else str(value)


def rule_text(rule):
    """The rule without the parts that only state the defaults (INTERVAL=1, WKST=MO)."""
    if rule is None:
        return None
    parts = dict(rule)
    if [str(v) for v in parts.get("INTERVAL", [])] == ["1"]:
        del parts["INTERVAL"]
    if [str(v).upper() for v in parts.get("WKST", [])] == ["MO"]:
        del parts["WKST"]
    return ";".join("%s=%s" % (key, ",".join(str(v) for v in parts[key])) for key in sorted(parts))


def ics(path):
    import icalendar

    with open(path, "rb") as handle:
        calendar = icalendar.Calendar.from_ical(handle.read())
    events = []
    for event in calendar.walk("VEVENT"):
        start = event.get("dtstart")
        end = event.get("dtend")
        recurrence = event.get("recurrence-id")
        attendees = event.get("attendee") or []
        if not isinstance(attendees, list):
            attendees = [attendees]
        rule = event.get("rrule")
        events.append({
            "summary": text(event.get("summary")),
            "start": start.dt.strftime("%Y%m%dT%H%M%S") if start is not None else None,
            "end": end.dt.strftime("%Y%m%dT%H%M%S") if end is not None else None,
            "tzid": start.params.get("TZID") if start is not None else None,
            "recurrence_id": recurrence.dt.strftime("%Y%m%dT%H%M%S") if recurrence is not None else None,
            "rrule": rule_text(rule),
            "location": text(event.get("location")),
            "attendees": sorted(str(a).lower() for a in attendees),
            "organizer": text(event.get("organizer")).lower() if event.get("organizer") else None,
        })
    return {"events": events}


def vcf(path):
    import vobject

    with open(path, encoding="utf-8") as handle:
        card = vobject.readOne(handle.read())
    emails = [e.value for e in card.contents.get("email", [])]
    return {"fn": card.fn.value if hasattr(card, "fn") else None, "emails": emails}


def main():
    for line in sys.stdin:
        kind, _, path = line.strip().partition(" ")
        if not kind:
            continue
        try:
            result = ics(path) if kind == "ics" else vcf(path)
        except Exception as error:  # the reader's refusal is the answer
            result = {"error": "%s: %s" % (type(error).__name__, error)}
        print(json.dumps(result, sort_keys=True))


if __name__ == "__main__":
    main()
