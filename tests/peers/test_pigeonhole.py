"""Self-test of the Pigeonhole peer, and what it says about our filter scripts' dialect.

The scripts here are written as the filter writer writes them (CR LF line ends, a "##Filter"
comment before every filter, "if false {" around a disabled one, two blanks before a header test's
list, "discard ;", text blocks with dot-stuffing). sievec must compile their standard parts and
refuse each of the dialect's own parts: a newer Pigeonhole that learns one of them fails the
table below, so that it is noticed. sieve-test runs messages through standard scripts and must
report the actions those filters mean.
"""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import launcher  # noqa: E402
import pigeonhole  # noqa: E402
from pigeonhole import Action  # noqa: E402

SCRIPT = os.path.join(HERE, "pigeonhole.py")
STANDARD = ["reject", "fileinto", "envelope", "copy", "vacation", "body", "relational"]
OWN = ["replace", "forward", "tagsubject", "vyndate", "addressbook", "restoremessage",
       "markmessage", "feature", "iConfirmation"]
INBOX = Action("keep", "INBOX")


# Pieces of a script, shaped as the writer shapes them.

def require(capabilities):
    return "require [%s];\r\n" % ", ".join('"%s"' % c for c in capabilities)


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def header(directive, operator, headers, value, negated=False):
    """A header-like test: directive text, operator text, the header list, then the value."""
    return "%s%s %s  [%s] [%s]" % ("\tnot " if negated else "\t", directive, operator,
                                   ", ".join(quoted(h) for h in headers), quoted(value))


def body(value, negated=False):
    return "%sbody :text :contains [%s]" % ("\tnot " if negated else "\t", quoted(value))


def size(operator, value, negated=False):
    return "%ssize %s %s" % ("\tnot " if negated else "\t", operator, value)


def group(mode, children):
    """A group; its children are tests or groups. Returns a function of the line prefix, as the
    writer writes a group where its caller has put the prefix already."""
    def write(prefix):
        text = "\t%s (\r\n" % mode
        for k, child in enumerate(children):
            text += prefix + "\t" + _test_text(child, "\t") + ("," if k + 1 < len(children) else "")
            text += "\r\n"
        return text + prefix + "\t) "
    return write


def _test_text(test, prefix):
    return test(prefix) if callable(test) else test


def text_block(text):
    stuffed = ""
    for k, c in enumerate(text):
        stuffed += ".." if c == "." and (k == 0 or text[k - 1] in "\r\n") else c
    return " text:\r\n%s\r\n.\r\n;\r\n" % stuffed


def fileinto(folder, copy=False):
    return "\tfileinto%s  %s;\r\n" % (" :copy" if copy else "", quoted(folder))


def trash():
    return '\tfileinto "Trash";\r\n'


def redirect(address, copy=False):
    return "\tredirect%s  %s;\r\n" % (" :copy" if copy else "", quoted(address))


def discard():
    return "\tdiscard ;\r\n"


def reject(text):
    return "\treject %s;\r\n" % quoted(text)


def vacation(days, subject, text, addresses=()):
    head = "\tvacation :days %d" % days
    if subject:
        head += " :subject %s" % quoted(subject)
    if addresses:
        head += " :addresses [%s]" % ", ".join(quoted(a) for a in addresses)
    return head + text_block(text)


def filter_(fid, name, tests, actions, mode="anyof", enabled=True, stop=True):
    """One filter as the writer writes it."""
    prefix = "" if enabled else "\t"
    text = '##Filter id=%d name=%s enabled=%d\r\n' % (fid, quoted(name), 1 if enabled else 0)
    if not enabled:
        text += "if false {\r\n"
    if tests:
        text += "%sif %s (\r\n" % (prefix, mode)
        for k, test in enumerate(tests):
            text += prefix + _test_text(test, prefix) + ("," if k + 1 < len(tests) else "") + "\r\n"
        text += "%s) {\r\n" % prefix
    text += "".join(prefix + a for a in actions)
    if stop:
        text += "%s\tstop;\r\n" % prefix
    if tests:
        text += "%s}\r\n" % prefix
    if not enabled:
        text += "}\r\n"
    return text


