"""What the throwaway test peers (dovecot.py, kerberos.py) share. Standard library only.

A peer is a server program in a fresh temporary directory of its own under /tmp, run in the
foreground as the launcher's child; it gets SIGTERM when the launcher dies, even by SIGKILL, so
that no server outlives it. The launcher probes free ports for it, waits until it serves (trying
fresh ports when someone else took one first), and on stop ends it, waits for its ports to close
and removes the directory.

Every peer script has the same command line:
  run   [--max-time S] [options]   start, print the settings, serve until SIGTERM/SIGINT or S
                                   seconds (default 900), then stop and clean up
  start [same options]             the same in the background: prints the settings and returns;
                                   the peer still stops by itself after S s
  stop DIR                         stop the peer whose settings said dir=DIR
The settings are "key=value" lines, then "ready"; "pid" is the supervising process, the one
"stop" signals. Exit status of run and start: 0 after a clean stop (run) or once the peer serves
(start); EXIT_UNAVAILABLE when this machine cannot run the peer (the reason on stderr as
"<script>: unavailable: ..."); 1 otherwise.
"""
import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PORT_ATTEMPTS = 5
PROBE_FLOOR = 10000  # lowest port probed
PROBE_ROOM = 4096    # fewest ports a probe range must offer
PROBE_TRIES = 200    # ports tried for each one wanted
EXIT_UNAVAILABLE = 3  # run/start: this machine cannot run the peer (see missing_reason)
IDLE_CHECK = 5.0      # run: the longest sleep between checks of a peer that only waits for its end


class PeerError(Exception):
    pass


def stop_with_parent():
    """In the server program before exec: SIGTERM when its launcher dies, even by SIGKILL."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def probe_range():
    """The ports probed for programs told which port to bind: below (or above) the system's
    ephemeral range, from which every bind to port 0 (the scripted servers, the embedded servers)
    and every outgoing connection takes its port. A port of ours is then never a stranger's
    listening port when start or stop polls it: a poll there would be a stray connection, the
    first one of a scripted server that plays one client. None when the range leaves no room."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    if low - PROBE_FLOOR >= PROBE_ROOM:
        return PROBE_FLOOR, low
    if 65536 - (high + 1) >= PROBE_ROOM:
        return high + 1, 65536
    return None


def free_ports(n, udp=False):
    """n TCP ports free on 127.0.0.1 when probed (and for UDP too with udp), from probe_range()."""
    span = probe_range()
    socks = []
    ports = []
    try:
        for _ in range(PROBE_TRIES * n):
            if len(ports) == n:
                break
            port = random.randrange(*span) if span else 0
            held = []
            try:
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM) if udp else (socket.SOCK_STREAM,):
                    s = socket.socket(socket.AF_INET, kind)
                    held.append(s)
                    s.bind(("127.0.0.1", port))
                    port = s.getsockname()[1]
            except OSError:
                for s in held:
                    s.close()
                continue
            socks.extend(held)
            ports.append(port)
        if len(ports) < n:
            raise PeerError("no %d free ports on 127.0.0.1 in %d tries" % (n, PROBE_TRIES * n))
        return ports
    finally:
        for s in socks:
            s.close()


