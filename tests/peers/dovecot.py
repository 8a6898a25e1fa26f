#!/usr/bin/python3
"""Throwaway Dovecot IMAP server on loopback, for tests that need a real IMAP peer.

Everything lives in a fresh temporary directory (config, self-signed certificate,
passwd-file, maildirs, sockets, log); nothing under /etc/dovecot is read. Needs root
(Dovecot drops to the numeric mail uid and to its own users) and the Debian packages
dovecot-core and dovecot-imapd, plus the openssl command.

  dovecot.py run   [--max-time S] [--gssapi-keytab K --krb5-config C]
                                    start, print the settings, serve until SIGTERM/SIGINT
                                    or S seconds (default 900), then stop and clean up
  dovecot.py start [same options]   the same in the background: prints the settings and
                                    returns; the instance still stops by itself after S s
  dovecot.py stop DIR               stop the instance whose settings said dir=DIR

Printed settings, one "key=value" per line, then "ready":
  dir, imap_port, imaps_port, cert (PEM, the CA to verify the server with), pid
  (of the supervising process, the one "stop" signals), log.
Exit status of run and start: 0 after a clean stop (run) or once the instance serves (start);
3 when this machine cannot run Dovecot (the reason on stderr, see missing_reason); 1 otherwise.
Ports are probed free, then bound by Dovecot; when another process takes one in between, the
start is retried with fresh ports. The greeting carries a random token of the instance, so
readiness is never judged from someone else's server.
Users (passwords stored in plain so CRAM-MD5 and DIGEST-MD5 work as well as PLAIN/LOGIN):
  alice / alicepw, bob / "bob secret". Realm "localhost".
  Two users with passwords beyond ASCII, stored as bytes the way two kinds of servers keep them:
  carol / "p\u00e4ssw\u00f6rd" in Windows-1252 (a server that compares the bytes of the
  client's ANSI code page) and dmitri / "\u043f\u0430\u0440\u043e\u043b\u044c" in UTF-8.
GSSAPI (with --gssapi-keytab and --krb5-config): the mechanism is offered too, for any service
principal in the keytab (imap/localhost, say) of the realm that the krb5.conf describes (see
kerberos.py); the keytab is copied for Dovecot's auth process.
"""
import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

USERS = {"alice": "alicepw", "bob": "bob secret", "carol": "p\u00e4ssw\u00f6rd",
         "dmitri": "\u043f\u0430\u0440\u043e\u043b\u044c"}
# How the passwd-file stores each password (UTF-8 unless named here).
PASSWORD_ENCODING = {"carol": "cp1252"}
MAIL_UID = 10143  # numeric, needs no passwd entry
DOVECOT = "/usr/sbin/dovecot"
IMAP_LOGIN = "/usr/lib/dovecot/imap-login"
GSSAPI_MECHANISM = "/usr/lib/dovecot/modules/auth/libmech_gssapi.so"
PORT_ATTEMPTS = 5
EXIT_UNAVAILABLE = 3  # run/start: this machine cannot run the peer (see missing_reason)


class PeerError(Exception):
    pass


def missing_reason(gssapi=False):
    """None when this machine can run the peer (with GSSAPI when asked), else why not."""
    if not os.path.exists(DOVECOT):
        return "dovecot is not installed (Debian packages dovecot-core and dovecot-imapd)"
    if not os.path.exists(IMAP_LOGIN):
        return "dovecot's IMAP service is not installed (Debian package dovecot-imapd)"
    if shutil.which("openssl") is None:
        return "the openssl command is not installed"
    if os.geteuid() != 0:
        return "the dovecot test peer must run as root"
    if gssapi and not os.path.exists(GSSAPI_MECHANISM):
        return "dovecot's GSSAPI mechanism is not installed (Debian package dovecot-gssapi)"
    return None


