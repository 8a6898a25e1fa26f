"""The account's filter script applied to the messages delivered to its Inbox, and one filter of it
run over a folder (VYNRUNFILTER), through Pigeonhole's `sievec` and `sieve-test` as child
processes (Debian's dovecot-sieve; this server has no Sieve interpreter of its own).

Preparing a script (once; kept by its SHA-256 under "filters" in the server's directory): the
script is cut at its "##Filter" lines; each filter is compiled alone by sievec under a require
line of the standard capabilities; those that compile make the runnable script, in their order;
every other one is "not run", with the test, command or tag sievec named ("senderInAddressbook",
"tagsubject", ":memberof") or, failing that, its first error. A script without "##Filter" lines
(another client's plain Sieve) is compiled whole, or not run at all.

Delivering (VYNSUBMIT to a local user, the control port's "deliver" into the Inbox): a user with a
script runs `sieve-test -c <config> -f <sender> -r <recipient> <runnable script> <message>`,
bounded in time (RUN_TIMEOUT), and its report is applied in the delivery's transaction: "store
message in folder: F" files into F, "discard" and "reject" store nothing, "redirect" and
"vacation" are recorded only (nothing leaves this server), the implicit keep stores into the
Inbox. A folder that does not exist, a sieve-test that fails, hangs or cannot start: the message
goes to the Inbox and the record says why; a delivery is never lost to the filters. A user
without a script, or with one of white space only, spawns nothing.

Every filtered delivery is recorded in the table "filtered" (the control port's "filtered"
request lists them) and in the command log.
"""
import atexit
import email.utils
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading

from . import imap, messages, store  # noqa: F401  (imap first: it loads the command modules in their order)

_PEERS = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "peers")
if _PEERS not in sys.path:
    sys.path.append(_PEERS)
import pigeonhole  # noqa: E402  (the report's reader and the tools' places are the peer's)

# What Pigeonhole knows of the dialect's require line.
STANDARD_REQUIRE = (b'require ["fileinto", "envelope", "copy", "vacation", "body", "reject", '
                    b'"relational"];\r\n')
RUN_TIMEOUT = 5.0        # seconds one sieve-test or sievec may take
MOST_FILTERS = 128       # filters of one script compiled; the rest are not run
_FILTER_LINE = re.compile(rb"^##Filter", re.M)
_FILTER_ID = re.compile(rb"##Filter id=(-?[0-9]{1,10})(?: name=\"((?:[^\"\\\r\n]|\\.)*)\")?")
# sievec's complaint about a word it does not know: "unknown test 'vyndate'", "unknown command
# 'tagsubject'", "unknown tagged argument ':memberof' for the envelope test"
_UNKNOWN = re.compile(r"error: unknown (?:test|command|tagged argument) '([^']{1,256})'")

SCHEMA = "CREATE TABLE IF NOT EXISTS filtered (id INTEGER PRIMARY KEY, record TEXT NOT NULL)"


def _text(data):
    return data.decode("utf-8", "replace")


def cut(script):
    """The filters of a script: [(id or None, name, bytes of the filter)], from each "##Filter"
    line to the next; None when the script has no such line."""
    starts = [m.start() for m in _FILTER_LINE.finditer(script)]
    if not starts:
        return None
    parts = []
    for i, start in enumerate(starts):
        text = script[start:starts[i + 1] if i + 1 < len(starts) else len(script)]
        m = _FILTER_ID.match(text)
        number = int(m.group(1)) if m and -2**31 <= int(m.group(1)) < 2**31 else None
        name = _text(re.sub(rb"\\(.)", rb"\1", m.group(2))) if m and m.group(2) is not None else None
        parts.append((number, name, text))
    return parts


def _word(errors):
    """What sievec named in its first complaint: the unknown word, else the complaint itself."""
    for line in errors:
        m = _UNKNOWN.search(line)
        if m:
            return m.group(1)
    return errors[0] if errors else "not compiled"


def _passable_above(path):
    """Whether every directory above `path` lets others pass (their execute bit)."""
    parent = os.path.dirname(os.path.realpath(path))
    while True:
        if not os.stat(parent).st_mode & stat.S_IXOTH:
            return False
        if parent == os.path.dirname(parent):
            return True
        parent = os.path.dirname(parent)


