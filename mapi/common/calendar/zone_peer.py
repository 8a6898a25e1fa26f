"""Zone answers for the calendar mapper's tests, one line per request line.

  offset ZONE SECONDS...   the UTC offsets in minutes of Python's zoneinfo at those Unix times
  ical NAME                a VCALENDAR written by python3-icalendar: two zones (a second one first,
                           as other clients send several), NAME's with its history as sub-components
                           in the order given (oldest first), and a journal entry whose start names
                           NAME's zone; CR LF replaced by "|"
"""
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

from icalendar import Calendar, Journal, Timezone, TimezoneDaylight, TimezoneStandard

# Rules of a zone's history: (kind, start, offset from, offset to, rule).
HISTORIES = {
    "US-Eastern": [
        ("DAYLIGHT", datetime(1987, 4, 5, 2), -5, -4,
         {"FREQ": "YEARLY", "BYMONTH": 4, "BYDAY": "1SU", "UNTIL": datetime(2006, 4, 2, 7, tzinfo=timezone.utc)}),
        ("STANDARD", datetime(1967, 10, 29, 2), -4, -5,
         {"FREQ": "YEARLY", "BYMONTH": 10, "BYDAY": "-1SU", "UNTIL": datetime(2006, 10, 29, 6, tzinfo=timezone.utc)}),
        ("DAYLIGHT", datetime(2007, 3, 11, 2), -5, -4, {"FREQ": "YEARLY", "BYMONTH": 3, "BYDAY": "2SU"}),
        ("STANDARD", datetime(2007, 11, 4, 2), -4, -5, {"FREQ": "YEARLY", "BYMONTH": 11, "BYDAY": "1SU"}),
    ],
    "Sydney": [
        ("STANDARD", datetime(2008, 4, 6, 3), 11, 10, {"FREQ": "YEARLY", "BYMONTH": 4, "BYDAY": "1SU"}),
        ("DAYLIGHT", datetime(2008, 10, 5, 2), 10, 11, {"FREQ": "YEARLY", "BYMONTH": 10, "BYDAY": "1SU"}),
    ],
    "Kolkata": [
        ("STANDARD", datetime(1945, 10, 15, 0), 6.5, 5.5, None),
    ],
}


def offset(hours):
    from datetime import timedelta
    return timedelta(minutes=round(hours * 60))


def ical(name):
    calendar = Calendar()
    calendar.add("prodid", "-//zone peer//EN")
    calendar.add("version", "2.0")
    other = Timezone()
    other.add("tzid", "Other/Zone")
    part = TimezoneStandard()
    part.add("dtstart", datetime(1970, 1, 1))
    part.add("tzoffsetfrom", offset(3))
    part.add("tzoffsetto", offset(3))
    other.add_component(part)
    calendar.add_component(other)
    zone = Timezone()
    zone.add("tzid", name)
    for kind, start, before, after, rule in HISTORIES[name]:
        part = TimezoneDaylight() if kind == "DAYLIGHT" else TimezoneStandard()
        part.add("dtstart", start)
        part.add("tzoffsetfrom", offset(before))
        part.add("tzoffsetto", offset(after))
        if rule is not None:
            part.add("rrule", rule)
        zone.add_component(part)
    calendar.add_component(zone)
    journal = Journal()
    journal.add("summary", "peer")
    journal.add("dtstamp", datetime(2024, 1, 1, tzinfo=timezone.utc))
    # The start's TZID is set by hand: icalendar 4 takes TZIDs from pytz zones only.
    journal.add("dtstart", datetime(2000, 1, 1, 12), parameters={"TZID": name})
    calendar.add_component(journal)
    return calendar.to_ical().decode().replace("\r\n", "|")


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "offset":
        zone = ZoneInfo(words[1])
        answers = []
        for seconds in words[2:]:
            moment = datetime.fromtimestamp(int(seconds), tz=timezone.utc)
            answers.append(str(int(moment.astimezone(zone).utcoffset().total_seconds() // 60)))
        print(" ".join(answers), flush=True)
    elif words[0] == "ical":
        print(ical(words[1]), flush=True)
    else:
        print("error", flush=True)
