"""The private Postfix of the transport tests, proved on its own: started
from docs/postfix/main.cf.snippet, it delivers mail sent with swaks and
with Python's smtplib to an LMTP sink, refuses an unknown address of the
domain at RCPT time with 550 5.1.1 (the probe's answer), relays other
domains to its relayhost, and stops leaving no process behind."""

import os
import smtplib
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import postfix  # noqa: E402

DOMAIN = "postrix.test"


@unittest.skipUnless(os.geteuid() == 0, "Postfix starts as root")
class PrivatePostfixTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lmtp = postfix.LmtpSink(["alice@" + DOMAIN, "bob@" + DOMAIN]).start()
        cls.relay = postfix.SmtpSink().start()
        cls.postfix = postfix.PrivatePostfix(DOMAIN, cls.lmtp.port, cls.relay.port)
        try:
            cls.postfix.start()
        except BaseException:
            cls.lmtp.stop()
            cls.relay.stop()
            raise
        cls.pids = cls.postfix.processes()

    @classmethod
    def tearDownClass(cls):
        folder = cls.postfix.dir
        cls.postfix.stop()
        cls.lmtp.stop()
        cls.relay.stop()
        left = [pid for pid in cls.pids if os.path.exists("/proc/%d" % pid)]
        if left or cls.postfix.processes() or os.path.exists(folder):
            raise AssertionError("Postfix left processes %s or its folder %s" % (left, folder))

    def delivered(self, sink, subject):
        """The message with this subject, once the sink has it."""
        def find():
            for message in sink.received():
                if b"Subject: " + subject.encode() + b"\r\n" in message.data:
                    return message
            return None
        postfix.wait_until(lambda: find() is not None, 15,
                           "%r to arrive\n%s" % (subject, self.postfix.log()))
        return find()

    def test_delivers_mail_sent_with_swaks_over_lmtp(self):
        subprocess.run(["swaks", "--silent", "2", "--server", "127.0.0.1",
                        "--port", str(self.postfix.port), "--from", "jane@example.net",
                        "--to", "alice@" + DOMAIN, "--header", "Subject: by swaks",
                        "--body", "Sent with swaks."], check=True, timeout=60)
        message = self.delivered(self.lmtp, "by swaks")
        self.assertEqual(message.recipients, ["alice@" + DOMAIN])
        self.assertEqual(message.sender, "jane@example.net")
        self.assertIn(b"Sent with swaks.", message.data)

    def test_delivers_one_message_for_two_recipients_sent_with_smtplib(self):
        with smtplib.SMTP("127.0.0.1", self.postfix.port, timeout=30) as client:
            refused = client.sendmail(
                "jane@example.net", ["alice@" + DOMAIN, "bob@" + DOMAIN],
                "From: jane@example.net\r\nSubject: by smtplib\r\n\r\n.a line with a dot\r\n")
        self.assertEqual(refused, {})
        message = self.delivered(self.lmtp, "by smtplib")
        self.assertEqual(sorted(message.recipients), ["alice@" + DOMAIN, "bob@" + DOMAIN])
        self.assertIn(b"\r\n.a line with a dot\r\n", message.data)

    def test_refuses_an_unknown_address_of_the_domain_at_rcpt(self):
        with smtplib.SMTP("127.0.0.1", self.postfix.port, timeout=30) as client:
            client.ehlo()
            client.mail("jane@example.net")
            code, text = client.rcpt("ghost@" + DOMAIN)
            client.rset()
        self.assertEqual(code, 550, text)
        self.assertTrue(text.startswith(b"5.1.1 <ghost@postrix.test>"), text)

    def test_relays_other_domains_to_the_relayhost(self):
        with smtplib.SMTP("127.0.0.1", self.postfix.port, timeout=30) as client:
            client.sendmail("alice@" + DOMAIN, ["someone@elsewhere.example"],
                            "From: alice@postrix.test\r\nSubject: outward\r\n\r\nHello.\r\n")
        message = self.delivered(self.relay, "outward")
        self.assertEqual(message.recipients, ["someone@elsewhere.example"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
