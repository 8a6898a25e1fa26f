#!/usr/bin/python3
"""Pigeonhole's Sieve tools as the tests' peer: `sievec` compiles a script, `sieve-test` runs a
message through one and reports the actions it would take.

Everything happens in a fresh temporary directory under /tmp with a config of our own (nothing
under /etc/dovecot is read). As root the tools run with the numeric mail uid that dovecot.py's
mail processes use (sieve-test drops to it); as another user, with that user's own. Needs the
Debian package dovecot-sieve. Every run of a tool is bounded in time.

From Python:
  with pigeonhole.Pigeonhole() as p:
      ok, errors = p.compile(script)          # errors: "line N: error: ..." ("error: ..." for
                                              # the whole script: past 1 MiB, say)
      result = p.run(script, message, sender="a@example.com", recipient="b@example.org")
      result.actions     # [Action("fileinto", "Junk"), ..., Action("keep", "INBOX")]
  pigeonhole.compile(script), pigeonhole.run(...): the same, each in a directory of its own.
  run raises Refused when the script does not compile, RunFailed when its actions cannot be
  carried out together (a reject beside a fileinto, say), PeerError when a tool fails otherwise.

Actions, in the order sieve-test reports them (the implicit keep last):
  fileinto FOLDER, redirect ADDRESS, discard, reject REASON, vacation TEXT (details: seconds,
  subject; TEXT is the reply's text as the script gave it, dot-stuffing undone), keep FOLDER (the
  implicit keep), and "other LINE" for anything else sieve-test reports.

Command line:
  pigeonhole.py compile FILE                 prints "ok" or the errors; status 0, or 1 when refused
  pigeonhole.py run SCRIPT MESSAGE [-f SENDER] [-r RECIPIENT]
                                             prints one action a line (values as Python literals)
  pigeonhole.py version                      the Debian version of dovecot-sieve
  pigeonhole.py                              requests on standard input, one answer a line (the
                                             form the C++ tests use through RunPythonPeer):
    compile HEX                              -> "ok" | "refused HEX" (the errors, one a line)
    run HEX HEX [HEX [HEX]]                  (script, message, envelope sender, recipient; "-"
                                             for none) -> "ok" and one " KIND[:HEX...]" token an
                                             action: "fileinto:F", "redirect:A", "discard",
                                             "reject:R", "vacation:TEXT:SECONDS:SUBJECT", "keep:F",
                                             "other:LINE" | "refused HEX" when the script does
                                             not compile | "failed HEX" when its actions
                                             conflict (the run's errors)
  Bytes travel as lower-case hex, "-" standing for none or empty. A tool that fails otherwise
  (a config it cannot read, a time-out) ends the script with status 1 and the reason on stderr.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

SIEVEC = "/usr/bin/sievec"
SIEVE_TEST = "/usr/bin/sieve-test"
MAIL_UID = 10143  # numeric, needs no passwd entry (dovecot.py's mail processes run as it)
TIMEOUT = 30      # seconds for one run of a tool
PACKAGE = "dovecot-sieve"

Action = collections.namedtuple("Action", "kind value details", defaults=(None, None))


class PeerError(Exception):
    pass


class Refused(Exception):
    """The script does not compile; `errors` are sievec's "line N: error: ..." texts (and
    "error: ..." for the whole script)."""

    def __init__(self, errors):
        super().__init__("\n".join(errors))
        self.errors = errors


class RunFailed(Exception):
    """The script compiled but its run failed (actions that conflict, say: a reject beside a
    fileinto); `errors` are sieve-test's "line N: error: ..." texts."""

    def __init__(self, errors):
        super().__init__("\n".join(errors))
        self.errors = errors


Result = collections.namedtuple("Result", "actions log")


def missing_reason():
    """None when this machine can run the peer, else why not."""
    for tool in (SIEVEC, SIEVE_TEST):
        if not os.access(tool, os.X_OK):
            return "%s is not installed (Debian package %s)" % (tool, PACKAGE)
    return None


def version():
    """The installed package's version (Debian's, which names Dovecot's and Pigeonhole's)."""
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", PACKAGE], capture_output=True,
                       text=True, timeout=TIMEOUT)
    return r.stdout.strip() if r.returncode == 0 else None


def _bytes(text):
    return text.encode("utf-8") if isinstance(text, str) else bytes(text)


