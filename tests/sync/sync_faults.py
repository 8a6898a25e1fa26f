#!/usr/bin/python3
"""Offline synchronisation under faults, end to end: a cached profile of `sorvan` against the
mailbox test server, its folders and messages changed offline (sorvan's verbs with --offline) and
on the server (the control port, playing another client), then one pass of the synchroniser in a
child `sorvan sync` on the same home, faulted; then the passes run again until one completes with
nothing pending (at most five, each bounded), and the checker (tests/sync/checker.py) judges both
sides against the ledger of what the scenario did.

  tests/sync/sync_faults.py --sorvan BUILD/tools/sorvan/sorvan [--all] [--seed S]
                            [--cases folders,messages] [--points P,...] [--keep DIR]

Each case is a scenario drawn from one seeded generator (folders: renamed, moved and deleted on
both sides, created offline; messages: new, moved, deleted and read on both sides; submission: a
message sent offline, which must reach the server's submissions exactly once and end in Sent
Items; conflicts: the conflict table, messages changed on both sides) run once clean and then
under each fault point:
  drop_request:CMD#k   the k-th CMD of the clean pass's command log cut after part of its request
  drop_reply:CMD#k     the k-th CMD run, its reply lost (the connection closed before it)
  kill:NAME            the child killed at a named crash point (SORVAN_CRASH_POINT); a point the
                       pass does not reach is reported "not passed" (the sample tries first the
                       points the clean pass passed, SORVAN_CRASH_TRACE); kill:A+B kills the
                       child at A, then the next child at B (CHAINED_KILLS)
  sigkill:MS           the child killed with SIGKILL MS milliseconds into the pass
  restart:MS           the server stopped and started on its directory and ports MS into the pass
  clock:SECONDS        the server's clock and the child's (SORVAN_CLOCK_STEP) moved by SECONDS
                       (-3600, 86400) during the pass
The duplicates and takeover cases have points of their own (OWN_POINTS) in place of those:
  notice:CMD#k         the server's pushes of the case's messages repeated while CMD#k waits
  retry:refuse|drop    a download's UID FETCH refused or its reply cut: the download retried
  takeover:CMD#k       the child owning the store held after CMD#k ran, a second `sorvan sync`
                       waiting for the store, the first killed: the second takes over
Without --all a fixed sample of the points runs (the test run's form; a case of CASE_SAMPLES
takes its own few); --all runs every point.
A failing point prints its seed and name with the checker's rows; `--seed S --points NAME`
reruns it alone. Points named in KNOWN_FAILURES are run and reported as known failures.
The last lines give the figures: points run, messages lost, duplicated, conflicts kept both, the
seconds taken; exit status 0 when every point held (known failures aside), 1 otherwise.
"""
import argparse
import base64
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
import checker  # noqa: E402
import mailbox_server  # noqa: E402
from mailbox_peer import control  # noqa: E402

USER, PASSWORD = "alice", "alicepw"
PASS_SECONDS = 120  # one pass of the synchroniser, as sorvan sync --seconds bounds it
ROUNDS = 5  # the passes after a fault until one completes

# The named crash points of the synchroniser's commits.
CRASH_POINTS = (
    "SyncJobExecute.start", "SyncJobExecute.locked", "SyncJobExecute.step", "SyncJobExecute.roundCompleted",
    "foldersync.scan.parent", "foldersync.scan.batch", "foldersync.delete.removed",
    "foldersync.localdel.cancelled", "foldersync.remotedel.demoted", "new-local-folder-created",
    "new-remote-folder-created", "download-new-saved", "upload-new-saved", "upload-new-marked",
    "upload-new-submitted", "upload-copy-copied", "upload-modified-saved", "conflict-copy-saved",
    "specialmsg.downloaded", "submit.marked", "submit.sent", "submit.answered",
)

# Cases, points of a case or a case's drops of one command, that fail for a reason too large to
# mend here: run (with --all or when named), reported with their rows, not counted as failures
# nor in the figures. case, (case, point) or (case, command) -> why.
KNOWN_FAILURES = {}

# The top folders the scenarios start from, each holding one message.
BASE_FOLDERS = ("Alder", "Birch", "Cedar", "Damson", "Elm", "Fir", "Ginkgo", "Hazel", "Iroko", "Juniper")
# Top folders without messages.
EMPTY_FOLDERS = ("Kauri", "Larch")
# The server path of Sent Items, where a message sent ends.
SENT_FOLDER = "Sent"


class Failure(Exception):
    pass


def mime(message_id, subject, body="A message of the fault suite.\r\n"):
    return ("From: Bob <bob@localhost>\r\nTo: alice@localhost\r\nSubject: %s\r\nMessage-ID: %s\r\n"
            "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s"
            % (subject, message_id, body))


