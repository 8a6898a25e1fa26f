#!/usr/bin/python3
"""`sorvan mount` through the kernel over the home's seeded mailbox (alice's demo profile), with
Python's standard library as the reader:

  tools/sorvan/mount_check.py --sorvan BUILD/tools/sorvan/sorvan [--home DIR] [--keep]

- the root lists the stores; os.walk finds each folder of the census once under SorvanMsgStore,
  and in each folder one MSG_ directory per UID of the census;
- fsx-style reads (random offsets and lengths, two readers at once) of body.txt and body.html equal
  the text and HTML that Python's email takes from the message fetched with imaplib (body.txt, a
  copied value, may end with one zero byte more);
- every attachment's data file equals the payload Python's email decodes (read whole and at random
  offsets), the recipient files name the To and Cc addresses, the subject's files in both string
  widths hold the subject Python's email reads, and a folder lists its search criteria exactly
  when it answers for them; the seeded Finder's name the Inbox's directory and its restriction;
- the server store, which lists no named properties of its own, shows the 512 probed identifiers;
- a message the control port delivers appears once the folder's 10-second reuse has passed, and a
  deleted one leaves;
- a cached profile's root lists its local store ("OfflineMsgStore"), the other one's does not; its
  local folders' status files show the synchronisation section, the server's the head alone, the
  wrapper store's the wrappers' dumps, whose entry IDs the describer names (the local store as
  "OfflineMsgStore", a folder by its directory name);
- the cached profile's "MsgStoreSync": the synchroniser's status with the job's queues, the budget
  in syncLock.txt; 0 written holds the runs (the budget keeps falling, a delivered message stays
  out of the local store), a large number gives them back (the message comes down), a 20-digit
  one keeps the budget; a local folder's sync key then reads synchronized, and a message
  of the wrapper store's Inbox shows the message wrapper's dump in its status;
- a second `mount` of the same folder exits 2; a second sorvan of the home logs that the drive is
  already mounted, once, in the home's log;
- SIGTERM and Ctrl-C (SIGINT) unmount and put FuseDrive back; SIGKILL leaves nothing mounted.
Exit status 0 when all of it holds; the last line is "N passed, M failed".
"""
import argparse
import email
import email.policy
import email.utils
import errno
import imaplib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "tests", "server")
sys.path.insert(0, SERVER)
from mailbox_peer import control  # noqa: E402

# Every wait is bounded.
MOUNT_WAIT = 60.0
REUSE_WAIT = 40.0


def dead_mount(folder):
    """A mount whose process is gone: the kernel answers its file system's figures with ENOTCONN."""
    try:
        os.statvfs(folder)
    except OSError as error:
        return error.errno == errno.ENOTCONN
    return False


def mounted(folder):
    folder = os.path.realpath(folder)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 4 and fields[4].replace("\\040", " ") == folder:
                return True
    return False


def drive_name(text):
    """A display name as the drive shows it: bytes above 127 and control bytes '?', the reserved
    characters spaces."""
    out = []
    for byte in text.encode("utf-8") if isinstance(text, str) else text:
        if byte < 32 or byte >= 127:
            out.append("?")
        elif chr(byte) in '*/:<>?\\|':
            out.append(" ")
        else:
            out.append(chr(byte))
    return "".join(out)


