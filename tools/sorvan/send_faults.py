#!/usr/bin/python3
"""sorvan send under faults: messages sent from alice to bob through `sorvan send` while the
mailbox test server cuts the submission or the filing after it at named points, the server itself
is killed, or the command is killed with SIGKILL at a random moment; then every message is counted
with the census.

  tools/sorvan/send_faults.py --sorvan BUILD/tools/sorvan/sorvan [--sends N] [--seed S] [--short]

--short runs each named point once and one kill of each kind (the form the test run takes); the
long form is `--sends 200` (faults drawn at random with --seed). What must hold, checked after
every send and at the end:
- duplicated 0: no message reaches bob twice;
- every "sent" (exit 0) is in bob's Inbox at once; every "failed" (exit 1) is not there then;
- lost 0: after the last send (which flushes what earlier ones left in the Outbox), every message
  that was ever saved in alice's Outbox is in bob's Inbox exactly once and gone from the Outbox;
- filed once: no message is in alice's Sent Items twice;
- kept: a message of alice's own in the Outbox that is no draft and was never submitted stays there
  and is never delivered.
Exit status 0 when all of it holds; the last line is "N passed, M failed" over the checks.
"""
import argparse
import email.parser
import email.policy
import imaplib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "tests", "server")
sys.path.insert(0, SERVER)
import census  # noqa: E402
import mailbox_server  # noqa: E402
from mailbox_peer import control  # noqa: E402

PARSER = email.parser.BytesHeaderParser(policy=email.policy.compat32)
KEPT = "kept: saved in the Outbox, never sent"
PADDING = "Some text to make the DATA literal long enough to cut in its middle. " * 40

# Named points of the submission (the DATA form: a Bcc recipient rules out the stored copy).
NAMED = {
    # the first line cut: nothing went out; the transport connects again and sends it
    "before the literal": {"kind": "drop_request", "command": "VYNSUBMIT", "after_bytes": 20},
    # inside the MIME text: nothing taken; sent on the next connection
    "during the literal": {"kind": "drop_request", "command": "VYNSUBMIT", "after_bytes": 1500},
    # every byte read, the command never run: the outcome is unknown to the client
    "after the literal": {"kind": "drop_before_run", "command": "VYNSUBMIT"},
    # the command run, its reply lost: delivered, the outcome unknown to the client
    "before the reply": {"kind": "drop", "command": "VYNSUBMIT", "after_bytes": 0},
    # Delivered, then finished (no longer a draft, so no longer queued) but never copied to Sent
    # Items for the rest of the send: a later send's spooler finds it in the Outbox and files it
    "before the filing": {"kind": "drop_before_run", "command": "UID VYNCOPY", "count": -1},
    # copied to Sent Items, the original never expunged: a later send deletes it, not files it again
    "inside the filing": {"kind": "drop_before_run", "command": "UID EXPUNGE", "count": -1},
}


