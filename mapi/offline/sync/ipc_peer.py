"""A writer of the offline store's pipe for the tests, written from the message layout alone.

Reads the socket path of the owner's pipe from its first input line, then sends one message per
connection: every size from 0 to 1028 bytes with every type from 0 to 6 (the payload bytes 0xA5,
so that no size field adds up), sizes that miss by one, a first ID size that wraps a 32-bit sum,
and a download retry; after each bad message a good one (a folder compaction of a 16-byte ID).
Its last line counts what it sent by the outcome the reader must give.
"""

import socket
import struct
import sys
import time

MAX = 1028


def send(path, message):
    # A full backlog refuses a connect at once (EAGAIN): try again for a while, as our writer does.
    deadline = time.monotonic() + 10
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            s.settimeout(10)
            s.connect(path)
            s.send(message)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.001)
        finally:
            s.close()


def change(cb_first, cb_second, ids, kind=1):
    return struct.pack("<7I", 1, 1, 1, 0, kind, cb_first, cb_second) + ids


def folder(kind, cb, folder_id):
    return struct.pack("<3I", kind, 1, cb) + folder_id


def main():
    path = sys.stdin.readline().strip()
    good = folder(2, 16, bytes(range(16)))
    counts = dict(short=0, type=0, change=0, folder=0, retry=0, stop=0, good=0)

    def bad(message, outcome):
        send(path, message)
        counts[outcome] += 1
        send(path, good)
        counts["good"] += 1

    for size in range(MAX + 1):
        for kind in range(7):
            message = (struct.pack("<I", kind) + b"\xa5" * MAX)[:size]
            if size < 4:
                outcome = "short"
            elif kind == 0:
                outcome = "stop"
            elif kind == 1:
                outcome = "change"
            elif kind in (2, 3):
                outcome = "folder"
            elif kind == 4:
                outcome = "retry"
            else:
                outcome = "type"
            bad(message, outcome)

    ids = bytes(range(40))
    for cb_first, cb_second in ((16, 23), (16, 25), (41, 0), (0xFFFFFFFF, 41), (41, 0xFFFFFFFF)):
        bad(change(cb_first, cb_second, ids), "change")
    for kind in (2, 3):
        for cb in (15, 17, 0xFFFFFFF8):
            bad(folder(kind, cb, bytes(16)), "folder")
    bad(folder(4, 16, bytes(16)), "retry")
    send(path, change(16, 24, ids))  # a good change too: reaches the job, which knows no such folder
    print("short={short} type={type} change={change} folder={folder} retry={retry} stop={stop} "
          "good={good}".format(**counts))


main()
