"""Submits one message with Python's smtplib, for the Tcl tests of postrix-submitd.

    /usr/bin/python3 submit_client.py MODE PORT USER PASSWORD SENDER RCPTS FROM SUBJECT TEXT
        [--bcc ADDR] [--append IMAPPORT] [--size N]

MODE is plain (no TLS), starttls or tls (implicit); USER empty signs in not
at all; RCPTS is comma-separated. --bcc adds a Bcc field and the address to the envelope (the
field is sent as it is: smtplib's send_message would take it out itself); --append then stores the
same message in Sent over IMAP at IMAPPORT, signed in as USER; --size pads
the text to about N bytes. MAIL declares the message's SIZE. Prints one
line: "ok TRACE" with the server's trace id (and "appended UID" after
it), or the refusal: "CODE TEXT" of the first reply that refused, or
"noauth" when the server offers no AUTH.
"""
import imaplib
import smtplib
import ssl
import sys
from email.message import EmailMessage
from email.utils import make_msgid

mode, port, user, password, sender, rcpts, author, subject, text = sys.argv[1:10]
options = dict(zip(sys.argv[10::2], sys.argv[11::2]))
context = ssl._create_unverified_context()

m = EmailMessage()
m["From"] = author
m["To"] = rcpts
if "--bcc" in options:
    m["Bcc"] = options["--bcc"]
m["Subject"] = subject
m["Message-ID"] = make_msgid(domain="example.org")
if "--size" in options:
    text = text + "\n" + ("x" * 70 + "\n") * (int(options["--size"]) // 71)
m.set_content(text)
data = m.as_bytes(policy=m.policy.clone(linesep="\r\n"))


def refused(code, reply):
    print("%d %s" % (code, reply.decode()))
    sys.exit(0)


try:
    if mode == "tls":
        client = smtplib.SMTP_SSL("127.0.0.1", int(port), context=context)
    else:
        client = smtplib.SMTP("127.0.0.1", int(port))
    if mode == "starttls":
        client.starttls(context=context)
    if user:
        client.login(user, password)
    client.ehlo_or_helo_if_needed()
    code, reply = client.mail(sender, ["SIZE=%d" % len(data)])
    if code != 250:
        refused(code, reply)
    for rcpt in rcpts.split(",") + ([options["--bcc"]] if "--bcc" in options else []):
        code, reply = client.rcpt(rcpt)
        if code != 250:
            refused(code, reply)
    code, reply = client.data(data)
    if code != 250:
        refused(code, reply)
    # "2.0.0 Message accepted as TRACE"
    result = "ok " + reply.decode().split()[-1]
    client.quit()
except smtplib.SMTPNotSupportedError:
    print("noauth")
    sys.exit(0)
except smtplib.SMTPResponseException as e:
    refused(e.smtp_code, e.smtp_error)

if "--append" in options:
    imap = imaplib.IMAP4("127.0.0.1", int(options["--append"]))
    imap.login(user, password)
    status, answer = imap.append("Sent", "(\\Seen)", None, data)
    uid = answer[0].decode().split()[2].rstrip("]") if status == "OK" else status
    result += " appended " + uid
    imap.logout()
print(result)
