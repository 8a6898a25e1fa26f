"""What the imaplib sides of the benchmarks share: imaplib's client counting the bytes each way,
and a command's data taken only from an OK answer. Standard library only."""
import imaplib


class CountingIMAP4(imaplib.IMAP4):
    """imaplib's client counting the bytes the server sends (received) and those it sends
    (written), and its writes (sends: a command's line is one; a literal goes in writes of its
    own)."""

    received = 0
    written = 0
    sends = 0

    def read(self, size):
        data = super().read(size)
        self.received += len(data)
        return data

    def readline(self):
        line = super().readline()
        self.received += len(line)
        return line

    def send(self, data):
        self.sends += 1
        self.written += len(data)
        super().send(data)


def checked(result, what):
    """The data of an imaplib answer; imaplib.IMAP4.error unless its status is OK."""
    status, data = result
    if status != "OK":
        raise imaplib.IMAP4.error("%s: %s %r" % (what, status, data))
    return data
