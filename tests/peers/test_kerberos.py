"""Self-test of the Kerberos test peer: make the realm, get tickets with MIT's own tools, stop."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kerberos  # noqa: E402

TIMEOUT = 30
KLIST = "/usr/bin/klist"
KVNO = "/usr/bin/kvno"


def require_peer(case):
    reason = kerberos.missing_reason()
    if reason is None:
        return
    if os.environ.get("CI") == "true":
        case.fail("kerberos test peer unavailable under CI: " + reason)
    case.skipTest("kerberos test peer unavailable: " + reason)


def closed(port):
    return not kerberos.port_listening(port)


class KerberosPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = None
        if kerberos.missing_reason() is None:
            cls.peer = kerberos.Kerberos(["imap/mail.test.local"]).start()

    @classmethod
    def tearDownClass(cls):
        if cls.peer is not None:
            cls.peer.stop()

    def setUp(self):
        require_peer(self)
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


class KerberosCommandLineTest(unittest.TestCase):
    def setUp(self):
        require_peer(self)

    def test_start_with_ticket_and_stop(self):
        script = os.path.join(HERE, "kerberos.py")
        r = subprocess.run([sys.executable, script, "start", "--kinit", "--max-time", "120"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[-1], "ready")
        settings = dict(line.split("=", 1) for line in lines[:-1])
        stopped = False
        try:
            env = dict(os.environ, KRB5_CONFIG=settings["krb5_config"],
                       KRB5CCNAME=settings["ccache"])
            r = subprocess.run([KLIST], env=env, capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("krbtgt/TEST.LOCAL@TEST.LOCAL", r.stdout)
            r = subprocess.run([sys.executable, script, "stop", settings["dir"]],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            stopped = True
            self.assertFalse(os.path.exists(settings["dir"]))
            self.assertFalse(kerberos.alive(int(settings["pid"])))
            self.assertTrue(closed(int(settings["kdc_port"])))
        finally:
            if not stopped:
                subprocess.run([sys.executable, script, "stop", settings["dir"]], timeout=60)


if __name__ == "__main__":
    unittest.main()