def connect_loopback(port, timeout):
    """A TCP connection to 127.0.0.1:port, every wait on it bounded by timeout. Not
    socket.create_connection: its name lookup (the IDNA codec's import at the first call, then
    the resolver's own work at each) took 7 ms of processor time a call, most of what the
    launcher spent polling a server while it starts and stops."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    except BaseException:
        s.close()
        raise
    return s


def port_listening(port):
    try:
        with connect_loopback(port, 0.5):
            return True
    except OSError:
        return False


def greets(port, token):
    """True when an IMAP server on 127.0.0.1:port greets with "* OK" and a text holding token
    (a random token of the instance, so that a server someone else runs on a probed port is never
    taken for ours). Readiness is the greeting, not a bare connect: a bare connect can leave a
    login process holding the ports for seconds after the stop."""
    try:
        with connect_loopback(port, 2) as s:
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(1024)
                if not chunk:
                    return False
                data += chunk
            s.sendall(b"x LOGOUT\r\n")
            s.recv(1024)
            return data.startswith(b"* OK") and token.encode() in data
    except OSError:
        return False


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Peer:
    """One server program and its directory. A subclass names them below, says which ports the
    program listens on, and makes what the program needs in _start, launching it with _launch
    (through _launch_on_free_ports when it binds probed ports)."""

    PROGRAM = None        # the program's name in messages
    DIR_PREFIX = None     # of the temporary directory
    ERRORS = None         # the file in the directory that takes the program's standard error
    LOG = None            # the program's own log file in the directory
    START_TIMEOUT = 15.0  # seconds

    def __init__(self):
        self.dir = None
        self.proc = None
        self.attempts = 0  # launches it took to find ports nobody else had bound

    def path(self, name):
        return os.path.join(self.dir, name)

    @property
    def log(self):
        return self.path(self.LOG)

    def ports(self):
        """The ports the program listens on (None for one not chosen yet)."""
        return []

    def finished(self):
        """True when the peer has no more work and should stop before its time is up (polled by
        run every check_interval() seconds); a peer that serves until stopped keeps the default."""
        return False

    def check_interval(self):
        """Seconds until run asks finished() again; None when it need not ask (run then wakes only
        for a signal, the program's end or its time limit)."""
        return None

    def _missing_reason(self):
        """None when this machine can run the program, else why not."""
        return None

    def _start(self, timeout):
        raise NotImplementedError

    def _make_dir(self):
        """The directory to run in: a fresh temporary one (a peer keeping a directory given to
        it returns that one, and forgets it before stop removes it)."""
        # a short path: unix socket paths under the directory are limited to 108 bytes
        return tempfile.mkdtemp(prefix=self.DIR_PREFIX, dir="/tmp")

    def start(self, timeout=None):
        reason = self._missing_reason()
        if reason:
            raise PeerError(reason)
        self.dir = self._make_dir()
        try:
            self._start(self.START_TIMEOUT if timeout is None else timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _launch_on_free_ports(self, launch):
        """Calls launch() until it returns True. The ports it probes are free when probed, but
        another process can bind one before the program does; the program then exits at once
        (launch() returns False), and fresh ports are tried."""
        for attempt in range(1, PORT_ATTEMPTS + 1):
            self.attempts = attempt
            if launch():
                return
        raise PeerError("the probed ports were taken before %s could bind them, %d times:\n%s"
                        % (self.PROGRAM, PORT_ATTEMPTS, self._logs()))

    def _launch(self, command, deadline, serves, env=None, interval=0.05):
        """Starts the program (`command`) and polls serves() every `interval` seconds: True once
        it serves; False when the program exited because a port was taken; PeerError when it
        exited otherwise or does not serve by `deadline`."""
        try:
            os.unlink(self.log)  # only this attempt's lines count
        except FileNotFoundError:
            pass
        launched = time.monotonic()
        with open(self.path(self.ERRORS), "w") as err:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, env=env, preexec_fn=stop_with_parent)
        while True:
            if self.proc.poll() is not None:
                status = self.proc.returncode
                logs = self._logs()
                self.proc = None
                if "Address already in use" in logs:
                    return False
                raise PeerError("%s exited with %d:\n%s" % (self.PROGRAM, status, logs))
            if serves():
                return True
            if time.monotonic() > deadline:
                # how long this launch had and which one it was: a start slow under load, or one
                # that lost its ports and began again late
                raise PeerError("%s did not serve on port %s in time (%.1f s after launch %d):\n%s"
                                % (self.PROGRAM, self.ports()[0], time.monotonic() - launched,
                                   max(self.attempts, 1), self._logs()))
            time.sleep(interval)

    def _logs(self):
        out = ""
        for name in (self.ERRORS, self.LOG):
            try:
                with open(self.path(name), errors="replace") as f:
                    out += f.read()
            except OSError:
                pass
        return out

    def stop(self, timeout=15.0):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        deadline = time.monotonic() + timeout
        for port in self.ports():
            while port and port_listening(port) and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
        self.proc = None


def main(argv, script, description, what, add_options, missing_reason, start):
    """The command line of a peer script (see the head of this file). `script` is the script's
    path; `what` names one running peer in messages ("instance"); add_options(parser) adds the
    peer's own options of run and start; missing_reason(args) says why this machine cannot run
    the peer (None when it can); start(args) returns the peer started (or raises PeerError,
    subprocess.SubprocessError or OSError, having cleaned up)."""
    ap = argparse.ArgumentParser(description=description)
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("run", "start"):
        p = sub.add_parser(name)
        p.add_argument("--max-time", type=float, default=900.0,
                       help="stop by itself after this many seconds (default 900)")
        add_options(p)
        if name == "run":
            p.add_argument("--detached", action="store_true", help=argparse.SUPPRESS)
    p = sub.add_parser("stop")
    p.add_argument("dir")
    argv = sys.argv[1:] if argv is None else list(argv)
    args = ap.parse_args(argv)
    name = os.path.basename(script)
    if args.cmd == "run":
        return _run(args, name, missing_reason, start)
    if args.cmd == "start":
        # run takes the same options as start (the command is the first argument)
        return _start_detached(os.path.abspath(script), argv[1:], name, what)
    return _stop(args.dir, name, what)


class _Wake(Exception):
    """Ends run's sleep between its checks: raised by its signal handlers, only while it sleeps."""


def _run(args, name, missing_reason, start):
    stop_now = []
    # Set while run sleeps between its checks; a handler clears it as it raises _Wake, so that
    # one sleep ends once and no handler raises outside it.
    sleeping = []

    def wake():
        if sleeping:
            sleeping.clear()
            raise _Wake()

    def on_signal(signum, frame):
        stop_now.append(signum)
        wake()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    reason = missing_reason(args)
    if reason:
        sys.stderr.write("%s: unavailable: %s\n" % (name, reason))
        return EXIT_UNAVAILABLE
    try:
        peer = start(args)
    except (PeerError, subprocess.SubprocessError, OSError) as e:
        sys.stderr.write("%s: %s\n" % (name, e))
        return 1
    pid_file = peer.path("supervisor.pid")
    try:
        with open(pid_file, "w") as f:
            f.write("%d\n" % os.getpid())
        text = "".join("%s=%s\n" % kv for kv in peer.settings().items()) + "ready\n"
        sys.stdout.write(text)
        sys.stdout.flush()
        if args.detached:
            # the starter has read the settings and gone: nothing more goes to its pipe
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
        deadline = time.monotonic() + args.max_time
        # The program's end wakes the sleep too: a supervisor whose peer only waits for its end
        # sleeps through it (it was woken ten times a second, 1.5 to 2 ms of processor time a
        # second, over the test's life).
        signal.signal(signal.SIGCHLD, lambda signum, frame: wake())
        while (not stop_now and time.monotonic() < deadline and peer.proc.poll() is None
               and not peer.finished()):
            pause = min(peer.check_interval() or IDLE_CHECK, max(deadline - time.monotonic(), 0.0))
            try:
                sleeping.append(True)
                if not stop_now:
                    time.sleep(pause)
                sleeping.clear()
            except _Wake:
                pass
    finally:
        peer.stop()
        try:  # a peer may keep its directory: "stop" waits for this file to go
            os.unlink(pid_file)
        except FileNotFoundError:
            pass
    return 0


def _start_detached(script, options, name, what):
    child = subprocess.Popen([sys.executable, script, "run", "--detached"] + options,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             start_new_session=True, text=True)
    lines = []
    # bounded: the child itself gives up after its own start time-out
    for line in child.stdout:
        lines.append(line)
        if line.strip() == "ready":
            break
    child.stdout.close()
    if not lines or lines[-1].strip() != "ready":
        if child.wait(60) == EXIT_UNAVAILABLE:
            return EXIT_UNAVAILABLE
        sys.stderr.write("%s: the %s did not start\n" % (name, what))
        return 1
    sys.stdout.write("".join(lines))
    return 0


def _stop(directory, name, what):
    try:
        with open(os.path.join(directory, "supervisor.pid")) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return 0  # already gone
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    deadline = time.monotonic() + 30
    pid_file = os.path.join(directory, "supervisor.pid")
    while (alive(pid) or os.path.exists(pid_file)) and time.monotonic() < deadline:
        time.sleep(0.05)
    if alive(pid) or os.path.exists(pid_file):
        sys.stderr.write("%s: %s %d in %s did not stop\n" % (name, what, pid, directory))
        return 1
    return 0


# For the peers' self-tests (test_dovecot.py, test_kerberos.py).

def require_peer(case, name, reason):
    """Nothing when the peer can run here (`reason` is None); otherwise skips the unittest
    `case`, or fails it under CI (CI=true)."""
    if reason is None:
        return
    if os.environ.get("CI") == "true":
        case.fail("%s test peer unavailable under CI: %s" % (name, reason))
    case.skipTest("%s test peer unavailable: %s" % (name, reason))


def closed(port):
    return not port_listening(port)


class SharedPeer:
    """Mixed into a unittest.TestCase whose tests share one peer, `peer`: started before the
    first test and stopped after the last. When it cannot run here, every test is skipped (failed
    under CI). The class names the peer (NAME) and gives missing_reason() and new_peer()."""

    NAME = None

    @classmethod
    def setUpClass(cls):
        cls.peer = None
        if cls.missing_reason() is None:
            cls.peer = cls.new_peer().start()

    @classmethod
    def tearDownClass(cls):
        if cls.peer is not None:
            cls.peer.stop()

    def setUp(self):
        require_peer(self, self.NAME, self.missing_reason())


def start_command(case, script, *options):
    """Runs `script start options...` and returns the settings it printed; fails `case` unless it
    started. Unless the test stops the peer itself, it is stopped when the test ends."""
    r = subprocess.run([sys.executable, script, "start"] + list(options),
                       capture_output=True, text=True, timeout=60)
    case.assertEqual(r.returncode, 0, r.stderr)
    lines = r.stdout.splitlines()
    case.assertEqual(lines[-1], "ready")
    settings = dict(line.split("=", 1) for line in lines[:-1])
    case.addCleanup(_stop_command, script, settings["dir"])
    return settings


def check_stop_command(case, script, settings, port_keys):
    """Runs `script stop` on the peer of `settings` and checks that it is gone: its supervisor,
    its directory and the ports of the settings named in `port_keys`."""
    r = _stop_command(script, settings["dir"])
    case.assertEqual(r.returncode, 0, r.stderr)
    case.assertFalse(os.path.exists(settings["dir"]))
    case.assertFalse(alive(int(settings["pid"])))
    for key in port_keys:
        case.assertTrue(closed(int(settings[key])), key)


def _stop_command(script, directory):
    # nothing to do (and status 0) when the peer has stopped already
    return subprocess.run([sys.executable, script, "stop", directory],
                          capture_output=True, text=True, timeout=60)