class Suite:
    def __init__(self, sorvan, directory, verbose):
        self.sorvan = sorvan
        self.dir = directory
        self.home = os.path.join(directory, "home")
        self.mailbox = os.path.join(directory, "mailbox")
        self.verbose = verbose
        self.server = None
        self.passed = 0
        self.failed = 0
        self.outcomes = {}  # subject -> exit statuses of its send
        self.made = set()  # subjects seen in the Outbox or bob's Inbox right after their send

    def check(self, condition, text):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED: " + text, flush=True)

    def start_server(self):
        self.server = mailbox_server.MailboxServer(directory=self.mailbox).start()
        for profile, user, password in (("plain", "alice", "alicepw"), ("bob", "bob", "bob secret")):
            where = "127.0.0.1:%d" % self.server.imap_port
            if self.run(["profile", "show", profile]).returncode == 0:
                self.run(["profile", "edit", profile, "--server", where])
            else:
                self.run(["profile", "create", profile, "--server", where, "--user", user, "--password", password])

    def save_kept(self):
        """Saves KEPT in alice's Outbox as another program could: read, no draft, never queued."""
        mime = ("From: alice@localhost\r\nTo: bob@localhost\r\nSubject: %s\r\n"
                "Message-ID: <kept.1@localhost>\r\n\r\nNot for sending.\r\n" % KEPT).encode()
        m = imaplib.IMAP4("127.0.0.1", self.server.imap_port, timeout=30)
        try:
            m.login("alice", "alicepw")
            status, data = m.append("Outbox", "(\\Seen)", None, mime)
        finally:
            m.logout()
        self.check(status == "OK", "the kept message saved: %s" % data)

    def stop_server(self):
        if self.server is not None:
            self.server.stop()
            self.server = None

    def kill_server(self):
        if self.server is not None and self.server.proc is not None:
            self.server.proc.send_signal(signal.SIGKILL)

    def control(self, op, **fields):
        return control.call(self.server.control_port, op, **fields)

    def environment(self):
        return dict(os.environ, TMPDIR=os.path.join(self.dir, "tmp"))

    def run(self, arguments, timeout=180):
        return subprocess.run([self.sorvan, "--home", self.home] + arguments, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout, env=self.environment())

    def send(self, subject, kill_after=None):
        """Runs one send; its exit status (-9 when killed)."""
        command = [self.sorvan, "--home", self.home, "send", "--profile", "plain", "--to", "bob@localhost",
                   "--bcc", "carol@localhost", "--subject", subject, "--body", PADDING]
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, env=self.environment())
        try:
            output, _ = child.communicate(timeout=kill_after if kill_after is not None else 180)
        except subprocess.TimeoutExpired:
            child.kill()
            output, _ = child.communicate()
        if self.verbose:
            print("  %s: exit %d: %s" % (subject, child.returncode, output.strip()), flush=True)
        self.outcomes.setdefault(subject, []).append(child.returncode)
        return child.returncode, output

    @staticmethod
    def subjects(db, user, path):
        """subject -> count of the messages in `user`'s folder `path`."""
        rows = db.execute(
            "SELECT m.mime FROM messages m JOIN folders f ON f.id = m.folder AND f.owner = m.owner "
            "JOIN users u ON u.id = m.owner WHERE u.name = ? AND f.path = ? AND m.assoc = 0",
            (user, path)).fetchall()
        out = {}
        for (mime,) in rows:
            subject = PARSER.parsebytes(mime.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n").get("Subject")
            out[str(subject)] = out.get(str(subject), 0) + 1
        return out

    def counted(self):
        """(subject -> count in bob's Inbox, subjects in alice's Outbox)."""
        db = census.connect(self.mailbox)
        try:
            outbox = {}
            for (path,) in db.execute("SELECT f.path FROM folders f JOIN users u ON u.id = f.owner "
                                      "WHERE u.name = 'alice' AND f.path LIKE 'Outbox%'"):
                outbox.update(self.subjects(db, "alice", path))
            return self.subjects(db, "bob", "INBOX"), outbox
        finally:
            db.close()

    def filed(self):
        """subject -> count in alice's Sent Items."""
        db = census.connect(self.mailbox)
        try:
            return self.subjects(db, "alice", "Sent")
        finally:
            db.close()

    def after_send(self, subject, status):
        inbox, outbox = self.counted()
        if subject in inbox or subject in outbox:
            self.made.add(subject)
        self.check(all(n == 1 for s, n in inbox.items() if s.startswith("fault ")),
                   "duplicated after %s: %s" % (subject, {s: n for s, n in inbox.items() if n > 1}))
        if status == 0:
            self.check(inbox.get(subject, 0) == 1, "%s: sent but not in bob's Inbox" % subject)
        elif status == 1:
            self.check(inbox.get(subject, 0) == 0, "%s: reported failed but delivered" % subject)

    def drain(self, label, rounds):
        """Sends without faults until nothing of the suite's is left in the Outbox (bounded): each
        session's spooler takes what earlier ones left, checked first where their outcome is
        unknown."""
        for k in range(rounds):
            _, outbox = self.counted()
            if not any(s.startswith("fault ") for s in outbox):
                return
            subject = "%s %d" % (label, k)
            status, _ = self.send(subject)
            self.after_send(subject, status)

    def one(self, number, fault, rng):
        subject = "fault %d: %s" % (number, fault)
        if fault in NAMED:
            # A named point cuts the first submission, or its filing, of the next send: the message
            # of this send, once nothing earlier waits in the Outbox.
            self.drain("drain before %d" % number, 2)
            self.control("fault", **NAMED[fault])
            status, _ = self.send(subject)
            self.control("clear_faults")
        elif fault == "client killed":
            status, _ = self.send(subject, kill_after=rng.uniform(0.3, 4.0))
        elif fault == "server killed":
            # The server dies at a random moment of the send, then comes back on the same mailbox.
            timer = threading.Timer(rng.uniform(0.3, 3.0), self.kill_server)
            timer.start()
            status, _ = self.send(subject)
            timer.cancel()
            timer.join()
            self.stop_server()
            self.start_server()
            self.after_send(subject, status)
            return subject, status
        else:
            status, _ = self.send(subject)
        self.after_send(subject, status)
        return subject, status

    def finish(self):
        self.drain("flush", 4)
        inbox, outbox = self.counted()
        filed = self.filed()
        self.check(outbox.get(KEPT, 0) == 1 and KEPT not in inbox and KEPT not in filed,
                   "kept: %d in the Outbox, %d in bob's Inbox, %d in Sent Items"
                   % (outbox.get(KEPT, 0), inbox.get(KEPT, 0), filed.get(KEPT, 0)))
        self.check(all(n == 1 for n in filed.values()),
                   "filed twice: %s" % {s: n for s, n in filed.items() if n > 1})
        for subject, statuses in sorted(self.outcomes.items()):
            if not subject.startswith("fault "):
                continue
            delivered = inbox.get(subject, 0)
            self.check(delivered <= 1, "%s delivered %d times" % (subject, delivered))
            # A message is owed once sent, once its outcome was called unknown, or once it was
            # seen saved; one whose send failed or was killed before the save was never made.
            if statuses[-1] in (0, 3) or subject in self.made or subject in outbox:
                self.check(delivered == 1 and subject not in outbox,
                           "%s (exits %s) lost: %d in bob's Inbox, %d in the Outbox"
                           % (subject, statuses, delivered, outbox.get(subject, 0)))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sorvan", required=True)
    ap.add_argument("--sends", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--short", action="store_true")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args(argv)
    reason = mailbox_server.missing_reason()
    if reason:
        print("send_faults.py: " + reason)
        return 1
    rng = random.Random(args.seed)
    directory = tempfile.mkdtemp(prefix="sorvan-send-faults.", dir="/tmp")
    suite = Suite(os.path.abspath(args.sorvan), directory, args.verbose)
    try:
        os.makedirs(os.path.join(directory, "tmp"))
        suite.start_server()
        if args.short:
            plan = list(NAMED) + ["client killed", "server killed", "none"]
        else:
            kinds = list(NAMED) + ["client killed", "server killed", "none", "none"]
            plan = [rng.choice(kinds) for _ in range(args.sends)]
        statuses = {}
        for number, fault in enumerate(plan, 1):
            _, status = suite.one(number, fault, rng)
            statuses[status] = statuses.get(status, 0) + 1
            if number == 1:
                suite.save_kept()  # alice's folders are made at her first logon
        suite.finish()
        print("exit statuses: " + ", ".join("%s: %d" % (k, v) for k, v in sorted(statuses.items())))
    finally:
        suite.stop_server()
        subprocess.run([sys.executable, os.path.join(SERVER, "mailbox_server.py"), "stop",
                        os.path.join(suite.home, "server")], capture_output=True)
        shutil.rmtree(directory, ignore_errors=True)
    print("%d passed, %d failed" % (suite.passed, suite.failed))
    return 0 if suite.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
