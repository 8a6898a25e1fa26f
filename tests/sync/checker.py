#!/usr/bin/python3
"""The fault suite's checker: after a scenario ran (and was faulted), is every message it wrote in
its ledger on each side exactly once, where the ledger says, with equal properties on both sides?

Server truth is the mailbox test server's database as tests/server/census.py --full reads it;
client truth is the local store file as tests/peers/localstore.py reads it. Neither goes through
the code under test. The ledger is what the scenario wrote down, a JSON object a line:

    {"message_id": "<m1@test>", "token": "tok-1", "folder": "INBOX", "deleted": false}

`message_id` (may be null) and `token` (a word of the subject; may be null) identify the message:
a copy matches by its Message-ID, or by the token in its subject when one of the two has no
Message-ID. `folder` is the server path where it belongs (a local folder is placed by the server
folder its PR_REMOTE_OBJECT_ENTRYID names); a message copied into another folder is another line
of the ledger, each judged in its own folder. `deleted` marks a deliberate deletion, which must be
gone from that folder on both sides. `conflict` (may be absent) marks a message changed on both
sides: two versions are kept on each side, the message and its conflict copy (its categories hold
"Sync conflict"), each once on a side and the pair equal. `conflict_tokens` (may be absent) names
the two edits' tokens, [the local edit's, the server's]: the message's subject carries the first,
its conflict copy's the second. `props` (may be absent; {"0x00170003": 2}) are values every copy
must carry, `read` (may be absent) the read state every copy must show: a merge keeps both sides'
changes.

A folder of the tree is a line of its own, {"folder_tree": "Projects/Q3"}: the server folder at
that path must be there (lost), without a renamed twin "Q3_<n>" beside it (duplicated); exactly
one local folder must be paired with it (its PR_REMOTE_OBJECT_ENTRYID names it: unpaired,
duplicated), and no local folder paired with no server folder may carry its name or a renamed
twin's (duplicated). With "deleted": true the folder was deleted deliberately: no server folder
at that path, no local folder of its name paired with no server folder (undeleted).

The verdict line of a check that holds counts the ledger's conflicts (each kept both versions on
each side) when it has any: "conflicts=N".

The check fails when a ledger message is missing from its folder on a side (lost), is there more
than once in its folder on a side (duplicated), is still there after a deliberate deletion (undeleted), or when
its two copies differ in a property both carry (differs: store identities and the offline
bookkeeping aside); with --strays ("strays": true) also when, beside its copy in its folder, a side holds
one in a folder that no line of it names (duplicated). Optionally it counts commands in the server's command log from a byte offset
("UID EXPUNGE=1": exactly one such command since then).

    checker.py --server DIR --user U --local FILE --ledger FILE [--seed S] [--point P]
               [--log FILE [--log-from N] --expect "COMMAND=N" ...]
    checker.py --server-json FILE --local-json FILE ...     (the readers' output, saved)

prints one line per failing row and last "verdict ok" or "verdict failed seed=S point=P ...";
exit status 0 when the check holds, 1 when it fails, 2 when the inputs cannot be read.

Run as a test peer (no arguments), it reads one JSON object with the same keys ("server",
"user", "local", "ledger", "seed", "point", "server_json", "local_json", "log", "log_from",
"expect" as a list) from standard input, prints the same lines and exits 0 whatever the verdict
(the calling test reads the verdict line), 2 on unreadable inputs.
"""
import argparse
import json
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "server"))
sys.path.insert(0, os.path.join(_HERE, "..", "peers"))
import census  # noqa: E402
import localstore  # noqa: E402

