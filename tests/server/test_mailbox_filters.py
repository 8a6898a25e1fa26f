"""The account's filter script applied on delivery (VYNSUBMIT, the control port's "deliver") and by
VYNRUNFILTER, through Pigeonhole's sievec and sieve-test (Debian's dovecot-sieve, which these tests
need). The scripts are the client's writer's texts (filter_scripts/, kept equal to the writer's
output by lib/filters' filters_server_scripts_test), stored through imaplib's VYNSETRULES. After each
case the census says where the message is, and the control port's "filtered" what the filters did.
"""
import imaplib
import os
import random
import shutil
import stat
import tempfile
import time
import unittest

from test_mailbox_messages import wait_logged
from test_mailbox_server import TIMEOUT, Server
import census
import mailbox_server
from mailbox_peer import filters
from mailbox_peer.control import Control

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "filter_scripts")
PASSWORDS = {"alice": "alicepw", "bob": "bob secret", "dmitri": "пароль"}
imaplib.Commands.setdefault("VYNSETRULES", ("AUTH", "SELECTED"))
imaplib.Commands.setdefault("VYNSUBMIT", ("AUTH", "SELECTED"))

# The dialect's own tests and actions in every_action.sieve: not run, with the word sievec named.
EVERY_ACTION_NOT_RUN = [(15, "Tagged", "tagsubject"), (16, "Forwarded", "forward"),
                        (17, "Marked", "markMessage"), (18, "Dated", "vyndate")]


def script(name):
    with open(os.path.join(SCRIPTS, name), "rb") as f:
        return f.read()


def message(subject, sender="Bob Example <bob@localhost>", to="alice@localhost", ident=None):
    ident = ident or "<%s.%d@filters.test>" % ("-".join(subject.split()), random.getrandbits(40))
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: %s\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHello there.\r\n"
            % (sender, to, subject, ident)).encode(), ident


class Cutting(unittest.TestCase):
    """A script cut at its "##Filter" lines: ids and names as the comment lines give them."""

    def test_cut(self):
        cases = [
            (b"require \"fileinto\";\r\nkeep;\r\n", None),
            (b"", None),
            (b"keep; ##Filter id=1\r\n", None),  # not at a line's start
            (b"x\r\n##Filter id=4 name=\"a \\\"b\\\" c\" enabled=1\r\nkeep;\r\n##Filter id=-2\r\n",
             [(4, 'a "b" c', b"##Filter id=4 name=\"a \\\"b\\\" c\" enabled=1\r\nkeep;\r\n"),
              (-2, None, b"##Filter id=-2\r\n")]),
            (b"##Filter id=2147483648 name=\"big\"\n##Filter\n##Filterid=3\n",
             [(None, "big", b"##Filter id=2147483648 name=\"big\"\n"), (None, None, b"##Filter\n"),
              (None, None, b"##Filterid=3\n")]),
        ]
        for text, parts in cases:
            with self.subTest(text=text):
                self.assertEqual(filters.cut(text), parts)

    def test_the_word_sievec_named(self):
        cases = [
            (["line 2: error: unknown test 'senderInAddressbook' (only reported once at first occurrence).",
              "error: validation failed."], "senderInAddressbook"),
            (["line 3: error: unknown tagged argument ':memberof' for the envelope test (reported only once)."],
             ":memberof"),
            (["line 1: error: unexpected character(s) starting with 0x00."],
             "line 1: error: unexpected character(s) starting with 0x00."),
            ([], "not compiled"),
        ]
        for errors, word in cases:
            with self.subTest(word=word):
                self.assertEqual(filters._word(errors), word)


