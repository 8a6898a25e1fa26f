#!/usr/bin/python3
"""Scripted IMAP-style test server: plays a JSON script against one client at a time.

Loopback only. The first line on stdout is the port it listens on; the last one is
"ok" or "failed <n>". Every mismatch goes to stderr; the exit status is 0 when the
whole script ran without a mismatch, 1 otherwise, 2 for a bad script or bad arguments.
Every wait is bounded (per-read idle time-out and an overall time limit).
See README.md for the script format.
"""
import argparse
import base64
import json
import re
import signal
import socket
import ssl
import struct
import sys
import time

DEFAULT_TAG = r"[A-Za-z0-9]+"
VAR_RE = re.compile(r"\$(\$)?\{(\w+)\}")


class ScriptError(Exception):
    """The script itself is malformed."""


class Mismatch(Exception):
    """The client did something the script did not expect; the connection is dropped."""


class PeerGone(Exception):
    pass


class Conn:
    def __init__(self, sock, idle, verbose, index):
        self.sock = sock
        self.idle = idle
        self.verbose = verbose
        self.index = index
        self.buf = b""
        self.vars = {}
        self.sock.settimeout(idle)

    def log(self, what, data):
        if self.verbose:
            sys.stderr.write("[conn %d] %s %r\n" % (self.index, what, data))

    def fill(self):
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise Mismatch("idle time-out (%.1f s) with %r buffered" % (self.idle, self.buf))
        except (ConnectionError, ssl.SSLError, OSError) as e:
            raise PeerGone("read failed: %s" % e)
        if not chunk:
            raise PeerGone("client closed the connection")
        self.log("recv", chunk)
        self.buf += chunk

    def read_line(self):
        while b"\r\n" not in self.buf:
            if b"\n" in self.buf:
                line, _, self.buf = self.buf.partition(b"\n")
                raise Mismatch("bare LF line ending in %r" % line)
            self.fill()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def read_exact(self, n):
        while len(self.buf) < n:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def send(self, data, drip=0.0, piece=1):
        self.log("send", data)
        try:
            if drip > 0:
                for i in range(0, len(data), piece):
                    self.sock.sendall(data[i:i + piece])
                    time.sleep(drip)
            else:
                self.sock.sendall(data)
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError) as e:
            raise PeerGone("write failed: %s" % e)

    def subst(self, text):
        def repl(m):
            if m.group(1):
                return "${" + m.group(2) + "}"
            name = m.group(2)
            if name not in self.vars:
                raise ScriptError("unknown variable ${%s}" % name)
            return self.vars[name]
        return VAR_RE.sub(repl, text)


def encode_parts(conn, body):
    """A send body: a string, or a list of strings and {literal|literal_b64|b64} objects."""
    if isinstance(body, str):
        return conn.subst(body).encode("utf-8")
    if not isinstance(body, list):
        raise ScriptError("send/line body must be a string or a list: %r" % (body,))
    out = b""
    for part in body:
        if isinstance(part, str):
            out += conn.subst(part).encode("utf-8")
        elif isinstance(part, dict) and "literal" in part:
            data = conn.subst(part["literal"]).encode("utf-8")
            out += b"{%d}\r\n" % len(data) + data
        elif isinstance(part, dict) and "literal_b64" in part:
            data = base64.b64decode(part["literal_b64"])
            out += b"{%d}\r\n" % len(data) + data
        elif isinstance(part, dict) and "b64" in part:
            out += base64.b64decode(part["b64"])
        else:
            raise ScriptError("unknown send part %r" % (part,))
    return out