def _stop_with_parent():
    """In the Dovecot master before exec: SIGTERM when the supervisor dies, even by SIGKILL,
    so that no master outlives it."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def free_ports(n):
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def port_listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


CONFIG = """\
# self-contained test configuration; nothing from /etc/dovecot is read
base_dir  = {d}/run
state_dir = {d}/state
log_path  = {d}/dovecot.log
instance_name = dovecot-test-{imap}
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <{d}/cert.pem
ssl_key  = <{d}/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5 digest-md5{gssapi_mechanism}
auth_realms = localhost
auth_default_realm = localhost
auth_verbose = yes
auth_failure_delay = 0
login_greeting = {greeting}
passdb {{
  driver = passwd-file
  args = username_format=%n {d}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={uid} home={d}/home/%n
}}
mail_location = maildir:~/Maildir
first_valid_uid = 1000
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Drafts {{
    special_use = \\Drafts
    auto = subscribe
  }}
  mailbox Sent {{
    special_use = \\Sent
    auto = subscribe
  }}
  mailbox Trash {{
    special_use = \\Trash
    auto = subscribe
  }}
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps}
    ssl = yes
  }}
}}
{gssapi}
# no per-IP penalty after a failed login (it would delay the next login from 127.0.0.1)
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
"""


class Dovecot:
    """One instance; the master runs in the foreground as this process's child."""

    def __init__(self, gssapi_keytab=None, krb5_config=None):
        if (gssapi_keytab is None) != (krb5_config is None):
            raise PeerError("GSSAPI needs both a keytab and a krb5.conf")
        self.gssapi_keytab = gssapi_keytab
        self.krb5_config = krb5_config
        self.dir = None
        self.proc = None
        self.imap_port = self.imaps_port = None
        self.cert = None
        self.greeting = None
        self.attempts = 0  # launches it took to find ports nobody else had bound

    @property
    def log(self):
        return os.path.join(self.dir, "dovecot.log")

    def start(self, timeout=15.0):
        reason = missing_reason(bool(self.gssapi_keytab))
        if reason:
            raise PeerError(reason)
        # short path: unix socket paths under base_dir are limited to 108 bytes
        self.dir = tempfile.mkdtemp(prefix="dovecot-test.", dir="/tmp")
        try:
            self._start(timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self, timeout):
        d = self.dir
        os.chmod(d, 0o755)  # the login (dovenull) and mail (MAIL_UID) processes traverse it
        for sub in ("run", "state", "home"):
            os.mkdir(os.path.join(d, sub))
        os.chown(os.path.join(d, "home"), MAIL_UID, MAIL_UID)
        self.cert = os.path.join(d, "cert.pem")
        key = os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        os.chmod(key, 0o600)
        with open(os.path.join(d, "passwd"), "wb") as f:
            for user, pw in USERS.items():
                f.write(b"%s:{PLAIN}%s\n" % (user.encode("ascii"),
                                             pw.encode(PASSWORD_ENCODING.get(user, "utf-8"))))
        if self.gssapi_keytab:
            # the auth process (user dovecot) reads the keytab; nobody else needs to
            keytab = os.path.join(d, "imap.keytab")
            shutil.copyfile(self.gssapi_keytab, keytab)
            os.chmod(keytab, 0o600)
            try:
                entry = pwd.getpwnam("dovecot")
                os.chown(keytab, entry.pw_uid, entry.pw_gid)
            except KeyError:
                raise PeerError("no dovecot user to give the GSSAPI keytab to")
        # The greeting names this instance, so that whatever else answers on a port we meant
        # to use is never taken for our server.
        self.greeting = "Dovecot test %s ready." % os.urandom(6).hex()
        deadline = time.monotonic() + timeout
        # The ports were free when probed, but another process can bind one before Dovecot
        # does; Dovecot then exits at once, and another pair of ports is tried.
        for attempt in range(1, PORT_ATTEMPTS + 1):
            self.attempts = attempt
            self.imap_port, self.imaps_port = free_ports(2)
            if self._launch(deadline):
                return
        raise PeerError("the probed ports were taken before dovecot could bind them, %d times:\n%s"
                        % (PORT_ATTEMPTS, self._logs()))

    def _launch(self, deadline):
        """True when the instance greets; False when it could not bind a port."""
        d = self.dir
        conf = os.path.join(d, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(CONFIG.format(d=d, imap=self.imap_port, imaps=self.imaps_port, uid=MAIL_UID,
                                  greeting=self.greeting, **self._gssapi_settings()))
        try:
            os.unlink(self.log)  # only this attempt's lines count
        except FileNotFoundError:
            pass
        with open(os.path.join(d, "master.err"), "w") as err:
            self.proc = subprocess.Popen([DOVECOT, "-F", "-c", conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err,
                                         preexec_fn=_stop_with_parent)
        while True:
            if self.proc.poll() is not None:
                logs = self._logs()
                if "Address already in use" in logs:
                    self.proc = None
                    return False
                raise PeerError("dovecot exited with %d:\n%s" % (self.proc.returncode, logs))
            if self._greets():
                return True
            if time.monotonic() > deadline:
                raise PeerError("dovecot did not greet on port %d in time:\n%s"
                                % (self.imap_port, self._logs()))
            time.sleep(0.05)

    def _gssapi_settings(self):
        if not self.gssapi_keytab:
            return {"gssapi_mechanism": "", "gssapi": ""}
        # Dovecot clears its children's environment: the realm's krb5.conf comes through
        # import_environment.
        return {"gssapi_mechanism": " gssapi",
                "gssapi": 'auth_gssapi_hostname = "$ALL"\n'
                          "auth_krb5_keytab = %s/imap.keytab\n"
                          "import_environment = TZ KRB5_CONFIG=%s KRB5RCACHETYPE=none\n"
                          % (self.dir, self.krb5_config)}

    def _greets(self):
        # readiness is the greeting, not a bare connect (a bare connect can leave an
        # imap-login holding the ports for seconds after the stop)
        try:
            with socket.create_connection(("127.0.0.1", self.imap_port), timeout=2) as s:
                s.settimeout(2)
                data = b""
                while b"\r\n" not in data:
                    chunk = s.recv(1024)
                    if not chunk:
                        return False
                    data += chunk
                s.sendall(b"x LOGOUT\r\n")
                s.recv(1024)
                return data.startswith(b"* OK") and self.greeting.encode() in data
        except OSError:
            return False

    def _logs(self):
        out = ""
        for name in ("master.err", "dovecot.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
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
        for port in (self.imap_port, self.imaps_port):
            while port and port_listening(port) and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
        self.proc = None

    def settings(self):
        return {"dir": self.dir, "imap_port": self.imap_port, "imaps_port": self.imaps_port,
                "cert": self.cert, "pid": os.getpid(), "log": self.log}


def cmd_run(args, ready_fd=None):
    stop_now = []

    def on_signal(signum, frame):
        stop_now.append(signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    reason = missing_reason(bool(args.gssapi_keytab))
    if reason:
        sys.stderr.write("dovecot.py: unavailable: %s\n" % reason)
        return EXIT_UNAVAILABLE
    try:
        peer = Dovecot(args.gssapi_keytab, args.krb5_config)
        peer.start()
    except (PeerError, subprocess.SubprocessError, OSError) as e:
        sys.stderr.write("dovecot.py: %s\n" % e)
        return 1
    try:
        with open(os.path.join(peer.dir, "supervisor.pid"), "w") as f:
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
        while not stop_now and time.monotonic() < deadline and peer.proc.poll() is None:
            time.sleep(0.1)
    finally:
        peer.stop()
    return 0


def cmd_start(args):
    extra = []
    if args.gssapi_keytab:
        extra += ["--gssapi-keytab", args.gssapi_keytab]
    if args.krb5_config:
        extra += ["--krb5-config", args.krb5_config]
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "run", "--detached",
                              "--max-time", str(args.max_time)] + extra,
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
        if child.wait(30) == EXIT_UNAVAILABLE:
            return EXIT_UNAVAILABLE
        sys.stderr.write("dovecot.py: the instance did not start\n")
        return 1
    sys.stdout.write("".join(lines))
    return 0


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def cmd_stop(args):
    try:
        with open(os.path.join(args.dir, "supervisor.pid")) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return 0  # already gone
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    deadline = time.monotonic() + 30
    while (alive(pid) or os.path.exists(args.dir)) and time.monotonic() < deadline:
        time.sleep(0.05)
    if alive(pid) or os.path.exists(args.dir):
        sys.stderr.write("dovecot.py: instance %d in %s did not stop\n" % (pid, args.dir))
        return 1
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description="Throwaway Dovecot IMAP peer on loopback")
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("run", "start"):
        p = sub.add_parser(name)
        p.add_argument("--max-time", type=float, default=900.0,
                       help="stop by itself after this many seconds (default 900)")
        p.add_argument("--gssapi-keytab", help="offer GSSAPI with the service keys of this keytab")
        p.add_argument("--krb5-config", help="the krb5.conf of the keytab's realm")
        if name == "run":
            p.add_argument("--detached", action="store_true", help=argparse.SUPPRESS)
    p = sub.add_parser("stop")
    p.add_argument("dir")
    args = ap.parse_args(argv)
    return {"run": cmd_run, "start": cmd_start, "stop": cmd_stop}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
