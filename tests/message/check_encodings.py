"""Decodes what the body encoders wrote with Python's own decoders.

Usage: check_encodings.py DIR. For every N.raw in DIR, N.b64 must decode with
base64 to the raw bytes and N.qp with quopri to the raw bytes with their line
breaks as CRLF; both must keep to 76 columns and CRLF. Prints one line per
case: "ok N" or "FAIL N: why".
"""
import base64
import pathlib
import quopri
import re
import sys


def lines_ok(encoded):
    if encoded and not encoded.endswith(b"\r\n") and b"\n" in encoded.replace(b"\r\n", b""):
        return "a bare LF"
    for line in encoded.split(b"\r\n"):
        if len(line) > 76:
            return "a line of %d columns" % len(line)
        if b"\n" in line or b"\r" in line:
            return "a bare CR or LF"
    return None


def main():
    folder = pathlib.Path(sys.argv[1])
    for raw_path in sorted(folder.glob("*.raw")):
        name = raw_path.stem
        raw = raw_path.read_bytes()
        b64 = (folder / (name + ".b64")).read_bytes()
        qp = (folder / (name + ".qp")).read_bytes()
        problem = lines_ok(b64) or lines_ok(qp)
        if not problem and base64.b64decode(b64.replace(b"\r\n", b""), validate=True) != raw:
            problem = "base64 decodes to other bytes"
        if not problem and any(len(l) != 76 for l in b64.split(b"\r\n")[:-2]):
            problem = "a base64 line that is not the last is short"
        if not problem and quopri.decodestring(qp) != re.sub(rb"(?<!\r)\n", b"\r\n", raw):
            problem = "quoted-printable decodes to other bytes"
        print(("FAIL %s: %s" % (name, problem)) if problem else ("ok " + name))


main()