class Fixture:
    """One mailbox server and one cached profile's home, with saved states to go back to."""

    def __init__(self, sorvan, work, verbose=False):
        self.sorvan = sorvan
        self.work = work
        self.home = os.path.join(work, "home")
        self.mailbox = os.path.join(work, "mailbox")
        self.verbose = verbose
        self.server = None
        self.ports = None
        self.env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))
        self.env.pop("SORVAN_CRASH_POINT", None)
        self.env.pop("SORVAN_CRASH_TRACE", None)
        self.env.pop("SORVAN_CLOCK_STEP", None)
        os.makedirs(self.env["TMPDIR"], exist_ok=True)

    # The server.
    def start_server(self):
        self.server = mailbox_server.MailboxServer(directory=self.mailbox, ports=self.ports).start()
        self.ports = (self.server.imap_port, self.server.imaps_port, self.server.control_port)

    def stop_server(self):
        if self.server is not None:
            self.server.stop()
            self.server = None

    def restart_server(self):
        self.stop_server()
        self.start_server()

    def control(self, op, **fields):
        answer = control.call(self.ports[2], op, **fields)
        if not answer.get("ok"):
            raise Failure("control %s %s: %s" % (op, json.dumps(fields)[:200], answer.get("error")))
        return answer

    def submitted(self, tokens):
        """How many times the server took each message of `tokens` (by the subject of the MIME it
        recorded, the stored copy's for a submission naming one)."""
        times = {token: 0 for token in tokens}
        if not tokens:
            return times
        for record in self.control("submissions")["submissions"]:
            text = base64.b64decode(record.get("mime_b64") or "").decode("utf-8", "replace")
            subject = next((line for line in text.split("\r\n") if line.lower().startswith("subject:")), "")
            for token in tokens:
                times[token] += token in subject.split()
        return times

    def log_size(self):
        try:
            return os.path.getsize(os.path.join(self.mailbox, "commands.log"))
        except OSError:
            return 0

    def commands_since(self, offset):
        return checker.log_commands(os.path.join(self.mailbox, "commands.log"), offset)

    # The client.
    def run(self, *words, timeout=180, env=None):
        done = subprocess.run([self.sorvan, "--home", self.home, *words], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, env=env or self.env)
        text = (done.stdout + done.stderr).decode("utf-8", "replace")
        if self.verbose:
            print("  sorvan %s -> %d %s" % (" ".join(words), done.returncode, text.strip()[-300:]), flush=True)
        return done.returncode, text

    def offline(self, *words):
        code, text = self.run(*words, "--offline")
        if code != 0:
            raise Failure("sorvan %s --offline: exit %d: %s" % (" ".join(words), code, text.strip()[-400:]))
        return text

    def child_sync(self, extra_env=None, during=None):
        """One pass in a child `sorvan sync`; `during(child, started)` runs beside it (a kill, a
        restart). The child's exit status (negative: the signal that ended it)."""
        env = dict(self.env, **(extra_env or {}))
        # `during` runs on this thread: a server it starts is a child of this thread, which the
        # launcher's servers end with (their parent-death signal).
        with tempfile.TemporaryFile() as output:
            child = subprocess.Popen(
                [self.sorvan, "--home", self.home, "sync", "--json", "--seconds", str(PASS_SECONDS)],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, env=env)
            if during is not None:
                during(child, time.monotonic())
            try:
                child.wait(timeout=PASS_SECONDS + 60)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
            output.seek(0)
            text = output.read().decode("utf-8", "replace")
        if self.verbose:
            print("  child sync -> %d %s" % (child.returncode, text.strip()[-300:]), flush=True)
        return child.returncode

    def recover(self):
        """Passes until one completes with nothing pending: the number of passes, or None. A pass
        that completes having moved messages is not yet the end: the folders' second steps (the
        server's originals of folders copied up deleted once no copy is pending) come in the next
        pass, so the last pass must complete having moved nothing."""
        for rounds in range(1, ROUNDS + 1):
            code, text = self.run("sync", "--json", "--seconds", str(PASS_SECONDS), timeout=PASS_SECONDS + 60)
            at = text.rfind('{"ok"')
            result = {}
            if at >= 0:
                try:
                    result = json.loads(text[at:])
                except ValueError:
                    result = {}
            if (code == 0 and result.get("complete") is True
                    and not any(result.get("counts", {"pending": 1}).values())):
                return rounds
        return None

    def local_store(self):
        for root, _, files in os.walk(os.path.join(self.home, "appdata")):
            for name in files:
                if name.endswith(".pst"):
                    return os.path.join(root, name)
        raise Failure("no local store in the home")

    def check(self, ledger, seed, point):
        path = os.path.join(self.work, "ledger.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(json.dumps(entry) + "\n" for entry in ledger))
        return checker.run({"server": self.mailbox, "user": USER, "local": self.local_store(), "ledger": path,
                            "seed": seed, "point": point, "strays": True})

    # Saved states: the server's snapshot and a copy of the home.
    def save(self, name):
        self.control("snapshot", name=name)
        kept = os.path.join(self.work, "homes", name)
        shutil.rmtree(kept, ignore_errors=True)
        shutil.copytree(self.home, kept, symlinks=True)

    def restore(self, name):
        self.control("clear_faults")
        self.control("set_clock_offset", seconds=0)
        self.control("restore", name=name)
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.copytree(os.path.join(self.work, "homes", name), self.home, symlinks=True)

    def setup(self):
        """The server with the base folders, each with one message; the cached profile
        synchronised with it; saved as "base"."""
        self.start_server()
        for i, name in enumerate(BASE_FOLDERS):
            self.control("create_folder", user=USER, path=name)
            self.control("deliver", user=USER, folder=name, filters=False,
                         mime=mime("<base-%d@faults>" % i, "Base tok-base-%d" % i))
        for name in EMPTY_FOLDERS:
            self.control("create_folder", user=USER, path=name)
        self.control("deliver", user=USER, folder="INBOX", filters=False,
                     mime=mime("<base-inbox@faults>", "Inbox tok-base-inbox"))
        code, text = self.run("profile", "create", "demo", "--server", "127.0.0.1:%d" % self.ports[0],
                              "--user", USER, "--password", PASSWORD)
        if code != 0:
            raise Failure("profile create: " + text)
        code, text = self.run("profile", "edit", "demo", "--cached")
        if code != 0:
            raise Failure("profile edit --cached: " + text)
        started = time.monotonic()
        if self.recover() is None:
            raise Failure("the first synchronisation did not complete")
        self.first_sync_seconds = time.monotonic() - started
        self.save("base")


def base_ledger():
    """The base messages where the base put them, and the base folders."""
    ledger = {}
    for i, name in enumerate(BASE_FOLDERS):
        ledger["<base-%d@faults>" % i] = {"message_id": "<base-%d@faults>" % i, "token": "tok-base-%d" % i,
                                          "folder": name, "deleted": False}
    ledger["<base-inbox@faults>"] = {"message_id": "<base-inbox@faults>", "token": "tok-base-inbox",
                                     "folder": "INBOX", "deleted": False}
    return ledger


class Scenario:
    """The changes of one case on both sides, and the ledger of what must hold after them."""

    def __init__(self, fixture, seed):
        self.fx = fixture
        self.rng = random.Random(seed)
        self.messages = base_ledger()
        self.folders = {name: True for name in BASE_FOLDERS + EMPTY_FOLDERS}  # path -> kept (False: deliberately deleted)
        self.actions = []
        self.sent = []  # tokens of the messages sent offline: each must be submitted exactly once

    def note(self, text):
        self.actions.append(text)

    def move_folder_paths(self, old, new):
        """A folder's path changed: its ledger lines follow."""
        for path in list(self.folders):
            if path == old or path.startswith(old + "/"):
                kept = self.folders.pop(path)
                self.folders[new + path[len(old):]] = kept
        for entry in self.messages.values():
            folder = entry["folder"]
            if folder == old or folder.startswith(old + "/"):
                entry["folder"] = new + folder[len(old):]

    def delete_folder(self, path):
        for entry in self.messages.values():
            if entry["folder"] == path or entry["folder"].startswith(path + "/"):
                entry["deleted"] = True
        for known in list(self.folders):
            if known == path or known.startswith(path + "/"):
                self.folders[known] = False

    def ledger(self):
        lines = [{"folder_tree": path} if kept else {"folder_tree": path, "deleted": True}
                 for path, kept in sorted(self.folders.items())]
        return lines + [dict(entry) for entry in self.messages.values()]


def folders_scenario(scenario):
    """Folders renamed, moved and deleted on both sides and created offline, each change on folders
    of its own, chosen by the seed."""
    fx, rng = scenario.fx, scenario.rng
    names = list(BASE_FOLDERS)
    rng.shuffle(names)
    (both_renamed, deleted_added, moved_local, moved_server, deleted_server, renamed_server, renamed_local,
     target_local, target_server, untouched) = names
    suffix = rng.randrange(10, 99)

    # Renamed on both sides: the local name wins.
    local_name, server_name = "%sLocal%d" % (both_renamed, suffix), "%sServer%d" % (both_renamed, suffix)
    fx.offline("folder", "rename", both_renamed, local_name)
    fx.control("rename_folder", user=USER, path=both_renamed, name=server_name)
    scenario.move_folder_paths(both_renamed, local_name)
    scenario.note("both renamed %s: local %s, server %s" % (both_renamed, local_name, server_name))

    # Deleted offline while the server adds a message to it: the folder comes back with it (the
    # message deleted with it offline is left unjudged: either outcome keeps the user's data).
    fx.offline("folder", "delete", deleted_added, "--with-messages")
    token = "tok-added-%d" % suffix
    fx.control("deliver", user=USER, folder=deleted_added, filters=False,
               mime=mime("<added-%d@faults>" % suffix, "Added " + token))
    index = BASE_FOLDERS.index(deleted_added)
    scenario.messages.pop("<base-%d@faults>" % index)
    scenario.messages["<added-%d@faults>" % suffix] = {"message_id": "<added-%d@faults>" % suffix, "token": token,
                                                       "folder": deleted_added, "deleted": False}
    scenario.note("deleted offline %s, a message added on the server" % deleted_added)

    # Moved offline, moved on the server.
    fx.offline("folder", "move", moved_local, target_local)
    scenario.move_folder_paths(moved_local, target_local + "/" + moved_local)
    fx.control("move_folder", user=USER, path=moved_server, to=target_server)
    scenario.move_folder_paths(moved_server, target_server + "/" + moved_server)
    scenario.note("moved offline %s into %s; on the server %s into %s" % (moved_local, target_local, moved_server,
                                                                           target_server))

    # Deleted offline (an empty folder: one holding messages is the case "deleted-full"),
    # deleted on the server.
    empty = rng.choice(EMPTY_FOLDERS)
    fx.offline("folder", "delete", empty)
    scenario.delete_folder(empty)
    fx.control("delete_folder", user=USER, path=deleted_server)
    scenario.delete_folder(deleted_server)
    scenario.note("deleted offline %s, on the server %s" % (empty, deleted_server))

    # Renamed on one side.
    fx.control("rename_folder", user=USER, path=renamed_server, name=renamed_server + "Renamed")
    scenario.move_folder_paths(renamed_server, renamed_server + "Renamed")
    fx.offline("folder", "rename", renamed_local, renamed_local + "Offline")
    scenario.move_folder_paths(renamed_local, renamed_local + "Offline")
    scenario.note("renamed on the server %s, offline %s" % (renamed_server, renamed_local))

    # Created offline, with a folder below it.
    made = "Made%d" % suffix
    fx.offline("folder", "create", made)
    fx.offline("folder", "create", made + "/Below")
    scenario.folders[made] = True
    scenario.folders[made + "/Below"] = True
    scenario.note("created offline %s and %s/Below" % (made, made))


def messages_scenario(scenario):
    """Messages moved, deleted and read on both sides and new on the server, each change on a
    folder's message of its own, chosen by the seed (an edit on the server is the case
    "edited-server")."""
    fx, rng = scenario.fx, scenario.rng
    names = list(BASE_FOLDERS)
    rng.shuffle(names)
    (local_from, local_to, local_deleted, local_read, server_new, server_from, server_to, server_deleted,
     server_read) = names[:9]
    suffix = rng.randrange(10, 99)

    def base(folder):
        return scenario.messages["<base-%d@faults>" % BASE_FOLDERS.index(folder)]

    # Offline: a message moved, one deleted for good, one read. (No new message: the local store
    # of a profile synchronised by sorvan alone names no Drafts folder yet, so `draft --offline`
    # has nowhere to save.)
    fx.offline("move", local_from, "1", local_to)
    base(local_from)["folder"] = local_to
    fx.offline("delete", local_deleted, "1", "--permanent")
    base(local_deleted)["deleted"] = True
    fx.offline("show", local_read, "1")
    scenario.note("offline: moved %s's message into %s; deleted %s's; read %s's" % (
        local_from, local_to, local_deleted, local_read))

    # On the server: a new message, one edited, one moved, one deleted, one read.
    token = "tok-new-%d" % suffix
    fx.control("deliver", user=USER, folder=server_new, filters=False,
               mime=mime("<new-%d@faults>" % suffix, "New " + token))
    scenario.messages[token] = {"message_id": "<new-%d@faults>" % suffix, "token": token, "folder": server_new,
                                "deleted": False}
    fx.control("move", user=USER, folder=server_from, uid=1, to=server_to)
    base(server_from)["folder"] = server_to
    fx.control("delete", user=USER, folder=server_deleted, uid=1)
    base(server_deleted)["deleted"] = True
    fx.control("flag", user=USER, folder=server_read, uid=1, add=["\\Seen"])
    scenario.note("server: new %s in %s; moved %s's into %s; deleted %s's; read %s's" % (
        token, server_new, server_from, server_to, server_deleted, server_read))


def submission_scenario(scenario):
    """A message sent offline (queued in the local Outbox): the pass submits it on the server and
    the transport sends it once; it ends in Sent Items on both sides. How many times the server
    took it is its `submissions` record, judged with the ledger."""
    fx = scenario.fx
    token = "tok-sent-%d" % scenario.rng.randrange(10, 99)
    fx.offline("send", "--to", "bob@localhost", "--subject", "Sent " + token, "--body", "Sent offline.")
    scenario.messages[token] = {"message_id": None, "token": token, "folder": SENT_FOLDER, "deleted": False}
    scenario.sent.append(token)
    scenario.note("sent offline %s" % token)


def edited_server_scenario(scenario):
    """A message's subject and importance edited on the server (another client's property change,
    its UID kept): the local copy follows."""
    name = scenario.rng.choice(BASE_FOLDERS)
    entry = scenario.messages["<base-%d@faults>" % BASE_FOLDERS.index(name)]
    scenario.fx.control("edit", user=USER, folder=name, uid=1,
                        set={"0x0037001F": "Edited %s" % entry["token"], "0x00170003": 2})
    scenario.note("edited on the server %s's message" % name)


def deleted_full_scenario(scenario):
    """A folder holding a message deleted offline, nothing changed on the server: gone from both
    sides once synchronised."""
    name = scenario.rng.choice(BASE_FOLDERS)
    scenario.fx.offline("folder", "delete", name, "--with-messages")
    scenario.delete_folder(name)
    scenario.note("deleted offline %s with its message" % name)


# ---- Duplicates, and two processes on one store: cases with points of their own ----

def duplicates_scenario(scenario):
    """A message new on the server (the pass's update lists it: the initial update's row) and one
    moved offline; the case's points bring the news of them twice (the server's pushes repeated
    while the pass runs, the new one's download failed and retried). Each must end once on each
    side."""
    fx, rng = scenario.fx, scenario.rng
    names = list(BASE_FOLDERS)
    rng.shuffle(names)
    new_in, moved_from, moved_to = names[:3]
    suffix = rng.randrange(10, 99)
    token, message_id = "tok-twice-%d" % suffix, "<twice-%d@faults>" % suffix
    uid = fx.control("deliver", user=USER, folder=new_in, filters=False, mime=mime(message_id, "Twice " + token))["uid"]
    scenario.messages[message_id] = {"message_id": message_id, "token": token, "folder": new_in, "deleted": False}
    fx.offline("move", moved_from, "1", moved_to)
    scenario.messages["<base-%d@faults>" % BASE_FOLDERS.index(moved_from)]["folder"] = moved_to
    # What the notice points repeat: the new message's arrival, the moved one's change (its
    # server copy is still where the move found it until the pass moves it).
    fx.repeated_notices = [{"op": "notify", "user": USER, "folder": new_in, "uid": uid, "times": 2},
                           {"op": "notify", "user": USER, "folder": moved_from, "uid": 1, "word": "PropertyChange",
                            "times": 2}]
    scenario.note("new on the server %s in %s; moved offline %s's into %s" % (token, new_in, moved_from, moved_to))


def takeover_scenario(scenario):
    """The messages case's changes on both sides, for a pass that a second process takes over."""
    messages_scenario(scenario)


def takeover_sent_scenario(scenario):
    """A message sent offline, for a pass that a second process takes over: sent exactly once."""
    submission_scenario(scenario)


def notice_point(suite, what):
    """notice:CMD#k: while the k-th CMD of the pass waits for its reply, the server pushes the
    scenario's notices again, each twice (a push repeated; for the new message also a push of a
    message the update lists)."""
    fx = suite.fx
    name, _, k = what.rpartition("#")
    fx.control("fault", kind="delay", command=name, skip=int(k), seconds=1, requests=fx.repeated_notices)
    status = fx.child_sync()
    fx.control("clear_faults")
    return "exit %d" % status


def retry_point(suite, what):
    """retry:refuse, retry:drop: the pass's UID FETCH from its second on refused four times (the
    body's read tries again at once, then the message waits for the folder's download retry
    round), or the second's connection dropped in its reply: the download is tried again."""
    fx = suite.fx
    if what == "refuse":
        fx.control("fault", kind="refuse", command="UID FETCH", skip=1, count=4, status="NO", text="try later")
    else:
        fx.control("fault", kind="drop", command="UID FETCH", skip=1, after_bytes=40)
    status = fx.child_sync()
    fx.control("clear_faults")
    return "exit %d" % status


def _lock_held(path):
    """Whether a process holds the flock on `path` (/proc/locks names its inode)."""
    try:
        inode = ":%d " % os.stat(path).st_ino
        with open("/proc/locks", encoding="ascii", errors="replace") as locks:
            return any("FLOCK" in line and inode in line for line in locks)
    except OSError:
        return False


def _sync_log_of(store, pid):
    """The text of process `pid`'s synchroniser log beside the local store ("" when none)."""
    for root, _, files in os.walk(store + ".syncLogs"):
        for name in files:
            if name.endswith("_sorvan.%06d.txt" % pid):
                with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                    return f.read()
    return ""


def takeover_point(suite, what):
    """takeover:CMD#k: a `sorvan sync` owning the store, its pass held after its k-th CMD ran on
    the server (the reply withheld), and a second one on the same home waiting for it
    ("ipcLocked" in its log); the owner killed with SIGKILL, the second takes the store over and
    completes its pass. None when the owner's pass never got there."""
    fx = suite.fx
    store = fx.local_store()
    name, _, k = what.rpartition("#")
    # The longest hold the server gives (the kill ends the wait long before).
    fx.control("fault", kind="delay", command=name, skip=int(k), seconds=60)
    command = [fx.sorvan, "--home", fx.home, "sync", "--json", "--seconds", str(PASS_SECONDS)]
    with tempfile.TemporaryFile() as owner_out, tempfile.TemporaryFile() as other_out:
        owner = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=owner_out, stderr=subprocess.STDOUT,
                                 env=fx.env)
        other = None
        try:
            deadline = time.monotonic() + 60
            while owner.poll() is None and not _lock_held(store + ".sync.lock") and time.monotonic() < deadline:
                time.sleep(0.05)
            if owner.poll() is not None or not _lock_held(store + ".sync.lock"):
                raise Failure("takeover: the first pass never held the store's lock (exit %s)" % owner.poll())
            other = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=other_out, stderr=subprocess.STDOUT,
                                     env=fx.env)
            deadline = time.monotonic() + 50  # within the owner's hold
            while (owner.poll() is None and other.poll() is None and time.monotonic() < deadline
                   and "(ipcLocked)" not in _sync_log_of(store, other.pid)):
                time.sleep(0.05)
            if owner.poll() is not None:
                return None  # the owner's pass ended before it met the command
            if "(ipcLocked)" not in _sync_log_of(store, other.pid):
                raise Failure("takeover: the second process never waited for the owner")
            owner.send_signal(signal.SIGKILL)
            owner.wait()
            fx.control("clear_faults")
            other.wait(timeout=PASS_SECONDS + 60)
        finally:
            for child in (owner, other):
                if child is not None and child.poll() is None:
                    child.kill()
                    child.wait()
        other_out.seek(0)
        text = other_out.read().decode("utf-8", "replace")
    log = _sync_log_of(store, other.pid)
    waited = log.find("(ipcLocked)")
    at = text.rfind('{"ok"')
    try:
        result = json.loads(text[at:]) if at >= 0 else {}
    except ValueError:
        result = {}
    if waited < 0 or log.find("PST lock acquired", waited) < 0 or other.returncode != 0 or not result.get("complete"):
        raise Failure("takeover: the second process did not take over and complete (exit %s): %s" % (
            other.returncode, text.strip()[-300:]))
    return "owner killed; the other took over (exit 0, complete)"


