"""Writes messages made by Python's email package, as mail from outside
comes, and what the commands must show of each.

Usage: make_takein.py DIR. Writes DIR/NAME.eml for every case and
DIR/expected.txt, one line per fact, every value in hex so that any byte
survives:
  case NAME
  sender HEX                  the sender shown ("Name <address>")
  subject HEX                 the subject, decoded
  text exact|contains HEX     the text item (none: no text item)
  attachment NAMEHEX|- exact|contains HEX   in order; "-": a name the
                              intake makes up
  end
"""
import pathlib
import sys
from email.message import EmailMessage
from email.policy import SMTP, default

folder = pathlib.Path(sys.argv[1])
lines = []


def case(name, raw, sender, subject, text=None, attachments=(), text_mode="exact"):
    (folder / (name + ".eml")).write_bytes(raw)
    lines.append("case " + name)
    lines.append("sender " + sender.encode().hex())
    lines.append("subject " + subject.encode().hex())
    if text is not None:
        lines.append("text %s %s" % (text_mode, text.encode().hex()))
    for attachment_name, mode, data in attachments:
        lines.append("attachment %s %s %s" % (
            attachment_name.encode().hex() if attachment_name else "-", mode, data.hex()))
    lines.append("end")


def message(policy=default, **headers):
    m = EmailMessage(policy=policy)
    for key, value in headers.items():
        m[key.replace("_", "-")] = value
    return m


# Plain text.
m = message(From="Ann Example <ann@example.net>", To="alice@example.org", Subject="Hello",
            Date="Tue, 05 Mar 2024 09:07:09 -0500", Message_ID="<plain.1@example.net>")
m.set_content("Hi there,\nplain text only.\n")
case("plain", m.as_bytes(), "Ann Example <ann@example.net>", "Hello",
     "Hi there,\nplain text only.\n")

# multipart/mixed: a text and two attachments, one of every byte value.
every_byte = bytes(range(256)) * 400
pdf = b"%PDF-1.4\n" + bytes(range(200, 256)) * 100
m = message(From="bob@example.net", To="alice@example.org", Subject="Two files")
m.set_content("See the files.\n")
m.add_attachment(pdf, maintype="application", subtype="pdf", filename="report.pdf")
m.add_attachment(every_byte, maintype="application", subtype="octet-stream",
                 filename="bytes.bin")
case("mixed", m.as_bytes(), "bob@example.net", "Two files", "See the files.\n",
     [("report.pdf", "exact", pdf), ("bytes.bin", "exact", every_byte)])

# multipart/alternative: the plain one is the text; the HTML an attachment.
m = message(From="Carol <carol@example.net>", To="alice@example.org", Subject="Alternatives")
m.set_content("The plain one.\n")
m.add_alternative("<html><body><p>The <b>HTML</b> one.</p></body></html>\n", subtype="html")
case("alternative", m.as_bytes(), "Carol <carol@example.net>", "Alternatives",
     "The plain one.\n", [(None, "contains", b"<b>HTML</b>")])

# HTML only: a text made from it; the HTML stays an attachment.
m = message(From="News <news@example.net>", To="alice@example.org", Subject="Newsletter")
m.set_content("<html><head><style>p {color: red}</style></head><body><h1>Title</h1>"
              "<p>First &amp; second</p><script>alert(1)</script></body></html>\n",
              subtype="html")
case("html", m.as_bytes(), "News <news@example.net>", "Newsletter", "First & second",
     [(None, "contains", b"<h1>Title</h1>")], text_mode="contains")

# Non-ASCII headers (RFC 2047) and a long non-ASCII file name (RFC 2231
# continuations), as an SMTP client sends them: CRLF line ends.
long_name = ("Übersicht der Änderungen im März und April – endgültige Fassung für alle "
             "Beteiligten.txt")
m = message(policy=SMTP, From="Jürgen Groß <juergen@example.org>", To="Ann <ann@example.net>",
            Subject="Grüße aus Köln, mit einem Betreff, der über mehrere Zeilen gefaltet wird")
m.set_content("Grüße,\nJürgen\n")
m.add_attachment("Änderungen: keine\n".encode("latin-1"), maintype="text", subtype="plain",
                 filename=long_name)
case("nonascii", m.as_bytes(), "Jürgen Groß <juergen@example.org>",
     "Grüße aus Köln, mit einem Betreff, der über mehrere Zeilen gefaltet wird",
     "Grüße,\r\nJürgen\r\n", [(long_name, "exact", "Änderungen: keine\n".encode("latin-1"))])

# No header at all: kept whole, shown as its text.
case("noheaders", b"Just some text,\nwithout any header.\n", "", "",
     "Just some text,\nwithout any header.\n")

# Bytes that are no message at all: kept whole as one attachment.
garbage = b"\x00\x01\xfe\xff" * 64 + bytes(range(256))
case("unparseable", garbage, "", "", None, [(None, "exact", garbage)])

# An attached message/rfc822: one attachment, the message inside whole.
inner = message(From="Dave <dave@example.net>", To="bob@example.net", Subject="Inner")
inner.set_content("The inner text.\n")
m = message(From="Bob <bob@example.net>", To="alice@example.org", Subject="Fw: Inner")
m.set_content("Forwarded below.\n")
m.add_attachment(inner)
case("nested", m.as_bytes(), "Bob <bob@example.net>", "Fw: Inner", "Forwarded below.\n",
     [(None, "contains", b"Subject: Inner")])

(folder / "expected.txt").write_text("\n".join(lines) + "\n")
