"""Eight imaplib clients at once on one mailbox, for imapd_converge.test.

    /usr/bin/python3 imap_converge.py PORT USER PASSWORD ROUNDS SEED

Seven clients (a thread each) sign in, select INBOX and, for ROUNDS
rounds, each appends a message of its own (subject imap-CLIENT-ROUND),
then moves one of its own to the folder Work, flags or marks read or
unread any message, or deletes one of its own (\\Deleted, UID EXPUNGE of
it), with a NOOP now and then. A message is moved or deleted only by the
client that made it, so where each ends is known; flags race freely. The
eighth sits in IDLE on INBOX all along and keeps the mailbox as the
untagged responses tell it.

It prints "ready" once the eighth is in IDLE, before anyone writes, and
then "done" when the seven have finished, and waits for a line on standard input (the other
writers have stopped), after which the eighth, once the news stops,
ends IDLE and compares what it was told with a FETCH 1:*, and every
other client asks for news (NOOP) and
lists its INBOX as its session knows it (FETCH 1:*, UID order), and a
fresh selection of Work. Printed, one a line:

    error TEXT                a client's failure, or clients that disagree
    inbox SEEN SUBJECT        INBOX as every client sees it (SEEN 0 or 1)
    work SUBJECT              Work as every client sees it
    kept inbox|work SUBJECT   where a message of the clients should be
    end
"""
import imaplib
import random
import re
import sys
import threading
import time

port = int(sys.argv[1])
user, password = sys.argv[2], sys.argv[3]
rounds = int(sys.argv[4])
seed = int(sys.argv[5])
CLIENTS = 8

errors = []
kept = {}  # subject -> "inbox" or "work"
views = {}
lock = threading.Lock()
go = threading.Event()


def fail(text):
    with lock:
        errors.append(text)


def ok(typ, data, what):
    if typ != "OK":
        raise RuntimeError("%s: %s %r" % (what, typ, data))
    return data


def listing(M):
    """(uid, seen, subject) of each message M's session knows, in order."""
    typ, data = M.fetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    if typ != "OK":
        raise RuntimeError("FETCH 1:*: %r" % data)
    out = []
    for item in data:
        if not isinstance(item, tuple):
            continue
        head = item[0].decode()
        uid = int(re.search(r"UID (\d+)", head).group(1))
        seen = 1 if "\\Seen" in re.search(r"FLAGS \(([^)]*)\)", head).group(1) else 0
        subject = item[1].decode().split(":", 1)[1].strip()
        out.append((uid, seen, subject))
    if [u for u, _, _ in out] != sorted(u for u, _, _ in out):
        raise RuntimeError("sequence numbers out of UID order")
    return out


def client(n):
    rng = random.Random(seed * 100 + n)
    try:
        M = imaplib.IMAP4("127.0.0.1", port)
        ok(*M.login(user, password), "LOGIN")
        M.create("Work")
        ok(*M.select("INBOX"), "SELECT")
        mine = {}  # subject -> UID in INBOX
        for r in range(rounds):
            subject = "imap-%d-%d" % (n, r)
            message = ("From: c%d@example.org\r\nSubject: %s\r\n\r\nRound %d.\r\n"
                       % (n, subject, r)).encode()
            ok(*M.append("INBOX", None, None, message), "APPEND")
            code = M.response("APPENDUID")[1][0]
            mine[subject] = int(code.split()[1])
            with lock:
                kept[subject] = "inbox"
            what = rng.random()
            if what < 0.2 and mine:
                subject = rng.choice(sorted(mine))
                ok(*M.uid("MOVE", str(mine.pop(subject)), "Work"), "UID MOVE")
                with lock:
                    kept[subject] = "work"
            elif what < 0.35 and mine:
                subject = rng.choice(sorted(mine))
                uid = str(mine.pop(subject))
                ok(*M.uid("STORE", uid, "+FLAGS.SILENT", "(\\Deleted)"), "UID STORE")
                ok(*M.uid("EXPUNGE", uid), "UID EXPUNGE")
                with lock:
                    del kept[subject]
            elif what < 0.8:
                flag = rng.choice(["+FLAGS (\\Seen)", "-FLAGS (\\Seen)", "+FLAGS (\\Flagged)"])
                mode, flags = flag.split(" ")
                # Any message, maybe one another client just removed.
                M.uid("STORE", "%d:*" % rng.randint(1, 200), mode, flags)
            else:
                ok(*M.noop(), "NOOP")
        with lock:
            views[n] = M
    except Exception as e:  # noqa: BLE001
        fail("client %d: %s: %s" % (n, type(e).__name__, e))


