#!/usr/bin/python3
"""Peer of the calendar library's date tests: Python's datetime and calendar modules, independent
of our date arithmetic.

One request per input line, one answer line per request; "!" answers a request that has no result
(a date outside the years 1 to 9999). Weekdays are 0 (Sunday) to 6, months 1 to 12.
    leap Y                 -> 1 or 0
    mdays Y M              -> the month's length, 0 for a month outside 1-12
    daynum Y M D           -> "dayNumber weekday": days since 1970-01-01 of day D counted from
                              1 January plus the lengths of the months before M (months outside
                              1-12 add nothing), and that day's weekday
    fromday N              -> "Y M D" of the day number
    yearday Y N            -> "M D" of day N of year Y (negative from the end), or "!"
    normalise Y M D h m s  -> "result Y M D h m s" with seconds, minutes and hours of 60, 60 and
                              24 or more carried upwards and an invalid date rebuilt from its day
                              number (result 1 when the month or the year changed), or "!" when
                              the date leaves 1900-2900
    weekofmonth Y M D S    -> the index of the week holding the day in the month's weeks that
                              begin on weekday S
    workweek Y M W         -> the Monday-to-Friday span of the week holding day 7W+1
    weekrange Y M W S      -> the seven days from weekday S on or before day 7W+1
    grid Y M S             -> six weeks from weekday S on or before the 1st
                              (spans as "Y M D h m s wday yday Y M D h m s wday yday")
    tosec Y mon D h m s OFF -> UTC seconds of the fields (mon 0-based; all may be out of range)
                              minus OFF, then the normalised fields "Y mon D h m s wday yday"
    fromsec T OFF          -> the fields of T + OFF as UTC "Y mon D h m s wday yday", or "!"
    monthdays Y M d,d,...  -> the listed days that fall in the month, negative from its end, or
                              the last day for a day above the length up to 31 when none falls
    yeardays Y d,d,...     -> the listed days of the year, negative from its end
    wdmonth Y M O W        -> the days of the month that are weekday W: all (O = 0), the O-th
                              (O > 0) or the O-th from the end (O < 0)
    wdyear Y O W           -> the same for the days of the year
    week Y K S             -> the days of the year in week K of weeks beginning on weekday S:
                              week 1 holds 4 January and week -1 holds 28 December, cut to the year
    local T                -> the local time of T by the process's zone (TZ) "Y M D h m s"
(Day lists are comma-separated, "-" for none.)
"""
import calendar
import datetime
import sys
import time

EPOCH = datetime.date(1970, 1, 1)
EPOCH_TIME = datetime.datetime(1970, 1, 1)


def weekday(day):
    return (day.weekday() + 1) % 7


def month_length(year, month):
    return calendar.monthrange(year, month)[1] if 1 <= month <= 12 else 0


def days(values):
    return ",".join(str(v) for v in sorted(set(values))) or "-"


def day_list(text):
    return [] if text == "-" else [int(v) for v in text.split(",")]


def year_day_number(year, month, day):
    year_day = day + sum(month_length(year, m) for m in range(1, min(month - 1, 12) + 1))
    return (datetime.date(year, 1, 1) - EPOCH).days + year_day - 1


def moment(value):
    return "%d %d %d %d %d %d %d %d" % (value.year, value.month - 1, value.day, value.hour, value.minute,
                                        value.second, weekday(value), value.timetuple().tm_yday - 1)


def span(first, count):
    start = datetime.datetime.combine(first, datetime.time())
    end = start + datetime.timedelta(days=count, seconds=-1)
    return moment(start) + " " + moment(end)


def normalise(year, month, day, hour, minute, second):
    if second >= 60:
        minute += second // 60
        second %= 60
    if minute >= 60:
        hour += minute // 60
        minute %= 60
    if hour > 23:
        day += hour // 24
        hour %= 24
    result = 0
    if not (1 <= month <= 12 and 1 <= day <= month_length(year, month)):
        try:
            date = EPOCH + datetime.timedelta(days=year_day_number(year, month, day))
        except OverflowError:
            return "!"
        if not 1900 <= date.year <= 2900:
            return "!"
        result = 1 if (date.month, date.year) != (month, year) else 0
        year, month, day = date.year, date.month, date.day
    return "%d %d %d %d %d %d %d" % (result, year, month, day, hour, minute, second)


def on_or_before(date, day_of_week):
    return date - datetime.timedelta(days=(weekday(date) - day_of_week) % 7)


def weekdays_of(first, length, ordinal, day_of_week):
    matching = [n for n in range(1, length + 1)
                if weekday(first + datetime.timedelta(days=n - 1)) == day_of_week]
    if ordinal == 0:
        return matching
    if ordinal > 0:
        return matching[ordinal - 1:ordinal] if ordinal <= len(matching) else []
    return [matching[ordinal]] if -ordinal <= len(matching) else []


