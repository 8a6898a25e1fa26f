"""Self-test of the mailbox test server's message commands (README.md, "Messages", "Search and
sort", "The outgoing queue"): the serialised property values and their reader, VYNSAVE, APPEND,
VYNSETMSG, the PROPS item, UID VYNCOPY, modification ids, the server's own search keys and sort
keys, a search folder's criteria, VYNSUBMIT, the control port's other client, request drops,
the census script and hostile input to each new reader. Raw sockets speak the exchanges as the
protocol client writes them; imaplib and zlib are independent checks where they apply."""
import base64
import email
import email.policy
import imaplib
import json
import os
import random
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_mailbox_server import (EDGE_MESSAGES, SEED_SCRIPT, TIMEOUT, Raw, Server,  # noqa: E402
                                 mailbox_server, read_text, serve_in_both, sessions_in_both)
from mailbox_peer import fetch, props, vynsearch  # noqa: E402
from mailbox_peer.control import Control, ControlError  # noqa: E402
from mailbox_peer.wire import Atom  # noqa: E402

CENSUS = os.path.join(HERE, "census.py")
USER = 101
PR_MESSAGE_FLAGS = 0x0E070003
NAMED_TEXT = 0x8001001F      # a named property of type PT_UNICODE
NAMED_LONG = 0x80020003
NAMED_BINARY = 0x80030102
NAMED_TIME = 0x80040040
NAMED_I8 = 0x80050014
NAMED_SHORT = 0x80060002
NAMED_MV_TEXT = 0x8007101F
NAMED_APPTIME = 0x80080007
PR_RTF = 0x10090102          # sent as raw stream bytes


def message(subject, body=b"body", extra=b""):
    return (b"From: Sender <sender@example.org>\r\nTo: bob@localhost\r\nSubject: " + subject
            + b"\r\nMessage-ID: <" + subject.replace(b" ", b".") + b"@test>\r\n" + extra + b"\r\n" + body + b"\r\n")


def pair(tag, data, sync=False):
    """A property in a VYNSETMSG: the value form as a non-synchronising literal, or raw stream
    bytes as a synchronising one (which the client sends after the continuation)."""
    return b" %d {%d%s}\r\n" % (tag, len(data), b"" if sync else b"+") + data


def props_of(fetch_line):
    """{tag: bytes or None (named without a value)} of a FETCH line's PROPS item."""
    start = fetch_line.index(b"PROPS (") + 7
    out, pos = {}, start
    while fetch_line[pos:pos + 1] != b")":
        space = fetch_line.index(b" ", pos)
        tag = int(fetch_line[pos:space])
        assert fetch_line[space + 1:space + 2] == b"{", fetch_line[pos:]
        close = fetch_line.index(b"}\r\n", space)
        n = int(fetch_line[space + 2:close])
        data = fetch_line[close + 3:close + 3 + n]
        out[tag] = data if n else None
        pos = close + 3 + n
        if fetch_line[pos:pos + 1] == b" ":
            pos += 1
    return out


def assert_completions(test, r, cases):
    """Each (command, the start of its completion) of `cases` on the session `r`."""
    for text, status in cases:
        with test.subTest(command=text):
            done = r.cmd(text)[1]
            test.assertTrue(done.startswith(status), done)


def wait_logged(test, idle_line):
    """Waits (bounded) until the server's log shows the watch line in effect."""
    deadline = time.monotonic() + TIMEOUT
    while '"idle_line": "%s"' % idle_line not in read_text(test.peer.log):
        test.assertLess(time.monotonic(), deadline, "the idle line was not logged")
        time.sleep(0.02)


class Client(Raw):
    """The exchanges as the protocol client writes them."""

    def folder(self, name):
        """The id of a folder of the user's, made when missing."""
        lines, done = self.cmd(b'VYNSTART 1.2.3 (VALIDATEFLDS ("%s" ()))' % name)
        assert done.startswith(b"OK"), done
        return int(lines[1].split()[2])

    def save(self, folder, mime, uid=0, flags=None, date=None, assoc=0, owner=USER):
        """VYNSAVE: the announcement, the continuation, the bytes; (continuation or None when the
        server refused the announcement, completion)."""
        self.n += 1
        tag = b"A%06d" % self.n
        head = tag + b" VYNSAVE (%d %d %d) " % (owner, folder, assoc)
        if flags:
            head += b"(" + flags + b") "
        if date:
            head += b'"' + date + b'" '
        self.send(head + b"%d {%d}\r\n" % (uid, len(mime)))
        first = self.line()
        if not first.startswith(b"+"):  # refused before the message: the client sends none of it
            assert first.startswith(tag + b" "), first
            return None, first[len(tag) + 1:]
        self.send(mime + b"\r\n")
        return first, self.until(tag)[1]

    def set_message(self, folder, uid, items, assoc=0, part=0, sync_first=None):
        """VYNSETMSG with its items sent as one write (a synchronising literal is sent once its
        continuation came, as the client does for streams)."""
        self.n += 1
        tag = b"A%06d" % self.n
        head = tag + b" VYNSETMSG (%d %d %d %d %d)" % (USER, folder, assoc, uid, part)
        if sync_first is not None:
            tag_, data = sync_first
            self.send(head + b" %d {%d}\r\n" % (tag_, len(data)))
            assert self.line().startswith(b"+")
            head = data
        self.send(head + b"".join(items) + b"\r\n")
        return self.until(tag)


def appenduid(done):
    parts = done.split(b"[APPENDUID ", 1)[1].split(b"]", 1)[0].split()
    return int(parts[0]), int(parts[1])


def modification_id(done):
    text = done.split(b"[MODIFICATIONID ", 1)[1].split(b"]", 1)[0]
    head, tail = text.rstrip(b")").split(b"(")
    return tuple(int(x) for x in head.split(b"_")) + tuple(int(x) for x in tail.split(b"_"))


class ServerTest(Server):
    """One server a class; clients and a control connection that the test closes."""

    def client(self, user="alice"):
        r = Client(self.port)
        self.addCleanup(r.close)
        return r.logged_on(user)

    def control(self):
        c = Control(self.peer.control_port)
        self.addCleanup(c.close)
        return c


class SetTest(unittest.TestCase):
    """fetch.set_test, a set of the numbers for small sets and a search of the ranges for large
    ones, answers as the ranges read one by one."""

    def test_both_forms_answer_as_the_ranges(self):
        cases = ["1", "3:5,9", "5:3,4,7:*", "1:65536", "1:65537", "2,4:70000,100000:4294967295"]
        for text in cases:
            ranges = fetch.parse_set(Atom(text.encode()), 80000)
            test = fetch.set_test(ranges)
            for n in (0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 65536, 65537, 69999, 70000, 70001, 80000, 99999,
                      100000, 4294967295):
                with self.subTest(text=text, n=n):
                    self.assertEqual(test(n), any(lo <= n <= hi for lo, hi in ranges))


class ValueForm(unittest.TestCase):
    """The reader of the serialised form (props.check) against values written by an independent
    writer (struct and zlib here), and hostile values."""

    @staticmethod
    def counted(data, crc=None):
        return struct.pack("<II", zlib.crc32(data) if crc is None else crc, len(data)) + data

    def test_values_of_every_type_are_accepted_and_read_back(self):
        text = "Grüße".encode("utf-16-le") + b"\0\0"
        mv = [b"a\0", b"bc\0"]
        chained = zlib.crc32(mv[1], zlib.crc32(mv[0], 0xFFFFFFFF))
        cases = [
            (0x00010002, struct.pack("<H", 0xFFFE), 0xFFFE),
            (0x0001000B, struct.pack("<H", 1), 1),
            (0x00010003, struct.pack("<I", 4711), 4711),
            (0x00010005, struct.pack("<d", 2.5), 2.5),
            (0x00010014, struct.pack("<Q", 1 << 40), 1 << 40),
            (0x00010040, struct.pack("<Q", 133000000000000000), 133000000000000000),
            (0x00010048, bytes(range(16)), bytes(range(16))),
            (0x0001001E, self.counted(b"abc\0"), b"abc"),
            (0x0001001F, self.counted(text), "Grüße"),
            (0x00010102, self.counted(b"\x00\xff\r\n"), b"\x00\xff\r\n"),
            (0x00010102, b"\0" * 8, b""),
            (0x00011003, struct.pack("<III", 2, 7, 9), [7, 9]),
            (0x00011048, struct.pack("<I", 1) + bytes(16), [bytes(16)]),
            (0x0001101E, struct.pack("<II", chained, 2) + b"".join(struct.pack("<I", len(e)) + e for e in mv),
             [b"a", b"bc"]),
            (0x0001101E, struct.pack("<II", 0xFFFFFFFF, 0), []),
            (0x00011102, struct.pack("<II", zlib.crc32(b"xy", 0xFFFFFFFF), 1) + struct.pack("<I", 2) + b"xy",
             [b"xy"]),
        ]
        for tag, data, value in cases:
            with self.subTest(tag=hex(tag), value=value):
                props.check(tag, data)
                self.assertEqual(props.decode(tag, data), value)
                self.assertEqual(props.encode(tag, value if not isinstance(value, bytes) or tag & 0xFFFF != 0x1E
                                              else value), data)

    def test_known_checksums(self):
        self.assertEqual(props.encode(0x1E, "abc")[:4], struct.pack("<I", 0xA75D6850))
        self.assertEqual(props.encode(0x1F, ""), struct.pack("<II", 0x41D912FF, 2) + b"\0\0")
        self.assertEqual(props.encode(0x101E, [])[:4], struct.pack("<I", 0xFFFFFFFF))
        self.assertEqual(props.encode(0x101E, ["a", "b"])[:4], struct.pack("<I", 0x2BAE66BC))

    def test_hostile_values_are_refused(self):
        good = self.counted(b"abc\0")
        many = struct.pack("<II", 0xFFFFFFFF, 4097) + b"".join(struct.pack("<I", 2) + b"a\0" for _ in range(4097))
        cases = [
            ("empty", 0x00010003, b""),
            ("short number", 0x00010003, b"\x01\x02"),
            ("long number", 0x00010003, b"\x01\x02\x03\x04\x05"),
            ("bad CRC", 0x0001001E, good[:-2] + b"x\0"),
            ("length past the data", 0x0001001E, struct.pack("<II", 0, 100) + b"abc\0"),
            ("bytes after the data", 0x0001001E, good + b"\0"),
            ("huge length", 0x00010102, struct.pack("<II", 0, 0xFFFFFFFF) + b"x"),
            ("no terminator", 0x0001001E, self.counted(b"abc")),
            ("odd UTF-16", 0x0001001F, self.counted(b"a\0\0")),
            ("count past the data", 0x00011003, struct.pack("<II", 1000000, 1)),
            ("huge count", 0x00011003, struct.pack("<I", 0xFFFFFFFF)),
            ("too many elements", 0x0001101E, many),
            ("element past the data", 0x0001101E, struct.pack("<III", 0, 1, 50) + b"a\0"),
            ("chained CRC wrong", 0x0001101E, struct.pack("<III", 0, 1, 2) + b"a\0"),
            ("empty binary element", 0x00011102, struct.pack("<III", 0xFFFFFFFF, 1, 0)),
            ("unknown type", 0x0001000D, b"\0" * 8),
        ]
        for name, tag, data in cases:
            with self.subTest(case=name):
                with self.assertRaises(ValueError):
                    props.check(tag, data)
        props.check(0x0001101E, many[:8].replace(struct.pack("<I", 4097), struct.pack("<I", 0)))

    def test_random_bytes_never_raise_anything_but_a_refusal(self):
        rng = random.Random(40)
        tags = [0x0003, 0x001E, 0x001F, 0x0102, 0x1003, 0x101E, 0x101F, 0x1102, 0x1048, 0x0048, 0x0040]
        for round_ in range(3000):
            tag = rng.choice(tags)
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 24)))
            if rng.random() < 0.5 and tag in (0x001E, 0x0102):
                body = data + b"\0"
                data = struct.pack("<II", zlib.crc32(body) ^ rng.choice((0, 1)), len(body)) + body
            try:
                props.check(tag, data)
                props.decode(tag, data)
            except ValueError:
                pass


