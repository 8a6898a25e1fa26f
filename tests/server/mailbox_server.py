#!/usr/bin/python3
"""The stateful mailbox test server on loopback: a SQLite mailbox behind IMAP and the VYN
commands (see README.md in this directory for what it serves and how).

  mailbox_server.py run   [--max-time S] [--idle-timeout S] [--dir DIR [--ports IMAP,IMAPS,CONTROL]]
                          [--users-lock FILE [--linger S]]
  mailbox_server.py start [same options]
  mailbox_server.py stop DIR
  mailbox_server.py seed DIR [--messages N] [--seed S] [--user U] [--folder F]
                             [--corpus PATH | --read-corpus] [--extras]
                                   messages of the MIME corpus into a mailbox (mailbox_peer/seed.py)
(the command line, the supervision and the clean-up are tests/peers/launcher.py's)

Printed settings, "key=value" lines then "ready": dir, imap_port, imaps_port, control_port, cert,
pid, log. Needs the openssl command (for the certificate made at start).

With --users-lock FILE the server is shared by the processes that hold a shared flock(2) on FILE
(its users, such as the command lines of one home): it writes its settings to "instance" in its
directory once it serves, and stops once no process has held FILE for --linger seconds (default
30; 0: as soon as the last one lets go), removing "instance" first while it holds FILE itself, so
that a user arriving meanwhile waits and then starts a new server. A user killed with SIGKILL
lets go of FILE with its death: the server never outlives its users by more than the linger.

With --ports the server listens on the three ports given (a restart in the same --dir keeps the
ports a profile was written with); while a port is still held (the earlier server stopping) the
start tries again for up to PORT_WAIT seconds, then fails.
"""
import argparse
import fcntl
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
PORT_WAIT = 5.0
MALLOC_TUNABLES = "glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456"
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import launcher  # noqa: E402


def missing_reason():
    if shutil.which("openssl") is None:
        return "the openssl command is not installed"
    return None


