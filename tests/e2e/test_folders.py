"""Folders as desktop clients use them, against the real binary with
Python's imaplib: the standard folders with their special use, a folder
with a non-ASCII name, APPEND with APPENDUID, COPY and MOVE with COPYUID,
a restart after which every message is still where it was put, RENAME and
DELETE; POP3 still sees INBOX only.
"""

import imaplib
import os
import poplib
import re
import shutil
import smtplib
import subprocess
import tempfile
import unittest

import harness
from harness import Server, config_text, imap_ok, service_ports

STARTED = "服务器已启动，等待连接..."
HOST = "127.0.0.1"
TIMEOUT = 30
USER = "alice@example.test"
PASSWORD = "alice-password-1"
# "Entwürfe/Projekt" on the wire (modified UTF-7).
FOLDER = "Entw&APw-rfe/Projekt"


def message(subject):
    return ("From: bob@example.test\r\nTo: alice@example.test\r\nSubject: %s\r\n"
            "Date: Wed, 16 Dec 2026 09:00:00 +0000\r\n\r\nThe body of %s.\r\n" % (subject, subject)).encode()


class Folders(unittest.TestCase):
    def setUp(self):
        self.ports = service_ports()
        self.srv = Server(args=["-verbose"], config=config_text(self.ports))
        self.srv.start()
        self.srv.wait_for(STARTED)

    def tearDown(self):
        self.srv.stop()

    def imap(self):
        client = imaplib.IMAP4(HOST, self.ports["imap"], timeout=TIMEOUT)
        imap_ok(client.login(USER, PASSWORD))
        return client

    def deliver(self, *subjects):
        with smtplib.SMTP(HOST, self.ports["smtp"], timeout=TIMEOUT) as smtp:
            for s in subjects:
                smtp.sendmail("bob@example.test", [USER], message(s))

    def status(self, client, mailbox, items="(MESSAGES UIDVALIDITY)"):
        line = imap_ok(client.status(mailbox, items))[0].decode()
        return dict((k, int(v)) for k, v in re.findall(r"(\w+) (\d+)", line.split("(", 1)[1]))

    def test_life_cycle_across_a_restart(self):
        self.deliver("one", "two", "three")
        c = self.imap()
        listed = [l.decode() for l in imap_ok(c.list('""', "*"))]
        for name, use in (("Sent", "\\Sent"), ("Drafts", "\\Drafts"), ("Trash", "\\Trash"),
                          ("Junk", "\\Junk"), ("Archive", "\\Archive")):
            self.assertIn('(\\HasNoChildren %s) "/" "%s"' % (use, name), listed)
        imap_ok(c.create('"%s"' % FOLDER))
        self.assertIn('(\\HasNoChildren) "/" "%s"' % FOLDER, [l.decode() for l in imap_ok(c.list('""', "*"))])

        sent = message("sent by me")
        typ, data = c.append("Sent", "(\\Seen $Forwarded)", '"16-Dec-2026 10:00:00 +0100"', sent)
        self.assertEqual(typ, "OK")
        validity = self.status(c, "Sent")["UIDVALIDITY"]
        self.assertEqual(data[0].decode(), "[APPENDUID %d 1] APPEND completed" % validity)

        imap_ok(c.select("INBOX"))
        typ, data = c.copy("1:2", '"%s"' % FOLDER)
        self.assertEqual(typ, "OK")
        folder_validity = self.status(c, '"%s"' % FOLDER)["UIDVALIDITY"]
        self.assertEqual(data[0].decode(), "[COPYUID %d 1:2 1:2] COPY completed" % folder_validity)
        typ, data = c.uid("MOVE", "3", "Archive")
        self.assertEqual(typ, "OK", data)
        archive_validity = self.status(c, "Archive")["UIDVALIDITY"]
        # imaplib files the code of "* OK [COPYUID ...] Moved" under its name.
        self.assertEqual(c.untagged_responses.get("COPYUID", [b""])[-1].decode(), "%d 3 1" % archive_validity)
        c.logout()

        self.srv.restart()
        self.srv.wait_for(STARTED)
        c = self.imap()
        self.assertEqual(self.status(c, "INBOX", "(MESSAGES)"), {"MESSAGES": 2})
        self.assertEqual(self.status(c, '"%s"' % FOLDER), {"MESSAGES": 2, "UIDVALIDITY": folder_validity})
        self.assertEqual(self.status(c, "Archive"), {"MESSAGES": 1, "UIDVALIDITY": archive_validity})
        imap_ok(c.select("Sent", readonly=True))
        data = imap_ok(c.fetch("1", "(FLAGS INTERNALDATE BODY.PEEK[])"))
        self.assertIn(b"FLAGS (\\Seen $Forwarded)", data[0][0])
        self.assertIn(b'INTERNALDATE "16-Dec-2026 10:00:00 +0100"', data[0][0])
        self.assertEqual(data[0][1], sent)
        imap_ok(c.select("Archive"))
        data = imap_ok(c.fetch("1", "(BODY.PEEK[])"))
        self.assertTrue(data[0][1].endswith(message("three")), data[0][1])  # after the trace fields

        imap_ok(c.rename('"Entw&APw-rfe"', '"Alt/Entw&APw-rfe"'))
        self.assertEqual(self.status(c, '"Alt/%s"' % FOLDER), {"MESSAGES": 2, "UIDVALIDITY": folder_validity})
        imap_ok(c.delete('"Alt/%s"' % FOLDER))
        self.assertEqual(c.select('"Alt/%s"' % FOLDER)[0], "NO")
        self.assertEqual(c.delete("INBOX")[0], "NO")
        c.logout()
        folders = self.srv.path(os.path.join("maildata", USER + ".folders"))
        self.assertTrue(os.path.exists(os.path.join(folders, "Sent.mailbox.json")))
        self.assertFalse(os.path.exists(os.path.join(folders, "Alt%2FEntwürfe%2FProjekt.raw")))

        pop = poplib.POP3(HOST, self.ports["pop3"], timeout=TIMEOUT)
        pop.user(USER)
        pop.pass_(PASSWORD)
        self.assertEqual(pop.stat()[0], 2)  # INBOX only
        pop.quit()

    @unittest.skipUnless(shutil.which("mbsync"), "mbsync (Debian package isync) is not installed")
    def test_mbsync_syncs_every_folder_both_ways(self):
        self.deliver("one", "two")
        c = self.imap()
        imap_ok(c.create('"Projekt/&ANw-ber"'))
        imap_ok(c.append("Sent", "(\\Seen)", None, message("sent")))
        imap_ok(c.select("INBOX"))
        imap_ok(c.copy("1", '"Projekt/&ANw-ber"'))
        c.logout()

        local = tempfile.mkdtemp(prefix="postwick-mbsync-")
        self.addCleanup(shutil.rmtree, local, True)
        os.makedirs(os.path.join(local, "mail"))
        conf = os.path.join(local, "mbsyncrc")
        with open(conf, "w") as f:
            f.write("IMAPAccount postwick\nHost %s\nPort %d\nUser %s\nPass %s\nSSLType None\nAuthMechs LOGIN\n\n"
                    "IMAPStore remote\nAccount postwick\n\n"
                    "MaildirStore local\nPath %s/mail/\nInbox %s/mail/INBOX\nSubFolders Verbatim\n\n"
                    "Channel all\nFar :remote:\nNear :local:\nPatterns *\nCreate Both\nSyncState *\n"
                    % (HOST, self.ports["imap"], USER, PASSWORD, local, local))

        def sync():
            run = subprocess.run(["mbsync", "-c", conf, "all"], capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

        def count(folder):
            d = os.path.join(local, "mail", folder)
            return sum(len(os.listdir(os.path.join(d, sub))) for sub in ("cur", "new"))

        sync()
        self.assertEqual(count("INBOX"), 2)
        self.assertEqual(count("Sent"), 1)
        self.assertEqual(count("Trash"), 0)
        sub = [n for n in os.listdir(os.path.join(local, "mail", "Projekt"))
               if n not in ("cur", "new", "tmp") and not n.startswith(".")]
        self.assertEqual(len(sub), 1, sub)
        self.assertEqual(count(os.path.join("Projekt", sub[0])), 1)

        # A draft written on the near side goes up by APPEND.
        with open(os.path.join(local, "mail", "Drafts", "new", "1.local:2,"), "wb") as f:
            f.write(message("draft"))
        sync()
        c = self.imap()
        self.assertEqual(self.status(c, "Drafts", "(MESSAGES)"), {"MESSAGES": 1})
        imap_ok(c.select("Drafts", readonly=True))
        self.assertIn(b"Subject: draft\r\n", imap_ok(c.fetch("1", "(BODY.PEEK[])"))[0][1])
        c.logout()


if __name__ == "__main__":
    harness.main()