class Pigeonhole:
    """One temporary directory in which the tools run; close() (or the end of a with block)
    removes it."""

    def __init__(self):
        reason = missing_reason()
        if reason:
            raise PeerError(reason)
        self.dir = tempfile.mkdtemp(prefix="pigeonhole-test.", dir="/tmp")
        self.count = 0
        try:
            os.chmod(self.dir, 0o755)  # sieve-test reads its files as the mail uid
            if os.geteuid() == 0:
                uid = gid = MAIL_UID
                # sieve-test saves the compiled script beside the script, as the mail uid
                os.chown(self.dir, uid, gid)
            else:
                uid, gid = os.geteuid(), os.getegid()
            self.config = os.path.join(self.dir, "sieve.conf")
            with open(self.config, "w") as f:
                f.write("# self-contained test configuration; nothing from /etc/dovecot is read\n"
                        "mail_uid = %d\nmail_gid = %d\nmail_location = maildir:%s/Maildir\n"
                        % (uid, gid, self.dir))
            os.chmod(self.config, 0o644)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _file(self, stem, suffix, data):
        self.count += 1
        path = os.path.join(self.dir, "%s%d%s" % (stem, self.count, suffix))
        with open(path, "wb") as f:
            f.write(_bytes(data))
        os.chmod(path, 0o644)
        return path

    def _tool(self, argv):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.dir, "LANG": "C"}
        try:
            return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                  cwd=self.dir, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise PeerError("%s did not finish in %d s" % (os.path.basename(argv[0]), TIMEOUT))

    @staticmethod
    def _errors(stderr, script):
        """sievec's complaints about the script, without the script's name before each; None when
        the tool failed for another reason (its setup, say) and judged no script."""
        name = os.path.basename(script)[:-len(".sieve")] + ": "
        text = stderr.decode("utf-8", "replace")
        lines = [line[len(name):] if line.startswith(name) else line for line in text.splitlines()]
        verdicts = ("error: parse failed.", "error: validation failed.")
        if not any(line in verdicts for line in lines):
            return None
        # "line N: error: ..." and errors of the whole script ("error: sieve script is too large")
        return [line for line in lines if line not in verdicts and
                (line.startswith("error: ") or line.startswith("line ") and ": error: " in line)]

    @staticmethod
    def _run_errors(stderr, script):
        """The errors of a run that failed on the script's actions; none when it failed
        otherwise."""
        name = os.path.basename(script)[:-len(".sieve")]
        text = stderr.decode("utf-8", "replace")
        if "final result: failed" not in text:
            return []
        # "line N: error: ..." with the script's name before each, also inside the text
        return [line[len(name) + 2:].replace(name + ": ", "") for line in text.splitlines()
                if line.startswith(name + ": line ") and ": error: " in line]

    def compile(self, script):
        """(True, []) when sievec compiles the script, (False, errors) when it refuses it."""
        path = self._file("script", ".sieve", script)
        binary = path[:-len(".sieve")] + ".svbin"  # never a device: sievec renames over it
        r = self._tool([SIEVEC, "-c", self.config, path, binary])
        if r.returncode == 0:
            return True, []
        errors = self._errors(r.stderr, path)
        if errors is None:
            raise PeerError("sievec failed with %d:\n%s"
                            % (r.returncode, r.stderr.decode("utf-8", "replace")))
        return False, errors

    def run(self, script, message, sender=None, recipient=None):
        """The actions sieve-test reports for `message` (bytes or text) through `script`, with the
        envelope's sender and recipient when given. Raises Refused when the script does not
        compile, RunFailed when its actions cannot be carried out together, PeerError when the
        run fails otherwise."""
        path = self._file("script", ".sieve", script)
        mail = self._file("message", ".eml", message)
        argv = [SIEVE_TEST, "-c", self.config]
        if sender:
            argv += ["-f", sender]
        if recipient:
            argv += ["-r", recipient]
        r = self._tool(argv + [path, mail])
        if r.returncode != 0:
            errors = self._errors(r.stderr, path)
            if errors is not None:
                raise Refused(errors)
            errors = self._run_errors(r.stderr, path)
            if errors:
                raise RunFailed(errors)
            raise PeerError("sieve-test failed with %d:\n%s"
                            % (r.returncode, r.stderr.decode("utf-8", "replace")))
        return Result(parse_actions(r.stdout), r.stderr.decode("utf-8", "replace"))


def _text(data):
    return data.decode("utf-8", "surrogateescape")


def parse_actions(out):
    """The actions of sieve-test's report (bytes): the performed ones, then the implicit keep."""
    performed_at = out.find(b"\nPerformed actions:\n")
    keep_at = out.rfind(b"\nImplicit keep:\n")
    if performed_at < 0 or keep_at < performed_at:
        raise PeerError("sieve-test's report has no actions:\n%s" % _text(out))
    actions = [_action(entry) for entry in _entries(out[performed_at + 20:keep_at + 1])]
    actions += [_keep(entry) for entry in _entries(out[keep_at + 16:])]
    return actions


