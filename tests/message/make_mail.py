"""Writes to standard output a message made by Python's email package, as
other mail software would send it: a UTF-8 subject and display name, a
plain and an HTML alternative, and an attachment whose long non-ASCII name
Python writes as RFC 2231 continuations."""
import sys
from email.message import EmailMessage
from email.policy import SMTP

message = EmailMessage(policy=SMTP)
message["From"] = "Jürgen Groß <juergen@example.org>"
message["To"] = "Ann <ann@example.net>"
message["Subject"] = "Grüße und ein sehr langer Betreff, der gefaltet werden muss, über mehrere Zeilen"
message["Date"] = "Wed, 06 Mar 2024 10:00:00 +0100"
message.set_content("Hallo Ann,\nanbei die Unterlagen.\n")
message.add_alternative("<p>Hallo Ann,<br>anbei die <b>Unterlagen</b>.</p>", subtype="html")
name = "Übersicht der Änderungen im März und April – endgültige Fassung für alle Beteiligten.pdf"
message.add_attachment(b"%PDF-1.4 content", maintype="application", subtype="pdf", filename=name)
sys.stdout.buffer.write(message.as_bytes())
