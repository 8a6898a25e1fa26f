#!/usr/bin/python3
"""Throwaway Dovecot IMAP server on loopback, for tests that need a real IMAP peer.

Everything lives in a fresh temporary directory (config, self-signed certificate,
passwd-file, maildirs, sockets, log); nothing under /etc/dovecot is read. Needs root
(Dovecot drops to the numeric mail uid and to its own users) and the Debian packages
dovecot-core and dovecot-imapd, plus the openssl command.

  dovecot.py run   [--max-time S] [--gssapi-keytab K --krb5-config C] [--quota]
                                    start, print the settings, serve until SIGTERM/SIGINT
                                    or S seconds (default 900), then stop and clean up
  dovecot.py start [same options]   the same in the background: prints the settings and
                                    returns; the instance still stops by itself after S s
  dovecot.py stop DIR               stop the instance whose settings said dir=DIR
  (the command line, the supervision and the clean-up are launcher.py's, shared with
  kerberos.py)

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
  client's ANSI code page), dmitri / "\u043f\u0430\u0440\u043e\u043b\u044c" in UTF-8, and
  erik / "p\u00e4ssw\u00f6rd" in UTF-8 (carol's password as a server that keeps UTF-8 has it).
Quota (with --quota): every user has the quota root "User quota" with limits of 51200 KiB of
storage and 100 messages, answered by GETQUOTA and GETQUOTAROOT.
GSSAPI (with --gssapi-keytab and --krb5-config): the mechanism is offered too, for any service
principal in the keytab (imap/localhost, say) of the realm that the krb5.conf describes (see
kerberos.py); the keytab is copied for Dovecot's auth process.
"""
import os
import pwd
import shutil
import subprocess
import sys
import time

import launcher
from launcher import Peer, PeerError, free_ports

USERS = {"alice": "alicepw", "bob": "bob secret", "carol": "p\u00e4ssw\u00f6rd",
         "dmitri": "\u043f\u0430\u0440\u043e\u043b\u044c", "erik": "p\u00e4ssw\u00f6rd"}
# How the passwd-file stores each password (UTF-8 unless named here).
PASSWORD_ENCODING = {"carol": "cp1252"}
MAIL_UID = 10143  # numeric, needs no passwd entry
DOVECOT = "/usr/sbin/dovecot"
IMAP_LOGIN = "/usr/lib/dovecot/imap-login"
GSSAPI_MECHANISM = "/usr/lib/dovecot/modules/auth/libmech_gssapi.so"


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
# A throwaway mailbox needs no durability: with fsync each APPEND waited on the disk.
mail_fsync = never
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
{quota}
# no per-IP penalty after a failed login (it would delay the next login from 127.0.0.1)
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
"""


class Dovecot(Peer):
    """One instance; the master runs in the foreground as this process's child."""

    PROGRAM = "dovecot"
    DIR_PREFIX = "dovecot-test."
    ERRORS = "master.err"
    LOG = "dovecot.log"
    # The master starts its auth, config and login processes before a greeting can come: on a
    # loaded machine (a 2-core run beside other work, a load of 30) that took past the
    # launcher's default 15 s, and the test that needed the peer failed with "did not serve in
    # time" while Dovecot was still coming up. The callers' wait for the settings (60 s) stays
    # above this bound, so its own message, with Dovecot's log, is the one they show.
    START_TIMEOUT = 40.0

    def __init__(self, gssapi_keytab=None, krb5_config=None, quota=False):
        if (gssapi_keytab is None) != (krb5_config is None):
            raise PeerError("GSSAPI needs both a keytab and a krb5.conf")
        super().__init__()
        self.gssapi_keytab = gssapi_keytab
        self.krb5_config = krb5_config
        self.quota = quota
        self.imap_port = self.imaps_port = None
        self.cert = None
        self.greeting = None

    def ports(self):
        return [self.imap_port, self.imaps_port]

    def _missing_reason(self):
        return missing_reason(bool(self.gssapi_keytab))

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
        self._launch_on_free_ports(lambda: self._launch_on(free_ports(2), deadline))

    def _launch_on(self, ports, deadline):
        """True when the instance greets; False when it could not bind a port."""
        self.imap_port, self.imaps_port = ports
        d = self.dir
        conf = os.path.join(d, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(CONFIG.format(d=d, imap=self.imap_port, imaps=self.imaps_port, uid=MAIL_UID,
                                  greeting=self.greeting, quota=self._quota_settings(),
                                  **self._gssapi_settings()))
        return self._launch([DOVECOT, "-F", "-c", conf], deadline, self._greets)

    def _quota_settings(self):
        if not self.quota:
            return ""
        return ("mail_plugins = $mail_plugins quota\n"
                "protocol imap {\n  mail_plugins = $mail_plugins imap_quota\n}\n"
                "plugin {\n  quota = count:User quota\n  quota_vsizes = yes\n"
                "  quota_rule = *:storage=51200K:messages=100\n}\n")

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
        return launcher.greets(self.imap_port, self.greeting)

    def settings(self):
        return {"dir": self.dir, "imap_port": self.imap_port, "imaps_port": self.imaps_port,
                "cert": self.cert, "pid": os.getpid(), "log": self.log}


def _add_options(parser):
    parser.add_argument("--gssapi-keytab", help="offer GSSAPI with the service keys of this keytab")
    parser.add_argument("--krb5-config", help="the krb5.conf of the keytab's realm")
    parser.add_argument("--quota", action="store_true",
                        help='the quota root "User quota": 51200 KiB, 100 messages')


def main(argv=None):
    return launcher.main(argv, __file__, "Throwaway Dovecot IMAP peer on loopback", "instance",
                         _add_options, lambda args: missing_reason(bool(args.gssapi_keytab)),
                         lambda args: Dovecot(args.gssapi_keytab, args.krb5_config, args.quota).start())


if __name__ == "__main__":
    sys.exit(main())
