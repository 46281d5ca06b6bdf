"""Writes mail files for the import tests, as other mail software writes
them, with Python's email and mailbox modules, and prints what each message
holds as one Tcl list per line.

  make_mailboxes.py python OUT     messages built by email, in OUT/python.mbox
                                   and OUT/python.maildir (folders Work and
                                   Work.2024); per message:
      format F folder F read 0|1 sender S subject S text T
      attachments {{NAME SHA256 SIZE}...} sha SHA256-OF-THE-BYTES-TO-STORE
  make_mailboxes.py fixtures OUT   the messages of Python's own mailbox tests
                                   (test.test_mailbox), in OUT/fixtures.mbox and
                                   OUT/fixtures.maildir; per message:
      format F origin NAME sha SHA256-OF-THE-BYTES-TO-STORE

The bytes to store are what an mbox reader keeps of a message: its bytes
in the file without the From_ line, the separating empty line, the fields
mbox writers add to the top header block (Status, X-Status, X-Keywords,
X-UID, Content-Length) and one ">" of each ">...>From " line; a Maildir
file's bytes exactly.
"""
import email.generator
import email.policy
import hashlib
import io
import mailbox
import os
import re
import sys
from email.message import EmailMessage

ADDED = {b"status", b"x-status", b"x-keywords", b"x-uid", b"content-length"}


def tcl(value):
    """value as one Tcl list element on one line."""
    if isinstance(value, (list, tuple)):
        return tcl(" ".join(tcl(v) for v in value))
    text = str(value)
    if text == "":
        return "{}"
    escapes = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return "".join(escapes.get(c, "\\" + c if c in ' {}[]$";\\' else c) for c in text)


def stored_from_mbox(raw):
    """What an mbox reader keeps of raw, a message's bytes in the file."""
    out = []
    header = True
    dropping = False
    for line in raw.splitlines(keepends=True):
        if header:
            if line in (b"\n", b"\r\n"):
                header = False
            elif line[:1] in (b" ", b"\t"):
                if dropping:
                    continue
            else:
                name = line.split(b":", 1)[0].rstrip(b" \t").lower() if b":" in line else None
                dropping = name in ADDED
                if dropping:
                    continue
        out.append(re.sub(rb"^>(>*From )", rb"\1", line))
    return b"".join(out)


def mbox_messages(path):
    """The raw bytes of each message of the mbox at path, as Python's own
    reader splits them."""
    box = mailbox.mbox(path, create=False)
    for key in box.keys():
        raw = box.get_bytes(key, from_=False)
        yield key, raw


def sha(data):
    return hashlib.sha256(data).hexdigest()


def python_messages():
    """(message, read, folder, attachments) built by email: plain, UTF-8
    header and text, quoted-printable, multipart/alternative, attachments
    with non-ASCII names, a body with lines that read as From_ lines."""
    built = []

    def new(sender, subject):
        m = EmailMessage(policy=email.policy.default)
        m["From"] = sender
        m["To"] = "Reader <reader@example.org>"
        m["Subject"] = subject
        m["Date"] = "Wed, 06 Mar 2024 10:00:00 +0100"
        m["Message-ID"] = "<%d.python@example.net>" % (len(built) + 1)
        return m

    m = new("Alice Example <alice@example.net>", "Plain text")
    m.set_content("Hello,\nthis is plain text.\n")
    built.append((m, True, "", []))

    m = new("Jürgen Groß <juergen@example.net>", "Grüße aus Köln – 東京")
    # (A line ">From " of its own would not come back: Python writes mboxo,
    # which leaves it as it is, so no reader can tell it from a quoted one.)
    m.set_content("Liebe Grüße,\nJürgen\n\nFrom here on a line reads as a From_ line.\n")
    built.append((m, False, "", []))

    m = new("bob@example.net", "Alternatives and a file")
    m.set_content("The plain form.\n")
    m.add_alternative("<p>The <b>HTML</b> form.</p>", subtype="html")
    data = bytes(range(256)) * 300
    name = "Übersicht März – endgültig.bin"
    m.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    built.append((m, True, "Work", [(name, sha(data), len(data))]))

    m = new("Carol <carol@example.net>", "Two attachments")
    m.set_content("Two files.\n")
    first = b"%PDF-1.4\n" + b"\x00\xff" * 5000
    second = "ünïcödé text file\n".encode() * 100
    m.add_attachment(first, maintype="application", subtype="pdf", filename="report.pdf")
    m.add_attachment(second, maintype="text", subtype="plain", filename="notes.txt")
    built.append((m, False, "Work/2024",
                  [("report.pdf", sha(first), len(first)), ("notes.txt", sha(second), len(second))]))
    return built


