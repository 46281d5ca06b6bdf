"""The SMTP and LMTP dialogues (smtp/) against real clients, through a test
server around them (postrix-dialogue-testd): the private Postfix delivers to
it over LMTP, its probes answered by the dialogue's 550 5.1.1; swaks speaks
LMTP to it; Python's smtplib and swaks submit to it with AUTH. And the
relay's client dialogue against real servers: the private Postfix as its
smarthost, and an aiosmtpd server that asks for AUTH."""

import glob
import os
import smtplib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import postfix  # noqa: E402

DOMAIN = "postrix.test"
TESTD = os.environ.get("POSTRIX_DIALOGUE_TESTD", "")


class DialogueServer:
    """postrix-dialogue-testd in a temporary folder, on a port of its own."""

    def __init__(self, protocol, addresses):
        self.folder = tempfile.mkdtemp(prefix="postrix-dialogue-")
        self.process = subprocess.Popen([TESTD, protocol, self.folder, *addresses],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def messages(self):
        """(sender, recipients, bytes) of each message stored, in order."""
        found = []
        for eml in sorted(glob.glob(os.path.join(self.folder, "*.eml")),
                          key=lambda p: int(os.path.basename(p)[:-4])):
            with open(eml[:-4] + ".env") as f:
                lines = f.read().splitlines()
            with open(eml, "rb") as f:
                found.append((lines[0], lines[1:], f.read()))
        return found

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        for name in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, name))
        os.rmdir(self.folder)


