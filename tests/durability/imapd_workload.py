"""The IMAP side of the postrix-imapd crash suite: works one mailbox
through imaplib and prints a line for each change the server acknowledged.

    /usr/bin/python3 imapd_workload.py PORT USER PASSWORD FIRST

For message n = FIRST, FIRST+1, ...: APPEND "crash-n" to INBOX, then, by n,
MOVE it to Kept (n % 3 == 0), STORE \\Flagged on it (n % 4 == 0), or
\\Deleted and EXPUNGE it (n % 5 == 0). Each acknowledged step prints
"append n", "move n", "store n" or "expunge n" and flushes, so the parent
knows what the server answered OK before it was killed.
"""
import imaplib
import re
import socket
import sys

port, user, password, first = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])


def ack(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def message(n):
    body = ("line %d\r\n" % n) * (1 + n % 7)
    return ("From: crash@example.org\r\nTo: %s\r\nSubject: crash-%d\r\n"
            "Message-ID: <crash-%d@example.org>\r\n\r\n%s" % (user, n, n, body)).encode()


M = imaplib.IMAP4("127.0.0.1", port)
M.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
M.login(user, password)
M.select("INBOX")
n = first
while True:
    typ, data = M.append("INBOX", None, None, message(n))
    if typ != "OK":
        sys.exit("append %d: %s" % (n, data))
    uid = re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1).decode()
    ack("append %d" % n)
    if n % 3 == 0:
        typ, data = M.uid("MOVE", uid, "Kept")
        if typ == "OK":
            ack("move %d" % n)
        else:
            ack("refused move %d: %s" % (n, data))
    elif n % 4 == 0:
        typ, data = M.uid("STORE", uid, "+FLAGS", "(\\Flagged)")
        if typ == "OK":
            ack("store %d" % n)
    elif n % 5 == 0:
        M.uid("STORE", uid, "+FLAGS", "(\\Deleted)")
        typ, data = M.uid("EXPUNGE", uid)
        if typ == "OK":
            ack("expunge %d" % n)
    n += 1