def week_days(year, week, start):
    if week == 0:
        return []
    first = datetime.date(year, 1, 1)
    length = 366 if calendar.isleap(year) else 365
    if week > 0:
        begin = on_or_before(datetime.date(year, 1, 4), start) + datetime.timedelta(weeks=week - 1)
        if begin > datetime.date(year, 12, 28):
            return []
    else:
        begin = on_or_before(datetime.date(year, 12, 28), start) + datetime.timedelta(weeks=week + 1)
        if begin + datetime.timedelta(days=6) < datetime.date(year, 1, 4):
            return []
    numbers = [(begin - first).days + 1 + n for n in range(7)]
    return [n for n in numbers if 1 <= n <= length]


def answer(words):
    command, args = words[0], words[1:]
    if command == "leap":
        return "1" if calendar.isleap(int(args[0])) else "0"
    if command == "mdays":
        return str(month_length(int(args[0]), int(args[1])))
    if command == "daynum":
        number = year_day_number(*map(int, args))
        return "%d %d" % (number, weekday(EPOCH + datetime.timedelta(days=number)))
    if command == "fromday":
        date = EPOCH + datetime.timedelta(days=int(args[0]))
        return "%d %d %d" % (date.year, date.month, date.day)
    if command == "yearday":
        year, number = int(args[0]), int(args[1])
        length = 366 if calendar.isleap(year) else 365
        if number < 0:
            number += length + 1
        if not 1 <= number <= length:
            return "!"
        date = datetime.date(year, 1, 1) + datetime.timedelta(days=number - 1)
        return "%d %d" % (date.month, date.day)
    if command == "normalise":
        return normalise(*map(int, args))
    if command == "weekofmonth":
        year, month, day, start = map(int, args)
        weeks = calendar.Calendar((start + 6) % 7).monthdatescalendar(year, month)
        return str(next(i for i, w in enumerate(weeks) if datetime.date(year, month, day) in w))
    if command == "workweek":
        year, month, week = map(int, args)
        day = datetime.date(year, month, 1) + datetime.timedelta(weeks=week)
        return span(day - datetime.timedelta(days=day.weekday()), 5)
    if command == "weekrange":
        year, month, week, start = map(int, args)
        return span(on_or_before(datetime.date(year, month, 1) + datetime.timedelta(weeks=week), start), 7)
    if command == "grid":
        year, month, start = map(int, args)
        return span(calendar.Calendar((start + 6) % 7).monthdatescalendar(year, month)[0][0], 42)
    if command == "tosec":
        year, month, day, hour, minute, second, offset = map(int, args)
        year += month // 12
        month %= 12
        first = datetime.datetime(year, month + 1, 1)
        try:
            value = first + datetime.timedelta(days=day - 1, hours=hour, minutes=minute, seconds=second)
        except OverflowError:
            return "!"
        seconds = (value - EPOCH_TIME) // datetime.timedelta(seconds=1)
        return "%d %s" % (seconds - offset, moment(value))
    if command == "fromsec":
        try:
            return moment(EPOCH_TIME + datetime.timedelta(seconds=int(args[0]) + int(args[1])))
        except OverflowError:
            return "!"
    if command == "monthdays":
        year, month = int(args[0]), int(args[1])
        length = month_length(year, month)
        listed = day_list(args[2])
        found = [d for d in listed if 1 <= d <= length] + [length + d + 1 for d in listed if -length <= d <= -1]
        if not found and any(length < d <= 31 for d in listed):
            found = [length]
        return days(found)
    if command == "yeardays":
        year = int(args[0])
        length = 366 if calendar.isleap(year) else 365
        listed = day_list(args[1])
        return days([d for d in listed if 1 <= d <= length] + [length + d + 1 for d in listed if -length <= d <= -1])
    if command == "wdmonth":
        year, month, ordinal, day_of_week = map(int, args)
        return days(weekdays_of(datetime.date(year, month, 1), month_length(year, month), ordinal, day_of_week))
    if command == "wdyear":
        year, ordinal, day_of_week = map(int, args)
        length = 366 if calendar.isleap(year) else 365
        return days(weekdays_of(datetime.date(year, 1, 1), length, ordinal, day_of_week))
    if command == "week":
        return days(week_days(*map(int, args)))
    if command == "local":
        value = time.localtime(int(args[0]))
        return "%d %d %d %d %d %d" % value[:6]
    raise ValueError("unknown request " + command)


def main():
    time.tzset()
    out = []
    for line in sys.stdin.read().splitlines():
        out.append(answer(line.split()))
    sys.stdout.write("".join(a + "\n" for a in out))


if __name__ == "__main__":
    main()
