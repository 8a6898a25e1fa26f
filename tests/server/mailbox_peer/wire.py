"""Reading commands from a client that may be hostile, and parsing their arguments.

A command is its first line plus, for every literal announced at the end of a line, the literal's
bytes and the line that follows them. Lines end at CR LF only (a bare CR or LF is data). Every
read waits at most the connection's time-out; a line, a literal and a whole command are bounded.
"""
import re
import select
import socket
import ssl

MAX_LINE = 64 * 1024
MAX_LITERAL = 64 * 1024 * 1024
MAX_COMMAND = 80 * 1024 * 1024
MAX_DEPTH = 64

_LITERAL_AT_END = re.compile(rb"\{([0-9]{1,20})(\+?)\}\Z")


class Closed(Exception):
    """The peer went away, or a read or write timed out."""


class TooLong(Exception):
    """A line or a command larger than this server takes; the connection cannot be resynchronised."""


class Bad(Exception):
    """The command is malformed; it gets a tagged BAD (the text is the reason)."""


class Connection:
    """A socket (plain or TLS) with a receive buffer."""

    def __init__(self, sock, timeout):
        self.sock = sock
        self.timeout = timeout
        self.buf = bytearray()
        self.sent = 0
        self.received = 0
        self.allowance = None     # bytes the next reads may still take (a request-drop rule)
        self.on_first_line = None  # called with each command's first line (faults)
        self.before_continuation = None  # (first line without its literal, size): may refuse
        sock.settimeout(timeout)

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError) as e:
            raise Closed(str(e))
        if not chunk:
            raise Closed("end of stream")
        self.received += len(chunk)
        self.buf += chunk

    def allow(self, n):
        """Lets the reads take `n` more bytes (line ends included), then closes: the client's
        request is cut there, inside a literal too."""
        self.allowance = n

    def _take_allowance(self, n):
        if self.allowance is None:
            return
        if n > self.allowance:
            self.allowance = None
            raise Closed("request cut by a fault rule")
        self.allowance -= n

    def read_line(self, limit=MAX_LINE):
        """The next line without its CR LF."""
        start = 0
        while True:
            i = self.buf.find(b"\r\n", start)
            if i >= 0:
                if i > limit:
                    raise TooLong("line longer than %d bytes" % limit)
                self._take_allowance(i + 2)
                line = bytes(self.buf[:i])
                del self.buf[:i + 2]
                return line
            if len(self.buf) > limit + 1:
                raise TooLong("line longer than %d bytes" % limit)
            start = max(0, len(self.buf) - 1)
            self._fill()

    def read_exact(self, n):
        if self.allowance is not None and n > self.allowance:
            while len(self.buf) < self.allowance:  # what the rule lets through is read
                self._fill()
            self._take_allowance(n)
        self._take_allowance(n)
        while len(self.buf) < n:
            self._fill()
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (socket.timeout, ssl.SSLError, OSError) as e:
            raise Closed(str(e))
        self.sent += len(data)

    def has_line(self):
        return b"\r\n" in self.buf

    def readable(self, wait):
        """Whether bytes can be read now or within `wait` seconds."""
        pending = getattr(self.sock, "pending", None)
        if pending is not None and pending() > 0:
            return True
        try:
            ready, _, _ = select.select([self.sock], [], [], wait)
        except (OSError, ValueError):
            return True  # the read will tell
        return bool(ready)

    def use(self, sock):
        """Goes on over another socket (the same connection under TLS)."""
        self.sock = sock
        sock.settimeout(self.timeout)

    def drop_buffered(self):
        """Forgets bytes received but not read (those that came with a STARTTLS command)."""
        self.buf.clear()


class Command:
    """One command as received: the text segments (lines without CR LF) with the literals
    between them, so that segments[0] {lit 0} segments[1] ..."""

    def __init__(self, segments, literals):
        self.segments = segments
        self.literals = literals

    @property
    def size(self):
        return sum(len(s) for s in self.segments) + sum(len(x) for x in self.literals)


class LiteralRefused(Exception):
    """A synchronising literal this server does not take: the command (tag given) gets BAD (or
    the status given) and the client, having had no continuation, sends nothing of it."""

    def __init__(self, first_line, reason, status=b"BAD"):
        super().__init__(reason)
        self.first_line = first_line
        self.status = status