def swaks(*args):
    return subprocess.run(["swaks", "--silent", "2", "--server", "127.0.0.1", *args],
                          timeout=60, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


@unittest.skipUnless(TESTD, "POSTRIX_DIALOGUE_TESTD names the test server")
class LmtpInteropTest(unittest.TestCase):
    def setUp(self):
        self.server = DialogueServer("lmtp", ["alice@" + DOMAIN, "bob@" + DOMAIN])
        self.addCleanup(self.server.stop)

    def wait_for(self, count):
        postfix.wait_until(lambda: len(self.server.messages()) >= count, 15,
                           "%d messages in %s" % (count, self.server.folder))
        return self.server.messages()

    @unittest.skipUnless(os.geteuid() == 0, "Postfix starts as root")
    def test_postfix_delivers_over_lmtp_and_refuses_unknown_addresses_by_probe(self):
        with postfix.PrivatePostfix(DOMAIN, self.server.port) as mta:
            with smtplib.SMTP("127.0.0.1", mta.port, timeout=30) as client:
                client.ehlo()
                client.mail("jane@example.net")
                code, text = client.rcpt("ghost@" + DOMAIN)
                self.assertEqual(code, 550, text)
                self.assertIn(b"550 5.1.1 <ghost@postrix.test> No such user here", text)
                client.rset()
                refused = client.sendmail(
                    "jane@example.net", ["alice@" + DOMAIN, "bob@" + DOMAIN],
                    "From: jane@example.net\r\nSubject: through Postfix\r\n\r\n.dotted\r\n")
                self.assertEqual(refused, {})
            self.assertEqual(swaks("--port", str(mta.port), "--from", "jane@example.net",
                                   "--to", "bob@" + DOMAIN, "--header", "Subject: swaks")
                             .returncode, 0)
            messages = self.wait_for(2)
        sender, recipients, data = messages[0]
        self.assertEqual(sender, "jane@example.net")
        self.assertEqual(sorted(recipients), ["alice@" + DOMAIN, "bob@" + DOMAIN])
        self.assertTrue(data.startswith(b"Received: from mx.postrix.test ([127.0.0.1])\r\n"
                                        b"\tby po.postrix.test (Postrix) with LMTP id D"), data)
        self.assertIn(b"\r\n.dotted\r\n", data)
        self.assertEqual(messages[1][1], ["bob@" + DOMAIN])

    def test_swaks_speaks_lmtp_with_a_reply_per_recipient(self):
        run = swaks("--port", str(self.server.port), "--protocol", "LMTP", "--from",
                    "jane@example.net", "--to", "alice@%s,ghost@%s,bob@%s" % (DOMAIN, DOMAIN, DOMAIN))
        self.assertEqual(run.returncode, 0, run.stdout)
        sender, recipients, _ = self.wait_for(1)[0]
        self.assertEqual(recipients, ["alice@" + DOMAIN, "bob@" + DOMAIN])


@unittest.skipUnless(TESTD, "POSTRIX_DIALOGUE_TESTD names the test server")
class SubmissionInteropTest(unittest.TestCase):
    def setUp(self):
        self.server = DialogueServer("submission", ["bob@" + DOMAIN, "x@example.net"])
        self.addCleanup(self.server.stop)

    def test_smtplib_signs_in_and_submits(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
            client.ehlo("laptop")
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                client.login("alice", "wrong")
            client.login("alice", "secret")
            with self.assertRaises(smtplib.SMTPSenderRefused):
                client.sendmail("bob@postrix.test", ["x@example.net"], "Subject: as bob\r\n\r\nno\r\n")
            refused = client.sendmail("alice@postrix.test", ["bob@postrix.test", "x@example.net"],
                                      "Subject: submitted\r\n\r\nHello.\r\n")
            self.assertEqual(refused, {})
        sender, recipients, data = self.server.messages()[0]
        self.assertEqual((sender, recipients), ("alice@postrix.test", ["bob@postrix.test", "x@example.net"]))
        self.assertIn(b"with ESMTPA id D", data)
        self.assertTrue(data.endswith(b"Subject: submitted\r\n\r\nHello.\r\n"), data)

    def test_swaks_submits_with_auth_login(self):
        run = swaks("--port", str(self.server.port), "--auth", "LOGIN", "--auth-user", "alice",
                    "--auth-password", "secret", "--from", "alice@postrix.test",
                    "--to", "bob@postrix.test")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(self.server.messages()[0][1], ["bob@postrix.test"])


MESSAGE = (b"From: alice@postrix.test\r\nSubject: relayed\r\n\r\n"
           b".a dotted line\r\n..two dots\r\n\xc3\xa9t\xc3\xa9\r\n")


def relay(port, sender, *recipients, env=None):
    """The relay's client dialogue: each recipient's (outcome, reply)."""
    run = subprocess.run([TESTD, "send", str(port), sender, *recipients], input=MESSAGE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                         env={**os.environ, **(env or {})})
    results = {}
    for line in run.stdout.decode().splitlines():
        address, outcome, reply = line.split(" ", 2)
        results[address] = (outcome, reply)
    return results


@unittest.skipUnless(TESTD, "POSTRIX_DIALOGUE_TESTD names the test server")
class RelayClientInteropTest(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "Postfix starts as root")
    def test_hands_a_message_to_postfix_with_a_result_per_recipient(self):
        with postfix.LmtpSink(["alice@" + DOMAIN]) as lmtp, postfix.SmtpSink() as world, \
                postfix.PrivatePostfix(DOMAIN, lmtp.port, world.port) as smarthost:
            results = relay(smarthost.port, "alice@" + DOMAIN, "someone@elsewhere.example",
                            "ghost@" + DOMAIN, "alice@" + DOMAIN)
            self.assertEqual(results["someone@elsewhere.example"][0], "delivered", results)
            self.assertEqual(results["alice@" + DOMAIN][0], "delivered", results)
            outcome, reply = results["ghost@" + DOMAIN]
            self.assertEqual(outcome, "permanent")
            self.assertTrue(reply.startswith("550 5.1.1 <ghost@postrix.test>"), reply)
            postfix.wait_until(lambda: world.received() and lmtp.received(), 15,
                               "the relayed message\n" + smarthost.log())
            outside = world.received()[0]
        self.assertEqual(outside.recipients, ["someone@elsewhere.example"])
        # Postfix adds its Received line, a Message-ID and a Date; the body
        # arrives as it was given, dots and 8-bit bytes included.
        self.assertEqual(outside.data.split(b"\r\n\r\n", 1)[1], MESSAGE.split(b"\r\n\r\n", 1)[1])

    def test_signs_in_to_a_smarthost_that_asks(self):
        with postfix.SmtpSink(credentials=("relay", "pw")) as smarthost:
            wrong = relay(smarthost.port, "alice@" + DOMAIN, "bob@example.net",
                          env={"POSTRIX_RELAY_USER": "relay", "POSTRIX_RELAY_PASSWORD": "no"})
            self.assertEqual(wrong["bob@example.net"][0], "temporary", wrong)
            right = relay(smarthost.port, "alice@" + DOMAIN, "bob@example.net",
                          env={"POSTRIX_RELAY_USER": "relay", "POSTRIX_RELAY_PASSWORD": "pw"})
            self.assertEqual(right["bob@example.net"][0], "delivered", right)
            self.assertEqual(smarthost.received()[0].data, MESSAGE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
