"""Many IMAP clients in IDLE on one mailbox, for bench/workloads/idle.tcl.

    python3 idle_clients.py PORT USER PASSWORD N [tls]

Opens N connections to 127.0.0.1:PORT (implicit TLS with "tls"), each
signing in as USER, selecting INBOX and entering IDLE; each connection
comes from its own address of 127.0.0.0/8 in turn (127.0.1.1, 127.0.1.2,
...), so that no per-address limit is met. Then speaks one line a step on
standard output and waits for one on standard input:

    ready             all N are in IDLE            <- "delivered T" (epoch s)
    told K LAST       K of them saw the new message's EXISTS within 1 s
                      of T, LAST seconds after T for the last one told
                      (within 10 s; -1 when none was)

and ends, leaving the connections to the server to close.
"""
import asyncio
import ssl
import sys
import time

port = int(sys.argv[1])
user, password = sys.argv[2], sys.argv[3]
count = int(sys.argv[4])
tls = len(sys.argv) > 5 and sys.argv[5] == "tls"
WAIT = 10.0


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def source(i):
    return "127.%d.%d.%d" % (1 + i // 65000, (i % 65000) // 250, 1 + (i % 65000) % 250)


class Client:
    def __init__(self, i):
        self.i = i
        self.exists = None
        self.told = None

    async def until(self, tag):
        """Reads lines until the one tagged tag; notes EXISTS counts."""
        while True:
            line = await self.reader.readline()
            if not line:
                raise ConnectionError("client %d: the server closed" % self.i)
            words = line.split()
            if len(words) >= 3 and words[0] == b"*" and words[2].upper() == b"EXISTS":
                self.exists = int(words[1])
            if words and words[0] == tag:
                if len(words) < 2 or words[1].upper() != b"OK":
                    raise RuntimeError("client %d: %r" % (self.i, line))
                return

    async def start(self):
        context = None
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        self.reader, self.writer = await asyncio.open_connection(
            "127.0.0.1", port, ssl=context, local_addr=(source(self.i), 0), limit=1 << 20)
        await self.reader.readline()
        self.writer.write(b"a LOGIN %s %s\r\n" % (quoted(user).encode(), quoted(password).encode()))
        await self.until(b"a")
        self.writer.write(b"b SELECT INBOX\r\n")
        await self.until(b"b")
        self.writer.write(b"c IDLE\r\n")
        line = await self.reader.readline()
        if not line.startswith(b"+"):
            raise RuntimeError("client %d: IDLE answered %r" % (self.i, line))

    async def wait(self, before):
        while True:
            line = await self.reader.readline()
            if not line:
                return
            words = line.split()
            if len(words) >= 3 and words[2].upper() == b"EXISTS" and int(words[1]) > before:
                self.told = time.time()
                return


async def main():
    clients = [Client(i) for i in range(count)]
    gate = asyncio.Semaphore(50)

    async def start(client):
        async with gate:
            await client.start()

    await asyncio.gather(*(start(c) for c in clients))
    print("ready", flush=True)
    waits = [asyncio.ensure_future(c.wait(c.exists or 0)) for c in clients]
    line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    delivered = float(line.split()[1])
    await asyncio.wait(waits, timeout=max(0.1, delivered + WAIT - time.time()))
    times = [max(0.0, c.told - delivered) for c in clients if c.told is not None]
    within = sum(1 for t in times if t <= 1.0)
    print("told %d %.3f" % (within, max(times) if times else -1), flush=True)
    for c in clients:
        c.writer.transport.abort()


asyncio.run(main())
