"""A client of the server's control port (JSON lines), for tests."""
import json
import socket


class ControlError(Exception):
    pass


class Control:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")

    def close(self):
        self.file.close()
        self.sock.close()

    def call(self, op, **fields):
        """The answer to one request; ControlError when the server refused it."""
        self.sock.sendall(json.dumps(dict(fields, op=op)).encode() + b"\r\n")
        line = self.file.readline()
        if not line:
            raise ControlError("the control connection closed")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise ControlError(answer.get("error", "refused"))
        return answer

    def fault(self, kind, command="*", **fields):
        return self.call("fault", kind=kind, command=command, **fields)


def call(port, op, **fields):
    """One request on a connection of its own."""
    c = Control(port)
    try:
        return c.call(op, **fields)
    finally:
        c.close()
