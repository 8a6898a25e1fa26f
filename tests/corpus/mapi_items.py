"""Descriptions of MAPI items for the tests of the MIME convertor, made from a seed.

Other tests import it and extend it: `items(seed, count)` gives a list of dicts, one item each;
`describe(item)` writes one as the lines below. Run as a script, its standard input holds one
request, "items SEED COUNT" (mail items) or "calendar SEED COUNT" (calendar items, below), and it
prints the items:

    item NAME                   the item's name (plain ASCII)
    class TEXT-HEX              PR_MESSAGE_CLASS
    subject TEXT-HEX            PR_SUBJECT (absent: none)
    body TEXT-HEX               PR_BODY
    html TEXT-HEX               PR_HTML (UTF-8 bytes)
    representing NAME-HEX ADDRESS-HEX    PR_SENT_REPRESENTING_* (SMTP)
    sender NAME-HEX ADDRESS-HEX          PR_SENDER_* (SMTP)
    recipient TYPE KIND NAME-HEX ADDRESS-HEX   TYPE 1 To, 2 Cc, 3 Bcc; KIND SMTP or EX (an EX
                                         row's SMTP address is ADDRESS, its own address an X.500
                                         text)
    replyto NAME-HEX ADDRESS-HEX         a one-off entry of PR_REPLY_RECIPIENT_ENTRIES
    transport TEXT-HEX          PR_TRANSPORT_MESSAGE_HEADERS
    messageid TEXT-HEX          PR_INTERNET_MESSAGE_ID
    inreplyto TEXT-HEX          PR_IN_REPLY_TO_ID
    submit SECONDS              PR_CLIENT_SUBMIT_TIME, seconds since 1970
    importance N | sensitivity N | priority N
    counter N                   the boundary counter the conversion starts from
    nesting N                   the item is attached to itself N levels deep (message/rfc822)
    end

Texts are UTF-8 in lower-case hexadecimal ("-" for the empty text). Names hold scripts of
several kinds, quotes, backslashes and line breaks; addresses are plain ASCII.
"""

import random
import sys

SCRIPTS = [
    "Grüße", "Ünal", "Ελένη", "Дмитрий", "日本語", "中文名", "한국어", "עברית", "العربية", "हिन्दी",
    "emoji 😀", "Zoë", "O'Brien", "\"Quoted\"", "back\\slash", "line\r\nbreak", "tab\there", "plain",
    "Smith, John", "(comment)", "=?utf-8?q?not=20a=20word?=", "a <b>", "x@y",
]

CLASSES = ["IPM.Note", "IPM.Note", "IPM.Note", "IPM.StickyNote", "IPM.Note.SMIME",
           "IPM.Note.SMIME.MultipartSigned", "REPORT.IPM.Note.IPNRN"]


def _hex(text):
    if text is None or text == "":
        return "-"
    if isinstance(text, bytes):
        return text.hex()
    return text.encode("utf-8").hex()


def _name(rng):
    parts = rng.sample(SCRIPTS, rng.randint(1, 3))
    return " ".join(parts)


def _address(rng, k):
    local = rng.choice(["a", "bob", "carol.d", "x_y", "first+tag", "o'hara"])
    return "%s%d@%s" % (local, k, rng.choice(["example.org", "mail.example.test", "sub-domain.example"]))