class Filters:
    """The server's filtering: its directory, the prepared scripts, the tools and their count."""

    def __init__(self, directory):
        self.dir = os.path.join(directory, "filters")
        self.server_dir = directory
        self.lock = threading.Lock()
        self.prepared = {}     # SHA-256 of an account's script -> its preparation
        self.compiled = {}     # SHA-256 of a script text -> (path or None, errors)
        self.spawned = 0       # sievec and sieve-test processes started
        self.sievec = pigeonhole.SIEVEC
        self.sieve_test = pigeonhole.SIEVE_TEST
        self.timeout = RUN_TIMEOUT
        self.most_filters = MOST_FILTERS
        self.config = None

    def install(self, db):
        db.execute(SCHEMA)

    def set_tools(self, fields):
        """The control port's "set_filter_tools": another sieve-test (a test's quiet stand-in, say),
        sievec, a shorter bound, fewer filters compiled; no field given puts the defaults back.
        Scripts are prepared afresh after it."""
        seconds = float(fields.get("timeout", RUN_TIMEOUT))
        if not 0 < seconds <= RUN_TIMEOUT:
            raise ValueError("a bound of more than 0 and at most %g seconds" % RUN_TIMEOUT)
        most = int(fields.get("most_filters", MOST_FILTERS))
        if not 0 <= most <= MOST_FILTERS:
            raise ValueError("at most %d filters are compiled" % MOST_FILTERS)
        with self.lock:
            self.sievec = str(fields.get("sievec") or pigeonhole.SIEVEC)
            self.sieve_test = str(fields.get("sieve_test") or pigeonhole.SIEVE_TEST)
            self.timeout = seconds
            self.most_filters = most
            self.compiled.clear()
            self.prepared.clear()

    def count(self):
        with self.lock:
            return self.spawned

    # The tools

    def _setup(self):
        """The working directory and the tools' config, made at the first use. As root the tools
        run as the mail uid of the Dovecot peer (sieve-test drops to it), which must reach the
        files: the server's directory becomes traversable (not readable) by others."""
        if self.config is not None:
            return
        ids = ""
        mode = 0o755
        if os.geteuid() == 0:
            os.chmod(self.server_dir, os.stat(self.server_dir).st_mode & 0o7777 | 0o011)
            ids = "mail_uid = %d\nmail_gid = %d\n" % (pigeonhole.MAIL_UID, pigeonhole.MAIL_UID)
            if not _passable_above(self.server_dir):
                # A server directory below one the mail uid cannot pass (a home under /root, as
                # scripts/run makes it for root): the tools work in a scratch directory of their
                # own instead, which only holds the prepared scripts (made again from the stored
                # rules at the next start). Left as it was, every filter failed and each message
                # stayed in the Inbox. The ancestors' modes are not ours to change.
                # (In /tmp itself: the TMPDIR sorvan gives the server lies in the home too.)
                self.dir = tempfile.mkdtemp(prefix="sorvan-filters.", dir="/tmp")
                atexit.register(shutil.rmtree, self.dir, True)
                mode = 0o711
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, mode)
        config = os.path.join(self.dir, "sieve.conf")
        with open(config, "w") as f:
            f.write("# the mailbox test server's own; nothing under /etc/dovecot is read\n"
                    "%smail_location = maildir:%s/Maildir\n" % (ids, self.dir))
        os.chmod(config, 0o644)
        self.config = config

    def _spawn(self, argv):
        """(status, stdout, stderr) of a tool bounded by the time-out; its whole process group is
        killed at the bound. Raises OSError when it cannot start, TimeoutError when it hangs."""
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.dir, "LANG": "C"}
        with self.lock:
            self.spawned += 1
            timeout = self.timeout
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, cwd=self.dir, start_new_session=True)
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except OSError:
                pass
            child.communicate()
            raise TimeoutError("%s did not finish in %g s" % (os.path.basename(argv[0]), timeout))
        return child.returncode, out, err

    def missing(self):
        """Why the tools cannot run, or None."""
        for tool in (self.sievec, self.sieve_test):
            if not os.access(tool, os.X_OK):
                return "%s is not installed (Debian package %s)" % (tool, pigeonhole.PACKAGE)
        return None

    def compile(self, text):
        """(path of the script, []) when sievec compiles `text`, else (None, sievec's errors);
        kept by the text's hash (in memory, and on disk for a server that starts again on the
        directory; a stand-in sievec's verdicts under a key of their own). A sievec that cannot
        run or hangs is not kept."""
        with self.lock:
            tool = self.sievec
        key = hashlib.sha256(text if tool == pigeonhole.SIEVEC else
                             tool.encode("utf-8", "surrogateescape") + b"\0" + text).hexdigest()
        with self.lock:
            if key in self.compiled:
                return self.compiled[key]
        self._setup()
        folder = os.path.join(self.dir, key)
        path = os.path.join(folder, "script.sieve")
        verdict_path = os.path.join(folder, "verdict.json")
        try:
            with open(verdict_path) as f:
                verdict = json.load(f)
            result = (path if verdict["ok"] else None, verdict["errors"])
        except (OSError, ValueError, KeyError, TypeError):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o755)
            with open(path, "wb") as f:
                f.write(text)
            os.chmod(path, 0o644)
            binary = os.path.join(folder, "script.svbin")
            try:
                status, _, err = self._spawn([tool, "-c", self.config, path, binary])
            except (OSError, TimeoutError) as e:
                return None, ["error: sievec: %s" % e]
            lines = _text(err).splitlines()
            errors = [line.split(": ", 1)[1] if line.startswith("script: ") else line
                      for line in lines if ": error: " in line or line.startswith("script: error:")]
            if status == 0:
                os.chmod(binary, 0o644)
                result = (path, [])
            else:
                result = (None, errors or ["error: sievec ended with status %d" % status])
            with open(verdict_path, "w") as f:
                json.dump({"ok": status == 0, "errors": result[1]}, f)
        with self.lock:
            self.compiled[key] = result
        return result

    # Preparing a script

    def prepare(self, script):
        """The preparation of an account's script: {"script": path of the runnable script or
        None, "filters": [{"id", "name", "run", "word"}], "error": why nothing runs, or None}."""
        key = hashlib.sha256(script).hexdigest()
        with self.lock:
            if key in self.prepared:
                return self.prepared[key]
        reason = self.missing()
        if reason is not None:
            return {"script": None, "filters": [], "error": reason}  # not kept: may be installed later
        parts = cut(script)
        if parts is None:
            path, errors = self.compile(script)
            prepared = {"script": path, "filters": [] if path else
                        [{"id": None, "name": None, "run": False, "word": _word(errors)}],
                        "error": None}
        else:
            runnable, listed = [STANDARD_REQUIRE], []
            for i, (number, name, text) in enumerate(parts):
                entry = {"id": number, "name": name, "run": False, "word": None}
                if i >= self.most_filters:
                    entry["word"] = "more than %d filters" % self.most_filters
                else:
                    path, errors = self.compile(STANDARD_REQUIRE + text)
                    if path is not None:
                        entry["run"] = True
                        runnable.append(text if text.endswith(b"\n") else text + b"\r\n")
                    else:
                        entry["word"] = _word(errors)
                listed.append(entry)
            path, errors = (None, [])
            error = None
            if any(e["run"] for e in listed):
                path, errors = self.compile(b"".join(runnable))
                if path is None:  # filters that compile alone but not together (a brace left open)
                    error = "the filters that compile alone do not compile together: " + _word(errors)
                    for e in listed:
                        e["run"] = False
            prepared = {"script": path, "filters": listed, "error": error}
        with self.lock:
            self.prepared[key] = prepared
        return prepared

    def part(self, script, number):
        """(the filter of that id alone, its entry) in the account's script, or (None, None)."""
        for found, name, text in cut(script) or []:
            if found == number:
                return text, {"id": number, "name": name}
        return None, None

    # Running a message through a script

    def run(self, path, mime, sender, recipient):
        """(the actions of sieve-test's report, None), or (None, why it failed)."""
        reason = self.missing()
        if reason is not None:
            return None, reason
        self._setup()
        fd, message = tempfile.mkstemp(prefix="message.", suffix=".eml", dir=self.dir)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(mime)
            os.chmod(message, 0o644)
            argv = [self.sieve_test, "-c", self.config]
            if sender:
                argv += ["-f", sender]
            if recipient:
                argv += ["-r", recipient]
            try:
                status, out, err = self._spawn(argv + [path, message])
            except TimeoutError as e:
                return None, str(e)
            except OSError as e:
                return None, "sieve-test could not start: %s" % e
        finally:
            os.unlink(message)
        if status != 0:
            lines = [line for line in _text(err).splitlines() if "error" in line.lower()]
            return None, "sieve-test failed with status %d%s" % (status, ": " + lines[0] if lines else "")
        try:
            return pigeonhole.parse_actions(out), None
        except pigeonhole.PeerError:
            return None, "sieve-test's report has no actions"


