"""Self-test of the mailbox test server's folder listing, sharing, rights, named-property and
account commands and of the control port's folder, clock and snapshot requests (README.md, "The
contract"). Raw sockets speak the VYN commands; imaplib the standard ones. Part of ctest
mailbox_server_selftest."""
import base64
import imaplib
import os
import random
import re
import sqlite3
import time
import unittest

from test_mailbox_server import (SPECIAL_FOLDERS, TIMEOUT, Raw, Server, read_text)
from mailbox_peer import folders, freebusy, props, seed_more, store
from mailbox_peer.control import Control, ControlError

import mailbox_server

ALICE, BOB = 101, 102
LIST_ITEMS = b"MESSAGES UNSEEN AMESSAGES MYRIGHTS SYNCKEY FUSERID FUID FPARENTUSERID FPARENTUID FTYPE"
_LIST_LINE = re.compile(rb'\* LIST \(([^)]*)\) "/" ("[^"]*"|\{\d+\}\r\n[^ ]*) \((.*)\)\Z', re.S)


def start_folders(r, folders):
    """Runs a session start that makes `folders` [(path, hidden)]; {path: id}."""
    items = b" ".join(b'"%s" (%s)' % (p.encode(), b"\\Hidden" if h else b"") for p, h in folders)
    lines, done = r.cmd(b"VYNSTART 1.2.3 (VALIDATEFLDS (" + items + b"))")
    assert done.startswith(b"OK"), done
    return {p: int(line.split()[2]) for (p, _), line in zip(folders, lines[1:])}


def listing(lines):
    """{name: (flags, {item: value})} of VYNLIST lines; a value is the text after the item word
    (PROPS keeps its parenthesised text whole)."""
    out = {}
    for line in lines:
        m = _LIST_LINE.match(line)
        assert m, line
        name = m.group(2)
        name = name[1:-1] if name.startswith(b'"') else name.split(b"\r\n", 1)[1]
        items, rest = {}, m.group(3)
        while rest:
            word, rest = rest.split(b" ", 1)
            if rest.startswith(b"("):
                depth, k = 0, 0
                while True:
                    depth += {b"("[0]: 1, b")"[0]: -1}.get(rest[k], 0)
                    k += 1
                    if depth == 0:
                        break
                value, rest = rest[:k], rest[k + 1:]
            else:
                value, _, rest = rest.partition(b" ")
            items[word] = value
        out[name.decode()] = (m.group(1).split(), items)
    return out


