"""A person's busy time from the events of their EVENTS folders (standard library only), for
VYNREADFBS.

Each VEVENT of each text/calendar part is expanded: DTEND or DURATION (an all-day event lasts its
days), DTSTART's TZID through zoneinfo (an unknown zone counts as UTC), the common parts of RRULE
(FREQ DAILY, WEEKLY, MONTHLY or YEARLY with INTERVAL, COUNT, UNTIL, BYDAY, BYMONTHDAY and BYMONTH),
EXDATE, and RECURRENCE-ID overriding its occurrence. The status comes from
X-MICROSOFT-CDO-BUSYSTATUS: TENTATIVE 1, BUSY 2 (also without it), OOF 3; FREE,
TRANSP:TRANSPARENT and STATUS:CANCELLED are not busy. A rule it cannot expand gives its first
occurrence, and a line in the log.
"""
import calendar as _calendar
import datetime
import email
import email.policy
import logging
import re
import zoneinfo

log = logging.getLogger("mailbox.freebusy")

UTC = datetime.timezone.utc
_DAYS = {"MO": 0, "TU": 1, "WE": 2, "TH": 3, "FR": 4, "SA": 5, "SU": 6}
_STATUS = {"TENTATIVE": 1, "BUSY": 2, "OOF": 3}
_DURATION = re.compile(r"^([+-])?P(?:(\d+)W)?(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?$")
_BYDAY = re.compile(r"^([+-]?\d{1,2})?(MO|TU|WE|TH|FR|SA|SU)$")
# Occurrences looked at per event at most, so that a hostile rule cannot hold the server.
MAX_STEPS = 20000


def _lines(text):
    """(name, {param: value}, value) of each unfolded content line."""
    text = re.sub(r"\r?\n[ \t]", "", text)
    for line in re.split(r"\r?\n", text):
        if ":" not in line:
            continue
        head, value = _split_value(line)
        parts = head.split(";")
        params = {}
        for part in parts[1:]:
            key, _, param = part.partition("=")
            params[key.upper()] = param.strip('"')
        yield parts[0].upper(), params, value


def _split_value(line):
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == ":" and not quoted:
            return line[:i], line[i + 1:]
    return line, ""


def _events(text):
    """The VEVENTs of a calendar text as lists of content lines (sub-components left out)."""
    events, current, depth = [], None, 0
    for name, params, value in _lines(text):
        if name == "BEGIN":
            if value.upper() == "VEVENT" and current is None:
                current, depth = [], 0
            elif current is not None:
                depth += 1
        elif name == "END":
            if current is not None and depth == 0 and value.upper() == "VEVENT":
                events.append(current)
                current = None
            elif current is not None:
                depth -= 1
        elif current is not None and depth == 0:
            current.append((name, params, value))
    return events


def _zone(params):
    tzid = params.get("TZID")
    if not tzid:
        return UTC
    try:
        return zoneinfo.ZoneInfo(tzid.strip("/"))
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
        log.info("free/busy: unknown TZID %r taken as UTC", tzid)
        return UTC


def _time(params, value):
    """(aware datetime, all-day) of a DATE or DATE-TIME value."""
    value = value.strip()
    if params.get("VALUE", "").upper() == "DATE" or re.fullmatch(r"\d{8}", value):
        day = datetime.datetime.strptime(value[:8], "%Y%m%d")
        return day.replace(tzinfo=UTC), True
    utc = value.endswith("Z")
    moment = datetime.datetime.strptime(value.rstrip("Z")[:15], "%Y%m%dT%H%M%S")
    return moment.replace(tzinfo=UTC if utc else _zone(params)), False


def _duration(value):
    match = _DURATION.match(value.strip())
    if not match:
        raise ValueError("bad duration " + value)
    sign, weeks, days, hours, minutes, seconds = match.groups()
    delta = datetime.timedelta(weeks=int(weeks or 0), days=int(days or 0), hours=int(hours or 0),
                               minutes=int(minutes or 0), seconds=int(seconds or 0))
    return -delta if sign == "-" else delta


def _add_months(moment, months):
    month = moment.month - 1 + months
    year = moment.year + month // 12
    return year, month % 12 + 1