def envelope_sender(mime):
    """The address of the message's From field, as an envelope sender stands in for it."""
    header = mime.split(b"\r\n\r\n", 1)[0].split(b"\n\n", 1)[0]
    for line in header.replace(b"\r\n ", b" ").replace(b"\r\n\t", b" ").split(b"\n"):
        name, colon, value = line.partition(b":")
        if colon and name.strip().lower() == b"from":
            address = email.utils.parseaddr(_text(value.strip()))[1]
            if address and not address.startswith("-") and "\0" not in address:
                return address
    return None


def _message_id(mime):
    header = mime.split(b"\r\n\r\n", 1)[0]
    for line in header.replace(b"\r\n ", b" ").replace(b"\r\n\t", b" ").split(b"\r\n"):
        name, colon, value = line.partition(b":")
        if colon and name.strip().lower() == b"message-id":
            return _text(b" ".join(value.split()))
    return None


def _target(db, owner, name):
    """The folder a "fileinto" names: one leading "/" dropped; "INBOX" and "Trash" in any case as
    the store names them; None when there is no such folder."""
    path = name[1:] if name.startswith("/") else name
    if path.lower() == "trash":
        path = "Trash"
    if not store.valid_folder_path(path):
        return None
    folder = store.Store.folder_by_path(db, owner, path)
    if folder is None or folder["id"] == store.CONTAINER or folder["search"]:
        return None
    return folder


