"""Self-tests of the scripted test server, driven with plain Python sockets."""
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "scripted_server.py")


def make_cert(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return cert, key


class Server:
    """Runs the server on a script; gives the port and, after finish(), rc/stdout/stderr."""

    def __init__(self, script, *extra):
        self.tmp = tempfile.TemporaryDirectory()
        path = os.path.join(self.tmp.name, "script.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen([sys.executable, SERVER, path, "--idle-timeout", "3",
                                      "--max-time", "20", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        return s

    def kill(self):
        """Cleanup for a test that failed before finish(): never leave the server behind."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.tmp.cleanup()

    def finish(self):
        try:
            out, err = self.proc.communicate(timeout=25)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("server did not stop by itself")
        return self.proc.returncode, out, err


def recv_until(sock, marker, limit=5.0):
    data = b""
    deadline = time.monotonic() + limit
    while marker not in data:
        if time.monotonic() > deadline:
            raise AssertionError("no %r in %r" % (marker, data))
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def recv_all(sock, limit=5.0):
    """Reads to EOF; a reset counts as EOF here."""
    data = b""
    sock.settimeout(limit)
    while True:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


LOGIN_SCRIPT = {
    "tag": r"A\d{6}",
    "steps": [
        {"line": "* OK test server ready"},
        {"cmd": "LOGIN alice secret"},
        {"line": "${tag} OK LOGIN done"},
        {"cmd_re": r"FETCH (?P<set>\d+) BODY\[\]"},
        {"line": ["* ${set} FETCH (BODY[] ", {"literal": "Subject: hi\r\n\r\nbody\r\n"}, ")"]},
        {"line": "${tag} OK FETCH done"},
    ],
}


class ServerCase(unittest.TestCase):
    def server(self, script, *extra):
        srv = Server(script, *extra)
        self.addCleanup(srv.kill)
        return srv


class ScriptedServerTest(ServerCase):
    def test_tag_is_captured_and_literal_is_counted(self):
        srv = self.server(LOGIN_SCRIPT)
        with srv.connect() as s:
            self.assertEqual(recv_until(s, b"\r\n"), b"* OK test server ready\r\n")
            s.sendall(b"A000001 LOGIN alice secret\r\n")
            self.assertEqual(recv_until(s, b"\r\n"), b"A000001 OK LOGIN done\r\n")
            s.sendall(b"A000002 FETCH 7 BODY[]\r\n")
            data = recv_until(s, b"A000002 OK FETCH done\r\n")
            body = b"Subject: hi\r\n\r\nbody\r\n"
            self.assertEqual(data, b"* 7 FETCH (BODY[] {%d}\r\n" % len(body) + body
                             + b")\r\nA000002 OK FETCH done\r\n")
        rc, out, err = srv.finish()
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.strip(), "ok")

    def test_wrong_command_is_reported(self):
        srv = self.server(LOGIN_SCRIPT)
        with srv.connect() as s:
            recv_until(s, b"\r\n")
            s.sendall(b"A000001 LOGIN alice wrong\r\n")
            # the server drops the connection after a mismatch
            self.assertEqual(recv_all(s), b"")
        rc, out, err = srv.finish()
        self.assertEqual(rc, 1)
        self.assertIn("MISMATCH conn 1 step 2", err)
        self.assertIn("LOGIN alice wrong", err)
        self.assertEqual(out.splitlines()[-1], "failed 1")

    def test_tag_pattern_is_enforced(self):
        srv = self.server(LOGIN_SCRIPT)
        with srv.connect() as s:
            recv_until(s, b"\r\n")
            s.sendall(b"a1 LOGIN alice secret\r\n")
            recv_all(s)
        rc, _, err = srv.finish()
        self.assertEqual(rc, 1)
        self.assertIn("'a1 LOGIN alice secret'", err)

    def test_client_closing_early_is_a_mismatch(self):
        srv = self.server(LOGIN_SCRIPT)
        with srv.connect() as s:
            recv_until(s, b"\r\n")
        rc, _, err = srv.finish()
        self.assertEqual(rc, 1)
        self.assertIn("client closed the connection", err)

    def test_idle_timeout_stops_the_server(self):
        srv = self.server({"steps": [{"cmd": "NOOP"}]}, "--idle-timeout", "0.5")
        start = time.monotonic()
        with srv.connect():
            rc, _, err = srv.finish()
        self.assertEqual(rc, 1)
        self.assertIn("idle time-out", err)
        self.assertLess(time.monotonic() - start, 10)

    def test_no_client_is_a_bounded_failure(self):
        srv = self.server({"steps": [{"line": "* OK"}]}, "--idle-timeout", "0.3")
        rc, _, err = srv.finish()
        self.assertEqual(rc, 1)
        self.assertIn("no client connected", err)

    def test_push_pause_and_extra_bytes_after_completion(self):
        srv = self.server({"steps": [
            {"cmd": "IDLE"},
            {"line": "+ idling"},
            {"pause": 0.2},
            {"push": "* 3 EXISTS"},
            {"expect": "DONE"},
            {"send": "${tag} OK IDLE done\r\n* 4 EXISTS\r\n"},
            {"expect_close": True},
        ]})
        with srv.connect() as s:
            s.sendall(b"x1 IDLE\r\n")
            self.assertEqual(recv_until(s, b"\r\n"), b"+ idling\r\n")
            t0 = time.monotonic()
            self.assertEqual(recv_until(s, b"\r\n"), b"* 3 EXISTS\r\n")
            self.assertGreaterEqual(time.monotonic() - t0, 0.15)
            s.sendall(b"DONE\r\n")
            self.assertEqual(recv_until(s, b"* 4 EXISTS\r\n"), b"x1 OK IDLE done\r\n* 4 EXISTS\r\n")
        rc, out, err = srv.finish()
        self.assertEqual(rc, 0, err)

    def test_client_literal_is_read_as_bytes(self):
        srv = self.server({"steps": [
            {"cmd": "APPEND INBOX {5}"},
            {"line": "+ go"},
            {"expect_bytes": "hello"},
            {"expect": ""},
            {"line": "${tag} OK APPEND done"},
        ]})
        with srv.connect() as s:
            s.sendall(b"t APPEND INBOX {5}\r\n")
            self.assertEqual(recv_until(s, b"\r\n"), b"+ go\r\n")
            s.sendall(b"hello\r\n")
            self.assertEqual(recv_until(s, b"\r\n"), b"t OK APPEND done\r\n")
        rc, _, err = srv.finish()
        self.assertEqual(rc, 0, err)

    def test_close_mid_reply(self):
        srv = self.server({"steps": [
            {"send": "* 1 FETCH (BODY[] {100}\r\npartial"},
            {"close": True},
        ]})
        with srv.connect() as s:
            self.assertEqual(recv_all(s), b"* 1 FETCH (BODY[] {100}\r\npartial")
        rc, _, err = srv.finish()
        self.assertEqual(rc, 0, err)

    def test_reset(self):
        srv = self.server({"steps": [{"line": "* OK"}, {"pause": 0.2}, {"reset": True}]})
        with srv.connect() as s:
            s.settimeout(5)
            self.assertEqual(recv_until(s, b"\r\n"), b"* OK\r\n")
            with self.assertRaises(ConnectionResetError):
                while s.recv(4096):
                    pass
        rc, _, err = srv.finish()
        self.assertEqual(rc, 0, err)

    def test_slow_drip(self):
        srv = self.server({"steps": [{"line": "* OK drip", "drip": 0.02}]})
        with srv.connect() as s:
            s.settimeout(5)
            first = s.recv(4096)
            self.assertEqual(len(first), 1)  # one byte at a time
            t0 = time.monotonic()
            rest = recv_until(s, b"\r\n")
            self.assertEqual(first + rest, b"* OK drip\r\n")
            self.assertGreaterEqual(time.monotonic() - t0, 0.1)
        rc, _, err = srv.finish()
        self.assertEqual(rc, 0, err)

    def test_drip_in_pieces(self):
        srv = self.server({"steps": [{"line": "* OK " + "x" * 40, "drip": 0.01, "drip_bytes": 10}]})
        with srv.connect() as s:
            s.settimeout(5)
            first = s.recv(4096)
            self.assertEqual(len(first), 10)
            rest = recv_until(s, b"\r\n")
            self.assertEqual(first + rest, b"* OK " + b"x" * 40 + b"\r\n")
        rc, _, err = srv.finish()
        self.assertEqual(rc, 0, err)

    def test_several_connections_in_order(self):
        srv = self.server({"connections": [
            {"steps": [{"line": "* OK one"}, {"close": True}]},
            {"steps": [{"line": "* OK two"}, {"cmd": "LOGOUT"}, {"line": "${tag} OK bye"}]},
        ]})
        with srv.connect() as s:
            self.assertEqual(recv_all(s), b"* OK one\r\n")
        with srv.connect() as s:
            self.assertEqual(recv_until(s, b"\r\n"), b"* OK two\r\n")
            s.sendall(b"Z9 LOGOUT\r\n")
            self.assertEqual(recv_until(s, b"\r\n"), b"Z9 OK bye\r\n")
        rc, _, err = srv.finish()
        self.assertEqual(rc, 0, err)

    def test_bad_script_exits_2(self):
        tmp = tempfile.TemporaryDirectory()
        path = os.path.join(tmp.name, "bad.json")
        with open(path, "w") as f:
            f.write("{not json")
        r = subprocess.run([sys.executable, SERVER, path], capture_output=True, text=True, timeout=10)
        tmp.cleanup()
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot read script", r.stderr)


class ScriptedServerTlsTest(ServerCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_cert(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def client_context(self):
        ctx = ssl.create_default_context(cafile=self.cert)
        return ctx

    def test_implicit_tls(self):
        srv = self.server(LOGIN_SCRIPT, "--cert", self.cert, "--key", self.key)
        raw = srv.connect()
        with self.client_context().wrap_socket(raw, server_hostname="localhost") as s:
            self.assertEqual(recv_until(s, b"\r\n"), b"* OK test server ready\r\n")
            s.sendall(b"A123456 LOGIN alice secret\r\n")
            self.assertEqual(recv_until(s, b"\r\n"), b"A123456 OK LOGIN done\r\n")
            s.sendall(b"A123457 FETCH 1 BODY[]\r\n")
            self.assertTrue(recv_until(s, b"A123457 OK FETCH done\r\n").startswith(b"* 1 FETCH (BODY[] {"))
        rc, _, err = srv.finish()
        self.assertEqual(rc, 0, err)

    def test_starttls(self):
        srv = self.server({"steps": [
            {"line": "* OK"},
            {"cmd": "STARTTLS"},
            {"line": "${tag} OK begin TLS"},
            {"starttls": True},
            {"cmd": "NOOP"},
            {"line": "${tag} OK secure"},
        ]}, "--cert", self.cert, "--key", self.key, "--starttls-only")
        raw = srv.connect()
        self.assertEqual(recv_until(raw, b"\r\n"), b"* OK\r\n")
        raw.sendall(b"s1 STARTTLS\r\n")
        self.assertEqual(recv_until(raw, b"\r\n"), b"s1 OK begin TLS\r\n")
        with self.client_context().wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"s2 NOOP\r\n")
            self.assertEqual(recv_until(s, b"\r\n"), b"s2 OK secure\r\n")
        rc, _, err = srv.finish()
        self.assertEqual(rc, 0, err)

    def test_close_notify_is_told_from_a_bare_close(self):
        script = {"steps": [{"line": "* OK"}, {"expect_close_notify": True}]}
        srv = self.server(script, "--cert", self.cert, "--key", self.key)
        raw = srv.connect()
        s = self.client_context().wrap_socket(raw, server_hostname="localhost")
        self.assertEqual(recv_until(s, b"\r\n"), b"* OK\r\n")
        s.unwrap().close()  # the close notify, then the close
        rc, _, err = srv.finish()
        self.assertEqual(rc, 0, err)

        srv = self.server(script, "--cert", self.cert, "--key", self.key)
        raw = srv.connect()
        s = self.client_context().wrap_socket(raw, server_hostname="localhost")
        self.assertEqual(recv_until(s, b"\r\n"), b"* OK\r\n")
        s.close()  # the socket closed without a close notify
        rc, _, err = srv.finish()
        self.assertEqual(rc, 1)
        self.assertIn("without a close notify", err)

    def test_plain_client_on_tls_port_is_reported(self):
        srv = self.server(LOGIN_SCRIPT, "--cert", self.cert, "--key", self.key)
        with srv.connect() as s:
            s.sendall(b"A000001 LOGIN alice secret\r\n")
            recv_all(s)
        rc, _, err = srv.finish()
        self.assertEqual(rc, 1)
        self.assertIn("TLS handshake failed", err)


if __name__ == "__main__":
    unittest.main()