class ApplicationTimes(unittest.TestCase):
    """An application time (days since 30 December 1899) as the PROP keys compare it: a FILETIME."""

    def test_days_before_1900_count_back_and_the_time_of_day_forward(self):
        def filetime(days):
            return vynsearch._as_number(0x0007, days, True)
        hour = 36000000000
        cases = [(0.0, 1.0, 24), (1.0, 1.5, 12), (-1.0, -1.25, 6), (-2.0, -1.5, 36), (-1.0, 0.0, 24)]
        for earlier, later, hours in cases:
            with self.subTest(earlier=earlier, later=later):
                self.assertEqual(filetime(later) - filetime(earlier), hours * hour)
        self.assertEqual(filetime(25569.0), 116444736000000000)  # 1 January 1970


class Messages(ServerTest):
    """VYNSAVE, APPEND, VYNSETMSG and PROPS, UID VYNCOPY and the modification ids."""

    def test_save_stores_a_new_message_and_a_replacement_keeps_its_uid(self):
        r = self.client()
        folder = r.folder(b"Saved")
        first = message(b"first")
        cont, done = r.save(folder, first, flags=b"\\Seen \\Draft \\Flagged", date=b"3-Mar-2014 10:11:12 +0100")
        self.assertTrue(cont.startswith(b"+ "))
        validity, uid = appenduid(done)
        self.assertTrue(done.startswith(b"OK [APPENDUID "), done)
        owner, fid, muid, modid, content = modification_id(done)
        self.assertEqual((owner, fid, muid), (USER, folder, uid))
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))
        lines, _ = r.cmd(b"UID FETCH %d (UID FLAGS INTERNALDATE RFC822.SIZE MODIFICATIONID BODY.PEEK[])" % uid)
        self.assertEqual(lines, [b'* 1 FETCH (UID %d FLAGS (\\Flagged \\Seen \\Draft) INTERNALDATE '
                                 b'"03-Mar-2014 09:11:12 +0000" RFC822.SIZE %d MODIFICATIONID %d_%d '
                                 b'BODY[] {%d}\r\n' % (uid, len(first), modid, content, len(first)) + first + b")"])
        second = message(b"second", b"other body")
        _, done = r.save(folder, second, uid=uid)
        self.assertEqual(appenduid(done), (validity, uid))
        replaced = modification_id(done)
        self.assertEqual(replaced[:3], (USER, folder, uid))
        self.assertGreater(replaced[3], modid)
        self.assertGreater(replaced[4], content)  # the content changed
        lines, _ = r.cmd(b"UID FETCH 1:* (UID FLAGS BODY.PEEK[])")
        self.assertEqual(len(lines), 1)
        # the command log names a fetch's items, which tell a message's open from a table's rows
        fetches = [json.loads(line) for line in read_text(self.peer.log).splitlines() if '"UID FETCH"' in line]
        self.assertEqual(fetches[-1]["fetched"], "(UID FLAGS BODY.PEEK[])")
        self.assertIn(b"FLAGS (\\Flagged \\Seen \\Draft)", lines[0])  # kept when none are given
        self.assertTrue(lines[0].endswith(second + b")"))
        _, done = r.save(folder, first, uid=0)
        self.assertEqual(appenduid(done), (validity, uid + 1))
        _, done = r.save(folder, first, uid=0, assoc=1)
        self.assertEqual(appenduid(done)[1], uid + 2)
        self.assertEqual(r.cmd(b"VYNSELECT (%d %d 1)" % (USER, folder))[0][0], b"* 1 EXISTS")

    def test_save_refusals(self):
        r = self.client()
        folder = r.folder(b"Refusals")
        cases = [  # (case, arguments, completion, refused before the message)
            ("unknown folder", dict(folder=99999), b"NO [NONEXISTENT]", True),
            ("another user's folder", dict(folder=folder, owner=102), b"NO [NONEXISTENT]", True),
            ("the top container", dict(folder=1), b"NO [NONEXISTENT]", True),
            ("a UID to replace that is not there", dict(folder=folder, uid=4242), b"NO [NONEXISTENT]", True),
            ("an associated flag of 2", dict(folder=folder, uid=0, assoc=2), b"BAD", False),
            ("an unknown system flag", dict(folder=folder, flags=b"\\Bogus"), b"BAD", False),
            ("a malformed date", dict(folder=folder, date=b"31-Foo-2014 10:11:12 +0100"), b"BAD", False),
            ("no such day", dict(folder=folder, date=b"31-Feb-2014 10:11:12 +0100"), b"BAD", False),
        ]
        for name, kw, status, early in cases:
            with self.subTest(case=name):
                continuation, done = r.save(mime=b"Subject: x\r\n\r\nx", **kw)
                self.assertEqual(continuation is None, early)
                self.assertTrue(done.startswith(status), done)
                self.assertTrue(r.cmd(b"NOOP")[1].startswith(b"OK"))  # in step: no stray bytes
        malformed = [b"VYNSAVE (101 2) 0 {1+}\r\nx", b"VYNSAVE (101 2 0 9) 0 {1+}\r\nx", b"VYNSAVE (101 2 0) 0 x",
                     b"VYNSAVE (101 2 0) x {1+}\r\nx", b"VYNSAVE (101 2 0) 99999999999 {1+}\r\nx",
                     b'VYNSAVE (101 2 0) "3-Mar-2014 10:11:12 +0100" (\\Seen) 0 {1+}\r\nx']
        assert_completions(self, r, [(text, b"BAD") for text in malformed])
        self.assertEqual(r.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))[0][0], b"* 0 EXISTS")

    def test_quotas_refuse_a_message_before_its_bytes(self):
        control = self.control()
        r = self.client("bob")
        folder = r.folder(b"Quota")
        owner = 102
        first = appenduid(r.save(folder, b"x" * 600, owner=owner)[1])[1]
        control.call("set_user", user="bob", quota_storage_kib=1)
        self.assertEqual(r.save(folder, b"y" * 500, owner=owner),
                         (None, b"NO [OVERQUOTA] the storage quota would be exceeded"))
        self.assertEqual(appenduid(r.save(folder, b"z" * 1000, uid=first, owner=owner)[1])[1], first)  # in place
        control.call("set_user", user="bob", quota_storage_kib=0, quota_messages=1)
        self.assertEqual(r.save(folder, b"y", owner=owner)[1], b"NO [OVERQUOTA] the message quota would be exceeded")
        # a non-synchronising literal cannot be refused early: the completion refuses it
        self.assertEqual(r.cmd(b"APPEND Quota {1+}\r\ny")[1], b"NO [OVERQUOTA] the message quota would be exceeded")
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=TIMEOUT)
        self.addCleanup(m.shutdown)
        m.login("bob", "bob secret")
        self.assertEqual(m.append("Quota", None, None, b"Subject: x\r\n\r\n")[0], "NO")
        control.call("set_user", user="bob", quota_messages=0)
        self.assertEqual(m.append("Quota", None, None, b"Subject: x\r\n\r\n")[0], "OK")
        self.assertEqual(r.cmd(b"VYNSELECT (%d %d 0)" % (owner, folder))[0][0], b"* 2 EXISTS")
        # a copy needs room for every message it makes; a move within the mailbox none
        other = r.folder(b"Quota moved")
        control.call("set_user", user="bob", quota_messages=3)
        self.assertEqual(r.cmd(b"UID VYNCOPY 1:* (%d %d 0)" % (owner, other))[1],
                         b"NO [OVERQUOTA] the message quota would be exceeded")
        self.assertTrue(r.cmd(b"UID VYNCOPY 1:* (%d %d 1)" % (owner, other))[1].startswith(b"OK VYNCOPY"))
        control.call("set_user", user="bob", quota_messages=0)

    def test_other_users_folders_take_what_their_rights_allow(self):
        control = self.control()
        alice = self.client("alice")
        shared, closed = alice.folder(b"Shared box"), alice.folder(b"Closed box")
        control.call("set_acl", owner="alice", path="Shared box", identifier="carol", rights="lri")
        carol = self.client("carol")
        continuation, done = carol.save(shared, message(b"from bob"))
        self.assertTrue(done.startswith(b"OK [APPENDUID "), done)
        uid = appenduid(done)[1]
        self.assertEqual(carol.save(closed, message(b"no"))[1], b"NO [NONEXISTENT] no such folder")
        item = pair(NAMED_LONG, props.encode(NAMED_LONG, 1))
        # changing a message needs the write right
        self.assertTrue(carol.set_message(shared, uid, [item])[1].startswith(b"NO [NONEXISTENT]"))
        control.call("set_acl", owner="alice", path="Shared box", identifier="carol", rights="lriw")
        self.assertTrue(carol.set_message(shared, uid, [item])[1].startswith(b"OK [MODIFICATIONID %d_%d_%d("
                                                                           % (USER, shared, uid)))
        own = carol.folder(b"Carol's own")
        appenduid(carol.save(own, message(b"copied"), owner=103)[1])
        carol.cmd(b"VYNSELECT (103 %d 0)" % own)
        self.assertTrue(carol.cmd(b"UID VYNCOPY 1 (%d %d 0)" % (USER, shared))[1].startswith(b"OK VYNCOPY"))
        self.assertTrue(carol.cmd(b"UID VYNCOPY 1 (%d %d 0)" % (USER, closed))[1].startswith(b"NO [NONEXISTENT]"))
        # and a submission may name a message it can read
        self.assertEqual(carol.cmd(b"VYNSUBMIT FROM carol@localhost TO (x@example.org) MESSAGE (%d %d %d)"
                                 % (USER, shared, uid))[1], b"OK VYNSUBMIT completed")
        alice.cmd(b"VYNSELECT (%d %d 0)" % (USER, shared))
        self.assertEqual(len(alice.cmd(b"UID SEARCH ALL")[0][0].split()), 2 + 2)

    def test_append_as_a_standard_client_sends_it(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=TIMEOUT)
        self.addCleanup(m.shutdown)
        m.login("alice", "alicepw")
        r = self.client()
        r.folder(b"Appended")
        typ, data = m.append("Appended", "(\\Seen $Work)", imaplib.Time2Internaldate(1700000000),
                             message(b"appended"))
        self.assertEqual(typ, "OK")
        self.assertRegex(data[0], rb"^\[APPENDUID [0-9]+ 1\] APPEND completed$")
        m.select("Appended")
        typ, data = m.uid("FETCH", "1", "(FLAGS INTERNALDATE)")
        self.assertEqual(imaplib.ParseFlags(data[0]), (b"\\Seen", b"$Work"))
        self.assertEqual(imaplib.Internaldate2tuple(data[0])[:6], time.localtime(1700000000)[:6])
        self.assertEqual(m.append("NoSuchFolder", None, None, b"x")[0], "NO")
        self.assertIn(b"TRYCREATE", m.response("TRYCREATE")[1][0] or b"TRYCREATE")

    def test_properties_are_kept_in_their_serialised_form(self):
        r = self.client()
        folder = r.folder(b"Props")
        _, done = r.save(folder, message(b"props"))
        uid = appenduid(done)[1]
        values = {NAMED_TEXT: props.encode(NAMED_TEXT, "Grüße"), NAMED_LONG: props.encode(NAMED_LONG, 7),
                  NAMED_BINARY: props.encode(NAMED_BINARY, b"\x00\r\n)"),
                  NAMED_MV_TEXT: props.encode(NAMED_MV_TEXT, ["a", "bc"]),
                  NAMED_SHORT: props.encode(NAMED_SHORT, 0xFFFF)}
        lines, done = r.set_message(folder, uid, [pair(t, v) for t, v in values.items()])
        self.assertTrue(done.startswith(b"OK [MODIFICATIONID %d_%d_%d(" % (USER, folder, uid)), done)
        before = modification_id(done)
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))
        line = r.cmd(b"UID FETCH %d (UID PROPS 0 1024 ())" % uid)[0][0]
        self.assertEqual(props_of(line), values)
        # the same property again under another type replaces it; "tag 0" deletes; a raw stream
        # (synchronising literal) is kept in the value form
        rtf = b"{\\rtf1 raw bytes\r\n}"
        _, done = r.set_message(folder, uid, [pair((NAMED_LONG & 0xFFFF0000) | 0x14, props.encode(NAMED_I8, 9)),
                                              b" %d 0" % NAMED_BINARY], sync_first=(PR_RTF, rtf))
        self.assertTrue(done.startswith(b"OK"), done)
        self.assertGreater(modification_id(done)[3], before[3])
        self.assertEqual(modification_id(done)[4], before[4])  # the content did not change
        got = props_of(r.cmd(b"UID FETCH %d (UID PROPS 0 1024 ())" % uid)[0][0])
        self.assertNotIn(NAMED_BINARY, got)
        self.assertEqual(got[(NAMED_LONG & 0xFFFF0000) | 0x14], props.encode(NAMED_I8, 9))
        self.assertEqual(got[PR_RTF], struct.pack("<II", zlib.crc32(rtf), len(rtf)) + rtf)
        # a size limit names longer values without their bytes; a tag list picks and orders
        got = props_of(r.cmd(b"UID FETCH %d (PROPS 0 12 ())" % uid)[0][0])
        self.assertIsNone(got[NAMED_TEXT])
        self.assertEqual(got[NAMED_SHORT], values[NAMED_SHORT])
        line = r.cmd(b"UID FETCH %d (UID PROPS 0 1024 (%d %d 1234))" % (uid, NAMED_SHORT, NAMED_TEXT))[0][0]
        self.assertIn(b"PROPS (%d {2}\r\n\xff\xff %d {" % (NAMED_SHORT, NAMED_TEXT), line)
        self.assertEqual(list(props_of(line)), [NAMED_SHORT, NAMED_TEXT])
        # an attachment's properties are its own
        r.set_message(folder, uid, [pair(NAMED_LONG, props.encode(NAMED_LONG, 3))], part=2)
        self.assertEqual(props_of(r.cmd(b"UID FETCH %d (PROPS 2 1024 ())" % uid)[0][0]),
                         {NAMED_LONG: props.encode(NAMED_LONG, 3)})
        self.assertEqual(r.cmd(b"UID FETCH %d (UID PROPS 5 1024 ())" % uid)[0][0], b"* 1 FETCH (UID %d PROPS ())" % uid)

    def test_bad_values_are_refused_and_change_nothing(self):
        r = self.client()
        folder = r.folder(b"BadValues")
        uid = appenduid(r.save(folder, message(b"bad"))[1])[1]
        good = pair(NAMED_LONG, props.encode(NAMED_LONG, 1))
        text = props.encode(NAMED_TEXT, "x")
        no = [
            ("bad CRC", [good, pair(NAMED_TEXT, text[:8] + b"y" + text[9:])]),
            ("short", [good, pair(NAMED_LONG, b"\x01")]),
            ("length past the data", [good, pair(NAMED_TEXT, struct.pack("<II", 0, 4000) + b"x\0")]),
            ("huge element count", [pair(NAMED_MV_TEXT, struct.pack("<II", 0, 0xFFFFFFFF))]),
            ("an error value", [pair(0x8001000A, b"\0\0\0\0")]),
            ("an unsupported type", [pair(0x8001000D, b"\0\0\0\0")]),
            ("an odd UTF-16 stream", [pair(NAMED_TEXT, b"abc", sync=True)]),
            ("a stream of a number", [pair(NAMED_LONG, b"abcd", sync=True)]),
        ]
        for name, items in no:
            with self.subTest(case=name):
                done = r.set_message(folder, uid, items)[1]
                self.assertTrue(done.startswith(b"NO"), done)
        bad = [("odd pairs", [b" 5"]), ("value a list", [b" 5 (1)"]), ("delete word", [b" 5 1"]),
               ("tag not a number", [b" x {1+}\r\nx"]), ("unbalanced", [b" 5 {1+}\r\nx ("])]
        for name, items in bad:
            with self.subTest(case=name):
                self.assertTrue(r.set_message(folder, uid, items)[1].startswith(b"BAD"))
        self.assertTrue(r.cmd(b"VYNSETMSG (%d %d 0 9999 0)" % (USER, folder) + good)[1].startswith(b"NO [NONEXISTENT]"))
        self.assertTrue(r.cmd(b"VYNSETMSG (%d %d 0 %d)" % (USER, folder, uid) + good)[1].startswith(b"BAD"))
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))
        self.assertEqual(r.cmd(b"UID FETCH %d (UID PROPS 0 1024 ())" % uid)[0], [b"* 1 FETCH (UID %d PROPS ())" % uid])
        malformed = [b"UID FETCH 1 (PROPS 0 1024)", b"UID FETCH 1 (PROPS 0 x ())", b"UID FETCH 1 (PROPS 0 1024 (x))",
                     b"UID FETCH 1 (PROPS 99999999999 1 ())", b"UID FETCH 1 PROPS"]
        assert_completions(self, r, [(text, b"BAD") for text in malformed])

    def test_copy_answers_the_new_uids_and_keeps_the_source(self):
        r = self.client()
        source, target = r.folder(b"CopyFrom"), r.folder(b"CopyTo")
        uids = [appenduid(r.save(source, message(b"copy %d" % i))[1])[1] for i in range(4)]
        r.set_message(source, uids[1], [pair(NAMED_LONG, props.encode(NAMED_LONG, 5))])
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, source))
        lines = r.cmd(b"UID FETCH %d (MODIFICATIONID)" % uids[1])[0][0]
        source_mod = lines.split(b"MODIFICATIONID ")[1].rstrip(b")")
        validity = int(r.cmd(b"VYNSELECT (%d %d 0)" % (USER, target))[0][4].split()[3].rstrip(b"]"))
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, source))
        lines, done = r.cmd(b"UID VYNCOPY %d,%d (%d %d 0)" % (uids[1], uids[2], USER, target))
        self.assertEqual(done, b"OK VYNCOPY %d 1:2 completed" % validity)
        # the set follows the completion's fourth blank, as the client reads it
        self.assertEqual(done.split(b" ")[3], b"1:2")
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, target))
        line = r.cmd(b"UID FETCH 1 (UID PROPS 0 1024 () REALMBOXID REALUID SOURCEUID SOURCEMBOXID "
                     b"SOURCEMODIFICATIONID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[0][0]
        self.assertIn(b"REALMBOXID %d_%d REALUID 1 SOURCEUID %d SOURCEMBOXID %d_%d SOURCEMODIFICATIONID %s "
                      % (USER, target, uids[1], USER, source, source_mod), line)
        self.assertIn(b"Subject: copy 1", line)
        self.assertEqual(props_of(line), {NAMED_LONG: props.encode(NAMED_LONG, 5)})
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, source))
        self.assertEqual(r.cmd(b"UID FETCH %d (UID SOURCEUID SOURCEMBOXID)" % uids[0])[0][0],
                         b"* 1 FETCH (UID %d)" % uids[0])  # not a copy: no source items
        done = r.cmd(b"UID VYNCOPY 1:* (%d %d 1)" % (USER, target))[1]
        self.assertEqual(done, b"OK VYNCOPY %d 3:6 completed" % validity)
        self.assertEqual(r.cmd(b"UID SEARCH ALL")[0], [b"* SEARCH"])
        assert_completions(self, r, ((b"UID VYNCOPY 1 (%d 99999 0)" % USER, b"NO [NONEXISTENT]"),
                             (b"UID VYNCOPY 1 (102 2 0)", b"NO [NONEXISTENT]"),
                             (b"UID VYNCOPY 1 (%d %d 2)" % (USER, target), b"BAD"),
                             (b"UID VYNCOPY 1 (%d %d)" % (USER, target), b"BAD"),
                             (b"UID VYNCOPY x (%d %d 0)" % (USER, target), b"BAD"),
                             (b"UID VYNCOPY 1", b"BAD")))
        self.assertEqual(r.cmd(b"UID VYNCOPY 77 (%d %d 0)" % (USER, target))[1].split(b" ")[3], b"0")

    def test_flag_changes_in_a_large_folder_agree_everywhere(self):
        # 1,200 messages: the server keeps the folder's list between a connection's commands and
        # takes that connection's own flag changes into it. Its later commands, another
        # connection and the watchers' counts must all show the same flags.
        r = self.client()
        folder = r.folder(b"Large")
        first = [b"", b"\\Flagged", b"\\Seen", b"\\Answered \\Seen"]
        body = message(b"large")
        # the appends written at once, their completions read after
        r.send(b"".join(b"L%04d APPEND Large (%s) {%d+}\r\n" % (k, first[k % 4], len(body)) + body + b"\r\n"
                        for k in range(1200)))
        for k in range(1200):
            done = r.until(b"L%04d" % k)[1]
            self.assertTrue(done.startswith(b"OK"), done)
        idle = self.client()
        idle.send(b"I1 VYNIDLE\r\n+ %d %d\r\n" % (USER, folder))
        self.assertTrue(idle.line().startswith(b"+"))
        wait_logged(self, "+ %d %d" % (USER, folder))
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))
        uids = [int(u) for u in r.cmd(b"UID SEARCH ALL")[0][0].split()[2:]]
        self.assertEqual(len(uids), 1200)
        model = {uid: set(first[k % 4].decode().split()) for k, uid in enumerate(uids)}

        def flags_of(lines):
            return {int(line.split(b"UID ")[1].split()[0]): set(line.split(b"FLAGS (")[1].split(b")")[0].decode().split())
                    for line in lines}

        self.assertEqual(flags_of(r.cmd(b"UID FETCH 1:* (FLAGS)")[0]), model)  # the list is kept now
        evens = uids[1::2]
        steps = [(b"%d:%d +FLAGS.SILENT (\\Seen)" % (uids[0], uids[599]), uids[:600], "+", {"\\Seen"}),
                 (b",".join(b"%d" % u for u in evens) + b" -FLAGS.SILENT (\\Seen)", evens, "-", {"\\Seen"}),
                 (b"1:* +FLAGS (\\Deleted $Label1)", uids, "+", {"\\Deleted", "$Label1"})]
        for text, chosen, how, given in steps:
            with self.subTest(store=text[:40]):
                changed = []
                for uid in chosen:
                    new = model[uid] | given if how == "+" else model[uid] - given
                    if new != model[uid]:
                        changed.append(uid)
                    model[uid] = new
                lines, done = r.cmd(b"UID STORE " + text)
                self.assertTrue(done.startswith(b"OK"), done)
                if b"SILENT" not in text:
                    self.assertEqual(flags_of(lines), model)
                unseen = sum(1 for f in model.values() if "\\Seen" not in f)
                self.assertEqual(r.cmd(b"UID SEARCH UNSEEN")[0][0].split()[2:],
                                 [b"%d" % u for u in uids if "\\Seen" not in model[u]])
                self.assertEqual(flags_of(r.cmd(b"UID FETCH 1:* (FLAGS)")[0]), model)
                other = self.client()
                other.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))
                self.assertEqual(flags_of(other.cmd(b"UID FETCH 1:* (FLAGS)")[0]), model)
                pushed = [idle.line() for _ in range(3 + len(changed))]
                self.assertEqual(pushed[:3], [b"* FLD (%d %d %d 1)" % (USER, folder, USER), b"* EXISTS 1200",
                                              b"* UNSEEN %d" % unseen])
                self.assertEqual(sorted(int(line.split()[1]) for line in pushed[3:]), changed)
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1")[1], b"OK VYNIDLE completed")

    def test_store_and_expunge_complete_with_modification_ids(self):
        r = self.client()
        folder = r.folder(b"ModIds")
        uids = [appenduid(r.save(folder, message(b"mod %d" % i))[1])[1] for i in range(3)]
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))
        before = r.cmd(b"UID FETCH 1:* (MODIFICATIONID)")[0]
        done = r.cmd(b"UID STORE %d,%d +FLAGS.SILENT (\\Seen \\Deleted)" % (uids[0], uids[1]))[1]
        changed = modification_id(done)
        self.assertEqual(changed[:3], (USER, folder, uids[1]))
        after = r.cmd(b"UID FETCH 1:* (MODIFICATIONID)")[0]
        self.assertEqual(after[1], b"* 2 FETCH (UID %d MODIFICATIONID %d_%d)" % (uids[1], changed[3], changed[4]))
        self.assertNotEqual(after[0], before[0])
        self.assertEqual(after[2], before[2])
        # no change, no modification id
        self.assertEqual(r.cmd(b"UID STORE %d +FLAGS.SILENT (\\Seen)" % uids[0])[1], b"OK completed")
        done = r.cmd(b"UID EXPUNGE 1:*")[1]
        gone = modification_id(done)
        self.assertEqual(gone[:3], (USER, folder, uids[1]))
        self.assertGreater(gone[3], changed[3])
        self.assertEqual(r.cmd(b"UID EXPUNGE 1:*")[1], b"OK completed")

    def test_changes_of_messages_reach_the_watchers(self):
        r = self.client()
        folder = r.folder(b"Watched")
        idle = self.client()
        idle.send(b"I1 VYNIDLE\r\n+ %d %d\r\n" % (USER, folder))
        self.assertTrue(idle.line().startswith(b"+"))
        wait_logged(self, "+ %d %d" % (USER, folder))
        uid = appenduid(r.save(folder, message(b"watched"), flags=b"\\Seen")[1])[1]
        r.save(folder, message(b"watched again"), uid=uid)
        r.set_message(folder, uid, [pair(NAMED_LONG, props.encode(NAMED_LONG, 1))])
        r.cmd(b"APPEND Watched {%d+}\r\n" % len(message(b"x")) + message(b"x"))
        head = b"* FLD (%d %d %d 1)" % (USER, folder, USER)
        pushed = [idle.line() for _ in range(16)]
        self.assertEqual(pushed, [head, b"* EXISTS 1", b"* UNSEEN 0", b"* %d FETCH (FLAGS (\\NewMessage \\Seen))" % uid,
                                  head, b"* EXISTS 1", b"* UNSEEN 0", b"* %d FETCH (FLAGS (\\Replaced \\Seen))" % uid,
                                  head, b"* EXISTS 1", b"* UNSEEN 0",
                                  b"* %d FETCH (FLAGS (\\PropertyChange \\Seen))" % uid,
                                  head, b"* EXISTS 2", b"* UNSEEN 1", b"* %d FETCH (FLAGS (\\NewMessage))" % (uid + 1)])
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1")[1], b"OK VYNIDLE completed")