def blacklist(addresses, trash_unknown=False):
    """The blacklist's own filter: every address as an envelope and an address test."""
    text = '##Filter id=3 name="blacklist" enabled=1\r\nif anyof (\r\n'
    for k, a in enumerate(addresses):
        m = "matches" if "*" in a else "is"
        text += '\tenvelope :%s ["From"] ["%s"], \r\n\taddress :%s ["From"] ["%s"]' % (m, a, m, a)
        text += "," if k + 1 < len(addresses) else ""
    if trash_unknown:
        text += ",\r\n\tnot senderInAddressbook :collected"
    return text + "\r\n) {\r\n\tfileinto \"Trash\";\r\n\tstop;\r\n}\r\n"


def script(*filters, capabilities=STANDARD, marker=False):
    text = require(capabilities)
    if marker:
        text += "##SORVAN WMFILTERS FILE FOR: alice@example.com\r\n\r\n"
    return text + "".join(filters)


NEWS = filter_(4, "News", [header("header", ":contains", ["Subject"], "offer")], [fileinto("Junk")])


def message(subject="Hello", sender="carol@example.net", to="bob@example.org", text="Hi Bob.\r\n",
            extra=""):
    return ("From: Carol <%s>\r\nTo: %s\r\nSubject: %s\r\nDate: Mon, 14 Dec 2026 09:30:00 +0100\r\n"
            "Message-ID: <1@example.net>\r\n%sMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n%s"
            % (sender, to, subject, extra, text)).encode("utf-8")


class PigeonholeCase(unittest.TestCase):
    """One peer directory for a class's tests."""

    @classmethod
    def setUpClass(cls):
        cls.peer = None
        if pigeonhole.missing_reason() is None:
            cls.peer = pigeonhole.Pigeonhole()

    @classmethod
    def tearDownClass(cls):
        if cls.peer is not None:
            cls.peer.close()

    def setUp(self):
        launcher.require_peer(self, "pigeonhole", pigeonhole.missing_reason())

    def assertCompiles(self, text):
        ok, errors = self.peer.compile(text)
        self.assertTrue(ok, "\n".join(errors) + "\n" + text)
        self.assertEqual(errors, [])


