#!/usr/bin/python3
"""The imaplib side of the calendar read benchmark (calendar_read_bench.cpp): what a plain IMAP
client with libical spends reading a calendar folder of meetings, timed by Python itself.

  calendar_read_imaplib.py time --port P [--rounds R] [--folder F] [--user U] [--password W]
        prints "SECONDS ROUND_TRIPS BYTES ITEMS": the best of R rounds (default 1) in seconds, the
        commands a round sends, the bytes the server sent in a round, and the events libical read

A round (the folder selected read-only first, outside the time): the folder's list in one
UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)]),
then each message opened: UID FETCH uid (BODY.PEEK[HEADER.FIELDS (CONTENT-TRANSFER-ENCODING)]
BODY.PEEK[1]), its text/calendar part decoded and parsed by libical
(icalparser_parse_string through ctypes) and its first VEVENT's start, end and summary read.
Standard library and libical's shared library only; exit status 0, 1 when the server refuses a
command or libical cannot parse a part, 2 for bad arguments.
"""
import argparse
import base64
import ctypes
import ctypes.util
import imaplib
import sys
import time

from counting_imap import CountingIMAP4, checked

TIMEOUT = 120
HEADER_ITEMS = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)])"
# the part and its transfer encoding, in one command
OPEN_ITEMS = "(BODY.PEEK[HEADER.FIELDS (CONTENT-TRANSFER-ENCODING)] BODY.PEEK[1])"
ICAL_VEVENT_COMPONENT = 4  # icalcomponent_kind: after none, any, XROOT and XATTACH


class _Time(ctypes.Structure):
    _fields_ = [("year", ctypes.c_int), ("month", ctypes.c_int), ("day", ctypes.c_int), ("hour", ctypes.c_int),
                ("minute", ctypes.c_int), ("second", ctypes.c_int), ("is_date", ctypes.c_int),
                ("is_daylight", ctypes.c_int), ("zone", ctypes.c_void_p)]


def _libical():
    name = ctypes.util.find_library("ical") or "libical.so.3"
    lib = ctypes.CDLL(name)
    lib.icalparser_parse_string.restype = ctypes.c_void_p
    lib.icalparser_parse_string.argtypes = [ctypes.c_char_p]
    lib.icalcomponent_get_first_component.restype = ctypes.c_void_p
    lib.icalcomponent_get_first_component.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.icalcomponent_isa.restype = ctypes.c_int
    lib.icalcomponent_isa.argtypes = [ctypes.c_void_p]
    for f in (lib.icalcomponent_get_dtstart, lib.icalcomponent_get_dtend):
        f.restype = _Time
        f.argtypes = [ctypes.c_void_p]
    lib.icalcomponent_get_summary.restype = ctypes.c_char_p
    lib.icalcomponent_get_summary.argtypes = [ctypes.c_void_p]
    lib.icalcomponent_free.restype = None
    lib.icalcomponent_free.argtypes = [ctypes.c_void_p]
    return lib


def _read_event(lib, text):
    """The first VEVENT of a text/calendar part read by libical; False when there is none."""
    root = lib.icalparser_parse_string(text)
    if not root:
        return False
    try:
        event = root if lib.icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT else \
            lib.icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT)
        if not event:
            return False
        start = lib.icalcomponent_get_dtstart(event)
        lib.icalcomponent_get_dtend(event)
        return start.year > 0 and lib.icalcomponent_get_summary(event) is not None
    finally:
        lib.icalcomponent_free(root)


def _round(imap, lib, uids):
    data = checked(imap.uid("FETCH", "1:*", HEADER_ITEMS), "UID FETCH 1:*")
    listed = sum(1 for item in data if isinstance(item, tuple))
    if listed != len(uids):
        raise imaplib.IMAP4.error("listed %d of %d messages" % (listed, len(uids)))
    commands = 1
    events = 0
    for uid in uids:
        data = checked(imap.uid("FETCH", str(uid), OPEN_ITEMS), "UID FETCH %d" % uid)
        commands += 1
        items = [item for item in data if isinstance(item, tuple)]
        part = None
        if len(items) == 2:
            fields = b" ".join(item[1] for item in items if b"HEADER.FIELDS" in item[0].upper())
            part = next((item[1] for item in items if b"HEADER.FIELDS" not in item[0].upper()), None)
            if part is not None and b"base64" in fields.lower():
                part = base64.b64decode(part)
        if part is None or not _read_event(lib, part):
            raise ValueError("message %d: libical read no event" % uid)
        events += 1
    return commands, events


def time_rounds(args):
    lib = _libical()
    imap = CountingIMAP4("127.0.0.1", args.port, timeout=TIMEOUT)
    try:
        checked(imap.login(args.user, args.password), "LOGIN")
        checked(imap.select(args.folder, readonly=True), "SELECT")
        uids = [int(u) for u in checked(imap.uid("SEARCH", "ALL"), "UID SEARCH")[0].split()]
        if not uids:
            raise imaplib.IMAP4.error("the folder is empty")
        best = None
        for _ in range(args.rounds):
            before = imap.received
            start = time.perf_counter()
            commands, events = _round(imap, lib, uids)
            elapsed = time.perf_counter() - start
            received = imap.received - before
            best = elapsed if best is None else min(best, elapsed)
        print("%.6f %d %d %d" % (best, commands, received, events))
    finally:
        imap.shutdown()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="calendar_read_imaplib.py")
    sub = ap.add_subparsers(dest="command", required=True)
    timed = sub.add_parser("time")
    timed.add_argument("--port", type=int, required=True)
    timed.add_argument("--rounds", type=int, default=1)
    timed.add_argument("--folder", default="Calendar")
    timed.add_argument("--user", default="alice")
    timed.add_argument("--password", default="alicepw")
    args = ap.parse_args(argv)
    if args.rounds < 1:
        ap.error("--rounds at least 1")
    try:
        time_rounds(args)
    except (imaplib.IMAP4.error, OSError, ValueError) as e:
        sys.stderr.write("calendar_read_imaplib.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