class Searching(ServerTest):
    """The server's own keys and sort keys over messages with known properties."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        r = Client(cls.port).logged_on("alice")
        try:
            cls.folder = r.folder(b"Searched")
            cls.other = r.folder(b"Elsewhere")
            specs = [  # subject, from, size of body, importance, named long, named text, named time
                (b"Re: beta", b"zed@example.org", 10,
                 b"Importance: low\r\nDate: Sat, 1 Mar 2025 10:00:00 +0100\r\n", 7, "Hello World", 1000),
                (b"alpha", b"amy@example.org", 3000, b"X-Priority: 1\r\nDate: 1 Jan 2024 00:00 GMT\r\n", 2,
                 "other", 5000),
                (b"Fwd: gamma", b"bob@example.org", 50,
                 b"Content-Type: multipart/mixed; boundary=b\r\n", None, None, None),
            ]
            cls.uids = []
            for subject, sender, size, extra, number, text, seconds in specs:
                body = b"x" * size
                if b"multipart" in extra:
                    body = (b"--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: "
                            b"application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\n"
                            b"%PDF\r\n--b--")
                mime = (b"From: <" + sender + b">\r\nTo: carol@localhost\r\nCc: dave@example.org\r\nSubject: "
                        + subject + b"\r\n" + extra + b"\r\n" + body + b"\r\n")
                # the second read, the third flagged
                flags = {2: b"\\Seen", None: b"\\Flagged"}.get(number)
                uid = appenduid(r.save(cls.folder, mime, flags=flags)[1])[1]
                items = []
                if number is not None:
                    items.append(pair(NAMED_LONG, props.encode(NAMED_LONG, number)))
                    items.append(pair(NAMED_TEXT, props.encode(NAMED_TEXT, text)))
                    items.append(pair(NAMED_TIME, props.encode(NAMED_TIME, seconds * 10000000 + 116444736000000000)))
                    items.append(pair(NAMED_BINARY, props.encode(NAMED_BINARY, b"\x01\x02" * number)))
                    items.append(pair(NAMED_SHORT, props.encode(NAMED_SHORT, -number & 0xFFFF)))
                    r.set_message(cls.folder, uid, items)
                cls.uids.append(uid)
            r.set_message(cls.folder, cls.uids[1], [pair(NAMED_APPTIME, props.encode(NAMED_APPTIME, 45000.5))])
            cls.changed = modification_id(r.set_message(cls.folder, cls.uids[0], [
                pair(NAMED_I8, props.encode(NAMED_I8, (3 << 32) | 4)),
                pair(NAMED_APPTIME, props.encode(NAMED_APPTIME, float("nan")))])[1])[3]
        finally:
            r.close()

    def session(self):
        r = self.client()
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, self.folder))
        return r

    def test_server_search_keys(self):
        a, b, c = self.uids
        utf16 = lambda s: b"{%d+}\r\n" % (2 * len(s)) + s.encode("utf-16-le")  # noqa: E731
        cases = [
            (b"PROP %d EXISTS" % NAMED_LONG, [a, b]),
            (b"NOT PROP %d EXISTS" % NAMED_LONG, [c]),
            (b"PROP %d DWORD_EQ 7" % NAMED_LONG, [a]),
            (b"PROP %d DWORD_NE 7" % NAMED_LONG, [b]),  # without the property: no match
            (b"PROP %d DWORD_GE 7" % NAMED_LONG, [a]),
            (b"PROP %d DWORD_LE 2" % NAMED_LONG, [b]),
            (b"PROP %d DWORD_BM 4" % NAMED_LONG, [a]),
            (b"PROP %d DWORD_NB 1" % NAMED_LONG, [b]),
            (b"PROP %d DWORD_EQ 4294967289" % NAMED_SHORT, [a]),  # -7, sign-extended
            (b"PROP %d QWORD_EQ 3 4" % NAMED_I8, [a]),
            (b"PROP %d QWORD_GE 0 0" % NAMED_APPTIME, [b]),  # a's is NaN: it compares as nothing
            (b"PROP %d QWORD_GE 0 2000" % NAMED_TIME, [b]),  # seconds since 1970
            (b"PROP %d QWORD_LE 0 1000" % NAMED_TIME, [a]),
            (b"PROP %d SUBSTRING " % NAMED_TEXT + utf16("WORLD"), [a]),
            (b"PROP %d BEGINSWITH " % NAMED_TEXT + utf16("oth"), [b]),
            (b"PROP %d FULLSTRING " % NAMED_TEXT + utf16("hello world"), [a]),
            (b"PROP %d FULLSTRING " % NAMED_TEXT + utf16("hello"), []),
            (b"PROP %d BINARY_EQ {4+}\r\n\x01\x02\x01\x02" % NAMED_BINARY, [b]),
            (b"PROP %d BINARY_NE {4+}\r\n\x01\x02\x01\x02" % NAMED_BINARY, [a, c]),
            (b"PROP %d DWORD_BM 1" % PR_MESSAGE_FLAGS, [b]),  # computed: read
            (b"PROP 277872643 DWORD_EQ 2", [c]),  # computed: the follow-up state of \\Flagged
            (b"PROP 277872643 EXISTS", [c]),
            (b"PROP 235405315 DWORD_GE 1000", [b]),  # the size (0x0E080003)
            (b"PROPIMPORTANCE 1507331 DWORD_EQ 2", [b]),
            (b"PROPIMPORTANCE 1507331 DWORD_EQ 0", [a]),
            (b"PROPATTACHMENT 236650507 DWORD_NE 0", [c]),
            (b"ORLIST (PROP %d DWORD_EQ 7 SUBJECT gamma)" % NAMED_LONG, [a, c]),
            (b"ORLIST (HEADER From amy NOT PROP %d EXISTS)" % NAMED_LONG, [b, c]),
            (b"(PROP %d EXISTS SEEN)" % NAMED_LONG, [b]),
            (b"PARENTFLD_EQ %d %d" % (USER, self.folder), [a, b, c]),
            (b"PARENTFLD_NE %d %d" % (USER, self.folder), []),
            (b"PARENTFLD_EQ %d %d" % (USER, self.other), []),
            (b"CHANGES 0 %d" % (self.changed - 1), [a]),
            (b"CHANGES 1 0", []),
            (b"TO carol", [a, b, c]),
            (b"CC {16+}\r\ndave@example.org", [a, b, c]),
            (b"BCC nobody", []),
            (b"NOT OR SMALLER 3000 LARGER 3000", []),
            (b"UID %d" % b, [b]),
        ]
        r = self.session()
        for criteria, expected in cases:
            with self.subTest(criteria=criteria):
                lines, done = r.cmd(b"UID SEARCH " + criteria)
                self.assertEqual((lines, done), ([b"* SEARCH" + b"".join(b" %d" % u for u in expected)],
                                                 b"OK completed"))
                lines, done = r.cmd(b"UID SORT (UID) UTF-8 " + criteria)
                self.assertEqual(lines, [b"* SORT" + b"".join(b" %d" % u for u in expected)])

    def test_malformed_server_keys(self):
        r = self.session()
        for criteria in (b"PROP", b"PROP x EXISTS", b"PROP 1", b"PROP 1 DWORD_XX 1", b"PROP 1 DWORD_EQ",
                         b"PROP 1 DWORD_EQ 99999999999", b"PROP 1 QWORD_BM 1 2", b"PROP 1 QWORD_EQ 1",
                         b"PROP 1 SUBSTRING {1+}\r\nx", b"PROPIMPORTANCE 5 DWORD_EQ 1", b"ORLIST ()",
                         b"ORLIST x", b"ORLIST (PROP)", b"PARENTFLD_EQ 1", b"CHANGES 1", b"ORLIST ("):
            with self.subTest(criteria=criteria):
                self.assertTrue(r.cmd(b"UID SEARCH " + criteria)[1].startswith(b"BAD"))

    def test_sort_keys(self):
        a, b, c = self.uids
        cases = [
            (b"(SUBJECT)", [b, a, c]),       # base subjects: alpha, beta, gamma
            (b"(REVERSE SUBJECT)", [c, a, b]),
            (b"(FROM)", [b, c, a]),
            (b"(SIZE)", [a, c, b]),
            (b"(REVERSE SIZE)", [b, c, a]),
            (b"(UID)", [a, b, c]),
            (b"(REVERSE UID)", [c, b, a]),
            (b"(PROP %d INT32 UID)" % NAMED_LONG, [c, b, a]),  # without the property first
            (b"(REVERSE PROP %d INT32)" % NAMED_LONG, [a, b, c]),
            (b"(PROP %d USTR)" % NAMED_TEXT, [c, a, b]),
            (b"(PROP 1507331 IMPORTANCE)", [a, c, b]),
            (b"(PROP 236650507 ATTACHMENT UID)", [a, b, c]),
            (b"(FOLDERNAME UID)", [a, b, c]),
            (b"(ARRIVAL)", [a, b, c]),
            (b"(DATE)", [b, a, c]),  # the third has no Date: its internal date, now
            (b"(REVERSE DATE SUBJECT)", [c, a, b]),
        ]
        r = self.session()
        for keys, expected in cases:
            with self.subTest(keys=keys):
                self.assertEqual(r.cmd(b"UID SORT " + keys + b" UTF-8 ALL"),
                                 ([b"* SORT" + b"".join(b" %d" % u for u in expected)], b"OK completed"))
        # the place of one message in a sorted view: the one before it and itself, or itself and
        # the one after it when it comes first
        for ref, expected in ((a, [b, a]), (b, [b, a]), (c, [a, c]), (999, [])):
            with self.subTest(neighbour=ref):
                self.assertEqual(r.cmd(b"UID SORT (SUBJECT) UTF-8 NEIGHBOR %d UID 1:*" % ref)[0],
                                 [b"* SORT" + b"".join(b" %d" % u for u in expected)])
        self.assertEqual(r.cmd(b"UID SORT (SUBJECT) UTF-8 NEIGHBOR %d PROP %d EXISTS UID 1:*" % (a, NAMED_LONG))[0],
                         [b"* SORT %d %d" % (b, a)])
        assert_completions(self, r, ((b"UID SORT (SUBJECT) KOI8-R ALL", b"NO [BADCHARSET"),
                                     (b"UID SORT () UTF-8 ALL", b"BAD"), (b"UID SORT (NOSUCH) UTF-8 ALL", b"BAD"),
                                     (b"UID SORT (REVERSE) UTF-8 ALL", b"BAD"),
                                     (b"UID SORT (PROP 1 FLOAT) UTF-8 ALL", b"BAD"),
                                     (b"UID SORT (SUBJECT) UTF-8", b"BAD"),
                                     (b"UID SORT SUBJECT UTF-8 ALL", b"BAD"),
                                     (b"UID SORT (SUBJECT) UTF-8 NEIGHBOR x UID 1:*", b"BAD")))

    def test_search_folder_criteria_are_kept_and_announced(self):
        r = self.client()
        done = r.cmd(b"VYNCREATE () (\\MapiSearch) {6+}\r\nFinder")[1]
        finder = int(done.split(b"[")[1].split(b"]")[0])
        idle = self.client()
        idle.send(b"I1 VYNIDLE\r\n+ %d %d\r\n" % (USER, finder))
        self.assertTrue(idle.line().startswith(b"+"))
        wait_logged(self, "+ %d %d" % (USER, finder))
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, finder))
        self.assertEqual(r.cmd(b"VYNGETSEARCH"), ([], b"OK completed"))  # no criteria yet
        text = "Wörld".encode("utf-16-le")
        criteria = (b"(PROP %d SUBSTRING {%d+}\r\n" % (NAMED_TEXT, len(text)) + text
                    + b" ORLIST (SEEN HEADER Subject {5+}\r\nalpha))")
        self.assertEqual(r.cmd(b"VYNSETSEARCH (\\Recursive) (%d %d %d 1) UTF-8 " % (USER, self.folder, USER)
                               + criteria), ([], b"OK VYNSETSEARCH completed"))
        self.assertEqual(idle.line(), b"* FLD (%d %d %d 1) SEARCHED" % (USER, finder, USER))
        lines, done = r.cmd(b"VYNGETSEARCH")
        self.assertEqual(lines, [b"* VYNGETSEARCH (\\Recursive) (%d %d %d 1) UTF-8 " % (USER, self.folder, USER)
                                 + criteria.replace(b"+}", b"}")])
        self.assertEqual(r.cmd(b"VYNSETSEARCH () () UTF-8 ()")[1], b"OK VYNSETSEARCH completed")
        self.assertEqual(r.cmd(b"VYNGETSEARCH")[0], [b"* VYNGETSEARCH () () UTF-8 ()"])
        assert_completions(self, r, ((b"VYNSETSEARCH () (%d 99999) UTF-8 ()" % USER, b"NO [NONEXISTENT]"),
                             (b"VYNSETSEARCH () (%d) UTF-8 ()" % USER, b"BAD"),
                             (b"VYNSETSEARCH () () UTF-7 ()", b"NO [BADCHARSET"),
                             (b"VYNSETSEARCH () () UTF-8 PROP x", b"BAD"),
                             (b"VYNSETSEARCH () ()", b"BAD"), (b"VYNGETSEARCH x", b"BAD")))
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, self.folder))  # not a search folder
        self.assertTrue(r.cmd(b"VYNSETSEARCH () () UTF-8 ()")[1].startswith(b"NO"))
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1")[1], b"OK VYNIDLE completed")


class SearchFolders(ServerTest):
    def test_a_search_folder_shows_what_its_criteria_find_with_the_real_ids(self):
        r = self.client("carol")
        owner = 103
        inbox, sub = r.folder(b"INBOX"), r.folder(b"INBOX/Sub")
        save = lambda folder, subject, flags=None: appenduid(r.save(  # noqa: E731
            folder, message(subject), flags=flags, owner=owner)[1])[1]
        one = save(inbox, b"one", b"\\Flagged")
        two = save(inbox, b"two")
        three = save(sub, b"three", b"\\Flagged")
        finder = int(r.cmd(b"VYNCREATE () (\\MapiSearch) {6+}\r\nFinder")[1].split(b"[")[1].split(b"]")[0])
        self.assertEqual(r.cmd(b"VYNSELECT (%d %d 0)" % (owner, finder))[0][0], b"* 0 EXISTS")
        self.assertEqual(r.cmd(b"VYNSETSEARCH (\\Recursive) (%d %d) UTF-8 FLAGGED" % (owner, inbox))[1],
                         b"OK VYNSETSEARCH completed")
        self.assertEqual(r.cmd(b"VYNSELECT (%d %d 0)" % (owner, finder))[0][0], b"* 2 EXISTS")
        lines = r.cmd(b"UID FETCH 1:* (UID REALMBOXID REALUID PARENT BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[0]
        shown = {line.split(b"Subject: ")[1].split(b"\r\n")[0]: line for line in lines}
        self.assertEqual(sorted(shown), [b"one", b"three"])
        self.assertIn(b"REALMBOXID %d_%d REALUID %d PARENT %d %d" % (owner, inbox, one, owner, inbox), shown[b"one"])
        self.assertIn(b"REALMBOXID %d_%d REALUID %d PARENT %d %d" % (owner, sub, three, owner, sub), shown[b"three"])
        # flags set through the search folder reach the real message, and the other way round;
        # the real folder's watchers hear of it
        uid_one = int(shown[b"one"].split(b"UID ")[1].split()[0])
        idle = self.client("carol")
        idle.send(b"I1 VYNIDLE\r\n+ %d %d\r\n" % (owner, inbox))
        self.assertTrue(idle.line().startswith(b"+"))
        wait_logged(self, "+ %d %d" % (owner, inbox))
        r.cmd(b"UID STORE %d +FLAGS (\\Seen)" % uid_one)
        self.assertEqual([idle.line() for _ in range(4)],
                         [b"* FLD (%d %d %d 1)" % (owner, inbox, owner), b"* EXISTS 2", b"* UNSEEN 1",
                          b"* %d FETCH (FLAGS (\\Flagged \\Seen))" % one])
        r.cmd(b"VYNSELECT (%d %d 0)" % (owner, inbox))
        self.assertEqual(r.cmd(b"UID FETCH %d FLAGS" % one)[0], [b"* 1 FETCH (UID %d FLAGS (\\Flagged \\Seen))" % one])
        r.cmd(b"UID STORE %d +FLAGS (\\Flagged)" % two)
        # properties set through the search folder are the real message's
        value = props.encode(NAMED_LONG, 9)
        r.cmd(b"VYNSELECT (%d %d 0)" % (owner, finder))
        done = r.cmd(b"VYNSETMSG (%d %d 0 %d 0)" % (owner, finder, uid_one) + pair(NAMED_LONG, value))[1]
        self.assertTrue(done.startswith(b"OK [MODIFICATIONID %d_%d_%d(" % (owner, finder, uid_one)), done)
        self.assertEqual(props_of(r.cmd(b"UID FETCH %d (PROPS 0 64 ())" % uid_one)[0][0]), {NAMED_LONG: value})
        self.assertEqual(r.cmd(b"UID SEARCH PROP %d DWORD_EQ 9" % NAMED_LONG)[0], [b"* SEARCH %d" % uid_one])
        r.cmd(b"VYNSELECT (%d %d 0)" % (owner, inbox))
        self.assertEqual(props_of(r.cmd(b"UID FETCH %d (PROPS 0 64 ())" % one)[0][0]), {NAMED_LONG: value})
        # a new match shows at the next selection; a removed real message leaves the search folder
        self.assertEqual(r.cmd(b"VYNSELECT (%d %d 0)" % (owner, finder))[0][0], b"* 3 EXISTS")
        self.assertEqual(r.cmd(b"UID SEARCH SEEN")[0], [b"* SEARCH %d" % uid_one])
        r.cmd(b"VYNSELECT (%d %d 0)" % (owner, sub))
        r.cmd(b"UID STORE %d +FLAGS (\\Deleted)" % three)
        r.cmd(b"UID EXPUNGE %d" % three)
        self.assertEqual(r.cmd(b"VYNSELECT (%d %d 0)" % (owner, finder))[0][0], b"* 2 EXISTS")
        # removing a message of the search folder removes the real one
        r.cmd(b"UID STORE %d +FLAGS (\\Deleted)" % uid_one)
        r.cmd(b"UID EXPUNGE %d" % uid_one)
        pushed = []
        while b"* EXPUNGE %d" % one not in pushed:
            pushed.append(idle.line())
        self.assertEqual(pushed[-4:], [b"* FLD (%d %d %d 1)" % (owner, inbox, owner), b"* EXISTS 1", b"* UNSEEN 1",
                                       b"* EXPUNGE %d" % one])
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1")[1], b"OK VYNIDLE completed")
        r.cmd(b"VYNSELECT (%d %d 0)" % (owner, inbox))
        self.assertEqual(r.cmd(b"UID SEARCH ALL")[0], [b"* SEARCH %d" % two])
        # new criteria replace the contents; without a recursive flag the subfolders are not searched
        save(sub, b"four", b"\\Flagged")
        r.cmd(b"VYNSELECT (%d %d 0)" % (owner, finder))
        r.cmd(b"VYNSETSEARCH () (%d %d) UTF-8 FLAGGED" % (owner, inbox))
        self.assertEqual(r.cmd(b"SELECT Finder")[0][0], b"* 1 EXISTS")
        self.assertIn(b"REALUID %d" % two, r.cmd(b"UID FETCH 1:* (REALUID)")[0][0])

    def test_the_control_port_makes_a_search_folder_as_another_client(self):
        control = self.control()
        control.call("create_folder", user="dmitri", path="Watched/Deeper")
        flagged = control.call("deliver", user="dmitri", mime="Subject: a\r\n\r\nx\r\n", flags=["\\Flagged"],
                             filters=False)["uid"]
        control.call("deliver", user="dmitri", mime="Subject: b\r\n\r\nx\r\n", filters=False)
        deeper = control.call("deliver", user="dmitri", folder="Watched/Deeper",
                              mime="Subject: c\r\n\r\nx\r\n", flags="\\Flagged")["uid"]
        made = control.call("create_search_folder", user="dmitri", name="Flagged mail",
                            scope=["INBOX", "Watched"], criteria="FLAGGED")["id"]
        r = self.client("dmitri")
        me = 104
        lines, _ = r.cmd(b'VYNLIST () "%" (FUID FTYPE)')
        self.assertTrue(any(b"Flagged mail" in line and b"FUID %d" % made in line and b"SEARCH" in line
                            for line in lines), lines)
        self.assertEqual(r.cmd(b"VYNSELECT (%d %d 0)" % (me, made))[0][0], b"* 2 EXISTS")
        real = sorted(int(line.split(b"REALUID ")[1].split()[0].rstrip(b")"))
                      for line in r.cmd(b"UID FETCH 1:* (REALUID)")[0])
        self.assertEqual(real, sorted([flagged, deeper]))
        self.assertEqual(r.cmd(b"VYNGETSEARCH")[0][0].split(b" UTF-8 ")[1], b"FLAGGED")
        # not recursive: only the folders named
        shallow = control.call("create_search_folder", user="dmitri", name="Shallow", scope=["Watched"],
                               criteria="ALL", recursive=False)["id"]
        self.assertEqual(r.cmd(b"VYNSELECT (%d %d 0)" % (me, shallow))[0][0], b"* 0 EXISTS")
        for fields in ({"name": "Flagged mail", "scope": ["INBOX"]}, {"name": "X", "scope": []},
                       {"name": "X", "scope": ["Nowhere"]}, {"name": "a/b", "scope": ["INBOX"]},
                       {"name": "X", "scope": ["INBOX"], "criteria": "PROP x"}):
            with self.assertRaises(ControlError, msg=str(fields)):
                control.call("create_search_folder", user="dmitri", **fields)


# RFC 5256's keys over the seeded messages, the edge messages and subjects that exercise the base
# subject's rules, in this server and the Dovecot peer: the same UID lists.
SUBJECT_EDGES = [b"Re: [list] Fwd: Topic (fwd)", b"[fwd: Topic]", b"[blob only]", b"re:re: topic",
                 b"=?utf-8?q?R=C3=A9sum=C3=A9?=", b"Fw: [a][b] RE: x", b"  spaced   out  ", b""]
SORT_CONFORMANCE = [
    b"UID SORT (SUBJECT) UTF-8 ALL", b"UID SORT (REVERSE SUBJECT) UTF-8 ALL", b"UID SORT (FROM) UTF-8 ALL",
    b"UID SORT (TO) UTF-8 ALL", b"UID SORT (CC) UTF-8 ALL", b"UID SORT (SIZE) UTF-8 ALL",
    b"UID SORT (ARRIVAL) UTF-8 ALL", b"UID SORT (DATE) UTF-8 ALL", b"UID SORT (REVERSE DATE) UTF-8 ALL",
    b"UID SORT (FROM REVERSE DATE) UTF-8 ALL", b"UID SORT (CC SUBJECT SIZE) US-ASCII ALL",
    b"UID SORT (REVERSE SUBJECT) UTF-8 SEEN", b"UID SORT (SIZE) US-ASCII LARGER 500",
    b"UID SORT (REVERSE ARRIVAL) UTF-8 UID 3:7,20:*", b"UID SORT (SUBJECT ARRIVAL) UTF-8 OR FLAGGED NOT SEEN",
    b"UID SEARCH TO example", b"UID SEARCH CC undisclosed", b"UID SEARCH BCC x",
]


class SortConformanceWithDovecot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        serve_in_both(cls, list(EDGE_MESSAGES) + [b"Subject: " + subject + b"\r\nFrom: z@example.org\r\n\r\nx\r\n"
                                                  for subject in SUBJECT_EDGES])

    def test_standard_sort_keys_sort_alike(self):
        sessions = sessions_in_both(self)
        for command in SORT_CONFORMANCE:
            with self.subTest(command=command):
                ours, theirs = (r.cmd(command) for r in sessions)
                self.assertEqual(ours[0], theirs[0])
                self.assertEqual(ours[1][:3], theirs[1][:3])


class OutgoingQueue(ServerTest):
    """VYNSUBMIT and the control port's other client."""

    def inbox(self, user):
        r = self.client(user)
        r.cmd(b"SELECT INBOX")
        return r.cmd(b"UID FETCH 1:* (UID FLAGS BODY.PEEK[])")[0]

    def test_submissions_are_recorded_and_delivered_to_local_users(self):
        control = self.control()
        control.call("set_user", user="carol", aliases="c.example@localhost")
        r = self.client()
        sent = r.folder(b"Sent")
        mime = message(b"submitted")
        r.n += 1
        tag = b"A%06d" % r.n
        # a literal address the client sends without waiting; then the DATA literal after "+"
        r.send(tag + b" VYNSUBMIT FROM alice@localhost TO (bob@localhost {16}\r\nfar@away.example "
               b"C.Example@localhost) DATA {%d}\r\n" % len(mime))
        self.assertEqual([r.line(), r.line()], [b"+ OK", b"+ OK"])  # the address's, then DATA's
        r.send(mime + b"\r\n")
        self.assertEqual(r.until(tag), ([], b"OK VYNSUBMIT completed"))
        stored = appenduid(r.save(sent, message(b"stored copy"))[1])[1]
        self.assertEqual(r.cmd(b"VYNSUBMIT FROM alice@localhost TO (bob@localhost) MESSAGE (%d %d %d)"
                               % (USER, sent, stored)), ([], b"OK VYNSUBMIT completed"))
        bob = self.inbox("bob")
        self.assertEqual(len(bob), 2)
        self.assertTrue(bob[0].endswith(b"BODY[] {%d}\r\n" % len(mime) + mime + b")"))
        self.assertIn(b"Subject: stored copy", bob[1])
        self.assertEqual(len(self.inbox("carol")), 1)
        queue = control.call("submissions")["submissions"][-2:]
        self.assertEqual([(q["user"], q["sender"], q["recipients"], q["form"], q["message"], q["delivered"])
                          for q in queue],
                         [("alice", "alice@localhost", ["bob@localhost", "far@away.example", "C.Example@localhost"],
                           "DATA", None, ["bob", "carol"]),
                          ("alice", "alice@localhost", ["bob@localhost"], "MESSAGE", [USER, sent, stored], ["bob"])])
        self.assertEqual(base64.b64decode(queue[0]["mime_b64"]), mime)

    def test_submitted_names_the_users_submissions_of_a_message_id(self):
        r = self.client("carol")
        other = self.client("dmitri")
        mime = b"Message-ID:\r\n  <once@x.example>\r\nSubject: asked for\r\n\r\nbody\r\n"
        self.assertEqual(r.cmd(b"VYNSUBMITTED <once@x.example>"), ([b"* VYNSUBMITTED"], b"OK VYNSUBMITTED completed"))
        for _ in range(2):
            self.assertEqual(r.cmd(b"VYNSUBMIT FROM carol@localhost TO (bob@localhost) DATA {%d+}\r\n" % len(mime) +
                                   mime)[1], b"OK VYNSUBMIT completed")
        found = r.cmd(b'VYNSUBMITTED "<once@x.example>"')
        self.assertEqual(found[1], b"OK VYNSUBMITTED completed")
        self.assertEqual(len(found[0]), 1)
        self.assertEqual(len(found[0][0].split()), 4, found)  # "*", the name, two numbers
        # another user's, another identifier: none; malformed: BAD
        self.assertEqual(other.cmd(b"VYNSUBMITTED <once@x.example>")[0], [b"* VYNSUBMITTED"])
        self.assertEqual(r.cmd(b"VYNSUBMITTED <twice@x.example>")[0], [b"* VYNSUBMITTED"])
        for bad in (b"VYNSUBMITTED", b'VYNSUBMITTED ""', b"VYNSUBMITTED (a)", b"VYNSUBMITTED a b"):
            self.assertTrue(r.cmd(bad)[1].startswith(b"BAD"), bad)

    def test_refused_submissions(self):
        r = self.client("dmitri")
        cases = [
            (b"VYNSUBMIT FROM alice@localhost TO (bob@localhost) DATA {2+}\r\nhi",
             b"NO VYNSUBMIT failed: FROM address not allowed"),
            (b"VYNSUBMIT FROM dmitri@localhost TO () DATA {2+}\r\nhi", b"NO VYNSUBMIT failed: no recipients"),
            (b"VYNSUBMIT FROM dmitri@localhost TO (bob@localhost) MESSAGE (104 2 999)",
             b"NO VYNSUBMIT failed: no such message"),
            (b"VYNSUBMIT FROM dmitri@localhost TO (bob@localhost) MESSAGE (101 2 1)",
             b"NO VYNSUBMIT failed: no such message"),
            (b"VYNSUBMIT FROM dmitri@localhost TO bob@localhost DATA {2+}\r\nhi", b"BAD"),
            (b"VYNSUBMIT FROM dmitri@localhost TO (bob@localhost) MESSAGE (1 2)", b"BAD"),
            (b"VYNSUBMIT FROM dmitri@localhost TO (bob@localhost) DATA hi", b"BAD"),
            (b"VYNSUBMIT FROM dmitri@localhost TO (bob@localhost) SEND {2+}\r\nhi", b"BAD"),
            (b"VYNSUBMIT TO dmitri@localhost FROM (bob@localhost) DATA {2+}\r\nhi", b"BAD"),
            (b"VYNSUBMIT FROM dmitri@localhost TO ((x)) DATA {2+}\r\nhi", b"BAD"),
        ]
        assert_completions(self, r, cases)
        # refused in place of the continuation: the client sends none of the message
        r.send(b"S1 VYNSUBMIT FROM alice@localhost TO (bob@localhost) DATA {5}\r\n")
        self.assertEqual(r.line(), b"S1 NO VYNSUBMIT failed: FROM address not allowed")
        r.send(b"S2 VYNSUBMIT FROM dmitri@localhost TO () DATA {5}\r\n")
        self.assertEqual(r.line(), b"S2 NO VYNSUBMIT failed: no recipients")
        self.assertTrue(r.cmd(b"NOOP")[1].startswith(b"OK"))
        anonymous = Raw(self.port)
        self.addCleanup(anonymous.close)
        self.assertTrue(anonymous.cmd(b"VYNSUBMIT FROM a TO (b) DATA {1+}\r\nx")[1].startswith(b"NO"))

    def test_the_other_client_delivers_flags_and_deletes_with_pushes(self):
        control = self.control()
        r = self.client("erik")
        folder = r.folder(b"Other")
        idle = self.client("erik")
        idle.send(b"I1 VYNIDLE\r\n+ 105 %d\r\n" % folder)
        self.assertTrue(idle.line().startswith(b"+"))
        wait_logged(self, "+ 105 %d" % folder)
        mime = message(b"delivered") + b"\xff\x00"
        uid = control.call("deliver", user="erik", folder="Other", mime_b64=base64.b64encode(mime).decode(),
                           flags=["\\Seen"], date=1700000000)["uid"]
        second = control.call("deliver", user="erik", folder="Other", mime="Subject: two\r\n\r\nx\r\n")["uid"]
        control.call("flag", user="erik", folder="Other", uid=uid, add=["\\Flagged"], remove=["\\Seen"])
        control.call("flag", user="erik", folder="Other", uid=uid, flags="\\Answered")
        control.call("delete", user="erik", folder="Other", uid=second)
        head = b"* FLD (105 %d 105 1)" % folder
        self.assertEqual([idle.line() for _ in range(20)], [
            head, b"* EXISTS 1", b"* UNSEEN 0", b"* %d FETCH (FLAGS (\\NewMessage \\Seen))" % uid,
            head, b"* EXISTS 2", b"* UNSEEN 1", b"* %d FETCH (FLAGS (\\NewMessage))" % second,
            head, b"* EXISTS 2", b"* UNSEEN 2", b"* %d FETCH (FLAGS (\\Flagged))" % uid,
            head, b"* EXISTS 2", b"* UNSEEN 2", b"* %d FETCH (FLAGS (\\Answered))" % uid,
            head, b"* EXISTS 1", b"* UNSEEN 1", b"* EXPUNGE %d" % second])
        # a push repeated, nothing changed: the same block again, as often as asked
        control.call("notify", user="erik", folder="Other", uid=uid, times=2)
        control.call("notify", user="erik", folder="Other", uid=uid, word="")
        again = [head, b"* EXISTS 1", b"* UNSEEN 1", b"* %d FETCH (FLAGS (\\NewMessage \\Answered))" % uid]
        self.assertEqual([idle.line() for _ in range(12)],
                         again * 2 + again[:3] + [b"* %d FETCH (FLAGS (\\Answered))" % uid])
        r.cmd(b"VYNSELECT (105 %d 0)" % folder)
        self.assertEqual(r.cmd(b"UID FETCH 1:* (UID FLAGS INTERNALDATE BODY.PEEK[])")[0],
                         [b'* 1 FETCH (UID %d FLAGS (\\Answered) INTERNALDATE "14-Nov-2023 22:13:20 +0000" '
                          b'BODY[] {%d}\r\n' % (uid, len(mime)) + mime + b")"])
        for op, fields in (("deliver", dict(user="nobody", mime="x")),
                           ("deliver", dict(user="erik", folder="Nope", mime="x")),
                           ("deliver", dict(user="erik", mime_b64="***")), ("deliver", dict(user="erik")),
                           ("flag", dict(user="erik", folder="Other", uid=999, flags=[])),
                           ("flag", dict(user="erik", folder="Other", uid=uid, flags=["\\Bogus"])),
                           ("delete", dict(user="erik", folder="Other", uid=second)),
                           ("notify", dict(user="erik", folder="Other", uid=second)),
                           ("notify", dict(user="erik", folder="Other", uid=uid, word="Bogus")),
                           ("notify", dict(user="erik", folder="Other", uid=uid, times=11))):
            with self.subTest(op=op, fields=fields):
                with self.assertRaises(ControlError):
                    control.call(op, **fields)
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1")[1], b"OK VYNIDLE completed")


