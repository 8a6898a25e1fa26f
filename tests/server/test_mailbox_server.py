"""Self-test of the mailbox test server (mailbox_server.py): its command line, the logon and
session-start commands of its contract (README.md) over plain, STARTTLS, implicit TLS and IPv6,
several clients at once, and hostile input. Python's imaplib is the independent client where it
can speak the exchange; raw sockets elsewhere."""
import base64
import email
import email.errors
import hashlib
import hmac
import imaplib
import json
import os
import random
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "corpus"))
import dovecot  # noqa: E402
import mime_corpus  # noqa: E402
import launcher  # noqa: E402
import census  # noqa: E402
import mailbox_server  # noqa: E402
from mailbox_peer import store  # noqa: E402
from mailbox_peer.control import Control, ControlError, call as control_call  # noqa: E402

for _name in ("VYNSTART", "VYNGETUSERINFO", "VYNSELECT", "VYNSETUSERAGENTINFO", "VYNCREATE",
              "VYNSETTYPE", "VYNDELETE", "VYNRENAME"):
    imaplib.Commands.setdefault(_name, ("NONAUTH", "AUTH", "SELECTED"))

PASSWORDS = {  # as the Dovecot peer keeps them
    "alice": b"alicepw", "bob": b"bob secret", "carol": "p\u00e4ssw\u00f6rd".encode("cp1252"),
    "dmitri": "\u043f\u0430\u0440\u043e\u043b\u044c".encode(), "erik": "p\u00e4ssw\u00f6rd".encode(),
}
# The session start's special folders: (path, hidden)
SPECIAL_FOLDERS = [
    ("MAPI_STORE", 1), ("MAPI_STORE/MAPI_ROOT", 1), ("MAPI_STORE/MAPI_ROOT/IPM_COMMON_VIEWS", 1),
    ("MAPI_STORE/MAPI_ROOT/IPM_VIEWS", 1), ("MAPI_STORE/MAPI_ROOT/SEARCH_ROOT", 1),
    ("MAPI_STORE/MAPI_ROOT/IPM_ROOT", 1), ("Calendar", 0), ("Contacts", 0), ("Journal", 0),
    ("Notes", 0), ("Tasks", 0), ("Drafts", 0), ("INBOX", 0), ("Outbox", 0), ("Sent", 0),
    ("Trash", 0), ("Spam", 0),
]
FULL_ITEMS = ("USERID CONTAINERID SHAREDOWNERID SHAREDCONTAIENRID PUBLICOWNERID PUBLICCONTAINERID "
              "NAMESIGNATUREID DOMAINCONTACTSID PUBLICCONTACTSID PASSWDSTATUS PASSWDVALIDITY")
ID_LINES = ["USERID", "CONTAINERID", "SHAREDOWNERID", "SHAREDCONTAINERID", "PUBLICOWNERID",
            "PUBLICCONTAINERID", "NAMESIGNATUREID", "DOMAINCONTACTSID", "PUBLICCONTACTSID"]
TIMEOUT = 10


def read_text(path):
    with open(path) as f:
        return f.read()


def full_start(folders=SPECIAL_FOLDERS):
    rows = " ".join('"%s" %s' % (name, "(\\Hidden)" if hidden else "()") for name, hidden in folders)
    return ("VYNSTART 1.2.3 (%s VALIDATEFLDS (%s))" % (FULL_ITEMS, rows)).encode()


SHORT_START = b'VYNSTART 1.2.3 (PASSWDSTATUS PASSWDVALIDITY VALIDATEFLDS ("MAPI_STORE" (\\Hidden)))'


def login_literals(user, password):
    """LOGIN as the protocol client writes it: non-synchronising literals, one write."""
    return b"LOGIN {%d+}\r\n%s {%d+}\r\n%s" % (len(user), user, len(password), password)


class Raw:
    """A raw client: commands as bytes, replies as lines (a literal's bytes inline)."""

    def __init__(self, port, host="127.0.0.1", tls=None, family=socket.AF_INET):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        s.connect((host, port))
        self.sock = tls.wrap_socket(s, server_hostname="localhost") if tls else s
        self.buf = b""
        self.n = 0
        self.greeting = self.line()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        m = re.search(rb"\{(\d+)\}\Z", line)
        if m:
            n = int(m.group(1))
            while len(self.buf) < n:
                self._fill()
            literal, self.buf = self.buf[:n], self.buf[n:]
            line += b"\r\n" + literal + self.line()
        return line

    def closed(self):
        """True when the server closed the connection (after any lines still on their way)."""
        try:
            while True:
                self._fill()
        except EOFError:
            return True
        except (socket.timeout, OSError):
            return False

    def cmd(self, text):
        """(untagged lines, completion line) of a command sent in one write."""
        self.n += 1
        tag = b"A%06d" % self.n
        self.send(tag + b" " + text + b"\r\n")
        return self.until(tag)

    def until(self, tag):
        lines = []
        while True:
            line = self.line()
            if line.startswith(tag + b" "):
                return lines, line[len(tag) + 1:]
            lines.append(line)

    def logged_on(self, user):
        _, done = self.cmd(login_literals(user.encode(), PASSWORDS[user]))
        assert done.startswith(b"OK"), done
        return self


class Server(unittest.TestCase):
    """One server for the class."""

    @classmethod
    def setUpClass(cls):
        cls.peer = mailbox_server.MailboxServer(idle_timeout=20).start()
        cls.port = cls.peer.imap_port
        cls.tls = ssl.create_default_context(cafile=cls.peer.cert)

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def raw(self, **kw):
        r = Raw(kw.pop("port", self.port), **kw)
        self.addCleanup(r.close)
        return r

    def imap(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=TIMEOUT)
        self.addCleanup(lambda: m.shutdown())
        return m