class Filters(Server):
    """One server: alice and bob with folders of their own."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        control = Control(cls.peer.control_port)
        try:
            for user, path in (("alice", "Projects/Alpha"), ("alice", "Projects/Beta"), ("alice", "Trash"),
                               ("alice", "Sorting"), ("bob", "Projects/Beta"), ("bob", "Trash")):
                control.call("create_folder", user=user, path=path)
        finally:
            control.close()

    def setUp(self):
        self.control = Control(self.peer.control_port)
        self.addCleanup(self.control.close)

    def logged_on(self, user):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=TIMEOUT)
        self.addCleanup(m.shutdown)
        m._encoding = "utf-8"  # dmitri's password
        m.login(user, PASSWORDS[user])
        return m

    def set_rules(self, user, text):
        m = self.logged_on(user)
        m.literal = text
        typ, data = m._simple_command("VYNSETRULES")
        self.assertEqual(typ, "OK", data)

    def submit(self, mime, recipients=("alice@localhost",), user="bob"):
        m = self.logged_on(user)
        m.literal = mime
        typ, data = m._simple_command("VYNSUBMIT", "FROM", "%s@localhost" % user, "TO",
                                      "(%s)" % " ".join(recipients), "DATA")
        self.assertEqual(typ, "OK", data)

    def filtered(self):
        return self.control.call("filtered")

    def last_record(self, ident):
        records = [r for r in self.filtered()["filtered"] if r["message_id"] == ident]
        self.assertEqual(len(records), 1, records)
        return records[0]

    def folders_of(self, user, ident):
        """The folders of the user holding the message, by the census."""
        found = []
        for path, rows in census.census(self.peer.dir, user).get(user, {}).items():
            found += [path for _, mid, _ in rows if mid == ident]
        return sorted(found)

    def server_errors(self):
        with open(self.peer.log) as f:
            return [line for line in f if '"error": "Traceback' in line]


class OnDelivery(Filters):
    def test_every_action_kind_through_a_submission(self):
        self.set_rules("alice", script("every_action.sieve"))
        cases = [
            # subject, folders holding it, action kinds, a check of the record's actions
            ("alpha news", ["Projects/Alpha"], ["fileinto"], {"folder": "/Projects/Alpha"}),
            ("rubbish offer", ["Trash"], ["fileinto"], {"folder": "Trash"}),
            ("copied report", ["INBOX", "Projects"], ["fileinto", "keep"], {"folder": "Projects"}),
            ("elsewhere please", [], ["redirect"], {"to": "carol@example.com"}),
            ("dropped item", [], ["discard"], {}),
            ("refused item", [], ["reject"], {"reason": "not wanted here"}),
            ("holiday plans", ["INBOX"], ["vacation", "keep"],
             {"to": "bob@localhost", "subject": "Out of office", "seconds": 3 * 86400}),
            ("nowhere to go", ["INBOX"], ["fileinto"], {"folder": "Does/Not/Exist", "missing": True,
                                                        "stored": "INBOX"}),
            ("switched off", ["INBOX"], ["keep"], {}),  # the disabled filter
            ("both of them", ["Projects"], ["fileinto"], {"folder": "Projects"}),  # stop after the first
            ("tagme please", ["INBOX"], ["keep"], {}),  # its filter is not run
            ("nothing special", ["INBOX"], ["keep"], {}),
        ]
        self.control.call("create_folder", user="alice", path="Projects")
        for subject, folders, kinds, details in cases:
            with self.subTest(subject=subject):
                mime, ident = message(subject)
                self.submit(mime)
                self.assertEqual(self.folders_of("alice", ident), folders)
                record = self.last_record(ident)
                self.assertIsNone(record["error"])
                self.assertEqual([a["kind"] for a in record["actions"]], kinds)
                for key, value in details.items():
                    self.assertEqual(record["actions"][0][key], value)
                self.assertEqual([(n["id"], n["name"], n["word"]) for n in record["not_run"]],
                                 EVERY_ACTION_NOT_RUN)
                self.assertEqual(record["sender"], "bob@localhost")
                self.assertEqual(sorted(p for p, _ in record["stored"]), folders)
        vacation = self.last_record_of_subject("holiday plans")["actions"][0]
        self.assertEqual(vacation["text"].replace("\r\n", "\n"), "I am away.\n.A dotted line.\nBack soon.\n")
        with open(self.peer.log) as f:
            self.assertIn('"filtered": "alice"', f.read())
        self.assertEqual(self.server_errors(), [])

    def last_record_of_subject(self, subject):
        prefix = "<%s." % "-".join(subject.split())
        return [r for r in self.filtered()["filtered"] if r["message_id"].startswith(prefix)][-1]

    def test_the_blacklist_with_and_without_its_trash_test(self):
        cases = [
            ("every_action.sieve", "spammer@example.net", ["Trash"], []),
            ("every_action.sieve", "anyone@junk.example", ["Trash"], []),
            ("blacklist_trash_test.sieve", "spammer@example.net", ["INBOX"],
             [(3, "blacklist", "senderInAddressbook")]),
        ]
        for name, sender, folders, not_run in cases:
            with self.subTest(script=name, sender=sender):
                self.set_rules("alice", script(name))
                mime, ident = message("hello", sender=sender)
                answer = self.control.call("deliver", user="alice", mime=mime.decode())
                self.assertEqual(self.folders_of("alice", ident), folders)
                self.assertEqual([p for p, _ in answer["stored"]], folders)
                record = self.last_record(ident)
                self.assertEqual(record["sender"], sender)
                got = [(n["id"], n["name"], n["word"]) for n in record["not_run"]]
                self.assertEqual(got[:len(not_run)] if not_run else [n for n in got if n[0] == 3], not_run)
        # with the trash test, the filter after the blacklist still runs
        mime, ident = message("alpha again")
        self.control.call("deliver", user="alice", mime=mime.decode())
        self.assertEqual(self.folders_of("alice", ident), ["Projects/Alpha"])

    def test_two_users_each_with_their_own_script(self):
        self.set_rules("alice", script("every_action.sieve"))
        self.set_rules("bob", script("bob.sieve"))
        mime, ident = message("alpha for both", sender="Dmitri <dmitri@localhost>",
                              to="alice@localhost, bob@localhost")
        self.submit(mime, ("alice@localhost", "bob@localhost"), user="dmitri")
        self.assertEqual(self.folders_of("alice", ident), ["Projects/Alpha"])
        self.assertEqual(self.folders_of("bob", ident), ["Projects/Beta"])
        records = {r["user"]: r for r in self.filtered()["filtered"] if r["message_id"] == ident}
        self.assertEqual(sorted(records), ["alice", "bob"])
        self.assertEqual(records["bob"]["not_run"], [])

    def test_no_process_for_a_user_without_a_script_nor_for_a_delivery_unfiltered(self):
        self.set_rules("alice", script("every_action.sieve"))
        self.set_rules("dmitri", b" \r\n\t\r\n")  # white space only: no script
        before = self.filtered()
        deliveries = [("dmitri", True), ("erik", True), ("alice", False)]
        for user, filtering in deliveries:
            with self.subTest(user=user):
                mime, ident = message("alpha plain", to="%s@localhost" % user)
                self.control.call("deliver", user=user, mime=mime.decode(), filters=filtering)
                self.assertEqual(self.folders_of(user, ident), ["INBOX"])
        mime, ident = message("alpha submitted", to="erik@localhost")
        self.submit(mime, ("erik@localhost",))
        self.assertEqual(self.folders_of("erik", ident), ["INBOX"])
        after = self.filtered()
        self.assertEqual(after["processes"], before["processes"])
        self.assertEqual(len(after["filtered"]), len(before["filtered"]))

    def test_pushes_go_to_each_folder_filled(self):
        self.set_rules("alice", script("every_action.sieve"))
        inbox = self.control.call("create_folder", user="alice", path="INBOX")["id"]
        projects = self.control.call("create_folder", user="alice", path="Projects")["id"]
        idle = self.raw().logged_on("alice")
        idle.send(b"I1 VYNIDLE\r\n+ 101 %d\r\n+ 101 %d\r\n" % (inbox, projects))
        self.assertTrue(idle.line().startswith(b"+"))
        wait_logged(self, "+ 101 %d" % projects)
        mime, _ = message("copied for the watchers")
        stored = dict(self.control.call("deliver", user="alice", mime=mime.decode())["stored"])
        lines = [idle.line() for _ in range(8)]
        # in the report's order: the copy's folder, then the Inbox of the implicit keep
        self.assertTrue(lines[0].startswith(b"* FLD (101 %d 101 " % projects), lines)
        self.assertEqual(lines[3], b"* %d FETCH (FLAGS (\\NewMessage))" % stored["Projects"])
        self.assertTrue(lines[4].startswith(b"* FLD (101 %d 101 " % inbox), lines)
        self.assertEqual(lines[7], b"* %d FETCH (FLAGS (\\NewMessage))" % stored["INBOX"])
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1")[1], b"OK VYNIDLE completed")

    def test_a_prepared_script_is_kept_by_its_hash(self):
        text = script("bob.sieve") + b"##Filter id=9 name=\"Kept\" enabled=1\r\nkeep;\r\n"
        self.set_rules("bob", text)
        mime, _ = message("first")
        self.control.call("deliver", user="bob", mime=mime.decode())
        first = self.filtered()["processes"]
        for i in range(3):
            mime, _ = message("again %d" % i)
            self.control.call("deliver", user="bob", mime=mime.decode())
        # one sieve-test a message; no sievec again
        self.assertEqual(self.filtered()["processes"], first + 3)
        kept = [d for d in os.listdir(os.path.join(self.peer.dir, "filters")) if len(d) == 64]
        self.assertGreaterEqual(len(kept), 2)


class KeptAcrossStarts(unittest.TestCase):
    def test_a_server_on_the_same_directory_compiles_nothing_again(self):
        directory = tempfile.mkdtemp(prefix="mailbox-filters.", dir="/tmp")
        self.addCleanup(shutil.rmtree, directory, True)
        counts = []
        for start in range(2):
            peer = mailbox_server.MailboxServer(idle_timeout=20, directory=directory).start()
            try:
                control = Control(peer.control_port)
                try:
                    if start == 0:
                        control.call("create_folder", user="bob", path="Projects/Beta")
                        m = imaplib.IMAP4("127.0.0.1", peer.imap_port, timeout=TIMEOUT)
                        m.login("bob", PASSWORDS["bob"])
                        m.literal = script("bob.sieve")
                        self.assertEqual(m._simple_command("VYNSETRULES")[0], "OK")
                        m.shutdown()
                    mime, ident = message("alpha start %d" % start)
                    self.assertEqual(control.call("deliver", user="bob", mime=mime.decode())["stored"][0][0],
                                     "Projects/Beta")
                    counts.append(control.call("filtered")["processes"])
                finally:
                    control.close()
            finally:
                peer.stop()
        self.assertEqual(counts, [2, 1])  # sievec and sieve-test; then sieve-test alone


class BelowAClosedDirectory(unittest.TestCase):
    def test_a_server_directory_below_one_others_cannot_pass_still_filters(self):
        # As scripts/run's home under /root: the tools (as the mail uid, when the server runs as
        # root) cannot reach the server's directory, and the parent's mode stays as it is.
        parent = tempfile.mkdtemp(prefix="mailbox-closed.", dir="/tmp")
        self.addCleanup(shutil.rmtree, parent, True)
        os.chmod(parent, 0o700)
        # TMPDIR below the closed directory too, as sorvan sets it for the server it starts.
        previous = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = parent
        tempfile.tempdir = None
        try:
            peer = mailbox_server.MailboxServer(idle_timeout=20, directory=os.path.join(parent, "server")).start()
        finally:
            if previous is None:
                del os.environ["TMPDIR"]
            else:
                os.environ["TMPDIR"] = previous
            tempfile.tempdir = None
        try:
            control = Control(peer.control_port)
            try:
                control.call("create_folder", user="bob", path="Projects/Beta")
                m = imaplib.IMAP4("127.0.0.1", peer.imap_port, timeout=TIMEOUT)
                m.login("bob", PASSWORDS["bob"])
                m.literal = script("bob.sieve")
                self.assertEqual(m._simple_command("VYNSETRULES")[0], "OK")
                m.shutdown()
                mime, _ = message("alpha closed")
                self.assertEqual(control.call("deliver", user="bob", mime=mime.decode())["stored"][0][0],
                                 "Projects/Beta")
            finally:
                control.close()
        finally:
            peer.stop()
        self.assertEqual(stat.S_IMODE(os.stat(parent).st_mode), 0o700)


class ToolFaults(Filters):
    """A sieve-test that hangs, fails, or cannot start: the message goes to the Inbox, recorded."""

    def tool(self, body):
        fd, path = tempfile.mkstemp(prefix="tool.", dir="/tmp")
        with os.fdopen(fd, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        self.addCleanup(os.unlink, path)
        return path

    def test_failures_deliver_into_the_inbox(self):
        self.set_rules("alice", script("every_action.sieve"))
        self.addCleanup(self.control.call, "set_filter_tools")
        cases = [
            ("quiet and hanging", self.tool("exec sleep 300"), "did not finish in 1 s"),
            ("failing", self.tool("echo broken >&2; exit 3"), "failed with status 3"),
            ("writing no report", self.tool("echo nothing"), "report has no actions"),
            ("missing", "/nonexistent/sieve-test", "not installed"),
        ]
        for name, path, error in cases:
            with self.subTest(tool=name):
                self.control.call("set_filter_tools", sieve_test=path, timeout=1)
                mime, ident = message("alpha during a fault")
                began = time.monotonic()
                self.submit(mime)
                # Bounded by the 1 s time-out, far short of the tool's 300 s: the margin is for
                # a loaded machine, where a submission alone can take seconds.
                self.assertLess(time.monotonic() - began, 120)
                self.assertEqual(self.folders_of("alice", ident), ["INBOX"])
                self.assertIn(error, self.last_record(ident)["error"])
        self.control.call("set_filter_tools")
        mime, ident = message("alpha after the faults")
        self.submit(mime)
        self.assertEqual(self.folders_of("alice", ident), ["Projects/Alpha"])
        self.assertEqual(self.server_errors(), [])

    def test_the_bound_is_at_most_five_seconds(self):
        with self.assertRaises(Exception):
            self.control.call("set_filter_tools", timeout=6)


class HostileScripts(Filters):
    """Scripts the client's reader would refuse, random writer sets and random bytes: every
    message is delivered where the record says, and the server stays well."""

    def deliver_and_check(self, user, subject, sender="bob@localhost"):
        mime, ident = message(subject, to="%s@localhost" % user)
        answer = self.control.call("deliver", user=user, mime=mime.decode(), sender=sender)
        record = self.last_record(ident)
        self.assertEqual(sorted(p for p, _ in record["stored"]), self.folders_of(user, ident))
        self.assertEqual([list(s) for s in answer["stored"]], record["stored"])
        return record

    def test_random_writer_sets(self):
        for name in ("generated_1.sieve", "generated_2.sieve", "generated_3.sieve"):
            with self.subTest(script=name):
                self.set_rules("alice", script(name))
                for subject in ("alpha", "offer", "hello"):
                    record = self.deliver_and_check("alice", subject)
                    self.assertTrue(record["not_run"])  # the generator uses the dialect's own words
        self.assertEqual(self.server_errors(), [])

    def test_random_bytes_and_hostile_scripts(self):
        rng = random.Random(72)
        # script, then what the record says: the action kinds, the folders stored into, a part of
        # the first not-run filter's word, a part of the error (None: not checked)
        cases = [(bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 600))), None, None, None, None)
                 for _ in range(4)]
        cases += [
            (b"\0" * 64, ["keep"], ["INBOX"], "unexpected character", None),
            (b"##Filter id=1 name=\"x\" enabled=1\r\n\xff\xfe{{{\r\n##Filter id=2\r\nkeep;\r\n",
             ["fileinto"], ["INBOX"], "error", None),  # the explicit keep is reported as a store
            (b"##Filter id=99999999999 name=\"\\\"\r\nif true {\r\n##Filter id=3 name=\"y\" enabled=1\r\n}\r\n",
             ["keep"], ["INBOX"], "error", None),
            # another client's plain Sieve, which the client's reader refuses: run whole
            (b'require "fileinto";\r\nfileinto "../../../etc";\r\nfileinto "%*";\r\nfileinto "INBOX";\r\n',
             ["fileinto", "fileinto", "fileinto"], ["INBOX"], None, None),
            (b'require ["fileinto"];\r\nfileinto "\xc3\x28";\r\n', ["keep"], ["INBOX"], "invalid utf-8", None),
            # compiles, fails when run: a reject beside a fileinto
            (b'##Filter id=1 name="r" enabled=1\r\nreject "no";\r\n##Filter id=2 name="f" enabled=1\r\n'
             b'fileinto "Trash";\r\n', ["keep"], ["INBOX"], None, "conflicts with other action"),
            (b'redirect "a@b.example";\r\n' * 10, ["redirect"], [], None, None),
        ]
        for i, (text, kinds, folders, word, error) in enumerate(cases):
            with self.subTest(case=i):
                self.set_rules("dmitri", text)
                record = self.deliver_and_check("dmitri", "case %d" % i)
                self.assertTrue(record["stored"] or [a for a in record["actions"]
                                                     if a["kind"] in ("discard", "reject", "redirect")])
                if kinds is not None:
                    self.assertEqual([a["kind"] for a in record["actions"]], kinds)
                    self.assertEqual([p for p, _ in record["stored"]], folders)
                if word is not None:
                    self.assertIn(word, record["not_run"][0]["word"])
                if error is not None:
                    self.assertIn(error, record["error"])
                elif kinds is not None:
                    self.assertIsNone(record["error"])
        self.assertEqual(self.server_errors(), [])

    def test_more_filters_than_are_compiled(self):
        # a script of thousands of filters would keep a delivery compiling for minutes: past the
        # limit (128, here 4) they are not run
        self.addCleanup(self.control.call, "set_filter_tools")
        self.control.call("set_filter_tools", most_filters=4)
        text = b"".join(b"##Filter id=%d name=\"f%d\" enabled=1\r\n%s\r\n"
                        % (i, i, b"stop" if i % 2 else b"discard;") for i in range(6))
        self.set_rules("dmitri", text)
        before = self.filtered()["processes"]
        record = self.deliver_and_check("dmitri", "many")
        self.assertEqual(self.filtered()["processes"] - before, 4 + 2)  # four filters, the runnable, the run
        unfinished = "error: expected end of command ';'"  # "stop" without its semicolon
        self.assertEqual([(n["id"], unfinished in n["word"] or n["word"]) for n in record["not_run"]],
                         [(1, True), (3, True), (4, "more than 4 filters"), (5, "more than 4 filters")])
        self.assertEqual([a["kind"] for a in record["actions"]], ["discard"])
        self.assertEqual(record["stored"], [])
        self.assertLessEqual(filters.MOST_FILTERS, 128)


class RunningAFilter(Filters):
    def run_filter(self, r, number, folder):
        lines, done = r.cmd(b"VYNRUNFILTER %d {%d+}\r\n%s" % (number, len(folder), folder))
        return lines, done

    def test_counts_and_the_messages_moved(self):
        self.set_rules("alice", script("run.sieve"))
        self.control.call("create_folder", user="alice", path="Projects")
        seeded = {}
        for i, (subject, sender) in enumerate([
                ("one", "Bob <bob@localhost>"), ("two", "bob@localhost"), ("three", "Carol <carol@localhost>"),
                ("dropped one", "Carol <carol@localhost>"), ("four", "Bob <bob@localhost>"),
                ("dropped two", "erik@localhost"), ("five", "dmitri@localhost")]):
            mime, ident = message(subject, sender=sender)
            self.control.call("deliver", user="alice", folder="Sorting", mime=mime.decode())
            seeded[subject] = ident
        r = self.raw().logged_on("alice")
        cases = [
            # filter, folder, count, moved, discarded, what the folder holds afterwards
            (4, b"Sorting", 7, 3, 0, ["three", "dropped one", "dropped two", "five"]),
            (4, b"Projects", 3, 0, 0, ["one", "two", "four"]),  # already where the filter files them
            (5, b"Sorting", 4, 0, 2, ["three", "five"]),
            (5, b"Sorting", 2, 0, 0, ["three", "five"]),
        ]
        for number, folder, count, moved, discarded, holds in cases:
            with self.subTest(filter=number, folder=folder):
                lines, done = self.run_filter(r, number, folder)
                self.assertEqual(done, b"OK VYNRUNFILTER completed")
                self.assertEqual(lines, [b"* VYNRUNFILTER(status:finished count:%d total:%d moveCount:%d "
                                         b"discardCount:%d folder:{%d}\r\n%s)"
                                         % (count, count, moved, discarded, len(folder), folder)])
                held = census.census(self.peer.dir, "alice", folder.decode())["alice"][folder.decode()]
                self.assertEqual(sorted(mid for _, mid, _ in held), sorted(seeded[s] for s in holds))
        self.assertEqual(sorted(self.folders_of("alice", seeded[s]) for s in ("one", "two", "four")),
                         [["Projects"]] * 3)
        for subject in ("dropped one", "dropped two"):
            self.assertEqual(self.folders_of("alice", seeded[subject]), [])
        # a filter Pigeonhole cannot run, and one that is not there
        self.set_rules("alice", script("every_action.sieve"))
        self.assertEqual(self.run_filter(r, 18, b"Sorting"),
                         ([], b"NO the filter does not run here: vyndate"))
        self.assertEqual(self.run_filter(r, 40, b"Sorting"), ([], b"NO no such filter"))
        self.assertEqual(self.server_errors(), [])


if __name__ == "__main__":
    unittest.main()