def _record(db, server, record):
    db.execute("INSERT INTO filtered (record) VALUES (?)", (json.dumps(record, sort_keys=True),))
    server.log(filtered=record["user"], message_id=record["message_id"],
               actions=[a["kind"] for a in record["actions"]], error=record["error"])


def deliver(server, db, user, mime, sender=None, flags="", date=None, filtering=True):
    """Delivers a message to the user's Inbox through the user's filters, in the caller's
    transaction: ([(folder path, uid)], the watchers' blocks)."""
    inbox = store.Store.folder_by_path(db, user["id"], "INBOX")
    script = b""
    if filtering and server.filters is not None:
        row = db.execute("SELECT value FROM account WHERE user = ? AND key = 'rules'",
                         (user["id"],)).fetchone()
        script = bytes(row["value"]) if row else b""
    if not script.strip():
        uid, block = messages.add(server.store, db, user["id"], inbox["id"], mime, flags, 0, date)
        return [("INBOX", uid)], [block]
    filters = server.filters
    prepared = filters.prepare(script)
    record = {"user": user["name"], "message_id": _message_id(mime), "sender": sender,
              "actions": [], "not_run": [{"id": f["id"], "name": f["name"], "word": f["word"]}
                                         for f in prepared["filters"] if not f["run"]],
              "error": prepared["error"], "time": int(store.now())}
    actions = [pigeonhole.Action("keep", "INBOX")]  # nothing runs: the implicit keep
    if prepared["script"] is not None:
        actions, failure = filters.run(prepared["script"], mime, sender, user["address"])
        if failure is not None:
            record["error"] = failure
            actions = [pigeonhole.Action("keep", "INBOX")]
    folders = []  # folder rows to store into, each once, in the order of the report
    for action in actions:
        entry = {"kind": action.kind}
        if action.kind in ("fileinto", "keep"):
            folder = _target(db, user["id"], action.value)
            entry["folder"] = action.value
            if folder is None:
                entry["missing"] = True
                folder = inbox
            entry["stored"] = folder["path"]
            if folder["id"] not in [f["id"] for f in folders]:
                folders.append(folder)
        elif action.kind == "redirect":
            entry["to"] = action.value
        elif action.kind == "reject":
            entry["reason"] = action.value
        elif action.kind == "vacation":
            seconds, subject = action.details
            entry.update({"to": sender, "subject": subject, "text": action.value, "seconds": seconds})
        elif action.kind == "other":
            entry["line"] = action.value
        record["actions"].append(entry)
    stored, blocks = [], []
    for folder in folders:
        uid, block = messages.add(server.store, db, user["id"], folder["id"], mime, flags, 0, date)
        stored.append((folder["path"], uid))
        blocks.append(block)
    record["stored"] = stored
    _record(db, server, record)
    return stored, blocks


