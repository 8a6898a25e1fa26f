"""One client connection: the IMAP session and its commands."""
import bisect
import json
import os
import re
import sqlite3
import ssl
import threading
import time
import traceback

from . import faults, fetch, sasl, search, store, wire
from .wire import Atom, Bad, String, astring, quote

SYSTEM_FLAGS = b"\\Answered \\Flagged \\Deleted \\Seen \\Draft"
# The session start's identifier items, as requested, and the reply line each gets.
_START_ITEMS = {
    b"USERID": b"USERID", b"CONTAINERID": b"CONTAINERID", b"SHAREDOWNERID": b"SHAREDOWNERID",
    b"SHAREDCONTAIENRID": b"SHAREDCONTAINERID", b"SHAREDCONTAINERID": b"SHAREDCONTAINERID",
    b"PUBLICOWNERID": b"PUBLICOWNERID", b"PUBLICCONTAINERID": b"PUBLICCONTAINERID",
    b"NAMESIGNATUREID": b"NAMESIGNATUREID", b"DOMAINCONTACTSID": b"DOMAINCONTACTSID",
    b"PUBLICCONTACTSID": b"PUBLICCONTACTSID",
}
_CLIENT_VERSION = re.compile(rb"[0-9]{1,10}\.[0-9]{1,10}\.[0-9]{1,10}\Z")
_NUMBER = re.compile(rb"[0-9]{1,10}\Z")


class Reply:
    """What a command answers: untagged lines and its completion."""

    def __init__(self):
        self.lines = []
        self.status = b"OK"
        self.text = b"completed"

    def untagged(self, line):
        self.lines.append(b"* " + line + b"\r\n")

    def done(self, status, text):
        self.status = status
        self.text = text
        return self


class Logout(Exception):
    pass


class Server:
    """What every session of the process shares."""

    def __init__(self, store_, token, cert, key, log, idle_timeout):
        self.store = store_
        self.faults = faults.Faults()
        self.control_request = None  # (op, request) -> answer: set by the process that serves
        self.filters = None          # the account scripts' filtering (filters.Filters), likewise
        self.watchers = set()
        self.token = token
        self.cert = cert
        self.key = key
        self.idle_timeout = idle_timeout
        self.log_lock = threading.Lock()
        self.log_file = open(log, "a", buffering=1)
        self.next_connection = 0
        self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls_context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.tls_context.load_cert_chain(cert, key)

    def watch(self, watcher, on):
        with self.log_lock:
            if on:
                self.watchers.add(watcher)
            else:
                self.watchers.discard(watcher)

    def flood_idle(self, user, block, seconds):
        """Makes every idling connection of `user` send `block` over and over for `seconds`, or
        until its client ends the mode or closes: the number of connections flooded."""
        with self.log_lock:
            chosen = [w for w in self.watchers if w.user == user]
        for w in chosen:
            w.start_flood(block, seconds)
        return len(chosen)

    def drop_idle(self, user, wait):
        """Closes every idling connection of `user` (the user's other connections go on): the
        number closed, each gone within `wait` seconds (a connection slower to go still counts)."""
        with self.log_lock:
            cut = [w for w in self.watchers if w.user == user]
        for w in cut:
            w.cut.set()
        deadline = time.monotonic() + wait
        for w in cut:
            w.gone.wait(max(deadline - time.monotonic(), 0.0))
        return len(cut)

    def notify(self, events):
        """Hands committed changes to the idle connections watching the folders concerned:
        events are (owner, folder id, line)."""
        with self.log_lock:
            watchers = list(self.watchers)
        for owner, folder, line in events:
            for w in watchers:
                w.push(owner, folder, line)

    def connection_id(self):
        with self.log_lock:
            self.next_connection += 1
            return self.next_connection

    def log(self, **record):
        with self.log_lock:
            self.log_file.write(json.dumps(record, sort_keys=True) + "\n")


class Watcher:
    """The folders one idle connection watches, and the lines waiting for it."""

    def __init__(self, user):
        self.lock = threading.Lock()
        self.folders = set()
        self.pending = []
        self.user = user
        self.cut = threading.Event()   # the control port closes the connection
        self.gone = threading.Event()  # its socket is closed
        self.flood = None              # (block, monotonic deadline) while flooding

    def start_flood(self, block, seconds):
        with self.lock:
            self.flood = (block, time.monotonic() + seconds)

    def flood_block(self):
        """The block to send now while a flood lasts, else None; (None, True) once it ran out."""
        with self.lock:
            if self.flood is None:
                return None, False
            block, deadline = self.flood
            if time.monotonic() >= deadline:
                self.flood = None
                return None, True
            return block, False

    def flooding(self):
        with self.lock:
            return self.flood is not None

    def change(self, add, owner, folder):
        with self.lock:
            (self.folders.add if add else self.folders.discard)((owner, folder))

    def push(self, owner, folder, line):
        with self.lock:
            if (owner, folder) in self.folders:
                self.pending.append(line)

    def take(self):
        with self.lock:
            lines, self.pending = self.pending, []
        return lines


_WATCH_LINE = re.compile(rb"([+-]) ([0-9]{1,10}) ([0-9]{1,10})\Z")
IDLE_POLL = 0.1
HANDSHAKE_TIMEOUT = 30.0  # seconds a TLS handshake may take, whatever the idle time-out
FLOOD_REPEAT = 64  # copies of the flood's block per write


