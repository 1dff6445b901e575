"""Drives the engine under test with Python's imaplib, a real client.

Usage: imaplib_client.py PORT [tls|starttls]
The fake backend holds user alice (password secret) with three messages in
INBOX and a mailbox Archive. Prints "ok" when every check passed.
"""
import imaplib
import ssl
import sys

port = int(sys.argv[1])
mode = sys.argv[2] if len(sys.argv) > 2 else "plain"

ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

if mode == "tls":
    m = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx, timeout=10)
else:
    m = imaplib.IMAP4("127.0.0.1", port, timeout=10)
    if mode == "starttls":
        assert "STARTTLS" in m.capabilities, m.capabilities
        typ, _ = m.starttls(ssl_context=ctx)
        assert typ == "OK", typ
    else:
        assert "STARTTLS" not in m.capabilities, m.capabilities

for cap in ("IMAP4REV1", "IDLE", "LITERAL+", "AUTH=PLAIN", "NAMESPACE", "UNSELECT", "ID"):
    assert cap in m.capabilities, (cap, m.capabilities)

try:
    m.login("alice", "wrong")
    raise SystemExit("wrong password accepted")
except imaplib.IMAP4.error as e:
    assert "invalid username or password" in str(e), e

m.login("alice", "secret")
typ, data = m.list()
assert typ == "OK" and any(b'"INBOX"' in d for d in data), data
typ, data = m.select("inbox")
assert typ == "OK" and data == [b"3"], (typ, data)

typ, data = m.fetch("1:*", "(UID FLAGS RFC822.SIZE ENVELOPE)")
assert typ == "OK" and len(data) == 3, data
typ, data = m.fetch("2", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY.PEEK[]<0.4>)")
assert typ == "OK", typ
assert data[0][1] == b"Subject: Second\r\n\r\n", data
assert data[1][1] == b"From", data

typ, data = m.uid("FETCH", "3", "(RFC822)")
assert typ == "OK" and b"Third body" in data[0][1], data

typ, data = m.search(None, "UNSEEN")
assert typ == "OK" and data == [b"2 3"], data
typ, data = m.uid("SEARCH", None, "OR", "FROM", "carol", "SUBJECT", "third")
assert typ == "OK" and data == [b"2 3"], data

typ, data = m.store("2", "+FLAGS", "(\\Seen)")
assert typ == "OK" and b"\\Seen" in data[0], data
typ, data = m.store("1", "+FLAGS", "(\\Deleted)")
assert typ == "OK", typ
typ, data = m.expunge()
assert typ == "OK" and data == [b"1"], data

typ, data = m.append("INBOX", "(\\Seen)", None, b"Subject: appended\r\n\r\nGr\xc3\xbc\xc3\x9fe\r\n")
assert typ == "OK", typ
typ, data = m.noop()
assert typ == "OK", typ
typ, data = m.status("INBOX", "(MESSAGES UIDNEXT)")
assert typ == "OK" and data == [b"INBOX (MESSAGES 3 UIDNEXT 5)"], data
typ, data = m.copy("1:*", "Archive")
assert typ == "OK", typ
typ, data = m.close()
assert typ == "OK", typ
typ, data = m.logout()
assert typ == "BYE", typ
print("ok")
