"""Seeding a mailbox with messages of the MIME corpus (tests/corpus/mime_corpus.py), the same
every time for the same seed, so that two servers (or two runs) hold equal mailboxes.

  mailbox_server.py seed DIR [--messages N] [--seed S] [--user U] [--folder F]
                             [--corpus PATH | --read-corpus] [--extras] [--contacts N] [--meetings N]

Message i is corpus message (S + i) mod the corpus size with a Message-ID of its own
(<seed-S-i@localhost>, in place of any it had), line ends made CR LF as an IMAP client's APPEND
makes them; its flags and internal date are drawn from a generator seeded with S. Past the first
round of the corpus, about a third of the messages are replies (In-Reply-To and References) to an
earlier seeded one, drawn from a second generator, so that thousands of messages make threads.
The folder is made when missing. A server may be serving DIR meanwhile: messages go in
transactions of BATCH, each seen whole or not at all.

With --corpus PATH the messages come from a given corpus (a directory of message files in name
order, or an mbox file; seed_more.py): message i is its message i mod its size, the first round
with its bytes unchanged (line ends made CR LF), later rounds with a Message-ID of their own;
--messages defaults to the corpus's size. --read-corpus takes the read-path corpus
(mime_corpus.read_path_messages: the MIME corpus, then messages of every shape a message reader
shows, the last with a 5 MiB attachment) as such a given corpus, made the same for the seed.
--extras adds seed_more.py's folders and messages; --contacts N fills Contacts with N more contacts
(folder tree, search folder, typed folders with calendar items, tasks, contacts and notes, large
attachments, embedded messages, encoded names, a thread). --meetings N fills Calendar with N meetings
of attendees, one in ten recurring (seed_more.meetings).
"""
import argparse
import os
import random
import re
import sys

from . import domain_contacts, seed_more, store

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "corpus"))
import mime_corpus  # noqa: E402

MAX_MESSAGES = 1000000
FLAG_CHOICES = ["", "\\Seen", "\\Seen", "\\Flagged \\Seen", "\\Answered \\Seen", "\\Draft"]
BASE_DATE = 1735689600  # 2025-01-01 00:00:00 UTC: in the past, as a server takes it
_LINE_ENDS = re.compile(rb"\r\n|\r(?!\n)|\n")
_THREAD_FIELDS = re.compile(rb"^(?:in-reply-to|references):.*\r\n(?:[ \t].*\r\n)*", re.I | re.M)
THREAD_SHARE = 0.3  # of the messages past the first round of the corpus, replies to an earlier one
BATCH = 250         # messages a transaction
_MESSAGE_ID = re.compile(rb"^message-id:.*\r\n(?:[ \t].*\r\n)*", re.I | re.M)


def with_message_id(raw, message_id):
    """raw (CR LF line ends) with its header's Message-ID fields replaced by one of message_id."""
    end = raw.find(b"\r\n\r\n")
    head, body = (raw, b"") if end < 0 else (raw[:end + 2], raw[end + 2:])
    head = _MESSAGE_ID.sub(b"", head)
    return b"Message-ID: " + message_id + b"\r\n" + head + body


def seeded_messages(count, seed, given=None):
    """(mime, flags, internal date) of the seeded messages, in order; `given` a corpus of
    messages to take instead of the MIME corpus."""
    if given is None:
        # the email package draws multipart boundaries from the random module: fixed for the seed
        state = random.getstate()
        random.seed(seed)
        try:
            corpus = [_LINE_ENDS.sub(b"\r\n", raw) for _, raw in mime_corpus.messages()]
        finally:
            random.setstate(state)
    else:
        corpus = given
    rng = random.Random(seed)
    threads = random.Random(seed ^ 0x5EED)  # its own stream: the flags and dates stay as they were
    for i in range(count):
        if given is not None:
            raw = corpus[i % len(corpus)]
            if i >= len(corpus):
                raw = with_message_id(raw, b"<seed-%d-%d@localhost>" % (seed, i))
        else:
            raw = with_message_id(corpus[(seed + i) % len(corpus)], b"<seed-%d-%d@localhost>" % (seed, i))
        if i >= len(corpus) and threads.random() < THREAD_SHARE:
            raw = as_reply(raw, b"<seed-%d-%d@localhost>" % (seed, threads.randrange(i)))
        yield raw, rng.choice(FLAG_CHOICES), BASE_DATE + rng.randrange(365 * 86400)


