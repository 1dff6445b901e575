"""Sends one message with Python's smtplib, a real client, to the engine under test.

Usage: smtplib_client.py PORT [tls]
Prints "ok" and the refused recipients when the message was accepted.
"""
import smtplib
import ssl
import sys

port = int(sys.argv[1])
use_tls = len(sys.argv) > 2 and sys.argv[2] == "tls"

MESSAGE = (
    "From: a@example.com\r\n"
    "To: b@example.com\r\n"
    "Subject: =?utf-8?q?gr=C3=BC=C3=9Fe?=\r\n"
    "\r\n"
    ".a line that starts with a dot\r\n"
    "Grüße aus dem Test\r\n"
    ".\r\n"
    "last line\r\n"
).encode("utf-8")

if use_tls:
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    client = smtplib.SMTP_SSL("127.0.0.1", port, timeout=10, context=ctx)
else:
    client = smtplib.SMTP("127.0.0.1", port, timeout=10)

with client as s:
    code, _ = s.ehlo("client.test")
    assert code == 250, code
    for ext in ("pipelining", "8bitmime", "enhancedstatuscodes", "size", "auth"):
        assert s.has_extn(ext), ext
    try:
        s.login("alice", "wrong")
        raise SystemExit("wrong password accepted")
    except smtplib.SMTPAuthenticationError as e:
        assert e.smtp_code == 535, e
    s.login("alice", "secret")
    refused = s.sendmail("a@example.com", ["b@example.com", "no-domain"], MESSAGE,
                         mail_options=["BODY=8BITMIME"])
    print("ok", sorted(refused))
