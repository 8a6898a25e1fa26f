#!/usr/bin/python3
"""Peer of the time-conversion tests: Python's email.utils, imaplib and datetime.

One request a line, texts in hexadecimal; one answer a line:
    rfc822 HEX          -> seconds since 1970 (UTC) of email.utils.parsedate_to_datetime, a text
                           without a known zone read as UTC; "!" when it is no date
    internal HEX        -> seconds since 1970 of imaplib.Internaldate2tuple; "!" when refused
    local SECONDS ZONE  -> "Y M D H M S OFFSET": the local time of that instant in the tz zone and
                           its offset from UTC in minutes
"""
import calendar
import datetime
import email.utils
import imaplib
import os
import sys
import time
import zoneinfo


def main():
    # Internaldate2tuple answers in local time: make that UTC.
    os.environ["TZ"] = "UTC"
    time.tzset()
    for line in sys.stdin:
        request = line.split()
        if not request:
            continue
        try:
            if request[0] == "rfc822":
                text = bytes.fromhex(request[1]).decode("latin-1")
                try:
                    parsed = email.utils.parsedate_to_datetime(text)
                except (TypeError, ValueError, IndexError):
                    print("!")
                    continue
                if parsed.tzinfo is None:
                    parsed = parsed.replace(tzinfo=datetime.timezone.utc)
                print(int(parsed.timestamp()))
            elif request[0] == "internal":
                text = b"INTERNALDATE " + bytes.fromhex(request[1])
                parsed = imaplib.Internaldate2tuple(text)
                print("!" if parsed is None else calendar.timegm(parsed))
            elif request[0] == "local":
                zone = zoneinfo.ZoneInfo(request[2])
                local = datetime.datetime.fromtimestamp(int(request[1]), zone)
                offset = int(local.utcoffset().total_seconds() // 60)
                print(local.year, local.month, local.day, local.hour, local.minute, local.second, offset)
            else:
                print("error unknown request")
        except Exception as error:  # the test shows what went wrong
            print("error " + type(error).__name__ + ": " + str(error).replace("\n", " "))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
