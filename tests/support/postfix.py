"""A private Postfix for the transport tests, and the sinks it delivers to.

PrivatePostfix starts a Postfix instance of its own in a temporary folder:
its own main.cf and master.cf, queue and data folders (made by
`postfix -c DIR check`), no chroot, its log through the postlog service
(there is no syslog here), smtpd on one loopback port only. It is configured
from docs/postfix/main.cf.snippet (the domain and the LMTP address filled
in) and relays everything else to a relayhost. Every command takes
`-c DIR`; Postfix runs as root and drops to the postfix user, so the folder
is made reachable by it. Postfix waits about 2 s before it reads a main.cf
younger than that, so the files are backdated. It is ready once smtpd has
sent its 220 greeting; it is stopped with `postfix abort` and polled, by
PID, until none of its processes is left.

LmtpSink and SmtpSink are aiosmtpd servers on loopback ports of their own:
the LMTP one stands in for postrix-lmtpd (one reply per recipient, unknown
addresses refused at RCPT with 550 5.1.1), the SMTP one for the outside
world behind the relayhost.

As a program it starts both sinks and the Postfix, prints the ports, and
runs until interrupted (Ctrl-C or SIGTERM):

    python3 tests/support/postfix.py --domain postrix.test
"""

import argparse
import logging
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.lmtp import LMTP
from aiosmtpd.smtp import AuthResult, LoginPassword

# aiosmtpd warns, rightly for a real server, about AUTH without TLS, and
# logs every session; the sinks are loopback stand-ins.
warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
warnings.filterwarnings("ignore", message="Session.login_data is deprecated")
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SNIPPET = os.path.join(SOURCE_DIR, "docs", "postfix", "main.cf.snippet")


