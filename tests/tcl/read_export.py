"""Reads what postrix-po export wrote, as an independent reader would:
Python's mailbox and email (policy.default). Prints one line per message,
as a Tcl list of key-value pairs:
  folder F read 0|1 from {NAME ADDR} to {{NAME ADDR}...} subject S
  id MESSAGE-ID date EPOCH inreplyto ID text T attachments {{NAME SHA256 SIZE}...}

  read_export.py mbox|maildir|eml PATH
"""
import email
import email.policy
import email.utils
import hashlib
import mailbox
import os
import sys


def address_of(a):
    """local@domain of an address header's Address (as the mail has it)."""
    return "%s@%s" % (a.username, a.domain) if a.domain else a.username


def tcl(value):
    """value as one Tcl list element, on one line: special characters
    backslash-escaped (a line end as \\n), so each message stays a line."""
    if isinstance(value, (list, tuple)):
        return tcl(" ".join(tcl(v) for v in value))
    text = str(value)
    if text == "":
        return "{}"
    escapes = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return "".join(escapes.get(c, "\\" + c if c in ' {}[]$";\\' else c) for c in text)


def describe(folder, message, read):
    msg = email.message_from_bytes(message, policy=email.policy.default)
    sender = msg["From"].addresses[0] if msg["From"] else None
    to = [(a.display_name, address_of(a)) for a in msg["To"].addresses] if msg["To"] else []
    body = msg.get_body(preferencelist=("plain",))
    text = body.get_content() if body is not None else ""
    attachments = []
    for part in msg.iter_attachments():
        data = part.get_payload(decode=True) or b""
        attachments.append((part.get_filename(), hashlib.sha256(data).hexdigest(), len(data)))
    date = msg["Date"]
    fields = [
        "folder", folder, "read", int(read),
        "from", (sender.display_name, address_of(sender)) if sender else ("", ""),
        "to", to, "subject", msg["Subject"] or "",
        "id", msg["Message-ID"] or "",
        "date", int(date.datetime.timestamp()) if date else 0,
        "inreplyto", msg["In-Reply-To"] or "",
        "text", text, "attachments", attachments,
    ]
    defects = [d for part in msg.walk() for d in part.defects]
    if defects:
        fields += ["defects", [type(d).__name__ for d in defects]]
    print(" ".join(tcl(f) for f in fields))


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "mbox":
        files = [path] if os.path.isfile(path) else sorted(
            os.path.join(root, f) for root, _, names in os.walk(path) for f in names)
        for file in files:
            folder = os.path.relpath(file, path) if file != path else os.path.basename(path)
            for message in mailbox.mbox(file):
                describe(folder, message.as_bytes(), "R" in message.get_flags())
    elif kind == "maildir":
        box = mailbox.Maildir(path, factory=None, create=False)
        folders = [("INBOX", box)] + [(name, box.get_folder(name)) for name in sorted(box.list_folders())]
        for name, folder in folders:
            for key in folder.keys():
                message = folder[key]
                describe(name, message.as_bytes(), "S" in message.get_flags())
    else:
        for root, _, names in sorted(os.walk(path)):
            for name in sorted(names):
                with open(os.path.join(root, name), "rb") as f:
                    describe(os.path.relpath(root, path), f.read(), False)


main()