def _month_days(year, month, rule, first):
    """The days of a month that MONTHLY or YEARLY picks."""
    last = _calendar.monthrange(year, month)[1]
    days = set()
    for text in rule.get("BYMONTHDAY", "").split(",") if rule.get("BYMONTHDAY") else []:
        number = int(text)
        day = number if number > 0 else last + 1 + number
        if 1 <= day <= last:
            days.add(day)
    for text in rule.get("BYDAY", "").split(",") if rule.get("BYDAY") else []:
        match = _BYDAY.match(text.strip().upper())
        if not match:
            raise ValueError("BYDAY " + text)
        nth, weekday = int(match.group(1) or 0), _DAYS[match.group(2)]
        matching = [d for d in range(1, last + 1) if datetime.date(year, month, d).weekday() == weekday]
        if nth == 0:
            days.update(matching)
        elif -len(matching) <= nth <= len(matching) and nth != 0:
            days.add(matching[nth - 1 if nth > 0 else nth])
    if not rule.get("BYMONTHDAY") and not rule.get("BYDAY"):
        if first.day <= last:
            days.add(first.day)
    return sorted(days)


def _occurrences(first, rule, until_limit):
    """The starts of a rule's occurrences in order, up to `until_limit` (UTC datetime)."""
    freq = rule.get("FREQ", "").upper()
    interval = int(rule.get("INTERVAL", "1"))
    count = int(rule["COUNT"]) if "COUNT" in rule else None
    until = None
    if "UNTIL" in rule:
        until, _ = _time({}, rule["UNTIL"])
        if not rule["UNTIL"].strip().endswith("Z") and len(rule["UNTIL"].strip()) > 8:
            until = until.replace(tzinfo=first.tzinfo)
    if interval < 1 or freq not in ("DAILY", "WEEKLY", "MONTHLY", "YEARLY"):
        raise ValueError("rule " + repr(rule))
    unknown = set(rule) - {"FREQ", "INTERVAL", "COUNT", "UNTIL", "BYDAY", "BYMONTHDAY", "BYMONTH", "WKST"}
    if unknown:
        raise ValueError("rule parts " + ", ".join(sorted(unknown)))
    months = {int(m) for m in rule["BYMONTH"].split(",")} if rule.get("BYMONTH") else None
    produced = 0
    steps = 0
    period = 0
    while steps < MAX_STEPS:
        steps += 1
        if freq == "DAILY":
            candidates = [first + datetime.timedelta(days=period * interval)]
        elif freq == "WEEKLY":
            week_start = first - datetime.timedelta(days=first.weekday()) + datetime.timedelta(weeks=period * interval)
            weekdays = sorted(_DAYS[d.strip().upper()[-2:]] for d in rule["BYDAY"].split(",")) \
                if rule.get("BYDAY") else [first.weekday()]
            candidates = [week_start + datetime.timedelta(days=d) for d in weekdays]
        elif freq == "MONTHLY":
            year, month = _add_months(first, period * interval)
            candidates = [first.replace(year=year, month=month, day=d) for d in _month_days(year, month, rule, first)]
        else:
            year = first.year + period * interval
            candidates = []
            for month in sorted(months) if months else [first.month]:
                pick = dict(rule)
                if not rule.get("BYMONTHDAY") and not rule.get("BYDAY"):
                    pick["BYMONTHDAY"] = str(first.day)
                candidates += [first.replace(year=year, month=month, day=d) for d in _month_days(year, month, pick, first)]
        period += 1
        for moment in candidates:
            if moment < first or (months and moment.month not in months):
                continue
            if until is not None and moment > until:
                return
            if count is not None and produced >= count:
                return
            if moment.astimezone(UTC) >= until_limit:
                return
            produced += 1
            yield moment
    log.info("free/busy: rule %r stopped after %d steps", rule, MAX_STEPS)