class FolderListing(Server):
    """VYNLIST in the forms the client sends, and the standard LIST and LSUB."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        r = Raw(cls.port).logged_on("alice")
        cls.ids = start_folders(r, SPECIAL_FOLDERS + [("Projects", 0), ("Projects/Plans", 0), ("Projects/Old", 0)])
        for path, kind in (("Tasks", b"TASKS"), ("Calendar", b"IPF.Appointment"), ("Contacts", b"CONTACTS"),
                           ("Notes", b"IPF.StickyNote"), ("Journal", b"JOURNAL")):
            assert r.cmd(b"VYNSETTYPE (101 %d) %s" % (cls.ids[path], kind))[1].startswith(b"OK")
        done = r.cmd(b"VYNCREATE () (\\MapiSearch) {5+}\r\nFound")[1]
        cls.ids["Found"] = int(re.match(rb"OK \[(\d+)\]", done).group(1))
        with sqlite3.connect(os.path.join(cls.peer.dir, "mailbox.sqlite3")) as db:
            for assoc, flags in ((0, ""), (0, "\\Seen"), (0, ""), (1, "")):
                uid = db.execute("SELECT uidnext FROM folders WHERE owner = 101 AND id = ?",
                                 (cls.ids["INBOX"],)).fetchone()[0]
                db.execute("UPDATE folders SET uidnext = ? WHERE owner = 101 AND id = ?", (uid + 1, cls.ids["INBOX"]))
                db.execute("INSERT INTO messages VALUES (101, ?, ?, ?, ?, 0, 2, X'0D0A')",
                           (cls.ids["INBOX"], uid, assoc, flags))
        r.close()

    def alice(self):
        return self.raw().logged_on("alice")

    def test_the_own_root_lists_one_level_or_the_whole_tree(self):
        r = self.alice()
        for pattern, names in ((b"%", {"INBOX", "Projects", "MAPI_STORE", "Calendar", "Found", "Spam"}),
                               (b"*", {"Projects/Plans", "MAPI_STORE/MAPI_ROOT/IPM_ROOT", "INBOX"})):
            with self.subTest(pattern=pattern):
                lines, done = r.cmd(b'VYNLIST () "%s" (%s PROPS 1024 ())' % (pattern, LIST_ITEMS))
                self.assertEqual(done, b"OK VYNLIST completed")
                got = listing(lines)
                self.assertTrue(names <= set(got), set(got))
                if pattern == b"%":
                    self.assertFalse(any("/" in n for n in got))
        got = listing(r.cmd(b'VYNLIST () "*" (%s)' % LIST_ITEMS)[0])
        flags, inbox = got["INBOX"]
        self.assertEqual(inbox, {b"MESSAGES": b"3", b"UNSEEN": b"2", b"AMESSAGES": b"1",
                                 b"MYRIGHTS": b"(lrswipkxtea)", b"SYNCKEY": inbox[b"SYNCKEY"],
                                 b"FUSERID": b"101", b"FUID": b"%d" % self.ids["INBOX"],
                                 b"FPARENTUSERID": b"101", b"FPARENTUID": b"1", b"FTYPE": b"NORMAL"})
        self.assertEqual(list(inbox), LIST_ITEMS.split())  # in the order asked for
        self.assertRegex(inbox[b"SYNCKEY"], rb"\A0_[1-9]\d*\Z")  # the folder's last modification id
        self.assertEqual(flags, [b"\\HasNoChildren"])
        self.assertEqual(got["Projects"][0], [b"\\HasChildren"])
        self.assertEqual(got["Projects/Plans"][1][b"FPARENTUID"], b"%d" % self.ids["Projects"])
        self.assertEqual(got["MAPI_STORE"][0], [b"\\HasChildren", b"\\Hidden"])
        self.assertEqual(got["Found"][0], [b"\\HasNoChildren", b"\\MapiSearch"])
        types = {name: got[name][1][b"FTYPE"] for name in
                 ("Tasks", "Calendar", "Contacts", "Notes", "Journal", "Found", "Drafts")}
        self.assertEqual(types, {"Tasks": b"TASKS", "Calendar": b"EVENTS", "Contacts": b"CONTACTS",
                                 "Notes": b"NOTES", "Journal": b"JOURNAL", "Found": b"SEARCH",
                                 "Drafts": b"NORMAL"})

    def test_one_folder_its_children_and_the_id_form(self):
        r = self.alice()
        projects = self.ids["Projects"]
        cases = [
            (b'VYNLIST (101 %d) "" (%s PROPS 32768 ())' % (projects, LIST_ITEMS), ["Projects"]),
            (b'VYNLIST (101 %d) "%%" (FUSERID FUID)' % projects, ["Projects/Old", "Projects/Plans"]),
            (b'VYNLIST (101 %d) "*" (FUID)' % projects, ["Projects/Old", "Projects/Plans"]),
            (b'VYNLIST (101 %d) "%%" (FUSERID FUID)' % self.ids["INBOX"], []),
        ]
        for command, names in cases:
            with self.subTest(command=command):
                lines, done = r.cmd(command)
                self.assertEqual(done, b"OK VYNLIST completed")
                self.assertEqual(list(listing(lines)), names)
        lines, _ = r.cmd(b'VYNLIST (101 %d) "%%" (FUSERID FUID)' % projects)
        self.assertEqual(lines[0], b'* LIST (\\HasNoChildren) "/" "Projects/Old" (FUSERID 101 FUID %d)'
                         % self.ids["Projects/Old"])

    def test_tree_validity_follows_the_tree(self):
        r = self.alice()

        def validity():
            lines, done = r.cmd(b'VYNLIST (101 %d) "" (TREEVALIDITY)' % self.ids["INBOX"])
            self.assertEqual(done, b"OK VYNLIST completed")
            return int(re.search(rb"\(TREEVALIDITY (\d+)\)\Z", lines[0]).group(1))
        first = validity()
        self.assertEqual(validity(), first)
        made = r.cmd(b"VYNCREATE () () {4+}\r\nTemp")[1]
        fid = int(re.match(rb"OK \[(\d+)\]", made).group(1))
        self.assertNotEqual(validity(), first)
        self.assertTrue(r.cmd(b"VYNDELETE (101 %d) (\\Delete)" % fid)[1].startswith(b"OK"))
        second = validity()
        r.cmd(b"VYNRENAME (101 %d) (101 1) {5+}\r\nPlans" % self.ids["Projects/Old"])
        self.assertNotEqual(validity(), second)
        r.cmd(b"VYNRENAME (101 %d) (101 %d) {3+}\r\nOld" % (self.ids["Projects/Old"], self.ids["Projects"]))
        self.assertEqual(validity(), second)
        self.assertNotEqual(second, 0xFFFFFFFF)

    def test_refusals(self):
        r = self.alice()
        cases = [
            (b'VYNLIST (101 999) "" (FUID)', b"NO [NONEXISTENT]"),
            (b'VYNLIST (102 2) "" (FUID)', b"NO [NONEXISTENT]"),  # bob's Inbox: no right on it
            (b'VYNLIST () "A*" (FUID)', b"BAD"),
            (b'VYNLIST () "*" (FUID NOSUCHITEM)', b"BAD"),
            (b'VYNLIST () "*" (PROPS x ())', b"BAD"),
            (b'VYNLIST () "*" (PROPS 10 (x))', b"BAD"),
            (b'VYNLIST () "*" (PROPS 10)', b"BAD"),
            (b'VYNLIST (101) "*" (FUID)', b"BAD"),
            (b'VYNLIST () "*"', b"BAD"),
            (b'VYNLIST "" "*" (FUID)', b"BAD"),
        ]
        for command, status in cases:
            with self.subTest(command=command):
                self.assertTrue(r.cmd(command)[1].startswith(status))

    def test_standard_list_and_lsub(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=TIMEOUT)
        self.addCleanup(m.shutdown)
        m.login("alice", "alicepw")
        cases = [
            (("", "*"), {"INBOX", "Projects", "Projects/Plans", "Projects/Old", "Calendar"}, set()),
            (("", "%"), {"INBOX", "Projects", "Calendar"}, {"Projects/Plans"}),
            (("Projects/", "%"), {"Projects/Plans", "Projects/Old"}, {"Projects"}),
            (("", "inbox"), {"INBOX"}, {"Projects"}),
            (("", "P*s"), {"Projects", "Projects/Plans"}, {"Projects/Old"}),
        ]
        for (reference, pattern), present, absent in cases:
            for command in (m.list, m.lsub):
                with self.subTest(reference=reference, pattern=pattern, command=command.__name__):
                    status, data = command('"%s"' % reference, '"%s"' % pattern)
                    self.assertEqual(status, "OK")
                    names = {re.search(rb'"/" "?([^"]*)"?\Z', d).group(1).decode() for d in data if d}
                    self.assertTrue(present <= names, names)
                    self.assertFalse(absent & names, names)
                    self.assertFalse(any(n.startswith("MAPI_STORE") for n in names))
        # a pattern a backtracking matcher would take ages over is answered at once; an over-long one refused
        r = self.alice()
        made = r.cmd(b"VYNCREATE () () {60+}\r\n" + b"a" * 60)[1]
        r.cmd(b"VYNCREATE (101 %s) () {1+}\r\nb" % re.match(rb"OK \[(\d+)\]", made).group(1))
        lines, done = r.cmd(b'LIST "" "' + b"%a" * 20 + b'b"')  # "%" stops at the "/" before "b"
        self.assertEqual((lines, done), ([], b"OK completed"))
        self.assertTrue(r.cmd(b'LIST "" "' + b"*" * 1025 + b'"')[1].startswith(b"BAD"))
        status, data = m.list('""', "*")
        flags = {re.search(rb'"/" "?([^"]*)"?\Z', d).group(1): d.split(b")")[0] for d in data}
        self.assertEqual(flags[b"Projects"], b"(\\HasChildren")
        self.assertEqual(m.list('""', '""')[1], [b'(\\Noselect) "/" ""'])


class ListPatterns(unittest.TestCase):
    def test_wildcards_match_as_a_regular_expression_would(self):
        seed = 3501
        rng = random.Random(seed)
        for _ in range(20000):
            pattern = "".join(rng.choice("ab/*%") for _ in range(rng.randrange(0, 8)))
            name = "".join(rng.choice("ab/") for _ in range(rng.randrange(0, 8)))
            expected = re.fullmatch("".join(".*" if c == "*" else "[^/]*" if c == "%" else re.escape(c)
                                            for c in pattern), name, re.S) is not None
            self.assertEqual(folders.wildcard_match(pattern, name), expected, (seed, pattern, name))


class FolderProperties(Server):
    def test_properties_are_kept_listed_within_the_size_and_deleted(self):
        r = self.raw().logged_on("alice")
        inbox = start_folders(r, [("INBOX", 0)])["INBOX"]
        idle = self.raw().logged_on("alice")
        idle.send(b"I1 VYNIDLE\r\n+ 101 1\r\n")
        self.assertTrue(idle.line().startswith(b"+"))
        deadline = time.monotonic() + TIMEOUT
        while '"idle_line": "+ 101 1"' not in read_text(self.peer.log):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        # values in their serialised form (a text holding ")" and CR); a stream's raw bytes
        small = props.encode(805371935, "ab)\r")
        raw = bytes(range(256)) * 8
        big = props.from_stream(267780127, raw)
        r.send(b"A1 VYNSETFLD (101 %d) 805371935 {%d+}\r\n%s 267780127 {%d}\r\n" % (inbox, len(small), small, len(raw)))
        self.assertEqual(r.line(), b"+ OK")  # a synchronising literal: a stream's value
        r.send(raw + b" 1\r\n")
        self.assertTrue(r.until(b"A1")[1].startswith(b"BAD"))  # a value is a literal or 0
        r.send(b"A2 VYNSETFLD (101 %d) 805371935 {%d+}\r\n%s 267780127 {%d}\r\n" % (inbox, len(small), small, len(raw)))
        self.assertEqual(r.line(), b"+ OK")
        r.send(raw + b"\r\n")
        self.assertEqual(r.until(b"A2"), ([], b"OK VYNSETFLD completed"))
        self.assertEqual(idle.line(), b"* FLD (101 %d 101 1) MODIFIED" % inbox)
        # a value that is not one of its type, or fails its CRC, is refused and nothing is kept
        bad = small[:-3] + b"X" + small[-2:]
        for value in (bad, b"ab)\r", props.encode(0x3002001E, "x")):
            with self.subTest(value=value):
                done = r.cmd(b"VYNSETFLD (101 %d) 1 0 805371935 {%d+}\r\n%s" % (inbox, len(value), value))[1]
                self.assertTrue(done.startswith(b"NO property 805371935: "), done)
        cases = [
            (b"PROPS 1024 ()", b"PROPS (805371935 {%d}\r\n%s)" % (len(small), small)),
            (b"PROPS 32768 ()", b"PROPS (267780127 {%d}\r\n%s 805371935 {%d}\r\n%s)" % (len(big), big, len(small), small)),
            (b"PROPS 32768 (267780127)", b"PROPS (267780127 {%d}\r\n%s)" % (len(big), big)),
            (b"PROPS 32768 (1)", b"PROPS ()"),
        ]
        for items, expected in cases:
            with self.subTest(items=items):
                lines, _ = r.cmd(b'VYNLIST (101 %d) "" (%s)' % (inbox, items))
                self.assertEqual(lines, [b'* LIST (\\HasNoChildren) "/" "INBOX" (' + expected + b")"])
        self.assertEqual(r.cmd(b"VYNSETFLD (101 %d) 267780127 0" % inbox)[1], b"OK VYNSETFLD completed")
        lines, _ = r.cmd(b'VYNLIST (101 %d) "" (PROPS 32768 ())' % inbox)
        self.assertTrue(lines[0].endswith(b"(PROPS (805371935 {%d}\r\n%s))" % (len(small), small)))
        for command, status in ((b"VYNSETFLD (101 %d)" % inbox, b"BAD"),
                                (b"VYNSETFLD (101 %d) 1" % inbox, b"BAD"),
                                (b"VYNSETFLD (101 %d) x 0" % inbox, b"BAD"),
                                (b"VYNSETFLD (101 %d) 99999999999 0" % inbox, b"BAD"),
                                (b"VYNSETFLD (101 %d) 1 NIL" % inbox, b"BAD"),
                                (b"VYNSETFLD (102 2) 1 0", b"NO [NONEXISTENT]"),
                                (b"VYNSETFLD (101 9999) 1 0", b"NO [NONEXISTENT]")):
            with self.subTest(command=command):
                self.assertTrue(r.cmd(command)[1].startswith(status))
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1")[1], b"OK VYNIDLE completed")

    def test_stopping_a_search(self):
        r = self.raw().logged_on("bob")
        inbox = start_folders(r, [("INBOX", 0)])["INBOX"]
        found = int(re.match(rb"OK \[(\d+)\]", r.cmd(b"VYNCREATE () (\\MapiSearch) {1+}\r\nS")[1]).group(1))
        cases = [(b"VYNSTOPSEARCH (102 %d)" % found, b"OK VYNSTOPSEARCH completed"),
                 (b"VYNSTOPSEARCH (102 %d)" % found, b"OK VYNSTOPSEARCH completed"),
                 (b"VYNSTOPSEARCH (102 %d)" % inbox, b"NO not a search folder"),
                 (b"VYNSTOPSEARCH (101 2)", b"NO [NONEXISTENT] no such folder"),
                 (b"VYNSTOPSEARCH ()", b"BAD (owner folder) expected"),
                 (b"VYNSTOPSEARCH", b"BAD (owner folder) expected")]
        for command, reply in cases:
            with self.subTest(command=command):
                self.assertEqual(r.cmd(command)[1], reply)
        with sqlite3.connect(os.path.join(self.peer.dir, "mailbox.sqlite3")) as db:
            self.assertEqual(db.execute("SELECT * FROM stopped_searches").fetchall(), [(BOB, found)])


class RightsAndSharing(Server):
    """Alice gives bob rights on her folders; bob lists, subscribes and sees them in his tree.
    They share alice's folders: one server for the class, its mailbox put back as it started
    (the control port's restore) before each test."""

    @classmethod
    def setUpClass(cls):
        cls.peer = mailbox_server.MailboxServer(idle_timeout=20).start()
        cls.addClassCleanup(cls.peer.stop)
        control = Control(cls.peer.control_port)
        try:
            control.call("snapshot", name="started")
        finally:
            control.close()

    @classmethod
    def tearDownClass(cls):
        pass

    def setUp(self):
        control = Control(self.peer.control_port)
        self.addCleanup(control.close)
        control.call("restore", name="started")
        self.port = self.peer.imap_port
        self.alice = self.raw().logged_on("alice")
        self.bob = self.raw().logged_on("bob")
        self.ids = start_folders(self.alice, [("Calendar", 0), ("Calendar/Team", 0), ("My Notes", 0),
                                              ("Private", 0)])
        self.alice.cmd(b"VYNSETTYPE (101 %d) EVENTS" % self.ids["Calendar"])

    def acl(self, r, fid, *identifier):
        lines, done = r.cmd(b"VYNGETACL (101 %d)" % fid + b"".join(b" " + i for i in identifier))
        return lines, done

    def test_access_lists_and_own_rights(self):
        cal, team = self.ids["Calendar"], self.ids["Calendar/Team"]
        a = self.alice
        self.assertEqual(a.cmd(b"VYNSETACL (101 %d) (\\Recursive) bob lr" % cal)[1], b"OK VYNSETACL completed")
        self.assertEqual(self.acl(a, cal), ([b"* VYNGETACL FLAGS (\\Recursive)", b"* VYNGETACL bob lr"],
                                            b"OK VYNGETACL completed"))
        self.assertEqual(self.acl(a, team)[0], [b"* VYNGETACL FLAGS ()", b"* VYNGETACL bob lr"])
        steps = [  # (command, then alice's list of Calendar, then bob's own rights on it)
            (b"VYNSETACL (101 %d) () anyone r" % cal, [b"anyone r", b"bob lr"], b"lr"),
            (b"VYNSETACL (101 %d) () bob +wsi" % cal, [b"anyone r", b"bob lrswi"], b"lrswi"),
            (b'VYNSETACL (101 %d) () "bob" "-w"' % cal, [b"anyone r", b"bob lrsi"], b"lrsi"),
            (b"VYNSETACL (101 %d) () bob tlr" % cal, [b"anyone r", b"bob lrt"], b"lrt"),
            (b"VYNDELETEACL (101 %d) anyone" % cal, [b"bob lrt"], b"lrt"),
            (b'VYNSETACL (101 %d) () bob ""' % cal, [], b""),
            (b"VYNSETACL (101 %d) () bob lra" % cal, [b"bob lra"], b"lra"),
        ]
        for command, entries, mine in steps:
            with self.subTest(command=command):
                self.assertTrue(a.cmd(command)[1].startswith(b"OK"))
                lines, done = self.acl(a, cal)
                self.assertEqual(lines, [b"* VYNGETACL FLAGS ()"] + [b"* VYNGETACL " + e for e in entries])
                lines, done = self.bob.cmd(b"VYNMYRIGHTSACL (101 %d)" % cal)
                if mine:
                    self.assertEqual((lines, done), ([b"* VYNMYRIGHTSACL " + mine], b"OK VYNMYRIGHTSACL completed"))
                else:
                    self.assertEqual(done, b"NO [NONEXISTENT] no such folder")
        # with "a" bob reads and changes the list himself
        self.assertEqual(self.acl(self.bob, cal, b"bob"), ([b"* VYNGETACL FLAGS ()", b"* VYNGETACL bob lra"],
                                                          b"OK VYNGETACL completed"))
        self.assertEqual(self.acl(self.bob, cal, b"carol")[0], [b"* VYNGETACL FLAGS ()"])
        self.assertEqual(self.bob.cmd(b"VYNMYRIGHTSACL (101 %d)" % self.ids["Private"])[1],
                         b"NO [NONEXISTENT] no such folder")
        self.assertEqual(a.cmd(b"VYNMYRIGHTSACL (101 %d)" % cal), ([b"* VYNMYRIGHTSACL lrswipkxtea"],
                                                                    b"OK VYNMYRIGHTSACL completed"))
        carol = self.raw().logged_on("carol")
        refusals = [
            (self.bob, b"VYNGETACL (101 %d)" % team, b"NO [NOPERM] ACL denied"),
            (self.bob, b"VYNSETACL (101 %d) () carol lr" % team, b"NO [NOPERM] ACL denied"),
            (self.bob, b"VYNDELETEACL (101 %d) bob" % team, b"NO [NOPERM] ACL denied"),
            (carol, b"VYNGETACL (101 %d)" % cal, b"NO [NONEXISTENT] no such folder"),
            (a, b"VYNGETACL (101 99999)", b"NO [NONEXISTENT] no such folder"),
            (a, b"VYNSETACL (101 %d) () nobody lr" % cal, b"NO Invalid user"),
            (a, b"VYNSETACL (101 %d) () #shared lr" % cal, b"NO Invalid user"),
            (a, b"VYNDELETEACL (101 %d) nobody" % cal, b"NO Invalid user"),
            (a, b"VYNSETACL (101 %d) () bob lrQ" % cal, b"BAD"),
            (a, b"VYNSETACL (101 %d) () bob +-l" % cal, b"BAD"),
            (a, b"VYNSETACL (101 %d) (\\Other) bob l" % cal, b"BAD"),
            (a, b"VYNSETACL (101 %d) () bob" % cal, b"BAD"),
            (a, b"VYNSETACL (101 %d)" % cal, b"BAD"),
            (a, b"VYNGETACL (101 %d) a b" % cal, b"BAD"),
            (a, b"VYNMYRIGHTSACL 101 %d" % cal, b"BAD"),
            (a, b"VYNDELETEACL (101 %d)" % cal, b"BAD"),
        ]
        for who, command, status in refusals:
            with self.subTest(command=command):
                self.assertTrue(who.cmd(command)[1].startswith(status))
        # without an identifier and rights only the flag changes
        self.assertEqual(a.cmd(b"VYNSETACL (101 %d) (\\Recursive)" % team)[1], b"OK VYNSETACL completed")
        self.assertEqual(self.acl(a, team)[0], [b"* VYNGETACL FLAGS (\\Recursive)", b"* VYNGETACL bob lr"])

    def test_granted_and_denied_pairs_and_the_container(self):
        a, cal = self.alice, self.ids["Calendar"]
        steps = [  # (rights sent, alice's entry for bob after it, bob's own rights)
            (b'"lri \\"\\""', b'lri ""', b"lri"),
            (b'"lrswi w"', b"lrswi w", b"lrsi"),
            (b'"ril  lrswipkxteabn"', b"lri lrswipkxteabn", b""),
            (b'"\\"\\" \\"\\""', b'"" ""', b""),  # kept: a "none" entry stays listed
            (b'"lr \\"\\""', b'lr ""', b"lr"),
            (b"+w", b"lrw", b"lrw"),  # the letters form drops the pair
        ]
        for sent, entry, mine in steps:
            with self.subTest(sent=sent):
                self.assertEqual(a.cmd(b"VYNSETACL (101 %d) () bob " % cal + sent)[1], b"OK VYNSETACL completed")
                self.assertEqual(self.acl(a, cal, b"bob")[0], [b"* VYNGETACL FLAGS ()", b"* VYNGETACL bob " + entry])
                lines, done = self.bob.cmd(b"VYNMYRIGHTSACL (101 %d)" % cal)
                if mine:
                    self.assertEqual(lines, [b"* VYNMYRIGHTSACL " + mine])
                else:
                    self.assertEqual(done, b"NO [NONEXISTENT] no such folder")
        # anyone's denied letters take from bob's own grant too; recursive pairs reach the subfolders
        a.cmd(b'VYNSETACL (101 %d) (\\Recursive) anyone "\\"\\" w"' % cal)
        self.assertEqual(self.bob.cmd(b"VYNMYRIGHTSACL (101 %d)" % cal)[0], [b"* VYNMYRIGHTSACL lr"])
        self.assertEqual(self.acl(a, self.ids["Calendar/Team"], b"anyone")[0][1], b'* VYNGETACL anyone "" w')
        self.assertTrue(a.cmd(b"VYNDELETEACL (101 %d) bob" % cal)[1].startswith(b"OK"))
        a.cmd(b'VYNSETACL (101 %d) () bob "lr \\"\\""' % cal)
        self.assertEqual(self.acl(a, cal, b"bob")[0][1], b'* VYNGETACL bob lr ""')
        # the top container: the owner keeps mailbox-wide entries there; bob sees it by lookup alone
        self.assertEqual(a.cmd(b'VYNSETACL (101 1) () bob "bn \\"\\""')[1], b"OK VYNSETACL completed")
        self.assertEqual(self.acl(a, 1), ([b"* VYNGETACL FLAGS ()", b'* VYNGETACL bob bn ""'],
                                          b"OK VYNGETACL completed"))
        self.assertEqual(self.bob.cmd(b"VYNMYRIGHTSACL (101 1)")[0], [b"* VYNMYRIGHTSACL lbn"])
        self.assertEqual(self.bob.cmd(b"VYNGETACL (101 1)")[1], b"NO [NOPERM] ACL denied")
        self.assertTrue(a.cmd(b"VYNDELETEACL (101 1) bob")[1].startswith(b"OK"))
        self.assertEqual(self.acl(a, 1)[0], [b"* VYNGETACL FLAGS ()"])
        for sent in (b'"lr w x"', b'"lr -w"', b'"+lr w"', b'"lr wQ"', b'" lr"', b'"lr "'):
            with self.subTest(sent=sent):
                self.assertTrue(a.cmd(b"VYNSETACL (101 %d) () bob " % cal + sent)[1].startswith(b"BAD"))
        control = Control(self.peer.control_port)
        self.addCleanup(control.close)
        control.call("set_acl", owner="alice", path="", identifier="carol", rights="b n")
        control.call("set_acl", owner="alice", path="Private", identifier="carol", rights='l ""')
        self.assertEqual(self.acl(a, 1, b"carol")[0][1], b"* VYNGETACL carol b n")
        self.assertEqual(self.acl(a, self.ids["Private"], b"carol")[0][1], b'* VYNGETACL carol l ""')

    def test_shares_subscriptions_and_the_shared_tree(self):
        a, b = self.alice, self.bob
        cal, notes = self.ids["Calendar"], self.ids["My Notes"]
        self.assertEqual(b.cmd(b"VYNLISTSHARES alice"), ([b"* VYNLISTSHARES "], b"OK VYNLISTSHARES completed"))
        a.cmd(b"VYNSETACL (101 %d) (\\Recursive) bob lr" % cal)
        a.cmd(b"VYNSETACL (101 %d) () anyone lrs" % notes)
        self.assertEqual(b.cmd(b"VYNLISTSHARES alice")[0],
                         [b"* VYNLISTSHARES Calendar Calendar/Team My&ACA-Notes"])
        self.assertEqual(a.cmd(b"VYNLISTSHARES alice")[0],
                         [b"* VYNLISTSHARES Calendar Calendar/Team My&ACA-Notes"])
        self.assertEqual(b.cmd(b"VYNLISTSHARES carol")[0], [b"* VYNLISTSHARES "])
        cases = [
            (b"VYNSUBSCRIBE nobody Calendar", b"NO Invalid user"),
            (b"VYNSUBSCRIBE #public Calendar", b"NO Invalid user"),
            (b"VYNSUBSCRIBE alice Private", b"NO Invalid share"),
            (b"VYNSUBSCRIBE alice Nothing", b"NO Invalid share"),
            (b'VYNSUBSCRIBE alice ""', b"NO Invalid share"),
            (b"VYNSUBSCRIBE bob INBOX", b"NO Invalid share"),
            (b"VYNSUBSCRIBE alice", b"BAD"),
            (b"VYNSUBSCRIBE alice (Calendar)", b"BAD"),
            (b"VYNSUBSCRIBE alice Calendar", b"OK VYNSUBSCRIBE completed"),
            (b'VYNSUBSCRIBE alice "My Notes"', b"OK VYNSUBSCRIBE completed"),
            (b"VYNSUBSCRIBE alice Calendar", b"OK VYNSUBSCRIBE completed"),
        ]
        for command, status in cases:
            with self.subTest(command=command):
                self.assertTrue(b.cmd(command)[1].startswith(status))
        got = listing(b.cmd(b'VYNLIST () "*" (%s)' % LIST_ITEMS)[0])
        shared = got["Other Users/alice/Calendar"]
        self.assertEqual(shared[0], [b"\\HasChildren"])
        self.assertEqual((shared[1][b"FUSERID"], shared[1][b"FUID"], shared[1][b"FTYPE"], shared[1][b"MYRIGHTS"]),
                         (b"101", b"%d" % cal, b"EVENTS", b"(lr)"))
        self.assertIn("Other Users/alice/Calendar/Team", got)
        self.assertIn("Other Users/alice/My Notes", got)
        self.assertNotIn("Other Users/alice/Private", got)
        one_level = listing(b.cmd(b'VYNLIST () "%" (FUID)')[0])
        self.assertIn("Other Users/alice/Calendar", one_level)
        self.assertNotIn("Other Users/alice/Calendar/Team", one_level)
        self.assertEqual(list(listing(b.cmd(b'VYNLIST (101 %d) "%%" (FUID)' % cal)[0])),
                         ["Other Users/alice/Calendar/Team"])
        b.cmd(b'VYNSUBSCRIBE alice "Calendar/Team"')  # below a subscribed one: listed once
        lines = b.cmd(b'VYNLIST () "*" (FUID)')[0]
        self.assertEqual(sum(1 for line in lines if b'"Other Users/alice/Calendar/Team"' in line), 1)
        # the public owner's folders are readable by everyone
        self.assertIn("Public/Domain Contacts", listing(b.cmd(b'VYNLIST (3 1) "%" (FUID)')[0]))
        self.assertEqual(b.cmd(b"VYNUNSUBSCRIBE (101 %d)" % cal)[1], b"OK VYNUNSUBSCRIBE completed")
        self.assertEqual(b.cmd(b"VYNUNSUBSCRIBE (101 %d)" % cal)[1], b"NO [NONEXISTENT] not subscribed")
        self.assertEqual(b.cmd(b"VYNUNSUBSCRIBE 101 3")[1], b"BAD (owner folder) expected")
        self.assertNotIn("Other Users/alice/Calendar", listing(b.cmd(b'VYNLIST () "*" (FUID)')[0]))
        # rights taken away hide a subscribed folder again
        a.cmd(b"VYNDELETEACL (101 %d) anyone" % notes)
        self.assertNotIn("Other Users/alice/My Notes", listing(b.cmd(b'VYNLIST () "*" (FUID)')[0]))

    def test_another_users_top_container_hangs_below_the_marker_named_after_them(self):
        a, b = self.alice, self.bob
        cal = self.ids["Calendar"]
        items = b"(MYRIGHTS FUSERID FUID FPARENTUSERID FPARENTUID)"
        top = b'VYNLIST (101 1) "" ' + items
        self.assertEqual(b.cmd(top)[1], b"NO [NONEXISTENT] no such folder")  # nothing shared yet
        a.cmd(b"VYNSETACL (101 %d) () bob lr" % cal)
        got = listing(b.cmd(top)[0])
        self.assertEqual(list(got), ["Other Users/alice"])
        flags, values = got["Other Users/alice"]
        self.assertEqual((values[b"MYRIGHTS"], values[b"FUSERID"], values[b"FUID"], values[b"FPARENTUSERID"],
                          values[b"FPARENTUID"]), (b"(l)", b"101", b"1", b"4294967290", b"4294967293"))
        below = listing(b.cmd(b'VYNLIST (101 1) "%" ' + items)[0])
        self.assertEqual(list(below), ["Other Users/alice/Calendar"])  # not Private
        self.assertEqual((below["Other Users/alice/Calendar"][1][b"FPARENTUSERID"],
                          below["Other Users/alice/Calendar"][1][b"FPARENTUID"]), (b"101", b"1"))
        # the container holds no messages and takes none
        self.assertEqual(b.cmd(b"VYNSELECT (101 1 0)")[1], b"NO [NONEXISTENT] no such folder")
        # one's own top and the public one have no parent
        for who, pair in ((a, b"101 1"), (b, b"3 1"), (b, b"102 1")):
            with self.subTest(pair=pair):
                values = next(iter(listing(who.cmd(b'VYNLIST (%s) "" %s' % (pair, items))[0]).values()))[1]
                self.assertEqual((values[b"FPARENTUSERID"], values[b"FPARENTUID"]), (b"0", b"0"))
        # "anyone" counts as well; with the rights gone the container is hidden again
        a.cmd(b"VYNDELETEACL (101 %d) bob" % cal)
        self.assertEqual(b.cmd(top)[1], b"NO [NONEXISTENT] no such folder")
        a.cmd(b"VYNSETACL (101 %d) () anyone lr" % self.ids["My Notes"])
        self.assertEqual(list(listing(b.cmd(top)[0])), ["Other Users/alice"])
        a.cmd(b"VYNSETACL (101 %d) () anyone r" % self.ids["My Notes"])  # read without lookup
        self.assertEqual(b.cmd(top)[1], b"NO [NONEXISTENT] no such folder")

    def test_selection_follows_the_read_right_and_public_rights_are_settable(self):
        a, b = self.alice, self.bob
        cal, private = self.ids["Calendar"], self.ids["Private"]
        a.cmd(b"VYNSETACL (101 %d) () bob l" % cal)
        steps = [  # (rights given on Calendar, bob's selection of it)
            (b"l", b"NO [NONEXISTENT] no such folder"),
            (b"lr", b"OK [READ-WRITE] selected"),
        ]
        for given, done in steps:
            with self.subTest(given=given):
                a.cmd(b"VYNSETACL (101 %d) () bob %s" % (cal, given))
                self.assertEqual(b.cmd(b"VYNSELECT (101 %d 0)" % cal)[1], done)
        self.assertEqual(b.cmd(b"VYNSELECT (101 %d 0)" % private)[1], b"NO [NONEXISTENT] no such folder")
        self.assertEqual(b.cmd(b"VYNSELECT (3 2 0)")[1], b"OK [READ-WRITE] selected")  # public: read by all
        # rights set on a public folder replace the read right everyone had
        c = Control(self.peer.control_port)
        self.addCleanup(c.close)
        c.call("set_acl", owner="#public", path="Domain Contacts", identifier="carol", rights="lrswa")
        self.assertEqual(b.cmd(b"VYNSELECT (3 2 0)")[1], b"NO [NONEXISTENT] no such folder")
        carol = self.raw().logged_on("carol")
        self.assertEqual(carol.cmd(b"VYNMYRIGHTSACL (3 2)")[0], [b"* VYNMYRIGHTSACL lrswa"])
        self.assertEqual(carol.cmd(b"VYNGETACL (3 2)")[0], [b"* VYNGETACL FLAGS ()", b"* VYNGETACL carol lrswa"])
        for fields in ({"owner": "#nobody", "path": "x", "identifier": "bob", "rights": "l"},
                       {"owner": "#public", "path": "x", "identifier": "bob", "rights": "l"},
                       {"owner": "#public", "path": "Domain Contacts", "identifier": "nobody", "rights": "l"},
                       {"owner": "#public", "path": "Domain Contacts", "identifier": "bob", "rights": "Z"}):
            with self.subTest(fields=fields), self.assertRaises(ControlError):
                c.call("set_acl", **fields)

    def test_the_domain_in_every_users_tree(self):
        a, b = self.alice, self.bob
        c = Control(self.peer.control_port)
        self.addCleanup(c.close)
        items = b"(MESSAGES FUSERID FUID FPARENTUSERID FPARENTUID)"
        domain = store.DOMAIN_OWNER
        self.assertEqual(c.call("domain_in_tree")["owner"], domain)
        # below each user's own top, as a child of it; its folders below it, the contacts filled
        for who, user in ((a, ALICE), (b, BOB)):
            with self.subTest(user=user):
                top = listing(who.cmd(b'VYNLIST () "%" ' + items)[0])
                self.assertEqual((top["Public"][1][b"FUSERID"], top["Public"][1][b"FUID"],
                                  top["Public"][1][b"FPARENTUSERID"], top["Public"][1][b"FPARENTUID"]),
                                 (b"%d" % domain, b"1", b"%d" % user, b"1"))
                tree = listing(who.cmd(b'VYNLIST () "*" ' + items)[0])
                self.assertEqual(tree["Public/Domain Contacts"][1][b"FUID"], b"%d" % store.DOMAIN_CONTACTS)
                self.assertGreaterEqual(int(tree["Public/Domain Contacts"][1][b"MESSAGES"]), 5)
                self.assertEqual(who.cmd(b"VYNSELECT (%d %d 0)" % (domain, store.DOMAIN_CONTACTS))[1],
                                 b"OK [READ-WRITE] selected")
        with self.assertRaises(ControlError):  # the domain's number is no user's
            c.call("set_user_id", user="bob", id=domain)
        # taken out again: owner 3, not listed in the users' trees
        self.assertEqual(c.call("domain_in_tree", on=False)["owner"], store.PUBLIC_OWNER)
        self.assertNotIn("Public", listing(a.cmd(b'VYNLIST () "%" ' + items)[0]))
        self.assertEqual(a.cmd(b"VYNSELECT (%d %d 0)" % (domain, store.DOMAIN_CONTACTS))[1],
                         b"NO [NONEXISTENT] no such folder")
        self.assertEqual(a.cmd(b"VYNSELECT (3 %d 0)" % store.DOMAIN_CONTACTS)[1], b"OK [READ-WRITE] selected")

    def test_a_subscription_changes_the_subscribers_tree_validity(self):
        def validity(r, owner, fid):
            lines, _ = r.cmd(b'VYNLIST (%d %d) "" (TREEVALIDITY)' % (owner, fid))
            return int(re.search(rb"TREEVALIDITY (\d+)", lines[0]).group(1))
        cal = self.ids["Calendar"]
        self.alice.cmd(b"VYNSETACL (101 %d) () bob lr" % cal)
        bob_inbox = start_folders(self.bob, [("INBOX", 0)])["INBOX"]
        before = validity(self.bob, BOB, bob_inbox)
        self.bob.cmd(b"VYNSUBSCRIBE alice Calendar")
        self.assertNotEqual(validity(self.bob, BOB, bob_inbox), before)
        self.bob.cmd(b"VYNUNSUBSCRIBE (101 %d)" % cal)
        self.assertEqual(validity(self.bob, BOB, bob_inbox), before)

    def test_subscribing_to_every_share_of_a_user(self):
        a, b = self.alice, self.bob
        cal, notes = self.ids["Calendar"], self.ids["My Notes"]
        refusals = [
            (b, b"VYNSUBSCRIBE nobody Undefine", b"NO Invalid user"),
            (b, b"VYNSUBSCRIBE alice Undefine", b"NO Invalid share"),  # nothing shared yet
            (a, b"VYNSUBSCRIBE alice Undefine", b"NO Invalid share"),  # one's own
            (b, b"VYNSUBSCRIBE alice", b"BAD"),
        ]
        for who, command, status in refusals:
            with self.subTest(command=command):
                self.assertTrue(who.cmd(command)[1].startswith(status))
        self.assertNotIn("Other Users/alice/Calendar", listing(b.cmd(b'VYNLIST () "*" (FUID)')[0]))
        a.cmd(b"VYNSETACL (101 %d) (\\Recursive) bob lr" % cal)
        a.cmd(b"VYNSETACL (101 %d) () anyone lrs" % notes)
        self.assertEqual(b.cmd(b"VYNSUBSCRIBE alice Undefine")[1], b"OK VYNSUBSCRIBE completed")
        self.assertEqual(b.cmd(b"VYNSUBSCRIBE alice Undefine")[1], b"OK VYNSUBSCRIBE completed")
        lines = b.cmd(b'VYNLIST () "*" (FUID)')[0]
        got = listing(lines)
        for name in ("Other Users/alice/Calendar", "Other Users/alice/Calendar/Team", "Other Users/alice/My Notes"):
            self.assertIn(name, got)
            self.assertEqual(sum(1 for line in lines if b'"%s"' % name.encode() in line), 1)
        self.assertNotIn("Other Users/alice/Private", got)
        # the same subscriptions one level below the shared root, with their owner's ids; alice's
        # own view of the shared root holds none of them
        shared_root = b'VYNLIST (2 1) "%" (FUSERID FUID)'
        below = listing(b.cmd(shared_root)[0])
        self.assertEqual(sorted(n for n in below if n.startswith("Other Users/")),
                         ["Other Users/alice/Calendar", "Other Users/alice/Calendar/Team",
                          "Other Users/alice/My Notes"])
        self.assertEqual((below["Other Users/alice/My Notes"][1][b"FUSERID"],
                          below["Other Users/alice/My Notes"][1][b"FUID"]), (b"101", b"%d" % notes))
        self.assertFalse([n for n in listing(a.cmd(shared_root)[0]) if n.startswith("Other Users/")])
        # each visible folder is a subscription of its own: one goes, the others stay
        self.assertEqual(b.cmd(b"VYNUNSUBSCRIBE (101 %d)" % notes)[1], b"OK VYNUNSUBSCRIBE completed")
        got = listing(b.cmd(b'VYNLIST () "*" (FUID)')[0])
        self.assertNotIn("Other Users/alice/My Notes", got)
        self.assertNotIn("Other Users/alice/My Notes", listing(b.cmd(shared_root)[0]))
        self.assertIn("Other Users/alice/Calendar", got)
        # other names still subscribe one folder
        self.assertEqual(b.cmd(b'VYNSUBSCRIBE alice "My Notes"')[1], b"OK VYNSUBSCRIBE completed")

    def test_the_capability_names_acl(self):
        lines, _ = self.raw().cmd(b"CAPABILITY")
        self.assertIn(b" ACL", lines[0])


def utf16(text):
    return text.encode("utf-16-le") + b"\0\0"


class NamedProperties(Server):
    SET_A = bytes(range(16))
    SET_B = b"0123456789abcdef"

    # The mapping number of every answer: the name signature the session start reports.
    MAPPING = store.NAME_SIGNATURE_ID

    def getid(self, r, names, create):
        body = b" ".join(name + b" {16+}\r\n" + guid for name, guid in names)
        lines, done = r.cmd(b"VYNGETID 7 (%s) (%s)" % (b"DOCREATE" if create else b"", body))
        self.assertEqual(done, b"OK VYNGETID completed")
        self.assertEqual(len(lines), 1)
        return [int(x) for x in lines[0].split()[2:]]

    def test_ids_are_made_on_request_and_read_back(self):
        r = self.raw().logged_on("alice")
        string = b"{12+}\r\n" + utf16("Color")
        names = [(b"34049", self.SET_A), (string, self.SET_A), (b"34049", self.SET_B)]
        self.assertEqual(self.getid(r, names, False), [self.MAPPING, 0, 0, 0])
        mapping, *ids = self.getid(r, names, True)
        self.assertEqual(mapping, self.MAPPING)
        self.assertEqual(len(set(ids)), 3)
        self.assertTrue(all(0x8000 <= i <= 0xFFFE for i in ids))
        # the same names give the same ids, on any connection, made or not
        other = self.raw().logged_on("bob")
        self.assertEqual(self.getid(other, names[::-1], False), [self.MAPPING] + ids[::-1])
        self.assertEqual(self.getid(other, [(b"{10+}\r\n" + "Color".encode("utf-16-le"), self.SET_A)], False),
                         [self.MAPPING, ids[1]])  # the terminator is not part of the name
        number_a, string_a, number_b = ids
        entries = {number_a: b'34049 "\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f"',
                   string_a: b"{10}\r\n" + "Color".encode("utf-16-le") + b" {16}\r\n" + self.SET_A,
                   number_b: b'34049 "0123456789abcdef"'}
        entries[number_a] = b"34049 {16}\r\n" + self.SET_A
        cases = [  # (set literal, flags, ids, expected entries)
            (b"{0+}\r\n", b"", [number_a, string_a, number_b, 5, 0xFFFF],
             [entries[number_a], entries[string_a], entries[number_b], b"NIL", b"NIL"]),
            (b"{16+}\r\n" + self.SET_A, b"", [number_a, number_b], [entries[number_a], b"NIL"]),
            (b"{0+}\r\n", b"NOID", [number_a, string_a], [b"NIL", entries[string_a]]),
            (b"{0+}\r\n", b"NOSTR", [number_a, string_a], [entries[number_a], b"NIL"]),
            (b"{0+}\r\n", b"NOIDNOSTR", [number_a, string_a], [b"NIL", b"NIL"]),
            (b"{0+}\r\n", b"", [], []),
        ]
        for guid, flags, wanted, expected in cases:
            with self.subTest(flags=flags, wanted=wanted):
                lines, done = r.cmd(b"VYNGETNAME 1 " + guid + b" (%s) (%s)"
                                    % (flags, b" ".join(b"%d" % i for i in wanted)))
                self.assertEqual(done, b"OK VYNGETNAME completed")
                self.assertEqual(lines, [b"* VYNGETNAME (" + b" ".join(expected) + b")"])

    def test_no_id_is_made_past_the_last(self):
        r = self.raw().logged_on("alice")
        with sqlite3.connect(os.path.join(self.peer.dir, "mailbox.sqlite3")) as db:
            db.execute("INSERT INTO named_props VALUES (65534, ?, 1, NULL)", (self.SET_B,))
        names = [(b"1", self.SET_B), (b"2", self.SET_B)]
        self.assertEqual(self.getid(r, names, True), [self.MAPPING, 65534, 0])

    def test_malformed_requests(self):
        r = self.raw().logged_on("alice")
        cases = [
            b"VYNGETID 1 () (1 {15+}\r\n" + b"x" * 15 + b")",
            b"VYNGETID 1 () (1)",
            b"VYNGETID 1 (CREATE) ()",
            b"VYNGETID x () ()",
            b"VYNGETID 1 () ({3+}\r\nabc {16+}\r\n" + b"x" * 16 + b")",
            b"VYNGETID 1 () ({2+}\r\n\0\0 {16+}\r\n" + b"x" * 16 + b")",
            b"VYNGETID 1 () (99999999999 {16+}\r\n" + b"x" * 16 + b")",
            b"VYNGETID 1 () ((1) {16+}\r\n" + b"x" * 16 + b")",
            b"VYNGETNAME 1 {3+}\r\nabc () (32768)",
            b"VYNGETNAME 1 {0+}\r\n (NOTHING) (32768)",
            b"VYNGETNAME 1 {0+}\r\n () (65536)",
            b"VYNGETNAME 1 {0+}\r\n () (x)",
            b"VYNGETNAME 1 () (1)",
            b"VYNGETNAME 1 {0+}\r\n ()",
        ]
        for command in cases:
            with self.subTest(command=command):
                self.assertTrue(r.cmd(command)[1].startswith(b"BAD"))
        self.assertTrue(self.raw().cmd(b"VYNGETID 1 () ()")[1].startswith(b"NO"))


class Account(Server):
    """The account's commands, each with the reply forms the client reads."""

    def test_password_vcard_calendar_options_and_containers(self):
        r = self.raw().logged_on("erik")
        lines, done = r.cmd(b"VYNGETACCOUNTINFO")
        self.assertEqual(done, b"OK VYNGETACCOUNTINFO completed")
        card = lines[0].split(b"\r\n", 1)[1]
        self.assertTrue(lines[0].startswith(b"* VYNGETACCOUNTINFO {%d}\r\nBEGIN:VCARD\r\n" % len(card)))
        self.assertIn(b"\r\nFN:Erik Example\r\n", card)
        self.assertIn(b"\r\nEMAIL;TYPE=INTERNET,PREF:erik@localhost\r\n", card)
        new = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Erik Ö\r\nNOTE:a\\, b\r\nEND:VCARD\r\n".encode()
        steps = [
            (b"VYNSETACCOUNTINFO {%d+}\r\n" % len(new) + new, [], b"OK VYNSETACCOUNTINFO completed"),
            (b"VYNGETACCOUNTINFO", [b"* VYNGETACCOUNTINFO {%d}\r\n" % len(new) + new],
             b"OK VYNGETACCOUNTINFO completed"),
            (b"VYNSETACCOUNTINFO {5+}\r\nhello", [], b"NO not one vCard"),
            (b"VYNGETCALOPTIONS", [b'* VYNGETCALOPTIONS (0 0 0 0 "" "")'], b"OK VYNGETCALOPTIONS completed"),
            (b'VYNSETCALOPTIONS (480 -60 2 1 Europe/Berlin "Work hours")', [], b"OK VYNSETCALOPTIONS completed"),
            (b"VYNGETCALOPTIONS", [b'* VYNGETCALOPTIONS (480 -60 2 1 "Europe/Berlin" "Work hours")'],
             b"OK VYNGETCALOPTIONS completed"),
            (b'VYNSETCALOPTIONS (1 2 3 4 "a)b" "")', [], b"NO a calendar option text holds a parenthesis "
                                                         b"or a line break"),
            (b'VYNSETCALOPTIONS (1 2 3 2147483648 a "")', [], b"BAD four 32-bit numbers expected"),
            (b'VYNSETCALOPTIONS (1 2 3 a "")', [], b"BAD (n n n n text text) expected"),
            (b"VYNGETABCONTAINERS", [b"* VYNGETABCONTAINERS ()"], b"OK VYNGETABCONTAINERS completed"),
            (b"VYNSETABCONTAINERS (105_2 3_2)", [], b"OK VYNSETABCONTAINERS completed"),
            (b"VYNGETABCONTAINERS", [b"* VYNGETABCONTAINERS (105_2 3_2)"], b"OK VYNGETABCONTAINERS completed"),
            (b"VYNSETABCONTAINERS (105_999)", [], b"NO [NONEXISTENT] no such folder 105_999"),
            (b"VYNSETABCONTAINERS (105-2)", [], b"BAD owner_folder pairs expected"),
            (b"VYNSETABCONTAINERS ()", [], b"OK VYNSETABCONTAINERS completed"),
            (b"VYNGETABCONTAINERS", [b"* VYNGETABCONTAINERS ()"], b"OK VYNGETABCONTAINERS completed"),
            (b"VYNGETPUBLICFBS", [b"* VYNGETPUBLICFBS NO"], b"OK VYNGETPUBLICFBS completed"),
            (b"VYNSETPUBLICFBS YES", [], b"OK VYNSETPUBLICFBS completed"),
            (b"VYNGETPUBLICFBS", [b"* VYNGETPUBLICFBS YES"], b"OK VYNGETPUBLICFBS completed"),
            (b"VYNSETPUBLICFBS MAYBE", [], b"BAD YES or NO expected"),
            (b"VYNSETPASSWD wrong new", [], b"NO [AUTHENTICATIONFAILED] the old password is wrong"),
            (b'VYNSETPASSWD {10+}\r\np\xc3\xa4ssw\xc3\xb6rd ""', [],
             b"NO the new password is empty, too long or holds control bytes"),
            (b'VYNSETPASSWD {10+}\r\np\xc3\xa4ssw\xc3\xb6rd "new pw"', [], b"OK VYNSETPASSWD completed"),
        ]
        for command, lines, done in steps:
            with self.subTest(command=command[:40]):
                self.assertEqual(r.cmd(command), (lines, done))
        self.assertTrue(self.raw().cmd(b'LOGIN erik "new pw"')[1].startswith(b"OK"))
        c = Control(self.peer.control_port)
        self.addCleanup(c.close)
        c.call("set_account", user="erik", read_only=True)
        self.assertEqual(r.cmd(b"VYNSETACCOUNTINFO {%d+}\r\n" % len(new) + new)[1], b"NO ACL denied")

    def test_rules_and_running_a_filter(self):
        r = self.raw().logged_on("dmitri")
        start_folders(r, [("INBOX", 0), ("Archive", 0)])
        script = (b'require ["fileinto"];\r\n##Filter id=3 name="Lists" enabled=1\r\n'
                  b'if anyof (\r\nheader :contains "List-Id" "x"\r\n) {\r\n\tfileinto "Archive";\r\n\tstop;\r\n}\r\n')
        self.assertEqual(r.cmd(b"VYNGETRULES"), ([b"* VYNGETRULES {0}\r\n"], b"OK VYNGETRULES completed"))
        r.send(b"A9 VYNSETRULES {%d}\r\n" % len(script))
        self.assertEqual(r.line(), b"+ OK")
        r.send(script + b"\r\n")
        self.assertEqual(r.until(b"A9"), ([], b"OK VYNSETRULES completed"))
        self.assertEqual(r.cmd(b"VYNGETRULES"), ([b"* VYNGETRULES {%d}\r\n" % len(script) + script],
                                                 b"OK VYNGETRULES completed"))
        cases = [
            (b"VYNRUNFILTER 3 {7+}\r\nArchive", [b"* VYNRUNFILTER(status:finished count:0 total:0 moveCount:0 "
                                                  b"discardCount:0 folder:{7}\r\nArchive)"],
             b"OK VYNRUNFILTER completed"),
            (b"VYNRUNFILTER 3 {8+}\r\n/Archive", [b"* VYNRUNFILTER(status:finished count:0 total:0 moveCount:0 "
                                                   b"discardCount:0 folder:{8}\r\n/Archive)"],
             b"OK VYNRUNFILTER completed"),
            (b"VYNRUNFILTER 3 {1+}\r\n/", [], b"NO [NONEXISTENT] no such folder"),
            (b"VYNRUNFILTER 4 {7+}\r\nArchive", [], b"NO no such filter"),
            (b"VYNRUNFILTER 3 {5+}\r\nOther", [], b"NO [NONEXISTENT] no such folder"),
            (b"VYNRUNFILTER x {5+}\r\nOther", [], b"BAD filter id and folder name expected"),
            (b"VYNSETRULES notaliteral", [], b"BAD the script as a literal expected"),
        ]
        for command, lines, done in cases:
            with self.subTest(command=command):
                self.assertEqual(r.cmd(command), (lines, done))

    def test_free_busy_and_its_publication(self):
        c = Control(self.peer.control_port)
        self.addCleanup(c.close)
        c.call("set_freebusy", user="carol", blocks=[[100, 200, 2], [300, 400, 1], [5000000000, 5000003600, 3]])
        carol = self.raw().logged_on("carol")
        bob = self.raw().logged_on("bob")
        cases = [
            (carol, b"VYNREADFBS 0 1000 carol@localhost", b"100 200 2;300 400 1"),
            (carol, b"VYNREADFBS 150 350 carol@localhost", b"150 200 2;300 350 1"),
            (carol, b"VYNREADFBS 200 300 carol@localhost", b""),
            (carol, b"VYNREADFBS 0 9999999999 CAROL@localhost", b"100 200 2;300 400 1;5000000000 5000003600 3"),
            (bob, b"VYNREADFBS 0 1000 carol@localhost", b""),  # not published
        ]
        for who, command, blocks in cases:
            with self.subTest(command=command):
                self.assertEqual(who.cmd(command), ([b"* VYNREADFBS (" + blocks + b")"], b"OK VYNREADFBS completed"))
        carol.cmd(b"VYNSETPUBLICFBS YES")
        self.assertEqual(bob.cmd(b'VYNREADFBS 0 1000 "carol@localhost"')[0], [b"* VYNREADFBS (100 200 2;300 400 1)"])
        refusals = [(b"VYNREADFBS 0 1000 nobody@localhost", b"NO [NONEXISTENT] no such address"),
                    (b"VYNREADFBS 10 5 carol@localhost", b"BAD start after end"),
                    (b"VYNREADFBS -1 5 carol@localhost", b"BAD start, end and an address expected"),
                    (b"VYNREADFBS 0 99999999999999999999 carol@localhost", b"BAD start after end"),
                    (b"VYNREADFBS 0 1", b"BAD start, end and an address expected")]
        for command, done in refusals:
            with self.subTest(command=command):
                self.assertEqual(bob.cmd(command)[1], done)
        with self.assertRaises(ControlError):
            c.call("set_freebusy", user="carol", blocks=[[5, 1, 0]])

    def test_free_busy_of_the_seeded_events(self):
        """The extras' events, expanded by the server, equal dateutil's expansion of them; bob's
        are read by alice since he publishes them."""
        c = Control(self.peer.control_port)
        self.addCleanup(c.close)
        c.call("extras", user="alice", seed=1)
        alice = self.raw().logged_on("alice")
        start, end = 1735689600, 1735689600 + 120 * 86400
        for who, items in (("alice", [m for _, m in seed_more.folder_items(1)["Calendar"]]
                            + [m for _, m in seed_more.availability_items(1, "alice")]),
                           ("bob", [m for _, m in seed_more.shared_items(1)]
                            + [m for _, m in seed_more.availability_items(1, "bob")])):
            with self.subTest(who=who):
                lines, done = alice.cmd(b"VYNREADFBS %d %d %s@localhost" % (start, end, who.encode()))
                self.assertEqual(done, b"OK VYNREADFBS completed")
                served = lines[0][len(b"* VYNREADFBS ("):-1]
                got = sorted(tuple(int(x) for x in block.split()) for block in served.split(b";") if block)
                texts = [t for m in items for t in freebusy.mime_calendars(m.as_bytes())]
                self.assertEqual(got, reference_blocks(texts, start, end))
                self.assertGreater(len(got), 40)
        statuses = {b[2] for b in freebusy.calendar_blocks(
            [t for _, m in seed_more.availability_items(1, "alice") for t in freebusy.mime_calendars(m.as_bytes())],
            start, end)}
        self.assertEqual(statuses, {1, 2, 3})

    def test_the_upgrade_package(self):
        r = self.raw().logged_on("alice")
        self.assertEqual(r.cmd(b"VYNUPGRADE 1.2.3.4.5 Sorvan_x64"), ([], b"OK VYNUPGRADE completed"))
        package = bytes(range(256)) + b"\r\nA000009 OK not the end\r\n"
        c = Control(self.peer.control_port)
        self.addCleanup(c.close)
        c.call("set_upgrade", product="Sorvan_x64", version="1.2.4.0.0", name="sorvan-1.2.4.tar",
               data_b64=base64.b64encode(package).decode())
        cases = [(b"1.2.3.4.5 Sorvan_x64", [b"* VYNUPGRADE sorvan-1.2.4.tar {%d}\r\n" % len(package) + package]),
                 (b"1.2.4.0.0 Sorvan_x64", []), (b"1.10.0.0.0 Sorvan_x64", []), (b"1.2.3.4.5 Other_x64", [])]
        for arguments, lines in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(r.cmd(b"VYNUPGRADE " + arguments), (lines, b"OK VYNUPGRADE completed"))
        for arguments in (b"1.2.3.4 Sorvan_x64", b"1.2.3.4.5", b"a.b.c.d.e x"):
            self.assertTrue(r.cmd(b"VYNUPGRADE " + arguments)[1].startswith(b"BAD"))
        with self.assertRaises(ControlError):
            c.call("set_upgrade", product="P", version="1.2", name="n", data_b64="")
        # a package from a file, as a benchmark offers one larger than a control line
        large = os.urandom(100 * 1024)
        path = os.path.join(self.peer.dir, "package.tar")
        with open(path, "wb") as f:
            f.write(large)
        c.call("set_upgrade", product="Sorvan_x64", version="2.0.0.0.0", name="large.tar", path=path)
        self.assertEqual(r.cmd(b"VYNUPGRADE 1.2.3.4.5 Sorvan_x64")[0],
                         [b"* VYNUPGRADE large.tar {%d}\r\n" % len(large) + large])
        with self.assertRaises(ControlError):
            c.call("set_upgrade", product="P", version="1.2.3.4.5", name="n", path=path + ".missing")

    def test_account_commands_need_a_logon(self):
        r = self.raw()
        for word in (b"VYNGETACCOUNTINFO", b"VYNGETRULES", b"VYNGETCALOPTIONS", b"VYNGETPUBLICFBS",
                     b'VYNLIST () "*" (FUID)', b"VYNLISTSHARES bob", b"VYNMYRIGHTSACL (101 2)"):
            self.assertEqual(r.cmd(word)[1], b"NO not logged on")


class ControlPortFolders(Server):
    def control(self):
        c = Control(self.peer.control_port)
        self.addCleanup(c.close)
        return c

    def test_another_clients_folders_reach_the_watchers(self):
        c = self.control()
        idle = self.raw().logged_on("bob")
        idle.send(b"I1 VYNIDLE\r\n+ 102 1\r\n")
        self.assertTrue(idle.line().startswith(b"+"))
        deadline = time.monotonic() + TIMEOUT
        while '"idle_line": "+ 102 1"' not in read_text(self.peer.log):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        made = c.call("create_folder", user="bob", path="Shared Work/Q1", **{"class": "TASKS"})
        self.assertTrue(made["created"])
        top = c.call("create_folder", user="bob", path="Shared Work")
        self.assertEqual(top["created"], False)
        self.assertEqual(idle.line(), b"* FLD (102 %d 102 1) CREATED" % top["id"])  # Q1's parent is not watched
        r = self.raw().logged_on("bob")
        got = listing(r.cmd(b'VYNLIST () "*" (FUID FPARENTUID FTYPE)')[0])
        self.assertEqual(got["Shared Work/Q1"][1], {b"FUID": b"%d" % made["id"], b"FPARENTUID": b"%d" % top["id"],
                                                    b"FTYPE": b"TASKS"})
        c.call("delete_folder", user="bob", path="Shared Work")
        self.assertEqual(idle.line(), b"* FLD (102 %d 102 1) REMOVED" % top["id"])
        self.assertNotIn("Shared Work", listing(r.cmd(b'VYNLIST () "*" (FUID)')[0]))
        for op, fields in (("create_folder", {"user": "bob", "path": "a//b"}),
                           ("create_folder", {"user": "nobody", "path": "x"}),
                           ("delete_folder", {"user": "bob", "path": "INBOX"}),
                           ("delete_folder", {"user": "bob", "path": "Nothing"})):
            with self.subTest(op=op, fields=fields), self.assertRaises(ControlError):
                c.call(op, **fields)
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1")[1], b"OK VYNIDLE completed")

    def test_folder_ids_can_be_set(self):
        c = self.control()
        r = self.raw().logged_on("carol")
        ids = start_folders(r, [("Box", 0), ("Box/Inner", 0)])
        r.cmd(b"VYNSETFLD (103 %d) 65539 {4+}\r\nxxxx" % ids["Box"])
        c.call("set_folder_id", user="carol", path="Box", id=7000)
        got = listing(r.cmd(b'VYNLIST () "*" (FUID FPARENTUID PROPS 10 ())')[0])
        self.assertEqual(got["Box"][1], {b"FUID": b"7000", b"FPARENTUID": b"1", b"PROPS": b"(65539 {4}\r\nxxxx)"})
        self.assertEqual(got["Box/Inner"][1][b"FPARENTUID"], b"7000")
        made = r.cmd(b"VYNCREATE () () {4+}\r\nNext")[1]
        self.assertEqual(made, b"OK [7001] created")  # numbered past the set one
        for fields in ({"path": "Box", "id": 7001}, {"path": "Box", "id": 1}, {"path": "Box", "id": 2**32},
                       {"path": "Nothing", "id": 9000}):
            with self.subTest(fields=fields), self.assertRaises(ControlError):
                c.call("set_folder_id", user="carol", **fields)

    def test_clock_offset_snapshot_and_restore(self):
        c = self.control()
        self.addCleanup(c.call, "set_clock_offset", seconds=0)
        c.call("set_clock_offset", seconds=-10 * 365 * 86400)
        r = self.raw().logged_on("dmitri")
        ids = start_folders(r, [("Then", 0)])
        lines, _ = r.cmd(b"EXAMINE Then")
        validity = int(re.search(rb"UIDVALIDITY (\d+)", b"".join(lines)).group(1))
        self.assertLess(abs(validity - (time.time() - 10 * 365 * 86400)), 3600)
        c.call("snapshot", name="before")
        r.cmd(b"VYNCREATE () () {5+}\r\nLater")
        r.cmd(b"VYNSETACL (104 %d) () bob lr" % ids["Then"])
        self.assertIn("Later", listing(r.cmd(b'VYNLIST () "%" (FUID)')[0]))
        c.call("restore", name="before")
        self.assertNotIn("Later", listing(r.cmd(b'VYNLIST () "%" (FUID)')[0]))
        self.assertEqual(r.cmd(b"VYNGETACL (104 %d)" % ids["Then"])[0], [b"* VYNGETACL FLAGS ()"])
        for fields in ({"name": "../x"}, {"name": ""}, {"name": ".hidden"}):
            with self.subTest(fields=fields), self.assertRaises(ControlError):
                c.call("snapshot", **fields)
        with self.assertRaises(ControlError):
            c.call("restore", name="never")
        for seconds in ("soon", "nan", "inf", 1e12):
            with self.subTest(seconds=seconds), self.assertRaises(ControlError):
                c.call("set_clock_offset", seconds=seconds)


class DomainContacts(unittest.TestCase):
    """The domain contacts folder seeded on request: a contact per user with the users table's
    names, the address picker's exclusions, N more; filled again when a user changes."""

    def test_seeded_contacts_as_the_store_keeps_them(self):
        import shutil
        import subprocess
        import sys
        import tempfile
        from mailbox_peer import contact_items, domain_contacts, store
        base = tempfile.mkdtemp(prefix="mailbox-contacts.", dir="/tmp")
        self.addCleanup(shutil.rmtree, base, True)
        r = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "mailbox_server.py"), "seed",
                            base, "--messages", "0", "--domain-contacts", "3"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        db_store = store.Store(os.path.join(base, "mailbox.sqlite3"))

        def contacts():
            with db_store.transaction() as db:
                email1 = contact_items.named_id(db, contact_items.PSETID_ADDRESS, contact_items.EMAIL1_ADDRESS)
                out = {}
                for row in db.execute("SELECT uid FROM messages WHERE owner = ? AND folder = ? ORDER BY uid",
                                      (store.PUBLIC_OWNER, store.DOMAIN_CONTACTS)):
                    values = {tag: props.decode(tag, value) for tag, value in db.execute(
                        "SELECT tag, value FROM message_props WHERE owner = ? AND folder = ? AND uid = ?",
                        (store.PUBLIC_OWNER, store.DOMAIN_CONTACTS, row["uid"]))}
                    name = values[contact_items.PR_DISPLAY_NAME_W]
                    out[name] = (values[contact_items.PR_MESSAGE_CLASS_W], values.get(contact_items.PR_BODY_W),
                                 values.get((email1 << 16) | props.PT_UNICODE),
                                 values.get(contact_items.PR_CONTACT_EMAIL_ADDRESSES_W))
                return out

        got = contacts()
        self.assertEqual(got["Alice Example"][0], "IPM.Contact")
        self.assertIsNone(got["Alice Example"][1])
        self.assertTrue(got["Alice Example"][2].startswith("alice@"))
        cases = [("Billing Account", "IPM.Contact", "ACCOUNT"), ("Service Account", "IPM.Contact", "account"),
                 ("Announcements", "IPM.Contact", "mailling LIST"), ("Shared Archive", "IPM.Contact", "Public FOLDER"),
                 ("Reception", "IPM.Contact", None), ("All Staff", "IPM.DistList", "Staff list")]
        for name, kind, body in cases:
            with self.subTest(name=name):
                self.assertEqual(got[name][:2], (kind, body))
        self.assertEqual(sorted(n for n in got if n.startswith("Contact ")),
                         ["Contact 00000", "Contact 00001", "Contact 00002"])
        # a user's new names reach the folder
        with db_store.transaction() as db:
            db_store.set_user(db, {"user": "bob", "display_name": "Robert Example", "aliases": "rob bobby"})
            domain_contacts.refill(db_store, db)
        got = contacts()
        self.assertNotIn("Bob Example", got)
        # the primary address first, then the aliases
        self.assertEqual(got["Robert Example"][3], ["bob@localhost", "rob", "bobby"])
        self.assertIn("Contact 00002", got)