def read_command(conn):
    """Reads one whole command. Raises Closed, TooLong (the caller answers BYE and closes) or
    LiteralRefused (the caller answers BAD and goes on)."""
    segments, literals = [], []
    total = 0
    line = conn.read_line()
    if conn.on_first_line is not None:
        conn.on_first_line(line)
    while True:
        m = _LITERAL_AT_END.search(line)
        if not m:
            segments.append(line)
            conn.allowance = None  # a request-drop rule counts within its own command only
            return Command(segments, literals)
        n = int(m.group(1))
        synchronising = not m.group(2)
        if n > MAX_LITERAL or total + n > MAX_COMMAND:
            if synchronising:
                raise LiteralRefused(segments[0] if segments else line, "literal too large")
            # its bytes are on their way and may hold anything: no safe place to resume
            raise TooLong("non-synchronising literal of %d bytes" % n)
        if synchronising and not segments and conn.before_continuation is not None:
            conn.before_continuation(line[:m.start()], n)  # may refuse it: LiteralRefused
        if synchronising:
            conn.send(b"+ OK\r\n")
        segments.append(line)
        literals.append(conn.read_exact(n))
        total += len(line) + n
        line = conn.read_line()
        total += len(line)
        if total > MAX_COMMAND:
            raise TooLong("command larger than %d bytes" % MAX_COMMAND)


class Atom(bytes):
    pass


class String(bytes):
    """A quoted string or a literal."""


class Literal(String):
    """A literal; `synchronising` tells its two forms apart (a save sends a property's raw
    stream bytes in the one and its serialised value in the other)."""

    synchronising = False


_ATOM_END = b' ()"'
_TAG = re.compile(rb"[\x21-\x7e]+\Z")


def split_tag(cmd):
    """(tag, position after the tag and its space) of a command; Bad when there is none."""
    first = cmd.segments[0]
    i = first.find(b" ")
    tag = first if i < 0 else first[:i]
    if not tag or not _TAG.match(tag) or any(c in tag for c in b'(){%*"\\+'):
        raise Bad("invalid tag")
    if i < 0:
        raise Bad("missing command")
    return tag, i + 1


def parse_arguments(cmd, start):
    """The arguments of a command from byte `start` of its first segment: a list of Atom,
    String and nested lists. Bad when parentheses or quotes do not balance, a control byte
    stands outside a literal, or the nesting is too deep."""
    top = []
    stack = [top]
    seg = 0
    text = cmd.segments[0]
    p = start
    while True:
        if p >= len(text):
            if seg < len(cmd.literals):
                raise Bad("literal not at the end of a line")  # not reached: reader split there
            break
        c = text[p]
        if c == 0x20:
            p += 1
        elif c == 0x28:  # (
            if len(stack) > MAX_DEPTH:
                raise Bad("lists nested too deep")
            new = []
            stack[-1].append(new)
            stack.append(new)
            p += 1
        elif c == 0x29:  # )
            if len(stack) == 1:
                raise Bad("unbalanced parenthesis")
            stack.pop()
            p += 1
        elif c == 0x22:  # "
            out = bytearray()
            p += 1
            while True:
                if p >= len(text):
                    raise Bad("unterminated quoted string")
                c = text[p]
                if c == 0x5c:
                    if p + 1 >= len(text) or text[p + 1] not in b'"\\':
                        raise Bad("bad escape in quoted string")
                    out.append(text[p + 1])
                    p += 2
                elif c == 0x22:
                    p += 1
                    break
                elif c in (0, 0x0d, 0x0a):
                    raise Bad("control byte in quoted string")
                else:
                    out.append(c)
                    p += 1
            stack[-1].append(String(out))
        elif c == 0x7b:  # {
            m = _LITERAL_AT_END.search(text, p)
            if not m or m.start() != p or seg >= len(cmd.literals):
                raise Bad("malformed literal")
            literal = Literal(cmd.literals[seg])
            literal.synchronising = not m.group(2)
            stack[-1].append(literal)
            seg += 1
            text = cmd.segments[seg]
            p = 0
        else:
            q = p
            while q < len(text) and text[q] not in _ATOM_END:
                if text[q] < 0x20 or text[q] == 0x7f:
                    raise Bad("control byte in an atom")
                q += 1
            stack[-1].append(Atom(text[p:q]))
            p = q
    if len(stack) != 1:
        raise Bad("unbalanced parenthesis")
    return top


def astring(item):
    """The bytes of an atom or a string argument; Bad for a list."""
    if isinstance(item, (Atom, String)):
        return bytes(item)
    raise Bad("a string was expected")


def quote(data):
    """An IMAP string of data: quoted when it can be, a literal otherwise (a quoted string then
    needs no escape, so readers that know none read it back whole)."""
    if all(0x20 <= b < 0x7f and b not in b'"\\' for b in data):
        return b'"' + data + b'"'
    return b"{%d}\r\n" % len(data) + data