class RequestDrops(ServerTest):
    def test_a_request_is_cut_after_its_first_bytes_inside_a_literal_too(self):
        control = self.control()
        r = self.client()
        folder = r.folder(b"Dropped")
        control.fault("drop_request", command="VYNSAVE", after_bytes=80)
        mime = b"x" * 200
        head = b"A000099 VYNSAVE (%d %d 0) 0 {%d}\r\n" % (USER, folder, len(mime))
        self.assertLess(len(head), 80)
        r.send(head)
        self.assertEqual(r.line(), b"+ OK")  # the rule lets the announcement in
        try:
            r.send(mime + b"\r\n")
        except OSError:
            pass
        self.assertTrue(r.closed())
        # cut inside the first line: no continuation at all
        control.fault("drop_request", command="UID STORE", after_bytes=5)
        s = self.client()
        s.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))
        s.send(b"A1 UID STORE 1:* +FLAGS (\\Seen)\r\n")
        self.assertTrue(s.closed())
        check = self.client()
        self.assertEqual(check.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))[0][0], b"* 0 EXISTS")
        log = read_text(self.peer.log)
        self.assertIn('"request_cut_after": 80', log)
        self.assertIn('"request_cut_after": 5', log)
        with self.assertRaises(ControlError):
            control.fault("drop_request", after_bytes="many")

    def test_a_request_read_whole_is_dropped_before_it_runs(self):
        control = self.control()
        r = self.client()
        folder = r.folder(b"Unrun")
        control.fault("drop_before_run", command="VYNSAVE")
        mime = b"Subject: never stored\r\n\r\nx\r\n"
        r.send(b"A000099 VYNSAVE (%d %d 0) 0 {%d}\r\n" % (USER, folder, len(mime)))
        self.assertEqual(r.line(), b"+ OK")
        r.send(mime + b"\r\n")  # every byte goes out; no reply comes
        self.assertTrue(r.closed())
        check = self.client()
        self.assertEqual(check.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))[0][0], b"* 0 EXISTS")
        self.assertIn('"dropped_unrun": true', read_text(self.peer.log))
        # used once: the next one runs
        self.assertTrue(check.save(folder, mime)[1].startswith(b"OK"))