def free_port():
    """A loopback port nobody listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, deadline_seconds, what):
    """Polls condition until it holds; raises once the deadline passes."""
    deadline = time.monotonic() + deadline_seconds
    while True:
        if condition():
            return
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.02)


class Message:
    """One message a sink took: envelope and bytes."""

    def __init__(self, sender, recipients, data):
        self.sender = sender
        self.recipients = list(recipients)
        self.data = data


class _Handler:
    def __init__(self, sink):
        self.sink = sink

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        verdict = self.sink.verdict(address)
        if verdict is not None:
            return verdict
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        self.sink.take(Message(envelope.mail_from, envelope.rcpt_tos, envelope.original_content))
        if self.sink.lmtp:
            # LMTP: one reply per accepted recipient (RFC 2033 section 4.2).
            return "\r\n".join("250 2.0.0 <%s> delivered" % r for r in envelope.rcpt_tos)
        return "250 2.0.0 accepted"


class _Sink:
    lmtp = False

    def __init__(self, known=None, credentials=None):
        """known: the addresses taken (None: any); others get 550 5.1.1.
        credentials: (user, password) that AUTH must give before MAIL (on
        loopback, without TLS: a stand-in for a smarthost that asks)."""
        self.known = None if known is None else {a.lower() for a in known}
        self.credentials = credentials
        self.messages = []
        self.lock = threading.Lock()
        self.port = free_port()
        self.controller = None

    def verdict(self, address):
        if self.known is not None and address.lower() not in self.known:
            return "550 5.1.1 <%s> No such user here" % address
        return None

    def take(self, message):
        with self.lock:
            self.messages.append(message)

    def received(self):
        with self.lock:
            return list(self.messages)

    def start(self):
        sink = self

        class _Controller(Controller):
            def factory(self):
                if sink.lmtp:
                    return LMTP(self.handler, decode_data=False)
                return super().factory()

        options = {}
        if self.credentials is not None:
            user, password = (c.encode() for c in self.credentials)

            def authenticator(server, session, envelope, mechanism, auth_data):
                ok = isinstance(auth_data, LoginPassword) and \
                    (auth_data.login, auth_data.password) == (user, password)
                return AuthResult(success=ok, handled=False)

            options = dict(authenticator=authenticator, auth_required=True,
                           auth_require_tls=False)
        self.controller = _Controller(_Handler(self), hostname="127.0.0.1", port=self.port,
                                      decode_data=False, enable_SMTPUTF8=True, **options)
        self.controller.start()
        return self

    def stop(self):
        if self.controller is not None:
            self.controller.stop()
            self.controller = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class LmtpSink(_Sink):
    """An LMTP server standing in for postrix-lmtpd."""
    lmtp = True


class SmtpSink(_Sink):
    """An SMTP server standing in for the world behind the relayhost."""


_MASTER_CF = """\
# service         type  private unpriv chroot wakeup maxproc command
{smtpd}           inet  n       -      n      -      -       smtpd
pickup            unix  n       -      n      60     1       pickup
cleanup           unix  n       -      n      -      0       cleanup
qmgr              unix  n       -      n      300    1       qmgr
rewrite           unix  -       -      n      -      -       trivial-rewrite
bounce            unix  -       -      n      -      0       bounce
defer             unix  -       -      n      -      0       bounce
trace             unix  -       -      n      -      0       bounce
verify            unix  -       -      n      -      1       verify
flush             unix  n       -      n      1000?  0       flush
proxymap          unix  -       -      n      -      -       proxymap
smtp              unix  -       -      n      -      -       smtp
relay             unix  -       -      n      -      -       smtp
showq             unix  n       -      n      -      -       showq
error             unix  -       -      n      -      -       error
retry             unix  -       -      n      -      -       error
discard           unix  -       -      n      -      -       discard
lmtp              unix  -       -      n      -      -       lmtp
anvil             unix  -       -      n      -      1       anvil
scache            unix  -       -      n      -      1       scache
postlog           unix-dgram n  -      n      -      1       postlogd
"""


def snippet(domain, lmtp):
    """docs/postfix/main.cf.snippet with its two postrix_ parameters set."""
    with open(SNIPPET) as f:
        text = f.read()
    text, domains = re.subn(r"(?m)^postrix_domain = .*$", "postrix_domain = " + domain, text)
    text, lmtps = re.subn(r"(?m)^postrix_lmtp = .*$", "postrix_lmtp = " + lmtp, text)
    if domains != 1 or lmtps != 1:
        raise ValueError(SNIPPET + " no longer sets postrix_domain and postrix_lmtp once each")
    return text


class PrivatePostfix:
    """A Postfix instance of its own, on a loopback port, in a temporary folder."""

    def __init__(self, domain, lmtp_port, relay_port=None, extra=""):
        """lmtp_port: a loopback port, or "unix:PATH" for a unix socket."""
        self.domain = domain
        self.lmtp_port = lmtp_port
        self.relay_port = relay_port
        self.extra = extra
        self.port = free_port()
        self.dir = None
        self.pids = []

    @property
    def lmtp_target(self):
        if isinstance(self.lmtp_port, str) and self.lmtp_port.startswith("unix:"):
            return self.lmtp_port
        return "inet:127.0.0.1:%d" % int(self.lmtp_port)

    @property
    def config_dir(self):
        return os.path.join(self.dir, "etc")

    @property
    def log_file(self):
        return os.path.join(self.dir, "log", "maillog")

    def log(self):
        if self.dir is None:
            return ""
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _main_cf(self):
        d = self.dir
        relay = "[127.0.0.1]:%d" % self.relay_port if self.relay_port else ""
        return f"""\
# A private instance: its own folders, loopback only, no local delivery.
compatibility_level = 3.6
queue_directory = {d}/queue
data_directory = {d}/data
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
maillog_file = {d}/log/maillog
maillog_file_prefixes = {d}/log
myhostname = mx.{self.domain}
mydomain = {self.domain}
myorigin = $myhostname
mydestination =
local_transport = error:no local delivery here
alias_maps =
alias_database =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
biff = no
smtp_dns_support_level = disabled
relayhost = {relay}
# Tests wait on the address probe in steps of this much, not 3 s.
address_verify_poll_delay = 1s