def items(seed, count):
    rng = random.Random(seed)
    out = []
    for n in range(count):
        item = {"name": "item%d" % n, "class": rng.choice(CLASSES)}
        if rng.random() < 0.9:
            item["subject"] = _name(rng) + " " + str(n)
        item["body"] = "Body of %d\r\n%s\r\n" % (n, _name(rng).replace("\r\n", " "))
        if rng.random() < 0.4:
            item["html"] = "<p>%d</p>" % n
        if rng.random() < 0.8:
            item["representing"] = (_name(rng), _address(rng, 900 + n))
        if rng.random() < 0.5:
            item["sender"] = (_name(rng), _address(rng, 800 + n))
        # The second item always has 2,000 recipients, EX ones among them.
        big = n == 1 or rng.random() < 0.03
        howmany = 2000 if n == 1 else rng.randint(1500, 2000) if big else rng.randint(0, 12)
        recipients = []
        for k in range(howmany):
            kind = "EX" if rng.random() < 0.2 else "SMTP"
            name = _name(rng) if rng.random() < 0.7 else ""
            recipients.append((rng.choice([1, 1, 1, 2, 3]), kind, name, _address(rng, k)))
        item["recipients"] = recipients
        item["replyto"] = [(_name(rng), _address(rng, 700 + k)) for k in range(rng.randint(0, 3))]
        if rng.random() < 0.3:
            item["transport"] = ("Received: from relay%d.example.org\r\n\tby mx.example.org\r\n"
                                 "Subject: stored subject\r\nX-Spam-Score: %d\r\nContent-Type: text/html\r\n"
                                 "X-Original-To: o%d@example.org\r\n" % (n, n, n))
        if rng.random() < 0.7:
            item["messageid"] = "<%d.%d@example.org>" % (seed, n)
        if rng.random() < 0.3:
            item["inreplyto"] = "<parent.%d@example.org>" % n
        item["submit"] = 1700000000 + rng.randint(0, 100000000)
        for key, values in (("importance", [0, 1, 2]), ("sensitivity", [0, 1, 2, 3]), ("priority", [-1, 0, 1])):
            if rng.random() < 0.6:
                item[key] = rng.choice(values)
        item["counter"] = rng.choice([0, 1, 5000, 9998, 9999])
        item["nesting"] = 12 if rng.random() < 0.08 else rng.choice([0, 0, 0, 1, 2])
        if n == 0:
            # Twelve levels of attached messages whose boundaries' counter passes 9999.
            item["class"] = "IPM.Note"
            item["counter"] = 9999
            item["nesting"] = 12
        out.append(item)
    return out


def describe(item):
    lines = ["item " + item["name"], "class " + _hex(item["class"])]
    for key in ("subject", "body", "html", "transport", "messageid", "inreplyto"):
        if key in item:
            lines.append("%s %s" % (key, _hex(item[key])))
    for key in ("representing", "sender"):
        if key in item:
            lines.append("%s %s %s" % (key, _hex(item[key][0]), _hex(item[key][1])))
    for rtype, kind, name, address in item["recipients"]:
        lines.append("recipient %d %s %s %s" % (rtype, kind, _hex(name), _hex(address)))
    for name, address in item["replyto"]:
        lines.append("replyto %s %s" % (_hex(name), _hex(address)))
    for key in ("submit", "importance", "sensitivity", "priority", "counter", "nesting"):
        if key in item:
            lines.append("%s %d" % (key, item[key]))
    lines.append("end")
    return lines


# ---- Calendar items ------------------------------------------------------------------------
#
# "calendar SEED COUNT" prints appointments, meeting messages and tasks as these lines (times are
# UTC seconds since 1970, local days and times the recurrence blob's minutes since 1601):
#
#     item NAME
#     kind event|task            exported as a VEVENT or a VTODO
#     class TEXT-HEX             PR_MESSAGE_CLASS
#     subject TEXT-HEX | location TEXT-HEX
#     zone NAME-HEX BIAS DAYLIGHT-BIAS SM SW SN SH DM DW DN DH
#                                the item's zone: biases in minutes, then the standard and the
#                                daylight change as month, weekday, week (5 the last) and hour
#                                (all 0 without daylight time)
#     start SECONDS | end SECONDS    the appointment's ends, or the task's start and due
#     proposed SECONDS SECONDS   a counter proposal's start and end
#     showas N | sequence N | reminder MINUTES | response N
#     uid TEXT-HEX               the meeting's identifier (clean and global)
#     attendee TYPE TRACK FLAGS NAME-HEX ADDRESS-HEX   a recipient row (FLAGS 3: the organizer)
#     pattern FREQUENCY TYPE PERIOD SPECIFIC0 SPECIFIC1 END-TYPE COUNT END-DATE FIRST-DOW
#             FIRST-DATE-TIME START-DATE START-OFFSET END-OFFSET     the recurrence blob's fields
#                                (a task's pattern stands alone: no deleted or changed ones, no
#                                expected occurrences)
#     deleted MINUTES            a deleted occurrence's day (changed ones' original days among them)
#     changed ORIGINAL START END SUBJECT-HEX LOCATION-HEX BUSY   a changed occurrence: its
#                                original start, its new local start and end; SUBJECT and
#                                LOCATION "-" keep the series', BUSY -1 its busy status
#     expect START SUMMARY-HEX   each occurrence starting in 2020 to 2029 as the pattern's fields give it,
#                                ascending: deleted ones left out, changed ones at their new start
#                                (YYYYMMDDTHHMMSSZ, or YYYYMMDD for all-day series)
#     state N | history N | percent VALUE | completed SECONDS | taskuid HEX   a task's fields
#     end