class SharingHostileInput(Server):
    """Every new reader: over-long, unbalanced, wrong types and huge literal counts get BAD (or a
    close where the bytes cannot be skipped), and the server goes on."""

    COMMANDS = [b'VYNLIST () "*" (FUID)', b"VYNSETFLD (101 2) 1 0", b"VYNSTOPSEARCH (101 2)",
                b"VYNLISTSHARES bob", b"VYNSUBSCRIBE bob INBOX", b"VYNUNSUBSCRIBE (101 2)",
                b"VYNGETACL (101 2)", b"VYNSETACL (101 2) () bob lr", b"VYNDELETEACL (101 2) bob",
                b"VYNMYRIGHTSACL (101 2)", b"VYNGETID 1 () ()", b"VYNGETNAME 1 {0+}\r\n () ()",
                b"VYNSETPASSWD a b", b"VYNGETACCOUNTINFO", b"VYNSETACCOUNTINFO {1+}\r\nx",
                b'VYNSETCALOPTIONS (1 2 3 4 a "b")', b"VYNGETCALOPTIONS", b"VYNGETRULES",
                b"VYNRUNFILTER 1 {1+}\r\nx", b"VYNGETABCONTAINERS", b"VYNSETABCONTAINERS (1_2)",
                b"VYNSETPUBLICFBS YES", b"VYNGETPUBLICFBS", b"VYNREADFBS 0 1 a", b"VYNUPGRADE 1.2.3.4.5 p",
                b'LIST "" "*"', b'LSUB "" "*"']

    def test_each_reader_refuses_malformed_arguments(self):
        r = self.raw().logged_on("alice")
        for command in self.COMMANDS:
            word = command.split(b" ")[0]
            for bad in (word + b" (", word + b" )", word + b' "x', word + b" ((((" + b"(" * 100 + b")" * 104,
                        word + b" {99999999999999999999}", word + b" {-5}", word + b" " + b"(x) " * 50,
                        word + b" \x01"):
                with self.subTest(command=bad[:50]):
                    self.assertTrue(r.cmd(bad)[1].startswith(b"BAD"))
            with self.subTest(command=command):  # the well-formed command still gets its answer
                self.assertRegex(r.cmd(command)[1], rb"\A(OK|NO) ")
        r.send(b"A1 VYNSETFLD (101 2) 1 {67108865}\r\n")
        self.assertTrue(r.until(b"A1")[1].startswith(b"BAD"))
        self.assertTrue(r.cmd(b"NOOP")[1].startswith(b"OK"))
        r.send(b"A2 VYNSETRULES {99999999999+}\r\n")
        self.assertTrue(r.line().startswith(b"* BYE"))
        self.assertTrue(r.closed())
        long = self.raw().logged_on("alice")
        long.send(b"A3 VYNLISTSHARES " + b"x" * 70000 + b"\r\n")
        self.assertTrue(long.line().startswith(b"* BYE"))

    def test_random_arguments_never_stop_the_server(self):
        rng = random.Random(40)
        pieces = [b"(", b")", b"()", b" ", b'"', b"\\", b"{0+}\r\n", b"{3+}\r\nabc", b"{16+}\r\n" + b"g" * 16,
                  b"101", b"2", b"0", b"4294967296", b"-1", b"*", b"%", b'""', b"NIL", b"DOCREATE",
                  b"NOIDNOSTR", b"\\Recursive", b"lrswipkxtea", b"+l", b"anyone", b"bob", b"1_2",
                  b"PROPS", b"TREEVALIDITY", b"FUID", b"\x00", b"\xff", b"YES", b"1.2.3.4.5"]
        r = self.raw().logged_on("alice")
        for round_ in range(300):
            word = rng.choice(self.COMMANDS).split(b" ")[0]
            arguments = b"".join(rng.choice(pieces) for _ in range(rng.randrange(0, 12)))
            with self.subTest(round=round_, arguments=arguments):
                try:
                    done = r.cmd(word + b" " + arguments)[1]
                except EOFError:  # a non-synchronising literal the server cannot take
                    r = self.raw().logged_on("alice")
                    continue
                self.assertRegex(done, rb"\A(OK|NO|BAD) ")
        self.assertTrue(self.raw().logged_on("alice").cmd(b"NOOP")[1].startswith(b"OK"))
        with open(self.peer.log) as f:
            self.assertNotIn('"error"', f.read())


