"""Counted fault rules set through the control port: what a matching command's reply suffers.

A rule matches a command by its name (upper case, "UID FETCH" for a UID command; "*" any), and
optionally by user and connection number; it lets the first `skip` matching commands pass
(default 0), then applies `count` times (-1: until cleared). Kinds:
  refuse        the command does not run; the completion is `status` (NO or BAD) with `text`
  delay         the reply waits `seconds` (at most 60) before it goes out; its `requests` (at
                most 16 control requests) run first, in order, once the command has run: another
                client acts while this one waits for its reply, at a known point
  drop          the first `after_bytes` bytes of the reply go out, then the connection closes
  trailing      `data` goes out right after the completion
  garbage       `data` goes out instead of the reply
  long_literal  an untagged line announcing a literal of `extra` bytes more than it carries comes
                before the completion
  other_tag     another tag's completion ("A999999 OK ...") comes before the reply's completion
  drop_request  the server reads the first `after_bytes` bytes of the command (its first line,
                its literals and the lines between them), then closes the connection: the
                command never runs; with a count it cuts inside a literal as well
  drop_before_run the server reads the whole command, literals included, then closes the
                connection before it runs: the client has sent its last byte and never learns
                that nothing was done
"""
import threading

KINDS = ("refuse", "delay", "drop", "trailing", "garbage", "long_literal", "other_tag", "drop_request",
         "drop_before_run")
MAX_DELAY = 60.0
MAX_REQUESTS = 16


class Rule:
    def __init__(self, spec):
        self.kind = spec.get("kind")
        if self.kind not in KINDS:
            raise ValueError("kind must be one of " + ", ".join(KINDS))
        self.command = str(spec.get("command", "*")).upper()
        self.user = spec.get("user")
        self.connection = spec.get("connection")
        self.count = int(spec.get("count", 1))
        self.skip = max(int(spec.get("skip", 0)), 0)
        self.status = str(spec.get("status", "NO")).encode()
        if self.status not in (b"NO", b"BAD"):
            raise ValueError("status must be NO or BAD")
        self.text = _bytes(spec.get("text", "refused by a fault rule"))
        self.seconds = min(max(float(spec.get("seconds", 0)), 0.0), MAX_DELAY)
        self.after_bytes = max(int(spec.get("after_bytes", 0)), 0)
        self.data = _bytes(spec.get("data", ""))
        self.extra = max(int(spec.get("extra", 10)), 1)
        if any(b in self.text for b in b"\r\n"):
            raise ValueError("text must be one line")
        self.requests = spec.get("requests", [])
        if (not isinstance(self.requests, list) or len(self.requests) > MAX_REQUESTS
                or not all(isinstance(r, dict) and r.get("op") not in ("fault", None) for r in self.requests)):
            raise ValueError("requests is a list of at most %d control requests (no faults)" % MAX_REQUESTS)
        if self.requests and self.kind != "delay":
            raise ValueError("only a delay runs requests")

    def matches(self, command, user, connection):
        return ((self.command == "*" or self.command == command)
                and (self.user is None or self.user == user)
                and (self.connection is None or self.connection == connection))


def _bytes(value):
    return value.encode("utf-8", "surrogateescape") if isinstance(value, str) else bytes(value)


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []

    def add(self, spec):
        rule = Rule(spec)
        with self.lock:
            self.rules.append(rule)
        return rule

    def clear(self):
        with self.lock:
            self.rules = []

    def take(self, command, user, connection, refusal):
        """The rule that applies to this command now, its count used (None when none); with
        `refusal` only refuse rules, otherwise only the others."""
        return self._take(command, user, connection,
                          lambda kind: kind not in ("drop_request", "drop_before_run") and (kind == "refuse") == refusal)

    def take_request_drop(self, command, user, connection):
        """The drop_request rule that applies to this command now, its count used."""
        return self._take(command, user, connection, lambda kind: kind == "drop_request")

    def take_before_run_drop(self, command, user, connection):
        """The drop_before_run rule that applies to this command now, its count used."""
        return self._take(command, user, connection, lambda kind: kind == "drop_before_run")

    def _take(self, command, user, connection, wanted):
        with self.lock:
            for rule in self.rules:
                if wanted(rule.kind) and rule.matches(command, user, connection):
                    if rule.skip > 0:
                        rule.skip -= 1
                        continue
                    if rule.count > 0:
                        rule.count -= 1
                    if rule.count == 0:
                        self.rules.remove(rule)
                    return rule
        return None


def apply(rule, tag, out):
    """(bytes to send, close afterwards) of the reply `out` under a non-refusal rule."""
    if rule.kind == "drop":
        return out[:rule.after_bytes], True
    if rule.kind == "trailing":
        return out + rule.data, False
    if rule.kind == "garbage":
        return rule.data, False
    completion = out.rfind(tag + b" ")
    if rule.kind == "long_literal":
        inject = b"* 1 FETCH (BODY[] {%d}\r\nshort)\r\n" % (len(b"short)\r\n") + rule.extra)
        return out[:completion] + inject + out[completion:], False
    if rule.kind == "other_tag":
        other = b"B999999" if tag == b"A999999" else b"A999999"
        return out[:completion] + other + b" OK completed\r\n" + out[completion:], False
    return out, False  # delay: the caller waits
