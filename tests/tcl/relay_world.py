"""The world outside the post office for the Tcl tests of postrix-relayd:
aiosmtpd sinks standing in for the Internet's servers (or for a smarthost),
and the private Postfix (tests/support/postfix.py) relaying to one of them
and delivering its own domain over LMTP. Driven by one command a line on
standard input, each answered by one line:

    sink NAME [ADDRESS...]       an SMTP sink that takes ADDRESS... (none: any),
                                 not yet listening             -> "port PORT"
    authsink NAME USER PASSWORD  one that asks for AUTH first  -> "port PORT"
    up NAME | down NAME          it starts or stops listening  -> "ok"
    delay NAME MS                it waits MS ms before it takes each message
                                 (and answers it)             -> "ok"
    received NAME                what it took, as a Tcl list of
                                 {sender {recipients} base64-bytes}
    postfix DOMAIN LMTP_PORT NAME  the private Postfix, relaying to sink NAME
                                 and delivering DOMAIN to LMTP_PORT -> "port PORT"
    send PORT FROM TO SUBJECT    smtplib sends a short message -> "ok" or "error TEXT"
    stop                         everything stops              -> "stopped"

    /usr/bin/python3 relay_world.py
"""

import base64
import os
import smtplib
import sys
import time
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from postfix import PrivatePostfix, SmtpSink  # noqa: E402


def main():
    sinks, up, postfix = {}, set(), None
    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            verb, args = words[0], words[1:]
            if verb == "sink":
                sinks[args[0]] = SmtpSink(known=args[1:] or None)
                answer = "port %d" % sinks[args[0]].port
            elif verb == "authsink":
                sinks[args[0]] = SmtpSink(credentials=(args[1], args[2]))
                answer = "port %d" % sinks[args[0]].port
            elif verb == "up":
                sinks[args[0]].start()
                up.add(args[0])
                answer = "ok"
            elif verb == "down":
                sinks[args[0]].stop()
                up.discard(args[0])
                answer = "ok"
            elif verb == "delay":
                sink, seconds = sinks[args[0]], int(args[1]) / 1000.0
                take = sink.take

                def slow(message, take=take, seconds=seconds):
                    time.sleep(seconds)
                    take(message)
                sink.take = slow
                answer = "ok"
            elif verb == "received":
                answer = " ".join(
                    "{%s {%s} %s}" % (m.sender, " ".join(m.recipients),
                                      base64.b64encode(m.data).decode())
                    for m in sinks[args[0]].received())
            elif verb == "postfix":
                postfix = PrivatePostfix(args[0], int(args[1]), relay_port=sinks[args[2]].port)
                postfix.start()
                answer = "port %d" % postfix.port
            elif verb == "send":
                port, sender, to, subject = args[0], args[1], args[2], " ".join(args[3:])
                message = EmailMessage()
                message["From"], message["To"], message["Subject"] = sender, to, subject
                message.set_content("Reply text from outside.\n")
                try:
                    with smtplib.SMTP("127.0.0.1", int(port), timeout=20) as client:
                        client.send_message(message)
                    answer = "ok"
                except (smtplib.SMTPException, OSError) as error:
                    answer = "error " + " ".join(str(error).split())
            elif verb == "stop":
                break
            else:
                answer = "error unknown command " + verb
            print(answer, flush=True)
    finally:
        if postfix is not None:
            postfix.stop()
        for name in up:
            sinks[name].stop()
    print("stopped", flush=True)


if __name__ == "__main__":
    main()
