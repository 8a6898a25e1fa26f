#!/usr/bin/python3
"""Peer of the recurrence mapping tests: python3-dateutil's rrulestr reads a rule and its deleted
occurrences, and python3-recurring-ical-events a whole exported series, independent of our rule
expansion.

One request per input line, one answer line per request:
    DTSTART RULE N EXDATES -> the first N occurrences of RULE (an RRULE value) from DTSTART
                              (YYYYMMDDTHHMMSSZ), without those listed in EXDATES ("-" for none,
                              else YYYYMMDDTHHMMSSZ values separated by ","), as YYYYMMDDTHHMMSS
                              separated by ","; "!" followed by the error when dateutil refuses
    SERIES HEX             -> the occurrences of the calendar text (hex) from 1990 to 2100 as
                              "START|SUMMARY" separated by ",", ascending: START is
                              YYYYMMDDTHHMMSSZ in UTC, or YYYYMMDD for a date
"""
import binascii
import datetime
import itertools
import sys

from dateutil.rrule import rrulestr


def series(text):
    import icalendar
    import recurring_ical_events

    calendar = icalendar.Calendar.from_ical(text)
    found = []
    for event in recurring_ical_events.of(calendar).between((1990, 1, 1), (2100, 1, 1)):
        start = event["DTSTART"].dt
        if isinstance(start, datetime.datetime):
            key = start.astimezone(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        else:
            key = start.strftime("%Y%m%d")
        found.append(key + "|" + str(event.get("SUMMARY", "")))
    return ",".join(sorted(found))


for line in sys.stdin:
    fields = line.split()
    if len(fields) == 2 and fields[0] == "SERIES":
        try:
            print(series(binascii.unhexlify(fields[1])))
        except Exception as error:  # any refusal of the peer is the answer
            print("!" + str(error).replace("\n", " "))
        sys.stdout.flush()
        continue
    if len(fields) != 4:
        print("!bad request")
        sys.stdout.flush()
        continue
    start, rule, count, exdates = fields
    text = "DTSTART:%s\nRRULE:%s" % (start, rule)
    if exdates != "-":
        text += "\nEXDATE:%s" % exdates
    try:
        occurrences = rrulestr(text, forceset=True)
        first = itertools.islice(occurrences, int(count))
        print(",".join(when.strftime("%Y%m%dT%H%M%S") for when in first))
    except (ValueError, TypeError) as error:
        print("!" + str(error).replace("\n", " "))
    sys.stdout.flush()
