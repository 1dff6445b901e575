"""Drives the IMAP service with Python's imaplib, a real client.

Usage: service_imaplib.py PORT
The mailbox of user@example.com (password "secret") holds, in order: a read
message "First", an unread "Second", an unread deleted-marked "Removed", an
unread "Third" and an unread "From SMTP" delivered after start. Prints "ok" when every check
passed; marks "Second" read and leaves everything else as it was.
"""
import imaplib
import re
import sys

port = int(sys.argv[1])
m = imaplib.IMAP4("127.0.0.1", port, timeout=10)
assert "STARTTLS" not in m.capabilities, m.capabilities

for user, password in (("user", "secret"), ("USER@example.com", "secret"), ("user@example.com", "nope")):
    try:
        m.login(user, password)
        raise SystemExit("login accepted: %s" % user)
    except imaplib.IMAP4.error as e:
        assert "invalid username or password" in str(e), e

typ, _ = m.login("user@example.com", "secret")
assert typ == "OK", typ

typ, data = m.list()
assert typ == "OK" and data[0] == b'(\\Noinferiors) "/" "INBOX"', data
assert b'(\\HasNoChildren \\Sent) "/" "Sent"' in data, data
typ, data = m.lsub()
assert typ == "OK" and data[0] == b'(\\Noinferiors) "/" "INBOX"' and len(data) == 6, data
typ, data = m.status("INBOX", "(MESSAGES UNSEEN UIDNEXT UIDVALIDITY)")
assert typ == "OK" and data == [b"INBOX (MESSAGES 5 UNSEEN 4 UIDNEXT 6 UIDVALIDITY 1)"], data

typ, data = m.select("INBOX", readonly=True)
assert typ == "OK" and data == [b"5"], (typ, data)
typ, data = m.select("inbox")
assert typ == "OK" and data == [b"5"], (typ, data)

# A header sync as clients make it, then the bodies in chunks.
typ, data = m.uid("FETCH", "1:*", "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])")
assert typ == "OK", typ
sizes = {}
subjects = []
for item in data:
    if not isinstance(item, tuple):
        continue
    meta, header = item
    uid = int(re.search(rb"UID (\d+)", meta).group(1))
    sizes[uid] = int(re.search(rb"RFC822.SIZE (\d+)", meta).group(1))
    subjects.append(re.search(rb"Subject: (.*)\r\n", header).group(1))
assert subjects == [b"First", b"Second", b"Removed", b"Third", b"From SMTP"], subjects
assert sorted(sizes) == [1, 2, 3, 4, 5], sizes

for uid, size in sizes.items():
    typ, data = m.uid("FETCH", str(uid), "(BODY.PEEK[])")
    whole = data[0][1]
    assert len(whole) == size, (uid, len(whole), size)
    chunks = b""
    while len(chunks) < size:
        typ, data = m.uid("FETCH", str(uid), "(BODY.PEEK[]<%d.50>)" % len(chunks))
        chunks += data[0][1]
    assert chunks == whole, uid

typ, data = m.fetch("2", "(BODY.PEEK[TEXT] BODYSTRUCTURE INTERNALDATE ENVELOPE)")
assert typ == "OK" and b"Second body text" in data[0][1], data
assert b'BODYSTRUCTURE ("text" "plain" ("charset" "UTF-8") NIL NIL "7bit" 16 1' in data[1], data

typ, data = m.search(None, "UNSEEN")
assert data == [b"2 3 4 5"], data
typ, data = m.search(None, "DELETED")
assert data == [b"3"], data
typ, data = m.uid("SEARCH", None, "UNSEEN", "SUBJECT", "smtp")
assert data == [b"5"], data
typ, data = m.search(None, "OR", "SEEN", "SUBJECT", "third")
assert data == [b"1 4"], data

typ, data = m.store("2", "+FLAGS", "(\\Seen)")
assert typ == "OK" and data == [b"2 (FLAGS (\\Seen))"], data
typ, data = m.search(None, "UNSEEN")
assert data == [b"3 4 5"], data

for command, args, text in (("create", ("Archive",), "邮箱已存在: Archive"),
                            ("delete", ("INBOX",), "不能删除收件箱"),
                            ("rename", ("INBOX", "Old"), "不能重命名收件箱"),
                            ("copy", ("1", "Nowhere"), "[TRYCREATE] 没有这个邮箱: Nowhere")):
    typ, data = getattr(m, command)(*args)
    assert typ == "NO" and data[0].decode() == text, (command, typ, data)
typ, data = m.append("Drafts", None, None, b"Subject: x\r\n\r\nbody\r\n")
assert typ == "OK" and data[0].decode().startswith("[APPENDUID "), (typ, data)
typ, data = m.select("Nowhere")
assert typ == "NO" and data[0].decode() == "没有这个邮箱: Nowhere", (typ, data)
m.logout()
print("ok")