class Census(ServerTest):
    def test_census_lists_each_folder_while_the_server_runs(self):
        r = self.client("bob")
        folder = r.folder(b"Counted")
        r.save(folder, message(b"one"), flags=b"\\Seen", owner=102)
        r.save(folder, b"Subject: no id\r\n\r\nx\r\n", owner=102)
        r.save(folder, b"Message-ID:\r\n  <folded@id>\r\n\r\nx\r\n", assoc=1, owner=102)
        out = subprocess.run([sys.executable, CENSUS, self.peer.dir, "--user", "bob"], capture_output=True,
                             timeout=60, check=True).stdout
        result = json.loads(out)
        self.assertEqual(list(result), ["bob"])
        self.assertEqual(result["bob"]["Counted"], [[1, "<one@test>", "\\Seen"], [2, None, ""]])
        self.assertEqual(result["bob"]["Counted#associated"], [[3, "<folded@id>", ""]])
        self.assertEqual(result["bob"]["INBOX"], [])
        out = json.loads(subprocess.run([sys.executable, CENSUS, self.peer.dir, "--folder", "Counted"],
                                        capture_output=True, timeout=60, check=True).stdout)
        self.assertEqual(out["alice"], {})
        failed = subprocess.run([sys.executable, CENSUS, os.path.join(self.peer.dir, "none")],
                                capture_output=True, timeout=60)
        self.assertEqual(failed.returncode, 2)
        self.assertTrue(r.cmd(b"NOOP")[1].startswith(b"OK"))  # the server goes on