def flatten(message):
    """The bytes mailbox writes for message (LF line ends)."""
    buffer = io.BytesIO()
    email.generator.BytesGenerator(buffer, False, 0).flatten(message)
    data = buffer.getvalue()
    return data if data.endswith(b"\n") else data + b"\n"


def write_python(out):
    mbox = mailbox.mbox(os.path.join(out, "python.mbox"))
    maildir = mailbox.Maildir(os.path.join(out, "python.maildir"))
    folders = {"": maildir}
    lines = []
    for message, read, folder, files in python_messages():
        original = flatten(message)  # fixes its boundaries before it is copied
        entry = mailbox.mboxMessage(message)
        entry.set_from("sender@example.net", True)
        entry.set_flags("RO" if read else "O")
        mbox.add(entry)
        name = folder.replace("/", ".")
        if folder not in folders:
            folders[folder] = maildir.add_folder(name)
        mdentry = mailbox.MaildirMessage(message)
        mdentry.set_subdir("cur" if read else "new")
        if read:
            mdentry.set_flags("S")
        key = folders[folder].add(mdentry)
        stored_maildir = folders[folder].get_bytes(key)
        body = message.get_body(preferencelist=("plain",))
        plain = body.get_content()
        # The commands show every leaf part but the text as an attachment:
        # an HTML alternative too, named for its place in the message.
        attachments = []
        for index, part in enumerate(message.walk()):
            if part.is_multipart() or part is body:
                continue
            data = part.get_payload(decode=True) or b""
            name = part.get_filename() or "part-%d.html" % (index + 1)
            attachments.append((name, sha(data), len(data)))
        assert all(f in attachments for f in files), (files, attachments)
        common = ["read", int(read), "sender", message["From"], "subject", message["Subject"],
                  "text", plain, "attachments", attachments]
        lines.append(["format", "maildir", "folder", folder] + common + ["sha", sha(stored_maildir)])
        lines.append(["format", "mbox", "folder", ""] + common + ["sha", sha(original)])
    mbox.flush()
    mbox.close()
    # What an mbox reader keeps is what Python wrote before it added its own
    # fields and quoted the From_ lines.
    for (key, raw), line in zip(mbox_messages(os.path.join(out, "python.mbox")),
                                [l for l in lines if l[1] == "mbox"]):
        if sha(stored_from_mbox(raw)) != line[-1]:
            sys.exit("the mbox reader's rule does not give back message %s" % key)
    for line in lines:
        print(" ".join(tcl(v) for v in line))


def write_fixtures(out):
    sys.path.insert(0, os.path.dirname(os.path.dirname(email.__file__)))
    from test import test_mailbox as t
    messages = [
        ("_sample_message", t._sample_message.encode("ascii")),
        ("DUMMY_MESSAGE", t.DUMMY_MESSAGE.encode("ascii")),
        ("a From_ line and a From field", b"From: foo\n\n0\n"),
    ]
    path = os.path.join(out, "fixtures.mbox")
    mbox = mailbox.mbox(path)
    for _, data in messages:
        mbox.add(data)
    # Python's own From_ line, before a message of its own
    mbox.add((t.FROM_ + t.DUMMY_MESSAGE).encode("ascii"))
    mbox.flush()
    mbox.close()
    lines = []
    for (key, raw), origin in zip(mbox_messages(path),
                                  [name for name, _ in messages] + ["FROM_ and DUMMY_MESSAGE"]):
        lines.append(["format", "mbox", "origin", origin, "sha", sha(stored_from_mbox(raw))])
    maildir = mailbox.Maildir(os.path.join(out, "fixtures.maildir"))
    for name, data in messages:
        key = maildir.add(data)
        lines.append(["format", "maildir", "origin", name, "sha", sha(maildir.get_bytes(key))])
    # MaildirTestCase's message with a From_ line in a Maildir file
    raw = (t.FROM_ + t.DUMMY_MESSAGE).encode("ascii")
    with open(os.path.join(out, "fixtures.maildir", "new", "1.1.myhostname.mydomain"), "wb") as f:
        f.write(raw)
    lines.append(["format", "maildir", "origin", "FROM_ and DUMMY_MESSAGE", "sha", sha(raw)])
    for line in lines:
        print(" ".join(tcl(v) for v in line))


def main():
    kind, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    if kind == "python":
        write_python(out)
    else:
        write_fixtures(out)


if __name__ == "__main__":
    main()
