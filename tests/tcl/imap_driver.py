"""Drives Python's imaplib for the Tcl tests of postrix-imapd.

    /usr/bin/python3 imap_driver.py PORT

Reads one request a line on standard input and answers one line on standard
output, a Tcl list:

    open NAME [tls]        a new client NAME on 127.0.0.1:PORT (implicit TLS)
    call NAME EXPR         evaluates EXPR with M bound to client NAME (an
                           imaplib.IMAP4): M.login("alice", "pw"), M.select()
    raw NAME LINE          sends LINE (with CRLF) and answers the lines the
                           server sends until the one tagged by LINE's tag
    send NAME LINE         sends LINE with CRLF, answers nothing but ok

In LINE the four characters \\r\\n stand for a line break, so one request
can pipeline commands or carry a literal.
    readline NAME          the next line the server sends
    close NAME             drops the socket

Answers are {ok RESULT} or {error "ExceptionName: text"}; bytes are written
as text (latin-1), tuples as lists.
"""
import imaplib
import socket
import ssl
import sys

port = int(sys.argv[1])
clients = {}


def plain(value):
    if isinstance(value, bytes):
        return value.decode("latin-1")
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def tcl(value):
    """value as a Tcl list element."""
    if isinstance(value, (list, tuple)):
        return "{" + " ".join(tcl(v) for v in value) + "}"
    if value is None:
        return "{}"
    text = str(value)
    out = []
    for c in text:
        if c in '\\"[]${};':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append("\\x%02x" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def handle(line):
    verb, _, rest = line.partition(" ")
    if verb == "open":
        name, _, kind = rest.partition(" ")
        if kind == "tls":
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            client = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=context)
        else:
            client = imaplib.IMAP4("127.0.0.1", port)
        client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        clients[name] = client
        return plain(client.welcome)
    name, _, rest = rest.partition(" ")
    client = clients[name]
    if verb == "call":
        return plain(eval(rest, {"M": client, "imaplib": imaplib, "ssl": ssl}))
    rest = rest.replace("\\r\\n", "\r\n")
    if verb == "raw":
        tag = rest.split(" ", 1)[0].encode()
        client.send(rest.encode("utf-8") + b"\r\n")
        lines = []
        while True:
            got = client.readline()
            if not got:
                lines.append("<closed>")
                break
            lines.append(got.decode("latin-1").rstrip("\r\n"))
            if got.startswith(tag + b" "):
                break
        return lines
    if verb == "send":
        client.send(rest.encode("utf-8") + b"\r\n")
        return "sent"
    if verb == "readline":
        got = client.readline()
        return got.decode("latin-1").rstrip("\r\n") if got else "<closed>"
    if verb == "close":
        client.shutdown()
        del clients[name]
        return "closed"
    raise ValueError("unknown request " + verb)


for request in sys.stdin:
    request = request.rstrip("\n")
    try:
        answer = ["ok", handle(request)]
    except Exception as e:  # answered to the test, which says what it expected
        answer = ["error", type(e).__name__ + ": " + str(e)]
    sys.stdout.write(" ".join(tcl(a) for a in answer) + "\n")
    sys.stdout.flush()