def as_reply(raw, parent_id):
    """raw with In-Reply-To and References naming parent_id (any it had replaced)."""
    end = raw.find(b"\r\n\r\n")
    head, body = (raw, b"") if end < 0 else (raw[:end + 2], raw[end + 2:])
    head = _THREAD_FIELDS.sub(b"", head)
    return head + b"In-Reply-To: " + parent_id + b"\r\nReferences: " + parent_id + b"\r\n" + body


def read_corpus(seed_value):
    """The read-path corpus with CR LF line ends, its multipart boundaries fixed by the seed."""
    state = random.getstate()
    random.seed(seed_value)
    try:
        return [_LINE_ENDS.sub(b"\r\n", raw) for _, raw in mime_corpus.read_path_messages()]
    finally:
        random.setstate(state)


def seed(directory, count, seed_value, user, folder, given=None):
    db_store = store.Store(os.path.join(directory, "mailbox.sqlite3"))
    with db_store.transaction() as db:
        owner = db_store.user_by_name(db, user)
        if owner is None:
            raise ValueError("no such user: " + user)
        if not store.valid_folder_path(folder):
            raise ValueError("not a folder path: " + folder)
        fid, _ = db_store.ensure_folder(db, owner["id"], folder, False)
    batch = []
    for item in seeded_messages(count, seed_value, given):
        batch.append(item)
        if len(batch) == BATCH:
            _add(db_store, owner["id"], fid, batch)
            batch = []
    _add(db_store, owner["id"], fid, batch)


def _add(db_store, owner, fid, batch):
    with db_store.transaction() as db:
        for raw, flags, date in batch:
            db_store.add_message(db, owner, fid, raw, flags, 0, date)


def main(argv):
    ap = argparse.ArgumentParser(prog="mailbox_server.py seed")
    ap.add_argument("dir")
    ap.add_argument("--messages", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--user", default="alice")
    ap.add_argument("--folder", default="INBOX")
    ap.add_argument("--corpus", help="a directory of message files or an mbox file")
    ap.add_argument("--read-corpus", action="store_true", help="the read-path corpus as the given corpus")
    ap.add_argument("--extras", action="store_true", help="add the folders and messages of seed_more.py")
    ap.add_argument("--contacts", type=int, default=0, metavar="N",
                    help="fill Contacts with N more contacts (the address book's bench)")
    ap.add_argument("--meetings", type=int, default=0, metavar="N",
                    help="fill Calendar with N meetings (the calendar read bench)")
    ap.add_argument("--domain-contacts", type=int, metavar="N",
                    help="fill the domain contacts folder: the users, the picker's exclusions, N more")
    args = ap.parse_args(argv)
    given = None
    if args.corpus is not None and args.read_corpus:
        ap.error("--corpus and --read-corpus exclude each other")
    if args.read_corpus:
        given = read_corpus(args.seed)
    if args.corpus is not None:
        try:
            given = seed_more.corpus_messages(args.corpus)
        except (ValueError, OSError) as e:
            sys.stderr.write("mailbox_server.py seed: %s\n" % e)
            return 2
        if not given:
            ap.error("the corpus holds no message")
    if args.messages is None:
        args.messages = len(given) if given is not None else 24
    if not 0 <= args.messages <= MAX_MESSAGES or args.seed < 0:
        ap.error("--messages from 0 to %d, --seed not negative" % MAX_MESSAGES)
    if not 0 <= args.contacts <= MAX_MESSAGES:
        ap.error("--contacts from 0 to %d" % MAX_MESSAGES)
    if not 0 <= args.meetings <= MAX_MESSAGES:
        ap.error("--meetings from 0 to %d" % MAX_MESSAGES)
    os.makedirs(args.dir, exist_ok=True)
    try:
        seed(args.dir, args.messages, args.seed, args.user, args.folder, given)
        if args.extras:
            seed_more.extras(store.Store(os.path.join(args.dir, "mailbox.sqlite3")), args.user, args.seed)
        if args.contacts:
            seed_more.contacts(store.Store(os.path.join(args.dir, "mailbox.sqlite3")), args.user, args.contacts,
                               args.seed)
        if args.meetings:
            seed_more.meetings(store.Store(os.path.join(args.dir, "mailbox.sqlite3")), args.user, args.meetings,
                               args.seed)
        if args.domain_contacts is not None:
            if not 0 <= args.domain_contacts <= MAX_MESSAGES:
                ap.error("--domain-contacts from 0 to %d" % MAX_MESSAGES)
            db_store = store.Store(os.path.join(args.dir, "mailbox.sqlite3"))
            with db_store.transaction() as db:
                domain_contacts.fill(db_store, db, args.domain_contacts)
    except ValueError as e:
        sys.stderr.write("mailbox_server.py seed: %s\n" % e)
        return 2
    return 0
