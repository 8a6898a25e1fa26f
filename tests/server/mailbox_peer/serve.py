"""The server process: the IMAP listeners (plain with STARTTLS, implicit TLS) and the control
port, each on 127.0.0.1 and on ::1 where the machine has IPv6; a thread per connection.

  python3 -m mailbox_peer.serve --dir D --imap-port P --imaps-port Q --control-port C
                                --cert CERT --key KEY --token T [--idle-timeout S]
It runs until SIGTERM or SIGINT. A port another process holds ends it at once with the error
on standard error ("Address already in use"), so that its launcher tries other ports.
"""
import argparse
import errno
import json
import os
import signal
import socket
import sqlite3
import ssl
import sys
import threading

from . import address_book, admin, domain_contacts, filters, imap, store, submit, sync_changes, wire

MAX_CONNECTIONS = 256
CONTROL_LINE = 64 * 1024
DROP_WAIT = 5.0  # seconds drop_idle waits for the connections it closes
FLOOD_LIMIT = 60.0  # the longest flood_idle


def listen(port):
    """Listening sockets on port of 127.0.0.1 and of ::1 (when there is IPv6)."""
    socks = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind((host, port))
        except OSError as e:
            s.close()
            if family == socket.AF_INET6 and e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                continue
            raise
        s.listen(64)
        s.settimeout(0.5)
        socks.append(s)
    return socks


class Process:
    def __init__(self, args):
        self.stop = threading.Event()
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        db = store.Store(os.path.join(args.dir, "mailbox.sqlite3"))
        self.server = imap.Server(db, args.token, args.cert, args.key,
                                  os.path.join(args.dir, "commands.log"), args.idle_timeout)
        self.server.filters = filters.Filters(args.dir)
        self.server.filters.install(db.db())
        # a delay rule's requests run as the control port's own
        self.server.control_request = self._control_request
        self.listeners = []
        for port, kind in ((args.imap_port, "plain"), (args.imaps_port, "tls"),
                           (args.control_port, "control")):
            for s in listen(port):
                self.listeners.append((s, kind))

    def serve(self):
        threads = [threading.Thread(target=self._accept, args=(s, kind), daemon=True)
                   for s, kind in self.listeners]
        for t in threads:
            t.start()
        while not self.stop.wait(0.2):
            pass
        for s, _ in self.listeners:
            s.close()

    def _accept(self, listener, kind):
        while not self.stop.is_set():
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            if not self.slots.acquire(blocking=False):
                sock.close()  # too many at once: refuse rather than queue without bound
                continue
            threading.Thread(target=self._connection, args=(sock, kind), daemon=True).start()

    def _connection(self, sock, kind):
        try:
            if kind == "control":
                self._control(sock)
                return
            if kind == "tls":
                # the idle time-out is for a quiet session: a handshake may take longer on a
                # loaded machine without the client having gone quiet
                sock.settimeout(max(self.server.idle_timeout, imap.HANDSHAKE_TIMEOUT))
                try:
                    sock = self.server.tls_context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError):
                    sock.close()
                    return
            imap.Session(self.server, sock, kind == "tls").run()
        finally:
            self.slots.release()

    def _control(self, sock):
        """JSON lines: one request object, one answer object."""
        conn = wire.Connection(sock, self.server.idle_timeout)
        try:
            while True:
                line = conn.read_line(CONTROL_LINE)
                try:
                    request = json.loads(line)
                    op = request.get("op") if isinstance(request, dict) else None
                except ValueError:
                    op = None
                try:
                    answer = self._control_request(op, request)
                except (ValueError, TypeError, KeyError, OverflowError, sqlite3.Error) as e:
                    answer = {"ok": False, "error": str(e)}
                conn.send(json.dumps(answer).encode() + b"\r\n")
        except (wire.Closed, wire.TooLong):
            pass
        finally:
            sock.close()


    def _control_request(self, op, request):
        if op == "ping":
            return {"ok": True, "token": self.server.token}
        if op == "fault":
            self.server.faults.add(request)
            return {"ok": True}
        if op == "clear_faults":
            self.server.faults.clear()
            return {"ok": True}
        if op == "drop_idle":
            user = request["user"]
            if not isinstance(user, str):
                raise ValueError("user must be a name")
            return {"ok": True, "dropped": self.server.drop_idle(user, DROP_WAIT)}
        if op == "flood_idle":
            user = request["user"]
            if not isinstance(user, str):
                raise ValueError("user must be a name")
            owner, fid = int(request["owner"]), int(request["folder"])
            seconds = min(max(float(request.get("seconds", 10)), 0.0), FLOOD_LIMIT)
            block = b"* FLD (%d %d %d 0)\r\n* EXISTS 1\r\n* UNSEEN 0\r\n" % (owner, fid, owner)
            return {"ok": True, "flooded": self.server.flood_idle(user, block, seconds)}
        if op == "set_version":
            version = str(request["version"])
            if any(c in version for c in "\r\n\0"):
                raise ValueError("the version is one line")
            with self.server.store.transaction() as db:
                db.execute("INSERT OR REPLACE INTO meta VALUES ('version', ?)", (version,))
            return {"ok": True}
        if op == "set_user_id":
            with self.server.store.transaction() as db:
                self.server.store.set_user_id(db, str(request["user"]), int(request["id"]))
            return {"ok": True}
        if op == "set_user":
            with self.server.store.transaction() as db:
                self.server.store.set_user(db, request)
                domain_contacts.refill(self.server.store, db)
            return {"ok": True}
        answer = admin.request(self.server, op, request) if isinstance(op, str) else None
        if answer is not None:
            return answer
        if op in submit.CONTROL_OPS:
            return submit.CONTROL_OPS[op](self.server, request)
        if op in filters.CONTROL_OPS:
            return filters.CONTROL_OPS[op](self.server, request)
        if op in sync_changes.CONTROL_OPS:
            return sync_changes.CONTROL_OPS[op](self.server, request)
        if op in address_book.CONTROL_OPS:
            return address_book.CONTROL_OPS[op](self.server, request)
        return {"ok": False, "error": "unknown or malformed request"}


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    for name in ("imap", "imaps", "control"):
        ap.add_argument("--%s-port" % name, type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--idle-timeout", type=float, default=300.0)
    args = ap.parse_args(argv)
    # Search keys compile and evaluate a frame a level (search.compile_keys): a search folder's
    # criteria a thousand levels deep, which clients' tests of hostile trees set, are held and
    # searched rather than failing as a fault of this server.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 4096))
    process = Process(args)

    def on_signal(signum, frame):
        process.stop.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    process.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
