#!/usr/bin/python3
"""Peer of the date tests: Python's email.utils and re, independent of our date code.

One request per input line, texts in hexadecimal ("-" for none); one answer line per request:
    parse <text>           -> "y m d H M S offset utc" from email.utils.parsedate_tz, with offset
                              "none" when the text gives no zone (and utc read as UTC then), or
                              "!" when it is no date
    format <seconds> <zone minutes>
                           -> email.utils.format_datetime of that instant in that zone, as hex
    grammar <text>         -> the groups (day, month, year, hour, minute, second, sign, zone
                              hours, zone minutes, zone name) as hex, "-" for an absent one, or
                              "!" when the text is not of the date-time form
"""
import datetime
import email.utils
import re
import sys

DAYS = "Mon|Tue|Wed|Thu|Fri|Sat|Sun"
MONTHS = "Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
ZONES = "UTC|UT|GMT|EST|EDT|CST|CDT|MST|MDT|PST|PDT|[A-IK-Z]"
# A blank, or a folded line break before one.
BLANK = rb"(?:[ \t]|\r\n[ \t])"


def comment(depth):
    """RFC 5322 comments nested up to `depth` levels (enough for the generated texts)."""
    inner = rb"[^()\\]|\\[\s\S]"
    pattern = rb"\((?:" + inner + rb")*\)"
    for _ in range(depth - 1):
        pattern = rb"\((?:" + inner + rb"|" + pattern + rb")*\)"
    return pattern


GRAMMAR = re.compile(
    BLANK + rb"*(?:(?:" + DAYS.encode() + rb")(?:" + BLANK + rb"*," + BLANK + rb"*|" + BLANK + rb"+))?"
    rb"([0-9]{1,2})" + BLANK + rb"+(" + MONTHS.encode() + rb")" + BLANK + rb"+([0-9]{2,4})"
    rb"(?:" + BLANK + rb"+([0-9]{1,2}):([0-9]{2})(?:" + BLANK + rb"*:" + BLANK + rb"*([0-9]{2}))?"
    rb"(?:" + BLANK + rb"+(?:([+-])([0-9]{2})([0-9]{2})|(" + ZONES.encode() + rb"))"
    rb"(?:" + BLANK + rb"+|" + comment(6) + rb")*)?)?",
    re.IGNORECASE)


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def parse(text):
    try:
        # The reader under parsedate_to_datetime: it tells an unknown zone ("-0000", military
        # zones, none at all) from UTC, which parsedate_tz reports as offset 0.
        fields = email.utils._parsedate_tz(text.decode("latin-1"))
    except (ValueError, OverflowError, IndexError):
        fields = None
    if fields is None:
        return "!"
    offset = fields[9]
    utc = email.utils.mktime_tz(tuple(fields[:9]) + (0 if offset is None else offset,))
    return "%d %d %d %d %d %d %s %d" % (fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                                        "none" if offset is None else str(offset), utc)


def format_date(seconds, zone_minutes):
    zone = datetime.timezone(datetime.timedelta(minutes=zone_minutes))
    moment = datetime.datetime.fromtimestamp(seconds, zone)
    return email.utils.format_datetime(moment).encode().hex()


def grammar(text):
    match = GRAMMAR.fullmatch(text)
    if match is None:
        return "!"
    return " ".join("-" if group is None else group.hex() for group in match.groups())


def main():
    for line in sys.stdin.read().splitlines():
        request = line.split(" ")
        if request[0] == "parse":
            print(parse(unhex(request[1])))
        elif request[0] == "format":
            print(format_date(int(request[1]), int(request[2])))
        elif request[0] == "grammar":
            print(grammar(unhex(request[1])))
        else:
            sys.exit("unknown request %r" % request[0])


main()
