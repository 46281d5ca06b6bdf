"""Reads what the export writers wrote with Python's email and mailbox.

Usage: check_export.py DIR. DIR holds export.mbox, a Maildir++ tree at
maildir/, .eml files in eml/, and att-*.bin, the attachment contents to find.
Prints, for every message (mbox in order, Maildir and EML by Message-ID),
what a mail client would show: sender, recipients, subject, ids, date,
text and each attachment's name, type and which att-*.bin its bytes equal.
"""
import email
import email.policy
import mailbox
import pathlib
import sys

folder = pathlib.Path(sys.argv[1])
attachments = {p.name: p.read_bytes() for p in sorted(folder.glob("att-*.bin"))}


def address_of(a):
    """local@domain of an address header's Address (as the mail has it)."""
    return "%s@%s" % (a.username, a.domain) if a.domain else a.username


def addresses(header):
    return ", ".join("%s|%s" % (a.display_name, address_of(a)) for a in header.addresses)


def describe(raw):
    m = email.message_from_bytes(raw, policy=email.policy.default)
    lines = [
        "sender: " + addresses(m["From"]),
        "to: " + (addresses(m["To"]) if m["To"] is not None else "-"),
        "subject: " + str(m["Subject"]),
        "message-id: " + str(m["Message-ID"]),
        "date: " + m["Date"].datetime.isoformat(),
        "in-reply-to: " + str(m["In-Reply-To"]),
    ]
    body = m.get_body(preferencelist=("plain",))
    text = body.get_content() if body is not None else ""
    lines.append("text: " + repr(text.replace("\r\n", "\n")))
    for part in m.iter_attachments():
        content = part.get_content()
        if isinstance(content, str):
            content = part.get_payload(decode=True)
        same = [name for name, data in attachments.items() if data == content]
        lines.append("attachment: %s|%s|%s" % (part.get_filename(), part.get_content_type(),
                                               same[0] if same else "%d other bytes" % len(content)))
    if m.defects:
        lines.append("defects: %r" % m.defects)
    return lines


def by_id(box):
    keyed = []
    for key in box.iterkeys():
        raw = box.get_bytes(key)
        keyed.append((str(email.message_from_bytes(raw, policy=email.policy.default)["Message-ID"]),
                      key, raw))
    return sorted(keyed)


box = mailbox.mbox(str(folder / "export.mbox"), create=False)
for index, key in enumerate(box.iterkeys()):
    message = box.get_message(key)
    print("== mbox %d" % index)
    print("from-line: " + message.get_from())
    print("flags: " + message.get_flags())
    print("\n".join(describe(box.get_bytes(key))))

root = mailbox.Maildir(str(folder / "maildir"), create=False)
for name, box in [("INBOX", root)] + [(f, root.get_folder(f)) for f in sorted(root.list_folders())]:
    for message_id, key, raw in by_id(box):
        message = box.get_message(key)
        print("== maildir %s %s" % (name, message_id))
        print("subdir: %s flags: %s" % (message.get_subdir(), message.get_flags()))
        print("\n".join(describe(raw)))

for path in sorted((folder / "eml").glob("*.eml")):
    print("== eml " + path.name)
    print("\n".join(describe(path.read_bytes())))
