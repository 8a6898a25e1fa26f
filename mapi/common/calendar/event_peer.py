"""Calendar items as python3-icalendar reads them, for the calendar mapper's export tests.

  tree HEX   the text (hexadecimal UTF-8); answers one line per component boundary and property,
             each hexadecimal UTF-8: "BEGIN NAME", "PROP NAME;PARAM=value...:value" (parameters
             sorted, RRULE parts sorted, one line per EXDATE value) and "END NAME"; then "end"
  occurrences HEX FROM TO
             the occurrences of the text's series from FROM to TO (YYYYMMDD), two readers each:
             "dateutil" then "recurring" lines, each followed by one line per occurrence, ascending,
             "START SUMMARY-HEX" (START YYYYMMDDTHHMMSSZ in UTC, or YYYYMMDD for a date); then "end".
             dateutil's rrulestr expands the master's RRULE from its DTSTART with its EXDATEs
             applied, and each component with a RECURRENCE-ID stands for the occurrence it names
             (one of the rule's, else an error) at its own start; python3-recurring-ical-events
             reads the whole calendar. An error is one line "! TEXT" in place of a reader's
             occurrences.
"""
import datetime
import sys

from icalendar import Calendar


def text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8")
    return str(value)


def values_of(name, value):
    ical = text(value.to_ical())
    if name == "RRULE":
        # The defaults, which libical leaves out.
        parts = [p for p in ical.split(";") if p not in ("INTERVAL=1", "WKST=MO")]
        # BYDAY's weekdays sorted: libical lists them from the week's start.
        parts = ["BYDAY=" + ",".join(sorted(p[6:].split(","))) if p.startswith("BYDAY=") else p for p in parts]
        return [";".join(sorted(parts))]
    if name == "EXDATE":
        return ical.split(",")
    return [ical]


def tree(component, out):
    out.append("BEGIN " + component.name)
    for name, value in component.property_items(recursive=False, sorted=False):
        if name in ("BEGIN", "END"):
            continue
        values = value if isinstance(value, list) else [value]
        for each in values:
            params = getattr(each, "params", {})
            parameters = sorted("%s=%s" % (key.upper(), text(params[key])) for key in params)
            head = "PROP " + name + "".join(";" + p for p in parameters)
            for item in values_of(name, each):
                out.append(head + ":" + item)
    for child in component.subcomponents:
        tree(child, out)
    out.append("END " + component.name)


def shown(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            raise ValueError("floating time %s" % value)
        return value.astimezone(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    return value.strftime("%Y%m%d")


def wall(value, zone):
    """A value as naive wall time of the zone (dates stay dates)."""
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        return value.astimezone(zone).replace(tzinfo=None)
    return value


def placed(naive, zone):
    """A naive wall time of the zone as an aware time (pytz's zones want localize)."""
    if zone is None:
        return naive
    localize = getattr(zone, "localize", None)
    return localize(naive) if localize is not None else naive.replace(tzinfo=zone)


def dateutil_occurrences(calendar, first, last):
    from dateutil.rrule import rrulestr

    events = [c for c in calendar.walk("VEVENT")]
    master = [e for e in events if "RECURRENCE-ID" not in e][0]
    start = master["DTSTART"].dt
    zone = start.tzinfo if isinstance(start, datetime.datetime) else None
    # Expanded on the zone's wall clock, as RFC 5545 has a series keep its local time.
    naive_start = wall(start, zone)
    if not isinstance(naive_start, datetime.datetime):
        naive_start = datetime.datetime.combine(naive_start, datetime.time())
    rule = master["RRULE"].to_ical().decode("ascii")
    parts = []
    for part in rule.split(";"):
        if part.startswith("UNTIL="):
            until = master["RRULE"]["UNTIL"][0]
            if isinstance(until, datetime.datetime) and until.tzinfo is not None and zone is not None:
                part = "UNTIL=" + wall(until, zone).strftime("%Y%m%dT%H%M%S")
            elif isinstance(until, datetime.datetime):
                part = "UNTIL=" + until.replace(tzinfo=None).strftime("%Y%m%dT%H%M%S")
            else:
                part = "UNTIL=" + until.strftime("%Y%m%dT235959")
        parts.append(part)
    text = "DTSTART:%s\nRRULE:%s" % (naive_start.strftime("%Y%m%dT%H%M%S"), ";".join(parts))
    exdates = []
    for exdate in master.get("EXDATE", []) if isinstance(master.get("EXDATE"), list) else \
            ([master["EXDATE"]] if "EXDATE" in master else []):
        for each in exdate.dts:
            value = wall(each.dt, zone)
            if not isinstance(value, datetime.datetime):
                value = datetime.datetime.combine(value, naive_start.time())
            exdates.append(value.strftime("%Y%m%dT%H%M%S"))
    bare = rrulestr(text, forceset=True)
    if exdates:
        text += "\nEXDATE:" + ",".join(exdates)
    series = rrulestr(text, forceset=True)
    is_date = not isinstance(start, datetime.datetime)
    low = datetime.datetime.combine(first, datetime.time()) - datetime.timedelta(days=2)
    high = datetime.datetime.combine(last, datetime.time()) + datetime.timedelta(days=2)
    found = []
    summary = str(master.get("SUMMARY", ""))
    for when in series.between(low, high, inc=True):
        value = when.date() if is_date else placed(when, zone)
        found.append((value, summary))
    # Each changed occurrence replaces the one its RECURRENCE-ID names.
    for event in events:
        if "RECURRENCE-ID" not in event:
            continue
        named = event["RECURRENCE-ID"].dt
        key = shown(named)
        naive = wall(named, zone)
        if not isinstance(naive, datetime.datetime):
            naive = datetime.datetime.combine(naive, datetime.time())
        if bare.after(naive - datetime.timedelta(seconds=1)) != naive:
            raise ValueError("RECURRENCE-ID %s names no occurrence of the rule" % key)
        found = [f for f in found if shown(f[0]) != key]
        found.append((event["DTSTART"].dt, str(event.get("SUMMARY", ""))))
    return found


def recurring_occurrences(calendar, first, last):
    import recurring_ical_events

    # Its window is of local days: a little more, cut to UTC days by the caller.
    margin = datetime.timedelta(days=2)
    return [(event["DTSTART"].dt, str(event.get("SUMMARY", "")))
            for event in recurring_ical_events.of(calendar).between(first - margin, last + margin)]


def occurrences(text, first, last):
    calendar = Calendar.from_ical(text)
    for name, reader in (("dateutil", dateutil_occurrences), ("recurring", recurring_occurrences)):
        print(name)
        try:
            found = reader(calendar, first, last)
            lines = []
            for value, summary in found:
                day = value if not isinstance(value, datetime.datetime) else \
                    value.astimezone(datetime.timezone.utc).date()
                if first <= day < last:
                    lines.append(shown(value) + " " + (summary.encode("utf-8").hex() or "-"))
            for each in sorted(lines):
                print(each)
        except Exception as error:  # any refusal of the reader is the answer
            print("! " + str(error).replace("\n", " "))
    print("end", flush=True)


def day_of(text):
    return datetime.date(int(text[:4]), int(text[4:6]), int(text[6:8]))


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "tree" and len(words) == 2:
        out = []
        tree(Calendar.from_ical(bytes.fromhex(words[1]).decode("utf-8")), out)
        for each in out:
            print(each.encode("utf-8").hex())
        print("end", flush=True)
    elif words[0] == "occurrences" and len(words) == 4:
        occurrences(bytes.fromhex(words[1]).decode("utf-8"), day_of(words[2]), day_of(words[3]))
    else:
        print("error", flush=True)
