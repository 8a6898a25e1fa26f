#!/usr/bin/python3
"""Cached mode end to end through sorvan and its embedded mailbox server, in a new home:

  profile edit demo --cached   the default profile (alice's) made on first use and made cached
  sync              exit 0; on a terminal the progress lines, then the four counts; the new local
                    store's first run starts at once, at the user's request, not after the delay a
                    new store's synchroniser is scheduled with (its log: the job rescheduled before
                    it first took the store's lock)
  list Inbox --offline   the local Inbox holds as many messages as the server's census of INBOX, and
                    the same rows as the Inbox of a profile without a local store (the server's
                    store shows a meeting request by its meeting's title, not the mail's subject)
  status --json     every folder, Inbox synchronised (a last synchronisation date)
  sync --json       a second pass with nothing changed: exit 0, nothing downloaded, no message
                    fetched at all (the server's log), only the search folder's rows listed
  draft --offline, sync --json   the draft uploaded (counted) and on the server (census of Drafts);
                    the category list, changed on the server (the control port) before this
                    pass, comes down to the local store (read by tests/peers/localstore.py)
  the search folder the seeded Finder (the Inbox's flagged messages): after the first pass and
                    after the last one, the local copy of each of its hits, and of no other Inbox
                    message, carries the pass's tag with the folder's key (PR_MATCH_SEARCH_FOLDER_LIST,
                    read by localstore.py); the last pass follows a flagged message delivered and
                    a hit unflagged on the server before it
  edit Inbox 1 --offline   a message retitled "RE: ..." offline: its local copy's subject prefix
                    and normalised subject follow the new subject (localstore.py)

  tools/sorvan/cached_mode_check.py --sorvan build/asan-fuzz/tools/sorvan/sorvan

Exit 0 when every step holds; otherwise each failed step is printed and the exit is 1. Each command
is bounded (600 seconds for a pass, 120 for the others); the home is removed afterwards (kept with
--keep: its logs and the server's command log).
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
CENSUS = os.path.join(HERE, "..", "..", "tests", "server", "census.py")
LOCALSTORE = os.path.join(HERE, "..", "..", "tests", "peers", "localstore.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "server"))
from mailbox_peer import control  # noqa: E402

CATEGORY_LIST_CLASS = "IPM.Configuration.CategoryList"
PR_ROAMING_XMLSTREAM = "7C080102"
PR_MATCH_SEARCH_FOLDER_LIST = "32E2001E"
PR_REMOTE_OBJECT_ENTRYID = "32FF0102"


class Check:
    def __init__(self, sorvan, home):
        self.sorvan = sorvan
        self.home = home
        self.failures = []
        self.env = dict(os.environ, TMPDIR=os.path.join(home, "tmp"), SORVAN_SERVER_LINGER="30")
        os.makedirs(self.env["TMPDIR"], exist_ok=True)

    def run(self, *words, seconds=120, terminal=False):
        command = [self.sorvan, "--home", self.home, *words]
        if terminal:
            # A pseudo-terminal for sorvan's standard output: the progress lines are printed.
            command = ["script", "-qec", " ".join(_quoted(w) for w in command), "/dev/null"]
        done = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=seconds + 30)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def expect(self, holds, what, detail=""):
        print(("ok    " if holds else "FAIL  ") + what, flush=True)
        if not holds:
            self.failures.append(what)
            if detail:
                print("      " + detail.replace("\n", "\n      ")[:4000], flush=True)

    def census(self, folder, part=None):
        """The census's messages of `folder` (of its `part`, such as "Calendar#associated")."""
        done = subprocess.run([sys.executable, CENSUS, os.path.join(self.home, "server"), "--user", "alice",
                               "--folder", folder, "--full"], capture_output=True, timeout=60, check=True)
        user = json.loads(done.stdout)["alice"]
        return user["folders"].get(part or folder, [])

    def control(self, op, **fields):
        """A request to the home's server (running: it lingers after each command)."""
        with open(os.path.join(self.home, "server", "instance"), encoding="utf-8") as settings:
            port = int(dict(line.strip().split("=", 1) for line in settings if "=" in line)["control_port"])
        return control.call(port, op, **fields)

    def local_nodes(self):
        """The properties of every node of the home's local stores (localstore.py's dump)."""
        stores = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(self.home, "appdata"))
                  for f in files if f.endswith(".pst")]
        for store in stores:
            done = subprocess.run([sys.executable, LOCALSTORE, "dump", store], capture_output=True, timeout=60,
                                  check=True)
            for node in json.loads(done.stdout)["nodes"].values():
                yield node.get("props", {})

    def local_category_list(self):
        """The local store's category list's XML stream (hexadecimal), None without one."""
        for props in self.local_nodes():
            if props.get("001A001F") == CATEGORY_LIST_CLASS and PR_ROAMING_XMLSTREAM in props:
                return props[PR_ROAMING_XMLSTREAM]
        return None

    def search_tags(self, folder_id):
        """{UID: PR_MATCH_SEARCH_FOLDER_LIST or None} of the local copies of the messages of the
        server folder `folder_id` (by their server entry ID: a message's UID at byte 28, its folder
        at byte 32)."""
        tags = {}
        for props in self.local_nodes():
            remote = props.get(PR_REMOTE_OBJECT_ENTRYID)
            if not isinstance(remote, str) or len(remote) != 72:
                continue
            raw = bytes.fromhex(remote)
            uid, folder = struct.unpack_from("<II", raw, 28)
            if raw[21] & 0x0F == 5 and folder == folder_id:
                tags[uid] = props.get(PR_MATCH_SEARCH_FOLDER_LIST)
        return tags

    def expect_search_tags(self, what):
        """The Finder's hits (the Inbox's flagged messages, census) tagged alike with one key of
        this pass's tag, no other Inbox message with it: the tag, the hits' UIDs and every local
        Inbox message's tag by UID."""
        done = subprocess.run([sys.executable, CENSUS, os.path.join(self.home, "server"), "--user", "alice",
                               "--folder", "INBOX", "--full"], capture_output=True, timeout=60, check=True)
        user = json.loads(done.stdout)["alice"]
        hits = {m[0] for m in user["folders"].get("INBOX", []) if "\\Flagged" in (m[2] or "").split()}
        tags = self.search_tags(user["tree"]["INBOX"]["id"])
        values = {tags.get(uid) for uid in hits}
        value = next(iter(values)) if len(values) == 1 else None
        holds = bool(hits) and value is not None and re.fullmatch(r"[0-9A-F]{8}:[0-9A-F]{4}-", value) is not None
        tagged_others = sorted(uid for uid, tag in tags.items() if uid not in hits and tag == value)
        self.expect(holds and not tagged_others,
                    f"{what}: the Finder's {len(hits)} hits tagged with its key (PR_MATCH_SEARCH_FOLDER_LIST), "
                    "no other Inbox message",
                    f"hits {sorted(hits)}; tags {json.dumps({str(k): v for k, v in sorted(tags.items())})}")
        return value, hits, tags

    def product_logs(self):
        """The text of each log file the processes of the cached profile wrote, oldest first."""
        texts = []
        for root, _, files in os.walk(os.path.join(self.home, "appdata")):
            for name in files:
                if ".syncLogs" in root:
                    path = os.path.join(root, name)
                    with open(path, encoding="utf-8", errors="replace") as log:
                        texts.append((os.path.getmtime(path), log.read()))
        return [text for _, text in sorted(texts)]

    def commands(self):
        try:
            with open(os.path.join(self.home, "server", "commands.log"), encoding="utf-8") as log:
                return [json.loads(line) for line in log if line.strip()]
        except FileNotFoundError:
            return []