class Check:
    def __init__(self, sorvan, home, verbose):
        self.sorvan = sorvan
        self.home = home
        self.verbose = verbose
        self.passed = 0
        self.failed = 0
        self.dir = tempfile.mkdtemp(prefix="sorvan-mount-")
        self.mnt = os.path.join(self.dir, "mbx")
        os.mkdir(self.mnt)
        self.child = None

    def check(self, condition, text):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED: " + text, flush=True)

    def run(self, arguments, timeout=120):
        return subprocess.run([self.sorvan, "--home", self.home] + arguments, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def start_mount(self, extra=(), ignore_sigint=False):
        """Starts `sorvan mount` and waits (bounded) until it printed the root: the logon is done
        and the drive serves the stores."""
        command = [self.sorvan, "--home", self.home, "mount", self.mnt] + list(extra)
        preexec = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
        self.child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, preexec_fn=preexec)
        first = []
        reader = threading.Thread(target=lambda: first.append(self.child.stdout.readline()), daemon=True)
        reader.start()
        reader.join(MOUNT_WAIT)
        return bool(first) and "mounted as" in first[0] and mounted(self.mnt)

    def stop_mount(self, how):
        self.child.send_signal(how)
        try:
            out, err = self.child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.child.kill()
            out, err = self.child.communicate()
        return self.child.returncode, out, err

    def settings(self):
        values = {}
        with open(os.path.join(self.home, "server", "instance")) as f:
            for line in f:
                if "=" in line:
                    key, value = line.rstrip("\n").split("=", 1)
                    values[key] = value
        return values

    def census(self):
        out = subprocess.run([sys.executable, os.path.join(SERVER, "census.py"), os.path.join(self.home, "server"),
                              "--user", "alice", "--full"], capture_output=True, text=True, timeout=60, check=True).stdout
        return json.loads(out)["alice"]

    # ---- the cases

    def walk(self, census):
        """Each folder of the census once under SorvanMsgStore (found by its number and name, below
        its parent's directory), holding one MSG_ directory per UID of the census."""
        store = os.path.join(self.mnt, "SorvanMsgStore")
        by_number = {}  # folder number -> [(directory, display name)]
        messages = {}  # directory -> set of UIDs
        for directory, subdirectories, files in os.walk(store):
            name = os.path.basename(directory)
            match = re.match(r"FLD_(.*)_([0-9A-F]{8})_[0-9A-F]{8}$", name)
            if match:
                by_number.setdefault(int(match.group(2), 16), []).append((directory, match.group(1)))
                messages[directory] = {int(m.group(1), 16) for m in
                                       (re.match(r"MSG_([0-9A-F]{8})_[0-9A-F]{8}$", d) for d in subdirectories) if m}
            subdirectories[:] = [d for d in subdirectories if d.startswith("FLD")]
        found = {}
        for path, entry in census["tree"].items():
            listed = by_number.get(entry["id"], [])
            last = drive_name(path.split("/")[-1])
            self.check(len(listed) == 1 and listed[0][1] == last,
                       "census folder %s (%d) listed once on the drive: %s" % (path, entry["id"], listed))
            if len(listed) != 1:
                continue
            directory = listed[0][0]
            found[path] = directory
            parent = census["tree"].get(entry["parent"]) if entry["parent"] else None
            if parent is not None:
                # Below its parent's directory, unless the parent is shown below it: the server's
                # top folder sits under its own subtree, and the drive shows that cycle once.
                above = re.match(r"FLD_.*_([0-9A-F]{8})_[0-9A-F]{8}$", os.path.basename(os.path.dirname(directory)))
                parents = by_number.get(parent["id"], [])
                cycle = len(parents) == 1 and parents[0][0].startswith(directory + os.sep)
                self.check(cycle or (above is not None and int(above.group(1), 16) == parent["id"]),
                           "folder %s below its parent's directory" % path)
            if entry.get("search"):
                continue  # a search folder lists the messages it finds elsewhere
            uids = {row[0] for row in census["folders"].get(path, [])}
            self.check(messages[directory] == uids, "folder %s: MSG_ directories %s, census %s" %
                       (path, sorted(messages[directory]), sorted(uids)))
        return found

    def bodies(self, inbox, census_rows):
        settings = self.settings()
        m = imaplib.IMAP4("127.0.0.1", int(settings["imap_port"]), timeout=30)
        compared = 0
        attached = 0
        try:
            m.login("alice", "alicepw")
            m.select("INBOX", readonly=True)
            rng = random.Random(1234)
            for row in census_rows[:12]:
                uid = row[0]
                status, data = m.uid("FETCH", str(uid), "(BODY.PEEK[])")
                if status != "OK" or not data or not isinstance(data[0], tuple):
                    continue
                message = email.message_from_bytes(data[0][1], policy=email.policy.default)
                directory = [d for d in os.listdir(inbox) if d.startswith("MSG_%08X_" % uid)]
                if len(directory) != 1:
                    continue
                directory = os.path.join(inbox, directory[0])
                listed = os.listdir(directory)
                attached += self.attachments(uid, message, directory, listed, rng)
                self.recipients(uid, message, directory, listed)
                self.properties(directory, message)
                for name, kind in (("body.txt", "plain"), ("body.html", "html")):
                    part = message.get_body(preferencelist=(kind,))
                    if part is None or part.get_content_type() != "text/" + kind or name not in listed:
                        continue
                    with open(os.path.join(directory, name), "rb") as f:
                        whole = f.read()
                    expected = part.get_content()
                    charset = part.get_content_charset() or "us-ascii"
                    text = whole[:-1] if name == "body.txt" and whole.endswith(b"\0") else whole
                    same = text.decode(charset, "replace").replace("\r\n", "\n").rstrip("\n") == \
                        expected.replace("\r\n", "\n").rstrip("\n")
                    self.check(same, "UID %d %s equals Python's reading" % (uid, name))
                    self.check(self.fsx(os.path.join(directory, name), whole, rng),
                               "UID %d %s read at random offsets by two readers" % (uid, name))
                    compared += 1
        finally:
            m.logout()
        self.check(compared >= 2, "bodies compared: %d" % compared)
        self.check(attached >= 1, "attachments compared: %d" % attached)

    def attachments(self, uid, message, directory, listed, rng):
        """The data files of the ATTACH_ directories equal the payloads Python's email decodes of
        every part that is neither the text nor the HTML body (inline pictures, calendar parts and
        resource forks included; embedded messages have no data file), whole and at random offsets;
        how many were compared. A signed message is kept whole by the store: not compared."""
        if message.get_content_type() == "multipart/signed":
            return 0
        bodies = [message.get_body(preferencelist=(kind,)) for kind in ("plain", "html")]

        def leaves(part):
            if part.get_content_type() == "message/rfc822":
                return []  # an embedded message: its own parts are not the outer message's
            if part.is_multipart():
                return [leaf for sub in part.iter_parts() for leaf in leaves(sub)]
            return [part]

        expected = sorted(part.get_payload(decode=True) or b"" for part in leaves(message)
                          if all(part is not body for body in bodies))
        found = []
        for name in sorted(d for d in listed if d.startswith("ATTACH_")):
            folder = os.path.join(directory, name)
            for file in os.listdir(folder):
                if file in ("status.txt", "properties"):
                    continue
                with open(os.path.join(folder, file), "rb") as f:
                    whole = f.read()
                found.append(whole)
                self.check(self.fsx(os.path.join(folder, file), whole, rng),
                           "UID %d %s/%s read at random offsets" % (uid, name, file))
        self.check(sorted(found) == expected, "UID %d attachments: %d on the drive, %d in the message" %
                   (uid, len(found), len(expected)))
        return len(expected)

    def recipients(self, uid, message, directory, listed):
        """The recipient files name the addresses Python's email reads from To and Cc."""
        expected = {address.lower() for _, address in
                    email.utils.getaddresses(message.get_all("To", []) + message.get_all("Cc", [])) if address}
        found = set()
        for name in (f for f in listed if f.startswith("RCPT_")):
            with open(os.path.join(directory, name), encoding="ascii", errors="replace") as f:
                for line in f:
                    match = re.match(r"PR_(?:EMAIL|SMTP)_ADDRESS +: (.+)", line.rstrip("\r\n"))
                    if match and "@" in match.group(1):
                        found.add(match.group(1).strip().lower())
        self.check(found == expected, "UID %d recipients %s, To and Cc %s" % (uid, sorted(found), sorted(expected)))

    def search_folder(self, inbox):
        """A folder lists "searchCriteria.txt" exactly when its status shows GetSearchCriteria
        answered, and the file then shows the state, containers and restriction sections; the
        seeded Finder (recursive, over the Inbox, flagged for follow-up) shows them as the server
        keeps them: its container named as the Inbox's directory, its restriction in full."""
        store = os.path.join(self.mnt, "SorvanMsgStore")
        finders = []
        for directory, subdirectories, files in os.walk(store):
            subdirectories[:] = [d for d in subdirectories if d.startswith("FLD")]
            if "status.txt" not in files or not os.path.basename(directory).startswith("FLD"):
                continue
            with open(os.path.join(directory, "status.txt"), errors="replace") as f:
                answered = re.search(r"^SearchCriteria +: 00000000 ", f.read(), re.M) is not None
            listed = "searchCriteria.txt" in files
            self.check(listed == answered, "%s: searchCriteria.txt listed %s, answered %s" %
                       (os.path.basename(directory), listed, answered))
            if listed:
                with open(os.path.join(directory, "searchCriteria.txt"), errors="replace", newline="") as f:
                    text = f.read()
                self.check(all(re.search("^%s +:" % label, text, re.M) for label in
                               ("SearchState", "ContainerList", "Restriction")),
                           "%s: the criteria's sections: %s" % (os.path.basename(directory), text[:300]))
                if os.path.basename(directory).startswith("FLD_Finder_"):
                    finders.append(text)
        self.check(len(finders) == 1, "the seeded Finder lists its criteria: %d" % len(finders))
        if len(finders) != 1:
            return
        lines = finders[0].split("\r\n")
        self.check("SearchState           : 00000004 (SEARCH_RECURSIVE)" in lines, "Finder's state: %s" % lines)
        at = lines.index("ContainerList         :") if "ContainerList         :" in lines else len(lines)
        containers = lines[at + 1:at + 2]
        self.check(len(containers) == 1 and re.match(r"    ([0-9A-F]{2} ){35}[0-9A-F]{2}: (.*)$", containers[0]) and
                   containers[0].split(": ", 1)[1] == os.path.basename(inbox),
                   "Finder's container is the Inbox (%s): %s" % (os.path.basename(inbox), containers))
        restriction = lines[at + 2:]
        self.check(restriction[:5] == [
            "Restriction           :",
            "  PROPERTY (RELOP=EQ[4], PROP_TAG=PR_FLAG_STATUS [10900003], PROP=PR_FLAG_STATUS [10900003] {",
            "      2 / 2 / 00000002",
            "      FlagStatus            : FOLLOWUP_FLAGGED",
            "      })"], "Finder's restriction: %s" % restriction)

    def properties(self, directory, message):
        """A message's string property in both widths: the Unicode file raw UTF-16LE holding the
        subject Python's email reads (an invitation's is its event's), the 8-bit file the same
        text where it is ASCII."""
        listed = os.listdir(os.path.join(directory, "properties"))
        names = ("PR_SUBJECT.0037001F.unicode", "PR_SUBJECT.0037001E.string8")
        self.check(all(name in listed for name in names), "%s: both subject files: %s" %
                   (os.path.basename(directory), [n for n in listed if "SUBJECT" in n]))
        if not all(name in listed for name in names):
            return
        with open(os.path.join(directory, "properties", names[0]), "rb") as f:
            wide = f.read()
        with open(os.path.join(directory, "properties", names[1]), "rb") as f:
            narrow = f.read()
        text = wide.decode("utf-16-le", "replace")
        self.check(narrow.decode("ascii", "replace") == text or not text.isascii(),
                   "%s: the two widths %r and %r" % (os.path.basename(directory), narrow[:80], wide[:160]))
        if any(part.get_content_type() == "text/calendar" for part in message.walk()):
            return  # an invitation's subject is its event's
        subject = str(message.get("Subject", ""))
        self.check(text == subject, "%s: the Unicode subject %r, Python's %r" %
                   (os.path.basename(directory), wide[:80], subject))

    def named_properties(self):
        """The server store lists no named properties of its own: its directory shows one file for
        each identifier 0x8000 to 0x81FF it was asked for, those the server maps with their names,
        the others (the store marks their tags as errors) without."""
        folder = os.path.join(self.mnt, "SorvanMsgStore", "namedProperties")
        listed = os.listdir(folder)
        ids = sorted(int(name.split(".")[1], 16) >> 16 for name in listed)
        self.check(ids == list(range(0x8000, 0x8200)), "the 512 probed identifiers: %d, %s" % (len(listed), ids[:3]))
        kinds = {"named": 0, "unnamed": 0}
        for name in listed:
            with open(os.path.join(folder, name), "rb") as f:
                text = f.read().decode("latin-1")
            title = "Sorvan Outlook Connector Named Property %s\r\n" % name.split(".")[1]
            if name.endswith("000A.error") and text == title + "  No description available\r\n":
                kinds["unnamed"] += 1
            elif (name.endswith("0000.unspecified") and text.startswith(title + "GUID ") and
                  re.search(r"^Kind +: [01] \(MNID_(ID|STRING)\)\r$", text, re.M)):
                kinds["named"] += 1
        self.check(kinds["named"] > 0 and kinds["named"] + kinds["unnamed"] == len(listed),
                   "named properties read: %s of %d" % (kinds, len(listed)))

    @staticmethod
    def fsx(path, whole, rng):
        plans = [[(rng.randrange(0, len(whole) + 8), rng.randrange(0, 4096)) for _ in range(40)] for _ in range(2)]
        results = [True, True]

        def reader(index):
            with open(path, "rb", buffering=0) as f:
                for offset, length in plans[index]:
                    f.seek(offset)
                    if f.read(length) != whole[offset:offset + length]:
                        results[index] = False

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        return all(results)

    def delivery(self, inbox):
        port = int(self.settings()["control_port"])
        mime = ("From: bob@localhost\r\nTo: alice@localhost\r\nSubject: over the drive\r\n"
                "Message-ID: <drive.1@localhost>\r\n\r\nDelivered while mounted.\r\n")
        answer = control.call(port, "deliver", user="alice", mime=mime, filters=False)
        uid = answer.get("uid")
        self.check(uid is not None, "delivered: %s" % answer)
        prefix = "MSG_%08X_" % (uid or 0)

        def listed():
            return any(d.startswith(prefix) for d in os.listdir(inbox))

        deadline = time.monotonic() + REUSE_WAIT
        while time.monotonic() < deadline and not listed():
            time.sleep(0.5)
        self.check(listed(), "the delivered message appears")
        control.call(port, "delete", user="alice", uid=uid)
        deadline = time.monotonic() + REUSE_WAIT
        while time.monotonic() < deadline and listed():
            time.sleep(0.5)
        self.check(not listed(), "the deleted message leaves")

    def sync_text(self, name):
        with open(os.path.join(self.mnt, "MsgStoreSync", name), errors="replace", newline="") as f:
            return f.read()

    def budget(self):
        """The budget syncLock.txt shows. The kernel reports a writer's close after close()
        returned: until then an open shows the text written (no CR), so the read is repeated."""
        deadline = time.monotonic() + 10
        text = self.sync_text("syncLock.txt")
        while re.fullmatch(r"-?[0-9]+\r\n", text) is None and time.monotonic() < deadline:
            time.sleep(0.2)
            text = self.sync_text("syncLock.txt")
        self.check(re.fullmatch(r"-?[0-9]+\r\n", text) is not None, "syncLock.txt shows a number: %r" % text)
        return int(text) if re.fullmatch(r"-?[0-9]+\r\n", text) else None

    def offline_subjects(self):
        listed = self.run(["list", "Inbox", "--offline", "--profile", "off", "--json"])
        return listed.stdout

    def synchroniser(self):
        """The cached profile's "MsgStoreSync": the synchroniser runs under the mount, its job
        answers with its queues, syncLock.txt shows the budget less the runs made; 0 holds the
        runs (the budget keeps falling at each run, a message delivered meanwhile stays out of
        the local store), a large number gives them back: the held message comes down."""
        self.check("MsgStoreSync" in os.listdir(self.mnt), "the root lists MsgStoreSync")
        # The job answers between two runs; during a long first pass a listing may find it busy
        # (the listing waits 5 s at most, then shows the synchroniser alone).
        status = ""
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            status = self.sync_text("status.txt")
            if "PropertiesQueue" in status:
                break
            time.sleep(3.5)  # past the listing's 3-second reuse
            os.listdir(os.path.join(self.mnt, "MsgStoreSync"))
        self.check(re.search(r"SyncRunning *: yes", status) is not None, "the synchroniser runs: %s" % status)
        self.check("PropertiesQueue" in status and "ContentQueue" in status and "SignalQueue" in status,
                   "status.txt shows the queues: %s" % status)
        listed = os.listdir(os.path.join(self.mnt, "MsgStoreSync"))
        self.check("syncPool" in listed and "syncLock.txt" in listed, "the pool and the lock file: %s" % listed)
        # A new local store's first run comes 30 s after the logon: the budget falls from then on.
        before = self.budget()
        deadline = time.monotonic() + 90
        while before == 2**63 - 1 and time.monotonic() < deadline:
            time.sleep(1)
            before = self.budget()
        self.check(before is not None and 0 < before < 2**63 - 1, "the budget less the runs made: %s" % before)
        with open(os.path.join(self.mnt, "MsgStoreSync", "syncLock.txt"), "w") as f:
            f.write("0\n")
        held = self.budget()
        self.check(held is not None and held <= 0, "0 written: the budget %s" % held)
        port = int(self.settings()["control_port"])
        mime = ("From: bob@localhost\r\nTo: alice@localhost\r\nSubject: held by syncLock\r\n"
                "Message-ID: <drive.held@localhost>\r\n\r\nDelivered while synchronisation pauses.\r\n")
        answer = control.call(port, "deliver", user="alice", mime=mime, filters=False)
        self.check(answer.get("uid") is not None, "delivered while held: %s" % answer)
        # The delivery's notification queues the Inbox and wakes the job; each run then spends one
        # and does nothing, a second later again: the budget stays at 0 or below and falls. Three
        # runs after the delivery are enough to show it (the unit tests count the runs on a
        # stepped clock).
        deadline = time.monotonic() + 20
        seen = [held]
        while time.monotonic() < deadline and (seen[-1] is None or held is None or seen[-1] > held - 3):
            time.sleep(0.5)
            seen.append(self.budget())
        self.check(all(b is not None and b <= 0 for b in seen) and seen == sorted(seen, reverse=True) and
                   held is not None and seen[-1] <= held - 3,
                   "the budget stays at 0 or below and falls at each run while held: %s" % seen)
        self.check("held by syncLock" not in self.offline_subjects(), "the held message is not in the local store")
        with open(os.path.join(self.mnt, "MsgStoreSync", "syncLock.txt"), "w") as f:
            f.write("9223372036854775807\n")
        released = self.budget()
        self.check(released is not None and released > 2**62, "a large number written: %s" % released)
        # The runs resume at once: the queued Inbox brings the held message down.
        deadline = time.monotonic() + REUSE_WAIT
        arrived = False
        while not arrived and time.monotonic() < deadline:
            arrived = "held by syncLock" in self.offline_subjects()
        self.check(arrived, "a large number lets the held message into the local store")
        # A number beyond 64 bits keeps the budget.
        with open(os.path.join(self.mnt, "MsgStoreSync", "syncLock.txt"), "w") as f:
            f.write("99999999999999999999\n")
        kept = self.budget()
        self.check(kept is not None and released is not None and released - 1000 < kept <= released,
                   "a 20-digit number keeps the budget: %s then %s" % (released, kept))

    def folder_directory(self, store, name):
        """The directory of the folder called `name` below the store's directory, or None."""
        for directory, subdirectories, files in os.walk(os.path.join(self.mnt, store)):
            subdirectories[:] = [d for d in subdirectories if d.startswith("FLD")]
            for found in subdirectories:
                if found.startswith("FLD_%s_" % name):
                    return os.path.join(directory, found)
        return None

    def synchronised_folders(self):
        """After the runs: the local Calendar's "FolderSyncKey" reads synchronized (the key the
        round wrote once the folder's content was down; the drive's folder directory holds the
        folder it opened, which shows the key once the store directory is rebuilt, every 60 s), and
        a message of the wrapper store's Inbox ends its status with the message wrapper's dump,
        whose entry IDs the describer names as the drive does."""
        key = None
        text = ""
        deadline = time.monotonic() + 90
        while key is None and time.monotonic() < deadline:
            local = self.folder_directory("OfflineMsgStore", "Calendar")
            if local is not None:
                try:
                    with open(os.path.join(local, "status.txt"), errors="replace") as f:
                        text = f.read()
                except OSError:
                    text = ""  # the store directory rebuilt meanwhile
            key = re.search(r"^FolderSyncKey +: offline: ([0-9A-F]{8}_[0-9A-F]{8}); remote: \1 synchronized\r?$",
                            text, re.M)
            if key is None:
                time.sleep(3.5)  # past the status text's 3-second reuse
        self.check(key is not None and key.group(1) != "00000000_00000000",
                   "the local Calendar's FolderSyncKey reads synchronized: %s" %
                   re.findall(r"^FolderSyncKey.*$", text, re.M))
        wrapper = self.folder_directory("WrapperMsgStore", "Inbox")
        messages = sorted(d for d in os.listdir(wrapper) if d.startswith("MSG_")) if wrapper else []
        self.check(bool(messages), "the wrapper store's Inbox lists messages: %s" % wrapper)
        if not messages:
            return
        with open(os.path.join(wrapper, messages[0], "status.txt"), errors="replace") as f:
            text = f.read()

        def named(label):
            found = re.search(r"^%s +: (?:\S+ - )?(\S+)\r?$" % label, text, re.M)
            return found.group(1) if found else None

        self.check(re.search(r"^ObjectStoreType +: WrapperStore\r?$", text, re.M) is not None and
                   re.search(r"^GenericWrapper +: [0-9A-Fa-f]+\r?$", text, re.M) is not None and
                   re.search(r"^MessageClassType +: OfflineWrapper\r?$", text, re.M) is not None and
                   named("OfflineMessage") == messages[0] and named("OfflineMessageEntryId") == messages[0] and
                   named("FolderEntryID") == os.path.basename(wrapper),
                   "the wrapper message's status ends with its wrapper's dump naming %s in %s: %s" %
                   (messages[0], os.path.basename(wrapper), text))

    def fuse_drive(self):
        """The lines of the home's registry file that name FuseDrive or a DOS Devices letter."""
        try:
            with open(os.path.join(self.home, "registry.reg"), encoding="utf-8", errors="replace") as f:
                return sorted(line.strip() for line in f if "FuseDrive" in line or re.match(r'\s*"[A-Z]:"=', line))
        except OSError:
            return []

    def second_process(self):
        """Another sorvan of the home while the drive runs: its checker's drive step (every fifth
        second) finds the folder mounted, neither mounts over it nor takes it over, and says so
        at most once."""
        before = self.log_count()
        watch = self.run(["watch", "--seconds", "12"], timeout=120)
        self.check(watch.returncode == 0, "a second sorvan runs beside the mount: %s" % watch.stderr)
        self.check(self.log_count() - before == 1, "the second checker logs 'already mounted' once: %d" %
                   (self.log_count() - before))
        with open("/proc/self/mountinfo") as f:
            stacked = sum(1 for line in f if line.split()[4] == os.path.realpath(self.mnt))
        self.check(stacked == 1, "one file system on the folder, not %d" % stacked)
        self.check("SorvanMsgStore" in os.listdir(self.mnt), "the first mount still serves the folder")

    def folder_status(self, store):
        """The status text of the store's root folder directory and of the first folder below it."""
        # The server store joins the root once the profile's checker has connected it (the
        # root's listing is reused 3 seconds).
        store_dir = os.path.join(self.mnt, store)
        deadline = time.monotonic() + REUSE_WAIT
        roots = []
        while True:
            if os.path.isdir(store_dir):
                roots = [name for name in os.listdir(store_dir) if name.startswith("FLD")]
            if roots or time.monotonic() > deadline:
                break
            time.sleep(0.2)
            os.listdir(self.mnt)
        texts = []
        if roots:
            root = os.path.join(store_dir, roots[0])
            with open(os.path.join(root, "status.txt")) as f:
                texts.append(f.read())
            below = sorted(name for name in os.listdir(root) if name.startswith("FLD"))
            if below:
                with open(os.path.join(root, below[0], "status.txt")) as f:
                    texts.append(f.read())
        return texts

    def cached_status(self):
        """The status files of a cached profile: the synchronisation section on the local store's
        folders alone, the wrappers' dumps on the wrapper store's, naming objects by the describer."""
        def labels(text):
            return set(re.findall(r"^([A-Za-z]+) *: ", text, re.M))
        server = self.folder_status("SorvanMsgStore")
        self.check(server and all("PropSyncKey" not in labels(t) and "SearchFldRestr" not in labels(t) and
                                  "GenericWrapper" not in labels(t) for t in server),
                   "the server store's folders show the head alone: %s" % server[:1])
        local = self.folder_status("OfflineMsgStore")
        self.check(local and all({"SearchFldRestr", "PropSyncKey", "FolderSyncKey", "RemoteAccess",
                                  "NormalSyncType", "OpenSyncType"} <= labels(t) and
                                 ("RemoteObjectEID" in labels(t) or "SyncPropsFailed" in labels(t))
                                 for t in local),
                   "the local store's folders show the synchronisation section: %s" % local[:1])
        wrapper = self.folder_status("WrapperMsgStore")
        self.check(wrapper and all(re.search(r"^GenericWrapper +: (0x)?[0-9A-Fa-f]+\r?$", t, re.M) and
                                   re.search(r"^OfflineFolderPtr +: \S+ - FLD", t, re.M) and
                                   "PropSyncKey" not in labels(t) for t in wrapper),
                   "the wrapper store's folders end with the wrapper's dump, the local folder named: %s" %
                   wrapper[:1])
        with open(os.path.join(self.mnt, "WrapperMsgStore", "status.txt")) as f:
            store = f.read()
        self.check(re.search(r"^OfflineMsgStore +: \S+ - OfflineMsgStore\r?$", store, re.M) is not None,
                   "the store wrapper's dump names the local store by the describer: %s" % store)

    def log_count(self):
        """The "already mounted" lines in the provider library's logs of the home."""
        count = 0
        for folder, _, files in os.walk(os.path.join(self.home, "tmp")):
            for name in files:
                if name.endswith(".txt"):
                    with open(os.path.join(folder, name), errors="replace") as f:
                        count += f.read().count("already mounted by another process")
        return count

    def main(self):
        try:
            self.run(["folders"])  # the home, its demo profile and its seeded server
            registry = self.fuse_drive()
            self.check(self.start_mount(["--seconds", "300"]), "the folder is mounted")
            self.check(any("FuseDrive" in line for line in self.fuse_drive()), "FuseDrive set while mounted")
            root = sorted(os.listdir(self.mnt))
            self.check("SorvanMsgStore" in root and "WrapperMsgStore" in root and "status.txt" in root,
                       "the root lists the stores: %s" % root)
            self.check("OfflineMsgStore" not in root, "no offline store in a non-cached profile")
            census = self.census()
            found = self.walk(census)
            inbox = found.get("INBOX")
            self.check(inbox is not None, "the Inbox found")
            if inbox is not None:
                self.bodies(inbox, census["folders"]["INBOX"])
                self.search_folder(inbox)
                self.named_properties()
                self.delivery(inbox)
            self.second_process()
            second = self.run(["mount", self.mnt, "--seconds", "1"])
            self.check(second.returncode == 2, "a second mount exits 2: %d %s" % (second.returncode, second.stderr))
            code, out, err = self.stop_mount(signal.SIGTERM)
            self.check(code == 0, "SIGTERM ends the mount with 0: %d %s" % (code, err))
            self.check(not mounted(self.mnt), "SIGTERM unmounts")
            self.check(self.fuse_drive() == registry, "the values put back: %s" % self.fuse_drive())
            # Ctrl-C, with SIGINT ignored by the parent.
            self.check(self.start_mount(["--seconds", "300"], ignore_sigint=True), "mounted again")
            code, out, err = self.stop_mount(signal.SIGINT)
            self.check(code == 0 and not mounted(self.mnt), "Ctrl-C unmounts: %d %s" % (code, err))
            self.check(self.fuse_drive() == registry, "the values put back after Ctrl-C")
            # A cached profile shows its local store too.
            self.run(["profile", "create", "off", "--user", "alice", "--password", "alicepw"])
            edited = self.run(["profile", "edit", "off", "--cached"])
            self.check(edited.returncode == 0, "a cached profile made: %s" % edited.stderr)
            self.check(self.start_mount(["--profile", "off", "--seconds", "300"]), "the cached profile mounted")
            root = sorted(os.listdir(self.mnt))
            self.check("OfflineMsgStore" in root and "WrapperMsgStore" in root,
                       "the cached profile's root lists its local store: %s" % root)
            with open(os.path.join(self.mnt, "status.txt")) as f:
                status = f.read()
            self.check(re.search(r"OfflineMsgStoreObj *: 0*[1-9A-Fa-f]", status) is not None,
                       "the cached profile's status names its local store: %s" % status)
            self.cached_status()
            self.synchroniser()
            self.synchronised_folders()
            code, out, err = self.stop_mount(signal.SIGTERM)
            self.check(code == 0 and not mounted(self.mnt), "the cached profile unmounted: %d %s" % (code, err))
            # SIGKILL: the kernel's connection goes with the process; the unmount helper that
            # watches it runs after the kill, later on a loaded machine (bounded at 30 s). The
            # helper leaves the mount alone when it looked while the process was still dying: the
            # dead mount left then serves nothing, and the next mount takes the folder over.
            self.check(self.start_mount(["--seconds", "300"]), "mounted a third time")
            self.stop_mount(signal.SIGKILL)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and mounted(self.mnt):
                time.sleep(0.05)
            if mounted(self.mnt):
                self.check(dead_mount(self.mnt), "SIGKILL leaves nothing mounted, or a dead mount")
                print("note: the unmount helper left a dead mount after SIGKILL", flush=True)
                self.check(self.start_mount(["--seconds", "300"]), "a dead mount is taken over")
                code, out, err = self.stop_mount(signal.SIGTERM)
                self.check(code == 0 and not mounted(self.mnt), "unmounted after the take-over: %d %s" % (code, err))
            else:
                self.check(True, "SIGKILL leaves nothing mounted")
        finally:
            if self.child is not None and self.child.poll() is None:
                self.child.kill()
                self.child.communicate()
            if mounted(self.mnt):
                subprocess.run(["fusermount3", "-u", "-z", self.mnt], check=False)
            shutil.rmtree(self.dir, ignore_errors=True)
        print("%d passed, %d failed" % (self.passed, self.failed), flush=True)
        return 0 if self.failed == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sorvan", required=True)
    parser.add_argument("--home")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    home = args.home or tempfile.mkdtemp(prefix="sorvan-mount-home-")
    try:
        return Check(os.path.abspath(args.sorvan), home, args.verbose).main()
    finally:
        if args.home is None:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
