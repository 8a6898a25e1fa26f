#!/usr/bin/python3
"""Writes tests/corpus/meeting.ics: a weekly meeting of alice's with bob and carol, in a zone of its
own, with a reminder and one changed occurrence. Run it again after changing it:

    /usr/bin/python3 tests/corpus/meeting_ics.py > tests/corpus/meeting.ics
"""
import datetime
import sys

import icalendar


def zone():
    tz = icalendar.Timezone()
    tz.add("tzid", "Europe/Berlin")
    standard = icalendar.TimezoneStandard()
    standard.add("dtstart", datetime.datetime(1970, 10, 25, 3, 0, 0))
    standard.add("rrule", {"freq": "yearly", "bymonth": 10, "byday": "-1su"})
    standard.add("tzoffsetfrom", datetime.timedelta(hours=2))
    standard.add("tzoffsetto", datetime.timedelta(hours=1))
    standard.add("tzname", "CET")
    daylight = icalendar.TimezoneDaylight()
    daylight.add("dtstart", datetime.datetime(1970, 3, 29, 2, 0, 0))
    daylight.add("rrule", {"freq": "yearly", "bymonth": 3, "byday": "-1su"})
    daylight.add("tzoffsetfrom", datetime.timedelta(hours=1))
    daylight.add("tzoffsetto", datetime.timedelta(hours=2))
    daylight.add("tzname", "CEST")
    tz.add_component(standard)
    tz.add_component(daylight)
    return tz


def attendee(address, name):
    value = icalendar.vCalAddress("mailto:" + address)
    value.params["cn"] = icalendar.vText(name)
    value.params["role"] = icalendar.vText("REQ-PARTICIPANT")
    value.params["partstat"] = icalendar.vText("NEEDS-ACTION")
    value.params["rsvp"] = icalendar.vText("TRUE")
    return value


def event(uid, start, summary, recurrence_id=None):
    item = icalendar.Event()
    item.add("uid", uid)
    item.add("dtstamp", datetime.datetime(2026, 12, 1, 9, 0, 0, tzinfo=datetime.timezone.utc))
    item.add("summary", summary)
    item.add("location", "Room 2")
    item.add("description", "The weekly look at the mailbox service.")
    start_value = icalendar.vDatetime(start)
    start_value.params["tzid"] = "Europe/Berlin"
    end_value = icalendar.vDatetime(start + datetime.timedelta(hours=1))
    end_value.params["tzid"] = "Europe/Berlin"
    item.add("dtstart", start_value)
    item.add("dtend", end_value)
    organizer = icalendar.vCalAddress("mailto:alice@localhost")
    organizer.params["cn"] = icalendar.vText("alice")
    item.add("organizer", organizer)
    item.add("attendee", attendee("bob@localhost", "bob"))
    item.add("attendee", attendee("carol@localhost", "carol"))
    item.add("sequence", 0)
    if recurrence_id is None:
        item.add("rrule", {"freq": "weekly", "count": 5, "byday": "tu"})
        alarm = icalendar.Alarm()
        alarm.add("action", "DISPLAY")
        alarm.add("description", "Reminder")
        alarm.add("trigger", datetime.timedelta(minutes=-15))
        item.add_component(alarm)
    else:
        value = icalendar.vDatetime(recurrence_id)
        value.params["tzid"] = "Europe/Berlin"
        item.add("recurrence-id", value)
    return item


def main():
    calendar = icalendar.Calendar()
    calendar.add("prodid", "-//sorvan tests//meeting//EN")
    calendar.add("version", "2.0")
    calendar.add("method", "REQUEST")
    calendar.add_component(zone())
    uid = "3A1F2C5E7B9D4E60A8C1F0B2D3E4F506"
    first = datetime.datetime(2027, 1, 5, 10, 0, 0)
    calendar.add_component(event(uid, first, "Weekly review"))
    moved = datetime.datetime(2027, 1, 13, 14, 0, 0)
    calendar.add_component(event(uid, moved, "Weekly review (moved)", first + datetime.timedelta(weeks=1)))
    sys.stdout.buffer.write(calendar.to_ical())


if __name__ == "__main__":
    main()
