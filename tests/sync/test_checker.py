#!/usr/bin/python3
"""The fault suite's checker over small hand-made truths: a clean pair of sides holds, and each
fault (a lost, a duplicated, an undeleted message, a pair that differs, a command seen twice) fails
the check with its row, the seed and the fault point."""
import copy
import io
import json
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checker  # noqa: E402


def folder_id(number):
    """A server folder's 36-byte entry ID in the local store's hexadecimal: owner 3, folder `number`."""
    return ("00000000" + "11" * 16 + "0203" + "0000" + (3).to_bytes(4, "little").hex()
            + number.to_bytes(4, "little").hex()).upper() + "00000000"


# What census.py --full prints for alice: INBOX (folder 2) with two messages and one known by its
# subject token alone, Sent (folder 3) with one.
SERVER = {
    "alice": {
        "folders": {
            "INBOX": [
                [1, "<m1@test>", "\\Seen", "tok-1 first", {"0x00170003": 1, "0x0037001F": "tok-1 first"}],
                [2, "<m2@test>", "", "tok-2 second", {"0x10130102": "0a0b"}],
                [3, None, "", "tok-5 draft", {}],
            ],
            "INBOX#associated": [[4, None, "", None, {}]],
            "Sent": [[1, "<m3@test>", "\\Seen", "tok-3 sent", {}]],
        },
        "tree": {
            "INBOX": {"id": 2, "parent": None, "class": "", "search": False},
            "Sent": {"id": 3, "parent": None, "class": "", "search": False},
        },
    }
}


def message(parent, subject, mid=None, read=False, **props):
    values = {"0037001F": subject}
    if mid is not None:
        values["1035001F"] = mid
    values.update(props)
    return {"parent": parent, "kind": 5, "num": 0, "flags": 1 if read else 0, "props": values, "recipients": []}


# What localstore.py dump prints for the client's store holding the same messages: the two local
# folders stamped with their server folders, each message with its own bookkeeping.
LOCAL = {
    "uid": "22" * 16,
    "names": {},
    "nodes": {
        "0": {"parent": 0, "kind": 1, "num": 0, "flags": 0, "props": {}, "recipients": []},
        "1": {"parent": 1, "kind": 3, "num": 0, "flags": 0, "props": {}, "recipients": []},
        "10": {"parent": 1, "kind": 3, "num": 1, "flags": 0, "recipients": [],
               "props": {"3001001F": "Inbox", "32FF0102": folder_id(2)}},
        "11": {"parent": 1, "kind": 3, "num": 1, "flags": 0, "recipients": [],
               "props": {"3001001F": "Sent Items", "32FF0102": folder_id(3)}},
        "20": message(10, "tok-1 first", "<m1@test>", read=True, **{"00170003": 1, "32FF0102": "AB" * 36}),
        "21": message(10, "tok-2 second", " <m2@test>", **{"10130102": "0A0B", "32F00003": 7}),
        "22": message(10, "tok-5 draft"),
        "23": message(11, "tok-3 sent", "<m3@test>", read=True),
        # an attachment's embedded message is no message of the folder
        "30": {"parent": 20, "kind": 7, "num": 0, "flags": 0, "props": {}, "recipients": []},
        "31": dict(message(30, "tok-2 second", "<m2@test>"), flags=0x100000000),
    },
}

LEDGER = [
    {"message_id": "<m1@test>", "token": "tok-1", "folder": "INBOX"},
    {"message_id": "<m2@test>", "token": "tok-2", "folder": "INBOX"},
    {"message_id": "<m3@test>", "token": "tok-3", "folder": "Sent"},
    {"message_id": "<m4@test>", "token": "tok-4", "folder": "INBOX", "deleted": True},
    {"message_id": None, "token": "tok-5", "folder": "INBOX"},
]


class CheckerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.server = copy.deepcopy(SERVER)
        self.local = copy.deepcopy(LOCAL)
        self.ledger = copy.deepcopy(LEDGER)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, value):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))
        return path

    def request(self, **more):
        ledger = "".join(json.dumps(e) + "\n" for e in self.ledger)
        return dict({"server_json": self.write("server.json", self.server),
                     "local_json": self.write("local.json", self.local),
                     "ledger": self.write("ledger.jsonl", ledger), "user": "alice",
                     "seed": 41, "point": "drop_request UID EXPUNGE"}, **more)

    def lines(self, **more):
        lines, _ = checker.run(self.request(**more))
        return lines

    def assertFails(self, lines, *rows):
        self.assertEqual(lines[:-1], list(rows))
        self.assertTrue(lines[-1].startswith("verdict failed seed=41 point=drop_request UID EXPUNGE "), lines[-1])

    def test_clean_sides_hold(self):
        self.assertEqual(self.lines(), ["verdict ok ledger=5 server=4 client=4"])

    def test_folder_lines_hold_once_on_each_side_and_paired(self):
        self.ledger += [{"folder_tree": "INBOX"}, {"folder_tree": "Sent"}]
        self.assertEqual(self.lines()[-1], "verdict ok ledger=7 server=4 client=4")
        cases = [
            ("server folder gone", lambda s, l: s["alice"]["tree"].pop("Sent"), ["lost server folder Sent"]),
            ("renamed twin on the server",
             lambda s, l: s["alice"]["tree"].update({"Sent_1": {"id": 9, "parent": None, "class": "", "search": False}}),
             ["duplicated server folder Sent as Sent_1"]),
            ("local folder unstamped", lambda s, l: l["nodes"]["11"]["props"].pop("32FF0102"),
             ["unpaired local folder for Sent (0 paired)"]),
            ("two paired", lambda s, l: l["nodes"].update({"12": copy.deepcopy(l["nodes"]["11"])}),
             ["duplicated local folder for Sent (2 paired)"]),
            ("a local twin unpaired",
             lambda s, l: l["nodes"].update({"12": {"parent": 1, "kind": 3, "num": 1, "flags": 0, "recipients": [],
                                                    "props": {"3001001F": "Sent_1"}}}),
             ["duplicated local folder Sent: Sent_1"]),
            ("a renamed twin paired with its own server folder",
             lambda s, l: (s["alice"]["tree"].update({"Sent_1": {"id": 9, "parent": None, "class": "", "search": True}}),
                           l["nodes"].update({"12": {"parent": 1, "kind": 3, "num": 1, "flags": 0, "recipients": [],
                                                     "props": {"3001001F": "Sent_1", "32FF0102": folder_id(9)}}})),
             ["duplicated server folder Sent as Sent_1"]),
        ]
        self.ledger = [{"folder_tree": "INBOX"}, {"folder_tree": "Sent"}]  # the folders alone
        self.assertEachFails(cases)

    def assertEachFails(self, cases):
        """Each case's change to fresh sides fails the check with its rows."""
        for name, change, rows in cases:
            with self.subTest(name):
                self.server = copy.deepcopy(SERVER)
                self.local = copy.deepcopy(LOCAL)
                change(self.server, self.local)
                self.assertFails(self.lines(), *rows)

    def test_a_deleted_folder_line_holds_when_gone_from_both_sides(self):
        self.ledger = [{"folder_tree": "Old", "deleted": True}]
        self.assertEqual(self.lines()[-1], "verdict ok ledger=1 server=4 client=4")
        cases = [
            ("still on the server",
             lambda s, l: s["alice"]["tree"].update({"Old": {"id": 9, "parent": None, "class": "", "search": False}}),
             ["undeleted folder Old on the server"]),
            ("left locally, paired with nothing",
             lambda s, l: l["nodes"].update({"12": {"parent": 1, "kind": 3, "num": 1, "flags": 0, "recipients": [],
                                                    "props": {"3001001F": "Old"}}}),
             ["undeleted folder Old locally"]),
        ]
        self.assertEachFails(cases)

    def test_a_message_missing_on_one_side_is_lost(self):
        del self.local["nodes"]["21"]
        del self.server["alice"]["folders"]["Sent"][0]
        self.assertFails(self.lines(), "lost client tok-2 from INBOX", "lost server tok-3 from Sent")

    def test_a_message_in_another_folder_is_lost_from_its_own(self):
        self.local["nodes"]["23"]["parent"] = 10
        self.assertFails(self.lines(), "lost client tok-3 from Sent (found at INBOX#23)")

    def test_a_second_copy_in_the_folder_is_duplicated(self):
        self.local["nodes"]["24"] = message(10, "tok-1 first", "<m1@test>", read=True)
        self.server["alice"]["folders"]["INBOX"].append([9, None, "", "tok-5 draft again", {}])
        self.assertFails(self.lines(),
                         "duplicated client tok-1 2 times at INBOX#20 INBOX#24",
                         "duplicated server tok-5 2 times at INBOX#3 INBOX#9")

    def test_a_copy_in_another_folder_is_judged_by_its_own_line(self):
        self.local["nodes"]["24"] = message(11, "tok-1 first", "<m1@test>", read=True)
        self.assertEqual(self.lines()[-1], "verdict ok ledger=5 server=4 client=5")
        self.ledger.append({"message_id": "<m1@test>", "token": "tok-1", "folder": "Sent"})
        self.assertFails(self.lines(), "lost server tok-1 from Sent (found at INBOX#1)")
        self.server["alice"]["folders"]["Sent"].append([2, "<m1@test>", "\\Seen", "tok-1 first", {}])
        self.assertEqual(self.lines()[-1], "verdict ok ledger=6 server=5 client=5")

    def test_with_strays_a_copy_outside_every_folder_of_its_lines_is_duplicated(self):
        self.local["nodes"]["24"] = message(11, "tok-1 first", "<m1@test>", read=True)
        self.assertFails(self.lines(strays=True), "duplicated client tok-1 outside its folder at Sent#24")
        # Named by a line of its own, the copy is where it belongs.
        self.ledger.append({"message_id": "<m1@test>", "token": "tok-1", "folder": "Sent"})
        self.server["alice"]["folders"]["Sent"].append([2, "<m1@test>", "\\Seen", "tok-1 first", {}])
        self.assertEqual(self.lines(strays=True)[-1], "verdict ok ledger=6 server=5 client=5")
        # Found only outside its folder, it is lost from its folder, not counted twice.
        self.ledger.pop()
        self.server["alice"]["folders"]["Sent"].pop()
        del self.local["nodes"]["20"]
        self.assertFails(self.lines(strays=True), "lost client tok-1 from INBOX (found at Sent#24)")

    def test_a_deleted_message_still_there_is_undeleted(self):
        self.local["nodes"]["25"] = message(10, "tok-4 gone", "<m4@test>")
        self.assertFails(self.lines(), "undeleted client tok-4 at INBOX#25")

    def test_a_pair_that_differs_in_a_property_both_carry(self):
        self.local["nodes"]["21"]["props"]["10130102"] = "0A0C"
        self.local["nodes"]["20"]["flags"] = 0
        self.local["nodes"]["20"]["props"]["0037001F"] = "tok-1 first!"
        self.assertFails(self.lines(),
                         "differs tok-1 read server=true client=false",
                         'differs tok-1 0037001F server="tok-1 first" client="tok-1 first!"',
                         'differs tok-2 10130102 server="0a0b" client="0A0C"')
        # A subject the server keeps only in the message's header is compared too.
        self.server["alice"]["folders"]["INBOX"][2][3] = "tok-5 draft (edited)"
        self.assertIn('differs tok-5 subject server="tok-5 draft (edited)" client="tok-5 draft"', self.lines())

    def test_properties_one_side_alone_carries_or_keeps_for_itself_are_not_compared(self):
        self.local["nodes"]["22"]["props"]["00170003"] = 2  # the server copy has no importance
        self.local["nodes"]["20"]["props"]["32F00003"] = 99  # offline bookkeeping
        self.local["nodes"]["20"]["props"]["0FFF0102"] = "00"
        self.server["alice"]["folders"]["INBOX"][0][4]["0x0FFF0102"] = "11"
        self.assertEqual(self.lines()[-1], "verdict ok ledger=5 server=4 client=4")

    def test_a_conflict_keeps_the_message_and_its_copy_once_on_each_side(self):
        # tok-6 changed on both sides: the local value on the message, the server's on the copy
        # (a new Message-ID, its categories under each store's own named property).
        self.ledger.append({"message_id": None, "token": "tok-6", "folder": "INBOX", "conflict": True})
        inbox = self.server["alice"]["folders"]["INBOX"]
        inbox.append([10, "<m6@test>", "", "tok-6 both", {"0x00170003": 0}])
        inbox.append([11, "<c6@copy>", "", "tok-6 both", {"0x00170003": 2, "0x8065101F": ["Sync conflict"]}])
        self.local["nodes"]["26"] = message(10, "tok-6 both", "<m6@test>", **{"00170003": 0})
        self.local["nodes"]["27"] = message(10, "tok-6 both", "<c6@copy>",
                                            **{"00170003": 2, "8004101F": ["Red", "Sync conflict"]})
        self.assertEqual(self.lines()[-1], "verdict ok ledger=6 server=6 client=6 conflicts=1")
        cases = [
            ("the copy's value on the message", lambda s, l: l["nodes"]["26"]["props"].update({"00170003": 2}),
             ["differs tok-6 00170003 server=0 client=2"]),
            ("no copy here", lambda s, l: l["nodes"].pop("27"),
             ["lost client tok-6 (conflict copy) from INBOX (found at INBOX#26)"]),
            ("a second copy there",
             lambda s, l: s["alice"]["folders"]["INBOX"].append(copy.deepcopy(s["alice"]["folders"]["INBOX"][-1])),
             ["duplicated server tok-6 (conflict copy) 2 times at INBOX#11 INBOX#11"]),
            ("the copy alone", lambda s, l: (s["alice"]["folders"]["INBOX"].pop(3), l["nodes"].pop("26")),
             ["lost server tok-6 from INBOX (found at INBOX#11)", "lost client tok-6 from INBOX (found at INBOX#27)"]),
        ]
        server, local = self.server, self.local
        for name, change, rows in cases:
            with self.subTest(name):
                self.server = copy.deepcopy(server)
                self.local = copy.deepcopy(local)
                change(self.server, self.local)
                self.assertFails(self.lines(), *rows)

    def test_each_edit_of_a_conflict_in_its_version_and_a_merge_keeps_both_changes(self):
        # tok-7 edited here (the message's subject) and there (the copy's); tok-3 read on both sides,
        # its importance set there.
        self.ledger.append({"message_id": None, "token": "tok-7", "folder": "INBOX", "conflict": True,
                            "conflict_tokens": ["tok-7", "tok-8"]})
        self.ledger[2].update(read=True, props={"0x00170003": 2})
        inbox = self.server["alice"]["folders"]["INBOX"]
        inbox.append([10, "<m7@test>", "", "Mine tok-7", {}])
        inbox.append([11, "<c7@copy>", "", "Theirs tok-8", {"0x8065101F": ["Sync conflict"]}])
        self.local["nodes"]["26"] = message(10, "Mine tok-7", "<m7@test>")
        self.local["nodes"]["27"] = message(10, "Theirs tok-8", "<c7@copy>", **{"8004101F": ["Sync conflict"]})
        self.server["alice"]["folders"]["Sent"][0][4]["0x00170003"] = 2
        self.local["nodes"]["23"]["props"]["00170003"] = 2
        self.assertEqual(self.lines()[-1], "verdict ok ledger=6 server=6 client=6 conflicts=1")
        cases = [
            ("the server's edit on the message",
             lambda s, l: (l["nodes"]["26"]["props"].update({"0037001F": "Theirs tok-8"}),
                           s["alice"]["folders"]["INBOX"][-2].__setitem__(3, "Theirs tok-8")),
             ['differs server tok-7 at INBOX#10: expected token tok-7 (subject "Theirs tok-8")',
              'differs client tok-7 at INBOX#26: expected token tok-7 (subject "Theirs tok-8")']),
            ("the merge lost the server's importance here",
             lambda s, l: l["nodes"]["23"]["props"].pop("00170003"),
             ["differs client tok-3 at Sent#23: expected 0x00170003=2 (null)"]),
            ("unread there", lambda s, l: s["alice"]["folders"]["Sent"][0].__setitem__(2, ""),
             ["differs tok-3 read server=false client=true", "differs server tok-3 at Sent#1: expected read=True"]),
        ]
        server, local = self.server, self.local
        for name, change, rows in cases:
            with self.subTest(name):
                self.server = copy.deepcopy(server)
                self.local = copy.deepcopy(local)
                change(self.server, self.local)
                self.assertFails(self.lines(), *rows)

    def test_commands_counted_in_the_log_from_an_offset(self):
        earlier = json.dumps({"command": "UID EXPUNGE", "status": "OK"}) + "\n"
        log = self.write("commands.log", earlier + json.dumps({"command": "UID EXPUNGE", "status": "OK"}) + "\n"
                         + "not json\n" + json.dumps({"command": "UID STORE", "status": "OK"}) + "\n")
        self.assertEqual(self.lines(log=log, log_from=len(earlier), expect=["UID EXPUNGE=1"])[-1],
                         "verdict ok ledger=5 server=4 client=4")
        self.assertFails(self.lines(log=log, expect=["UID EXPUNGE=1", "VYNSUBMIT=0"]),
                         'commands "UID EXPUNGE": 2 in the log, expected 1')

    def test_peer_and_command_line_forms(self):
        request = self.request()
        out = io.StringIO()
        stdin = sys.stdin
        try:
            sys.stdin = io.StringIO(json.dumps(request))
            with redirect_stdout(out):
                self.assertEqual(checker.main(["checker.py"]), 0)
        finally:
            sys.stdin = stdin
        self.assertEqual(out.getvalue(), "verdict ok ledger=5 server=4 client=4\n")
        del self.local["nodes"]["22"]
        request = self.request()
        out = io.StringIO()
        with redirect_stdout(out):
            status = checker.main(["checker.py", "--server-json", request["server_json"], "--local-json",
                                   request["local_json"], "--ledger", request["ledger"], "--seed", "7", "--point",
                                   "kill"])
        self.assertEqual(status, 1)
        self.assertEqual(out.getvalue().splitlines()[0], "lost client tok-5 from INBOX")
        self.assertTrue(out.getvalue().splitlines()[-1].startswith("verdict failed seed=7 point=kill lost=1 "))


if __name__ == "__main__":
    unittest.main()