def subjects(out):
    return sorted(m.get("subject", "") for m in (last_json(out) or {}).get("messages", []))


def _quoted(word):
    return "'" + word.replace("'", "'\\''") + "'"


def last_json(text):
    at = text.rfind('{"ok"')
    try:
        return json.loads(text[at:]) if at >= 0 else None
    except json.JSONDecodeError:
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sorvan", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the home (its logs, the server's command log)")
    arguments = parser.parse_args()
    home = tempfile.mkdtemp(prefix="sorvan-cached-")
    check = Check(os.path.abspath(arguments.sorvan), home)
    try:
        # The default profile is made on first use, by this verb too.
        code, out, err = check.run("profile", "edit", "demo", "--cached")
        check.expect(code == 0, "profile edit demo --cached", out + err)

        code, out, err = check.run("sync", seconds=600, terminal=True)
        check.expect(code == 0, "sync: exit 0", out + err)
        check.expect("%)" in out, "sync: the progress lines on a terminal", out)
        check.expect(all(f"{count}: " in out for count in ("uploaded", "downloaded", "deleted", "conflict copies")),
                     "sync: the counts", out)
        first = [text for text in check.product_logs() if "delayed scheduled" in text]
        woken = first[0].find("WakeupSyncJob(") if first else -1
        locked = first[0].find("SyncJobExecute: PST lock acquired") if first else -1
        check.expect(len(first) == 1 and 0 <= woken < locked,
                     "sync: the new store's first run started at the user's request (its log)",
                     f"{len(first)} logs of a delayed start; wakeup at {woken}, store lock at {locked}")

        first_tag, first_hits, _ = check.expect_search_tags("sync")

        code, out, err = check.run("list", "Inbox", "--offline", "--json")
        local_subjects = subjects(out)
        check.expect(code == 0, "list Inbox --offline: exit 0", out + err)
        census = check.census("INBOX")
        code, out, err = check.run("profile", "create", "online", "--user", "alice", "--password", "alicepw")
        check.expect(code == 0, "profile create online (no local store)", out + err)
        code, out, err = check.run("list", "Inbox", "--profile", "online", "--json")
        server_subjects = subjects(out)
        check.expect(len(local_subjects) == len(census) and local_subjects == server_subjects and census,
                     "list Inbox --offline equals the census of INBOX and the server store's Inbox",
                     f"{len(local_subjects)} local, {len(server_subjects)} in the server's store, {len(census)} "
                     f"in the census; only local {sorted((Counter(local_subjects) - Counter(server_subjects)).elements())}, "
                     f"only on the server {sorted((Counter(server_subjects) - Counter(local_subjects)).elements())}")

        code, out, err = check.run("status", "--json")
        status = last_json(out) or {}
        inbox = [f for f in status.get("folders", []) if f.get("path", "").lower() == "inbox"]
        check.expect(code == 0 and status.get("ok") is True, "status --json", out + err)
        check.expect(bool(inbox) and inbox[0].get("last_sync", "") != "", "status: Inbox synchronised", out)

        before = len(check.commands())
        code, out, err = check.run("sync", "--json", seconds=600)
        second = last_json(out) or {}
        # The search folder's rows (their real IDs, asked with PARENT, no message content): each
        # process's pass reads them to tag the folder's hits under that process's tag.
        fetches = [json.dumps(c) for c in check.commands()[before:]
                   if "FETCH" in c.get("command", "").upper() and " PARENT " not in c.get("fetched", "")]
        check.expect(code == 0 and second.get("complete") is True, "second sync: exit 0", out + err)
        check.expect(not fetches, "second sync: no message fetched (the server's log; the search folder's rows "
                     "aside)", "\n".join(fetches))
        check.expect(second.get("counts", {}).get("downloaded", -1) == 0, "second sync: nothing downloaded", out)

        # Another client's change of the category list, for the next pass to bring down.
        listed = [m for m in check.census("Calendar", "Calendar#associated")
                  if m[4].get("0x001A001F") == CATEGORY_LIST_CLASS]
        xml = ('<?xml version="1.0"?>\r\n<categories default="Checked">\r\n<category name="Checked" color="3" '
               'guid="{00000000-0000-0000-0000-000000000009}"/>\r\n</categories>\r\n').encode()
        check.expect(len(listed) == 1, "the server's category list (census of Calendar's hidden contents)",
                     json.dumps(listed)[:2000])
        if listed:
            check.control("edit", user="alice", folder="Calendar", uid=listed[0][0],
                          set={"0x" + PR_ROAMING_XMLSTREAM: xml.hex()})

        # The search changes on the server: a new flagged message joins it, a hit leaves it.
        delivered = check.control("deliver", user="alice", filters=False, flags=["\\Flagged"],
                                  mime="Subject: Cached mode check flagged\r\n\r\nx\r\n")
        unflagged = min(first_hits) if first_hits else 0
        check.control("flag", user="alice", folder="INBOX", uid=unflagged, remove=["\\Flagged"])

        code, out, err = check.run("draft", "--offline", "--to", "bob@localhost", "--subject",
                                   "Cached mode check draft", "--body", "written offline")
        check.expect(code == 0, "draft --offline", out + err)
        code, out, err = check.run("sync", "--json", seconds=600)
        third = last_json(out) or {}
        check.expect(code == 0 and third.get("counts", {}).get("uploaded", 0) >= 1,
                     "sync after the draft: uploaded", out + err)
        drafts = [m for m in check.census("Drafts") if (m[3] or "") == "Cached mode check draft"]
        check.expect(len(drafts) == 1, "the draft on the server once (census of Drafts)", json.dumps(drafts))
        local = check.local_category_list()
        check.expect(local == xml.hex().upper(), "the category list changed on the server came down",
                     str(local)[:400])
        last_tag, _, tags = check.expect_search_tags("sync after the search changed")
        check.expect(last_tag is not None and tags.get(delivered.get("uid")) == last_tag
                     and tags.get(unflagged) != last_tag and (first_tag or "")[9:] == last_tag[9:],
                     "the delivered flagged message tagged, the unflagged one not, the folder's key kept",
                     f"first {first_tag}, last {last_tag}; delivered {delivered}, unflagged {unflagged}: "
                     f"{tags.get(delivered.get('uid'))}, {tags.get(unflagged)}")

        # Retitled offline, as the user types over an opened message's subject and saves: the
        # local store keeps the subject's prefix and the normalised subject with the new subject.
        retitle = "RE: Cached mode check retitled"
        code, out, err = check.run("edit", "Inbox", "1", "--subject", retitle, "--offline")
        check.expect(code == 0, "edit Inbox 1 --offline", out + err)
        parts = [(p.get("003D001F"), p.get("0E1D001F")) for p in check.local_nodes() if p.get("0037001F") == retitle]
        check.expect(parts == [("RE: ", "Cached mode check retitled")],
                     "the retitled message's prefix and normalised subject in the local store", str(parts))
    finally:
        if arguments.keep:
            print("home kept: " + home)
        else:
            shutil.rmtree(home, ignore_errors=True)
    print(f"{len(check.failures)} failed" if check.failures else "all held")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