class Session:
    def __init__(self, server, sock, tls):
        self.server = server
        self.store = server.store
        self.id = server.connection_id()
        self.conn = wire.Connection(sock, server.idle_timeout)
        self.tls = tls
        self.user = None          # the users row once logged on
        self.selected = None      # (owner, folder id, assoc, read-only)
        self.last_parsed = None   # (db, message key, database version, its MIME tree): see _parsed
        self.user_agent = None
        self.client_version = None
        self.events = []          # (owner, folder, line) of the command's changes, for watchers
        self.conn.on_first_line = self._arm_request_drop
        self.conn.before_continuation = self._check_announcement

    # The loop

    def run(self):
        try:
            self._greet()
            while True:
                try:
                    cmd = wire.read_command(self.conn)
                except wire.LiteralRefused as e:
                    tag = e.first_line.split(b" ", 1)[0]
                    self._complete(tag if _valid_tag(tag) else b"*", e.status, str(e).encode())
                    continue
                self._one(cmd)
        except wire.TooLong as e:
            self._bye(str(e).encode())
        except wire.Closed:
            pass
        except Logout:
            pass
        finally:
            try:
                self.conn.sock.close()
            except OSError:
                pass

    def _greet(self):
        self.conn.send(b"* OK [CAPABILITY " + self._capabilities() + b"] mailbox test server "
                       + self.server.token.encode() + b" ready.\r\n")

    def _arm_request_drop(self, line):
        """Before a command is read whole: a drop_request rule for it lets only its first
        `after_bytes` bytes in, then the connection closes."""
        self.conn.allowance = None
        name = _command_name(line).decode("latin-1")
        rule = self.server.faults.take_request_drop(name, self.user["name"] if self.user else None, self.id)
        if rule is not None:
            self.server.log(connection=self.id, command=name, request_cut_after=rule.after_bytes)
            self.conn.allow(rule.after_bytes)
            self.conn._take_allowance(len(line) + 2)

    def _check_announcement(self, line, size):
        """Before the continuation of a literal that ends a command's first line: a check of the
        command's own (ANNOUNCEMENT_CHECKS: name -> (session, db, arguments, size) -> None or
        (status, text)) may refuse it, so that the client sends none of its bytes."""
        check = ANNOUNCEMENT_CHECKS.get(_command_name(line))
        if check is None or self.user is None:
            return
        try:
            _, start = wire.split_tag(wire.Command([line], []))
            args = wire.parse_arguments(wire.Command([line], []), start)[1:]
        except Bad:
            return  # the whole command will get its BAD
        with self.store.transaction() as db:
            refusal = check(self, db, args, size)
        if refusal is not None:
            raise wire.LiteralRefused(line, refusal[1].decode("latin-1"), refusal[0])

    def _bye(self, text):
        try:
            self.conn.send(b"* BYE " + text + b"\r\n")
        except wire.Closed:
            pass

    def _complete(self, tag, status, text):
        self.conn.send(tag + b" " + status + b" " + text + b"\r\n")

    def _one(self, cmd):
        try:
            tag, start = wire.split_tag(cmd)
        except Bad as e:
            self.conn.send(b"* BAD " + str(e).encode() + b"\r\n")
            return
        name, status, out = b"", b"BAD", b""
        sent_before = self.conn.sent
        began = time.monotonic()
        try:
            args = wire.parse_arguments(cmd, start)
            if not args or not isinstance(args[0], Atom):
                raise Bad("missing command")
            name = args[0].upper()
            args = args[1:]
            if name == b"UID":
                if not args or not isinstance(args[0], Atom):
                    raise Bad("missing command after UID")
                name = b"UID " + args[0].upper()
                args = args[1:]
            handler = COMMANDS.get(name)
            if handler is None:
                raise Bad("unknown command")
            need, fn = handler
            user_name = self.user["name"] if self.user else None
            if self.server.faults.take_before_run_drop(name.decode("latin-1"), user_name, self.id) is not None:
                self.server.log(connection=self.id, command=name.decode("latin-1"), dropped_unrun=True)
                raise wire.Closed("closed before the command ran by a fault rule")
            refusal = self.server.faults.take(name.decode("latin-1"), user_name, self.id, True)
            if refusal is not None:
                reply = Reply().done(refusal.status, refusal.text)
            elif need == "selected" and self.selected is None:
                reply = Reply().done(b"BAD", b"no folder selected" if self.user else b"not logged on")
            elif need.endswith("auth") and not need.endswith("noauth") and self.user is None:
                reply = Reply().done(b"NO", b"not logged on")
            elif need.endswith("noauth") and self.user is not None:
                reply = Reply().done(b"BAD", b"already logged on")
            elif need.startswith("interactive"):
                reply = fn(self, tag, args)
            else:
                self.events = []
                with self.store.transaction() as db:
                    if self.user is not None:  # what the control port or others changed since
                        self.user = self.store.user_by_name(db, self.user["name"])
                    reply = fn(self, db, args)
                self.server.notify(self.events)  # committed: the watchers may see it
            if reply is None:  # the command wrote its completion itself
                status = b"OK"
            else:
                status = reply.status
                out = b"".join(reply.lines) + tag + b" " + reply.status + b" " + reply.text + b"\r\n"
        except Bad as e:
            out = tag + b" BAD " + str(e).encode() + b"\r\n"
        except (wire.Closed, wire.TooLong, Logout):
            raise
        except Exception:  # a fault of this server: say so and go on
            self.server.log(connection=self.id, error=traceback.format_exc())
            out = tag + b" BAD internal server error\r\n"
        # logged before the reply goes out, so that a client that has the reply finds the line
        extra = {}
        if name in (b"FETCH", b"UID FETCH"):
            extra["fetched"] = _fetched_items(cmd)
            if self.selected is not None:  # which folder's rows or messages: "owner/id", "#assoc"
                extra["folder"] = "%s/%s%s" % (self.selected[0], self.selected[1],
                                               "#assoc" if self.selected[2] else "")
        self.server.log(connection=self.id, user=self.user["name"] if self.user else None,
                        command=name.decode("latin-1"), status=status.decode(),
                        received=cmd.size, sent=self.conn.sent - sent_before + len(out),
                        seconds=round(time.monotonic() - began, 6), **extra)
        rule = self.server.faults.take(name.decode("latin-1"), self.user["name"] if self.user else None,
                                       self.id, False) if out else None
        close = False
        if rule is not None:
            if rule.kind == "delay":
                self._run_meanwhile(rule.requests)
                time.sleep(rule.seconds)
            out, close = faults.apply(rule, tag, out)
        if out:
            self.conn.send(out)
        if close:
            raise wire.Closed("closed by a fault rule")
        if name == b"LOGOUT" and status == b"OK":
            raise Logout()

    def _run_meanwhile(self, requests):
        """A delay rule's control requests, after the command committed and before its reply; one
        that fails is logged and the rest still run."""
        for request in requests:
            if self.server.control_request is None:
                break
            try:
                answer = self.server.control_request(request.get("op"), request)
            except (ValueError, TypeError, KeyError, OverflowError, sqlite3.Error) as e:
                answer = {"ok": False, "error": str(e)}
            self.server.log(connection=self.id, meanwhile=request.get("op"), ok=bool(answer.get("ok")))

    def _capabilities(self):
        caps = [b"IMAP4rev1", b"LITERAL+", b"SASL-IR", b"ID", b"QUOTA", b"ACL"]
        if not self.tls and self.user is None:
            caps.append(b"STARTTLS")
        caps += [b"AUTH=PLAIN", b"AUTH=CRAM-MD5", b"AUTH=DIGEST-MD5"]
        return b" ".join(caps)

    def _log_on(self, user):
        self.user = user

    # Commands in any state

    def capability(self, db, args):
        _no_arguments(args)
        r = Reply()
        r.untagged(b"CAPABILITY " + self._capabilities())
        return r

    def noop(self, db, args):
        _no_arguments(args)
        return Reply()

    def logout(self, db, args):
        _no_arguments(args)
        r = Reply()
        r.untagged(b"BYE logging out")
        return r.done(b"OK", b"LOGOUT completed")

    def user_agent_info(self, db, args):
        if len(args) != 1 or len(astring(args[0])) > 1024:
            raise Bad("one text of at most 1024 bytes expected")
        self.user_agent = astring(args[0])
        return Reply()

    def id_(self, db, args):
        if len(args) != 1:
            raise Bad("one list or NIL expected")
        r = Reply()
        r.untagged(b'ID ("name" "mailbox test server")')
        return r

    def starttls(self, tag, args):
        _no_arguments(args)
        if self.tls:
            return Reply().done(b"BAD", b"TLS is already on")
        self._complete(tag, b"OK", b"begin TLS negotiation now")
        # bytes sent along with the command were not protected: never read them as commands
        self.conn.drop_buffered()
        try:
            self.conn.sock.settimeout(max(self.server.idle_timeout, HANDSHAKE_TIMEOUT))
            sock = self.server.tls_context.wrap_socket(self.conn.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            raise wire.Closed(str(e))
        self.conn.use(sock)
        self.tls = True
        return None

    # Logon

    def login(self, db, args):
        if len(args) != 2:
            raise Bad("user and password expected")
        user = _user(db, self.store, astring(args[0]))
        if user is None or user["password"] != astring(args[1]):
            return Reply().done(b"NO", b"[AUTHENTICATIONFAILED] LOGIN failed")
        self._log_on(user)
        return Reply().done(b"OK", b"[CAPABILITY " + self._capabilities() + b"] LOGIN completed")

    def authenticate(self, tag, args):
        if not args or len(args) > 2 or not all(isinstance(a, (Atom, String)) for a in args):
            raise Bad("mechanism expected")
        mechanism = bytes(args[0]).upper()
        initial = bytes(args[1]) if len(args) == 2 else None
        # the client's exchange reader looks for these two texts exactly, so no response code
        # may stand between the status and the words
        failed = Reply().done(b"NO", b"AUTHENTICATE failed")
        if mechanism == b"PLAIN":
            response = self._sasl_step(b"", initial)
            if response is None:
                return Reply().done(b"BAD", b"AUTHENTICATE cancelled or not base64")
            parts = sasl.split_plain(response)
            if parts is None:
                return failed
            authzid, authcid, password = parts
            user = self._read(lambda db: _user(db, self.store, authcid))
            if (user is None or user["password"] != password
                    or authzid not in (b"", authcid)):
                return failed
        elif mechanism == b"CRAM-MD5":
            if initial is not None:
                raise Bad("CRAM-MD5 takes no initial response")
            challenge = sasl.cram_challenge()
            response = self._sasl_step(challenge, None)
            if response is None:
                return Reply().done(b"BAD", b"AUTHENTICATE cancelled or not base64")
            split = sasl.cram_split(response)
            user = split and self._read(lambda db: _user(db, self.store, split[0]))
            if not user or not sasl.cram_ok(challenge, user["password"], split[1]):
                return failed
        elif mechanism == b"DIGEST-MD5":
            if initial is not None:
                raise Bad("DIGEST-MD5 takes no initial response")
            nonce = sasl.b64encode(os.urandom(18))
            response = self._sasl_step(sasl.digest_challenge(nonce), None)
            if response is None:
                return Reply().done(b"BAD", b"AUTHENTICATE cancelled or not base64")
            fields = sasl.digest_parse(response)
            if fields is None or sasl.digest_check(fields, nonce) is not None:
                return failed
            user = self._read(lambda db: _user(db, self.store, fields[b"username"]))
            if (user is None or not sasl.digest_ok(fields, user["password"])
                    or fields.get(b"authzid", fields[b"username"]) != fields[b"username"]):
                return failed
            last = self._sasl_step(sasl.digest_rspauth(fields, user["password"]), None)
            if last != b"":
                return Reply().done(b"BAD", b"AUTHENTICATE cancelled") if last is None else failed
        else:
            return Reply().done(b"NO", b"AUTHENTICATE failed: mechanism not supported")
        self._log_on(user)
        return Reply().done(b"OK", b"AUTHENTICATE completed")

    def _sasl_step(self, challenge, initial):
        """The client's decoded answer to a challenge (or its initial response); None when it
        cancelled ("*") or did not send base64."""
        if initial is not None:
            return b"" if initial == b"=" else sasl.b64decode(initial)
        # one write: the client reads a challenge with a single read
        self.conn.send(b"+ " + sasl.b64encode(challenge) + b"\r\n")
        line = self.conn.read_line()
        if line == b"*":
            return None
        return b"" if line == b"" else sasl.b64decode(line)

    def idle(self, tag, args):
        """Notification mode: "+ owner folder" and "- owner folder" lines change the watched
        set, "A" keeps the connection alive, "D" ends the mode. Changes others commit to a
        watched folder go out as they come, written by this connection's own thread (a TLS
        connection takes no writes from two threads)."""
        _no_arguments(args)
        watcher = Watcher(self.user["name"])
        self.server.watch(watcher, True)
        try:
            self.conn.send(b"+ idling\r\n")
            quiet = 0.0
            while True:
                if watcher.cut.is_set():
                    self._cut_idle(watcher)
                for line in watcher.take():
                    self.conn.send(line)
                block, ran_out = watcher.flood_block()
                if ran_out:
                    self.server.log(connection=self.id, user=self.user["name"], flood_end="time")
                if block is not None:
                    # a flood: the client's lines are read between blocks, never waited for
                    self.conn.send(block * FLOOD_REPEAT)
                    if not self.conn.has_line() and not self.conn.readable(0):
                        continue
                elif not self.conn.has_line() and not self.conn.readable(IDLE_POLL):
                    quiet += IDLE_POLL
                    if quiet > self.conn.timeout:
                        raise wire.Closed("idle time-out")
                    continue
                quiet = 0.0
                line = self.conn.read_line()
                if line == b"D":
                    break
                if line == b"A":
                    continue
                m = _WATCH_LINE.match(line)
                if not m:
                    return Reply().done(b"BAD", b"VYNIDLE ended by an unknown line")
                watcher.change(m.group(1) == b"+", int(m.group(2)), int(m.group(3)))
                # logged once in effect: a test that sees the line knows the set has changed
                self.server.log(connection=self.id, user=self.user["name"],
                                idle_line=line.decode("ascii"), flooding=watcher.flooding())
        finally:
            self.server.watch(watcher, False)
            if watcher.flooding():
                # the client ended the mode, or closed, while the flood went on
                self.server.log(connection=self.id, user=self.user["name"], flood_end="client")
            watcher.gone.set()
        for line in watcher.take():
            self.conn.send(line)
        return Reply().done(b"OK", b"VYNIDLE completed")

    def _cut_idle(self, watcher):
        """Closes the connection without a word, as a lost network would (the control port's
        drop_idle); lines still waiting for it are lost with it."""
        self.server.log(connection=self.id, user=self.user["name"], idle_dropped=True)
        try:
            self.conn.sock.close()
        except OSError:
            pass
        watcher.gone.set()
        raise wire.Closed("idle connection dropped by the control port")

    def _read(self, fn):
        with self.store.transaction() as db:
            return fn(db)

    # Session start and account

    def start(self, db, args):
        if len(args) != 2 or not isinstance(args[0], Atom) or not isinstance(args[1], list):
            raise Bad("client version and item list expected")
        if not _CLIENT_VERSION.match(args[0]):
            raise Bad("client version of three numbers expected")
        self.client_version = bytes(args[0])
        items = args[1]
        user = self.user
        r = Reply()
        r.untagged(b"VYNVERSION " + self.store.meta(db, "version").encode())
        i = 0
        while i < len(items):
            item = items[i]
            if not isinstance(item, Atom):
                raise Bad("item name expected")
            word = item.upper()
            if word in _START_ITEMS:
                r.untagged(b"%s %d" % (_START_ITEMS[word], self._start_value(db, word)))
            elif word == b"PASSWDSTATUS":
                r.untagged(b"PASSWDSTATUS %d" % user["passwd_status"])
            elif word == b"PASSWDVALIDITY":
                r.untagged(b"PASSWDVALIDITY %d" % user["passwd_validity"])
            elif word == b"VALIDATEFLDS":
                i += 1
                if i >= len(items) or not isinstance(items[i], list):
                    raise Bad("folder list expected after VALIDATEFLDS")
                for line in self._validate_folders(db, items[i]):
                    r.untagged(line)
            else:
                raise Bad("unknown session item")
            i += 1
        return r

    def _start_value(self, db, word):
        return {
            b"USERID": self.user["id"], b"CONTAINERID": store.CONTAINER,
            b"SHAREDOWNERID": store.SHARED_OWNER, b"SHAREDCONTAIENRID": store.CONTAINER,
            b"SHAREDCONTAINERID": store.CONTAINER, b"PUBLICOWNERID": self.store.public_owner(db),
            b"PUBLICCONTAINERID": store.CONTAINER, b"NAMESIGNATUREID": store.NAME_SIGNATURE_ID,
            b"DOMAINCONTACTSID": store.DOMAIN_CONTACTS, b"PUBLICCONTACTSID": store.PUBLIC_CONTACTS,
        }[word]

    def _validate_folders(self, db, folders):
        if len(folders) % 2:
            raise Bad("folder name and flag list pairs expected")
        lines = []
        for k in range(0, len(folders), 2):
            name, flags = folders[k], folders[k + 1]
            if isinstance(name, list) or not isinstance(flags, list):
                raise Bad("folder name and flag list pairs expected")
            if not all(isinstance(f, Atom) for f in flags):
                raise Bad("flags must be atoms")
            hidden = any(f.upper() == b"\\HIDDEN" for f in flags)
            path = bytes(name).decode("utf-8", "surrogateescape")
            if not store.valid_folder_path(path):
                lines.append(b"FOLDERID 0 Error")
                continue
            made = []
            fid, created = self.store.ensure_folder(db, self.user["id"], path, hidden, made)
            for owner, folder, parent in made:
                self._folder_event({"owner": owner, "id": folder, "parent": parent}, b"CREATED")
            lines.append(b"FOLDERID %d %s" % (fid, b"Created" if created else b"Exists"))
        return lines

    # Folders

    def _own_folder(self, db, pair, container_too=False):
        """The user's folder a "(owner folder)" pair names ("()" the user's top container);
        None when there is no such folder of the user's (other owners' folders are not served)."""
        if not isinstance(pair, list) or not all(isinstance(a, Atom) and _NUMBER.match(a) for a in pair):
            raise Bad("(owner folder) expected")
        if not pair:
            owner, fid = self.user["id"], store.CONTAINER
        elif len(pair) == 2:
            owner, fid = (int(a) for a in pair)
        else:
            raise Bad("(owner folder) expected")
        if owner != self.user["id"] or (fid == store.CONTAINER and not container_too):
            return None
        return self.store.folder_by_id(db, owner, fid)

    def _folder_event(self, folder, word):
        """The hierarchy line of a folder change, for the watchers of its parent."""
        owner, parent = folder["owner"], folder["parent"] or 0
        self.events.append((owner, parent, b"* FLD (%d %d %d %d) %s\r\n"
                            % (owner, folder["id"], owner, parent, word)))

    def create_folder(self, db, args):
        if len(args) != 3 or not isinstance(args[1], list):
            raise Bad("(parent) (kind) name expected")
        kind = [a.upper() if isinstance(a, Atom) else None for a in args[1]]
        if kind not in ([], [b"\\MAPISEARCH"]):
            raise Bad("the kind is () or (\\MapiSearch)")
        parent = self._own_folder(db, args[0], container_too=True)
        if parent is None:
            return Reply().done(b"NO", b"[NONEXISTENT] no such parent folder")
        name = self._child_name(args[2])
        if name is None:
            return Reply().done(b"NO", b"not a folder name")
        fid, created = self.store.create_child(db, self.user["id"], parent["id"], name, bool(kind))
        if not created:
            # the existing folder's id in front; no word "COLLISION", which the client would
            # take for a failure without the id
            return Reply().done(b"NO", b"[%d] a folder of that name exists" % fid)
        self._folder_event(self.store.folder_by_id(db, self.user["id"], fid), b"CREATED")
        return Reply().done(b"OK", b"[%d] created" % fid)

    def _child_name(self, item):
        """A folder's name below its parent, or None when it cannot be one step of a path."""
        if isinstance(item, list):
            raise Bad("a folder name expected")
        name = astring(item).decode("utf-8", "surrogateescape")
        return name if "/" not in name and store.valid_folder_path(name) else None

    def delete_folder(self, db, args):
        if len(args) != 2 or not isinstance(args[1], list) or not all(isinstance(a, Atom) for a in args[1]):
            raise Bad("(owner folder) and flag words expected")
        words = [a.upper() for a in args[1]]
        if words not in ([b"\\DELETE"], [b"\\EMPTY"], [b"\\EMPTY", b"\\ASSOCIATED"]):
            raise Bad("(\\Delete), (\\Empty) or (\\Empty \\Associated) expected")
        folder = self._own_folder(db, args[0])
        if folder is None:
            return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
        owner, fid = folder["owner"], folder["id"]
        below = self.store.subtree(db, owner, fid)
        if words[0] == b"\\DELETE":
            if folder["path"] == "INBOX":
                return Reply().done(b"NO", b"the Inbox cannot be deleted")
            for row in below:
                self.store.remove_folder(db, owner, row["id"])
                self._folder_event(row, b"REMOVED")
            return Reply().done(b"OK", b"VYNDELETE completed")
        for row in below[:-1]:  # emptying takes the subfolders with it
            self.store.remove_folder(db, owner, row["id"])
            self._folder_event(row, b"REMOVED")
        for assoc in (0, 1) if len(words) == 2 else (0,):
            gone = self.store.messages(db, owner, fid, assoc)
            db.execute("DELETE FROM messages WHERE owner = ? AND folder = ? AND assoc = ?",
                       (owner, fid, assoc))
            if gone:
                self.events.append((owner, fid, b"* FLD (%d %d %d %d)%s\r\n* EXISTS 0\r\n* UNSEEN 0\r\n"
                                    % (owner, fid, owner, folder["parent"] or 0,
                                       b" ASSOCIATED" if assoc else b"")
                                    + b"".join(b"* EXPUNGE %d\r\n" % m["uid"] for m in gone)))
        return Reply().done(b"OK", b"VYNDELETE completed")

    def rename_folder(self, db, args):
        if len(args) != 3:
            raise Bad("(owner folder) (owner parent) name expected")
        folder = self._own_folder(db, args[0])
        parent = self._own_folder(db, args[1], container_too=True)
        name = self._child_name(args[2])
        if folder is None or parent is None:
            return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
        if name is None:
            return Reply().done(b"NO", b"not a folder name")
        owner = folder["owner"]
        if folder["path"] == "INBOX":
            return Reply().done(b"NO", b"the Inbox cannot be renamed")
        if any(row["id"] == parent["id"] for row in self.store.subtree(db, owner, folder["id"])):
            return Reply().done(b"NO", b"a folder cannot go below itself")
        existing = self.store.folder_by_path(db, owner, self.store.child_path(db, owner, parent["id"], name))
        if existing is not None and existing["id"] != folder["id"]:
            return Reply().done(b"NO", b"[COLLISION] a folder of that name exists")
        self.store.move_folder(db, owner, folder["id"], parent["id"], name)
        moved = self.store.folder_by_id(db, owner, folder["id"])
        if moved["parent"] == folder["parent"]:
            self._folder_event(moved, b"MODIFIED")
        else:  # seen from the hierarchy: gone from the old parent, new below the new one
            self._folder_event(folder, b"REMOVED")
            self._folder_event(moved, b"CREATED")
        return Reply().done(b"OK", b"VYNRENAME completed")

    def set_folder_type(self, db, args):
        if len(args) != 2:
            raise Bad("(owner folder) and a container class expected")
        folder = self._own_folder(db, args[0])
        # the class is an atom as a rule; a quoted string or a literal is read as the same text
        kind = astring(args[1])
        if folder is None:
            return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
        if len(kind) > 255 or not re.fullmatch(rb"[\x20-\x7e]*", kind):
            return Reply().done(b"NO", b"a container class is at most 255 printable ASCII bytes")
        kind = kind.decode("ascii")
        if folder["class"] != kind:
            self.store.set_folder_class(db, folder["owner"], folder["id"], kind)
            self._folder_event(folder, b"MODIFIED")
        return Reply().done(b"OK", b"VYNSETTYPE completed")

    def get_user_info(self, db, args):
        if len(args) > 1:
            raise Bad("at most one user name expected")
        # a user is asked for by name, or (as a one-off recipient names one) by address or alias
        user = self.user if not args else _user(db, self.store, astring(args[0]))
        if user is None and args:
            try:
                user = self.store.user_by_address(db, astring(args[0]).decode("utf-8"))
            except UnicodeDecodeError:
                user = None
        if user is None:
            return Reply().done(b"NO", b"no such user")
        r = Reply()
        r.untagged(b"VYNGETUSERINFO (" + b" ".join(
            quote(user[k].encode()) for k in ("display_name", "address", "aliases")) + b")")
        return r

    def get_quota(self, db, args):
        if len(args) != 1:
            raise Bad("quota root expected")
        if astring(args[0]) != b"":
            return Reply().done(b"NO", b"no such quota root")
        used, count = self.store.usage(db, self.user["id"])
        r = Reply()
        r.untagged(b'QUOTA "" (STORAGE %d %d MESSAGE %d %d)'
                   % ((used + 1023) // 1024, self.user["quota_storage_kib"], count,
                      self.user["quota_messages"]))
        return r

    # Selection

    def select(self, db, args, read_only=False):
        if len(args) != 1:
            raise Bad("one folder name expected")
        path = astring(args[0]).decode("utf-8", "surrogateescape")
        self.selected = None
        folder = self.store.folder_by_path(db, self.user["id"], path) if path else None
        if folder is None or folder["id"] == store.CONTAINER:
            return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
        return self._selected(db, self.user["id"], folder, 0, read_only)

    def examine(self, db, args):
        return self.select(db, args, read_only=True)

    def vyn_select(self, db, args):
        if (len(args) != 1 or not isinstance(args[0], list) or len(args[0]) != 3
                or not all(isinstance(a, Atom) and _NUMBER.match(a) for a in args[0])):
            raise Bad("(owner folder associated) expected")
        owner, fid, assoc = (int(a) for a in args[0])
        if assoc > 1:
            raise Bad("the associated flag is 0 or 1")
        self.selected = None
        folder = None
        if "r" in rights.rights_of(db, self.user, owner, fid):  # one's own, or read right given
            folder = self.store.folder_by_id(db, owner, fid)
        if folder is None:
            return Reply().done(b"NO", b"[NONEXISTENT] no such folder")
        return self._selected(db, owner, folder, assoc, False)

    def _selected(self, db, owner, folder, assoc, read_only):
        r = Reply()
        r.untagged(b"%d EXISTS" % self.store.message_count(db, owner, folder["id"], assoc))
        r.untagged(b"0 RECENT")
        r.untagged(b"FLAGS (" + SYSTEM_FLAGS + b")")
        r.untagged(b"OK [PERMANENTFLAGS (" + SYSTEM_FLAGS + b" \\*)] flags kept")
        r.untagged(b"OK [UIDVALIDITY %d] UIDs valid" % folder["uidvalidity"])
        r.untagged(b"OK [UIDNEXT %d] next UID" % folder["uidnext"])
        self.selected = (owner, folder["id"], assoc, read_only)
        return r.done(b"OK", b"[READ-ONLY] selected" if read_only else b"[READ-WRITE] selected")

    # Messages of the selected folder

    def _messages(self, db):
        """The selected folder's messages in UID order (message sequence numbers from 1); None
        when it is gone."""
        owner, fid, assoc, _ = self.selected
        if self.store.folder_by_id(db, owner, fid) is None:
            return None
        return self.store.messages(db, owner, fid, assoc)

    def _chosen(self, rows, set_arg, by_uid):
        """(sequence number, row) of the messages a set names."""
        if not rows:
            fetch.parse_set(set_arg, 0)  # still refused when malformed
            return []
        largest = rows[-1]["uid"] if by_uid else len(rows)
        chosen = []
        # the ranges come sorted and apart, the rows in UID order: each range is one slice
        for low, high in fetch.parse_set(set_arg, largest):
            if by_uid:
                start = bisect.bisect_left(rows, low, key=_uid_of)
                end = bisect.bisect_right(rows, high, key=_uid_of)
            else:
                start, end = low - 1, min(high, len(rows))
            chosen.extend((n, rows[n - 1]) for n in range(start + 1, end + 1))
        return chosen

    def fetch(self, db, args, by_uid=False):
        if len(args) < 2:
            raise Bad("sequence set and items expected")
        items = fetch.parse_items(args[1:])
        if by_uid and not any(i.name == b"UID" and i.section is None for i in items):
            items.insert(0, fetch.Item(b"UID"))
        rows = self._messages(db)
        if rows is None:
            return Reply().done(b"NO", b"the folder is gone")
        chosen = self._chosen(rows, args[0], by_uid)
        seen = fetch.sets_seen(items) and not self.selected[3]
        r = Reply()
        changes = []
        for n, row in chosen:
            flags = row["flags"]
            if seen and "\\Seen" not in flags.split():
                flags = _flag_text(set(flags.split()) | {"\\Seen"})
                self.store.set_flags(db, row["owner"], row["folder"], row["uid"], flags)
                changes.append(b"* %d FETCH (FLAGS (%s))\r\n" % (row["uid"], flags.encode()))
                if not any(i.name == b"FLAGS" and i.section is None for i in items):
                    at = 1 if by_uid else 0  # with the other message data, before the bodies
                    items = items[:at] + [fetch.Item(b"FLAGS")] + items[at:]
            cache = []

            def tree(row=row, cache=cache):
                if not cache:
                    cache.append(self._parsed(db, row))
                return cache[0]
            r.untagged(b"%d FETCH (" % n + b" ".join(fetch.fetch_values(items, row, flags, tree, db)) + b")")
        self._notify_messages(db, changes)
        return r

    def _parsed(self, db, row):
        """The MIME tree of a message of the selected folder. A client opens a message part by
        part, a fetch each, and each parsed the whole text again (and read it from the file): the
        last tree is kept while the database has not changed."""
        owner, fid, assoc, _ = self.selected
        key = (owner, fid, assoc, row["uid"])
        version = self.store.version(db)
        held = self.last_parsed
        if held is not None and held[0] is db and held[1] == key and held[2] == version:
            return held[3]
        part = fetch.Part(row["mime"])
        self.last_parsed = (db, key, version, part)
        return part

    def uid_fetch(self, db, args):
        return self.fetch(db, args, by_uid=True)

    def store_flags(self, db, args, by_uid=False):
        if len(args) < 3 or not isinstance(args[1], Atom):
            raise Bad("sequence set, FLAGS form and flags expected")
        what = args[1].upper()
        m = re.match(rb"([+-]?)FLAGS(\.SILENT)?\Z", what)
        if not m:
            raise Bad("FLAGS, +FLAGS or -FLAGS expected")
        given = args[2] if len(args) == 3 and isinstance(args[2], list) else args[2:]
        if not all(isinstance(f, Atom) and _FLAG.match(f) for f in given):
            raise Bad("flags expected")
        given = {_canonical_flag(f.decode("ascii")) for f in given}
        if any(f.startswith("\\") and f not in _SYSTEM for f in given):
            raise Bad("unknown system flag")
        rows = self._messages(db)
        if rows is None:
            return Reply().done(b"NO", b"the folder is gone")
        chosen = self._chosen(rows, args[0], by_uid)
        if self.selected[3]:
            return Reply().done(b"NO", b"the folder is read-only")
        owner, fid = self.selected[0], self.selected[1]
        r = Reply()
        changes = []
        changed = []  # (uid, new flags) in UID order
        texts = {}  # the flags a message had -> what it has now, worked out once
        for n, row in chosen:
            text = texts.get(row["flags"])
            if text is None:
                old = set(row["flags"].split())
                new = given if not m.group(1) else (old | given if m.group(1) == b"+" else old - given)
                text = texts[row["flags"]] = _flag_text(new)
            if text != row["flags"]:
                changed.append((row["uid"], text))
                changes.append(b"* %d FETCH (FLAGS (%s))\r\n" % (row["uid"], text.encode()))
            if not m.group(2):
                r.untagged(b"%d FETCH (%sFLAGS (%s))" % (n, b"UID %d " % row["uid"] if by_uid else b"",
                                                         text.encode()))
        self.store.set_flags_of(db, owner, fid, self.selected[2], changed)
        self._notify_messages(db, changes)
        return r

    def uid_store(self, db, args):
        return self.store_flags(db, args, by_uid=True)

    def expunge(self, db, args, by_uid=False):
        if by_uid:
            if len(args) != 1:
                raise Bad("one UID set expected")
        else:
            _no_arguments(args)
        rows = self._messages(db)
        if rows is None:
            return Reply().done(b"NO", b"the folder is gone")
        chosen = self._chosen(rows, args[0], True) if by_uid else list(enumerate(rows, 1))
        if self.selected[3]:
            return Reply().done(b"NO", b"the folder is read-only")
        owner, fid = self.selected[0], self.selected[1]
        r = Reply()
        changes = []
        gone = 0
        for n, row in chosen:
            if "\\Deleted" in row["flags"].split():
                self.store.delete_message(db, owner, fid, row["uid"])
                r.untagged(b"%d EXPUNGE" % (n - gone))  # numbers shift down as earlier ones go
                changes.append(b"* EXPUNGE %d\r\n" % row["uid"])
                gone += 1
        self._notify_messages(db, changes)
        return r

    def _notify_messages(self, db, changes):
        """Hands the watchers of the selected folder one block: the folder line that the
        message lines refer to, its counters (EXISTS before UNSEEN), then the message lines."""
        if not changes:
            return
        owner, fid, assoc, _ = self.selected
        parent = self.store.folder_by_id(db, owner, fid)["parent"] or 0
        total, unseen = self.store.message_counts(db, owner, fid, assoc)
        block = (b"* FLD (%d %d %d %d)%s\r\n" % (owner, fid, owner, parent, b" ASSOCIATED" if assoc else b"")
                 + b"* EXISTS %d\r\n* UNSEEN %d\r\n" % (total, unseen) + b"".join(changes))
        self.events.append((owner, fid, block))

    def uid_expunge(self, db, args):
        return self.expunge(db, args, by_uid=True)

    def search(self, db, args, by_uid=False):
        rows = self._messages(db)
        if rows is None:
            return Reply().done(b"NO", b"the folder is gone")
        if args and isinstance(args[0], Atom) and args[0].upper() == b"CHARSET":
            if len(args) < 2 or astring(args[1]).upper() not in (b"US-ASCII", b"UTF-8"):
                return Reply().done(b"NO", b"[BADCHARSET (US-ASCII UTF-8)] unknown charset")
            args = args[2:]
        test = search.compile_keys(args, rows, db)
        found = [r["uid"] if by_uid else n for n, r in enumerate(rows, 1) if test(n, r)]
        r = Reply()
        r.untagged(b"SEARCH" + b"".join(b" %d" % x for x in found))
        return r

    def uid_search(self, db, args):
        return self.search(db, args, by_uid=True)


_SYSTEM = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"}
_FLAG = re.compile(rb"\\?[\x21-\x7e]+\Z")


def _uid_of(row):
    return row["uid"]


def _canonical_flag(flag):
    """System flags in their usual case; keywords as given."""
    for f in _SYSTEM:
        if flag.lower() == f.lower():
            return f
    return flag


def _flag_text(flags):
    order = ["\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"]
    return " ".join([f for f in order if f in flags] + sorted(f for f in flags if f not in order))


_FETCH_ITEMS = re.compile(rb"\S+ +(?:UID +)?FETCH +\S+ +(.*)\Z", re.IGNORECASE)


def _fetched_items(cmd):
    """The items a FETCH asked for, as its first line has them (at most 300 characters): the command
    log tells a message's open, its bodies and a table's rows apart by them."""
    m = _FETCH_ITEMS.match(cmd.segments[0]) if cmd.segments else None
    return m.group(1)[:300].decode("latin-1") if m else ""


def _command_name(line):
    """The command's name on its first line ("UID FETCH" for a UID command), upper case."""
    words = line.split(b" ", 3)
    name = words[1].upper() if len(words) > 1 else b""
    if name == b"UID" and len(words) > 2:
        name = b"UID " + words[2].upper()
    return name.split(b"{")[0]


def _valid_tag(tag):
    try:
        wire.split_tag(wire.Command([tag + b" X"], []))
        return True
    except Bad:
        return False


def _no_arguments(args):
    if args:
        raise Bad("no arguments expected")


def _user(db, store_, name):
    try:
        text = name.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if text.startswith("#"):
        return None
    return store_.user_by_name(db, text)


# Checks before a first-line literal's continuation (see Session._check_announcement).
ANNOUNCEMENT_CHECKS = {}

# name: (state needed, method); "interactive" commands talk with the client themselves and
# manage their own transactions.
COMMANDS = {
    b"CAPABILITY": ("any", Session.capability),
    b"NOOP": ("any", Session.noop),
    b"LOGOUT": ("any", Session.logout),
    b"ID": ("any", Session.id_),
    b"VYNSETUSERAGENTINFO": ("any", Session.user_agent_info),
    b"STARTTLS": ("interactive-noauth", Session.starttls),
    b"LOGIN": ("noauth", Session.login),
    b"AUTHENTICATE": ("interactive-noauth", Session.authenticate),
    b"VYNSTART": ("auth", Session.start),
    b"VYNGETUSERINFO": ("auth", Session.get_user_info),
    b"VYNCREATE": ("auth", Session.create_folder),
    b"VYNSETTYPE": ("auth", Session.set_folder_type),
    b"VYNDELETE": ("auth", Session.delete_folder),
    b"VYNRENAME": ("auth", Session.rename_folder),
    b"GETQUOTA": ("auth", Session.get_quota),
    b"SELECT": ("auth", Session.select),
    b"EXAMINE": ("auth", Session.examine),
    b"VYNSELECT": ("auth", Session.vyn_select),
    b"VYNIDLE": ("interactive-auth", Session.idle),
    b"FETCH": ("selected", Session.fetch),
    b"UID FETCH": ("selected", Session.uid_fetch),
    b"STORE": ("selected", Session.store_flags),
    b"UID STORE": ("selected", Session.uid_store),
    b"EXPUNGE": ("selected", Session.expunge),
    b"UID EXPUNGE": ("selected", Session.uid_expunge),
    b"SEARCH": ("selected", Session.search),
    b"UID SEARCH": ("selected", Session.uid_search),
}

# The modules that build on this one (they import Reply from here): each adds its COMMANDS table
# to this one when loaded.
from . import account, folders as folder_commands, names, rights  # noqa: E402,F401
from . import messages, submit, vynsearch  # noqa: E402,F401
from . import sync_changes  # noqa: E402,F401
