"""The private Postfix (tests/support/postfix.py) for the Tcl tests of
postrix-lmtpd: started for a domain, delivering over LMTP to a port, it
prints "ready PORT" (its smtpd's port) and runs until its standard input
ends or says "stop"; then it stops and prints "stopped". A line "log"
prints Postfix's log, as one line of Python's repr.

    /usr/bin/python3 postfix_driver.py DOMAIN LMTP_PORT
    /usr/bin/python3 postfix_driver.py DOMAIN unix:SOCKET_PATH
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from postfix import PrivatePostfix  # noqa: E402


def main():
    domain, lmtp = sys.argv[1], sys.argv[2]
    lmtp_port = lmtp if lmtp.startswith("unix:") else int(lmtp)
    with PrivatePostfix(domain, lmtp_port) as postfix:
        print("ready %d" % postfix.port, flush=True)
        for line in sys.stdin:
            if line.strip() == "log":
                print(repr(postfix.log()), flush=True)
            elif line.strip() == "stop":
                break
    print("stopped", flush=True)


if __name__ == "__main__":
    main()