def run_step(conn, step, tag_pattern, tls_ctx):
    """Returns False when the step ended the connection."""
    if not isinstance(step, dict):
        raise ScriptError("a step must be an object: %r" % (step,))
    if "cmd" in step or "cmd_re" in step or "expect" in step or "expect_re" in step:
        if "cmd" in step or "cmd_re" in step:
            tag = step.get("tag", tag_pattern)
            body = re.escape(conn.subst(step["cmd"])) if "cmd" in step else conn.subst(step["cmd_re"])
            pattern = "(?P<tag>%s) %s" % (tag, body)
        elif "expect" in step:
            pattern = re.escape(conn.subst(step["expect"]))
        else:
            pattern = conn.subst(step["expect_re"])
        try:
            line = conn.read_line().decode("utf-8", "surrogateescape")
        except PeerGone as e:
            raise Mismatch("expected a line matching %r: %s" % (pattern, e))
        m = re.fullmatch(pattern, line, re.S)
        if not m:
            raise Mismatch("expected a line matching %r, got %r" % (pattern, line))
        conn.vars.update({k: v for k, v in m.groupdict().items() if v is not None})
        return True
    if "expect_bytes" in step:
        want = conn.subst(step["expect_bytes"]).encode("utf-8")
        try:
            got = conn.read_exact(len(want))
        except PeerGone as e:
            raise Mismatch("expected bytes %r: %s" % (want, e))
        if got != want:
            raise Mismatch("expected bytes %r, got %r" % (want, got))
        return True
    if "send" in step or "line" in step or "push" in step:
        key = "send" if "send" in step else ("line" if "line" in step else "push")
        data = encode_parts(conn, step[key])
        if key != "send":
            data += b"\r\n"
        piece = int(step.get("drip_bytes", 1))
        if piece < 1:
            raise ScriptError("drip_bytes must be at least 1: %r" % (step,))
        conn.send(data, float(step.get("drip", 0)), piece)
        return True
    if "pause" in step:
        time.sleep(float(step["pause"]))
        return True
    if "close" in step:
        conn.log("close", b"")
        try:
            conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.sock.close()
        return False
    if "reset" in step:
        conn.log("reset", b"")
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.sock.close()
        return False
    if "expect_close_notify" in step:
        # the client ends TLS with its close notify before it closes: a bare close reads as an
        # EOF the protocol forbids (the server's socket keeps ragged EOFs apart)
        if not isinstance(conn.sock, ssl.SSLSocket):
            raise ScriptError("expect_close_notify on a connection without TLS")
        if conn.buf:
            raise Mismatch("expected the client's close notify, got %r" % conn.buf)
        try:
            chunk = conn.sock.recv(65536)
        except socket.timeout:
            raise Mismatch("idle time-out (%.1f s) waiting for the close notify" % conn.idle)
        except ssl.SSLError as e:
            raise Mismatch("the client closed without a close notify: %s" % e)
        except OSError as e:
            raise Mismatch("the client's connection failed before its close notify: %s" % e)
        if chunk:
            raise Mismatch("expected the client's close notify, got %r" % chunk)
        conn.log("close_notify", b"")
        return True
    if "expect_close" in step:
        try:
            while True:
                conn.fill()
                if conn.buf:
                    raise Mismatch("expected the client to close, got %r" % conn.buf)
        except PeerGone:
            return True
    if "starttls" in step:
        if tls_ctx is None:
            raise ScriptError("starttls step without --cert/--key")
        if conn.buf:
            raise Mismatch("client sent %r before the TLS handshake" % conn.buf)
        try:
            conn.sock = tls_ctx.wrap_socket(conn.sock, server_side=True, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError) as e:
            raise Mismatch("TLS handshake failed: %s" % e)
        conn.sock.settimeout(conn.idle)
        return True
    raise ScriptError("unknown step %r" % (step,))


def load_script(path):
    try:
        if path == "-":
            script = json.load(sys.stdin)
        else:
            with open(path, encoding="utf-8") as f:
                script = json.load(f)
    except (OSError, ValueError) as e:
        raise ScriptError("cannot read script %s: %s" % (path, e))
    if isinstance(script, list):
        script = {"steps": script}
    if not isinstance(script, dict):
        raise ScriptError("the script must be an object or a list of steps")
    if "connections" in script:
        conns = script["connections"]
    elif "steps" in script:
        conns = [{"steps": script["steps"]}]
    else:
        raise ScriptError("the script needs 'steps' or 'connections'")
    for c in conns:
        if not isinstance(c, dict) or not isinstance(c.get("steps"), list):
            raise ScriptError("each connection needs a 'steps' list")
    return script, conns


