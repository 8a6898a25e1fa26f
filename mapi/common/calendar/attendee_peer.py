"""People of an iCalendar text as python3-icalendar reads them, for the calendar mapper's tests.

  people HEX   the text (hexadecimal UTF-8); answers one line per ORGANIZER and ATTENDEE of its
               first VEVENT, in order: the property name and the address (without "mailto:"), CN,
               ROLE, PARTSTAT and RSVP, each field hexadecimal UTF-8 ("-" when absent), separated by
               blanks; then a line "end"
"""
import sys

from icalendar import Calendar


def field(text):
    if text is None:
        return "-"
    return str(text).encode("utf-8").hex() or "-"


def address(value):
    text = str(value)
    if text.lower().startswith("mailto:"):
        text = text[7:]
    return text


def people(text):
    calendar = Calendar.from_ical(text)
    lines = []
    for event in calendar.walk("VEVENT"):
        for name in ("ORGANIZER", "ATTENDEE"):
            values = event.get(name)
            if values is None:
                continue
            if not isinstance(values, list):
                values = [values]
            for value in values:
                params = getattr(value, "params", {})
                lines.append(" ".join([field(name), field(address(value))] +
                                      [field(params.get(key)) for key in ("CN", "ROLE", "PARTSTAT", "RSVP")]))
        break
    return lines


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "people" and len(words) == 2:
        for answer in people(bytes.fromhex(words[1]).decode("utf-8")):
            print(answer)
        print("end", flush=True)
    else:
        print("error", flush=True)