# The cases whose points are their own (in place of the drawn drops and kills, with --all too),
# and the point kinds of them.
OWN_POINTS = {"duplicates": ("notice:UID SEARCH#0", "notice:UID FETCH#1", "notice:UID SORT#0", "retry:refuse",
                             "retry:drop", "takeover:UID FETCH#1", "takeover:UID VYNCOPY#0"),
              "takeover": ("takeover:VYNSELECT#0", "takeover:UID VYNCOPY#0", "takeover:UID EXPUNGE#0"),
              "takeover-sent": ("takeover:VYNSAVE#0", "takeover:VYNSUBMIT#0", "takeover:UID STORE#0")}
OWN_KINDS = {"notice": notice_point, "retry": retry_point, "takeover": takeover_point}


def conflicts_scenario(scenario):
    """The conflict table, each row on a folder's message of its own (chosen by the seed): changed
    offline through sorvan's verbs and on the server through the control port. The same subject
    edited on both sides keeps both versions (the local one on the message, the server's on a
    conflict copy); a local subject edit against a server importance edit merges; an edit racing a
    deletion wins either way (re-created on the server, brought back locally); a message deleted on
    both sides stays deleted; read on both sides (flagged too on the server) is read once."""
    fx, rng = scenario.fx, scenario.rng
    names = list(BASE_FOLDERS)
    rng.shuffle(names)
    same, merged, edit_deleted, deleted_edited, both_deleted, read = names[:6]
    suffix = rng.randrange(10, 99)

    def base(folder):
        return scenario.messages["<base-%d@faults>" % BASE_FOLDERS.index(folder)]

    mine, theirs = "tok-mine-%d" % suffix, "tok-theirs-%d" % suffix
    fx.offline("edit", same, "1", "--subject", "Conflict " + mine)
    fx.control("edit", user=USER, folder=same, uid=1, set={"0x0037001F": "Conflict " + theirs})
    # The conflict copy is a message of its own (its own Message-ID): both are known by their tokens.
    base(same).update(message_id=None, token=mine, conflict=True, conflict_tokens=[mine, theirs])

    token = "tok-merged-%d" % suffix
    fx.offline("edit", merged, "1", "--subject", "Merged " + token)
    fx.control("edit", user=USER, folder=merged, uid=1, set={"0x00170003": 2})
    base(merged).update(token=token, props={"0x00170003": 2})

    token = "tok-revived-%d" % suffix
    fx.offline("edit", edit_deleted, "1", "--subject", "Revived " + token)
    fx.control("delete", user=USER, folder=edit_deleted, uid=1)
    base(edit_deleted).update(token=token)

    token = "tok-back-%d" % suffix
    fx.offline("delete", deleted_edited, "1", "--permanent")
    fx.control("edit", user=USER, folder=deleted_edited, uid=1, set={"0x0037001F": "Back " + token})
    base(deleted_edited).update(token=token)

    fx.offline("delete", both_deleted, "1", "--permanent")
    fx.control("delete", user=USER, folder=both_deleted, uid=1)
    base(both_deleted)["deleted"] = True

    fx.offline("show", read, "1")
    fx.control("flag", user=USER, folder=read, uid=1, add=["\\Seen", "\\Flagged"])
    base(read)["read"] = True
    scenario.note("same subject both sides %s; subject here, importance there %s; edited here, deleted there %s; "
                  "deleted here, edited there %s; deleted on both %s; read on both %s" % (
                      same, merged, edit_deleted, deleted_edited, both_deleted, read))


