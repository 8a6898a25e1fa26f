"""Self-test of what the mailbox test server gives a synchronising client (README.md, "Changes
since a sync key"): tombstones in UID SEARCH CHANGES, VYNLIST's SYNCKEY growing with every change
of a folder, and the control port's other client editing and moving messages and renaming and
moving folders."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_mailbox_messages import (USER, Client, ServerTest, appenduid, message, modification_id,  # noqa: E402
                                   pair, props_of)
from test_mailbox_sharing import listing  # noqa: E402
from mailbox_peer import props  # noqa: E402
from mailbox_peer.control import Control, ControlError  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import launcher  # noqa: E402

SCRIPT = os.path.join(HERE, "mailbox_server.py")
CENSUS = os.path.join(HERE, "census.py")
CATEGORY_LIST = "IPM.Configuration.CategoryList"

NAMED_LONG = 0x80020003
NAMED_TEXT = 0x8001001F
NAMED_BINARY = 0x80030102


def sync_key(r, folder):
    lines, done = r.cmd(b'VYNLIST (%d %d) "" (SYNCKEY)' % (USER, folder))
    assert done.startswith(b"OK"), done
    high, low = re.search(rb"SYNCKEY (\d+)_(\d+)", lines[0]).groups()
    return (int(high) << 32) | int(low)


def changes(r, folder, since, assoc=0):
    r.cmd(b"VYNSELECT (%d %d %d)" % (USER, folder, assoc))
    lines, done = r.cmd(b"UID SEARCH CHANGES %d %d" % (since >> 32, since & 0xFFFFFFFF))
    assert done.startswith(b"OK"), done
    return [int(x) for x in lines[0].split()[2:]]


class Changes(ServerTest):
    def setUp(self):
        self.r = self.client()
        self.c = self.control()

    def fresh_folder(self, name, count=0):
        folder = self.r.folder(name.encode())
        uids = [self.c.call("deliver", user="alice", folder=name, mime=message(b"%s %d" % (name.encode(), i)).decode(),
                            filters=False)["uid"] for i in range(count)]
        return folder, uids

    def test_a_client_away_reads_deliveries_flags_and_tombstones_since_its_key(self):
        folder, uids = self.fresh_folder("Away", 6)
        key = sync_key(self.r, folder)
        self.assertEqual(changes(self.r, folder, key), [])
        # another client meanwhile: delivers three, flags two, deletes two
        new = [self.c.call("deliver", user="alice", folder="Away", mime=message(b"new %d" % i).decode(),
                           filters=False)["uid"] for i in range(3)]
        for uid in uids[:2]:
            self.c.call("flag", user="alice", folder="Away", uid=uid, add=["\\Seen"])
        for uid in uids[2:4]:
            self.c.call("delete", user="alice", folder="Away", uid=uid)
        later = sync_key(self.r, folder)
        self.assertGreater(later, key)
        self.assertEqual(changes(self.r, folder, key), sorted(uids[:4] + new))
        # the deleted ones are gone: a fetch answers nothing for them
        lines, _ = self.r.cmd(b"UID FETCH %d,%d (UID MODIFICATIONID)" % (uids[2], uids[3]))
        self.assertEqual(lines, [])
        self.assertEqual(changes(self.r, folder, later), [])
        # combined with another key the search answers only messages that are there
        lines, _ = self.r.cmd(b"UID SEARCH (CHANGES %d %d UNSEEN)" % (key >> 32, key & 0xFFFFFFFF))
        self.assertEqual([int(x) for x in lines[0].split()[2:]], new)

    def test_the_expunge_completion_names_the_tombstones_modification_id(self):
        folder, uids = self.fresh_folder("Expunged", 3)
        self.r.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder))
        self.r.cmd(b"UID STORE %d +FLAGS (\\Deleted)" % uids[1])
        lines, done = self.r.cmd(b"UID EXPUNGE %d" % uids[1])
        self.assertTrue(done.startswith(b"OK [MODIFICATIONID"), done)
        modid = modification_id(done)[3]
        self.assertIn(uids[1], changes(self.r, folder, modid - 1))
        self.assertNotIn(uids[1], changes(self.r, folder, modid))
        self.assertEqual(sync_key(self.r, folder), modid)

    def test_the_sync_key_grows_with_every_change_of_the_folder(self):
        folder, uids = self.fresh_folder("Growing", 4)
        other, (elsewhere,) = self.fresh_folder("Source", 1)
        saver = self.client()
        steps = [
            ("delivery", lambda: self.c.call("deliver", user="alice", folder="Growing", mime="Subject: d\r\n\r\nd\r\n",
                                              filters=False)),
            ("flags", lambda: self.c.call("flag", user="alice", folder="Growing", uid=uids[0], add=["\\Flagged"])),
            ("properties", lambda: self.c.call("edit", user="alice", folder="Growing", uid=uids[1],
                                                set={str(NAMED_LONG): 5})),
            ("VYNSETMSG", lambda: saver.set_message(folder, uids[1], [pair(NAMED_LONG, props.encode(NAMED_LONG, 6))])),
            ("content", lambda: self.c.call("edit", user="alice", folder="Growing", uid=uids[2],
                                             mime="Subject: other\r\n\r\nx\r\n")),
            ("a replacing save", lambda: saver.save(folder, b"Subject: saved\r\n\r\ny\r\n", uid=uids[2])),
            ("expunge", lambda: self.c.call("delete", user="alice", folder="Growing", uid=uids[3])),
            ("a move in", lambda: self.c.call("move", user="alice", folder="Source", uid=elsewhere, to="Growing")),
            ("a copy in", lambda: (saver.cmd(b"VYNSELECT (%d %d 0)" % (USER, folder)),
                                   saver.cmd(b"UID VYNCOPY %d (%d %d 0)" % (uids[0], USER, other)),
                                   saver.cmd(b"VYNSELECT (%d %d 0)" % (USER, other)),
                                   saver.cmd(b"UID VYNCOPY 1:* (%d %d 0)" % (USER, folder)))),
        ]
        key = sync_key(self.r, folder)
        for name, step in steps:
            with self.subTest(change=name):
                step()
                now = sync_key(self.r, folder)
                self.assertGreater(now, key)
                self.assertEqual(sync_key(self.r, folder), now)  # reading it changes nothing
                key = now

    def test_associated_tombstones_stay_with_the_associated_contents(self):
        folder, _ = self.fresh_folder("Hidden")
        _, done = self.r.save(folder, b"Subject: assoc\r\n\r\nx\r\n", assoc=1)
        uid = appenduid(done)[1]
        key = sync_key(self.r, folder)
        self.c.call("delete", user="alice", folder="Hidden", uid=uid)
        self.assertEqual(changes(self.r, folder, key, assoc=0), [])
        self.assertEqual(changes(self.r, folder, key, assoc=1), [uid])


class Edits(ServerTest):
    def setUp(self):
        self.r = self.client()
        self.c = self.control()
        self.folder = self.r.folder(b"Edited")

    def deliver(self, subject=b"edit me", path="Edited"):
        mime = message(subject, extra=b"Cc: carol@localhost\r\n")
        return self.c.call("deliver", user="alice", folder=path, mime=mime.decode(), filters=False)["uid"]

    def fetch(self, uid, items=b"MODIFICATIONID PROPS 0 1024 ()"):
        self.r.cmd(b"VYNSELECT (%d %d 0)" % (USER, self.folder))
        lines, _ = self.r.cmd(b"UID FETCH %d (UID %s)" % (uid, items))
        return lines[0] if lines else None

    def ids(self, uid):
        m = re.search(rb"MODIFICATIONID (\d+)_(\d+)", self.fetch(uid))
        return int(m.group(1)), int(m.group(2))

    def test_properties_move_the_first_id_and_content_both(self):
        uid = self.deliver()
        modid, content = self.ids(uid)
        answer = self.c.call("edit", user="alice", folder="Edited", uid=uid,
                             set={str(NAMED_LONG): 7, hex(NAMED_TEXT): "héllo", str(NAMED_BINARY): "0102ff"})
        self.assertGreater(answer["modid"], modid)
        self.assertEqual(answer["content_modid"], content)
        self.assertEqual(self.ids(uid), (answer["modid"], content))
        stored = props_of(self.fetch(uid))
        self.assertEqual(stored[NAMED_LONG], props.encode(NAMED_LONG, 7))
        self.assertEqual(stored[NAMED_TEXT], props.encode(NAMED_TEXT, "héllo"))
        self.assertEqual(stored[NAMED_BINARY], props.encode(NAMED_BINARY, b"\x01\x02\xff"))
        deleted = self.c.call("edit", user="alice", folder="Edited", uid=uid, delete=[str(NAMED_TEXT)])
        self.assertGreater(deleted["modid"], answer["modid"])
        self.assertNotIn(NAMED_TEXT, props_of(self.fetch(uid)))
        replaced = self.c.call("edit", user="alice", folder="Edited", uid=uid, mime="Subject: new\r\n\r\nnew body\r\n")
        self.assertGreater(replaced["modid"], deleted["modid"])
        self.assertEqual(replaced["content_modid"], replaced["modid"])
        self.assertIn(b"new body", self.fetch(uid, b"BODY.PEEK[]"))
        self.assertIn(NAMED_LONG, props_of(self.fetch(uid)))  # the properties stay with the UID

    def test_a_replacing_save_takes_the_importance_from_its_content(self):
        """Another client stored the importance; the client's save carries it in the content,
        which the stale stored value must not shadow (other stored values stay)."""
        uid = self.deliver()
        self.c.call("edit", user="alice", folder="Edited", uid=uid, set={"0x00170003": 2, str(NAMED_LONG): 5})
        self.assertIn(0x00170003, props_of(self.fetch(uid)))
        self.r.save(self.folder, message(b"edit me", extra=b"Importance: Low\r\n"), uid=uid)
        stored = props_of(self.fetch(uid))
        self.assertNotIn(0x00170003, stored)
        self.assertEqual(stored[NAMED_LONG], props.encode(NAMED_LONG, 5))
        full = json.loads(subprocess.run([sys.executable, CENSUS, self.peer.dir, "--user", "alice", "--full"],
                                         check=True, capture_output=True).stdout)
        (row,) = [r for r in full["alice"]["folders"]["Edited"] if r[0] == uid]
        self.assertEqual(row[4]["0x00170003"], 0)

    def test_recipients_are_rewritten_in_the_header(self):
        uid = self.deliver()
        answer = self.c.call("edit", user="alice", folder="Edited", uid=uid,
                             recipients={"to": ["Dmitri <dmitri@localhost>", "erik@localhost"], "cc": []})
        self.assertEqual(answer["content_modid"], answer["modid"])
        header = self.fetch(uid, b"BODY.PEEK[HEADER]")
        self.assertIn(b"To: Dmitri <dmitri@localhost>, erik@localhost\r\n", header)
        self.assertNotIn(b"Cc:", header)
        self.assertNotIn(b"bob@localhost", header)
        self.assertIn(b"Subject: edit me\r\n", header)

    def test_a_subject_edit_is_a_change_of_the_content_a_reader_sees(self):
        """A client reads the subject from the content's Subject field: another client's subject
        edit rewrites that field (no stored value beside a stale one) and is reported as changed."""
        cases = [
            ("plain", {"set": {"0x0037001F": "Edited plain"}}, b"Subject: Edited plain\r\n"),
            ("8-bit type", {"set": {"0x0037001E": "Edited narrow"}}, b"Subject: Edited narrow\r\n"),
            ("beyond ASCII", {"set": {"0x0037001F": "R\u00e9sum\u00e9"}}, b"Subject: =?utf-8?b?UsOpc3Vtw6k=?=\r\n"),
            ("with another property", {"set": {"0x0037001F": "Both", "0x00170003": 2}}, b"Subject: Both\r\n"),
            ("deleted", {"delete": ["0x0037001F"]}, None),
        ]
        for name, fields, expected in cases:
            with self.subTest(case=name):
                uid = self.deliver()
                modid, content = self.ids(uid)
                key = sync_key(self.r, self.folder)
                answer = self.c.call("edit", **dict({"user": "alice", "folder": "Edited", "uid": uid}, **fields))
                self.assertGreater(answer["content_modid"], content)
                self.assertGreater(answer["modid"], modid)
                self.assertEqual(changes(self.r, self.folder, key), [uid])
                header = self.fetch(uid, b"BODY.PEEK[HEADER]")
                self.assertEqual(header.count(b"Subject:"), 1 if expected else 0)
                if expected:
                    self.assertIn(expected, header)
                self.assertIn(b"To: bob@localhost", header)
                stored = props_of(self.fetch(uid))
                self.assertFalse([t for t in stored if t >> 16 == 0x0037])
                if "0x00170003" in fields.get("set", {}):
                    self.assertEqual(stored[0x00170003], props.encode(0x00170003, 2))

    def test_refused_edits_change_nothing(self):
        uid = self.deliver()
        before = self.ids(uid)
        cases = [
            ("nothing to change", {}),
            ("no such message", {"uid": 99999, "set": {str(NAMED_LONG): 1}}),
            ("an error type", {"set": {str(0x8009000A): 1}}),
            ("a tag that is no number", {"set": {"PR_SUBJECT": "x"}}),
            ("text for a number", {"set": {str(NAMED_LONG): "seven"}}),
            ("bad hexadecimal", {"set": {str(NAMED_BINARY): "zz"}}),
            ("an empty message", {"mime": ""}),
            ("recipients of an unknown kind", {"recipients": {"bcc": ["x@y"]}}),
            ("an address on two lines", {"recipients": {"to": ["a@b\r\nX-Evil: 1"]}}),
            ("a good value beside a bad one", {"set": {str(NAMED_LONG): 1, str(NAMED_BINARY): "zz"}}),
            ("a subject on two lines", {"set": {"0x0037001F": "a\r\nX-Evil: 1"}}),
            ("a subject as a number", {"set": {"0x00370003": 5}}),
        ]
        for name, fields in cases:
            with self.subTest(case=name), self.assertRaises(ControlError):
                self.c.call("edit", **dict({"user": "alice", "folder": "Edited", "uid": uid}, **fields))
        self.assertEqual(self.ids(uid), before)
        self.assertNotIn(NAMED_LONG, props_of(self.fetch(uid)))

    def test_a_move_gives_a_new_uid_there_and_a_tombstone_here(self):
        target = self.r.folder(b"Target")
        uid = self.deliver(b"moving")
        self.c.call("edit", user="alice", folder="Edited", uid=uid, set={str(NAMED_LONG): 3})
        key = sync_key(self.r, self.folder)
        moved = self.c.call("move", user="alice", folder="Edited", uid=uid, to="Target")["uid"]
        self.assertEqual(changes(self.r, self.folder, key), [uid])
        self.assertIsNone(self.fetch(uid))
        self.r.cmd(b"VYNSELECT (%d %d 0)" % (USER, target))
        line = self.r.cmd(b"UID FETCH %d (UID PROPS 0 1024 () BODY.PEEK[HEADER.FIELDS (SUBJECT)])" % moved)[0][0]
        self.assertEqual(props_of(line)[NAMED_LONG], props.encode(NAMED_LONG, 3))
        self.assertIn(b"Subject: moving", line)
        for fields in ({"to": "Target", "uid": moved, "folder": "Target"},
                       {"to": "Nowhere", "uid": moved, "folder": "Target"}):
            with self.subTest(fields=fields), self.assertRaises(ControlError):
                self.c.call("move", user="alice", **fields)


class FolderMoves(ServerTest):
    def paths(self, r):
        lines, _ = r.cmd(b'VYNLIST () "*" (FUID)')
        return {name: int(items[b"FUID"]) for name, (_, items) in listing(lines).items()}

    def test_rename_and_move_keep_the_folder_and_carry_its_subfolders(self):
        r = self.client("bob")
        c = self.control()
        made = {p: c.call("create_folder", user="bob", path=p)["id"] for p in ("Old", "Old/Child", "Shelf")}
        self.assertEqual(c.call("rename_folder", user="bob", path="Old", name="New")["path"], "New")
        self.assertEqual(c.call("move_folder", user="bob", path="New", to="Shelf")["path"], "Shelf/New")
        self.assertEqual(c.call("move_folder", user="bob", path="Shelf/New/Child", to="")["path"], "Child")
        paths = self.paths(r)
        self.assertEqual(paths["Shelf/New"], made["Old"])
        self.assertEqual(paths["Child"], made["Old/Child"])
        self.assertNotIn("Old", paths)
        cases = [
            ("rename_folder", {"path": "INBOX", "name": "Other"}),
            ("rename_folder", {"path": "Shelf", "name": "Child"}),       # taken
            ("rename_folder", {"path": "Shelf", "name": "a/b"}),
            ("rename_folder", {"path": "Nowhere", "name": "x"}),
            ("move_folder", {"path": "Shelf", "to": "Shelf/New"}),      # below itself
            ("move_folder", {"path": "Shelf", "to": "Nowhere"}),
        ]
        for op, fields in cases:
            with self.subTest(op=op, fields=fields), self.assertRaises(ControlError):
                c.call(op, user="bob", **fields)


class KeptMailbox(unittest.TestCase):
    """A seeded directory served, read by the full census, and restarted on the same ports."""

    def test_seeded_category_list_full_census_and_a_restart_on_the_same_ports(self):
        directory = tempfile.mkdtemp(prefix="mailbox-sync.", dir="/tmp")
        self.addCleanup(shutil.rmtree, directory, True)
        seeded = subprocess.run([sys.executable, SCRIPT, "seed", directory, "--messages", "2", "--extras"],
                                capture_output=True, timeout=300)
        self.assertEqual(seeded.returncode, 0, seeded.stderr)
        first = launcher.start_command(self, SCRIPT, "--max-time", "120", "--dir", directory)
        ports = [first[k] for k in ("imap_port", "imaps_port", "control_port")]
        c = Control(int(first["control_port"]))
        uid = c.call("deliver", user="alice", folder="Notes", mime="Subject: before\r\n\r\nx\r\n")["uid"]
        c.call("edit", user="alice", folder="Notes", uid=uid, set={str(NAMED_TEXT): "kept"})
        c.close()
        # the category list as a client reads it: the associated contents of Calendar
        r = Client(int(first["imap_port"])).logged_on("alice")
        calendar = r.folder(b"Calendar")
        r.cmd(b"VYNSELECT (%d %d 1)" % (USER, calendar))
        lines, _ = r.cmd(b"UID FETCH 1:* (UID PROPS 0 1024 () BODY.PEEK[HEADER])")
        r.close()
        self.assertEqual(len(lines), 1)
        self.assertIn(b"X-MAPI-Message-Class: " + CATEGORY_LIST.encode(), lines[0])
        self.assertEqual(props_of(lines[0])[0x001A001F], props.encode(0x001A001F, CATEGORY_LIST))

        out = subprocess.run([sys.executable, CENSUS, directory, "--user", "alice", "--full"],
                             capture_output=True, timeout=60, check=True).stdout
        alice = json.loads(out)["alice"]
        self.assertEqual(alice["tree"]["Projects/Alpha/Docs"]["parent"], "Projects/Alpha")
        self.assertIsNone(alice["tree"]["Projects"]["parent"])
        self.assertEqual(alice["tree"]["Calendar"]["class"], "EVENTS")
        self.assertTrue(alice["tree"]["Finder"]["search"])
        (category,) = alice["folders"]["Calendar#associated"]
        self.assertEqual(category[3], CATEGORY_LIST)
        self.assertIn("<category name=\"Travel\"", bytes.fromhex(category[4]["0x7C080102"]).decode())
        (note,) = [m for m in alice["folders"]["Notes"] if m[3] == "before"]
        # the importance as its content gives it (none there: normal)
        self.assertEqual(note[4], {"0x%08X" % NAMED_TEXT: "kept", "0x00170003": 1})

        stopped = subprocess.run([sys.executable, SCRIPT, "stop", directory], capture_output=True, timeout=60)
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        again = launcher.start_command(self, SCRIPT, "--max-time", "120", "--dir", directory,
                                       "--ports", ",".join(ports))
        self.assertEqual([again[k] for k in ("imap_port", "imaps_port", "control_port")], ports)
        r = Client(int(again["imap_port"])).logged_on("alice")
        notes = r.folder(b"Notes")
        r.cmd(b"VYNSELECT (%d %d 0)" % (USER, notes))
        self.assertIn(b"kept".decode().encode("utf-16-le"), r.cmd(b"UID FETCH %d (PROPS 0 1024 ())" % uid)[0][0])
        r.close()
        # the ports held by the running server: a second start on them fails, the first serves on
        held = subprocess.run([sys.executable, SCRIPT, "start", "--max-time", "60", "--ports", ",".join(ports)],
                              capture_output=True, text=True, timeout=120)
        self.assertNotEqual(held.returncode, 0)
        c = Control(int(again["control_port"]))
        self.addCleanup(c.close)
        self.assertEqual(c.call("ping")["ok"], True)
        for bad in ("1,2", "1,1,2", "0,1,2", "a,b,c", "1,2,70000"):
            with self.subTest(ports=bad):
                refused = subprocess.run([sys.executable, SCRIPT, "start", "--ports", bad], capture_output=True,
                                         text=True, timeout=60)
                self.assertEqual(refused.returncode, 2, refused.stderr)


if __name__ == "__main__":
    unittest.main()