def filtered(db):
    """Every filtered delivery, oldest first."""
    return [json.loads(row["record"]) for row in db.execute("SELECT record FROM filtered ORDER BY id")]


def run_over_folder(server, db, user, folder, script, number):
    """Runs the filter `number` of the script (its part alone) over each message of the folder:
    (count, moveCount, discardCount, the watchers' blocks), or a text when the filter cannot
    run. A message the filter files elsewhere is moved (into each folder named, once), one it
    discards or rejects is removed, one it keeps stays; every message counts as processed."""
    text, _ = server.filters.part(script, number)
    if text is None:
        return "no such filter"
    if folder["search"]:
        return "a search folder shows messages of other folders: they are filtered there"
    reason = server.filters.missing()
    if reason is not None:
        return reason
    path, errors = server.filters.compile(STANDARD_REQUIRE + text)
    if path is None:
        return "the filter does not run here: " + _word(errors)
    count = moved = discarded = 0
    added, removed = {}, []
    for row in store.Store.messages(db, user["id"], folder["id"]):
        count += 1
        actions, failure = server.filters.run(path, row["mime"], envelope_sender(row["mime"]),
                                              user["address"])
        if actions is None:
            continue  # stays where it is
        targets, dropped = [], False
        for action in actions:
            if action.kind == "keep":
                targets.append(folder)
            elif action.kind == "fileinto":
                target = _target(db, user["id"], action.value)
                targets.append(target if target is not None else folder)
            elif action.kind in ("discard", "reject"):
                dropped = True
        unique = []
        for target in targets:
            if target["id"] not in [t["id"] for t in unique]:
                unique.append(target)
        targets = unique
        if any(t["id"] == folder["id"] for t in targets):
            continue
        if not targets:
            if dropped:
                discarded += 1
                server.store.delete_message(db, user["id"], folder["id"], row["uid"])
                removed.append(b"* EXPUNGE %d\r\n" % row["uid"])
            continue
        for target in targets:
            uid = server.store.add_message(db, user["id"], target["id"], row["mime"], row["flags"],
                                           row["assoc"], row["internaldate"])
            db.execute("INSERT INTO message_props (owner, folder, uid, part, id, tag, value) "
                       "SELECT ?, ?, ?, part, id, tag, value FROM message_props "
                       "WHERE owner = ? AND folder = ? AND uid = ?",
                       (user["id"], target["id"], uid, user["id"], folder["id"], row["uid"]))
            added.setdefault(target["id"], []).append(messages.flag_line(uid, row["flags"], "\\NewMessage"))
        moved += 1
        server.store.delete_message(db, user["id"], folder["id"], row["uid"])
        removed.append(b"* EXPUNGE %d\r\n" % row["uid"])
    blocks = [messages.folder_block(db, user["id"], fid, 0, lines) for fid, lines in added.items()]
    if removed:
        blocks.append(messages.folder_block(db, user["id"], folder["id"], 0, removed))
    return count, moved, discarded, blocks


def control_filtered(server, request):
    with server.store.transaction() as db:
        records = filtered(db)
    return {"ok": True, "filtered": records, "processes": server.filters.count()}


def control_set_filter_tools(server, request):
    server.filters.set_tools(request)
    return {"ok": True}


CONTROL_OPS = {"filtered": control_filtered, "set_filter_tools": control_set_filter_tools}
