#!/usr/bin/python3
"""Self-test of flaky_proxy.py in front of a small line server of the test's own."""
import os
import socket
import socketserver
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 10


class LineServer(socketserver.ThreadingTCPServer):
    """Greets, answers "<tag> AUTHENTICATE DIGEST-MD5" with a challenge and the client's next
    line with a proof, and echoes every other line."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"* OK ready\r\n")
        authenticating = False
        for line in self.rfile:
            if authenticating:
                self.wfile.write(b"+ cnNwYXV0aD0x\r\n")
                authenticating = False
            elif b"AUTHENTICATE DIGEST-MD5" in line:
                self.wfile.write(b"+ bm9uY2U9MQ==\r\n")
                authenticating = True
            else:
                self.wfile.write(b"echo " + line)


class FlakyProxyTest(unittest.TestCase):
    def setUp(self):
        self.server = LineServer()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.proxies = []

    def tearDown(self):
        for proxy in self.proxies:
            proxy.kill()
            proxy.wait(TIMEOUT)
            proxy.stdout.close()
        self.server.shutdown()
        self.server.server_close()

    def proxy(self, *options):
        proxy = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "flaky_proxy.py"), "--target-port",
             str(self.server.server_address[1]), "--max-time", "60"] + list(options),
            stdout=subprocess.PIPE, text=True)
        self.proxies.append(proxy)
        port = int(proxy.stdout.readline())
        return proxy, port

    def connect(self, port):
        client = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        return client, client.makefile("rb")

    def test_the_first_connection_is_reset_at_the_word_and_the_next_passes(self):
        proxy, port = self.proxy("--reset-first", " CAPABILITY")
        client, reader = self.connect(port)
        self.assertEqual(reader.readline(), b"* OK ready\r\n")
        client.sendall(b"A1 NOOP\r\n")
        self.assertEqual(reader.readline(), b"echo A1 NOOP\r\n")
        client.sendall(b"A2 CAPABILITY\r\n")
        with self.assertRaises(ConnectionResetError):
            reader.readline()
        self.assertEqual(proxy.stdout.readline().strip(), "reset 1")
        client.close()
        client, reader = self.connect(port)
        self.assertEqual(reader.readline(), b"* OK ready\r\n")
        client.sendall(b"A1 CAPABILITY\r\n")
        self.assertEqual(reader.readline(), b"echo A1 CAPABILITY\r\n")
        client.close()

    def test_the_servers_proof_is_replaced_by_a_forged_completion(self):
        proxy, port = self.proxy("--forge-completion")
        client, reader = self.connect(port)
        self.assertEqual(reader.readline(), b"* OK ready\r\n")
        client.sendall(b"A7 AUTHENTICATE DIGEST-MD5\r\n")
        self.assertEqual(reader.readline(), b"+ bm9uY2U9MQ==\r\n")
        client.sendall(b"cmVzcG9uc2U=\r\n")
        self.assertEqual(reader.readline(), b"A7 OK Logged in\r\n")
        self.assertEqual(proxy.stdout.readline().strip(), "forged 1")
        client.close()

    def test_the_servers_bytes_trickle_one_at_a_time(self):
        _, port = self.proxy("--trickle-ms", "20")
        client, _ = self.connect(port)
        pieces = []
        while sum(len(piece) for piece in pieces) < len(b"* OK ready\r\n"):
            pieces.append(client.recv(100))
            self.assertNotEqual(pieces[-1], b"")
        self.assertEqual(b"".join(pieces), b"* OK ready\r\n")
        self.assertGreater(len(pieces), 6)
        client.close()


    def test_the_rate_holds_after_the_word_only(self):
        """--slow-after: the greeting and the first echo pass as they come; the echo of the line
        with the word, and everything after, come at the rate, in pieces of a twentieth of it."""
        _, port = self.proxy("--rate", "200", "--slow-after", "SLOW")
        client, reader = self.connect(port)
        self.assertEqual(reader.readline(), b"* OK ready\r\n")
        client.sendall(b"A1 NOOP\r\n")
        self.assertEqual(reader.readline(), b"echo A1 NOOP\r\n")
        reader.close()
        client.sendall(b"A2 SLOW " + b"x" * 60 + b"\r\n")
        wanted = b"echo A2 SLOW " + b"x" * 60 + b"\r\n"
        pieces = []
        while sum(len(piece) for piece in pieces) < len(wanted):
            pieces.append(client.recv(100))
            self.assertNotEqual(pieces[-1], b"")
        self.assertEqual(b"".join(pieces), wanted)
        self.assertTrue(all(len(piece) <= 10 for piece in pieces), [len(p) for p in pieces])
        client.close()


if __name__ == "__main__":
    unittest.main()