CASES = {"folders": folders_scenario, "messages": messages_scenario, "edited-server": edited_server_scenario,
         "deleted-full": deleted_full_scenario, "submission": submission_scenario,
         "duplicates": duplicates_scenario, "takeover": takeover_scenario, "takeover-sent": takeover_sent_scenario,
         "conflicts": conflicts_scenario}
# The cases a run takes unless --cases names others.
DEFAULT_CASES = ("folders", "submission", "takeover", "conflicts")
# Chains of kills of a case (run with --all): the offline side's commit killed, then the
# restarted child's transport killed after VYNSUBMIT's last byte.
CHAINED_KILLS = {"submission": ("kill:upload-new-submitted+submit.sent", "kill:upload-new-submitted+submit.marked")}
# A case's own sample (the points its run takes without --all or --points), in place of the
# clean pass and the drawn points: the submission's rounds are costly, so its sample is one chain
# that meets both of its faults (killed after the server's submit, the restarted pass submitted it
# again; killed after VYNSUBMIT's last byte, the next pass took the in-doubt mark off and it was
# sent again) and ends judged like a clean pass (sent once, in Sent Items on both sides). The
# conflict table's sample is its clean pass alone ("clean"): the kill after the conflict copy's
# save and the drops of its commands run with --all (and in the folder tests' mailbox table).
CASE_SAMPLES = {"submission": ("kill:upload-new-submitted+submit.sent",), "takeover": ("takeover:VYNSELECT#0",),
                "conflicts": ("clean",)}


