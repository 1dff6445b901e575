"""IMAP flags as a desktop client uses them, against the real binary: every
flag set over IMAP is in the mailbox file, survives a restart and is seen
by the next connection; a message marked \\Deleted stays (flagged, counted,
found by SEARCH DELETED, hidden from POP3) until EXPUNGE or a POP3 QUIT
removes it; a client in IDLE hears of a delivery without asking.

Every client is Python's (imaplib, poplib, smtplib); the server is only ever
signalled through its pid.
"""

import imaplib
import poplib
import re
import smtplib
import unittest

import harness
from harness import Server, config_text, imap_ok, service_ports, stored_mailbox

STARTED = "服务器已启动，等待连接..."
HOST = "127.0.0.1"
TIMEOUT = 30  # per client operation; the server may run under sanitizers
ADDRESS = "alice@flags.test"
PASSWORD = "alice-password-1"


def deliver(srv, subject):
    body = (f"From: bob@elsewhere.test\r\nTo: {ADDRESS}\r\nSubject: {subject}\r\n"
            "Date: Wed, 16 Dec 2026 09:00:00 +0000\r\n\r\nHello.\r\n")
    with smtplib.SMTP(HOST, srv.ports["smtp"], timeout=TIMEOUT) as client:
        client.sendmail("bob@elsewhere.test", [ADDRESS], body.encode())


def imap_session(srv):
    client = imaplib.IMAP4(HOST, srv.ports["imap"], timeout=TIMEOUT)
    imap_ok(client.login(ADDRESS, PASSWORD))
    imap_ok(client.select("INBOX"))
    return client


def flags_by_uid(client):
    """{uid: set of flags} of the selected mailbox."""
    out = {}
    for line in imap_ok(client.uid("FETCH", "1:*", "(FLAGS)")):
        m = re.search(rb"UID (\d+) FLAGS \(([^)]*)\)|FLAGS \(([^)]*)\) UID (\d+)", line)
        uid = int(m.group(1) or m.group(4))
        out[uid] = set((m.group(2) if m.group(1) else m.group(3)).decode().split())
    return out


class ImapFlags(unittest.TestCase):
    def setUp(self):
        ports = service_ports()
        self.srv = Server(args=["-verbose"], config=config_text(ports, {"flags.test": {"alice": PASSWORD}}))
        self.srv.ports = ports
        self.srv.start()
        self.srv.wait_for(STARTED)

    def tearDown(self):
        self.srv.__exit__(None, None, None)

    def test_flags_and_deleted_marks_survive_a_restart(self):
        srv = self.srv
        for subject in ("one", "two", "three"):
            deliver(srv, subject)
        c = imap_session(srv)
        imap_ok(c.uid("STORE", "1", "+FLAGS", r"(\Flagged $Forwarded $label1)"))
        imap_ok(c.uid("STORE", "2", "+FLAGS", r"(\Answered \Draft $Junk \Seen)"))
        data = imap_ok(c.uid("STORE", "3", "+FLAGS", r"(\Deleted)"))
        self.assertIn(rb"\Deleted", data[0])
        # Marked, not removed: still counted and found, no EXPUNGE response.
        self.assertEqual(c.untagged_responses.get("EXPUNGE"), None)
        self.assertEqual(imap_ok(c.search(None, "DELETED")), [b"3"])
        self.assertEqual(imap_ok(c.status("INBOX", "(MESSAGES UNSEEN)")), [b"INBOX (MESSAGES 3 UNSEEN 2)"])
        self.assertEqual(imap_ok(c.search(None, "KEYWORD", "$label1", "FLAGGED")), [b"1"])
        c.logout()

        self.assertEqual(srv.restart(), 0, srv.output()[-4000:])
        srv.wait_for(STARTED)
        stored = stored_mailbox(srv.dir, ADDRESS)
        by_subject = {e["subject"]: e for e in stored["emails"]}
        self.assertEqual(by_subject["one"]["flags"], ["\\Flagged", "$Forwarded", "$label1"])
        self.assertEqual(by_subject["two"]["flags"], ["\\Answered", "\\Draft", "$Junk"])
        self.assertTrue(by_subject["two"]["read"])
        self.assertTrue(by_subject["three"]["deleted"])

        c = imap_session(srv)
        flags = flags_by_uid(c)
        self.assertEqual(flags[1], {"\\Recent", "\\Flagged", "$Forwarded", "$label1"})
        self.assertEqual(flags[2], {"\\Seen", "\\Answered", "\\Draft", "$Junk"})
        self.assertEqual(flags[3], {"\\Recent", "\\Deleted"})
        # Undeleted, it stays through an EXPUNGE.
        imap_ok(c.uid("STORE", "3", "-FLAGS", r"(\Deleted)"))
        self.assertEqual(imap_ok(c.expunge()), [None])
        self.assertEqual(len(flags_by_uid(c)), 3)
        # POP3 does not list a marked message, and its QUIT removes it.
        imap_ok(c.uid("STORE", "2", "+FLAGS.SILENT", r"(\Deleted)"))
        pop = poplib.POP3(HOST, srv.ports["pop3"], timeout=TIMEOUT)
        pop.user(ADDRESS)
        pop.pass_(PASSWORD)
        self.assertEqual(pop.stat()[0], 2)
        pop.quit()
        imap_ok(c.noop())
        self.assertEqual(c.untagged_responses.get("EXPUNGE"), [b"2"])
        self.assertEqual(sorted(flags_by_uid(c)), [1, 3])
        c.logout()

    def test_idle_hears_a_delivery(self):
        c = imap_session(self.srv)
        c.send(b"i1 IDLE\r\n")
        self.assertTrue(c.readline().startswith(b"+"))
        deliver(self.srv, "while idle")
        self.assertEqual(c.readline(), b"* 1 EXISTS\r\n")
        c.send(b"DONE\r\n")
        self.assertTrue(c.readline().startswith(b"i1 OK"))
        c.logout()


if __name__ == "__main__":
    harness.main()
