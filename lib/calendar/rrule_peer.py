#!/usr/bin/python3
"""Peer of the recurrence rule tests: python3-dateutil's rrulestr, independent of our rules.

One request per input line, one answer line per request:
    DTSTART RULE N  -> the first N occurrences of RULE (an RRULE value) from DTSTART
                       (YYYYMMDDTHHMMSSZ) as YYYYMMDDTHHMMSS separated by ",", or "!" followed
                       by the error when dateutil refuses the rule
"""
import itertools
import sys

from dateutil.rrule import rrulestr

for line in sys.stdin:
    fields = line.split()
    if len(fields) != 3:
        print("!bad request")
        continue
    start, rule, count = fields
    try:
        occurrences = rrulestr("DTSTART:%s\nRRULE:%s" % (start, rule))
        first = itertools.islice(occurrences, int(count))
        print(",".join(when.strftime("%Y%m%dT%H%M%S") for when in first))
    except (ValueError, TypeError) as error:
        print("!" + str(error).replace("\n", " "))
    sys.stdout.flush()