if __name__ == "__main__":
    unittest.main()


def reference_blocks(texts, start, end):
    """The busy blocks of calendar texts as icalendar and dateutil expand them."""
    import datetime
    import zoneinfo

    import icalendar
    from dateutil import rrule

    utc = datetime.timezone.utc

    def aware(value):
        if not isinstance(value, datetime.datetime):
            value = datetime.datetime(value.year, value.month, value.day)
        return value if value.tzinfo else value.replace(tzinfo=utc)

    window_end = datetime.datetime.fromtimestamp(end, utc)
    masters, overrides = [], {}
    for text in texts:
        for event in icalendar.Calendar.from_ical(text).walk("VEVENT"):
            word = str(event.get("X-MICROSOFT-CDO-BUSYSTATUS", "BUSY")).upper()
            skip = (str(event.get("STATUS", "")).upper() == "CANCELLED" or
                    str(event.get("TRANSP", "")).upper() == "TRANSPARENT" or word == "FREE")
            status = {"TENTATIVE": 1, "BUSY": 2, "OOF": 3}.get(word, 2)
            first = aware(event.decoded("DTSTART"))
            if "DTEND" in event:
                length = aware(event.decoded("DTEND")) - first
            elif "DURATION" in event:
                length = event.decoded("DURATION")
            else:
                length = datetime.timedelta(days=1)
            uid = str(event.get("UID"))
            if "RECURRENCE-ID" in event:
                key = (uid, int(aware(event.decoded("RECURRENCE-ID")).timestamp()))
                overrides[key] = None if skip else [(first, length, status)]
                continue
            if skip:
                continue
            starts = [first]
            if "RRULE" in event:
                # Expanded in the zone's wall-clock time (dateutil on a naive start), then placed.
                tzid = event["DTSTART"].params.get("TZID")
                zone = zoneinfo.ZoneInfo(tzid) if tzid else utc
                local = first.astimezone(zone).replace(tzinfo=None)
                rule = rrule.rrulestr(event["RRULE"].to_ical().decode(), dtstart=local, ignoretz=True)
                limit = window_end.astimezone(zone).replace(tzinfo=None)
                starts = [s.replace(tzinfo=zone) for s in rule.between(local, limit, inc=True)]
                starts = [s for s in starts if s < window_end]
            excluded = set()
            exdates = event.get("EXDATE", [])
            for exdate in exdates if isinstance(exdates, list) else [exdates]:
                excluded |= {int(aware(d.dt).timestamp()) for d in exdate.dts}
            masters.append((uid, [s for s in starts if int(s.timestamp()) not in excluded], length, status))
    blocks = []
    for uid, starts, length, status in masters:
        for s in starts:
            if (uid, int(s.timestamp())) not in overrides:
                blocks.append((int(s.timestamp()), int((s + length).timestamp()), status))
    for replacement in overrides.values():
        for first, length, status in replacement or []:
            blocks.append((int(first.timestamp()), int((first + length).timestamp()), status))
    return sorted((max(s, start), min(e, end), st) for s, e, st in blocks if s < end and e > start)