class CommandLine(unittest.TestCase):
    def test_start_prints_settings_and_stop_cleans_up(self):
        script = os.path.join(HERE, "mailbox_server.py")
        settings = launcher.start_command(self, script, "--max-time", "60")
        for key in ("dir", "imap_port", "imaps_port", "control_port", "cert", "pid", "log"):
            self.assertIn(key, settings)
        self.assertTrue(os.path.exists(os.path.join(settings["dir"], "mailbox.sqlite3")))
        with socket.create_connection(("127.0.0.1", int(settings["control_port"])), TIMEOUT) as s:
            s.sendall(b'{"op": "ping"}\r\n')
            self.assertIn(b'"ok": true', s.recv(1024))
        launcher.check_stop_command(self, script, settings,
                                    ("imap_port", "imaps_port", "control_port"))


    def test_a_given_directory_is_kept_and_served_again(self):
        script = os.path.join(HERE, "mailbox_server.py")
        directory = tempfile.mkdtemp(prefix="mailbox-kept.", dir="/tmp")
        self.addCleanup(shutil.rmtree, directory, True)
        replies = []
        for _ in range(2):
            settings = launcher.start_command(self, script, "--max-time", "60", "--dir", directory)
            self.assertEqual(settings["dir"], directory)
            r = Raw(int(settings["imap_port"])).logged_on("bob")
            replies.append(r.cmd(full_start())[0])
            r.close()
            r = subprocess.run([sys.executable, script, "stop", directory], capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertFalse(launcher.alive(int(settings["pid"])))
            self.assertTrue(os.path.exists(os.path.join(directory, "mailbox.sqlite3")))
        self.assertEqual(replies[1][:12], replies[0][:12])
        self.assertEqual([x.replace(b"Created", b"Exists") for x in replies[0][12:]], replies[1][12:])
        self.assertIn(b"Exists", replies[0][12 + 12])  # INBOX
        self.assertIn(b"Created", replies[0][13])


class Seeding(unittest.TestCase):
    SCRIPT = os.path.join(HERE, "mailbox_server.py")

    def seed(self, directory, *options):
        r = subprocess.run([sys.executable, self.SCRIPT, "seed", directory] + list(options),
                           capture_output=True, text=True, timeout=120)
        return r

    def rows(self, directory):
        db = sqlite3.connect(os.path.join(directory, "mailbox.sqlite3"))
        try:
            return db.execute("SELECT owner, folder, uid, flags, internaldate, size, mime FROM messages "
                              "ORDER BY owner, folder, uid").fetchall()
        finally:
            db.close()

    def test_seeding_is_deterministic_and_served(self):
        base = tempfile.mkdtemp(prefix="mailbox-seed.", dir="/tmp")
        self.addCleanup(shutil.rmtree, base, True)
        a, b, c = (os.path.join(base, x) for x in "abc")
        for d, seed in ((a, "5"), (b, "5"), (c, "6")):
            r = self.seed(d, "--messages", "60", "--seed", seed)
            self.assertEqual(r.returncode, 0, r.stderr)
        rows = self.rows(a)
        self.assertEqual(rows, self.rows(b))
        self.assertNotEqual([x[3:] for x in rows], [x[3:] for x in self.rows(c)])
        self.assertEqual([x[2] for x in rows], list(range(1, 61)))
        ids = []
        for row in rows:
            mime = row[6]
            self.assertNotIn(b"\n", mime.replace(b"\r\n", b""))
            head = mime[:mime.find(b"\r\n\r\n")].lower()
            self.assertEqual(head.count(b"\r\nmessage-id:") + head.startswith(b"message-id:"), 1)
            ids.append(re.search(rb"(?im)^message-id: (\S+)", mime).group(1))
        self.assertEqual(len(set(ids)), 60)
        # served as seeded; seeding goes on while the server runs
        settings = launcher.start_command(self, self.SCRIPT, "--max-time", "60", "--dir", a)
        r = Raw(int(settings["imap_port"])).logged_on("alice")
        self.addCleanup(r.close)
        self.assertEqual(r.cmd(b"SELECT INBOX")[0][0], b"* 60 EXISTS")
        total = sum(x[5] for x in rows)
        self.assertEqual(r.cmd(b'GETQUOTA ""')[0],
                         [b'* QUOTA "" (STORAGE %d 1048576 MESSAGE 60 100000)' % ((total + 1023) // 1024)])
        self.assertEqual(self.seed(a, "--messages", "3", "--user", "bob", "--folder", "Archive/2026")
                         .returncode, 0)
        r2 = Raw(int(settings["imap_port"])).logged_on("bob")
        self.addCleanup(r2.close)
        self.assertEqual(r2.cmd(b"SELECT Archive/2026")[0][0], b"* 3 EXISTS")

    def test_refused_seeds(self):
        base = tempfile.mkdtemp(prefix="mailbox-seed.", dir="/tmp")
        self.addCleanup(shutil.rmtree, base, True)
        for options in (["--user", "nobody"], ["--folder", "a//b"], ["--messages", "-1"]):
            with self.subTest(options=options):
                self.assertEqual(self.seed(base, *options).returncode, 2)


class Logon(Server):
    def test_login_with_the_clients_literals_compares_password_bytes(self):
        cases = [(u, p, b"OK") for u, p in PASSWORDS.items()] + [
            ("alice", b"alicepx", b"NO"),
            ("carol", PASSWORDS["erik"], b"NO"),      # carol's bytes are Windows-1252
            ("erik", PASSWORDS["carol"], b"NO"),
            ("nobody", b"x", b"NO"),
            ("#public", b"", b"NO"),                   # an owner of its own, not a user
        ]
        for user, password, want in cases:
            with self.subTest(user=user, password=password):
                r = self.raw()
                r.cmd(b'VYNSETUSERAGENTINFO "0000abcd;product 1.2.3;cache off;OLK_2016;OLK 64-bit;x"')
                _, done = r.cmd(login_literals(user.encode(), password))
                self.assertTrue(done.startswith(want), done)
                if want == b"NO":
                    self.assertIn(b"LOGIN failed", done)

    def test_login_forms_of_standard_clients(self):
        m = self.imap()
        self.assertEqual(m.login("bob", "bob secret")[0], "OK")
        r = self.raw()  # synchronising literals wait for the continuation
        r.send(b"A1 LOGIN {5}\r\n")
        self.assertTrue(r.line().startswith(b"+"))
        r.send(b"alice {7}\r\n")
        self.assertTrue(r.line().startswith(b"+"))
        r.send(b"alicepw\r\n")
        self.assertTrue(r.until(b"A1")[1].startswith(b"OK"))
        self.assertTrue(r.cmd(b"LOGIN alice alicepw")[1].startswith(b"BAD"))  # already logged on

    def test_authenticate_mechanisms(self):
        m = self.imap()
        self.assertEqual(m.login_cram_md5("carol", PASSWORDS["carol"])[0], "OK")
        m = self.imap()
        self.assertEqual(m.authenticate("PLAIN", lambda _: b"\0dmitri\0" + PASSWORDS["dmitri"])[0],
                         "OK")
        m = self.imap()
        with self.assertRaises(imaplib.IMAP4.error):
            m.authenticate("PLAIN", lambda _: b"\0dmitri\0wrong")
        # SASL-IR, and an authorisation identity other than the user
        r = self.raw()
        ir = base64.b64encode(b"\0bob\0bob secret")
        self.assertTrue(r.cmd(b"AUTHENTICATE PLAIN " + ir)[1].startswith(b"OK"))
        r = self.raw()
        ir = base64.b64encode(b"alice\0bob\0bob secret")
        self.assertTrue(r.cmd(b"AUTHENTICATE PLAIN " + ir)[1].startswith(b"NO"))

    def test_sasl_completions_carry_the_texts_the_client_reads(self):
        for password, want in ((b"alicepw", b"OK AUTHENTICATE completed"),
                               (b"wrong", b"NO AUTHENTICATE failed")):
            r = self.raw()
            r.send(b"A000002 AUTHENTICATE CRAM-MD5\r\n")
            challenge = base64.b64decode(r.line()[2:])
            digest = hmac.new(password, challenge, hashlib.md5).hexdigest().encode()
            r.send(base64.b64encode(b"alice " + digest) + b"\r\n")
            self.assertIn(want, r.line())

    def test_digest_md5_as_rfc_2831(self):
        for user, password, want in (("erik", PASSWORDS["erik"], b"OK AUTHENTICATE completed"),
                                     ("carol", PASSWORDS["carol"], b"OK AUTHENTICATE completed"),
                                     ("bob", b"bob secreT", b"NO AUTHENTICATE failed")):
            with self.subTest(user=user):
                self.assertIn(want, digest_md5(self.raw(), user.encode(), password, b"A000002")[-1])

    def test_malformed_sasl_answers(self):
        cases = [
            (b"CRAM-MD5", b"not base64!"),
            (b"CRAM-MD5", base64.b64encode(b"alice " + b"0" * 31)),
            (b"CRAM-MD5", base64.b64encode(b"alice")),
            (b"DIGEST-MD5", base64.b64encode(b'username="alice' + b" " * 40000)),
            (b"DIGEST-MD5", base64.b64encode(b"a=" + b" " * 40000 + b'"')),
            (b"DIGEST-MD5", base64.b64encode(b'username="a",username="b"')),
            (b"DIGEST-MD5", base64.b64encode(b"\x00=\xff,,,=")),
            (b"PLAIN", base64.b64encode(b"\0alice")),
            (b"PLAIN", base64.b64encode(b"\0\0alicepw")),
        ]
        for mechanism, answer in cases:
            with self.subTest(mechanism=mechanism, answer=answer[:30]):
                r = self.raw()
                r.send(b"A1 AUTHENTICATE " + mechanism + b"\r\n")
                self.assertTrue(r.line().startswith(b"+"))
                r.send(answer + b"\r\n")
                done = r.until(b"A1")[1]
                self.assertTrue(done.startswith(b"NO") or done.startswith(b"BAD"), done)
                self.assertTrue(r.cmd(b"NOOP")[1].startswith(b"OK"))

    def test_commands_before_logon_are_refused(self):
        r = self.raw()
        for text in (SHORT_START, b"VYNGETUSERINFO", b'GETQUOTA ""', b"SELECT INBOX",
                     b"VYNSELECT (101 1 0)"):
            self.assertTrue(r.cmd(text)[1].startswith(b"NO"), text)
        caps = r.cmd(b"CAPABILITY")[0][0]
        for word in (b"AUTH=CRAM-MD5", b"AUTH=DIGEST-MD5", b"STARTTLS", b"LITERAL+"):
            self.assertIn(word, caps)
        for word in (b"LOGINDISABLED", b"AUTH=GSSAPI"):
            self.assertNotIn(word, caps)
        self.assertTrue(r.cmd(b"AUTHENTICATE GSSAPI")[1].startswith(b"NO"))

    def test_logout(self):
        r = self.raw().logged_on("alice")
        lines, done = r.cmd(b"LOGOUT")
        self.assertEqual(lines, [b"* BYE logging out"])
        self.assertTrue(done.startswith(b"OK"))
        self.assertTrue(r.closed())


class Transports(Server):
    def test_implicit_tls_starttls_and_ipv6(self):
        r = self.raw(port=self.peer.imaps_port, tls=self.tls)
        self.assertNotIn(b"STARTTLS", r.greeting)
        self.assertTrue(r.logged_on("alice").cmd(SHORT_START)[1].startswith(b"OK"))
        m = self.imap()
        m.starttls(self.tls)
        self.assertNotIn("STARTTLS", m.capabilities)
        self.assertEqual(m.login("alice", "alicepw")[0], "OK")
        try:
            r = self.raw(host="::1", family=socket.AF_INET6)
        except OSError:
            self.skipTest("no IPv6 loopback here")
        self.assertTrue(r.cmd(b"NOOP")[1].startswith(b"OK"))

    def test_bytes_sent_with_starttls_are_dropped(self):
        r = self.raw()
        r.send(b"A1 STARTTLS\r\nA2 LOGIN alice alicepw\r\n")
        self.assertTrue(r.until(b"A1")[1].startswith(b"OK"))
        r.sock = self.tls.wrap_socket(r.sock, server_hostname="localhost")
        _, done = r.cmd(b"VYNGETUSERINFO")
        self.assertTrue(done.startswith(b"NO"), done)  # the injected LOGIN never counted


class SessionStart(Server):
    def test_full_start_creates_the_special_folders_then_finds_them(self):
        results = []
        for attempt in range(2):
            r = Raw(self.peer.imaps_port, tls=self.tls).logged_on("erik")
            lines, done = r.cmd(full_start())
            r.close()
            self.assertTrue(done.startswith(b"OK"), done)
            self.assertRegex(lines[0], rb"^\* VYNVERSION 8\.2\.0\.0$")
            for name, line in zip(ID_LINES, lines[1:10]):
                self.assertRegex(line, rb"^\* %s \d+$" % name.encode())
            self.assertEqual(lines[1], b"* USERID 105")
            self.assertEqual(lines[10:12], [b"* PASSWDSTATUS 0", b"* PASSWDVALIDITY 0"])
            folders = [re.fullmatch(rb"\* FOLDERID (\d+) (\w+)", x) for x in lines[12:]]
            self.assertEqual(len(folders), 17)
            self.assertEqual([m.group(2) for m in folders],
                             [b"Exists" if attempt or name == "INBOX" else b"Created"
                              for name, _ in SPECIAL_FOLDERS])
            results.append((lines[:12], [int(m.group(1)) for m in folders]))
        self.assertEqual(results[0], results[1])  # the same numbers for every session
        ids = results[0][1]
        self.assertEqual(len(set(ids)), 17)
        self.assertNotIn(1, ids)  # the container is not one of them

    def test_short_start_and_folder_errors(self):
        r = self.raw().logged_on("alice")
        lines, done = r.cmd(SHORT_START)
        self.assertTrue(done.startswith(b"OK"))
        self.assertEqual(lines[1:3], [b"* PASSWDSTATUS 0", b"* PASSWDVALIDITY 0"])
        self.assertRegex(lines[0], rb"^\* VYNVERSION \d+\.\d+\.\d+\.\d+$")
        lines, done = r.cmd(b'VYNSTART 1.2.3 (VALIDATEFLDS ("~bob/x" () "a//b" () "a%" () "\xffx" () '
                           b'{3+}\r\na\r\n () "Ok" ()))')
        self.assertEqual(lines[1:], [b"* FOLDERID 0 Error"] * 5 + [lines[6]])
        self.assertRegex(lines[6], rb"^\* FOLDERID \d+ Created$")
        for bad in (b"VYNSTART 1.2 (USERID)", b"VYNSTART 1.2.3 (NOSUCHITEM)",
                    b"VYNSTART 1.2.3 (VALIDATEFLDS (\"x\"))", b"VYNSTART 1.2.3 USERID"):
            self.assertTrue(r.cmd(bad)[1].startswith(b"BAD"), bad)

    def test_user_info(self):
        r = self.raw().logged_on("bob")
        lines, done = r.cmd(b"VYNGETUSERINFO")
        self.assertEqual(lines, [b'* VYNGETUSERINFO ("Bob Example" "bob@localhost" "")'])
        r.send(b"A9 VYNGETUSERINFO {5+}\r\ncarol\r\n")
        lines, done = r.until(b"A9")
        self.assertEqual(lines, [b'* VYNGETUSERINFO ("Carol Example" "carol@localhost" "")'])
        self.assertTrue(r.cmd(b"VYNGETUSERINFO nobody")[1].startswith(b"NO"))
        # by address too, letter case aside
        lines, done = r.cmd(b"VYNGETUSERINFO BOB@Localhost")
        self.assertEqual(lines, [b'* VYNGETUSERINFO ("Bob Example" "bob@localhost" "")'])
        self.assertTrue(r.cmd(b"VYNGETUSERINFO nobody@localhost")[1].startswith(b"NO"))

    def test_quota_and_selection_follow_the_stored_messages(self):
        r = self.raw().logged_on("dmitri")
        lines, _ = r.cmd(full_start())
        inbox = int(lines[12 + 12].split()[2])
        self.assertEqual(r.cmd(b'GETQUOTA ""')[0],
                         [b'* QUOTA "" (STORAGE 0 1048576 MESSAGE 0 100000)'])
        # another writer of the file (as a seeding or census script would be)
        db = sqlite3.connect(os.path.join(self.peer.dir, "mailbox.sqlite3"), timeout=10)
        with db:
            for uid, assoc in ((1, 0), (2, 0), (3, 1)):
                db.execute("INSERT INTO messages (owner, folder, uid, assoc, internaldate, size, mime)"
                           " VALUES (104, ?, ?, ?, 0, 1500, ?)", (inbox, uid, assoc, b"x" * 1500))
        db.close()
        self.assertEqual(r.cmd(b'GETQUOTA ""')[0],
                         [b'* QUOTA "" (STORAGE 5 1048576 MESSAGE 3 100000)'])
        self.assertTrue(r.cmd(b'GETQUOTA "other"')[1].startswith(b"NO"))
        for text, count in ((b"VYNSELECT (104 %d 0)" % inbox, 2), (b"VYNSELECT (104 %d 1)" % inbox, 1),
                            (b"SELECT inbox", 2), (b"EXAMINE INBOX", 2)):
            lines, done = r.cmd(text)
            self.assertTrue(done.startswith(b"OK"), (text, done))
            self.assertEqual(lines[0], b"* %d EXISTS" % count)
        for text, want in ((b"VYNSELECT (104 999 0)", b"NO"), (b"VYNSELECT (101 1 0)", b"NO"),
                           (b"VYNSELECT (104 1)", b"BAD"), (b"VYNSELECT (104 1 2)", b"BAD"),
                           (b"VYNSELECT (104 x 0)", b"BAD"), (b"SELECT NoSuch", b"NO")):
            self.assertTrue(r.cmd(text)[1].startswith(want), text)

    def test_many_clients_at_once(self):
        errors = []

        def client(user):
            try:
                for _ in range(3):
                    r = Raw(self.port).logged_on(user)
                    lines, done = r.cmd(full_start())
                    assert done.startswith(b"OK") and len(lines) == 29, (lines, done)
                    assert r.cmd(b'GETQUOTA ""')[1].startswith(b"OK")
                    r.close()
            except Exception as e:  # reported below
                errors.append(repr(e))
        threads = [threading.Thread(target=client, args=(u,)) for u in ("alice", "bob") * 10]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertFalse(any(t.is_alive() for t in threads))


class Notifications(Server):
    def test_a_change_reaches_the_watchers_of_its_folder(self):
        inbox = int(self.raw().logged_on("alice").cmd(
            b'VYNSTART 1.2.3 (VALIDATEFLDS ("INBOX" ()))')[0][1].split()[2])
        idle = self.raw(port=self.peer.imaps_port, tls=self.tls).logged_on("alice")
        idle.send(b"I1 VYNIDLE\r\n+ 101 1 \r\n")
        self.assertTrue(idle.line().startswith(b"+"))
        self.assertEqual(idle.until(b"I1")[1], b"BAD VYNIDLE ended by an unknown line")
        idle.send(b"I2 VYNIDLE\r\n+ 101 1\r\n+ 101 %d\r\nA\r\n" % inbox)
        self.assertTrue(idle.line().startswith(b"+"))
        other = self.raw().logged_on("alice")
        lines, done = other.cmd(b'VYNSTART 1.2.3 (VALIDATEFLDS ("Projects" () "INBOX/Sub" () "INBOX/Sub/Deep" ()))')
        self.assertTrue(done.startswith(b"OK"), done)
        projects, sub, deep = (int(x.split()[2]) for x in lines[1:])
        self.assertEqual(idle.line(), b"* FLD (101 %d 101 1) CREATED" % projects)
        self.assertEqual(idle.line(), b"* FLD (101 %d 101 %d) CREATED" % (sub, inbox))
        # Deep's parent is not watched; after "-" the container is not either
        idle.send(b"- 101 1\r\n")
        deadline = time.monotonic() + TIMEOUT
        while '"idle_line": "- 101 1"' not in read_text(self.peer.log):
            self.assertLess(time.monotonic(), deadline, "the idle line was not logged")
            time.sleep(0.02)
        other.cmd(b'VYNSTART 1.2.3 (VALIDATEFLDS ("More" () "INBOX/Two" ()))')
        two = self.raw().logged_on("alice").cmd(b'VYNSTART 1.2.3 (VALIDATEFLDS ("INBOX/Two" ()))')[0][1]
        self.assertEqual(idle.line(), b"* FLD (101 %s 101 %d) CREATED" % (two.split()[2], inbox))
        self.assertNotIn(deep, (projects, sub))
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I2"), ([], b"OK VYNIDLE completed"))
        self.assertTrue(idle.cmd(b"NOOP")[1].startswith(b"OK"))

    def test_idle_needs_a_logon(self):
        r = self.raw()
        self.assertTrue(r.cmd(b"VYNIDLE")[1].startswith(b"NO"))


class Folders(Server):
    """Folder commands: each change kept at once and pushed to the watchers of the parent."""

    def _watching(self, user, owner, folder):
        """An idle connection of `user` watching (owner folder), once the watch is in effect."""
        idle = self.raw().logged_on(user)
        idle.send(b"I1 VYNIDLE\r\n+ %d %d\r\n" % (owner, folder))
        self.assertTrue(idle.line().startswith(b"+"))
        deadline = time.monotonic() + TIMEOUT
        while '"idle_line": "+ %d %d"' % (owner, folder) not in read_text(self.peer.log):
            self.assertLess(time.monotonic(), deadline, "the idle line was not logged")
            time.sleep(0.02)
        return idle

    def test_the_control_port_drops_one_users_idle_connections_only(self):
        """drop_idle closes the user's idling connections (plain and TLS alike) and nothing else:
        the user's other session and another user's idle connection go on."""
        first = self._watching("alice", 101, 1)
        second = self.raw(port=self.peer.imaps_port, tls=self.tls).logged_on("alice")
        second.send(b"I1 VYNIDLE\r\n")
        self.assertTrue(second.line().startswith(b"+"))
        busy = self.raw().logged_on("alice")
        other = self._watching("bob", 102, 1)
        logged = read_text(self.peer.log).count('"idle_dropped": true')

        self.assertEqual(control_call(self.peer.control_port, "drop_idle", user="alice")["dropped"], 2)
        self.assertTrue(first.closed())
        self.assertTrue(second.closed())
        self.assertEqual(read_text(self.peer.log).count('"idle_dropped": true'), logged + 2)
        self.assertTrue(busy.cmd(b"NOOP")[1].startswith(b"OK"))
        made = control_call(self.peer.control_port, "create_folder", user="bob", path="Kept idle")["id"]
        self.assertEqual(other.line(), b"* FLD (102 %d 102 1) CREATED" % made)
        # nothing left to drop; a malformed request is refused and drops nothing
        self.assertEqual(control_call(self.peer.control_port, "drop_idle", user="alice")["dropped"], 0)
        for fields in ({}, {"user": 101}, {"user": ["bob"]}):
            with self.subTest(fields=fields), self.assertRaises(ControlError):
                control_call(self.peer.control_port, "drop_idle", **fields)
        other.send(b"D\r\n")
        self.assertEqual(other.until(b"I1"), ([], b"OK VYNIDLE completed"))

    def test_the_control_port_floods_a_users_idle_connections(self):
        """flood_idle makes the user's idling connections send a folder block over and over; the
        client's lines are still read meanwhile (a watch line is logged as seen while flooding),
        and a client that ends the mode ends the flood, which the log tells from one whose time
        ran out."""
        idle = self._watching("alice", 101, 1)
        other = self._watching("bob", 102, 1)
        logged = read_text(self.peer.log)
        answer = control_call(self.peer.control_port, "flood_idle", user="alice", owner=101, folder=7,
                              seconds=30)
        self.assertEqual(answer["flooded"], 1)
        block = [b"* FLD (101 7 101 0)", b"* EXISTS 1", b"* UNSEEN 0"]
        self.assertEqual([idle.line() for _ in range(30)], block * 10)
        idle.send(b"+ 101 2\r\n")
        deadline = time.monotonic() + TIMEOUT
        while '"flooding": true, "idle_line": "+ 101 2"' not in read_text(self.peer.log):
            self.assertLess(time.monotonic(), deadline, "the watch line was not read during the flood")
            idle.line()
        idle.send(b"D\r\n")
        while not idle.line().startswith(b"I1 "):
            pass
        self.assertIn('"flood_end": "client"', read_text(self.peer.log)[len(logged):])
        # a flood that runs out
        self.assertEqual(control_call(self.peer.control_port, "flood_idle", user="bob", owner=102, folder=1,
                                      seconds=0.2)["flooded"], 1)
        while '"flood_end": "time"' not in read_text(self.peer.log)[len(logged):]:
            self.assertLess(time.monotonic(), deadline + TIMEOUT, "the flood did not run out")
            other.line()
        other.send(b"D\r\n")
        while not other.line().startswith(b"I1 "):
            pass
        self.assertEqual(control_call(self.peer.control_port, "flood_idle", user="carol", owner=1, folder=1)
                         ["flooded"], 0)

    def _folder_row(self, owner, fid):
        with sqlite3.connect(os.path.join(self.peer.dir, "mailbox.sqlite3")) as db:
            return db.execute("SELECT parent, path, class, search FROM folders WHERE owner = ? "
                              "AND id = ?", (owner, fid)).fetchone()

    def test_folder_type_is_kept_and_reaches_the_hierarchy_watchers(self):
        r = self.raw().logged_on("bob")
        lines, done = r.cmd(full_start())
        self.assertTrue(done.startswith(b"OK"), done)
        ids = dict(zip((name for name, _ in SPECIAL_FOLDERS), (int(x.split()[2]) for x in lines[12:])))
        tasks, calendar = ids["Tasks"], ids["Calendar"]
        idle = self._watching("bob", 102, 1)
        # as the client sends it after the session start created the folder
        self.assertEqual(r.cmd(b"VYNSETTYPE (102 %d) IPF.Task" % tasks), ([], b"OK VYNSETTYPE completed"))
        self.assertEqual(self._folder_row(102, tasks)[2], "IPF.Task")
        self.assertEqual(r.cmd(b"VYNSETTYPE (102 %d) IPF.Task" % tasks)[1], b"OK VYNSETTYPE completed")
        self.assertEqual(r.cmd(b"vynsettype (102 %d) IPF.Appointment" % calendar)[1],
                         b"OK VYNSETTYPE completed")
        # one line a change: setting the same class again changes nothing
        self.assertEqual(idle.line(), b"* FLD (102 %d 102 1) MODIFIED" % tasks)
        self.assertEqual(idle.line(), b"* FLD (102 %d 102 1) MODIFIED" % calendar)
        for request, status in [
                (b"VYNSETTYPE (102 999999) IPF.Note", b"NO"),       # no such folder
                (b"VYNSETTYPE (101 %d) IPF.Note" % tasks, b"NO"),   # another user's
                (b"VYNSETTYPE (102 1) IPF.Note", b"NO"),            # the top container
                (b"VYNSETTYPE () IPF.Note", b"NO"),
                (b"VYNSETTYPE (102 %d)" % tasks, b"BAD"),
                (b"VYNSETTYPE (102 %d) (IPF.Note)" % tasks, b"BAD"),
                (b"VYNSETTYPE (102 %d) {5+}\r\nIPF\r\n" % tasks, b"NO"),  # a line break
                (b"VYNSETTYPE (102 %d) %s" % (tasks, b"I" * 256), b"NO"),
                (b"VYNSETTYPE (102 %d) IPF.Note extra" % tasks, b"BAD"),
                (b"VYNSETTYPE (102 x) IPF.Note", b"BAD"),
                (b"VYNSETTYPE (102) IPF.Note", b"BAD")]:
            self.assertTrue(r.cmd(request)[1].startswith(status + b" "), request)
        self.assertEqual(self._folder_row(102, tasks)[2], "IPF.Task")
        # a class that is no atom comes quoted or as a literal, and means the same text
        journal = ids["Journal"]
        for request, kind in [(b'VYNSETTYPE (102 %d) "IPF.Note X"' % journal, "IPF.Note X"),
                              (b"VYNSETTYPE (102 %d) {8+}\r\nIPF.Note" % journal, "IPF.Note"),
                              (b'VYNSETTYPE (102 %d) ""' % journal, "")]:
            self.assertEqual(r.cmd(request)[1], b"OK VYNSETTYPE completed", request)
            self.assertEqual(self._folder_row(102, journal)[2], kind)
            self.assertEqual(idle.line(), b"* FLD (102 %d 102 1) MODIFIED" % journal)
        self.assertTrue(self.raw().cmd(b"VYNSETTYPE (102 %d) IPF.Note" % tasks)[1].startswith(b"NO"))
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=TIMEOUT)
        self.addCleanup(m.shutdown)
        m.login("bob", "bob secret")
        self.assertEqual(m._simple_command("VYNSETTYPE", "(102 %d)" % ids["Contacts"], "IPF.Contact")[0], "OK")
        self.assertEqual(self._folder_row(102, ids["Contacts"])[2], "IPF.Contact")
        self.assertEqual(idle.line(), b"* FLD (102 %d 102 1) MODIFIED" % ids["Contacts"])
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1"), ([], b"OK VYNIDLE completed"))

    def test_folder_creation_answers_the_new_or_existing_id(self):
        r = self.raw().logged_on("carol")
        idle = self._watching("carol", 103, 1)
        # as the client writes it: the name a non-synchronising literal
        lines, done = r.cmd(b"VYNCREATE () () {8+}\r\nProjects")
        m = re.fullmatch(rb"OK \[(\d+)\] .*", done)
        self.assertTrue(m and not lines, done)
        projects = int(m.group(1))
        self.assertEqual(self._folder_row(103, projects), (1, "Projects", "", 0))
        self.assertEqual(idle.line(), b"* FLD (103 %d 103 1) CREATED" % projects)
        # the existing folder's id right after NO, and not the word the client reads as failure
        again = r.cmd(b"VYNCREATE (103 1) () {8+}\r\nProjects")[1]
        self.assertTrue(again.startswith(b"NO [%d] " % projects), again)
        self.assertNotIn(b"COLLISION", again.upper())
        lines, done = r.cmd(b"VYNCREATE (103 %d) (\\MapiSearch) {5+}\r\nFound" % projects)
        found = int(re.fullmatch(rb"OK \[(\d+)\] .*", done).group(1))
        self.assertEqual(self._folder_row(103, found), (projects, "Projects/Found", "", 1))
        self.assertEqual(r.cmd(b"SELECT Projects/Found")[1], b"OK [READ-WRITE] selected")
        self.assertEqual(r.cmd(b"VYNSETTYPE (103 %d) IPF.Note" % found)[1], b"OK VYNSETTYPE completed")
        inbox = r.cmd(b"VYNCREATE () () {5+}\r\ninbox")[1]  # INBOX in any case is INBOX
        self.assertRegex(inbox, rb"^NO \[\d+\] ")
        for request, status in [
                (b"VYNCREATE () () {3+}\r\na/b", b"NO"),         # one step, not a path
                (b"VYNCREATE () () {0+}\r\n", b"NO"),
                (b"VYNCREATE () () {2+}\r\na%", b"NO"),
                (b"VYNCREATE () () {2+}\r\n~a", b"NO"),
                (b"VYNCREATE () () {3+}\r\na\r\n", b"NO"),       # a line break in a name
                (b"VYNCREATE () () {2+}\r\na\x00", b"NO"),
                (b"VYNCREATE () () {2+}\r\n\xffa", b"NO"),         # not UTF-8
                (b"VYNCREATE (103 999999) () {1+}\r\nx", b"NO"),  # no such parent
                (b"VYNCREATE (101 1) () {1+}\r\nx", b"NO"),       # another user's
                (b"VYNCREATE () (\\Other) {1+}\r\nx", b"BAD"),
                (b"VYNCREATE () {1+}\r\nx", b"BAD"),
                (b"VYNCREATE () () (x)", b"BAD"),
                (b"VYNCREATE (1 2 3) () x", b"BAD")]:
            self.assertTrue(r.cmd(request)[1].startswith(status + b" "), request)
        self.assertTrue(self.raw().cmd(b"VYNCREATE () () x")[1].startswith(b"NO"))
        idle.send(b"D\r\n")
        # only the folders made directly below the watched container were pushed
        self.assertEqual(idle.until(b"I1"), ([], b"OK VYNIDLE completed"))


    def _made(self, r, request):
        done = r.cmd(request)[1]
        m = re.fullmatch(rb"OK \[(\d+)\] .*", done)
        self.assertTrue(m, done)
        return int(m.group(1))

    def test_rename_moves_the_subtree_and_delete_removes_it(self):
        r = self.raw().logged_on("dmitri")
        a = self._made(r, b"VYNCREATE () () {5+}\r\nAlpha")
        b = self._made(r, b"VYNCREATE (104 %d) () {4+}\r\nBeta" % a)
        c = self._made(r, b"VYNCREATE (104 %d) () {5+}\r\nGamma" % b)
        other = self._made(r, b"VYNCREATE () () {5+}\r\nOther")
        top, under_a = self._watching("dmitri", 104, 1), self._watching("dmitri", 104, a)
        # a rename in place: the parent's watchers see it modified; the container id as the own root
        self.assertEqual(r.cmd(b"VYNRENAME (104 %d) (104 1) {5+}\r\nAleph" % a)[1], b"OK VYNRENAME completed")
        self.assertEqual(top.line(), b"* FLD (104 %d 104 1) MODIFIED" % a)
        self.assertEqual([self._folder_row(104, x)[1] for x in (a, b, c)],
                         ["Aleph", "Aleph/Beta", "Aleph/Beta/Gamma"])
        # a move: gone from the old parent, new below the new one; the paths below follow
        self.assertEqual(r.cmd(b"VYNRENAME (104 %d) (104 1) {4+}\r\nBeta" % b)[1], b"OK VYNRENAME completed")
        self.assertEqual(under_a.line(), b"* FLD (104 %d 104 %d) REMOVED" % (b, a))
        self.assertEqual(top.line(), b"* FLD (104 %d 104 1) CREATED" % b)
        self.assertEqual(self._folder_row(104, c)[:2], (b, "Beta/Gamma"))
        for request, done in [
                (b"VYNRENAME (104 %d) (104 1) {5+}\r\nOther" % b, b"NO [COLLISION] "),  # taken
                (b"VYNRENAME (104 %d) (104 %d) {1+}\r\nx" % (b, c), b"NO "),     # below itself
                (b"VYNRENAME (104 %d) (104 %d) {1+}\r\nx" % (b, b), b"NO "),
                (b"VYNRENAME (104 %d) (104 1) {3+}\r\na/b" % b, b"NO "),
                (b"VYNRENAME (104 999999) (104 1) {1+}\r\nx", b"NO "),
                (b"VYNRENAME (104 %d) (101 1) {1+}\r\nx" % b, b"NO "),            # another user's
                (b"VYNRENAME (104 %d) (104 1)" % b, b"BAD "),
                (b"VYNRENAME (104 %d) {1+}\r\nx" % b, b"BAD ")]:
            self.assertTrue(r.cmd(request)[1].startswith(done), request)
        inbox = int(r.cmd(b'VYNSTART 1.2.3 (VALIDATEFLDS ("INBOX" ()))')[0][1].split()[2])
        self.assertTrue(r.cmd(b"VYNRENAME (104 %d) (104 1) {3+}\r\nOld" % inbox)[1].startswith(b"NO "))
        self.assertEqual(r.cmd(b"VYNRENAME (104 %d) (104 1) {4+}\r\nBETA" % b)[1], b"OK VYNRENAME completed")
        self.assertEqual(top.line(), b"* FLD (104 %d 104 1) MODIFIED" % b)
        # emptying keeps the folder and takes what is in it
        with sqlite3.connect(os.path.join(self.peer.dir, "mailbox.sqlite3")) as db:
            for uid, assoc in ((1, 0), (2, 1)):
                db.execute("INSERT INTO messages (owner, folder, uid, assoc, internaldate, size, mime) "
                           "VALUES (104, ?, ?, ?, 0, 3, x'616263')", (b, uid, assoc))
        watch_b = self._watching("dmitri", 104, b)
        self.assertEqual(r.cmd(b"VYNDELETE (104 %d) (\\Empty)" % b)[1], b"OK VYNDELETE completed")
        self.assertEqual(watch_b.line(), b"* FLD (104 %d 104 %d) REMOVED" % (c, b))
        self.assertEqual([watch_b.line() for _ in range(4)],
                         [b"* FLD (104 %d 104 1)" % b, b"* EXISTS 0", b"* UNSEEN 0", b"* EXPUNGE 1"])
        self.assertIsNone(self._folder_row(104, c))
        self.assertEqual(r.cmd(b"VYNSELECT (104 %d 1)" % b)[0][0], b"* 1 EXISTS")
        self.assertEqual(r.cmd(b"VYNDELETE (104 %d) (\\Empty \\Associated)" % b)[1], b"OK VYNDELETE completed")
        self.assertEqual(r.cmd(b"VYNSELECT (104 %d 1)" % b)[0][0], b"* 0 EXISTS")
        self.assertEqual([watch_b.line() for _ in range(4)],
                         [b"* FLD (104 %d 104 1) ASSOCIATED" % b, b"* EXISTS 0", b"* UNSEEN 0",
                          b"* EXPUNGE 2"])
        self.assertEqual(r.cmd(b"VYNDELETE (104 %d) (\\Delete)" % a)[1], b"OK VYNDELETE completed")
        self.assertEqual(top.line(), b"* FLD (104 %d 104 1) REMOVED" % a)
        self.assertIsNone(self._folder_row(104, a))
        for request, done in [
                (b"VYNDELETE (104 %d) (\\Delete)" % a, b"NO "),       # gone
                (b"VYNDELETE (104 %d) (\\Delete)" % inbox, b"NO "),
                (b"VYNDELETE (104 1) (\\Delete)", b"NO "),
                (b"VYNDELETE (101 %d) (\\Delete)" % other, b"NO "),
                (b"VYNDELETE (104 %d) ()" % other, b"BAD "),
                (b"VYNDELETE (104 %d) (\\Associated)" % other, b"BAD "),
                (b"VYNDELETE (104 %d) (\\Delete \\Empty)" % other, b"BAD "),
                (b"VYNDELETE (104 %d)" % other, b"BAD ")]:
            self.assertTrue(r.cmd(request)[1].startswith(done), request)
        self.assertIsNotNone(self._folder_row(104, other))
        for idle in (top, under_a, watch_b):
            idle.send(b"D\r\n")
            self.assertEqual(idle.until(b"I1"), ([], b"OK VYNIDLE completed"))


class ControlPort(Server):
    def control(self):
        c = Control(self.peer.control_port)
        self.addCleanup(c.close)
        self.addCleanup(control_call, self.peer.control_port, "clear_faults")
        return c

    def test_create_folders_makes_a_numbered_tree_in_one_request(self):
        c = self.control()
        self.addCleanup(control_call, self.peer.control_port, "delete_folder", user="alice", path="Many")
        self.assertEqual(c.call("create_folders", user="alice", path="Many", count=3)["created"], 4)
        self.assertEqual(c.call("create_folders", user="alice", path="Many", count=4, prefix="G")["created"], 4)
        tree = census.census(self.peer.dir, "alice", full=True)["alice"]["tree"]
        self.assertEqual(sorted(p for p in tree if p.startswith("Many/")),
                         ["Many/F0001", "Many/F0002", "Many/F0003", "Many/G0001", "Many/G0002", "Many/G0003",
                          "Many/G0004"])
        for bad in ({"count": 0}, {"count": 20001}, {"count": 1, "path": ""}):
            with self.subTest(bad=bad):
                with self.assertRaises(ControlError):
                    c.call("create_folders", **dict({"user": "alice", "path": "Other"}, **bad))

    def test_a_fault_lets_the_commands_it_skips_pass_first(self):
        c = self.control()
        r = self.raw().logged_on("alice")
        c.fault(command="NOOP", kind="refuse", text="third", skip=2, count=1)
        self.assertEqual([r.cmd(b"NOOP")[1] for _ in range(4)],
                         [b"OK completed", b"OK completed", b"NO third", b"OK completed"])

    def test_each_fault_kind(self):
        c = self.control()
        quota = b'* QUOTA "" (STORAGE 0 1048576 MESSAGE 0 100000)\r\n'
        cases = [
            ({"kind": "refuse", "status": "NO", "text": "try later"}, b"A000002 NO try later\r\n", False),
            ({"kind": "refuse", "status": "BAD", "text": "x"}, b"A000002 BAD x\r\n", False),
            ({"kind": "delay", "seconds": 0.2}, quota + b"A000002 OK completed\r\n", False),
            ({"kind": "drop", "after_bytes": 10}, quota[:10], True),
            ({"kind": "trailing", "data": "* 9 EXISTS\r\n"},
             quota + b"A000002 OK completed\r\n* 9 EXISTS\r\n", False),
            ({"kind": "garbage", "data": "\u00ff\x00junk"}, "\u00ff\x00junk".encode(), False),
            ({"kind": "long_literal", "extra": 5},
             quota + b"* 1 FETCH (BODY[] {13}\r\nshort)\r\nA000002 OK completed\r\n", False),
            ({"kind": "other_tag"}, quota + b"A999999 OK completed\r\nA000002 OK completed\r\n", False),
        ]
        for spec, want, closes in cases:
            with self.subTest(kind=spec["kind"]):
                r = self.raw().logged_on("alice")  # A000001
                c.fault(command="GETQUOTA", user="alice", **spec)
                r.send(b'A000002 GETQUOTA ""\r\n')
                got = b""
                while len(got) < len(want):
                    chunk = r.sock.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                self.assertEqual(got, want)
                if closes:
                    self.assertTrue(r.closed())
                # counted: the next one is whole
                if not closes:
                    r.buf = b""
                    self.assertTrue(r.cmd(b'GETQUOTA ""')[1].startswith(b"OK"))

    def test_a_delays_requests_run_after_the_command_and_before_its_reply(self):
        c = self.control()
        c.call("create_folder", user="alice", path="Meanwhile")
        self.addCleanup(control_call, self.peer.control_port, "delete_folder", user="alice", path="Meanwhile")
        r = self.raw().logged_on("alice")  # A000001
        c.fault("delay", command="GETQUOTA", user="alice", seconds=0, requests=[
            {"op": "deliver", "user": "alice", "folder": "Meanwhile", "mime": "Subject: a\r\n\r\nA\r\n"},
            {"op": "create_folder", "user": "alice", "path": "Meanwhile/Sub"},
            {"op": "deliver", "user": "alice", "folder": "No such folder", "mime": "x"},
            {"op": "flag", "user": "alice", "folder": "Meanwhile", "uid": 1, "add": ["\\Flagged"]},
        ])
        self.assertTrue(r.cmd(b'GETQUOTA ""')[1].startswith(b"OK"))
        rows = census.census(self.peer.dir, "alice")["alice"]
        self.assertEqual([row[2] for row in rows["Meanwhile"]], ["\\Flagged"])
        self.assertIn("Meanwhile/Sub", rows)
        log = [json.loads(line) for line in read_text(os.path.join(self.peer.dir, "commands.log")).splitlines()]
        self.assertEqual([(e["meanwhile"], e["ok"]) for e in log if "meanwhile" in e],
                         [("deliver", True), ("create_folder", True), ("deliver", False), ("flag", True)])
        for bad in ([{"op": "fault", "kind": "drop"}], [{}], "deliver", [{"op": "ping"}] * 17):
            with self.assertRaises(ControlError):
                c.fault("delay", command="NOOP", requests=bad)
        with self.assertRaises(ControlError):
            c.fault("refuse", command="NOOP", requests=[{"op": "ping"}])

    def test_a_user_id_can_be_set(self):
        c = self.control()
        r = self.raw().logged_on("dmitri")
        before = r.cmd(full_start())[0]
        c.call("set_user_id", user="dmitri", id=7104)
        self.addCleanup(control_call, self.peer.control_port, "set_user_id", user="dmitri", id=104)
        after = r.cmd(full_start())[0]
        self.assertEqual(after[1], b"* USERID 7104")
        # the folders went with their owner
        self.assertEqual(after[2:], [x.replace(b"Created", b"Exists") for x in before[2:]])
        inbox = int(after[12 + 12].split()[2])
        self.assertTrue(r.cmd(b"VYNSELECT (7104 %d 0)" % inbox)[1].startswith(b"OK"))
        for user, new_id in (("dmitri", 101), ("dmitri", 0), ("nobody", 9000)):
            with self.assertRaises(ControlError):
                c.call("set_user_id", user=user, id=new_id)

    def test_rules_match_user_connection_and_count(self):
        c = self.control()
        c.fault("refuse", command="NOOP", user="bob", count=2)
        alice, bob = self.raw().logged_on("alice"), self.raw().logged_on("bob")
        self.assertTrue(alice.cmd(b"NOOP")[1].startswith(b"OK"))
        self.assertTrue(bob.cmd(b"NOOP")[1].startswith(b"NO"))
        self.assertTrue(bob.cmd(b"NOOP")[1].startswith(b"NO"))
        self.assertTrue(bob.cmd(b"NOOP")[1].startswith(b"OK"))
        with self.assertRaises(ControlError):
            c.fault("explode")
        with self.assertRaises(ControlError):
            c.call("no such op")

    def test_version_and_account_settings(self):
        c = self.control()
        r = self.raw().logged_on("carol")
        c.call("set_version", version="8.1.2.9")
        self.addCleanup(control_call, self.peer.control_port, "set_version", version="8.2.0.0")
        c.call("set_user", user="carol", passwd_status=3, passwd_validity=5, quota_storage_kib=2000,
               display_name="Caröl \"Q\"", aliases="c@localhost carol2@localhost")
        lines, _ = r.cmd(SHORT_START)
        self.assertEqual(lines[:3], [b"* VYNVERSION 8.1.2.9", b"* PASSWDSTATUS 3", b"* PASSWDVALIDITY 5"])
        self.assertEqual(r.cmd(b'GETQUOTA ""')[0], [b'* QUOTA "" (STORAGE 0 2000 MESSAGE 0 100000)'])
        name = "Caröl \"Q\"".encode()
        self.assertEqual(r.cmd(b"VYNGETUSERINFO")[0],
                         [b"* VYNGETUSERINFO ({%d}\r\n%s \"carol@localhost\" \"c@localhost carol2@localhost\")"
                          % (len(name), name)])
        c.call("set_user", user="carol", password_hex="6e6577")
        self.addCleanup(control_call, self.peer.control_port, "set_user", user="carol",
                        password_hex=PASSWORDS["carol"].hex())
        self.assertTrue(self.raw().cmd(b"LOGIN carol new")[1].startswith(b"OK"))
        with self.assertRaises(ControlError):
            c.call("set_user", user="nobody", passwd_status=1)
        with self.assertRaises(ControlError):
            c.call("set_user", user="carol", passwd_status=-1)


SEED_SCRIPT = os.path.join(HERE, "mailbox_server.py")


def seeded_directory(test, messages, seed=1):
    base = tempfile.mkdtemp(prefix="mailbox-seeded.", dir="/tmp")
    test.addClassCleanup(shutil.rmtree, base, True)
    subprocess.run([sys.executable, SEED_SCRIPT, "seed", base, "--messages", str(messages),
                    "--seed", str(seed)], check=True, timeout=300)
    return base


def stored_rows(directory):
    db = sqlite3.connect(os.path.join(directory, "mailbox.sqlite3"))
    db.row_factory = sqlite3.Row
    try:
        return db.execute("SELECT * FROM messages WHERE owner = 101 ORDER BY uid").fetchall()
    finally:
        db.close()


def decoded(part_bytes, encoding):
    """A part's content decoded by the email package, given the bytes a server sent for it."""
    m = email.message_from_bytes(b"Content-Transfer-Encoding: " + encoding + b"\r\n\r\n" + part_bytes)
    return m.get_payload(decode=True)


class Messages(unittest.TestCase):
    """FETCH, STORE, EXPUNGE and SEARCH over a seeded INBOX. They change it: one server for the
    class, its mailbox put back as seeded (the control port's restore) before each test."""

    @classmethod
    def setUpClass(cls):
        template = seeded_directory(cls, 40)
        cls.dir = tempfile.mkdtemp(prefix="mailbox-msgs.", dir="/tmp")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        shutil.copy(os.path.join(template, "mailbox.sqlite3"), cls.dir)
        cls.peer = mailbox_server.MailboxServer(idle_timeout=20, directory=cls.dir).start()
        cls.addClassCleanup(cls.peer.stop)
        control_call(cls.peer.control_port, "snapshot", name="seeded")

    def setUp(self):
        control_call(self.peer.control_port, "restore", name="seeded")

    def imap(self, select="INBOX", readonly=False):
        m = imaplib.IMAP4("127.0.0.1", self.peer.imap_port, timeout=TIMEOUT)
        self.addCleanup(m.shutdown)
        m.login("alice", "alicepw")
        if select:
            self.assertEqual(m.select(select, readonly=readonly)[0], "OK")
        return m

    def raw(self):
        r = Raw(self.peer.imap_port)
        self.addCleanup(r.close)
        return r

    def test_fetch_items_follow_the_stored_mime(self):
        rows = stored_rows(self.dir)
        m = self.imap()
        status, data = m.uid("FETCH", "1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE "
                                             "BODY.PEEK[HEADER])")
        self.assertEqual(status, "OK")
        answers = [x for x in data if isinstance(x, tuple)]
        self.assertEqual(len(answers), len(rows))
        for row, (head, header) in zip(rows, answers):
            with self.subTest(uid=row["uid"]):
                mime = bytes(row["mime"])
                self.assertIn(b"(UID %d FLAGS (%s) " % (row["uid"], row["flags"].encode()), head)
                self.assertEqual(header, mime[:mime.find(b"\r\n\r\n") + 4])
                self.assertIn(b"RFC822.SIZE %d " % len(mime), head)
                self.assertEqual(int(time.mktime(imaplib.Internaldate2tuple(head))), row["internaldate"])
                # the leaves of the structure, in order, are the email package's leaf parts
                expected = mime_corpus.expectations(mime)["parts"]
                leaves = re.findall(rb'\("([A-Z0-9.-]+)" "([A-Z0-9.+-]+)" (?:\(|NIL)', head)
                leaves = [(t + b"/" + s).decode().lower() for t, s in leaves]
                self.assertEqual(leaves, [t for _, t, _ in expected])
                # each leaf's bytes and its MIME header, as the email package reads the message;
                # except where it ends the header at a line without a colon: the header runs to
                # the blank line here (as in the Dovecot peer)
                message = email.message_from_bytes(mime)
                if any(isinstance(d, email.errors.MissingHeaderBodySeparatorDefect) for d in message.defects):
                    _, got = m.uid("FETCH", str(row["uid"]), "(BODY.PEEK[1] BODY.PEEK[TEXT])")
                    self.assertEqual(got[0][1], mime[mime.find(b"\r\n\r\n") + 4:])
                    self.assertEqual(got[1][1], got[0][1])
                    continue
                for section, part in mime_corpus.imap_parts(message):
                    section = str(section)
                    _, got = m.uid("FETCH", str(row["uid"]),
                                   "(BODY.PEEK[%s] BODY.PEEK[%s.MIME])" % (section, section))
                    body, mime_header = got[0][1], got[1][1]
                    if part.get_content_type() == "message/rfc822":
                        self.assertEqual(email.message_from_bytes(body)["Subject"],
                                         part.get_payload(0)["Subject"])
                    else:
                        encoding = (part["Content-Transfer-Encoding"] or "7bit").encode()
                        self.assertEqual(decoded(body, encoding), part.get_payload(decode=True), section)
                    self.assertTrue(mime_header.endswith(b"\r\n\r\n"))
                    self.assertEqual(email.message_from_bytes(mime_header).get_content_type(),
                                     part.get_content_type())
        # nothing read without PEEK: the flags are as stored
        self.assertEqual([r["flags"] for r in stored_rows(self.dir)], [r["flags"] for r in rows])

    def test_a_message_rewritten_in_place_is_fetched_anew(self):
        """A session keeps the last message's parsed text while the database is unchanged: a text
        rewritten in the file between two fetches is the one the second fetch answers with."""
        old = bytes(stored_rows(self.dir)[4]["mime"])
        header = old[:old.find(b"\r\n\r\n") + 4]
        m = self.imap()
        _, got = m.uid("FETCH", "5", "(BODY.PEEK[TEXT])")
        self.assertEqual(got[0][1], old[len(header):])
        _, got = m.uid("FETCH", "5", "(BODY.PEEK[HEADER])")
        self.assertEqual(got[0][1], header)
        new = header + b"rewritten\r\n"
        db = sqlite3.connect(os.path.join(self.dir, "mailbox.sqlite3"))
        try:
            with db:
                changed = db.execute("UPDATE messages SET mime = ?, size = ? WHERE owner = 101 AND uid = 5 "
                                     "AND mime = ?", (new, len(new), old)).rowcount
        finally:
            db.close()
        self.assertEqual(changed, 1)
        _, got = m.uid("FETCH", "5", "(BODY.PEEK[TEXT])")
        self.assertEqual(got[0][1], b"rewritten\r\n")

    def test_header_fields_partial_and_text(self):
        mime = bytes(stored_rows(self.dir)[4]["mime"])
        header, text = mime[:mime.find(b"\r\n\r\n") + 4], mime[mime.find(b"\r\n\r\n") + 4:]
        fields = email.message_from_bytes(header)
        m = self.imap()
        _, got = m.uid("FETCH", "5", "(BODY.PEEK[HEADER.FIELDS (subject FROM X-None)] "
                                     "BODY.PEEK[HEADER.FIELDS.NOT (Subject)] BODY.PEEK[TEXT] "
                                     "BODY.PEEK[]<3.10> BODY.PEEK[]<99999.5> RFC822.HEADER)")
        values = [x[1] for x in got if isinstance(x, tuple)]
        self.assertEqual(email.message_from_bytes(values[0]).items(),
                         [(k, v) for k, v in fields.items() if k.lower() in ("subject", "from")])
        self.assertNotIn(b"\nSubject:", b"\n" + values[1])
        self.assertEqual(len(email.message_from_bytes(values[1]).items()), len(fields.items()) - 1)
        self.assertEqual(values[2:], [text, mime[3:13], b"", header])
        self.assertIn(b"BODY[]<3> {10}", got[3][0])

    def test_sequence_sets_and_malformed_requests(self):
        r = self.raw().logged_on("alice")
        self.assertTrue(r.cmd(b"UID FETCH 1 (UID)")[1].startswith(b"BAD"))  # nothing selected
        r.cmd(b"SELECT INBOX")
        cases = [  # (request, UIDs answered) or (request, completion status)
            (b"UID FETCH 1:3 UID", [1, 2, 3]), (b"UID FETCH 3:1 (FLAGS)", [1, 2, 3]),
            (b"UID FETCH * UID", [40]), (b"UID FETCH 5,2:3,40 UID", [2, 3, 5, 40]),
            (b"UID FETCH 99:* UID", [40]), (b"UID FETCH 41:60 UID", []),
            (b"FETCH 2:3 FAST", [2, 3]), (b"UID FETCH 0 UID", b"BAD"),
            (b"UID FETCH 1:x UID", b"BAD"), (b"UID FETCH 1 BODY[0]", b"BAD"),
            (b"UID FETCH 1 BODY[1.MIMEX]", b"BAD"), (b"UID FETCH 1 BODY[MIME]", b"BAD"),
            (b"UID FETCH 1 (BODY.PEEK[HEADER.FIELDS ()])", b"BAD"),
            (b"UID FETCH 1 (BODY.PEEK[HEADER.FIELDS (A B)", b"BAD"),
            (b"UID FETCH 1 (BODY.PEEK[HEADER.FIELDS])", b"BAD"),
            (b"UID FETCH 1 (BODY[HEADER (A)])", b"BAD"), (b"UID FETCH 1 (BODY[]<1>)", b"BAD"),
            (b"UID FETCH 1 (NOSUCHITEM)", b"BAD"), (b"UID FETCH 1", b"BAD"),
            (b"UID FETCH 1 (BODY.PEEK[99.1])", [1]),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                lines, done = r.cmd(request)
                if isinstance(expected, bytes):
                    self.assertEqual(_status(done), expected)
                    continue
                self.assertEqual(_status(done), b"OK")
                uids = [int(re.search(rb"UID (\d+)", x).group(1)) if b"UID" in x
                        else int(x.split()[1]) for x in lines]
                self.assertEqual(uids, expected)

    def test_reading_a_body_sets_seen_unless_read_only(self):
        rows = {r["uid"]: r["flags"] for r in stored_rows(self.dir)}
        unseen = [u for u, f in rows.items() if "\\Seen" not in f.split()][:2]
        self.imap(readonly=True).uid("FETCH", str(unseen[0]), "(BODY[1])")
        self.assertEqual(stored_rows(self.dir)[unseen[0] - 1]["flags"], rows[unseen[0]])
        _, got = self.imap().uid("FETCH", str(unseen[1]), "(BODY[TEXT])")
        self.assertIn(b" FLAGS (\\Seen", got[0][0])  # told in the answer
        self.assertIn("\\Seen", stored_rows(self.dir)[unseen[1] - 1]["flags"].split())

    def test_store_and_expunge_change_the_mailbox_and_reach_watchers(self):
        idle = self.raw().logged_on("alice")
        inbox = idle.cmd(b'VYNSTART 1.2.3 (VALIDATEFLDS ("INBOX" ()))')[0][1].split()[2]
        watched = read_text(self.peer.log).count('"idle_line": "+ 101')  # by earlier tests
        idle.send(b"I1 VYNIDLE\r\n+ 101 " + inbox + b"\r\n")
        self.assertTrue(idle.line().startswith(b"+"))
        deadline = time.monotonic() + TIMEOUT
        while read_text(self.peer.log).count('"idle_line": "+ 101') == watched:
            self.assertLess(time.monotonic(), deadline, "the idle line was not logged")
            time.sleep(0.02)
        r = self.raw().logged_on("alice")
        r.cmd(b"SELECT INBOX")
        lines, done = r.cmd(b"UID STORE 2:3 FLAGS (\\Deleted $Work)")
        self.assertEqual(lines, [b"* 2 FETCH (UID 2 FLAGS (\\Deleted $Work))",
                                 b"* 3 FETCH (UID 3 FLAGS (\\Deleted $Work))"])
        self.assertRegex(done, rb"^OK \[MODIFICATIONID 101_[0-9]+_3\([0-9]+_[0-9]+\)\] completed$")
        self.assertEqual(r.cmd(b"UID STORE 3 -FLAGS.SILENT ($Work)")[0], [])
        self.assertEqual(r.cmd(b"UID STORE 5 +FLAGS (\\flagged \\Deleted)")[0][0][:25],
                         b"* 5 FETCH (UID 5 FLAGS (\\")
        self.assertTrue(r.cmd(b"UID STORE 5 +FLAGS (\\Unknown)")[1].startswith(b"BAD"))
        lines, done = r.cmd(b"UID EXPUNGE 3:5")
        self.assertEqual(lines, [b"* 3 EXPUNGE", b"* 4 EXPUNGE"])
        self.assertRegex(done, rb"^OK \[MODIFICATIONID 101_[0-9]+_5\([0-9]+_[0-9]+\)\] completed$")
        self.assertEqual(r.cmd(b"UID SEARCH DELETED"), ([b"* SEARCH 2"], b"OK completed"))
        self.assertEqual(r.cmd(b"EXPUNGE")[0], [b"* 2 EXPUNGE"])
        self.assertEqual([x["uid"] for x in stored_rows(self.dir)][:3], [1, 4, 6])
        self.assertEqual(r.cmd(b"UID FETCH 4 UID")[0], [b"* 2 FETCH (UID 4)"])
        # one block a command: the folder line, its counters, then the message lines
        folder = b"* FLD (101 %s 101 1)" % inbox
        count, unseen = len(stored_rows(self.dir)), sum(
            "\\Seen" not in r["flags"].split() for r in stored_rows(self.dir))
        pushed = [idle.line() for _ in range(5 + 4 + 4 + 5 + 4)]
        self.assertEqual(pushed[:5], [folder, b"* EXISTS 40", pushed[2],
                                      b"* 2 FETCH (FLAGS (\\Deleted $Work))",
                                      b"* 3 FETCH (FLAGS (\\Deleted $Work))"])
        self.assertEqual(pushed[5:9], [folder, b"* EXISTS 40", pushed[2],
                                       b"* 3 FETCH (FLAGS (\\Deleted))"])  # silent for the changer only
        self.assertEqual(pushed[9], folder)
        self.assertEqual(pushed[12][:10], b"* 5 FETCH ")
        self.assertEqual(pushed[13:], [folder, b"* EXISTS 38", pushed[15], b"* EXPUNGE 3", b"* EXPUNGE 5",
                                       folder, b"* EXISTS 37", b"* UNSEEN %d" % unseen, b"* EXPUNGE 2"])
        self.assertTrue(all(pushed[i].startswith(b"* UNSEEN ") for i in (2, 7, 11, 15)))
        self.assertEqual(count, 37)
        idle.send(b"D\r\n")
        self.assertEqual(idle.until(b"I1")[1], b"OK VYNIDLE completed")
        ro = self.raw().logged_on("alice")
        ro.cmd(b"EXAMINE INBOX")
        self.assertEqual(_status(ro.cmd(b"UID STORE 1 +FLAGS (\\Seen)")[1]), b"NO")
        self.assertEqual(_status(ro.cmd(b"UID EXPUNGE 1")[1]), b"NO")

    def test_search_keys(self):
        rows = stored_rows(self.dir)

        def uids(test):
            return [r["uid"] for r in rows if test(r)]

        def flags(r):
            return r["flags"].split()

        def day(r):
            return time.strftime("%d-%b-%Y", time.gmtime(r["internaldate"]))
        size = sorted(r["size"] for r in rows)[20]
        cases = [
            ("ALL", uids(lambda r: True)),
            ("SEEN", uids(lambda r: "\\Seen" in flags(r))),
            ("UNSEEN FLAGGED", uids(lambda r: "\\Seen" not in flags(r) and "\\Flagged" in flags(r))),
            ("OR ANSWERED DRAFT", uids(lambda r: {"\\Answered", "\\Draft"} & set(flags(r)))),
            ("NOT UID 1:10", uids(lambda r: r["uid"] > 10)),
            ("2:4 LARGER %d" % size, uids(lambda r: 2 <= r["uid"] <= 4 and r["size"] > size)),
            ("SMALLER %d" % size, uids(lambda r: r["size"] < size)),
            ("ON %s" % day(rows[7]), uids(lambda r: day(r) == day(rows[7]))),
            ("HEADER Message-ID <seed-1-7@", [8]),
            ("SUBJECT \"mixed ATTACH\"", uids(lambda r: b"subject: mixed attach" in bytes(r["mime"]).lower())),
            ("(FROM ann@example.com TEXT zzz-none)", []),
            ("HEADER X-Nothing \"\"", []),
        ]
        m = self.imap()
        for query, expected in cases:
            with self.subTest(query=query):
                status, data = m.uid("SEARCH", query)
                self.assertEqual(status, "OK")
                self.assertEqual([int(x) for x in data[0].split()], expected)
        for bad in ("NOSUCHKEY", "ON 32-Jan-2026", "LARGER x", "OR SEEN", "UID 0"):
            with self.subTest(query=bad):
                self.assertRaises(imaplib.IMAP4.error, m.uid, "SEARCH", bad)


class LargeMailbox(unittest.TestCase):
    MESSAGES = 5000

    def test_a_large_seed_answers_the_clients_first_fetch_whole(self):
        directory = seeded_directory(self, self.MESSAGES, seed=7)
        rows = stored_rows(directory)
        self.assertEqual(len(rows), self.MESSAGES)
        peer = mailbox_server.MailboxServer(idle_timeout=120, directory=directory).start()
        self.addCleanup(peer.stop)
        m = imaplib.IMAP4("127.0.0.1", peer.imap_port, timeout=120)  # every wait bounded
        self.addCleanup(m.shutdown)
        m.login("alice", "alicepw")
        self.assertEqual(m.select("INBOX"), ("OK", [str(self.MESSAGES).encode()]))
        status, data = m.uid("FETCH", "1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE "
                                             "BODY.PEEK[HEADER])")
        self.assertEqual(status, "OK")
        answers = [x for x in data if isinstance(x, tuple)]
        self.assertEqual(len(answers), self.MESSAGES)
        replies = [row for row in rows if b"\r\nIn-Reply-To: <seed-7-" in bytes(row["mime"])]
        self.assertGreater(len(replies), self.MESSAGES // 5)  # threads, each to an earlier message
        for row in replies:
            parent = int(re.search(rb"In-Reply-To: <seed-7-(\d+)@", bytes(row["mime"])).group(1))
            self.assertLess(parent, row["uid"] - 1)
        for n, (row, (head, header)) in enumerate(zip(rows, answers), 1):
            mime = bytes(row["mime"])
            self.assertTrue(head.startswith(b"%d (UID %d FLAGS (" % (n, row["uid"])), head[:40])
            for item in (b" INTERNALDATE \"", b" RFC822.SIZE %d " % len(mime), b" BODYSTRUCTURE ("):
                self.assertIn(item, head)
            self.assertEqual(header, mime[:mime.find(b"\r\n\r\n") + 4])

    def test_a_large_folders_kept_list_follows_every_change(self):
        """A folder past the size whose message list a connection keeps: what another connection,
        the session itself and the control port change is seen at the next command."""
        count = store._CACHED_LIST_SIZE + 50
        directory = seeded_directory(self, count, seed=3)
        peer = mailbox_server.MailboxServer(idle_timeout=120, directory=directory).start()
        self.addCleanup(peer.stop)

        def session():
            m = imaplib.IMAP4("127.0.0.1", peer.imap_port, timeout=120)
            self.addCleanup(m.shutdown)
            m.login("alice", "alicepw")
            self.assertEqual(m.select("INBOX")[0], "OK")
            return m

        def uids(m):
            return [int(u) for u in m.uid("SEARCH", "ALL")[1][0].split()]

        a, b = session(), session()
        self.assertEqual(len(uids(a)), count)  # kept now
        # sets over the kept list, by UID and by number: each range a slice, in order
        for command, numbers, expected in (
                ("UID FETCH", "10,3:5,%d:*,999999" % (count - 1), [3, 4, 5, 10, count - 1, count]),
                ("FETCH", "%d,2,7:6" % count, [2, 6, 7, count]),
                ("UID FETCH", "%d:%d" % (count + 1, count + 9), []),
                ("UID FETCH", "%d:*" % (count + 9), [count])):
            with self.subTest(command=command, set=numbers):
                status, data = (a.uid("FETCH", numbers, "(UID)") if command == "UID FETCH"
                                else a.fetch(numbers, "(UID)"))
                self.assertEqual(status, "OK")
                self.assertEqual([int(re.search(rb"UID (\d+)", x).group(1)) for x in data if x], expected)
        self.assertEqual(b.uid("STORE", "5", "+FLAGS", "(\\Flagged)")[0], "OK")
        self.assertIn(b"\\Flagged", a.uid("FETCH", "5", "(FLAGS)")[1][0])
        self.assertEqual(b.append("INBOX", None, None, b"Subject: one more\r\n\r\nbody\r\n")[0], "OK")
        self.assertEqual(len(uids(a)), count + 1)
        self.assertEqual(a.uid("STORE", "7", "+FLAGS.SILENT", "(\\Deleted)")[0], "OK")
        self.assertEqual(a.expunge()[0], "OK")
        self.assertNotIn(7, uids(a))
        control = Control(peer.control_port)
        self.addCleanup(control.close)
        control.call("snapshot", name="before")
        delivered = control.call("deliver", user="alice", mime="Subject: delivered\r\n\r\nx\r\n")["uid"]
        self.assertIn(delivered, uids(a))
        control.call("restore", name="before")
        self.assertNotIn(delivered, uids(a))
        # the control port's own connection reads the restored folder too
        again = control.call("deliver", user="alice", mime="Subject: again\r\n\r\nx\r\n")["uid"]
        self.assertEqual(len(uids(a)), count + 1)
        self.assertIn(again, uids(b))


class HostileInput(Server):
    def test_malformed_commands_get_bad_and_the_connection_goes_on(self):
        cases = [
            b"A1 NOOP (", b"A1 NOOP )", b'A1 LOGIN "alice alicepw', b"A1 LOGIN al\x00ice x",
            b"A1 LOGIN {-1}", b"A1 LOGIN {99999999999999999999}", b"A1 LOGIN {67108865}",
            b"A1 LOGIN x {1x}", b"A1 NOSUCHCOMMAND", b"A1 UID", b"A1 LOGIN \"a\\q\" x",
            b"A1 VYNSTART 1.2.3 " + b"(" * 200 + b")" * 200,
        ]
        for text in cases:
            with self.subTest(text=text[:40]):
                r = self.raw()
                r.send(text + b"\r\n")
                self.assertTrue(r.until(b"A1")[1].startswith(b"BAD"))
                self.assertTrue(r.cmd(b"NOOP")[1].startswith(b"OK"))
        r = self.raw()
        for text in (b"", b"(", b"A+1 NOOP", b"*"):
            r.send(text + b"\r\n")
            self.assertTrue(r.line().startswith(b"* BAD"), text)

    def test_what_cannot_be_resynchronised_is_closed(self):
        for text in (b"A1 NOOP " + b"x" * 70000, b"A1 LOGIN {99999999999+}\r\n"):
            r = self.raw()
            r.send(text)
            self.assertTrue(r.line().startswith(b"* BYE"))
            self.assertTrue(r.closed())

    def test_random_input_never_stops_the_server(self):
        rng = random.Random(20261212)
        pieces = [b"A1 ", b"LOGIN ", b"{3}\r\n", b"{5+}\r\n", b"(", b")", b'"', b"\\", b"\r\n",
                  b"\r", b"\n", b"\x00", b"VYNSTART 1.2.3 ", b"AUTHENTICATE PLAIN\r\n", b"*\r\n",
                  b"UID ", b"{-7}", b"{4294967296}\r\n", b"STARTTLS\r\n", b"VYNSELECT (1 1 0)",
                  b"LOGIN alice alicepw\r\n", b"A2 VYNIDLE\r\n", b"+ 101 1\r\n", b"D\r\n",
                  b'VYNSTART 1.2.3 (VALIDATEFLDS ("R" ()))\r\n', b"SELECT INBOX\r\n",
                  b"UID FETCH ", b"1:* ", b"(BODY.PEEK[HEADER.FIELDS (A B)] ", b"BODY[1.MIME]",
                  b"BODYSTRUCTURE)", b"<0.5>", b"UID STORE 1 +FLAGS (\\Deleted)", b"UID EXPUNGE 1",
                  b"UID SEARCH OR ", b"NOT "]
        for round_ in range(40):
            data = b"".join(rng.choice(pieces) if rng.random() < 0.7
                            else bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
                            for _ in range(rng.randrange(1, 60)))
            with self.subTest(round=round_):
                r = self.raw()
                try:
                    r.send(data + b"\r\nZ9 NOOP\r\n")
                    r.sock.shutdown(socket.SHUT_WR)
                    # whatever it could frame is answered, then the end of input closes the
                    # connection: a wait for bytes that never come would time out here
                    self.assertTrue(r.closed())
                except ConnectionError:
                    pass
        self.assertTrue(self.raw().logged_on("alice").cmd(b"NOOP")[1].startswith(b"OK"))
        with open(os.path.join(self.peer.dir, "server.err")) as f:
            self.assertEqual(f.read(), "")
        with open(self.peer.log) as f:
            self.assertNotIn('"error"', f.read())


def digest_md5(r, user, password, tag):
    """A DIGEST-MD5 exchange as RFC 2831 (qop auth): (the server's proof checked, the completion
    line). Fails unless the proof the server sends for a right password is the right one."""
    r.send(tag + b" AUTHENTICATE DIGEST-MD5\r\n")
    line = r.line()
    assert line.startswith(b"+ "), line
    challenge = dict(re.findall(rb'(\w+)="?([^",]*)"?', base64.b64decode(line[2:])))
    realm, nonce, cnonce = challenge[b"realm"], challenge[b"nonce"], b"1700000000"
    uri = b"imap/localhost"

    def response(a2):
        x = hashlib.md5(b"%s:%s:%s" % (user, realm, password)).digest()
        ha1 = hashlib.md5(x + b":%s:%s" % (nonce, cnonce)).hexdigest().encode()
        ha2 = hashlib.md5(a2).hexdigest().encode()
        return hashlib.md5(b"%s:%s:00000001:%s:auth:%s" % (ha1, nonce, cnonce, ha2)).hexdigest().encode()
    answer = (b'charset=utf-8,username="%s",realm="%s",nonce="%s",nc=00000001,cnonce="%s",'
              b'digest-uri="%s",response=%s,qop=auth'
              % (user, realm, nonce, cnonce, uri, response(b"AUTHENTICATE:" + uri)))
    r.send(base64.b64encode(answer) + b"\r\n")
    line = r.line()
    if not line.startswith(b"+ "):
        return False, line
    assert base64.b64decode(line[2:]) == b"rspauth=" + response(b":" + uri), line
    r.send(b"\r\n")
    return True, r.line()


def _status(done):
    return done.split(b" ", 1)[0]


def _cram(r, user, password):
    r.send(b"C1 AUTHENTICATE CRAM-MD5\r\n")
    line = r.line()
    if not line.startswith(b"+ "):
        return (b"no challenge", _status(line.split(b" ", 1)[1]))
    digest = hmac.new(password, base64.b64decode(line[2:]), hashlib.md5).hexdigest().encode()
    r.send(base64.b64encode(user + b" " + digest) + b"\r\n")
    return (_status(r.until(b"C1")[1]),)


def _digest_status(r, user, password):
    proof, line = digest_md5(r, user, password, b"C1")
    return proof, _status(line.split(b" ", 1)[1])


def _plain_cancelled(r):
    r.send(b"C1 AUTHENTICATE PLAIN\r\n")
    first = r.line()[:1]
    r.send(b"*\r\n")
    return (first, _status(r.until(b"C1")[1]))


def _sync_literal_login(r):
    r.send(b"C1 LOGIN {5}\r\n")
    first = r.line()[:1]
    r.send(b"alice {7}\r\n")
    second = r.line()[:1]
    r.send(b"alicepw\r\n")
    return (first, second, _status(r.until(b"C1")[1]))


def _select(r, name):
    r.logged_on("alice")
    lines, done = r.cmd(b"SELECT " + name)
    return (_status(done), [x for x in lines if x.endswith(b" EXISTS")])


def _logout(r):
    lines, done = r.cmd(b"LOGOUT")
    return (_status(done), [x[:5] for x in lines], r.closed())


# Standard exchanges that must go alike with the Dovecot peer, as (name, exchange): the exchange
# runs on a fresh connection and returns what is compared (statuses, continuations, counts).
CONFORMANCE = [
    ("LOGIN atoms", lambda r: _status(r.cmd(b"LOGIN alice alicepw")[1])),
    ("LOGIN quoted", lambda r: _status(r.cmd(b'LOGIN "bob" "bob secret"')[1])),
    ("LOGIN literal+", lambda r: _status(r.cmd(login_literals(b"dmitri", PASSWORDS["dmitri"]))[1])),
    ("LOGIN literals", _sync_literal_login),
    ("LOGIN Windows-1252 bytes", lambda r: _status(r.cmd(login_literals(b"carol", PASSWORDS["carol"]))[1])),
    ("LOGIN UTF-8 for Windows-1252", lambda r: _status(r.cmd(login_literals(b"carol", PASSWORDS["erik"]))[1])),
    ("LOGIN wrong password", lambda r: _status(r.cmd(b"LOGIN alice alicepx")[1])),
    ("LOGIN unknown user", lambda r: _status(r.cmd(b"LOGIN nobody x")[1])),
    ("LOGIN one argument", lambda r: _status(r.cmd(b"LOGIN alice")[1])),
    ("PLAIN initial response", lambda r: _status(r.cmd(
        b"AUTHENTICATE PLAIN " + base64.b64encode(b"\0bob\0bob secret"))[1])),
    ("PLAIN wrong", lambda r: _status(r.cmd(
        b"AUTHENTICATE PLAIN " + base64.b64encode(b"\0bob\0bob secreT"))[1])),
    ("PLAIN cancelled", _plain_cancelled),
    ("CRAM-MD5", lambda r: _cram(r, b"erik", PASSWORDS["erik"])),
    ("CRAM-MD5 wrong", lambda r: _cram(r, b"erik", b"x")),
    ("DIGEST-MD5", lambda r: _digest_status(r, b"carol", PASSWORDS["carol"])),
    ("DIGEST-MD5 wrong", lambda r: _digest_status(r, b"carol", PASSWORDS["erik"])),
    ("SELECT INBOX", lambda r: _select(r, b"INBOX")),
    ("SELECT inbox", lambda r: _select(r, b"inbox")),
    ("SELECT missing", lambda r: _select(r, b"NoSuchFolder")),
    ("unbalanced", lambda r: _status(r.cmd(b"NOOP (")[1])),
    ("unknown command", lambda r: _status(r.cmd(b"FROBNICATE")[1])),
    ("LOGOUT", _logout),
]


class ConformanceWithDovecot(Server):
    """The exchanges of CONFORMANCE, against this server and the Dovecot peer."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dovecot = None
        if dovecot.missing_reason() is None:
            cls.dovecot = dovecot.Dovecot().start()

    @classmethod
    def tearDownClass(cls):
        if cls.dovecot is not None:
            cls.dovecot.stop()
        super().tearDownClass()

    def test_standard_exchanges_go_alike(self):
        launcher.require_peer(self, "dovecot", dovecot.missing_reason())
        for name, exchange in CONFORMANCE:
            with self.subTest(exchange=name):
                ours = exchange(self.raw())
                theirs = exchange(self.raw(port=self.dovecot.imap_port))
                self.assertEqual(ours, theirs)


def _fetch_lines(r, command, fold=False):
    """(untagged lines, completion status) of a command after the normalisation the message
    exchanges are compared under: `\\Recent` dropped from flag lists (this server never has
    recent messages) and the `* n RECENT` lines, the `* FLAGS` and `PERMANENTFLAGS` lines a new
    keyword makes dropped, a literal holding what a quoted string can hold written quoted, and
    with `fold` the whole answer in lower case (strings of a body structure or an envelope
    compare without regard to ASCII case; the other server keeps the header's case)."""
    lines, done = r.cmd(command)
    out = []
    for line in lines:
        if (line.startswith(b"* FLAGS ") or line.startswith(b"* OK [PERMANENTFLAGS")
                or re.match(rb"\* \d+ RECENT\Z", line)):
            continue
        line = re.sub(rb" ?\\Recent", b"", line).replace(b"( ", b"(")
        line = _literals_quoted(line)
        out.append(line.lower() if fold else line)
    return out, _status(done)


_LITERAL = re.compile(rb"\{(\d+)\}\r\n")


def _literals_quoted(line):
    """line with each literal whose bytes a quoted string can hold written as that string."""
    out, pos = [], 0
    while True:
        m = _LITERAL.search(line, pos)
        if not m:
            return b"".join(out) + line[pos:]
        data = line[m.end():m.end() + int(m.group(1))]
        out.append(line[pos:m.start()])
        if all(0x20 <= b < 0x7f and b not in b'"\\' for b in data):
            out.append(b'"' + data + b'"')
        else:
            out.append(m.group(0) + data)
        pos = m.end() + len(data)


# Message exchanges that must go alike with the Dovecot peer over the same seeded INBOX, in
# order (the last ones change it): (name, command, fold case).
MESSAGE_CONFORMANCE = [
    ("first sync", b"UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])", True),
    ("ENVELOPE and BODY", b"UID FETCH 1:* (ENVELOPE BODY)", True),
    ("part sections", b"UID FETCH 1:* (BODY.PEEK[1] BODY.PEEK[1.MIME] BODY.PEEK[2] BODY.PEEK[2.MIME] "
                      b"BODY.PEEK[2.1] BODY.PEEK[2.1.MIME] BODY.PEEK[3.MIME] BODY.PEEK[TEXT])", False),
    ("embedded message sections", b"UID FETCH 1:* (BODY.PEEK[1.HEADER] BODY.PEEK[2.HEADER] "
                                  b"BODY.PEEK[2.TEXT] BODY.PEEK[1.1] BODY.PEEK[1.2])", False),
    ("header fields and partials", b"UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (From SUBJECT x-none)] "
                                   b"BODY.PEEK[HEADER.FIELDS.NOT (From)] BODY.PEEK[]<5.30> RFC822.HEADER)", False),
    ("UID sets", b"UID FETCH 3:1,7,20:* (UID)", False),
    ("UID past the last", b"UID FETCH 99 (UID FLAGS)", False),
    ("UID range past the last", b"UID FETCH 99:* (UID)", False),
    ("sequence numbers", b"FETCH 2:3,* (UID FLAGS)", False),
    ("FAST", b"UID FETCH 5 FAST", False),
    ("unknown item", b"UID FETCH 1 (NOSUCHITEM)", False),
    ("UID 0", b"UID FETCH 0 (UID)", False),
    ("bad section", b"UID FETCH 1 (BODY[1.NOPE])", False),
    ("no items", b"UID FETCH 1", False),
    ("SEARCH ALL", b"UID SEARCH ALL", False),
    ("SEARCH flags", b"UID SEARCH UNSEEN", False),
    ("SEARCH OR", b"UID SEARCH OR ANSWERED DRAFT", False),
    ("SEARCH NOT UID", b"UID SEARCH NOT UID 1:10", False),
    ("SEARCH sizes", b"UID SEARCH LARGER 600 SMALLER 2000", False),
    ("SEARCH dates", b"UID SEARCH SINCE 1-Jun-2025 BEFORE 1-Oct-2025", False),
    ("SEARCH sent date", b"UID SEARCH SENTON 9-Dec-2026", False),
    ("SEARCH header", b"UID SEARCH HEADER Message-ID <seed-1-3@", False),
    ("SEARCH subject", b'UID SEARCH SUBJECT "mixed"', False),
    ("SEARCH from", b"UID SEARCH FROM ann@example.com", False),
    ("SEARCH body", b"UID SEARCH BODY attachments", False),
    ("SEARCH bad key", b"UID SEARCH NOSUCHKEY", False),
    ("read sets Seen", b"UID FETCH 2 (BODY[TEXT])", False),
    ("STORE add", b"UID STORE 2:3 +FLAGS (\\Deleted $Work)", False),
    ("STORE silent", b"UID STORE 3 -FLAGS.SILENT ($Work)", False),
    ("STORE replace", b"UID STORE 4 FLAGS (\\Flagged)", False),
    ("SEARCH keyword", b"UID SEARCH KEYWORD $Work", False),
    ("EXPUNGE by UID", b"UID EXPUNGE 3:4", False),
    ("after EXPUNGE", b"UID FETCH 1:5 (UID FLAGS)", False),
    ("EXPUNGE", b"EXPUNGE", False),
    ("after both", b"UID SEARCH ALL", False),
]


# Messages at the edges of MIME, after the seeded ones (UIDs 25 on) in both servers.
EDGE_MESSAGES = [
    b"Subject: no body separator\r\nFrom: a@example.com\r\n",
    b"Subject: no final line end\r\n\r\nline one\r\nline two",
    b"Content-Type: multipart/mixed; boundary=\"zz\"\r\nSubject: preamble, epilogue\r\n\r\n"
    b"preamble\r\n--zz\r\n\r\nno header part\r\n--zz\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n"
    b"--zz--\r\nepilogue\r\n",
    b"Content-Type: multipart/mixed; boundary=open\r\nSubject: no close delimiter\r\n\r\n"
    b"--open\r\nContent-Type: text/plain\r\n\r\none\r\n--open\r\nContent-Type: text/plain\r\n\r\ntwo\r\n",
    b"Content-Type: multipart/digest; boundary=d\r\nSubject: digest\r\n\r\n--d\r\n\r\n"
    b"Subject: inner\r\nFrom: b@example.com\r\n\r\ninner body\r\n--d--\r\n",
    b"Content-Type: multipart/mixed; boundary=m\r\nSubject: rfc 2231 and language\r\n\r\n--m\r\n"
    b"Content-Type: application/octet-stream;\r\n name*0=\"long\";\r\n name*1=\"name.bin\"\r\n"
    b"Content-Disposition: attachment; filename*=utf-8''%C3%A4.bin\r\nContent-Language: de, en\r\n"
    b"Content-Location: http://example.com/x\r\nContent-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\r\n"
    b"Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--m--\r\n",
    b"Content-Type: message/rfc822\r\nSubject: whole message inside\r\n\r\nSubject: inner plain\r\n"
    b"To: undisclosed-recipients:;\r\nCc: \"Q, R\" <q@example.com>, (c) s@example.com\r\n\r\nbody\r\n",
    b"Subject: =?utf-8?q?caf=C3=A9?=\r\nFrom: \"Last, First\" <fl@example.com>\r\n"
    b"Reply-To: r@example.com\r\nSender: s@example.com\r\nIn-Reply-To: <p@x>\r\n"
    b"Content-Type: TEXT/Plain; CharSet=UTF-8; format=flowed\r\n\r\nx\r\n",
]


def serve_in_both(cls, extra=EDGE_MESSAGES):
    """This server (cls.ours) and the Dovecot peer (cls.dovecot, None when it cannot run here)
    holding the same Inbox: 24 seeded messages and `extra`, appended to the peer with their flags
    and internal dates."""
    cls.dovecot = None
    if dovecot.missing_reason() is not None:
        return
    directory = seeded_directory(cls, 24)
    db = store.Store(os.path.join(directory, "mailbox.sqlite3"))
    with db.transaction() as tx:
        for i, mime in enumerate(extra):
            db.add_message(tx, 101, db.folder_by_path(tx, 101, "INBOX")["id"], mime,
                           "", 0, 1740000000 + i)
    cls.ours = mailbox_server.MailboxServer(idle_timeout=30, directory=directory).start()
    cls.addClassCleanup(cls.ours.stop)
    cls.dovecot = dovecot.Dovecot().start()
    cls.addClassCleanup(cls.dovecot.stop)
    m = imaplib.IMAP4("127.0.0.1", cls.dovecot.imap_port, timeout=TIMEOUT)
    m.login("alice", "alicepw")
    for row in stored_rows(directory):
        status, _ = m.append("INBOX", "(%s)" % row["flags"],
                             imaplib.Time2Internaldate(row["internaldate"]), bytes(row["mime"]))
        assert status == "OK"
    m.logout()


def sessions_in_both(test):
    """Sessions of alice with the Inbox selected in this server and the Dovecot peer (the test
    is skipped when the peer cannot run here)."""
    launcher.require_peer(test, "dovecot", dovecot.missing_reason())
    sessions = []
    for port in (test.ours.imap_port, test.dovecot.imap_port):
        r = Raw(port).logged_on("alice")
        test.addCleanup(r.close)
        test.assertEqual(_status(r.cmd(b"SELECT INBOX")[1]), b"OK")
        sessions.append(r)
    return sessions


class MessageConformanceWithDovecot(unittest.TestCase):
    """MESSAGE_CONFORMANCE against this server and the Dovecot peer holding the same seeded
    messages (appended there with their flags and internal dates)."""

    @classmethod
    def setUpClass(cls):
        serve_in_both(cls)

    def test_message_exchanges_go_alike(self):
        sessions = sessions_in_both(self)
        for name, command, fold in MESSAGE_CONFORMANCE:
            with self.subTest(exchange=name):
                ours, theirs = (_fetch_lines(r, command, fold) for r in sessions)
                if ours[1] != b"OK":  # errors: the status alone
                    ours, theirs = ours[1], theirs[1]
                self.assertEqual(ours, theirs)


if __name__ == "__main__":
    unittest.main()
