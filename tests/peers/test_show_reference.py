"""Self-test of show_reference.py: the read-path corpus seeded into the mailbox test server and
read back by imaplib gives, message for message, what the reference reads from the corpus's own
bytes, and for the read path's messages what they were made with (written out below by hand)."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corpus"))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
import mailbox_server  # noqa: E402
import mime_corpus  # noqa: E402
import show_reference  # noqa: E402

SCRIPT = os.path.join(HERE, "show_reference.py")
SERVER = os.path.join(HERE, "..", "server", "mailbox_server.py")
SEED = 5
TIMEOUT = 120


def person(name, address):
    return {"name": name, "address": address}


ANN = person("Ann Example", "ann@example.com")
TO_BOB_CARL = [person("", "bob@example.org"), person("Carl", "carl@example.net")]


def file_of(name, content_type, data):
    return {"name": name, "type": content_type, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


# What the read path's messages were made with (mime_corpus.read_path_messages).
EXPECTED = {
    "html only": {
        "subject": "HTML only", "sender": ANN, "recipients": {"to": TO_BOB_CARL, "cc": [], "bcc": []},
        "body": None, "html": "<html><body><p>Only <b>HTML</b> here: gr\u00fc\u00dfe.</p></body></html>",
        "attachments": []},
    "alternative to cc bcc": {
        "subject": "Recipients of every type", "sender": ANN,
        "recipients": {"to": [person("B\u00f6b Builder", "bob@example.org"), person("", "carl@example.net")],
                       "cc": [person("D\u00f6ra", "dora@example.com"), person("Eve, E.", "eve@example.com")],
                       "bcc": [person("Fred", "fred@example.com")]},
        "body": "Plain side of the alternative.\nSecond line.", "html": "<p>HTML side of the alternative.</p>",
        "attachments": []},
    "nested multiparts": {
        "subject": "Nested multiparts", "sender": ANN, "recipients": {"to": TO_BOB_CARL, "cc": [], "bcc": []},
        "body": "Nested plain.", "html": '<p>Nested <img src="cid:chart@corpus"></p>',
        "attachments": [file_of("chart.png", "image/png", b"\x89PNG\r\n\x1a\nchart"),
                        file_of("report.pdf", "application/pdf", b"%PDF-1.4 nested report"),
                        file_of("notes.txt", "text/plain", b"Notes in a file.\r\n")]},
    "message in a message": {
        "subject": "Fwd: message in a message", "sender": ANN,
        "recipients": {"to": TO_BOB_CARL, "cc": [], "bcc": []}, "body": "A message is attached.", "html": None,
        "attachments": [
            {"name": "forwarded.eml", "type": "message/rfc822", "message": {
                "subject": "Inner \u00fcber", "sender": ANN,
                "recipients": {"to": [person("", "dora@example.com")], "cc": [person("", "eve@example.com")],
                               "bcc": []},
                "body": "The inner text.", "html": None,
                "attachments": [file_of("inner.zip", "application/zip", b"PK\x03\x04inner archive")]}},
            {"name": None, "type": "message/rfc822", "message": {
                "subject": "Unnamed inner", "sender": ANN,
                "recipients": {"to": [person("", "bob@example.org")], "cc": [], "bcc": []},
                "body": "unnamed inner", "html": None, "attachments": []}}]},
    "encoded names": {
        "subject": "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440 und Gr\u00fc\u00dfe",
        "sender": person("J\u00f6rg M\u00fcller", "joerg@example.de"),
        "recipients": {"to": [person("Andr\u00e9", "andre@example.fr")], "cc": [], "bcc": []},
        "body": "Encoded names: \u00e9t\u00e9.", "html": None,
        "attachments": [
            file_of("\u00dcbersicht M\u00e4rz 2026 in two pieces.txt", "application/octet-stream",
                    b"continued name"),
            file_of("\u041f\u0440\u0438\u0432\u0435\u0442.txt", "application/octet-stream", b"name in the type only"),
            file_of("B\u00fccher.pdf", "application/pdf", b"latin name")]},
    "calendar invitation": {
        "subject": "Invitation: Design review", "sender": ANN,
        "recipients": {"to": TO_BOB_CARL, "cc": [], "bcc": []},
        "body": "You are invited to the design review.", "html": None,
        # the invitation of the alternative is the message's own; the named copy is a file
        "attachments": [file_of("invite.ics", "text/calendar",
                                mime_corpus._INVITATION.replace("\n", "\r\n").encode())]},
    "vcard attachment": {
        "subject": "Contact card", "sender": ANN, "recipients": {"to": TO_BOB_CARL, "cc": [], "bcc": []},
        "body": "My card is attached.", "html": None,
        "attachments": [file_of("joerg.vcf", "text/vcard", mime_corpus._CARD.replace("\n", "\r\n").encode())]},
}


def run_reference(*args):
    return subprocess.run([sys.executable, SCRIPT] + list(args), capture_output=True, timeout=TIMEOUT)


class ReadPathCorpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = mailbox_server.missing_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.base = tempfile.mkdtemp(prefix="show-reference.", dir="/tmp")
        cls.addClassCleanup(shutil.rmtree, cls.base, True)
        directory = os.path.join(cls.base, "mailbox")
        subprocess.run([sys.executable, SERVER, "seed", directory, "--read-corpus", "--seed", str(SEED)],
                       check=True, timeout=TIMEOUT)
        cls.peer = mailbox_server.MailboxServer(idle_timeout=60, directory=directory).start()
        cls.addClassCleanup(cls.peer.stop)
        sys.path.insert(0, os.path.join(HERE, "..", "server"))
        from mailbox_peer import seed
        names = [name for name, _ in mime_corpus.read_path_messages(big=False)] + ["5 MiB attachment"]
        cls.corpus = list(zip(names, seed.read_corpus(SEED)))
        out = run_reference("--port", str(cls.peer.imap_port), "INBOX")
        if out.returncode != 0:
            raise AssertionError(out.stderr.decode())
        cls.read = [json.loads(line) for line in out.stdout.decode("utf-8").splitlines()]

    def test_every_message_reads_as_its_own_bytes_do(self):
        self.assertEqual(len(self.read), len(self.corpus))
        for (name, raw), shown in zip(self.corpus, self.read):
            with self.subTest(message=name):
                self.assertEqual(shown, show_reference.read_bytes(raw))

    def test_the_read_path_messages_show_what_they_were_made_with(self):
        shown = dict(zip((name for name, _ in self.corpus), self.read))
        for name, expected in EXPECTED.items():
            with self.subTest(message=name):
                self.assertEqual(shown[name], expected)

    def test_the_large_attachment_arrives_whole(self):
        large = self.read[-1]
        self.assertEqual(large["subject"], "Large attachment")
        data = mime_corpus.big_attachment_bytes()
        self.assertEqual(large["attachments"], [file_of("large.bin", "application/octet-stream", data)])
        self.assertEqual(len(data), 5 * 1024 * 1024)

    def test_given_uids_in_their_order_and_failures(self):
        out = run_reference("--port", str(self.peer.imap_port), "INBOX", "3", "1")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual([json.loads(line) for line in out.stdout.decode().splitlines()],
                         [self.read[2], self.read[0]])
        for args in (["No such folder"], ["INBOX", "999999"]):
            with self.subTest(args=args):
                out = run_reference("--port", str(self.peer.imap_port), *args)
                self.assertEqual(out.returncode, 1)
                self.assertIn(b"show_reference.py: ", out.stderr)
                self.assertEqual(out.stdout, b"")
        out = run_reference("--port", str(self.peer.imap_port), "--password", "wrong", "INBOX")
        self.assertEqual(out.returncode, 1)
        self.assertEqual(run_reference("INBOX").returncode, 2)

    def test_over_tls(self):
        out = run_reference("--port", str(self.peer.imaps_port), "--tls", "--cafile", self.peer.cert, "INBOX", "2")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(json.loads(out.stdout), self.read[1])


class Reading(unittest.TestCase):
    """Shapes that are not in the corpus, read from bytes."""

    def read(self, text):
        return show_reference.read_bytes(text.replace("\n", "\r\n").encode("utf-8", "surrogateescape"))

    def test_own_parts_only_the_first_unnamed_of_each_kind(self):
        shown = self.read(
            "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n"
            "--b\nContent-Type: text/x-vcard\n\nBEGIN:VCARD\n--b\nContent-Type: text/vcard\n\nsecond\n"
            "--b\nContent-Type: application/ms-tnef\n\ntnef\n--b\nContent-Type: text/calendar\n\nical\n"
            "--b\nContent-Type: text/calendar; name=x.ics\n\nnamed\n--b--\n")
        self.assertEqual([(a["type"], a["name"]) for a in shown["attachments"]],
                         [("text/vcard", None), ("text/calendar", "x.ics")])

    def test_missing_fields_and_an_unknown_charset(self):
        shown = self.read("Content-Type: text/plain; charset=x-unknown\n\nbody \xe9\n\n")
        self.assertEqual(shown, {"subject": None, "sender": None, "recipients": {"to": [], "cc": [], "bcc": []},
                                 "body": "body \u00e9", "html": None, "attachments": []})

    def test_groups_give_their_members(self):
        shown = self.read("To: Team: a@example.com, B <b@example.com>;, undisclosed-recipients:;\n\nx\n")
        self.assertEqual(shown["recipients"]["to"], [person("", "a@example.com"), person("B", "b@example.com")])


if __name__ == "__main__":
    unittest.main()