class FreeBusyRules(unittest.TestCase):
    """The server's expansion of rules it takes and of those it does not."""

    def blocks(self, *lines, start=1735689600, end=1735689600 + 60 * 86400):
        text = "\r\n".join(["BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:x"] + list(lines) + ["END:VEVENT", "END:VCALENDAR"])
        return freebusy.calendar_blocks([text], start, end)

    def test_rules(self):
        day = 86400
        base = 1735689600  # 2025-01-01, a Wednesday
        cases = [
            (["DTSTART:20250101T100000Z", "DURATION:PT1H"], [(base + 36000, base + 39600, 2)]),
            (["DTSTART:20250101T100000Z", "DTEND:20250101T103000Z", "RRULE:FREQ=DAILY;COUNT=3"],
             [(base + k * day + 36000, base + k * day + 37800, 2) for k in range(3)]),
            (["DTSTART:20250101T100000Z", "DURATION:PT1H", "RRULE:FREQ=WEEKLY;INTERVAL=2;UNTIL=20250130T000000Z"],
             [(base + k * day + 36000, base + k * day + 39600, 2) for k in (0, 14, 28)]),
            (["DTSTART;VALUE=DATE:20250131", "RRULE:FREQ=MONTHLY;COUNT=2", "X-MICROSOFT-CDO-BUSYSTATUS:OOF"],
             [(base + 30 * day, base + 31 * day, 3)]),
            # Rules it cannot expand: their first occurrence.
            (["DTSTART:20250101T100000Z", "DURATION:PT1H", "RRULE:FREQ=HOURLY"], [(base + 36000, base + 39600, 2)]),
            (["DTSTART:20250101T100000Z", "DURATION:PT1H", "RRULE:FREQ=DAILY;BYSETPOS=1"],
             [(base + 36000, base + 39600, 2)]),
            (["DTSTART:20250101T100000Z", "DURATION:PT1H", "RRULE:FREQ=DAILY;INTERVAL=0"],
             [(base + 36000, base + 39600, 2)]),
            # An unknown zone is UTC; TRANSPARENT, CANCELLED and FREE are not busy.
            (["DTSTART;TZID=Nowhere/Land:20250101T100000", "DURATION:PT1H"], [(base + 36000, base + 39600, 2)]),
            (["DTSTART:20250101T100000Z", "DURATION:PT1H", "TRANSP:TRANSPARENT"], []),
            (["DTSTART:20250101T100000Z", "DURATION:PT1H", "STATUS:CANCELLED"], []),
            (["DTSTART:20250101T100000Z", "DURATION:PT1H", "X-MICROSOFT-CDO-BUSYSTATUS:FREE"], []),
            # Damaged events are passed over.
            (["DTSTART:2025", "DURATION:PT1H"], []),
            (["DTSTART:20250101T100000Z", "DURATION:soon"], []),
        ]
        for lines, expected in cases:
            with self.subTest(lines=lines):
                self.assertEqual(self.blocks(*lines), expected)

    def test_an_endless_rule_is_bounded(self):
        blocks = self.blocks("DTSTART:20250101T100000Z", "DURATION:PT1M", "RRULE:FREQ=DAILY",
                             end=1735689600 + 5000 * 365 * 86400)
        self.assertEqual(len(blocks), freebusy.MAX_STEPS)
