#!/usr/bin/python3
"""Throwaway MIT Kerberos realm on loopback, for tests of the GSSAPI logon.

Everything lives in a fresh temporary directory (krb5.conf, kdc.conf, the KDC database and
its stash, keytabs, credential cache, log); nothing under /etc is read when the printed
krb5_config is used as KRB5_CONFIG. The KDC listens on 127.0.0.1 only (TCP and UDP, one
port). Needs the Debian packages krb5-kdc, krb5-admin-server and krb5-user.

  kerberos.py run   [--max-time S] [--service P]... [--kinit]
                    make the realm, start the KDC, print the settings, serve until SIGTERM/
                    SIGINT or S seconds (default 900), then stop and clean up
  kerberos.py start [same options]   the same in the background: prints the settings and
                    returns; the realm still stops by itself after S s
  kerberos.py stop DIR               stop the realm whose settings said dir=DIR

Realm TEST.LOCAL. Principals: the user alice@TEST.LOCAL (password alicepw, also in
client_keytab) and the services imap/localhost plus every --service given (keys in
service_keytab). --kinit gets alice a ticket in the printed ccache.

Printed settings, one "key=value" per line, then "ready":
  dir, realm, kdc_port, krb5_config, kdc_profile, client, password, client_keytab,
  service_keytab, services (comma-separated), ccache (FILE:..., the config's default), pid
  (of the supervising process, the one "stop" signals), log.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REALM = "TEST.LOCAL"
USER = "alice"
PASSWORD = "alicepw"
DEFAULT_SERVICES = ["imap/localhost"]
KRB5KDC = "/usr/sbin/krb5kdc"
KDB5_UTIL = "/usr/sbin/kdb5_util"
KADMIN_LOCAL = "/usr/sbin/kadmin.local"
KINIT = "/usr/bin/kinit"
PORT_ATTEMPTS = 5
EXIT_UNAVAILABLE = 3  # run/start: this machine cannot run the peer (see missing_reason)
TOOL_TIMEOUT = 30


class PeerError(Exception):
    pass


def missing_reason():
    """None when this machine can run the peer, else why not."""
    for path, package in ((KRB5KDC, "krb5-kdc"), (KDB5_UTIL, "krb5-kdc"),
                          (KADMIN_LOCAL, "krb5-admin-server"), (KINIT, "krb5-user")):
        if not os.access(path, os.X_OK):
            return "%s is not installed (Debian package %s)" % (path, package)
    return None


def _stop_with_parent():
    """In the KDC before exec: SIGTERM when the supervisor dies, even by SIGKILL."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def free_port():
    """A port free for both TCP and UDP on 127.0.0.1 when probed."""
    for _ in range(50):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            try:
                udp.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
        finally:
            tcp.close()
            udp.close()
    raise PeerError("no port free for both TCP and UDP")


def port_listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


KRB5_CONF = """\
# self-contained test configuration; nothing from /etc is read
[libdefaults]
  default_realm = {realm}
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  udp_preference_limit = 1
  default_ccache_name = FILE:{d}/ccache
  default_keytab_name = FILE:{d}/service.keytab
[realms]
  {realm} = {{
    kdc = 127.0.0.1:{port}
  }}
[domain_realm]
  localhost = {realm}
  .{domain} = {realm}
  {domain} = {realm}
"""

KDC_CONF = """\
[kdcdefaults]
  kdc_listen = 127.0.0.1:{port}
  kdc_tcp_listen = 127.0.0.1:{port}
[realms]
  {realm} = {{
    database_name = {d}/principal
    key_stash_file = {d}/stash
    acl_file = {d}/kadm5.acl
    max_life = 10h
    supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
  }}
[logging]
  kdc = FILE:{d}/kdc.log
"""


