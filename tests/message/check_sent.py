"""Reads sent messages with Python's email package and compares them with
what the post office shows of them.

Usage: check_sent.py DIR. DIR holds N.eml (a message as rendered) and
N.json (what the commands show of it: sender name and address, recipients
as "name|address" or "group:" lines, subject, Message-ID, the send time in
seconds, In-Reply-To, References, text, and each attachment's name with
the file in DIR that holds its bytes). Prints one line per difference and
"checked N" at the end; exits 1 when anything differs.
"""
import email
import email.policy
import json
import pathlib
import sys

folder = pathlib.Path(sys.argv[1])
problems = []
checked = 0


def address_of(a):
    """local@domain of an address header's Address (as the mail has it)."""
    return "%s@%s" % (a.username, a.domain) if a.domain else a.username


def differ(name, what, got, expected):
    if got != expected:
        problems.append("%s: %s is %r, expected %r" % (name, what, got, expected))


def recipients(header):
    if header is None:
        return []
    shown = []
    for group in header.groups:
        if group.display_name is not None and not group.addresses:
            shown.append(group.display_name + ":")
        for a in group.addresses:
            shown.append("%s|%s" % (a.display_name, address_of(a)))
    return shown


for expected_file in sorted(folder.glob("*.json")):
    expected = json.loads(expected_file.read_text(encoding="utf-8"))
    name = expected_file.stem
    raw = (folder / (name + ".eml")).read_bytes()
    m = email.message_from_bytes(raw, policy=email.policy.default)
    for defect in m.defects:
        problems.append("%s: defect %r" % (name, defect))
    sender = m["From"].addresses[0]
    differ(name, "sender name", sender.display_name, expected["from_name"])
    differ(name, "sender address", address_of(sender), expected["from_address"])
    differ(name, "recipients", recipients(m["To"]), expected["to"])
    differ(name, "subject", str(m["Subject"]), expected["subject"])
    differ(name, "Message-ID", str(m["Message-ID"]), expected["message_id"])
    differ(name, "date", int(m["Date"].datetime.timestamp()), expected["date"])
    differ(name, "In-Reply-To", str(m["In-Reply-To"] or ""), expected["in_reply_to"])
    differ(name, "References", " ".join(str(m["References"] or "").split()), expected["references"])
    body = m.get_body(preferencelist=("plain",))
    text = body.get_content().replace("\r\n", "\n") if body is not None else ""
    differ(name, "text", text, expected["text"])
    attachments = list(m.iter_attachments())
    differ(name, "attachment count", len(attachments), len(expected["attachments"]))
    for part, (file_name, content_file) in zip(attachments, expected["attachments"]):
        differ(name, "attachment name", part.get_filename(), file_name)
        differ(name, "bytes of " + file_name, part.get_payload(decode=True),
               (folder / content_file).read_bytes())
    checked += 1

for line in problems:
    print(line)
print("checked %d" % checked)
sys.exit(1 if problems else 0)
