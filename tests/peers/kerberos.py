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
  (the command line, the supervision and the clean-up are launcher.py's, shared with
  dovecot.py)

Realm TEST.LOCAL. Principals: the user alice@TEST.LOCAL (password alicepw, also in
client_keytab) and the services imap/localhost plus every --service given (keys in
service_keytab). --kinit gets alice a ticket in the printed ccache.

Printed settings, one "key=value" per line, then "ready":
  dir, realm, kdc_port, krb5_config, kdc_profile, client, password, client_keytab,
  service_keytab, services (comma-separated), ccache (FILE:..., the config's default), pid
  (of the supervising process, the one "stop" signals), log.
"""
import os
import subprocess
import sys
import time

import launcher
from launcher import Peer, PeerError, free_ports, port_listening

REALM = "TEST.LOCAL"
USER = "alice"
PASSWORD = "alicepw"
DEFAULT_SERVICES = ["imap/localhost"]
KRB5KDC = "/usr/sbin/krb5kdc"
KDB5_UTIL = "/usr/sbin/kdb5_util"
KADMIN_LOCAL = "/usr/sbin/kadmin.local"
KINIT = "/usr/bin/kinit"
TOOL_TIMEOUT = 30


def missing_reason():
    """None when this machine can run the peer, else why not."""
    for path, package in ((KRB5KDC, "krb5-kdc"), (KDB5_UTIL, "krb5-kdc"),
                          (KADMIN_LOCAL, "krb5-admin-server"), (KINIT, "krb5-user")):
        if not os.access(path, os.X_OK):
            return "%s is not installed (Debian package %s)" % (path, package)
    return None


def free_port():
    """A port free for both TCP and UDP on 127.0.0.1 when probed."""
    return free_ports(1, udp=True)[0]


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


class Kerberos(Peer):
    """One realm; the KDC runs in the foreground as this process's child."""

    PROGRAM = "krb5kdc"
    DIR_PREFIX = "krb5-test."
    ERRORS = "kdc.err"
    LOG = "kdc.log"
    START_TIMEOUT = 30.0

    def __init__(self, services=None):
        super().__init__()
        self.port = None
        self.services = list(DEFAULT_SERVICES)
        for service in services or []:
            if service not in self.services:
                self.services.append(service)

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

    def ports(self):
        return [self.port]

    def _missing_reason(self):
        return missing_reason()

    def env(self):
        env = dict(os.environ)
        env.update(KRB5_CONFIG=self.krb5_config, KRB5_KDC_PROFILE=self.kdc_profile,
                   KRB5CCNAME=self.ccache)
        env.pop("KRB5_KTNAME", None)
        env.pop("KRB5_CLIENT_KTNAME", None)
        return env

    def _tool(self, args, stdin=""):
        r = subprocess.run(args, input=stdin, env=self.env(), capture_output=True, text=True,
                           timeout=TOOL_TIMEOUT)
        if r.returncode != 0:
            raise PeerError("%s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r.stdout

    def _start(self, timeout):
        os.chmod(self.dir, 0o755)  # a server (dovecot's auth process) may read the keytab copy
        deadline = time.monotonic() + timeout
        self._launch_on_free_ports(lambda: self._launch_on(free_port(), deadline))

    def _launch_on(self, port, deadline):
        """True when the KDC listens; False when it could not bind its port."""
        self.port = port
        self._write_config()
        if self.attempts == 1:
            self._make_database()
        return self._launch([KRB5KDC, "-n", "-P", self.path("kdc.pid")], deadline,
                            self._serves, env=self.env(), interval=0.02)

    def _serves(self):
        # The port alone does not say the listener is ours: a peer started beside us may have
        # probed the same free port and bound it first, and the KDC then exits on its bind.
        # It logs that it commences operation only once every one of its sockets is bound.
        try:
            with open(self.log, errors="replace") as f:
                started = "commencing operation" in f.read()
        except OSError:
            started = False
        return started and port_listening(self.port)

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

    def kinit(self):
        """Gets the user a ticket in the ccache, from the client keytab."""
        self._tool([KINIT, "-k", "-t", self.path("client.keytab"), self.client])

    def settings(self):
        return {"dir": self.dir, "realm": REALM, "kdc_port": self.port,
                "krb5_config": self.krb5_config, "kdc_profile": self.kdc_profile,
                "client": self.client, "password": PASSWORD,
                "client_keytab": self.path("client.keytab"),
                "service_keytab": self.path("service.keytab"),
                "services": ",".join(self.services), "ccache": self.ccache,
                "pid": os.getpid(), "log": self.log}


def _add_options(parser):
    parser.add_argument("--service", action="append",
                        help="one more service principal (e.g. imap/host.test.local)")
    parser.add_argument("--kinit", action="store_true", help="get alice a ticket in the ccache")


def _started(args):
    peer = Kerberos(args.service).start()
    if args.kinit:
        try:
            peer.kinit()
        except BaseException:
            peer.stop()
            raise
    return peer


def main(argv=None):
    return launcher.main(argv, __file__, "Throwaway MIT Kerberos realm on loopback", "realm",
                         _add_options, lambda args: missing_reason(), _started)


if __name__ == "__main__":
    sys.exit(main())