def _expand(event, window_end):
    """(UID, recurrence-id or None, [(start, end)] in UTC seconds, status) of one VEVENT."""
    props = {}
    for name, params, value in event:
        props.setdefault(name, []).append((params, value))
    def one(name):
        return props[name][0] if name in props else None
    if one("STATUS") and one("STATUS")[1].strip().upper() == "CANCELLED":
        return None
    if one("TRANSP") and one("TRANSP")[1].strip().upper() == "TRANSPARENT":
        return None
    status = 2
    if one("X-MICROSOFT-CDO-BUSYSTATUS"):
        word = one("X-MICROSOFT-CDO-BUSYSTATUS")[1].strip().upper()
        if word not in _STATUS:
            return None
        status = _STATUS[word]
    if not one("DTSTART"):
        return None
    start, all_day = _time(*one("DTSTART"))
    if one("DTEND"):
        length = _time(*one("DTEND"))[0] - start
    elif one("DURATION"):
        length = _duration(one("DURATION")[1])
    else:
        length = datetime.timedelta(days=1) if all_day else datetime.timedelta(0)
    uid = one("UID")[1].strip() if one("UID") else ""
    recurrence = None
    if one("RECURRENCE-ID"):
        recurrence = int(_time(*one("RECURRENCE-ID"))[0].timestamp())
    starts = [start]
    if one("RRULE") and recurrence is None:
        rule = {}
        for part in one("RRULE")[1].split(";"):
            key, _, value = part.partition("=")
            if key:
                rule[key.strip().upper()] = value.strip()
        try:
            starts = list(_occurrences(start, rule, window_end))
        except (ValueError, KeyError, OverflowError) as error:
            log.info("free/busy: cannot expand %r (%s): its first occurrence only", one("RRULE")[1], error)
            starts = [start]
    excluded = set()
    for params, value in props.get("EXDATE", []):
        for item in value.split(","):
            try:
                excluded.add(int(_time(params, item)[0].timestamp()))
            except ValueError:
                pass
    spans = [(int(s.timestamp()), int((s + length).timestamp())) for s in starts
             if int(s.timestamp()) not in excluded]
    return uid, recurrence, spans, status


def calendar_blocks(texts, start, end):
    """The (start, end, status) busy blocks of the calendar texts overlapping [start, end), cut to it."""
    window_end = datetime.datetime.fromtimestamp(min(end, 253402300799), UTC)
    masters, overrides = [], {}
    for text in texts:
        for event in _events(text):
            try:
                expanded = _expand(event, window_end)
            except (ValueError, KeyError, OverflowError) as error:
                log.info("free/busy: event passed over (%s)", error)
                continue
            if expanded is None:
                # A cancelled or free override still takes its occurrence away.
                for name, params, value in event:
                    if name == "RECURRENCE-ID":
                        uid = next((v.strip() for n, _, v in event if n == "UID"), "")
                        try:
                            overrides[(uid, int(_time(params, value)[0].timestamp()))] = None
                        except ValueError:
                            pass
                continue
            uid, recurrence, spans, status = expanded
            if recurrence is not None:
                overrides[(uid, recurrence)] = (spans, status)
            else:
                masters.append((uid, spans, status))
    blocks = []
    for uid, spans, status in masters:
        for s, e in spans:
            if (uid, s) in overrides:
                continue
            blocks.append((s, e, status))
    for replacement in overrides.values():
        if replacement is not None:
            spans, status = replacement
            blocks += [(s, e, status) for s, e in spans]
    return sorted((max(s, start), min(e, end), status) for s, e, status in blocks if s < end and e > start)


def mime_calendars(mime):
    """The texts of a message's text/calendar parts."""
    message = email.message_from_bytes(bytes(mime), policy=email.policy.compat32)
    texts = []
    for part in message.walk():
        if part.get_content_type() == "text/calendar":
            payload = part.get_payload(decode=True) or b""
            texts.append(payload.decode(part.get_content_charset() or "utf-8", "replace"))
    return texts


def person_blocks(db, user_id, start, end):
    """The busy blocks of the user's EVENTS folders."""
    texts = []
    for row in db.execute("SELECT m.mime FROM messages m JOIN folders f ON f.owner = m.owner AND f.id = m.folder "
                          "WHERE m.owner = ? AND f.class = 'EVENTS' AND m.assoc = 0", (user_id,)):
        texts += mime_calendars(row["mime"])
    return calendar_blocks(texts, start, end)