def main(argv=None):
    ap = argparse.ArgumentParser(description="Scripted loopback IMAP test server")
    ap.add_argument("script", help="JSON script file, or - for stdin")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0 = any free port)")
    ap.add_argument("--cert", help="PEM certificate: with --key, connections are TLS from the start")
    ap.add_argument("--key", help="PEM private key")
    ap.add_argument("--starttls-only", action="store_true",
                    help="load --cert/--key only for starttls steps, accept plain connections")
    ap.add_argument("--idle-timeout", type=float, default=None, help="seconds per wait (default: the script's idle_timeout, else 10)")
    ap.add_argument("--max-time", type=float, default=None, help="overall limit in seconds (default: the script's max_time, else 300)")
    ap.add_argument("-v", "--verbose", action="store_true", help="trace all traffic to stderr")
    args = ap.parse_args(argv)

    try:
        script, conns = load_script(args.script)
    except ScriptError as e:
        sys.stderr.write("scripted_server: %s\n" % e)
        return 2
    idle = args.idle_timeout if args.idle_timeout is not None else float(script.get("idle_timeout", 10))
    max_time = args.max_time if args.max_time is not None else float(script.get("max_time", 300))
    tag_pattern = script.get("tag", DEFAULT_TAG)

    tls_ctx = None
    if args.cert or args.key:
        if not (args.cert and args.key):
            sys.stderr.write("scripted_server: --cert and --key go together\n")
            return 2
        tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_ctx.load_cert_chain(args.cert, args.key)
        # a close without the client's close notify must read as the EOF it is (expect_close_notify)
        tls_ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    implicit_tls = tls_ctx is not None and not args.starttls_only

    def on_alarm(signum, frame):
        sys.stderr.write("scripted_server: overall time limit of %.0f s reached\n" % max_time)
        sys.stdout.write("failed time-limit\n")
        sys.stdout.flush()
        sys.exit(1)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, max_time)

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.port))
    lsock.listen(4)
    lsock.settimeout(idle)
    sys.stdout.write("%d\n" % lsock.getsockname()[1])
    sys.stdout.flush()

    failures = 0
    for index, conn_script in enumerate(conns, 1):
        try:
            raw, peer = lsock.accept()
        except socket.timeout:
            sys.stderr.write("MISMATCH conn %d: no client connected within %.1f s\n" % (index, idle))
            failures += 1
            break
        sock = raw
        if implicit_tls:
            raw.settimeout(idle)
            try:
                sock = tls_ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
            except (ssl.SSLError, OSError) as e:
                sys.stderr.write("MISMATCH conn %d: TLS handshake failed: %s\n" % (index, e))
                failures += 1
                raw.close()
                continue
        conn = Conn(sock, idle, args.verbose, index)
        open_ = True
        for n, step in enumerate(conn_script["steps"], 1):
            try:
                open_ = run_step(conn, step, conn_script.get("tag", tag_pattern), tls_ctx)
            except Mismatch as e:
                sys.stderr.write("MISMATCH conn %d step %d: %s\n" % (index, n, e))
                failures += 1
                break
            except PeerGone as e:
                sys.stderr.write("MISMATCH conn %d step %d: %s\n" % (index, n, e))
                failures += 1
                break
            except ScriptError as e:
                sys.stderr.write("scripted_server: conn %d step %d: %s\n" % (index, n, e))
                conn.sock.close()
                lsock.close()
                return 2
            if not open_:
                break
        if open_:
            try:
                conn.sock.close()
            except OSError:
                pass
    lsock.close()
    signal.setitimer(signal.ITIMER_REAL, 0)
    sys.stdout.write("ok\n" if failures == 0 else "failed %d\n" % failures)
    sys.stdout.flush()
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