import datetime

_EPOCH_1601 = datetime.date(1601, 1, 1)
_EPOCH_1970 = datetime.datetime(1970, 1, 1)
WINDOW = (datetime.date(2020, 1, 1), datetime.date(2030, 1, 1))
NO_END_DATE = 0x5AE980DF
RECUR = {"daily": 0x200A, "weekly": 0x200B, "monthly": 0x200C, "yearly": 0x200D}
END_BY_DATE, END_AFTER_COUNT, END_NEVER = 0x2021, 0x2022, 0x2023
_LEAP_MONTH_DAYS = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]

# Name, bias, daylight bias, standard change, daylight change.
ZONES = [
    ("W. Europe", -60, -60, (10, 0, 5, 3), (3, 0, 5, 2)),
    ("US Eastern", 300, -60, (11, 0, 1, 2), (3, 0, 2, 2)),
    ("AUS Eastern", -600, -60, (4, 0, 1, 3), (10, 0, 1, 2)),
    ("Tokyo", -540, 0, None, None),
    ("India", -330, 0, None, None),
    ("UTC", 0, 0, None, None),
]


def _minutes(day, hour=0, minute=0):
    return (day - _EPOCH_1601).days * 1440 + hour * 60 + minute


def _day_of(minutes):
    return _EPOCH_1601 + datetime.timedelta(days=minutes // 1440)


def _weekday(day):
    """0 Sunday to 6 Saturday."""
    return (day.weekday() + 1) % 7


def _nth_weekday(year, month, weekday, week):
    """The date of a zone change rule: the week-th weekday of the month, 5 the last."""
    first = datetime.date(year, month, 1)
    day = first + datetime.timedelta(days=(weekday - _weekday(first)) % 7)
    day += datetime.timedelta(days=7 * (week - 1))
    while day.month != month:
        day -= datetime.timedelta(days=7)
    return day


def _to_utc(local, zone):
    """A local wall time (away from the changes' hours) in UTC, by the zone's rules."""
    _, bias, daylight_bias, standard, daylight = zone
    offset = bias
    if standard is not None:
        begins = datetime.datetime.combine(_nth_weekday(local.year, daylight[0], daylight[1], daylight[2]),
                                           datetime.time(daylight[3]))
        ends = datetime.datetime.combine(_nth_weekday(local.year, standard[0], standard[1], standard[2]),
                                         datetime.time(standard[3]))
        summer = begins <= local < ends if begins < ends else (local >= begins or local < ends)
        if summer:
            offset += daylight_bias
    return local + datetime.timedelta(minutes=offset)


def _seconds(utc):
    return int((utc - _EPOCH_1970).total_seconds())


def _month_days(year, month):
    following = datetime.date(year + month // 12, month % 12 + 1, 1)
    return (following - datetime.date(year, month, 1)).days


def _nth_of_month(year, month, mask, week):
    days = [datetime.date(year, month, d) for d in range(1, _month_days(year, month) + 1)
            if mask & (1 << _weekday(datetime.date(year, month, d)))]
    return days[-1] if week == 5 else days[week - 1]


def _pattern_days(p):
    """The pattern's occurrence days from its start, unbounded, ascending."""
    start = p["start"]
    if p["kind"] == "daily":
        day = start
        while True:
            yield day
            day += datetime.timedelta(days=p["every"])
    elif p["kind"] in ("weekday", "weekly"):
        every = 1 if p["kind"] == "weekday" else p["every"]
        first_week = start - datetime.timedelta(days=(_weekday(start) - p["firstdow"]) % 7)
        day = start
        while True:
            week = (day - first_week).days // 7
            if week % every == 0 and p["mask"] & (1 << _weekday(day)):
                yield day
            day += datetime.timedelta(days=1)
    else:
        months = p["every"] * (12 if p["kind"].startswith("yearly") else 1)
        k = 0
        while True:
            index = start.year * 12 + start.month - 1 + k * months
            year, month = divmod(index, 12)
            month += 1
            if p["kind"] in ("monthly", "yearly"):
                # Day 29 to 31 falls on the last day of a shorter month.
                day = datetime.date(year, month, min(p["monthday"], _month_days(year, month)))
            else:
                day = _nth_of_month(year, month, p["mask"], p["week"])
            if day >= start:
                yield day
            k += 1


def _pattern_fields(p, count, end_day):
    """The blob's fields of the pattern (dates as local minutes)."""
    kind = p["kind"]
    start = p["start"]
    if kind == "daily":
        frequency, ptype, period = RECUR["daily"], 0, p["every"] * 1440
        specific = (0, 0)
        first = _minutes(start) % period
    elif kind in ("weekday", "weekly"):
        if kind == "weekday":
            frequency, ptype, period, specific = RECUR["daily"], 1, 1, (0x3E, 0)
        else:
            frequency, ptype, period, specific = RECUR["weekly"], 1, p["every"], (p["mask"], 0)
        # The first day of the start's week (by the week's first day) in minutes, modulo the
        # weeks of the period.
        week_start = start - datetime.timedelta(days=(_weekday(start) - p["firstdow"]) % 7)
        first = _minutes(week_start) % (period * 10080)
    else:
        yearly = kind.startswith("yearly")
        frequency = RECUR["yearly" if yearly else "monthly"]
        ptype = 2 if kind in ("monthly", "yearly") else 3
        period = p["every"] * (12 if yearly else 1)
        specific = (p["monthday"], 0) if ptype == 2 else (p["mask"], p["week"])
        month = start.month - 1 if yearly else ((start.year - 1601) * 12 + start.month - 1) % period
        first = sum(_LEAP_MONTH_DAYS[m % 12] for m in range(month)) * 1440
    end_type = p["end"]
    end_date = NO_END_DATE if end_type == END_NEVER else _minutes(end_day)
    return [frequency, ptype, period, specific[0], specific[1], end_type, count, end_date,
            p["firstdow"], first, _minutes(start)]


def _series(rng, n):
    """The n-th series: a pattern of each kind with each end in turn, its start chosen as its
    first occurrence."""
    kind = ["daily", "weekday", "weekly", "monthly", "monthnth", "yearly", "yearlynth"][n % 7]
    year = rng.choice([2024, 2025, 2026])
    month = rng.randint(1, 12)
    p = {"kind": kind, "every": 1, "firstdow": rng.choice([0, 0, 1, 6]), "mask": 0}
    anchor = datetime.date(year, month, rng.randint(1, 28))
    if kind == "daily":
        p["every"] = rng.choice([1, 2, 3, 7])
    elif kind == "weekday":
        p["mask"] = 0x3E
        while _weekday(anchor) in (0, 6):
            anchor += datetime.timedelta(days=1)
    elif kind == "weekly":
        p["every"] = rng.choice([1, 1, 2, 3])
        p["mask"] = rng.choice([0x08, 0x14, 0x2A, 0x41, 0x3E, 0x7F, 0x22])
        while not p["mask"] & (1 << _weekday(anchor)):
            anchor += datetime.timedelta(days=1)
    elif kind in ("monthly", "yearly"):
        p["every"] = rng.choice([1, 2, 3]) if kind == "yearly" else rng.choice([1, 1, 2, 6])
        # Every other one on a day some months lack (29 February among the yearly ones).
        p["monthday"] = anchor.day if n // 7 % 2 == 0 else rng.choice([29, 30, 31])
        if kind == "yearly" and p["monthday"] > 28:
            month = 2 if p["monthday"] == 29 else rng.choice([2, 4, 6, 9, 11])
        anchor = datetime.date(year, month, min(p["monthday"], _month_days(year, month)))
    else:
        p["every"] = rng.choice([1, 2]) if kind == "yearlynth" else rng.choice([1, 1, 3])
        p["mask"] = rng.choice([0x01, 0x02, 0x04, 0x10, 0x20, 0x3E, 0x41, 0x7F])
        p["week"] = rng.choice([1, 2, 3, 4, 5, 5])
        anchor = _nth_of_month(year, month, p["mask"], p["week"])
    p["start"] = anchor
    p["end"] = [END_BY_DATE, END_AFTER_COUNT, END_NEVER][n // 7 % 3]
    return p


def _add_series(rng, n, item, zone, all_day, hour, minutes_long):
    p = _series(rng, n)
    days = []
    for day in _pattern_days(p):
        if day >= WINDOW[1] + datetime.timedelta(days=2):
            break
        days.append(day)
    if p["end"] == END_AFTER_COUNT:
        days = days[:rng.choice([1, 2, 5, 10, 25])]
        count, end_day = len(days), days[-1]
    elif p["end"] == END_BY_DATE:
        # The end on an occurrence's day (it is the last), or a few days after one.
        last = rng.randint(0, min(len(days), 30) - 1)
        end_day = days[last] + datetime.timedelta(days=rng.choice([0, 0, 1, 3]))
        days = [d for d in days if d <= end_day]
        count = len(days)
    else:
        count, end_day = 10, None
    start_offset = 0 if all_day else hour * 60
    end_offset = start_offset + minutes_long
    item["pattern"] = _pattern_fields(p, count, end_day) + [start_offset, end_offset]
    item["rule"] = p["kind"]
    # Deleted and changed occurrences among the first ones.
    chosen = rng.sample(range(min(len(days), 12)), min(len(days), 12, rng.randint(0, 4)))
    deleted = sorted(days[k] for k in chosen[: len(chosen) // 2 + len(chosen) % 2])
    changed_days = sorted(days[k] for k in chosen[len(chosen) // 2 + len(chosen) % 2:])
    changes = []
    for day in changed_days:
        shift = rng.choice([0, 1, -1, 2])
        new_day = day + datetime.timedelta(days=shift)
        if all_day:
            new_start = _minutes(new_day)
            new_end = new_start + 1440 * rng.choice([1, 1, 2])
        else:
            new_hour = rng.choice([hour, 7, 12, 16, 20])
            new_start = _minutes(new_day, new_hour, rng.choice([0, 15, 30]))
            new_end = new_start + rng.choice([30, 60, 90])
        subject = rng.choice([None, "Moved " + _name(rng).replace("\r\n", " ")])
        location = rng.choice([None, None, _name(rng)])
        busy = rng.choice([-1, -1, 0, 1, 2, 3])
        changes.append((_minutes(day) + start_offset, new_start, new_end, subject, location, busy))
    item["deleted"] = [_minutes(d) for d in sorted(deleted + changed_days)]
    item["changed"] = changes
    # The occurrences the fields give.
    expect = []

    def shown(minutes):
        if all_day:
            return _day_of(minutes).strftime("%Y%m%d")
        local = datetime.datetime.combine(_day_of(minutes), datetime.time()) + \
            datetime.timedelta(minutes=minutes % 1440)
        return _to_utc(local, zone).strftime("%Y%m%dT%H%M%SZ")

    for day in days:
        if day not in deleted and day not in changed_days:
            expect.append((shown(_minutes(day) + start_offset), item["subject"]))
    for _, new_start, _, subject, _, _ in changes:
        expect.append((shown(new_start), subject if subject is not None else item["subject"]))
    # The window holds the starts of its days (UTC days for timed series).
    first, last = WINDOW[0].strftime("%Y%m%d"), WINDOW[1].strftime("%Y%m%d")
    item["expect"] = sorted(e for e in expect if first <= e[0][:8] < last)


def _calendar_person(rng, k):
    name = _name(rng) if rng.random() < 0.8 else ""
    return name, _address(rng, k)


def calendar_items(seed, count):
    rng = random.Random(seed)
    out = []
    series = task_series = 0
    for n in range(count):
        item = {"name": "calendar%d" % n, "kind": "event"}
        role = ["appointment", "appointment", "request", "request", "reply", "cancel", "counter",
                "task", "appointment", "request"][n % 10]
        zone = ZONES[n % len(ZONES)]
        item["zone"] = zone
        item["subject"] = _name(rng) + " " + str(n)
        if rng.random() < 0.5:
            item["location"] = _name(rng)
        if role == "task":
            item["kind"] = "task"
            item["class"] = rng.choice(["IPM.Task", "IPM.TaskRequest"])
            item["state"] = 3 if n % 20 == 7 else rng.choice([1, 2, 3, 4])
            item["history"] = rng.choice([0, 1, 2, 3, 4, 5])
            item["percent"] = rng.choice([0.0, 0.29, 0.5, 0.755, 1.0])
            day = datetime.date(rng.choice([2024, 2025]), rng.randint(1, 12), rng.randint(1, 28))
            if n % 20 == 17:
                # A recurring task: its pattern alone, from its first occurrence.
                _add_series(rng, task_series, item, zone, False, 9, 60)
                task_series += 1
                item["deleted"], item["changed"], item["expect"] = [], [], []
                day = _day_of(item["pattern"][10])
            item["start"] = _seconds(_to_utc(datetime.datetime.combine(day, datetime.time(9)), zone))
            item["end"] = _seconds(_to_utc(datetime.datetime.combine(day + datetime.timedelta(days=3),
                                                                     datetime.time()), zone))
            if item["history"] == 5 or rng.random() < 0.3:
                item["completed"] = item["start"] + 86400
            item["taskuid"] = bytes(rng.randrange(256) for _ in range(rng.choice([4, 16, 40])))
            item["attendees"] = [(1, rng.choice([0, 3]), 1) + _calendar_person(rng, k)
                                 for k in range(rng.randint(1, 2))]
            out.append(item)
            continue
        item["class"] = {"appointment": "IPM.Appointment", "request": "IPM.Schedule.Meeting.Request",
                         "cancel": "IPM.Schedule.Meeting.Canceled", "counter": "IPM.Schedule.Meeting.Resp.Tent",
                         "reply": rng.choice(["IPM.Schedule.Meeting.Resp.Pos", "IPM.Schedule.Meeting.Resp.Tent",
                                              "IPM.Schedule.Meeting.Resp.Neg"])}[role]
        all_day = rng.random() < 0.3
        day = datetime.date(rng.choice([2024, 2025, 2026]), rng.randint(1, 12), rng.randint(1, 28))
        # Some past midnight; all-day ones of one or two days.
        hour = rng.choice([7, 8, 9, 12, 13, 17, 20, 22, 23])
        minutes_long = 1440 * rng.choice([1, 1, 2]) if all_day else rng.choice([30, 60, 90, 240])
        recurring = role in ("appointment", "request", "cancel") and rng.random() < 0.75
        if recurring:
            _add_series(rng, series, item, zone, all_day, hour, minutes_long)
            series += 1
            day = _day_of(item["pattern"][10])
        if all_day:
            first = datetime.datetime.combine(day, datetime.time())
            last = first + (datetime.timedelta(minutes=minutes_long) if recurring
                            else datetime.timedelta(days=rng.choice([1, 1, 2, 31])))
        else:
            first = datetime.datetime.combine(day, datetime.time(hour))
            last = first + datetime.timedelta(minutes=minutes_long)
        item["start"] = _seconds(_to_utc(first, zone))
        item["end"] = _seconds(_to_utc(last, zone))
        if role == "counter":
            moved = first + datetime.timedelta(days=1, hours=2 if not all_day else 0)
            item["proposed"] = (_seconds(_to_utc(moved, zone)),
                                _seconds(_to_utc(moved + (last - first), zone)))
        if rng.random() < 0.7:
            item["showas"] = rng.choice([0, 1, 2, 3, 4])
        if rng.random() < 0.5:
            item["sequence"] = rng.randint(0, 9)
        if rng.random() < 0.5:
            item["reminder"] = rng.choice([5, 15, 60, 1440])
        if role == "reply" or role == "counter":
            item["response"] = {"IPM.Schedule.Meeting.Resp.Pos": 3, "IPM.Schedule.Meeting.Resp.Tent": 2,
                                "IPM.Schedule.Meeting.Resp.Neg": 4}[item["class"]]
        if role != "appointment":
            item["uid"] = "%d-%d@calendar.example.org" % (seed, n)
            organizer = _calendar_person(rng, 500 + n)
            attendees = [(1, 0, 3) + organizer]
            for k in range(rng.randint(1, 5)):
                attendees.append((rng.choice([1, 1, 2, 3]), rng.choice([0, 2, 3, 4, 5]), 1) +
                                 _calendar_person(rng, k))
            item["attendees"] = attendees
        out.append(item)
    return out


def describe_calendar(item):
    lines = ["item " + item["name"], "kind " + item["kind"], "class " + _hex(item["class"]),
             "subject " + _hex(item["subject"])]
    if "location" in item:
        lines.append("location " + _hex(item["location"]))
    name, bias, daylight_bias, standard, daylight = item["zone"]
    changes = " ".join("%d %d %d %d" % (rule if rule else (0, 0, 0, 0)) for rule in (standard, daylight))
    lines.append("zone %s %d %d %s" % (_hex(name), bias, daylight_bias, changes))
    for key in ("start", "end", "showas", "sequence", "reminder", "response", "state", "history", "completed"):
        if key in item:
            lines.append("%s %d" % (key, item[key]))
    if "percent" in item:
        lines.append("percent %r" % item["percent"])
    if "taskuid" in item:
        lines.append("taskuid " + item["taskuid"].hex())
    if "proposed" in item:
        lines.append("proposed %d %d" % item["proposed"])
    if "uid" in item:
        lines.append("uid " + _hex(item["uid"]))
    for rtype, track, flags, name, address in item.get("attendees", []):
        lines.append("attendee %d %d %d %s %s" % (rtype, track, flags, _hex(name), _hex(address)))
    if "pattern" in item:
        lines.append("pattern " + " ".join(str(v) for v in item["pattern"]))
        lines.extend("deleted %d" % d for d in item["deleted"])
        for original, start, end, subject, location, busy in item["changed"]:
            lines.append("changed %d %d %d %s %s %d" % (original, start, end, _hex(subject), _hex(location), busy))
        # A line break of a calendar text is one LF (written "\\n").
        lines.extend("expect %s %s" % (when, _hex(summary.replace("\r\n", "\n")))
                     for when, summary in item["expect"])
    lines.append("end")
    return lines


def main():
    request = sys.stdin.readline().split()
    if len(request) != 3 or request[0] not in ("items", "calendar"):
        print("usage: items SEED COUNT | calendar SEED COUNT", file=sys.stderr)
        return 2
    made = items if request[0] == "items" else calendar_items
    write = describe if request[0] == "items" else describe_calendar
    for item in made(int(request[1]), int(request[2])):
        for line in write(item):
            print(line)
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
