"""The IMAP client of the imap workload: Python's imaplib, the same code
against Postrix and against Dovecot, timing each operation itself so that
only the dialogue is measured.

    python3 imap_client.py

Reads one request a line on standard input, answers one line on standard
output: "ok SECONDS COUNT" (COUNT: responses or hits, for a check that both
servers answered alike) or "error TEXT". SIDE names a server given by
"server".

    server SIDE PORT USER PASSWORD   remembers a server, signs in, selects INBOX
    fetch SIDE SET ITEMS             UID FETCH SET ITEMS on the selected INBOX
    search SIDE CRITERIA             UID SEARCH CRITERIA
    store SIDE FLAG                  STORE 1:* +FLAGS (FLAG), then (untimed) -FLAGS
    append SIDE FOLDER FILE...       one APPEND per file into FOLDER (made first)
    signin SIDE N                    N times: connect, LOGIN, SELECT INBOX, LOGOUT
    hold SIDE N                      N more connections, signed in, INBOX selected
    release SIDE                     logs out the held connections
"""
import imaplib
import socket
import sys
import time


class Side:
    def __init__(self, port, user, password):
        self.port = port
        self.user = user
        self.password = password
        self.held = []
        self.main = self.connect()

    def connect(self):
        client = imaplib.IMAP4("127.0.0.1", self.port)
        # Commands go out in one write; no delayed ACK between small writes.
        client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        check(client.login(self.user, self.password))
        check(client.select("INBOX"))
        return client


def check(answer):
    status, data = answer
    if status != "OK":
        raise RuntimeError(f"{status} {data!r}")
    return data


sides = {}


def request(words):
    op, name, rest = words[0], words[1], words[2:]
    if op == "server":
        sides[name] = Side(int(rest[0]), rest[1], rest[2])
        return 0.0, 0
    side = sides[name]
    m = side.main
    if op == "fetch":
        start = time.perf_counter()
        data = check(m.uid("FETCH", rest[0], " ".join(rest[1:])))
        took = time.perf_counter() - start
        # A response with a literal comes as (prefix, bytes) and then b")";
        # one without, as its line.
        count = sum(1 for item in data if isinstance(item, tuple) or (
            isinstance(item, bytes) and not item.startswith(b")")))
        return took, count
    if op == "search":
        start = time.perf_counter()
        data = check(m.uid("SEARCH", None, *rest))
        return time.perf_counter() - start, len(data[0].split())
    if op == "store":
        flag = "(" + rest[0] + ")"
        start = time.perf_counter()
        data = check(m.store("1:*", "+FLAGS", flag))
        took = time.perf_counter() - start
        check(m.store("1:*", "-FLAGS.SILENT", flag))
        return took, len(data)
    if op == "append":
        folder, files = rest[0], rest[1:]
        status, _ = m.create(folder)  # NO when it is there already
        texts = []
        for path in files:
            with open(path, "rb") as f:
                texts.append(f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
        start = time.perf_counter()
        for text in texts:
            check(m.append(folder, None, None, text))
        return time.perf_counter() - start, len(texts)
    if op == "signin":
        n = int(rest[0])
        start = time.perf_counter()
        for _ in range(n):
            client = side.connect()
            client.logout()
        return time.perf_counter() - start, n
    if op == "hold":
        n = int(rest[0])
        start = time.perf_counter()
        for _ in range(n):
            side.held.append(side.connect())
        return time.perf_counter() - start, len(side.held)
    if op == "release":
        for client in side.held:
            client.logout()
        side.held = []
        return 0.0, 0
    raise RuntimeError("unknown request " + op)


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    try:
        took, count = request(words)
        print(f"ok {took:.6f} {count}", flush=True)
    except Exception as e:  # one failed request is reported, the rest go on
        text = f"{type(e).__name__}: {e}".replace("\n", " ")
        print(f"error {text}", flush=True)