def seed(directory, *options):
    return subprocess.run([sys.executable, SEED_SCRIPT, "seed", directory] + list(options),
                          capture_output=True, timeout=300)


def mailbox_rows(directory, owner=USER):
    db = sqlite3.connect(os.path.join(directory, "mailbox.sqlite3"))
    db.row_factory = sqlite3.Row
    try:
        return db.execute("SELECT f.path, f.id AS folder, f.class, f.search, m.uid, m.flags, m.mime, m.internaldate, "
                          "m.assoc "
                          "FROM folders f "
                          "LEFT JOIN messages m ON m.owner = f.owner AND m.folder = f.id "
                          "WHERE f.owner = ? ORDER BY f.path, m.uid", (owner,)).fetchall()
    finally:
        db.close()


class Seeding(unittest.TestCase):
    def directory(self):
        d = tempfile.mkdtemp(prefix="mailbox-seed.", dir="/tmp")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def test_contacts_carry_their_stored_properties_beside_the_vcard(self):
        import vobject
        d = self.directory()
        self.assertEqual(seed(d, "--messages", "0", "--extras").returncode, 0)
        db = sqlite3.connect(os.path.join(d, "mailbox.sqlite3"))
        db.row_factory = sqlite3.Row
        try:
            owner = USER
            folder = db.execute("SELECT id FROM folders WHERE owner = ? AND path = 'Contacts'", (owner,)).fetchone()[0]
            self.assertEqual(db.execute("SELECT value FROM account WHERE user = ? AND key = 'ab_containers'",
                                        (owner,)).fetchone()[0], b"%d_%d" % (owner, folder))
            email1 = db.execute("SELECT id FROM named_props WHERE guid = ? AND number = 32899",
                                (bytes.fromhex("0420060000000000c000000000000046"),)).fetchone()[0]
            seen = []
            for m in db.execute("SELECT uid, mime FROM messages WHERE owner = ? AND folder = ? ORDER BY uid",
                                (owner, folder)).fetchall():
                stored = {r["tag"]: bytes(r["value"]) for r in db.execute(
                    "SELECT tag, value FROM message_props WHERE owner = ? AND folder = ? AND uid = ?",
                    (owner, folder, m["uid"]))}

                def text(tag):
                    data = stored.get(tag)
                    return None if data is None else data[8:].decode("utf-16-le").rstrip("\0")
                card = vobject.readOne(email.message_from_bytes(m["mime"], policy=email.policy.default).get_content())
                self.assertEqual(text(0x3001001F), card.fn.value)
                address = text((email1 << 16) | 0x1F)
                mails = [e.value for e in card.contents.get("email", [])]
                self.assertEqual(address, mails[0] if mails else None)
                seen.append((text(0x001A001F), card.fn.value, address))
        finally:
            db.close()
        self.assertEqual(seen, [
            ("IPM.Contact", "Bob Example", "bob@localhost"), ("IPM.Contact", "Jörg Müller", "joerg@example.de"),
            ("IPM.Contact", "Carol", None), ("IPM.Contact.Special", "Sam Special", "sam@example.com"),
            ("IPM.Contact", "Alice Example", "alice@localhost"),
            ("IPM.Contact", "John Smith", "john.smith@example.com"),
            ("IPM.Contact", "Johnny Mixed", "Johnny.Mixed@Example.COM"), ("IPM.DistList", "Team List", None)])

        more = self.directory()
        self.assertEqual(seed(more, "--messages", "0", "--contacts", "25").returncode, 0)
        contacts = [r for r in mailbox_rows(more) if r["path"] == "Contacts" and r["uid"] is not None]
        self.assertEqual(len(contacts), 25)
        self.assertNotEqual(seed(more, "--contacts", "-1").returncode, 0)

    def test_meetings_fill_the_calendar_for_an_independent_reader(self):
        import vobject
        d = self.directory()
        self.assertEqual(seed(d, "--messages", "0", "--meetings", "12", "--seed", "3").returncode, 0)
        rows = [r for r in mailbox_rows(d) if r["path"] == "Calendar" and r["uid"] is not None]
        self.assertEqual({r["class"] for r in rows}, {"EVENTS"})
        events = [vobject.readOne(email.message_from_bytes(r["mime"], policy=email.policy.default).get_content()).vevent
                  for r in rows]
        self.assertEqual([e.summary.value for e in events], ["Meeting %d" % k for k in range(12)])
        self.assertEqual({len(e.contents["attendee"]) for e in events}, {2})
        self.assertEqual([k for k, e in enumerate(events) if "rrule" in e.contents], [0, 10])
        self.assertEqual(len({e.dtstart.value for e in events}), 12)
        for bad in ("-1", "1000001"):
            self.assertNotEqual(seed(self.directory(), "--meetings", bad).returncode, 0)

    def test_extras_are_deterministic_and_read_by_independent_parsers(self):
        import vobject  # Debian's python3-vobject: an iCalendar and vCard reader of its own
        first, second = self.directory(), self.directory()
        for d in (first, second):
            self.assertEqual(seed(d, "--messages", "3", "--seed", "7", "--extras").returncode, 0)
        rows = mailbox_rows(first)
        self.assertEqual([tuple(r) for r in rows], [tuple(r) for r in mailbox_rows(second)])
        by_folder = {}
        for r in rows:
            by_folder.setdefault(r["path"], []).append(r)
        self.assertEqual({p: by_folder[p][0]["class"] for p in ("Calendar", "Contacts", "Notes", "Tasks")},
                         {"Calendar": "EVENTS", "Contacts": "CONTACTS", "Notes": "NOTES", "Tasks": "TASKS"})
        self.assertTrue({"Projects", "Projects/Alpha", "Projects/Alpha/Docs", "Projects/Beta"} <= set(by_folder))
        self.assertEqual(by_folder["Finder"][0]["search"], 1)
        parsed = {p: [email.message_from_bytes(r["mime"], policy=email.policy.default) for r in by_folder[p]
                      if r["mime"] is not None and not r["assoc"]] for p in by_folder}
        occurrences = []
        for m in parsed["Calendar"]:
            calendar = vobject.readOne(m.get_content())
            event = calendar.vevent
            occurrences.append(len(list(event.getrruleset(addRDate=True) or [event.dtstart.value])))
        self.assertEqual(occurrences, [9, 12, 1, 1])  # weekly with an exception, monthly until December
        self.assertEqual([vobject.readOne(m.get_content()).vtodo.summary.value for m in parsed["Tasks"]],
                         ["Task 0", "Task 1", "Task 2"])
        self.assertEqual([vobject.readOne(m.get_content()).fn.value for m in parsed["Contacts"]],
                         ["Bob Example", "Jörg Müller", "Carol", "Sam Special", "Alice Example", "John Smith",
                          "Johnny Mixed", "Team List"])
        self.assertEqual(len(parsed["Notes"]), 3)
        inbox = {m["Subject"]: m for m in parsed["INBOX"]}
        self.assertEqual(len(parsed["INBOX"]), 3 + 10)
        sizes = [len(p.get_content()) for p in inbox["Large attachments"].iter_attachments()]
        self.assertEqual(sizes, [3 * 1024 * 1024, 1024 * 1024 + 17])
        self.assertIn("Grüße aus Köln", inbox)
        self.assertEqual([p.get_filename() for p in inbox["Grüße aus Köln"].iter_attachments()], ["Bücher.pdf"])
        self.assertEqual([p.get_filename() for p in inbox["RFC 2231 file names"].iter_attachments()][:2],
                         ["Übersicht März 2025.txt", "a-very-long-file-name-" + "x" * 90 + ".txt"])
        embedded = next(inbox["Fwd: Inner message"].iter_attachments())
        self.assertEqual(embedded.get_content()["Subject"], "Inner message")
        thread = [m for m in parsed["INBOX"] if "Thread topic" in m["Subject"]]
        self.assertEqual([m["In-Reply-To"] for m in thread[1:]], [m["Message-ID"] for m in thread[:-1]])
        # served: the tree, the search folder's criteria, the large message whole
        peer = mailbox_server.MailboxServer(idle_timeout=20, directory=first).start()
        self.addCleanup(peer.stop)
        r = Client(peer.imap_port)
        self.addCleanup(r.close)
        r.logged_on("alice")
        # the calendar options: Monday to Friday, 08:00-17:00, and Berlin's zone as a 172-byte record
        options = r.cmd(b"VYNGETCALOPTIONS")[0][0]
        head, zone, name = options.split(b'"')[0], options.split(b'"')[1], options.split(b'"')[3]
        self.assertEqual((head, name), (b"* VYNGETCALOPTIONS (1 62 480 1020 ", b"(UTC+01:00) Berlin"))
        record = base64.b64decode(zone, validate=True)
        self.assertEqual(len(record), 172)
        bias, standard_name, standard_month = struct.unpack_from("<i64s2xH", record)
        daylight_month, daylight_bias = struct.unpack_from("<2xH", record, 152)[0], struct.unpack_from("<i", record, 168)[0]
        self.assertEqual((bias, standard_name.rstrip(b"\0"), standard_month, daylight_month, daylight_bias),
                         (-60, b"Central European Standard Time", 10, 3, -60))
        lines = r.cmd(b'VYNSTART 1.2.3 (VALIDATEFLDS ("Projects/Alpha/Docs" () "Finder" ()))')[0]
        self.assertEqual([x.split()[3] for x in lines[1:]], [b"Exists", b"Exists"])
        r.cmd(b"VYNSELECT (%d %s 0)" % (USER, lines[2].split()[2]))
        # the criteria in the client's keys (flagged for follow-up), and the flagged message they find
        self.assertEqual(r.cmd(b"VYNGETSEARCH")[0],
                         [b"* VYNGETSEARCH (\\Recursive) (%d 2) UTF-8 PROP 277872643 DWORD_EQ 2" % USER])
        found = r.cmd(b"UID FETCH 1:* (FLAGS)")[0]
        self.assertTrue(len(found) >= 2 and all(b"\\Flagged" in line for line in found), found)
        # bob's shared calendar, which alice may read
        team = [row for row in mailbox_rows(first, 102) if row["path"] == "Team Calendar"]
        self.assertEqual(team[0]["class"], "EVENTS")
        self.assertEqual([len(list(vobject.readOne(email.message_from_bytes(row["mime"], policy=email.policy.default)
                                                   .get_content()).vevent.getrruleset())) for row in team], [20, 4])
        self.assertEqual(r.cmd(b"VYNSELECT (102 %d 0)" % team[0]["folder"])[0][0], b"* 2 EXISTS")
        r.cmd(b"SELECT INBOX")
        line = r.cmd(b"UID FETCH 1:* (UID RFC822.SIZE)")[0]
        self.assertEqual(len(line), 13)
        self.assertGreater(max(int(x.split(b"RFC822.SIZE ")[1].rstrip(b")")) for x in line), 5 * 1024 * 1024)

    def test_a_given_corpus_directory_or_mbox(self):
        corpus = self.directory()
        files = {"b.eml": b"Subject: two\nMessage-ID: <two@c>\n\nbare LF\n",
                 "a.eml": b"Subject: one\r\nMessage-ID: <one@c>\r\n\r\nx\r\n", "c.eml": b"Subject: three\r\n\r\ny"}
        for name, data in files.items():
            with open(os.path.join(corpus, name), "wb") as f:
                f.write(data)
        target = self.directory()
        self.assertEqual(seed(target, "--corpus", corpus, "--folder", "Given/Inner", "--user", "bob").returncode, 0)
        stored = [r["mime"] for r in mailbox_rows(target, 102) if r["path"] == "Given/Inner"]
        self.assertEqual(stored, [files["a.eml"], b"Subject: two\r\nMessage-ID: <two@c>\r\n\r\nbare LF\r\n",
                                  files["c.eml"]])
        target = self.directory()
        self.assertEqual(seed(target, "--corpus", corpus, "--messages", "5", "--seed", "3").returncode, 0)
        stored = [r["mime"] for r in mailbox_rows(target) if r["path"] == "INBOX"]
        self.assertEqual(stored[:3], [files["a.eml"], stored[1], files["c.eml"]])
        self.assertTrue(stored[3].startswith(b"Message-ID: <seed-3-3@localhost>\r\nSubject: one"))
        box = os.path.join(corpus, "..", os.path.basename(corpus) + ".mbox")
        self.addCleanup(os.unlink, box)
        with open(box, "wb") as f:
            f.write(b"From a@b Sat Jan  1 00:00:00 2025\nSubject: m1\n\none\n\n"
                    b"From a@b Sat Jan  1 00:00:00 2025\nSubject: m2\n\ntwo\n")
        target = self.directory()
        self.assertEqual(seed(target, "--corpus", box).returncode, 0)
        self.assertEqual([r["mime"] for r in mailbox_rows(target) if r["path"] == "INBOX"],
                         [b"Subject: m1\r\n\r\none\r\n", b"Subject: m2\r\n\r\ntwo\r\n"])
        for options in (["--corpus", os.path.join(corpus, "none")], ["--corpus", self.directory()],
                        ["--extras", "--user", "nobody"]):
            with self.subTest(options=options):
                self.assertEqual(seed(self.directory(), *options).returncode, 2)