def _entries(section):
    """The " * " entries of one section of the report, each with its continuation lines."""
    entries = []
    for piece in re.split(rb"(?:^|\n) \* ", section)[1:]:
        entries.append(piece)
    return entries


def _action(entry):
    head, _, rest = entry.partition(b"\n")
    for prefix, kind in ((b"store message in folder: ", "fileinto"),
                         (b"reject message with reason: ", "reject")):
        if head.startswith(prefix):
            return Action(kind, _text(head[len(prefix):]))
    if head.startswith(b"redirect message to: "):
        return Action("redirect", _text(head[21:].strip(b"<>")))
    if head == b"discard":
        return Action("discard")
    if head == b"send vacation message:":
        return _vacation(rest)
    return Action("other", _text(head))


def _vacation(rest):
    details = {}
    for line in rest.split(b"\n"):
        m = re.match(rb"    => (seconds|subject) +: (.*)$", line)
        if m:
            key = m.group(1).decode()
            details[key] = int(m.group(2)) if key == "seconds" else _text(m.group(2))
        elif line.startswith(b"    => handle"):
            break  # the handle runs over the text's lines
    start = rest.find(b"START MESSAGE\n")
    end = rest.rfind(b"\nEND MESSAGE")
    if start < 0 or end < start + 13:
        raise PeerError("sieve-test's vacation has no message:\n%s" % _text(rest))
    return Action("vacation", _text(rest[start + 14:end]),
                  (details.get("seconds"), details.get("subject")))


def _keep(entry):
    head = entry.partition(b"\n")[0]
    prefix = b"store message in folder: "
    if head.startswith(prefix):
        return Action("keep", _text(head[len(prefix):]))
    return Action("other", _text(head))


def compile(script):  # noqa: A001 - the peer's own verb
    with Pigeonhole() as p:
        return p.compile(script)


def run(script, message, sender=None, recipient=None):
    with Pigeonhole() as p:
        return p.run(script, message, sender, recipient)


# The request form of the C++ tests.

def _unhex(word):
    return b"" if word == "-" else bytes.fromhex(word)


def _hex(text):
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
    return data.hex() if data else "-"


def _token(action):
    if action.kind == "discard":
        return "discard"
    if action.kind == "vacation":
        seconds, subject = action.details
        return "vacation:%s:%s:%s" % (_hex(action.value), seconds if seconds is not None else "-",
                                      _hex(subject or ""))
    return "%s:%s" % (action.kind, _hex(action.value))


def answer(p, line):
    words = line.split()
    if len(words) == 2 and words[0] == "compile":
        ok, errors = p.compile(_unhex(words[1]))
        return "ok" if ok else "refused " + _hex("\n".join(errors))
    if 3 <= len(words) <= 5 and words[0] == "run":
        envelope = [None if w == "-" else _unhex(w).decode("utf-8") for w in words[3:]]
        try:
            result = p.run(_unhex(words[1]), _unhex(words[2]), *envelope)
        except Refused as e:
            return "refused " + _hex("\n".join(e.errors))
        except RunFailed as e:
            return "failed " + _hex("\n".join(e.errors))
        return " ".join(["ok"] + [_token(a) for a in result.actions])
    raise PeerError("bad request: %r" % line[:80])


def serve(requests, out):
    with Pigeonhole() as p:
        for line in requests:
            if line.strip():
                out.write(answer(p, line) + "\n")
                out.flush()


def main(argv):
    import argparse
    if len(argv) == 0:
        try:
            serve(sys.stdin, sys.stdout)
        except (PeerError, ValueError, UnicodeDecodeError) as e:
            sys.stderr.write("pigeonhole.py: %s\n" % e)
            return 1
        return 0
    ap = argparse.ArgumentParser(description="Pigeonhole's sievec and sieve-test as a test peer")
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("compile").add_argument("file")
    p = sub.add_parser("run")
    p.add_argument("script")
    p.add_argument("message")
    p.add_argument("-f", dest="sender")
    p.add_argument("-r", dest="recipient")
    sub.add_parser("version")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "version":
            print(version())
            return 0
        with open(args.file if args.cmd == "compile" else args.script, "rb") as f:
            script = f.read()
        if args.cmd == "compile":
            ok, errors = compile(script)
            print("ok" if ok else "\n".join(errors))
            return 0 if ok else 1
        with open(args.message, "rb") as f:
            message = f.read()
        for action in run(script, message, args.sender, args.recipient).actions:
            print(" ".join(repr(x) for x in action if x is not None))
        return 0
    except (Refused, RunFailed) as e:
        print("\n".join(e.errors))
        return 1
    except (PeerError, OSError) as e:
        sys.stderr.write("pigeonhole.py: %s\n" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
