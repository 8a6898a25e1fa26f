#!/usr/bin/python3
"""Captures the reply of a real Dovecot to the FETCH of a large folder, the input of
bench/fetch_reply_bench.cpp. Run once by hand (as root, Dovecot installed); the output is committed.

  tools/capture_fetch_reply.py COUNT OUT.gz

Starts a throwaway Dovecot (tests/peers/dovecot.py), appends COUNT messages cycling through the
MIME corpus (tests/corpus/mime_corpus.py) with pipelined APPENDs (LITERAL+), sends
"A000001 UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"
and writes the whole reply, up to and with its completion line, gzip-compressed.
"""
import gzip
import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "corpus"))
import mime_corpus  # noqa: E402

ITEMS = b"(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"


def read_until(sock, marker, data=b""):
    while marker not in data:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise SystemExit("connection closed")
        data += chunk
    return data


def main():
    count, out = int(sys.argv[1]), sys.argv[2]
    peer = os.path.join(HERE, "..", "tests", "peers", "dovecot.py")
    settings = dict(line.split("=", 1) for line in
                    subprocess.check_output([sys.executable, peer, "start", "--max-time", "600"],
                                            text=True).splitlines() if "=" in line)
    try:
        sock = socket.create_connection(("127.0.0.1", int(settings["imap_port"])))
        read_until(sock, b"\r\n")
        sock.sendall(b"l LOGIN alice alicepw\r\n")
        read_until(sock, b"l OK")
        corpus = [data for _, data in mime_corpus.messages()]
        batch = []
        for i in range(count):
            data = corpus[i % len(corpus)]
            batch.append(b"a%d APPEND INBOX {%d+}\r\n" % (i, len(data)) + data + b"\r\n")
        sock.sendall(b"".join(batch))
        read_until(sock, b"a%d OK" % (count - 1))
        sock.sendall(b"s EXAMINE INBOX\r\n")
        read_until(sock, b"s OK")
        sock.sendall(b"A000001 UID FETCH 1:* " + ITEMS + b"\r\n")
        # The corpus holds "A000001 OK" lines inside its header literals: the reply ends where the
        # server falls silent after such a line.
        reply = b""
        sock.settimeout(3)
        while True:
            try:
                chunk = sock.recv(1 << 20)
            except socket.timeout:
                break
            if not chunk:
                break
            reply += chunk
        if not reply.endswith(b"\r\n") or b"\r\nA000001 OK" not in reply[-200:]:
            raise SystemExit("the reply did not end with its completion")
        sock.close()
    finally:
        subprocess.call([sys.executable, peer, "stop", settings["dir"]])
    with gzip.open(out, "wb", 9) as f:
        f.write(reply)
    print("%d bytes" % len(reply))


if __name__ == "__main__":
    main()