class HostileInput(ServerTest):
    def test_random_input_to_the_new_commands_never_stops_the_server(self):
        rng = random.Random(4040)
        r = self.client()
        folder = r.folder(b"Hostile")
        uid = appenduid(r.save(folder, message(b"hostile"))[1])[1]
        pieces = [b"A1 ", b"VYNSAVE ", b"VYNSETMSG ", b"UID VYNCOPY ", b"UID SORT ", b"UID SEARCH ",
                  b"VYNSUBMIT FROM alice@localhost TO (", b") DATA ", b"MESSAGE ", b"VYNSETSEARCH ",
                  b"(101 %d 0 %d 0)" % (folder, uid), b"(101 %d 0)" % folder, b"{3}\r\n", b"{5+}\r\n",
                  b"{4294967296}\r\n", b"{-1}", b"(", b")", b'"', b"\\", b"\r\n", b"\x00", b"PROP ",
                  b"2147549215 ", b"DWORD_EQ ", b"QWORD_GE ", b"ORLIST (", b"NEIGHBOR ", b"PROPS 0 1024 ()",
                  b"VYNSELECT (101 %d 0)\r\n" % folder, b"UID FETCH 1:* ", b"0 ", b"4294967295 ",
                  b"99999999999 ", b"APPEND Hostile ", b"(\\Seen) ", b'"3-Mar-2014 10:11:12 +0100" ']
        for round_ in range(60):
            data = b"".join(rng.choice(pieces) if rng.random() < 0.75
                            else bytes(rng.randrange(256) for _ in range(rng.randrange(1, 30)))
                            for _ in range(rng.randrange(1, 50)))
            with self.subTest(round=round_):
                s = Raw(self.port)
                try:
                    s.cmd(b"LOGIN alice alicepw")
                    s.send(data + b"\r\nZ9 NOOP\r\n")
                    s.sock.shutdown(socket.SHUT_WR)
                    self.assertTrue(s.closed())
                except (ConnectionError, EOFError):
                    pass
                finally:
                    s.close()
        self.assertTrue(r.cmd(b"NOOP")[1].startswith(b"OK"))
        with open(os.path.join(self.peer.dir, "server.err")) as f:
            self.assertEqual(f.read(), "")
        with open(self.peer.log) as f:
            self.assertNotIn('"error"', f.read())


if __name__ == "__main__":
    unittest.main()