class Watcher:
    """A client in IDLE all along, keeping INBOX as the server's untagged
    EXISTS, EXPUNGE and FETCH responses tell it: [uid, seen] a message,
    None where it was not told."""

    def __init__(self):
        self.M = imaplib.IMAP4("127.0.0.1", port)
        ok(*self.M.login(user, password), "LOGIN")
        ok(*self.M.select("INBOX"), "SELECT")
        self.view = [[uid, seen] for uid, seen, _ in listing(self.M)]
        self.heard = time.time()
        self.M.send(b"w1 IDLE\r\n")
        if not self.M.readline().startswith(b"+"):
            raise RuntimeError("IDLE refused")
        self.thread = threading.Thread(target=self.listen)
        self.thread.start()

    def listen(self):
        try:
            while True:
                line = self.M.readline().decode()
                self.heard = time.time()
                if not line or line.startswith("w1 "):
                    return
                words = line.split()
                if len(words) < 3 or words[0] != "*":
                    continue
                if words[2] == "EXISTS":
                    self.view += [[None, None] for _ in range(int(words[1]) - len(self.view))]
                elif words[2] == "EXPUNGE":
                    del self.view[int(words[1]) - 1]
                elif words[2] == "FETCH":
                    uid = re.search(r"UID (\d+)", line)
                    flags = re.search(r"FLAGS \(([^)]*)\)", line)
                    entry = self.view[int(words[1]) - 1]
                    if uid:
                        if entry[0] not in (None, int(uid.group(1))):
                            raise RuntimeError("FETCH of message %s names UID %s, not %s"
                                               % (words[1], uid.group(1), entry[0]))
                        entry[0] = int(uid.group(1))
                    if flags:
                        entry[1] = 1 if "\\Seen" in flags.group(1) else 0
        except Exception as e:  # noqa: BLE001
            fail("the client in IDLE: %s: %s" % (type(e).__name__, e))

    def check(self):
        """Once the news has stopped: ends IDLE and compares."""
        deadline = time.time() + 30
        while time.time() - self.heard < 1.5 and time.time() < deadline:
            time.sleep(0.1)
        self.M.send(b"DONE\r\n")
        self.thread.join(10)
        final = listing(self.M)
        if len(final) != len(self.view):
            fail("the client in IDLE was told of %d messages, not %d"
                 % (len(self.view), len(final)))
            return
        for number, ((uid, seen), (real_uid, real_seen, _)) in enumerate(zip(self.view, final)):
            if uid is not None and uid != real_uid or seen is not None and seen != real_seen:
                fail("the client in IDLE has message %d as UID %s seen %s, not %s %s"
                     % (number + 1, uid, seen, real_uid, real_seen))
                return


threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS - 1)]
watcher = Watcher()
print("ready", flush=True)
for t in threads:
    t.start()
for t in threads:
    t.join()
print("done", flush=True)
sys.stdin.readline()
try:
    watcher.check()
except Exception as e:  # noqa: BLE001
    fail("the client in IDLE at the end: %s: %s" % (type(e).__name__, e))

inboxes, works = {}, {}
for n, M in sorted(views.items()):
    try:
        ok(*M.noop(), "NOOP")
        inboxes[n] = [(seen, subject) for _, seen, subject in listing(M)]
        ok(*M.select("Work"), "SELECT Work")
        works[n] = sorted(subject for _, _, subject in listing(M))
        M.logout()
    except Exception as e:  # noqa: BLE001
        fail("client %d at the end: %s: %s" % (n, type(e).__name__, e))
for name, seen in (("INBOX", inboxes), ("Work", works)):
    first = next(iter(seen.values()), None)
    for n, view in seen.items():
        if view != first:
            fail("client %d sees %s otherwise than client %d" % (n, name, min(seen)))
for text in errors:
    print("error " + text.replace("\n", " "))
for seen, subject in next(iter(inboxes.values()), []):
    print("inbox %d %s" % (seen, subject))
for subject in next(iter(works.values()), []):
    print("work " + subject)
for subject, where in sorted(kept.items()):
    print("kept %s %s" % (where, subject))
print("end", flush=True)