# Property identifiers that name a copy within its own store, or that one side computes for
# itself: never compared.
IGNORED_IDS = {
    0x0E07,  # PR_MESSAGE_FLAGS (the read state is compared on its own)
    0x0E08,  # PR_MESSAGE_SIZE
    0x0E09,  # PR_PARENT_ENTRYID
    0x0E1B,  # PR_HASATTACH
    0x0FF4,  # PR_ACCESS
    0x0FF6,  # PR_INSTANCE_KEY
    0x0FF7,  # PR_ACCESS_LEVEL
    0x0FF9,  # PR_RECORD_KEY
    0x0FFA,  # PR_STORE_RECORD_KEY
    0x0FFB,  # PR_STORE_ENTRYID
    0x0FFE,  # PR_OBJECT_TYPE
    0x0FFF,  # PR_ENTRYID
    0x3007,  # PR_CREATION_TIME
    0x3008,  # PR_LAST_MODIFICATION_TIME
    0x65E0,  # PR_SOURCE_KEY
    0x65E1,  # PR_PARENT_SOURCE_KEY
    0x65E2,  # PR_CHANGE_KEY
    0x65E3,  # PR_PREDECESSOR_CHANGE_LIST
}
# The offline side's own bookkeeping (server IDs, modification ids, offline changes).
PRIVATE_RANGE = range(0x32D0, 0x3300)
BINARY_TYPES = {0x0102, 0x0048, 0x1102, 0x1048}
TEXT_TYPES = {0x001E, 0x001F}
MV_TEXT_TYPES = {0x101E, 0x101F}
# The category that names a conflict copy (the server's version kept beside the local edit).
CONFLICT_CATEGORY = "Sync conflict"
PR_REMOTE_OBJECT_ENTRYID = "32FF0102"
MSGFLAG_READ = 0x1
MSGFLAG_ASSOCIATED = 0x40
EMBEDDED = 0x100000000


class Copy:
    """One message as one side holds it."""

    def __init__(self, side, folder, key, message_id, subject, read, props):
        self.side = side
        self.folder = folder
        self.key = key
        self.message_id = " ".join(message_id.split()) if message_id else None
        self.subject = subject
        self.read = read
        self.props = props  # {property identifier: (type, value)}

    def where(self):
        return "%s#%s" % (self.folder, self.key)


def _tag_parts(tag):
    value = int(tag[2:] if tag.lower().startswith("0x") else tag, 16)
    return value >> 16, value & 0xFFFF


def _props(raw):
    out = {}
    for tag, value in raw.items():
        pid, ptype = _tag_parts(tag)
        out[pid] = (ptype, value)
    return out


def server_copies(full, user):
    """The server's messages of `user` from census --full output."""
    entry = full.get(user)
    if entry is None:
        raise ValueError("no user %s in the census" % user)
    copies = []
    for path, rows in entry["folders"].items():
        if path.endswith("#associated"):
            continue
        for uid, mid, flags, subject, props in rows:
            copies.append(Copy("server", path, uid, mid, subject, "\\Seen" in (flags or "").split(), _props(props)))
    return copies, {info["id"]: path for path, info in entry["tree"].items()}


def _text(props, pid):
    if pid in props and props[pid][0] in TEXT_TYPES:
        return props[pid][1]
    return None


def _folder_label(node, folder_paths):
    props = node["props"]
    remote = props.get(PR_REMOTE_OBJECT_ENTRYID)
    if isinstance(remote, str) and len(remote) == 72:
        number = int.from_bytes(bytes.fromhex(remote)[28:32], "little")
        if number in folder_paths:
            return folder_paths[number]
    name = props.get("3001001F") or props.get("3001001E") or ""
    return "local:%s" % name


def client_copies(dump, folder_paths):
    """The local store's messages from localstore.py dump output, each placed in the server folder
    its folder names."""
    nodes = dump["nodes"]
    copies = []
    for key, node in nodes.items():
        if node["kind"] != 5 or node["flags"] & (EMBEDDED | MSGFLAG_ASSOCIATED):
            continue
        parent = nodes.get(str(node["parent"]))
        if parent is None or parent["kind"] != 3:
            continue
        props = _props(node["props"])
        copies.append(Copy("client", _folder_label(parent, folder_paths), int(key), _text(props, 0x1035),
                           _text(props, 0x0037), bool(node["flags"] & MSGFLAG_READ), props))
    return copies


