#!/usr/bin/python3
"""A loopback TCP proxy in front of a real IMAP server that misbehaves on purpose.

It stands for a flaky network or for someone on the path: the protocol client connects to it,
it connects on to the server (Dovecot, openssl s_server) and forwards both ways, line by line
where a fault needs the lines, as the bytes come otherwise, except where a fault is asked for.

  flaky_proxy.py --target-port P [--reset-first WORD] [--forge-completion]
                 [--trickle-ms N | --rate B] [--slow-after WORD] [--max-time S]

  --reset-first WORD  the first connection is reset (RST) when the client sends a line that
                      contains WORD (" CAPABILITY", say), before the server sees it; later
                      connections are forwarded untouched
  --forge-completion  a man in the middle that knows no password: in a DIGEST-MD5 exchange it
                      keeps the server's proof (the second "+ " line) from the client and sends
                      the client a tagged OK of its own instead, then closes
  --trickle-ms N      the server's bytes reach the client one at a time, N ms apart
  --rate B            the server's bytes reach the client at B bytes a second, a twentieth of
                      that every 50 ms: a slow but steady network
  --slow-after WORD   the trickle or the rate holds only once the client sent a line that
                      contains WORD (" FETCH ", say); before, the bytes pass as they come
  --max-time S        the proxy ends by itself after S seconds (default 120)

Listens on 127.0.0.1 only. The first line of its standard output is the port it listens on;
one line per event follows ("reset 1", "forged 1"), flushed at once. Python 3 standard
library only; run it with /usr/bin/python3.
"""
import argparse
import socket
import struct
import sys
import threading
import time

_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(text, flush=True)


def reset(sock):
    """Aborts the connection with an RST (SO_LINGER 0)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def pieces(sock, stop, by_lines):
    """The bytes of `sock` as they come, or as whole CR LF lines (the last piece may lack its
    line end)."""
    pending = b""
    while not stop.is_set():
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            if pending:
                yield pending
            return
        if not by_lines:
            yield data
            continue
        pending += data
        while True:
            end = pending.find(b"\r\n")
            if end < 0:
                break
            yield pending[:end + 2]
            pending = pending[end + 2:]


class Connection:
    def __init__(self, number, client, args):
        self.number = number
        self.client = client
        self.args = args
        self.stop = threading.Event()
        self.slow = threading.Event()  # the trickle or the rate holds
        if not args.slow_after:
            self.slow.set()
        self.digest_tag = None  # the tag of a DIGEST-MD5 AUTHENTICATE in progress
        self.challenges = 0
        self.server = socket.create_connection(("127.0.0.1", args.target_port), timeout=10)
        self.server.settimeout(None)

    def run(self):
        threading.Thread(target=self.from_server, daemon=True).start()
        self.from_client()

    def end(self):
        self.stop.set()
        for sock in (self.client, self.server):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def from_client(self):
        by_lines = bool(self.args.reset_first) or self.args.forge_completion or bool(self.args.slow_after)
        for line in pieces(self.client, self.stop, by_lines):
            if self.args.slow_after and self.args.slow_after.encode() in line:
                self.slow.set()
            if (self.number == 1 and self.args.reset_first
                    and self.args.reset_first.encode() in line):
                say("reset %d" % self.number)
                self.stop.set()
                reset(self.client)
                self.server.close()
                return
            words = line.split()
            if len(words) >= 3 and words[1].upper() == b"AUTHENTICATE" \
                    and words[2].upper() == b"DIGEST-MD5":
                self.digest_tag = words[0]
                self.challenges = 0
            try:
                self.server.sendall(line)
            except OSError:
                break
        self.end()

    def send_to_client(self, data):
        if not self.slow.is_set() or (self.args.trickle_ms <= 0 and self.args.rate <= 0):
            self.client.sendall(data)
            return
        step = max(self.args.rate // 20, 1) if self.args.rate > 0 else 1
        pause = 0.05 if self.args.rate > 0 else self.args.trickle_ms / 1000.0
        for k in range(0, len(data), step):
            if self.stop.is_set():
                return
            self.client.sendall(data[k:k + step])
            time.sleep(pause)

    def from_server(self):
        try:
            for line in pieces(self.server, self.stop, self.args.forge_completion):
                if self.digest_tag is not None and line.startswith(b"+"):
                    self.challenges += 1
                    if self.args.forge_completion and self.challenges == 2:
                        say("forged %d" % self.number)
                        self.client.sendall(self.digest_tag + b" OK Logged in\r\n")
                        break
                self.send_to_client(line)
        except OSError:
            pass
        self.end()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--reset-first", default="")
    parser.add_argument("--forge-completion", action="store_true")
    parser.add_argument("--trickle-ms", type=int, default=0)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--slow-after", default="")
    parser.add_argument("--max-time", type=float, default=120.0)
    args = parser.parse_args(argv)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say(str(listener.getsockname()[1]))
    deadline = time.monotonic() + args.max_time
    number = 0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return 0
        listener.settimeout(left)
        try:
            client, _ = listener.accept()
        except socket.timeout:
            return 0
        number += 1
        try:
            connection = Connection(number, client, args)
        except OSError as error:
            sys.stderr.write("flaky_proxy: cannot reach the server: %s\n" % error)
            client.close()
            continue
        threading.Thread(target=connection.run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