{snippet(self.domain, self.lmtp_target)}
{self.extra}
"""

    def _postfix(self, *args, check=True):
        done = subprocess.run(["postfix", "-c", self.config_dir, *args],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if check and done.returncode != 0:
            raise RuntimeError("postfix %s failed (%d):\n%s%s"
                               % (" ".join(args), done.returncode, done.stdout, self.log()))
        return done

    def start(self, deadline_seconds=20):
        self.dir = tempfile.mkdtemp(prefix="postrix-postfix-")
        # Every parent of the queue must be reachable by the postfix user.
        os.chmod(self.dir, 0o755)
        # The queue folder itself (check makes what is inside it; without
        # it every postfix command fails, silently, there being no syslog),
        # and the log's, which the postfix user writes.
        for sub in ("etc", "log", "queue"):
            os.makedirs(os.path.join(self.dir, sub))
        postfix_user = pwd.getpwnam("postfix")
        os.chown(os.path.join(self.dir, "log"), postfix_user.pw_uid, postfix_user.pw_gid)
        with open(os.path.join(self.config_dir, "main.cf"), "w") as f:
            f.write(self._main_cf())
        with open(os.path.join(self.config_dir, "master.cf"), "w") as f:
            f.write(_MASTER_CF.format(smtpd="127.0.0.1:%d" % self.port))
        old = time.time() - 60
        for name in ("main.cf", "master.cf"):
            os.utime(os.path.join(self.config_dir, name), (old, old))
        try:
            self._postfix("check")
            self._postfix("start")
            self._wait_for_greeting(deadline_seconds)
            self.pids = self.processes()
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_for_greeting(self, deadline_seconds):
        deadline = time.monotonic() + deadline_seconds
        last = None
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    greeting = s.recv(512)
                    if greeting.startswith(b"220"):
                        s.sendall(b"QUIT\r\n")
                        return
                    last = greeting
            except OSError as error:
                last = error
            time.sleep(0.05)
        raise TimeoutError("no 220 from the private Postfix (%s):\n%s" % (last, self.log()))

    def master_pid(self):
        try:
            with open(os.path.join(self.dir, "queue", "pid", "master.pid")) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def processes(self):
        """The PIDs of this instance: the master and every process it started
        (they carry MAIL_CONFIG naming this instance's folder)."""
        if self.dir is None:
            return []
        marker = ("MAIL_CONFIG=" + self.config_dir).encode() + b"\0"
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if marker in f.read() + b"\0":
                        found.append(int(entry))
            except OSError:
                pass
        master = self.master_pid()
        if master is not None and os.path.exists("/proc/%d" % master) and master not in found:
            found.append(master)
        return sorted(found)

    def stop(self, deadline_seconds=10):
        """postfix abort, then polls until no process of the instance is left;
        those still there at the deadline are killed by PID."""
        if self.dir is None:
            return
        try:
            if self.master_pid() is not None:
                self._postfix("abort", check=False)
            try:
                wait_until(lambda: not self.processes(), deadline_seconds, "Postfix to stop")
            except TimeoutError:
                for pid in self.processes():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                wait_until(lambda: not self.processes(), 5, "Postfix's processes to die")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--domain", default="postrix.test")
    parser.add_argument("--known", nargs="*", default=None,
                        help="addresses the LMTP sink takes (default: any)")
    args = parser.parse_args()

    # SIGTERM stops it all as Ctrl-C does: the with-blocks below clean up.
    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    with LmtpSink(args.known) as lmtp, SmtpSink() as relay, \
            PrivatePostfix(args.domain, lmtp.port, relay.port) as postfix:
        print("postfix smtpd 127.0.0.1:%d, LMTP sink %d, relayhost sink %d, folder %s"
              % (postfix.port, lmtp.port, relay.port, postfix.dir), flush=True)
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