def sample_points(points, count, rng):
    """`count` of the points, in their order: first one of each command (or crash point) named,
    so that a pass of many listings does not crowd out its few other commands, then any."""
    if len(points) <= count:
        return list(points)
    by_name = {}
    for point in points:
        by_name.setdefault(point.partition(":")[2].rpartition("#")[0] or point, []).append(point)
    names = sorted(by_name)
    rng.shuffle(names)
    chosen = [rng.choice(by_name[name]) for name in names[:count]]
    rest = [p for p in points if p not in chosen]
    chosen += rng.sample(rest, count - len(chosen)) if len(chosen) < count else []
    return sorted(chosen, key=points.index)


class Suite:
    def __init__(self, fixture, seed, all_points, only, known):
        self.fx = fixture
        self.seed = seed
        self.all = all_points
        self.only = only
        self.known = known
        self.results = []  # (case, point, verdict, detail)
        self.figures = {"lost": 0, "duplicated": 0, "conflicts_kept_both": 0}
        self.known_figures = {"lost": 0, "duplicated": 0}  # of the known failures
        self.received = {}  # "CMD#k" -> the bytes the clean pass's k-th CMD took in
        self.shard = (0, 1)  # this run takes points index, index + count, ...
        self.reached = set()  # the crash points the case's clean pass passed
        self.case = None  # the case running

    def judge(self, case, point, scenario, outcome):
        started = time.monotonic()
        rounds = self.fx.recover()
        rows, ok = self.fx.check(scenario.ledger(), self.seed, "%s/%s" % (case, point))
        kinds = {}
        verdict_row = rows[-1] if rows else ""
        for word in verdict_row.split():
            name, _, number = word.partition("=")
            if number.isdigit():
                kinds[name] = int(number)
        for token, times in self.fx.submitted(scenario.sent).items():
            if times != 1:
                ok = False
                kind = "lost" if times == 0 else "duplicated"
                kinds[kind] = kinds.get(kind, 0) + (1 if times == 0 else times - 1)
                rows.insert(0, "%s: %s submitted %d times" % (kind, token, times))
        if rounds is None:
            ok = False
            rows.insert(0, "no pass completed in %d rounds after the fault" % ROUNDS)
        command = point.partition(":")[2].rpartition("#")[0] if point.startswith("drop") else None
        known = self.known.get(case) or self.known.get((case, point)) or self.known.get((case, command))
        verdict = "ok" if ok else ("known" if known else "FAILED")
        figures = self.figures if verdict != "known" else self.known_figures
        figures["lost"] += kinds.get("lost", 0) + kinds.get("folders_lost", 0)
        figures["duplicated"] += kinds.get("duplicated", 0) + kinds.get("folders_duplicated", 0)
        if ok:
            self.figures["conflicts_kept_both"] += kinds.get("conflicts", 0)
        self.results.append((case, point, verdict, outcome))
        print("%-6s %s/%s (%s; %s passes after; %.0f s)" % (verdict, case, point, outcome, rounds,
                                                             time.monotonic() - started), flush=True)
        if not ok:
            print("       seed=%d point=%s; rerun: --seed %d --cases %s --points '%s'" % (
                self.seed, point, self.seed, case, point))
            if known:
                print("       known: " + known)
            for row in rows:
                print("       " + row)
            for action in scenario.actions:
                print("       did: " + action)

    def run_case(self, case):
        fx = self.fx
        rng = random.Random(self.seed)
        fx.restore("base")
        self.case = case
        scenario = Scenario(fx, self.seed)
        CASES[case](scenario)
        fx.save("ready-" + case)
        if not self.all and case in CASE_SAMPLES and not self.only:
            # The case's own sample needs no command log: its points run on the scenario as it is
            # (each must be reached), and each ends judged as a clean pass would be.
            for point in CASE_SAMPLES[case]:
                fx.restore("ready-" + case)
                outcome = self.fault(point)
                if outcome is None:
                    self.results.append((case, point, "FAILED", "not passed"))
                    print("FAILED %s/%s (the sample's point was not passed)" % (case, point), flush=True)
                    continue
                self.judge(case, point, scenario, outcome)
            return

        # The clean pass, whose command log names the drop points and whose trace the crash
        # points it passes.
        offset = fx.log_size()
        trace = os.path.join(fx.work, "crash-trace")
        if os.path.exists(trace):
            os.remove(trace)
        started = time.monotonic()
        status = fx.child_sync({"SORVAN_CRASH_TRACE": trace})
        clean_ms = int((time.monotonic() - started) * 1000)
        commands = fx.commands_since(offset)
        try:
            with open(trace, encoding="utf-8") as f:
                self.reached = set(f.read().split())
        except FileNotFoundError:
            self.reached = set()
        self.judge(case, "clean", scenario, "exit %d, %d commands, %d ms" % (status, len(commands), clean_ms))

        if case in self.known:
            return  # the clean pass already shows the fault; its points would only repeat it
        self.received = {}
        counted = {}
        for record in commands:
            k = counted.get(record["command"], 0)
            counted[record["command"]] = k + 1
            self.received["%s#%d" % (record["command"], k)] = int(record.get("received") or 0)
        points, kills_wanted = self.points(commands, clean_ms, rng)
        # A named kill, timed kill, restart or clock step runs as named (a timed one's time was
        # drawn from another run's clean pass).
        points += [p for p in sorted(self.only - set(points))
                   if p.partition(":")[0] in ("kill", "sigkill", "restart", "clock")]
        # A point goes to the shard its name falls to: each shard's clean pass is its own, and
        # the order of its commands (not their names) may differ from another shard's. (A CRC's
        # remainder by 3 split the folder case's points 112/122/154; a digest's, 138/117/133.)
        index, count = self.shard
        points = [p for p in points if int(hashlib.sha256(p.encode()).hexdigest(), 16) % count == index]
        for point in sorted(self.only - set(points) - {"clean"}):
            print("--     %s/%s (no such point in this case%s)" % (
                self.case, point, "" if count == 1 else " or not in this shard"), flush=True)
        kills = 0
        for point in points:
            if self.only and point not in self.only:
                continue
            if point.startswith("kill:") and kills_wanted is not None and kills >= kills_wanted and not self.only:
                continue
            fx.restore("ready-" + case)
            outcome = self.fault(point)
            if outcome is None:
                self.results.append((case, point, "not passed", ""))
                print("%-6s %s/%s" % ("--", case, point), "(not passed)", flush=True)
                continue
            kills += point.startswith("kill:")
            self.judge(case, point, scenario, outcome)

    def points(self, commands, clean_ms, rng):
        if self.case in OWN_POINTS:
            return list(OWN_POINTS[self.case]), None
        # Points named with --points are looked for among every point, so that a point a run of
        # --all printed is found again without --all.
        every = self.all or bool(self.only)
        counted = {}
        drops = []
        for record in commands:
            name = record["command"]
            k = counted.get(name, 0)
            counted[name] = k + 1
            drops.append("drop_request:%s#%d" % (name, k))
            drops.append("drop_reply:%s#%d" % (name, k))
        kills = ["kill:" + name for name in CRASH_POINTS] + list(CHAINED_KILLS.get(self.case, ()))
        if not every:
            # Tried in this order until enough of them were passed: those the clean pass passed
            # first (the same ones a try of each would find, without a pass for each of the others).
            rng.shuffle(kills)
            kills.sort(key=lambda point: point[len("kill:"):] not in self.reached)
        span = max(clean_ms, 500)
        randoms = ["sigkill:%d" % rng.randrange(100, span) for _ in range(8 if every else 2)]
        restarts = ["restart:%d" % rng.randrange(100, span) for _ in range(3 if every else 1)]
        clocks = ["clock:-3600", "clock:86400"]
        if every:
            # Each command's first drops before the repeats (many listings): a run cut short has
            # met every kind of command.
            firsts = [p for p in drops if p.endswith("#0")]
            return kills + randoms + restarts + clocks + firsts + [p for p in drops if p not in firsts], None
        return sample_points(drops, 8, rng) + kills + randoms + restarts + clocks, 4

    def fault(self, point):
        """Runs the pass under the fault: a line of what happened, or None for a crash point the
        pass did not reach."""
        fx = self.fx
        kind, _, what = point.partition(":")
        if kind == "clean":
            return "exit %d" % fx.child_sync()
        if kind in ("drop_request", "drop_reply"):
            name, _, k = what.rpartition("#")
            fields = {"skip": int(k)}
            if kind == "drop_request":
                # Half of what the clean pass's command took in: inside its literal where it has one.
                fields.update(kind="drop_request", after_bytes=max(self.received.get(what, 0) // 2, 1))
            else:
                fields.update(kind="drop", after_bytes=0)
            fx.control("fault", command=name, **fields)
            status = fx.child_sync()
            fx.control("clear_faults")
            return "exit %d" % status
        if kind == "kill":
            # "A+B": killed at A, then the restarted child killed at B (a chain of kills).
            for name in what.split("+"):
                if fx.child_sync({"SORVAN_CRASH_POINT": name}) != -signal.SIGKILL:
                    return None
            return "killed" if "+" not in what else "killed %d times" % (what.count("+") + 1)
        if kind == "sigkill":
            def kill(child, started):
                if _wait_until(child, started, int(what)):
                    child.send_signal(signal.SIGKILL)
            status = fx.child_sync(during=kill)
            return "exit %d" % status
        if kind == "restart":
            def restart(child, started):
                if _wait_until(child, started, int(what)):
                    fx.restart_server()
            status = fx.child_sync(during=restart)
            if fx.server is None:
                fx.start_server()
            return "exit %d" % status
        if kind == "clock":
            seconds = int(what)

            def step(child, started):
                if _wait_until(child, started, 300):
                    fx.control("set_clock_offset", seconds=seconds)
            status = fx.child_sync({"SORVAN_CLOCK_STEP": "%d@300" % seconds}, during=step)
            return "exit %d" % status
        if kind in OWN_KINDS:
            return OWN_KINDS[kind](self, what)
        raise Failure("unknown point " + point)


def _wait_until(child, started, milliseconds):
    """Waits until `milliseconds` into the child's run; False when it ended before."""
    while child.poll() is None:
        if (time.monotonic() - started) * 1000 >= milliseconds:
            return True
        time.sleep(0.01)
    return False


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sorvan", required=True)
    parser.add_argument("--all", action="store_true", help="every point, not the sample")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cases", help="comma-separated, of: %s (default %s; with --all every case)" % (
        ", ".join(CASES), ",".join(DEFAULT_CASES)))
    parser.add_argument("--points", default="", help="only these points (comma-separated)")
    parser.add_argument("--keep", help="work in this directory and keep it")
    parser.add_argument("--shard", default="0/1",
                        help="I/N: only the points whose names fall to the I-th of N (N runs side by side "
                             "share --all)")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args(argv)
    cases = ([c for c in args.cases.split(",") if c] if args.cases
             else list(CASES) if args.all else list(DEFAULT_CASES))
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        parser.error("unknown case %s (of %s)" % (", ".join(unknown), ", ".join(CASES)))
    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="sync-faults.")
    os.makedirs(work, exist_ok=True)
    started = time.monotonic()
    cpu_before = os.times()
    fixture = Fixture(os.path.abspath(args.sorvan), work, args.verbose)
    print("seed %d, %s, cases %s" % (args.seed, "every point" if args.all else "the sample", ",".join(cases)),
          flush=True)
    suite = Suite(fixture, args.seed, args.all, set(p for p in args.points.split(",") if p), KNOWN_FAILURES)
    try:
        index, count = (int(n) for n in args.shard.split("/"))
        if not 0 <= index < count:
            raise ValueError(args.shard)
    except ValueError:
        parser.error("--shard takes I/N with 0 <= I < N")
    suite.shard = (index, count)
    try:
        fixture.setup()
        print("first synchronisation: %.0f s" % fixture.first_sync_seconds, flush=True)
        for case in cases:
            try:
                suite.run_case(case)
            except (Failure, subprocess.TimeoutExpired) as e:
                print("FAILED %s seed=%d: %s" % (case, args.seed, e), flush=True)
                suite.results.append((case, "", "FAILED", str(e)))
    except (Failure, subprocess.TimeoutExpired, OSError) as e:
        print("FAILED seed=%d: %s" % (args.seed, e), flush=True)
        suite.results.append(("setup", "", "FAILED", str(e)))
    finally:
        fixture.stop_server()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    cpu = os.times()
    children = (cpu.children_user + cpu.children_system) - (cpu_before.children_user + cpu_before.children_system)
    failed = [r for r in suite.results if r[2] == "FAILED"]
    known = [r for r in suite.results if r[2] == "known"]
    held = [r for r in suite.results if r[2] == "ok"]
    not_passed = [r for r in suite.results if r[2] == "not passed"]
    print("points: %d held, %d failed, %d known failures, %d not passed" % (len(held), len(failed), len(known),
                                                                          len(not_passed)))
    for case, point, _, _ in failed:
        print("failed: %s/%s" % (case, point))
    print("messages lost %d, duplicated %d, conflicts kept both %d" % (
        suite.figures["lost"], suite.figures["duplicated"], suite.figures["conflicts_kept_both"]))
    if known:
        print("in the known failures: lost %d, duplicated %d" % (suite.known_figures["lost"],
                                                                 suite.known_figures["duplicated"]))
    print("took %.0f s, child processes' CPU %.0f s" % (time.monotonic() - started, children))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