class MailboxServer(launcher.Peer):
    PROGRAM = "mailbox server"
    DIR_PREFIX = "mailbox-test."
    ERRORS = "server.err"
    LOG = "commands.log"
    # A start costs 1 to 1.5 s of processor time (the certificate, the interpreter, the server's
    # modules, the new mailbox), nearly all of it before the server listens. A test run with three
    # tests a core beside fuzzing has left it a tenth of a core at times: 15 s, which a start has
    # overrun at a load of 23 on 8 cores. The wait of the tests' PeerLauncher (60 s for the
    # settings) stays above this bound.
    START_TIMEOUT = 45.0

    def __init__(self, idle_timeout=300.0, directory=None, users_lock=None, linger=30.0, ports=None):
        super().__init__()
        self.fixed_ports = (parse_ports(ports) if isinstance(ports, str) else tuple(ports)) if ports else None
        self.idle_timeout = idle_timeout
        self.kept_dir = os.path.abspath(directory) if directory else None
        self.imap_port = self.imaps_port = self.control_port = None
        # os.urandom, as the secrets module would, without its import (hmac, OpenSSL's hashes)
        self.token = os.urandom(8).hex()
        self.users_lock = os.path.abspath(users_lock) if users_lock else None
        self.linger = max(float(linger), 0.0)
        self.unused_since = None  # when the users' lock was last found free (monotonic)
        self.users_fd = None

    def start(self, timeout=None):
        super().start(timeout)
        if self.users_lock is not None:
            self.users_fd = os.open(self.users_lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            text = "".join("%s=%s\n" % kv for kv in self.settings().items()) + "ready\n"
            temporary = self.path("instance.new")
            with open(temporary, "w") as f:
                f.write(text)
            os.replace(temporary, self.path("instance"))
        return self

    def finished(self):
        """With a users' lock: True once nobody has held it for the linger. The instance file goes
        while the server holds the lock, so that no user attaches to a server that is stopping."""
        if self.users_fd is None:
            return False
        try:
            fcntl.flock(self.users_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self.unused_since = None
            return False
        try:
            now = time.monotonic()
            if self.unused_since is None:
                self.unused_since = now
            if now - self.unused_since < self.linger:
                return False
            self._remove_instance()
            return True
        finally:
            fcntl.flock(self.users_fd, fcntl.LOCK_UN)

    def check_interval(self):
        """The lock is tried a tenth of the linger apart, from ten times a second (a linger under a
        second) to twice a second (five seconds and more): the server stops that much after its
        linger at most."""
        if self.users_fd is None:
            return None
        return min(0.5, max(0.1, self.linger / 10))

    def _remove_instance(self):
        if self.dir is None:
            return
        try:
            with open(self.path("instance")) as f:
                ours = "pid=%d\n" % os.getpid() in f.read()
            if ours:
                os.unlink(self.path("instance"))
        except OSError:
            pass

    @property
    def cert(self):
        return self.path("cert.pem")

    def _make_dir(self):
        """The directory given, kept at the stop with the mailbox in it (so that the next start
        in it goes on from there); otherwise a fresh one, removed at the stop."""
        if self.kept_dir is None:
            return super()._make_dir()
        os.makedirs(self.kept_dir, exist_ok=True)
        return self.kept_dir

    def stop(self, timeout=15.0):
        if self.users_fd is not None:
            # stopped from outside (a signal, the time limit): the instance goes at once, users or not
            self._remove_instance()
            os.close(self.users_fd)
            self.users_fd = None
        if self.kept_dir is not None:
            self.dir = None  # nothing to remove
        super().stop(timeout)

    def ports(self):
        return [self.imap_port, self.imaps_port, self.control_port]

    def _start(self, timeout):
        deadline = time.monotonic() + timeout
        # A P-256 key: made in a tenth of the time of an RSA one, at each of the test run's two
        # hundred starts (the Dovecot peer keeps RSA, so the clients meet both).
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2",
                        "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
                        "-keyout", self.path("key.pem"), "-out", self.cert],
                       check=True, capture_output=True, timeout=timeout)
        os.chmod(self.path("key.pem"), 0o600)
        env = dict(os.environ, PYTHONPATH=HERE)
        # glibc's malloc hands a block of 128 KB or more out as a mapping of its own and unmaps it
        # at the free, and gives the heap's free top back beyond 128 KB: each large block was
        # fresh memory again, every page of it a fault. The server reads a folder's texts and
        # parses them for each client (a seeded message is of a few megabytes): with the large
        # blocks taken from the heap and the heap kept, the same commands cost it a fifth to two
        # fifths less processor time, at the same peak memory.
        env["GLIBC_TUNABLES"] = ":".join(
            t for t in (os.environ.get("GLIBC_TUNABLES", ""), MALLOC_TUNABLES) if t)
        # Under ctest the bytecode goes to the build tree (PYTHONPYCACHEPREFIX); elsewhere none is
        # written beside the sources.
        if not env.get("PYTHONPYCACHEPREFIX"):
            env["PYTHONDONTWRITEBYTECODE"] = "1"

        def launch():
            self.imap_port, self.imaps_port, self.control_port = self.fixed_ports or launcher.free_ports(3)
            return self._launch([sys.executable, "-m", "mailbox_peer.serve", "--dir", self.dir,
                                 "--imap-port", str(self.imap_port),
                                 "--imaps-port", str(self.imaps_port),
                                 "--control-port", str(self.control_port),
                                 "--cert", self.cert, "--key", self.path("key.pem"),
                                 "--token", self.token, "--idle-timeout", str(self.idle_timeout)],
                                deadline, self._greets, env=env)
        if self.fixed_ports is None:
            self._launch_on_free_ports(launch)
            return
        held_until = time.monotonic() + min(PORT_WAIT, max(deadline - time.monotonic(), 0.0))
        while not (_bindable(self.fixed_ports) and launch()):
            if time.monotonic() >= held_until:
                raise launcher.PeerError("the ports %s are held by another process:\n%s"
                                         % (",".join(map(str, self.fixed_ports)), self._logs()))
            time.sleep(0.2)

    def _greets(self):
        return launcher.greets(self.imap_port, self.token)

    def settings(self):
        return {"dir": self.dir, "imap_port": self.imap_port, "imaps_port": self.imaps_port,
                "control_port": self.control_port, "cert": self.cert, "pid": os.getpid(),
                "log": self.log}


def _bindable(ports):
    """True when each port can be bound on 127.0.0.1 now (as the server binds it)."""
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def parse_ports(text):
    """(imap, imaps, control) of "IMAP,IMAPS,CONTROL": three different port numbers."""
    parts = str(text).split(",")
    if len(parts) != 3 or not all(p.isdigit() and 0 < int(p) < 65536 for p in parts):
        raise ValueError("--ports takes three port numbers: IMAP,IMAPS,CONTROL")
    ports = tuple(int(p) for p in parts)
    if len(set(ports)) != 3:
        raise ValueError("--ports takes three different ports")
    return ports


def _ports_option(text):
    try:
        return parse_ports(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def _add_options(parser):
    parser.add_argument("--idle-timeout", type=float, default=300.0,
                        help="close a connection silent this many seconds (default 300)")
    parser.add_argument("--dir", help="serve from this directory and keep it at the stop")
    parser.add_argument("--ports", type=_ports_option, help="with --dir: listen on IMAP,IMAPS,CONTROL (a restart keeps them)")
    parser.add_argument("--users-lock", help="serve while processes hold a shared lock on this file")
    parser.add_argument("--linger", type=float, default=30.0,
                        help="with --users-lock: seconds without users before the stop (default 30)")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["seed"]:
        sys.path.insert(0, HERE)
        from mailbox_peer import seed
        return seed.main(argv[1:])
    return launcher.main(argv, __file__, "Stateful mailbox test server on loopback", "server",
                         _add_options, lambda args: missing_reason(),
                         lambda args: MailboxServer(args.idle_timeout, args.dir, args.users_lock,
                                                   args.linger, args.ports).start())


if __name__ == "__main__":
    sys.exit(main())
