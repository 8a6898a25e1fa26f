"""Self-test of the Kerberos test peer: make the realm, get tickets with MIT's own tools, stop."""
import os
import socket
import subprocess
import sys
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kerberos  # noqa: E402
import launcher  # noqa: E402

TIMEOUT = 30
KLIST = "/usr/bin/klist"
KVNO = "/usr/bin/kvno"
SCRIPT = os.path.join(HERE, "kerberos.py")


def require_peer(case):
    launcher.require_peer(case, "kerberos", kerberos.missing_reason())


class KerberosPeerTest(launcher.SharedPeer, unittest.TestCase):
    NAME = "kerberos"
    missing_reason = staticmethod(kerberos.missing_reason)

    @staticmethod
    def new_peer():
        return kerberos.Kerberos(["imap/mail.test.local"])

    def setUp(self):
        super().setUp()
        # each test starts without a ticket
        try:
            os.unlink(self.peer.path("ccache"))
        except FileNotFoundError:
            pass

    def run_tool(self, args, stdin=""):
        return subprocess.run(args, input=stdin, env=self.peer.env(), capture_output=True,
                              text=True, timeout=TIMEOUT)

    def test_password_gives_a_ticket_for_the_realm(self):
        r = self.run_tool([kerberos.KINIT, self.peer.client], stdin=kerberos.PASSWORD + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_tool([KLIST])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("krbtgt/TEST.LOCAL@TEST.LOCAL", r.stdout)
        self.assertIn("Default principal: alice@TEST.LOCAL", r.stdout)

    def test_wrong_password_is_refused(self):
        r = self.run_tool([kerberos.KINIT, self.peer.client], stdin="wrong\n")
        self.assertNotEqual(r.returncode, 0)
        # refused by the KDC, not unanswered
        self.assertNotIn("Cannot contact any KDC", r.stderr)
        self.assertRegex(r.stderr, "Password incorrect|Preauthentication failed")
        self.assertNotEqual(self.run_tool([KLIST]).returncode, 0)

    def test_keytab_ticket_reaches_every_service(self):
        self.peer.kinit()
        for service in ("imap/localhost", "imap/mail.test.local"):
            r = self.run_tool([KVNO, "%s@%s" % (service, kerberos.REALM)])
            self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_tool([KLIST, "-k", self.peer.path("service.keytab")])
        self.assertIn("imap/localhost@TEST.LOCAL", r.stdout)
        self.assertIn("imap/mail.test.local@TEST.LOCAL", r.stdout)

    def test_unknown_service_is_refused(self):
        self.peer.kinit()
        r = self.run_tool([KVNO, "imap/nowhere@" + kerberos.REALM])
        self.assertNotEqual(r.returncode, 0)

    def test_kdc_listens_on_loopback_only(self):
        with open(self.peer.kdc_profile) as f:
            conf = f.read()
        self.assertIn("kdc_listen = 127.0.0.1:%d" % self.peer.port, conf)
        self.assertIn("kdc_tcp_listen = 127.0.0.1:%d" % self.peer.port, conf)


class KerberosPortTakenTest(unittest.TestCase):
    """Another process listening on the probed port is not taken for the KDC: the realm moves
    to another port, and its KDC answers there."""

    def setUp(self):
        require_peer(self)

    def test_listener_on_the_probed_port_is_not_the_kdc(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        ports = iter([taken])
        probe = kerberos.free_port
        with mock.patch.object(kerberos, "free_port", lambda: next(ports, None) or probe()):
            peer = kerberos.Kerberos().start()
        self.addCleanup(peer.stop)
        self.assertNotEqual(peer.port, taken)
        self.assertEqual(peer.attempts, 2)
        peer.kinit()


class KerberosCommandLineTest(unittest.TestCase):
    def setUp(self):
        require_peer(self)

    def test_start_with_ticket_and_stop(self):
        settings = launcher.start_command(self, SCRIPT, "--kinit", "--max-time", "120")
        env = dict(os.environ, KRB5_CONFIG=settings["krb5_config"], KRB5CCNAME=settings["ccache"])
        r = subprocess.run([KLIST], env=env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("krbtgt/TEST.LOCAL@TEST.LOCAL", r.stdout)
        launcher.check_stop_command(self, SCRIPT, settings, ["kdc_port"])


if __name__ == "__main__":
    unittest.main()
