"""The client side of the postrix-lmtpd crash suite: delivers message after
message over LMTP, each to a few of the post office's addresses, writing
each message's body in pieces with short pauses so that a kill of the
server lands in the middle of DATA as often as not. After each message it
prints one line per recipient:

    250 N ADDRESS      answered 250: the server says it is stored
    NNN N ADDRESS      any other reply

and flushes, so that what it prints is what the server answered before it
died. It ends when the server goes (or after COUNT messages).

    /usr/bin/python3 lmtpd_workload.py PORT FIRST COUNT
"""

import random
import socket
import sys
import time

RECIPIENTS = [
    ["alice@example.org", "bob@example.org"],
    ["bob@example.org", "team@example.org"],
    ["alice@example.org", "team@example.org"],
    ["team@example.org"],
]


class Gone(Exception):
    pass


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def line(self):
        while b"\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise Gone()
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode()

    def reply(self):
        while True:
            line = self.line()
            if line[3:4] != "-":
                return int(line[:3]), line

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            raise Gone()


def body(n):
    size = random.choice([200, 3000, 40000, 200000])
    line = ("message %d, a line of its body. " % n).encode() * 2 + b"\r\n"
    return (line * (size // len(line) + 1))[:size]


def main():
    port, first, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    random.seed(first)
    try:
        c = Client(port)
        c.reply()
        c.send(b"LHLO crash.test\r\n")
        c.reply()
        for n in range(first, first + count):
            rcpts = RECIPIENTS[n % len(RECIPIENTS)]
            c.send(b"MAIL FROM:<sender@outside.test>\r\n")
            c.reply()
            accepted = []
            for rcpt in rcpts:
                c.send(b"RCPT TO:<%s>\r\n" % rcpt.encode())
                code, _ = c.reply()
                if code == 250:
                    accepted.append(rcpt)
                else:
                    print("%d %d %s" % (code, n, rcpt), flush=True)
            if not accepted:
                c.send(b"RSET\r\n")
                c.reply()
                continue
            c.send(b"DATA\r\n")
            c.reply()
            data = (b"From: Sender <sender@outside.test>\r\nSubject: crash-%d\r\n\r\n" % n
                    + body(n))
            for at in range(0, len(data), 16384):
                c.send(data[at:at + 16384])
                time.sleep(0.002)
            c.send(b"\r\n.\r\n")
            for rcpt in accepted:
                code, _ = c.reply()
                print("%d %d %s" % (code, n, rcpt), flush=True)
    except (Gone, ConnectionError):
        pass


if __name__ == "__main__":
    main()