class Kerberos:
    """One realm; the KDC runs in the foreground as this process's child."""

    def __init__(self, services=None):
        self.dir = None
        self.proc = None
        self.port = None
        self.services = list(DEFAULT_SERVICES)
        for service in services or []:
            if service not in self.services:
                self.services.append(service)
        self.attempts = 0

    def path(self, name):
        return os.path.join(self.dir, name)

    @property
    def krb5_config(self):
        return self.path("krb5.conf")

    @property
    def kdc_profile(self):
        return self.path("kdc.conf")

    @property
    def client(self):
        return "%s@%s" % (USER, REALM)

    @property
    def ccache(self):
        return "FILE:" + self.path("ccache")

    @property
    def log(self):
        return self.path("kdc.log")

    def env(self):
        env = dict(os.environ)
        env.update(KRB5_CONFIG=self.krb5_config, KRB5_KDC_PROFILE=self.kdc_profile,
                   KRB5CCNAME=self.ccache)
        env.pop("KRB5_KTNAME", None)
        env.pop("KRB5_CLIENT_KTNAME", None)
        return env

    def start(self, timeout=30.0):
        reason = missing_reason()
        if reason:
            raise PeerError(reason)
        self.dir = tempfile.mkdtemp(prefix="krb5-test.", dir="/tmp")
        try:
            self._start(timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _tool(self, args, stdin=""):
        r = subprocess.run(args, input=stdin, env=self.env(), capture_output=True, text=True,
                           timeout=TOOL_TIMEOUT)
        if r.returncode != 0:
            raise PeerError("%s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r.stdout

    def _start(self, timeout):
        os.chmod(self.dir, 0o755)  # a server (dovecot's auth process) may read the keytab copy
        deadline = time.monotonic() + timeout
        for attempt in range(1, PORT_ATTEMPTS + 1):
            self.attempts = attempt
            self.port = free_port()
            self._write_config()
            if attempt == 1:
                self._make_database()
            if self._launch(deadline):
                return
        raise PeerError("the probed port was taken before krb5kdc could bind it, %d times:\n%s"
                        % (PORT_ATTEMPTS, self._logs()))

    def _write_config(self):
        with open(self.krb5_config, "w") as f:
            f.write(KRB5_CONF.format(realm=REALM, domain=REALM.lower(), d=self.dir, port=self.port))
        with open(self.kdc_profile, "w") as f:
            f.write(KDC_CONF.format(realm=REALM, d=self.dir, port=self.port))

    def _make_database(self):
        with open(self.path("kadm5.acl"), "w") as f:
            f.write("")
        master = os.urandom(12).hex()
        self._tool([KDB5_UTIL, "create", "-s", "-r", REALM, "-P", master])
        commands = ["addprinc -pw %s %s" % (PASSWORD, USER)]
        commands += ["addprinc -randkey %s" % s for s in self.services]
        commands.append("ktadd -k %s %s" % (self.path("service.keytab"), " ".join(self.services)))
        commands.append("ktadd -norandkey -k %s %s" % (self.path("client.keytab"), USER))
        # one kadmin.local for all: it reads its requests from standard input
        self._tool([KADMIN_LOCAL, "-r", REALM], stdin="\n".join(commands) + "\nquit\n")
        for name in ("service.keytab", "client.keytab"):
            if not os.path.exists(self.path(name)):
                raise PeerError("%s was not made:\n%s" % (name, self._logs()))

    def _launch(self, deadline):
        """True when the KDC listens; False when it could not bind its port."""
        try:
            os.unlink(self.log)  # only this attempt's lines count
        except FileNotFoundError:
            pass
        with open(self.path("kdc.err"), "w") as err:
            self.proc = subprocess.Popen([KRB5KDC, "-n", "-P", self.path("kdc.pid")],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, env=self.env(), preexec_fn=_stop_with_parent)
        while True:
            if self.proc.poll() is not None:
                logs = self._logs()
                self.proc = None
                if "Address already in use" in logs:
                    return False
                raise PeerError("krb5kdc exited:\n%s" % logs)
            if port_listening(self.port):
                return True
            if time.monotonic() > deadline:
                raise PeerError("krb5kdc did not listen on port %d in time:\n%s"
                                % (self.port, self._logs()))
            time.sleep(0.02)

    def kinit(self):
        """Gets the user a ticket in the ccache, from the client keytab."""
        self._tool([KINIT, "-k", "-t", self.path("client.keytab"), self.client])

    def _logs(self):
        out = ""
        for name in ("kdc.err", "kdc.log"):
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
        while self.port and port_listening(self.port) and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
        self.proc = None

    def settings(self):
        return {"dir": self.dir, "realm": REALM, "kdc_port": self.port,
                "krb5_config": self.krb5_config, "kdc_profile": self.kdc_profile,
                "client": self.client, "password": PASSWORD,
                "client_keytab": self.path("client.keytab"),
                "service_keytab": self.path("service.keytab"),
                "services": ",".join(self.services), "ccache": self.ccache,
                "pid": os.getpid(), "log": self.log}


def cmd_run(args):
    stop_now = []

    def on_signal(signum, frame):
        stop_now.append(signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    reason = missing_reason()
    if reason:
        sys.stderr.write("kerberos.py: unavailable: %s\n" % reason)
        return EXIT_UNAVAILABLE
    peer = Kerberos(args.service)
    try:
        peer.start()
        if args.kinit:
            peer.kinit()
    except (PeerError, subprocess.SubprocessError, OSError) as e:
        sys.stderr.write("kerberos.py: %s\n" % e)
        peer.stop()
        return 1
    try:
        with open(peer.path("supervisor.pid"), "w") as f:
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
    command = [sys.executable, os.path.abspath(__file__), "run", "--detached",
               "--max-time", str(args.max_time)]
    for service in args.service or []:
        command += ["--service", service]
    if args.kinit:
        command.append("--kinit")
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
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
        sys.stderr.write("kerberos.py: the realm did not start\n")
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
        sys.stderr.write("kerberos.py: realm %d in %s did not stop\n" % (pid, args.dir))
        return 1
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description="Throwaway MIT Kerberos realm on loopback")
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("run", "start"):
        p = sub.add_parser(name)
        p.add_argument("--max-time", type=float, default=900.0,
                       help="stop by itself after this many seconds (default 900)")
        p.add_argument("--service", action="append",
                       help="one more service principal (e.g. imap/host.test.local)")
        p.add_argument("--kinit", action="store_true", help="get alice a ticket in the ccache")
        if name == "run":
            p.add_argument("--detached", action="store_true", help=argparse.SUPPRESS)
    p = sub.add_parser("stop")
    p.add_argument("dir")
    args = ap.parse_args(argv)
    return {"run": cmd_run, "start": cmd_start, "stop": cmd_stop}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