def read_ledger(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text.lstrip().startswith("["):
        return json.loads(text)
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def matches(entry, copy):
    wanted = " ".join(entry["message_id"].split()) if entry.get("message_id") else None
    if wanted and copy.message_id:
        return wanted == copy.message_id
    tokens = [entry.get("token")] + list(entry.get("conflict_tokens") or ())
    return copy.subject is not None and any(token and token in copy.subject.split() for token in tokens)


def _comparable(ptype, value):
    base = ptype & ~0x1000
    if base in (0x0102, 0x0048) and isinstance(value, str):
        return value.lower()
    if base in (0x0102, 0x0048) and isinstance(value, list):
        return [v.lower() if isinstance(v, str) else v for v in value]
    return value


def differences(server, client):
    """(name, server value, client value) for each property both carry that differs."""
    out = []
    subject_stored = 0x0037 in server.props and 0x0037 in client.props
    if (not subject_stored and server.subject is not None and client.subject is not None
            and server.subject != client.subject):
        out.append(("subject", server.subject, client.subject))
    if server.read != client.read:
        out.append(("read", server.read, client.read))
    for pid in sorted(set(server.props) & set(client.props)):
        if pid in IGNORED_IDS or pid in PRIVATE_RANGE:
            continue
        (stype, svalue), (ctype, cvalue) = server.props[pid], client.props[pid]
        both_text = stype in TEXT_TYPES and ctype in TEXT_TYPES
        if stype != ctype and not both_text:
            out.append(("%04X%04X" % (pid, stype), svalue, "type %04X: %r" % (ctype, cvalue)))
        elif _comparable(stype, svalue) != _comparable(ctype, cvalue):
            out.append(("%04X%04X" % (pid, stype), svalue, cvalue))
    return out


def log_commands(log_path, start):
    """The command records of the server's log from byte `start` (a line that is none skipped)."""
    records = []
    with open(log_path, "rb") as f:
        f.seek(start)
        for line in f:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and isinstance(record.get("command"), str):
                records.append(record)
    return records


def count_commands(log_path, start, expected):
    """Rows for the commands whose count in the log since byte `start` is not the expected one."""
    counts = {}
    for record in log_commands(log_path, start):
        counts[record["command"]] = counts.get(record["command"], 0) + 1
    rows = []
    for item in expected:
        name, _, number = item.rpartition("=")
        if counts.get(name, 0) != int(number):
            rows.append("commands %s: %d in the log, expected %s" % (json.dumps(name), counts.get(name, 0), number))
    return rows


def check(server, client, ledger, strays=False):
    """The failing rows and their counts by kind. With `strays`, a ledger message found both in
    its folder and in a folder no line of it names is duplicated."""
    rows = []
    kinds = {"lost": 0, "duplicated": 0, "undeleted": 0, "differs": 0}
    # The folders where each message may be: those of its ledger lines that are not deleted.
    homes = {}
    for entry in ledger:
        if "folder_tree" not in entry and not entry.get("deleted"):
            homes.setdefault(_identity(entry), set()).add(entry["folder"])
    for entry in ledger:
        if "folder_tree" in entry:
            continue
        label = entry.get("token") or entry.get("message_id")
        anywhere = {side: [c for c in copies if matches(entry, c)]
                    for side, copies in (("server", server), ("client", client))}
        # A message copied into another folder is another entry of the ledger: each is judged in
        # its own folder.
        found = {side: [c for c in copies if c.folder == entry["folder"]] for side, copies in anywhere.items()}
        if entry.get("deleted"):
            for side, copies in found.items():
                if copies:
                    kinds["undeleted"] += 1
                    rows.append("undeleted %s %s at %s" % (side, label, " ".join(c.where() for c in copies)))
            continue
        # A conflict keeps two versions on each side: the message and its conflict copy, each
        # judged against its own counterpart.
        versions = [(label, found)]
        if entry.get("conflict"):
            versions = [("%s%s" % (label, suffix), {side: [c for c in copies if is_conflict_copy(c) == marked]
                                                     for side, copies in found.items()})
                        for suffix, marked in (("", False), (" (conflict copy)", True))]
        wanted = list(entry.get("conflict_tokens") or ())
        for k, (name, held) in enumerate(versions):
            _judge(name, entry["folder"], held, anywhere, rows, kinds)
            _expect(name, held, wanted[k] if len(versions) == len(wanted) else None, entry, rows, kinds)
        # A copy in a folder no ledger line of the message names is one too many (a folder
        # uploaded anew beside its original keeps the original's messages).
        for side, copies in anywhere.items() if strays else ():
            stray = [c for c in copies if c.folder not in homes.get(_identity(entry), ())]
            if stray and found[side]:  # one found only elsewhere is lost from its folder, above
                kinds["duplicated"] += 1
                rows.append("duplicated %s %s outside its folder at %s" % (side, label,
                                                                         " ".join(c.where() for c in stray)))
    return rows, kinds


def _identity(entry):
    return entry.get("message_id") or entry.get("token")


def is_conflict_copy(copy):
    """Whether the copy's categories (any multi-valued text) name it a conflict copy."""
    return any(ptype in MV_TEXT_TYPES and isinstance(value, list) and CONFLICT_CATEGORY in value
               for ptype, value in copy.props.values())


def _judge(label, folder, found, anywhere, rows, kinds):
    """Rows for one version of a ledger message: once on each side, the pair equal."""
    for side, copies in found.items():
        if not copies:
            kinds["lost"] += 1
            rows.append("lost %s %s from %s%s" % (
                side, label, folder,
                " (found at %s)" % " ".join(c.where() for c in anywhere[side]) if anywhere[side] else ""))
        if len(copies) > 1:
            kinds["duplicated"] += 1
            rows.append("duplicated %s %s %d times at %s" % (side, label, len(copies),
                                                               " ".join(c.where() for c in copies)))
    if len(found["server"]) == 1 and len(found["client"]) == 1:
        for name, svalue, cvalue in differences(found["server"][0], found["client"][0]):
            kinds["differs"] += 1
            rows.append("differs %s %s server=%s client=%s" % (label, name, json.dumps(svalue),
                                                               json.dumps(cvalue, default=str)))


def _expect(label, found, token, entry, rows, kinds):
    """Rows for a version whose copies lack what the ledger expects of them: the edit's token in
    the subject, the values of `props`, the read state."""
    for side, copies in found.items():
        for copy in copies:
            missing = []
            if token and (copy.subject is None or token not in copy.subject.split()):
                missing.append("token %s (subject %s)" % (token, json.dumps(copy.subject)))
            for tag, value in (entry.get("props") or {}).items():
                pid, ptype = _tag_parts(tag)
                if copy.props.get(pid, (None, None))[1] != value:
                    missing.append("%s=%s (%s)" % (tag, json.dumps(value),
                                                   json.dumps(copy.props.get(pid, (None, None))[1])))
            if "read" in entry and copy.read != entry["read"]:
                missing.append("read=%s" % entry["read"])
            if missing:
                kinds["differs"] += 1
                rows.append("differs %s %s at %s: expected %s" % (side, label, copy.where(), ", ".join(missing)))


def _twin(name, leaf):
    """Whether a folder name is the leaf or a renamed copy of it ("leaf_3")."""
    return name == leaf or (name.startswith(leaf + "_") and name[len(leaf) + 1:].isdigit())


def check_folders(full, user, dump, ledger):
    """The failing rows of the ledger's folder lines and their counts by kind."""
    rows = []
    kinds = {"folders_lost": 0, "folders_duplicated": 0, "folders_unpaired": 0, "folders_undeleted": 0}
    tree = full.get(user, {}).get("tree", {})
    local = []
    for node in dump["nodes"].values():
        if node["kind"] != 3:
            continue
        props = node["props"]
        name = props.get("3001001F") or props.get("3001001E") or ""
        remote = props.get(PR_REMOTE_OBJECT_ENTRYID)
        number = (int.from_bytes(bytes.fromhex(remote)[28:32], "little")
                  if isinstance(remote, str) and len(remote) == 72 else None)
        local.append((name, number))
    ids = {node["id"] for node in tree.values()}
    for entry in ledger:
        path = entry.get("folder_tree")
        if path is None:
            continue
        parent, _, leaf = path.rpartition("/")
        node = tree.get(path)
        if entry.get("deleted"):
            # Deliberately deleted: gone from the server, and no local folder of its name left
            # unpaired.
            loose = [name for name, number in local if name == leaf and number not in ids]
            if node is not None or loose:
                kinds["folders_undeleted"] += 1
                rows.append("undeleted folder %s%s%s" % (path, " on the server" if node is not None else "",
                                                         " locally" if loose else ""))
            continue
        if node is None:
            kinds["folders_lost"] += 1
            rows.append("lost server folder %s" % path)
            continue
        twins = [p for p in tree if p != path and p.rpartition("/")[0] == parent and _twin(p.rpartition("/")[2], leaf)]
        if twins:
            kinds["folders_duplicated"] += 1
            rows.append("duplicated server folder %s as %s" % (path, " ".join(twins)))
        paired = [name for name, number in local if number == node["id"]]
        # A local folder of its name (or a renamed twin's) paired with no server folder is a second
        # copy; one paired with another server folder is that folder's.
        loose = [name for name, number in local if _twin(name, leaf) and number not in ids]
        if len(paired) != 1:
            kinds["folders_unpaired" if not paired else "folders_duplicated"] += 1
            rows.append("%s local folder for %s (%d paired)" % ("unpaired" if not paired else "duplicated", path,
                                                              len(paired)))
        if loose:
            kinds["folders_duplicated"] += 1
            rows.append("duplicated local folder %s: %s" % (path, " ".join(loose)))
    return rows, kinds


def run(request):
    """The report's lines and whether the check holds."""
    if request.get("server_json"):
        with open(request["server_json"], encoding="utf-8") as f:
            full = json.load(f)
    else:
        full = census.census(request["server"], user=request["user"], full=True)
    if request.get("local_json"):
        with open(request["local_json"], encoding="utf-8") as f:
            dump = json.load(f)
    else:
        dump = localstore.dump(request["local"])
    server, folder_paths = server_copies(full, request["user"])
    client = client_copies(dump, folder_paths)
    ledger = read_ledger(request["ledger"])
    rows, kinds = check(server, client, ledger, strays=bool(request.get("strays")))
    folder_rows, folder_kinds = check_folders(full, request["user"], dump, ledger)
    rows += folder_rows
    kinds.update(folder_kinds)
    failed = sum(kinds.values())
    if request.get("log"):
        command_rows = count_commands(request["log"], int(request.get("log_from") or 0), request.get("expect") or [])
        rows += command_rows
        kinds["commands"] = len(command_rows)
        failed += len(command_rows)
    summary = " ".join("%s=%d" % (k, v) for k, v in kinds.items())
    if failed:
        rows.append("verdict failed seed=%s point=%s %s" % (request.get("seed"), request.get("point"), summary))
    else:
        conflicts = sum(1 for entry in ledger if entry.get("conflict") and not entry.get("deleted"))
        rows.append("verdict ok ledger=%d server=%d client=%d%s" % (len(ledger), len(server), len(client),
                                                                  " conflicts=%d" % conflicts if conflicts else ""))
    return rows, failed == 0


def main(argv):
    if len(argv) == 1:
        try:
            request = json.loads(sys.stdin.read())
            lines, _ = run(request)
        except (OSError, ValueError, KeyError, SystemExit) as e:
            print("checker: unreadable inputs: %s" % e, file=sys.stderr)
            return 2
        sys.stdout.write("".join(line + "\n" for line in lines))
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server")
    parser.add_argument("--server-json")
    parser.add_argument("--user", default="alice")
    parser.add_argument("--local")
    parser.add_argument("--local-json")
    parser.add_argument("--ledger", required=True)
    parser.add_argument("--seed")
    parser.add_argument("--point")
    parser.add_argument("--log")
    parser.add_argument("--log-from", type=int, default=0)
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--strays", action="store_true",
                        help="a ledger message also found in a folder none of its lines names is duplicated")
    args = parser.parse_args(argv[1:])
    if not (args.server or args.server_json) or not (args.local or args.local_json):
        parser.error("the server and the local store are both needed")
    try:
        lines, ok = run(vars(args))
    except (OSError, ValueError, KeyError) as e:
        print("checker: unreadable inputs: %s" % e, file=sys.stderr)
        return 2
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
