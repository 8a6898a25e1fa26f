#!/usr/bin/python3
"""Peer of the recurrence mapping tests: python3-dateutil's rrulestr reads a rule and its deleted
occurrences, independent of our rule expansion.

One request per input line, one answer line per request:
    DTSTART RULE N EXDATES -> the first N occurrences of RULE (an RRULE value) from DTSTART
                              (YYYYMMDDTHHMMSSZ), without those listed in EXDATES ("-" for none,
                              else YYYYMMDDTHHMMSSZ values separated by ","), as YYYYMMDDTHHMMSS
                              separated by ","; "!" followed by the error when dateutil refuses
"""
import itertools
import sys

from dateutil.rrule import rrulestr

for line in sys.stdin:
    fields = line.split()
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
