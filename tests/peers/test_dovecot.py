"""Self-test of the Dovecot test peer: start it, log in with imaplib (plain and TLS), stop it."""
import imaplib
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dovecot  # noqa: E402
import launcher  # noqa: E402
from launcher import alive, closed  # noqa: E402

TIMEOUT = 10
SCRIPT = os.path.join(HERE, "dovecot.py")


def require_peer(case):
    launcher.require_peer(case, "dovecot", dovecot.missing_reason())


class DovecotPeerTest(launcher.SharedPeer, unittest.TestCase):
    NAME = "dovecot"
    missing_reason = staticmethod(dovecot.missing_reason)
    new_peer = staticmethod(dovecot.Dovecot)

    def tls_context(self):
        return ssl.create_default_context(cafile=self.peer.cert)

    def test_plain_login_append_and_fetch(self):
        imap = imaplib.IMAP4("127.0.0.1", self.peer.imap_port, timeout=TIMEOUT)
        try:
            self.assertIn("AUTH=CRAM-MD5", imap.capabilities)
            self.assertIn("AUTH=DIGEST-MD5", imap.capabilities)
            typ, _ = imap.login("alice", "alicepw")
            self.assertEqual(typ, "OK")
            msg = b"From: a@example.com\r\nSubject: peer check\r\n\r\nhello\r\n"
            typ, _ = imap.append("INBOX", r"(\Seen)", imaplib.Time2Internaldate(time.time()), msg)
            self.assertEqual(typ, "OK")
            typ, data = imap.select("INBOX")
            self.assertEqual(typ, "OK")
            typ, data = imap.uid("SEARCH", None, 'SUBJECT "peer check"')
            self.assertEqual(typ, "OK")
            uids = data[0].split()
            self.assertEqual(len(uids), 1)
            typ, data = imap.uid("FETCH", uids[0], "(BODY.PEEK[])")
            self.assertEqual(typ, "OK")
            self.assertEqual(data[0][1], msg)
        finally:
            imap.logout()

    def test_wrong_password_is_refused(self):
        imap = imaplib.IMAP4("127.0.0.1", self.peer.imap_port, timeout=TIMEOUT)
        try:
            with self.assertRaisesRegex(imaplib.IMAP4.error, "AUTHENTICATIONFAILED"):
                imap.login("alice", "wrong")
        finally:
            imap.logout()

    def test_cram_md5_after_starttls(self):
        imap = imaplib.IMAP4("127.0.0.1", self.peer.imap_port, timeout=TIMEOUT)
        try:
            imap.starttls(ssl_context=self.tls_context())
            typ, _ = imap.login_cram_md5("bob", "bob secret")
            self.assertEqual(typ, "OK")
        finally:
            imap.logout()

    def test_passwords_beyond_ascii_are_stored_in_their_encodings(self):
        # CRAM-MD5 keys its digest with the password's bytes: it proves what the passwd-file holds.
        for user, encoding in (("carol", "cp1252"), ("dmitri", "utf-8"), ("erik", "utf-8")):
            with self.subTest(user=user):
                imap = imaplib.IMAP4("127.0.0.1", self.peer.imap_port, timeout=TIMEOUT)
                try:
                    typ, _ = imap.login_cram_md5(user, dovecot.USERS[user].encode(encoding))
                    self.assertEqual(typ, "OK")
                finally:
                    imap.logout()

    def test_implicit_tls_verifies_the_made_certificate(self):
        imap = imaplib.IMAP4_SSL("127.0.0.1", self.peer.imaps_port, ssl_context=self.tls_context(),
                                 timeout=TIMEOUT)
        try:
            typ, _ = imap.login("bob", "bob secret")
            self.assertEqual(typ, "OK")
            typ, data = imap.list()
            self.assertEqual(typ, "OK")
            self.assertTrue(any(b"\\Sent" in line for line in data))
        finally:
            imap.logout()

    def test_tls_without_the_certificate_is_rejected(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            imaplib.IMAP4_SSL("127.0.0.1", self.peer.imaps_port,
                              ssl_context=ssl.create_default_context(),
                              timeout=TIMEOUT)


class FakeGreeter:
    """A listener that greets like an IMAP server, holding a port Dovecot is told to use."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.sendall(b"* OK [CAPABILITY IMAP4rev1] Dovecot ready.\r\n")

    def close(self):
        self.done.set()
        self.thread.join(5)
        self.sock.close()


class DovecotPortRaceTest(unittest.TestCase):
    """The ports are probed free and bound by Dovecot later; someone may take one in between."""

    def setUp(self):
        require_peer(self)

    def test_port_taken_after_the_probe_is_retried_with_fresh_ports(self):
        greeter = FakeGreeter()
        self.addCleanup(greeter.close)
        probes = []
        real_free_ports = dovecot.free_ports

        def first_one_taken(n):
            ports = real_free_ports(n)
            if not probes:
                ports[0] = greeter.port
            probes.append(ports)
            return ports

        dovecot.free_ports = first_one_taken
        self.addCleanup(setattr, dovecot, "free_ports", real_free_ports)
        peer = dovecot.Dovecot().start()
        self.addCleanup(peer.stop)
        # the fake greeting on the taken port was not taken for the instance's own
        self.assertEqual(peer.attempts, 2)
        self.assertNotEqual(peer.imap_port, greeter.port)
        imap = imaplib.IMAP4("127.0.0.1", peer.imap_port, timeout=TIMEOUT)
        try:
            self.assertIn(peer.greeting.encode(), imap.welcome)
            self.assertEqual(imap.login("alice", "alicepw")[0], "OK")
        finally:
            imap.logout()


class ProbedPortsTest(unittest.TestCase):
    """The probed ports lie outside the ephemeral range, where no bind to port 0 lands: a poll of
    a peer's port after its stop never reaches a scripted server that took the port meanwhile."""

    def test_probed_ports_are_free_and_outside_the_ephemeral_range(self):
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
        for udp in (False, True):
            ports = launcher.free_ports(3, udp=udp)
            self.assertEqual(len(set(ports)), 3)
            for port in ports:
                self.assertFalse(low <= port <= high, (port, low, high))
                kinds = (socket.SOCK_STREAM, socket.SOCK_DGRAM) if udp else (socket.SOCK_STREAM,)
                for kind in kinds:
                    with socket.socket(socket.AF_INET, kind) as s:
                        s.bind(("127.0.0.1", port))


class DovecotCommandLineTest(unittest.TestCase):
    def setUp(self):
        require_peer(self)

    def test_start_and_stop_commands(self):
        settings = launcher.start_command(self, SCRIPT, "--max-time", "120")
        ctx = ssl.create_default_context(cafile=settings["cert"])
        imap = imaplib.IMAP4_SSL("127.0.0.1", int(settings["imaps_port"]), ssl_context=ctx,
                                 timeout=TIMEOUT)
        self.assertEqual(imap.login("alice", "alicepw")[0], "OK")
        imap.logout()
        launcher.check_stop_command(self, SCRIPT, settings, ["imap_port", "imaps_port"])

    def test_dovecot_stops_when_its_supervisor_is_killed(self):
        run = subprocess.Popen([sys.executable, SCRIPT, "run", "--max-time", "120"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        settings = {}
        try:
            for line in run.stdout:
                if line.strip() == "ready":
                    break
                key, _, value = line.strip().partition("=")
                settings[key] = value
            self.assertIn("imap_port", settings, run.stderr.read() if run.poll() is not None else "")
            self.assertTrue(os.path.exists(os.path.join(settings["dir"], "run", "master.pid")))
            with open(os.path.join(settings["dir"], "run", "master.pid")) as f:
                master = int(f.read())
            run.kill()  # no chance to stop Dovecot itself
            run.wait(10)
            deadline = time.monotonic() + 30
            while alive(master) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(alive(master))
            while not closed(int(settings["imap_port"])) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(closed(int(settings["imap_port"])))
        finally:
            if run.poll() is None:
                run.kill()
                run.wait(10)
            run.stdout.close()
            run.stderr.close()
            if settings.get("dir"):
                shutil.rmtree(settings["dir"], ignore_errors=True)

    def test_unavailable_machine_exits_with_its_own_status(self):
        # as a user other than root, the peer cannot run: status 3 and the reason
        if os.geteuid() != 0:
            self.skipTest("needs root to run the launcher as another user")
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            sys.executable, SCRIPT, "run"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, launcher.EXIT_UNAVAILABLE, r.stderr)
        self.assertIn("unavailable: the dovecot test peer must run as root", r.stderr)
        self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