class StandardPartsCompileTest(PigeonholeCase):
    """What the writer writes from standard parts is Sieve that Pigeonhole compiles."""

    def test_the_writers_standard_shapes_compile(self):
        cases = {
            "only the capability line": script(),
            "the marker line and comment lines": script(NEWS, marker=True) + "## a comment\r\n",
            "the seven-line example": script(NEWS),
            "a disabled filter inside if false": script(
                filter_(5, "Off", [header("header", ":is", ["From"], "x@example.com")],
                        [discard()], enabled=False)),
            "a filter without tests": script(
                filter_(6, "All", [], [fileinto("Archive", copy=True)])),
            "a disabled filter without tests": script(
                filter_(6, "All", [], [discard()], enabled=False)),
            "every header-like directive and operator": script(filter_(7, "Kinds", [
                header("header", ":contains", ["Subject"], "a"),
                header("header", ":is", ["To", "Cc"], "b@example.org", negated=True),
                header("header", ":matches", ["From"], "*@example.com"),
                header("header", ":matches", ["Content-Type"], "multipart/*"),
                header("address", ":is", ["From"], "c@example.com"),
                header("envelope", ":matches", ["From"], "*@lists.example.com"),
                header("header", ":contains", ["X-Custom-Header"], 'say "hi"'),
                body("unsubscribe"),
                body("casino", negated=True),
                size(":over", "100K"),
                size(":under", "2M", negated=True),
            ], [fileinto("Kinds")], mode="allof")),
            "nested groups": script(filter_(8, "Nested", [
                group("allof", [header("header", ":contains", ["Subject"], "a"),
                                group("anyof", [header("header", ":is", ["From"], "b@example.com"),
                                                body("c")])]),
                header("header", ":contains", ["Subject"], "d"),
            ], [redirect("e@example.net", copy=True)], mode="allof")),
            "a group alone in a group": script(filter_(9, "Deep", [
                group("anyof", [group("allof", [group("anyof", [size(":over", "1")])])])],
                [discard()])),
            "every standard action": script(filter_(10, "Acts", [size(":over", "10")], [
                fileinto("Folder/Sub"), fileinto("Copy", copy=True), trash(),
                redirect("a@example.net"), redirect("b@example.net", copy=True),
            ]), filter_(11, "Gone", [size(":over", "20")], [discard()]),
                filter_(12, "No", [size(":over", "30")], [reject('No "thanks" \\ here')])),
            "vacation with subject, addresses and a dot-stuffed text": script(filter_(
                13, "ASYNC_WM_VACATION", [],
                [vacation(7, 'Away "now"', ".first\r\nmiddle\r\n.\r\n..two\r\nlast",
                          ["bob@example.org", "robert@example.org"])], stop=False)),
            "vacation without subject or addresses": script(filter_(
                14, "Plain", [], [vacation(70, "", "Back soon.")])),
            "the blacklist block": script(blacklist(["*@junk.example", "spam@example.com"]), NEWS),
            "the blacklist block of one address": script(blacklist(["spam@example.com"])),
            "escapes in names and values": script(filter_(
                15, "Back\\slash", [header("header", ":contains", ["Subject"], 'a"b\\c')],
                [fileinto('Fol"der\\')])),
            "texts beyond ASCII": script(filter_(16, "Wörter", [body("Grüße")],
                                                 [fileinto("Ablage/Größe")])),
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertCompiles(text)


def _refused_cases():
    """(part, script with the part, its standard twin, what sievec says about the part)."""
    cases = []
    for capability in OWN:
        cases.append(("capability " + capability,
                      script(NEWS, capabilities=STANDARD + [capability]), script(NEWS),
                      "unknown Sieve capability `%s'" % capability))

    standard = header("header", ":contains", ["Date"], "2026")
    for name, test in (("vyndate", '\tvyndate :value "ge" "2026-01-01"'),
                       ("senderInAddressbook", "\tsenderInAddressbook :collected"),
                       ("isFeatureAvailable", "\tisFeatureAvailable :allowIdentityConfirmation"),
                       ("isAutoGenerated", "\tisAutoGenerated")):
        # under the standard require line: with the dialect's own, its capabilities fail first
        cases.append(("test " + name, script(filter_(20, "T", [test], [discard()])),
                      script(filter_(20, "T", [standard], [discard()])),
                      "unknown test '%s'" % name))
    for directive, message_text in (
            ("header :attachmentFileName", "unknown tagged argument ':attachmentFileName'"),
            ("envelope :memberof", "unknown tagged argument ':memberof'"),
            ("envelope :directmemberof", "unknown tagged argument ':directmemberof'"),
            ("envelope :objecttype", "unknown tagged argument ':objecttype'")):
        field = "Content-Type" if directive.startswith("header") else "From"
        plain = directive.split()[0]
        cases.append(("tag " + directive.split()[1],
                      script(filter_(21, "G", [header(directive, ":matches", [field], "*.exe")],
                                     [discard()])),
                      script(filter_(21, "G", [header(plain, ":matches", [field], "*.exe")],
                                     [discard()])),
                      message_text))
    empty = ('##Filter id=22 name="E" enabled=1\r\nif anyof (\r\n) {\r\n'
             '\tdiscard ;\r\n\tstop;\r\n}\r\n')
    cases.append(("an empty test list", script(empty),
                  script(filter_(22, "E", [size(":over", "1")], [discard()])),
                  "expecting test identifier after '(' in test list, but found ')'"))
    leading = ('##Filter id=23 name="L" enabled=1\r\nif anyof (\r\n,\tsize :over 1\r\n) {\r\n'
               '\tdiscard ;\r\n\tstop;\r\n}\r\n')
    cases.append(("a test list beginning with a comma", script(leading),
                  script(filter_(23, "L", [size(":over", "1")], [discard()])),
                  "expecting test identifier after '(' in test list, but found ','"))
    for name, action in (("forward",
                          '\tforward  "a@example.net" text:\r\nSee below.\r\n.\r\n;\r\n'),
                         ("replace", '\treplace "Removed";\r\n'),
                         ("tagsubject", '\ttagsubject :before "[tag]";\r\n'),
                         ("addToAddressbook", "\taddToAddressbook;\r\n"),
                         ("restoreMessage", '\trestoreMessage "INBOX";\r\n'),
                         ("markMessage", "\tmarkMessage :read;\r\n"),
                         ("iConfirmation",
                          '\tiConfirmation :subject "Who" text:\r\nConfirm.\r\n.\r\n;\r\n')):
        cases.append(("action " + name,
                      script(filter_(24, "A", [size(":over", "1")], [action])),
                      script(filter_(24, "A", [size(":over", "1")], [fileinto("INBOX")])),
                      "unknown command '%s'" % name))
    return cases


class LimitsTest(PigeonholeCase):
    """What a stock Pigeonhole refuses for its size: a script past 1 MiB, whatever its parts."""

    def test_a_script_past_one_mebibyte_is_refused(self):
        def with_text(length):
            return script(filter_(4, "ASYNC_WM_VACATION", [],
                                  [vacation(7, "Away", ("x" * 98 + "\r\n") * (length // 100))],
                                  stop=False))
        self.assertCompiles(with_text(1000 * 1000))
        ok, errors = self.peer.compile(with_text(1100 * 1000))
        self.assertFalse(ok)
        self.assertEqual(errors, ["error: sieve script is too large (max 1048576 bytes)."])


class OwnPartsRefusedTest(PigeonholeCase):
    """Each of the dialect's own parts is refused for that part, and its standard twin compiles:
    the own parts stay ours to check. A Pigeonhole that learns one fails here."""

    def test_each_own_part_is_refused_and_its_standard_twin_compiles(self):
        for part, refused, twin, said in _refused_cases():
            with self.subTest(part):
                self.assertCompiles(twin)
                ok, errors = self.peer.compile(refused)
                self.assertFalse(ok, "Pigeonhole now accepts the %s:\n%s" % (part, refused))
                self.assertTrue(any(said in e for e in errors), "\n".join(errors))

    def test_the_writers_whole_require_line_is_refused(self):
        ok, errors = self.peer.compile(script(NEWS, capabilities=STANDARD[:1] + ["replace"] +
                                              STANDARD[1:4] + OWN[1:2] + STANDARD[4:] + OWN[2:]))
        self.assertFalse(ok)
        self.assertIn("line 1: error: require command: unknown Sieve capability `replace'.", errors)


class RunActionsTest(PigeonholeCase):
    """sieve-test runs messages through standard scripts and reports what the filters mean."""

    def run_script(self, text, mail, sender="carol@example.net", recipient="bob@example.org"):
        return self.peer.run(text, mail, sender, recipient).actions

    def test_actions_of_each_kind(self):
        vacation_text = ".Away until Monday.\r\n..\r\nRegards"
        cases = [
            ("fileinto", [fileinto("Junk")], [Action("fileinto", "Junk")]),
            ("fileinto :copy keeps", [fileinto("Archive", copy=True)],
             [Action("fileinto", "Archive"), INBOX]),
            ("trash", [trash()], [Action("fileinto", "Trash")]),
            ("discard", [discard()], [Action("discard")]),
            ("redirect", [redirect("dora@example.net")], [Action("redirect", "dora@example.net")]),
            ("redirect :copy keeps", [redirect("dora@example.net", copy=True)],
             [Action("redirect", "dora@example.net"), INBOX]),
            ("reject", [reject('Not "here"')], [Action("reject", 'Not "here"')]),
            # the text block's value ends with the line end before its closing dot, dots unstuffed
            ("vacation", [vacation(3, 'Away "now"', vacation_text, ["bob@example.org"])],
             [Action("vacation", vacation_text + "\r\n", (3 * 86400, 'Away "now"')), INBOX]),
            ("vacation of the default week", [vacation(7, "", "Gone.")],
             [Action("vacation", "Gone.\r\n", (7 * 86400, None)), INBOX]),
            ("several actions in order",
             [fileinto("A", copy=True), redirect("e@example.net", copy=True)],
             [Action("fileinto", "A"), Action("redirect", "e@example.net"), INBOX]),
        ]
        mail = message(subject="Special offer")
        for name, actions, expected in cases:
            with self.subTest(name):
                text = script(filter_(4, "F", [header("header", ":contains", ["Subject"], "offer")],
                                      actions))
                self.assertEqual(self.run_script(text, mail), expected)

    def test_implicit_keep_when_nothing_matches_or_the_filter_is_off(self):
        off = filter_(4, "Off", [header("header", ":contains", ["Subject"], "offer")], [discard()],
                      enabled=False)
        no_tests_off = filter_(5, "Off too", [], [discard()], enabled=False)
        self.assertEqual(self.run_script(script(NEWS), message(subject="Minutes")), [INBOX])
        self.assertEqual(self.run_script(script(off, no_tests_off), message(subject="offer")),
                         [INBOX])
        self.assertEqual(self.run_script(script(), message()), [INBOX])

    def test_three_messages_through_one_set(self):
        """The first matching filter acts and stops the script; later filters do not run."""
        text = script(
            blacklist(["*@junk.example", "spam@example.com"]),
            filter_(4, "Lists",
                    [group("allof", [header("header", ":contains", ["To", "Cc"], "list@"),
                                     header("address", ":is", ["From"], "carol@example.net")]),
                     body("unsubscribe")],
                    [fileinto("Lists"), redirect("archive@example.org", copy=True)]),
            filter_(5, "Big", [size(":over", "2K")], [reject("Too big")], mode="allof"),
            filter_(6, "Catch", [header("header", ":matches", ["Subject"], "*")], [discard()]),
        )
        cases = [
            ("a blacklisted envelope sender", message(sender="x@junk.example"), "x@junk.example",
             [Action("fileinto", "Trash")]),
            ("a list message", message(to="list@example.org", text="To unsubscribe, reply.\r\n"),
             "carol@example.net",
             [Action("fileinto", "Lists"), Action("redirect", "archive@example.org")]),
            ("a big message", message(to="bob@example.org", text="x" * 3000 + "\r\n"),
             "carol@example.net", [Action("reject", "Too big")]),
            ("any other", message(), "carol@example.net", [Action("discard")]),
        ]
        for name, mail, sender, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_script(text, mail, sender=sender), expected)

    def test_actions_that_cannot_go_together_fail_the_run(self):
        """What a filter may combine in the model but a Sieve run refuses: a reject beside an
        action that delivers or answers, and a second reject or vacation (also from a later filter
        after one that does not stop)."""
        cases = [
            ("reject and fileinto", [filter_(4, "F", [], [reject("No"), fileinto("A")])],
             "reject/ereject action conflicts with other action: the store action (line 4)"),
            ("reject and redirect :copy",
             [filter_(4, "F", [], [reject("No"), redirect("a@b.c", True)])],
             "reject/ereject action conflicts with other action: the redirect action (line 4)"),
            ("reject and vacation", [filter_(4, "F", [], [reject("No"), vacation(1, "", "x")])],
             "vacation action conflicts with other action: the reject action (line 3)"),
            ("two vacations across filters",
             [filter_(4, "ASYNC_WM_VACATION", [], [vacation(1, "", "x")], stop=False),
              filter_(5, "F", [], [vacation(2, "", "y")])],
             "duplicate vacation action not allowed (previously triggered one was here: line 3)"),
        ]
        for name, filters, said in cases:
            with self.subTest(name):
                with self.assertRaises(pigeonhole.RunFailed) as caught:
                    self.run_script(script(*filters), message())
                self.assertTrue(any(said in e for e in caught.exception.errors),
                                "\n".join(caught.exception.errors))
        # a reject beside a discard runs: both are reported
        self.assertEqual(self.run_script(script(filter_(4, "F", [], [reject("No"), discard()])),
                                         message()),
                         [Action("reject", "No"), Action("discard")])

    def test_a_repeated_action_counts_once(self):
        """A second fileinto to the same folder, or redirect to the same address, is dropped
        whole: a plain one after a copying one leaves the implicit keep standing."""
        cases = [
            ("fileinto :copy, then fileinto", [fileinto("A", copy=True), fileinto("A")],
             [Action("fileinto", "A"), INBOX]),
            ("fileinto, then fileinto :copy", [fileinto("A"), fileinto("A", copy=True)],
             [Action("fileinto", "A")]),
            ("trash twice", [fileinto("Trash", copy=True), trash()],
             [Action("fileinto", "Trash"), INBOX]),
            ("redirect :copy, then redirect",
             [redirect("a@example.net", True), redirect("a@example.net")],
             [Action("redirect", "a@example.net"), INBOX]),
            ("discard twice, between others", [discard(), fileinto("B", copy=True), discard()],
             [Action("discard"), Action("fileinto", "B")]),
            ("four redirects", [redirect("r%d@example.net" % i) for i in range(4)],
             [Action("redirect", "r%d@example.net" % i) for i in range(4)]),
        ]
        for name, actions, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_script(script(filter_(4, "F", [], actions)), message()),
                                 expected)
        with self.assertRaises(pigeonhole.RunFailed) as caught:
            self.run_script(script(filter_(4, "F", [], [redirect("r%d@example.net" % i)
                                                         for i in range(5)])), message())
        self.assertIn("number of redirect actions exceeds policy limit (5 > 4)",
                      "\n".join(caught.exception.errors))

    def test_a_script_that_does_not_compile_is_refused(self):
        with self.assertRaises(pigeonhole.Refused) as caught:
            self.run_script(script(NEWS, capabilities=["fileinto", "vyndate"]), message())
        self.assertIn("line 1: error: require command: unknown Sieve capability `vyndate'.",
                      caught.exception.errors)


class RequestFormTest(unittest.TestCase):
    """The line form the C++ tests use: hex in, one answer a line."""

    def setUp(self):
        launcher.require_peer(self, "pigeonhole", pigeonhole.missing_reason())

    def test_compile_and_run_requests(self):
        good = script(filter_(4, "F", [], [fileinto("Jünk", copy=True),
                                           vacation(2, "S", "T\r\n.x")]))
        bad = script(NEWS, capabilities=["fileinto", "replace"])
        conflict = script(filter_(4, "F", [], [reject("No"), fileinto("A")]))
        mail = message()
        requests = "".join(line + "\n" for line in (
            "compile " + good.encode().hex(),
            "compile " + bad.encode().hex(),
            "run %s %s %s %s" % (good.encode().hex(), mail.hex(), b"carol@example.net".hex(), "-"),
            "run %s %s" % (bad.encode().hex(), mail.hex()),
            "run %s %s" % (conflict.encode().hex(), mail.hex()),
        ))
        r = subprocess.run([sys.executable, SCRIPT], input=requests, capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 5, r.stdout)
        self.assertEqual(lines[0], "ok")
        refusal = "line 1: error: require command: unknown Sieve capability `replace'."
        self.assertEqual(lines[1], "refused " + refusal.encode().hex())
        self.assertEqual(lines[2].split(), [
            "ok", "fileinto:" + "Jünk".encode().hex(),
            "vacation:%s:%d:%s" % (b"T\r\n.x\r\n".hex(), 2 * 86400, b"S".hex()),
            "keep:" + b"INBOX".hex()])
        self.assertEqual(lines[3], "refused " + refusal.encode().hex())
        self.assertEqual(lines[4], "failed " + (
            "line 3: error: reject/ereject action conflicts with other action: "
            "the store action (line 4) tries to deliver the message.").encode().hex())

    def test_a_bad_request_fails_the_run(self):
        r = subprocess.run([sys.executable, SCRIPT], input="frobnicate 00\n", capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("bad request", r.stderr)


if __name__ == "__main__":
    unittest.main()
