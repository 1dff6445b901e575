"""The road of one message through the real server: submitted over SMTP
(plain with AUTH PLAIN, implicit TLS, the relay listener), stored in the
user's mailbox, read over POP3 (plain, STLS, implicit TLS) and IMAP
(plain, implicit TLS), marked and removed, and found again after a restart.

The server runs with two domains, several users and certificates from a
test CA made at test time. Every client here is Python's or curl's.
"""

import base64
import email.message
import email.policy
import imaplib
import os
import poplib
import re
import shutil
import smtplib
import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness
from harness import (Server, client_context, config_text, imap_ok, make_certificates, service_ports,
                     stored_mailbox)

STARTED = "服务器已启动，等待连接..."
HOST = "127.0.0.1"
TIMEOUT = 30  # per client operation; the server may run under sanitizers

DOMAINS = {
    "alpha.test": {"alice": "alice-secret-1", "bob": "bob-secret-22", "erin": "erin-secret-3",
                   "frank": "frank-secret-4", "heidi": "heidi-secret-5", "kim": "kim-secret-11"},
    "beta.test": {"carol": "carol-secret-6", "dave": "dave-secret-77", "grace": "grace-secret-8",
                  "ivan": "ivan-secret-9", "judy": "judy-secret-10"},
}


def password(address):
    user, domain = address.split("@")
    return DOMAINS[domain][user]


def message(sender, recipients, subject, body):
    """A small RFC 5322 message as bytes, CRLF line ends, ending in CRLF."""
    lines = [
        f"From: {sender}",
        "To: " + ", ".join(recipients),
        f"Subject: {subject}",
        "Date: Tue, 15 Dec 2026 10:30:00 +0100",
        f"Message-ID: <{abs(hash(subject))}@client.test>",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: 8bit",
        "",
        *body.split("\n"),
    ]
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


def wait_until(predicate, timeout=TIMEOUT, what="condition"):
    """Polls predicate (bounded) until it returns a true value; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not met within {timeout}s")
        time.sleep(0.2)


def have_curl():
    return shutil.which("curl") is not None


def curl(args, data=None):
    """Runs curl with a bounded time; returns (status, stdout bytes, stderr text)."""
    proc = subprocess.run(["curl", "--silent", "--show-error", "--max-time", str(TIMEOUT), *args],
                          input=data, capture_output=True, timeout=TIMEOUT + 10)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


class MailServer:
    """One server with the test domains, certificates and relaying on."""

    def __init__(self):
        self.ports = service_ports()
        self.srv = Server(args=["-verbose"], config=config_text(self.ports, DOMAINS, relay=True))
        self.ca = make_certificates(self.srv.path("certs"), list(DOMAINS), self.srv.path("test-ca"))

    def start(self):
        self.srv.start()
        self.srv.wait_for(STARTED)
        return self

    def close(self):
        self.srv.__exit__(None, None, None)

    # -- clients ----------------------------------------------------------
    def context(self):
        return client_context(self.ca)

    def smtp(self, kind="smtp"):
        if kind == "smtps":
            return smtplib.SMTP_SSL(HOST, self.ports["smtps"], timeout=TIMEOUT, context=self.context())
        return smtplib.SMTP(HOST, self.ports[kind], timeout=TIMEOUT)

    def send(self, sender, recipients, subject, body, kind="smtp", login=True):
        """Submits one message; returns its bytes as sent."""
        data = message(sender, recipients, subject, body)
        with self.smtp(kind) as client:
            client.ehlo("client.test")
            if login:
                client.login(sender, password(sender))
            refused = client.sendmail(sender, recipients, data)
            self.assert_no_refusal(refused)
        return data

    @staticmethod
    def assert_no_refusal(refused):
        if refused:
            raise AssertionError(f"recipients refused: {refused}")

    def pop3(self, address, kind="pop3"):
        if kind == "pop3s":
            client = poplib.POP3_SSL(HOST, self.ports["pop3s"], timeout=TIMEOUT, context=self.context())
        else:
            client = poplib.POP3(HOST, self.ports["pop3"], timeout=TIMEOUT)
            if kind == "stls":
                client.stls(self.context())
        client.user(address)
        client.pass_(password(address))
        return client

    def imap(self, address, kind="imap"):
        if kind == "imaps":
            client = imaplib.IMAP4_SSL(HOST, self.ports["imaps"], ssl_context=self.context(),
                                       timeout=TIMEOUT)
        else:
            client = imaplib.IMAP4(HOST, self.ports["imap"], timeout=TIMEOUT)
        client.login(address, password(address))
        return client

    # -- the store --------------------------------------------------------
    def mailbox(self, address):
        return stored_mailbox(self.srv.dir, address)

    def raw_file(self, address, email_id):
        """The bytes of the message kept whole beside the mailbox file, or None."""
        try:
            with open(os.path.join(self.srv.dir, "maildata", address + ".raw", email_id + ".eml"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stored(self, address, subject):
        """The stored record with this subject in address's mailbox, or None."""
        box = self.mailbox(address)
        for email in (box or {}).get("emails") or []:
            if email.get("subject") == subject:
                return email
        return None


def pop3_messages(client):
    """{message number: message bytes with CRLF line ends} of a POP3 session."""
    _, listing, _ = client.list()
    result = {}
    for entry in listing:
        number = int(entry.split()[0])
        _, lines, _ = client.retr(number)
        result[number] = b"\r\n".join(lines) + b"\r\n"
    return result


def imap_uid_by_subject(client, subject):
    data = imap_ok(client.uid("SEARCH", None, "SUBJECT", f'"{subject}"'))
    uids = data[0].split()
    return uids[0].decode() if len(uids) == 1 else None


def imap_flags(client, uid):
    data = imap_ok(client.uid("FETCH", uid, "(FLAGS)"))
    match = re.search(rb"FLAGS \(([^)]*)\)", data[0] if isinstance(data[0], bytes) else data[0][0])
    return set(match.group(1).decode().split()) if match else None


def imap_body(client, uid):
    data = imap_ok(client.uid("FETCH", uid, "(BODY.PEEK[])"))
    for item in data:
        if isinstance(item, tuple):
            return item[1]
    raise AssertionError(f"no body in {data}")


# The trace fields that start every stored copy: Return-Path, then Received.
TRACE = re.compile(rb"Return-Path: <[^>\r\n]*>\r\nReceived: from [^\r\n]+\r\n\tby [^\r\n]+"
                   rb"(?:\r\n\tfor <[^>\r\n]+>)?; [^\r\n]+\r\n")


def without_trace(test, stored):
    """A stored copy is its trace fields followed by the message as sent."""
    match = TRACE.match(stored)
    test.assertIsNotNone(match, stored[:300])
    return stored[match.end():]


def assert_served_whole(test, served, data):
    """The message as served is the message as sent, after the trace fields.
    POP3 ends a message that ends in a line break with one more empty line,
    which is all it may add."""
    test.assertEqual(without_trace(test, served).rstrip(b"\r\n"), data.rstrip(b"\r\n"))


SERVER = None


def setUpModule():
    global SERVER
    SERVER = MailServer().start()


def tearDownModule():
    if SERVER is not None:
        SERVER.close()


class Submission(unittest.TestCase):
    """Each test sends to users of its own, so that no test sees another's mail."""

    def check_record(self, address, subject, sender, recipients, body, data):
        email = wait_until(lambda: SERVER.stored(address, subject), what=f"{subject} stored for {address}")
        self.assertEqual(email["from"], sender)
        self.assertEqual(email["to"], recipients)
        self.assertIn(body.split("\n")[0], email["body"])
        raw = SERVER.raw_file(address, email["id"])
        self.assertEqual(email["size"], len(raw))
        self.assertEqual(email["content_type"], "text/plain")
        self.assertFalse(email["read"])
        self.assertFalse(email["deleted"])
        self.assertGreaterEqual(email["uid"], 1)
        self.assertRegex(email["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertTrue(email["message_id"].startswith("<"), email["message_id"])
        self.assertTrue(email["date"].startswith("2026-12-15T10:30:00+01:00"), email["date"])
        self.assertEqual(without_trace(self, raw), data, "the message is kept as received")
        return email

    def test_plain_smtp_with_auth_plain_to_both_domains(self):
        sender = "alice@alpha.test"
        recipients = ["bob@alpha.test", "carol@beta.test"]
        subject, body = "plain smtp road", "Hello over plain SMTP.\nSecond line, ünïcode."
        data = SERVER.send(sender, recipients, subject, body)
        first = self.check_record("bob@alpha.test", subject, sender, recipients, body, data)
        second = self.check_record("carol@beta.test", subject, sender, recipients, body, data)
        self.assertNotEqual(first["id"], second["id"])
        # The file is the one written by the store once its journal is folded
        # in (within seconds of the last change): two-space indents.
        def folded_file():
            with open(os.path.join(SERVER.srv.dir, "maildata", "bob@alpha.test.mailbox.json"),
                      encoding="utf-8") as f:
                text = f.read()
            return text if first["id"] in text else None
        text = wait_until(folded_file, what="journal folded into the file")
        self.assertTrue(text.startswith('{\n  "emails": [\n'), text[:40])
        self.assertIn("\\u003c", text)  # the stored Message-ID's "<"

    def test_auth_plain_refusals(self):
        with SERVER.smtp() as client:
            client.ehlo("client.test")
            self.assertIn("PLAIN", client.esmtp_features.get("auth", ""))
            with self.assertRaises(smtplib.SMTPAuthenticationError) as caught:
                client.login("alice@alpha.test", "not-the-password")
            self.assertEqual(caught.exception.smtp_code, 535)
            self.assertIn(b"invalid username or password", caught.exception.smtp_error)
            # A bare user name is tried in every domain.
            client.login("alice", password("alice@alpha.test"))
            code, _ = client.docmd("AUTH", "PLAIN")
            self.assertEqual(code, 503)

    def test_implicit_tls_smtp(self):
        sender, recipients = "dave@beta.test", ["grace@beta.test"]
        subject, body = "smtps road", "Sent over implicit TLS."
        with SERVER.smtp("smtps") as client:
            client.ehlo("client.test")
            self.assertNotIn("starttls", client.esmtp_features)
            client.login(sender, password(sender))
            data = message(sender, recipients, subject, body)
            SERVER.assert_no_refusal(client.sendmail(sender, recipients, data))
            self.assertIsInstance(client.sock, ssl.SSLSocket)
            self.assertIn(client.sock.version(), ("TLSv1.2", "TLSv1.3"))
        self.check_record("grace@beta.test", subject, sender, recipients, body, data)

    def test_smtps_picks_the_certificate_by_server_name(self):
        ctx = SERVER.context()
        ctx.check_hostname = False  # the unknown names below are not in any certificate
        cases = [("alpha.test", "alpha.test"), ("beta.test", "beta.test"),
                 ("gamma.test", "alpha.test"), ("BETA.TEST", "alpha.test"), (None, "alpha.test")]
        for requested, presented in cases:
            with self.subTest(server_name=requested):
                with socket.create_connection((HOST, SERVER.ports["smtps"]), timeout=TIMEOUT) as raw:
                    with ctx.wrap_socket(raw, server_hostname=requested) as tls:
                        subject = dict(x[0] for x in tls.getpeercert()["subject"])
                        self.assertEqual(subject["commonName"], presented)
                        self.assertTrue(tls.recv(512).startswith(b"220 "))

    def test_relay_listener_takes_local_mail_and_larger_messages(self):
        sender, recipients = "erin@alpha.test", ["frank@alpha.test", "ivan@beta.test"]
        subject = "relay road"
        body = "Sent to the relay listener.\n" + ("x" * 76 + "\n") * 20000  # about 1.5 MiB
        data = SERVER.send(sender, recipients, subject, body, kind="relay")
        self.assertGreater(len(data), 1 << 20)
        self.check_record("frank@alpha.test", subject, sender, recipients, body, data)
        self.check_record("ivan@beta.test", subject, sender, recipients, body, data)
        # The plain SMTP listener keeps its 1 MiB limit.
        with SERVER.smtp() as client:
            client.ehlo("client.test")
            self.assertEqual(int(client.esmtp_features["size"]), 1 << 20)
            with self.assertRaises(smtplib.SMTPSenderRefused) as caught:
                client.sendmail(sender, recipients, data)
            self.assertEqual(caught.exception.smtp_code, 552)

    def test_recipient_domains_in_any_case_and_unstorable_recipients(self):
        sender = "alice@alpha.test"
        unstorable = ["../kim@alpha.test", "a/b@alpha.test", "a\\b@ALPHA.TEST", "@alpha.test"]
        accepted = ["kim@ALPHA.Test"]
        subject, body = "loud domain road", "To a domain in capitals."
        data = message(sender, accepted, subject, body)
        with SERVER.smtp() as client:
            client.ehlo("client.test")
            client.login(sender, password(sender))
            refused = client.sendmail(sender, unstorable + accepted, data)
        self.assertEqual(refused, {a: (550, b"5.1.3 Bad recipient address syntax") for a in unstorable})
        # Delivered into the mailbox of the address as configured, not relayed.
        self.check_record("kim@alpha.test", subject, sender, accepted, body, data)
        SERVER.srv.wait_for("[SMTP] 处理本地收件人: kim@ALPHA.Test (用户=kim, 域名=alpha.test)")
        self.assertNotIn("发现外部收件人: [kim@ALPHA.Test]", SERVER.srv.output())
        maildata = os.path.join(SERVER.srv.dir, "maildata")
        for path in ("kim@ALPHA.Test.mailbox.json", "a\\b@ALPHA.TEST.mailbox.json", "@alpha.test.mailbox.json", "a",
                     "../kim@alpha.test.mailbox.json"):
            self.assertFalse(os.path.exists(os.path.join(maildata, path)), path)

    @unittest.skipUnless(have_curl(), "curl not installed")
    def test_curl_submits_over_smtp(self):
        sender, rcpt = "heidi@alpha.test", "heidi@alpha.test"
        subject, body = "curl road", "Submitted by curl."
        data = message(sender, [rcpt], subject, body)
        status, _, err = curl([f"smtp://{HOST}:{SERVER.ports['smtp']}/client.test",
                               "--user", f"{sender}:{password(sender)}", "--login-options", "AUTH=PLAIN",
                               "--mail-from", sender, "--mail-rcpt", rcpt, "--upload-file", "-"], data)
        self.assertEqual(status, 0, err)
        self.check_record(rcpt, subject, sender, [rcpt], body, data)


class Reading(unittest.TestCase):
    """Each test reads the mailbox of a user of its own."""

    def deliver(self, address, subjects):
        """Sends one message per subject to address; returns {subject: bytes sent}."""
        return {subject: SERVER.send("alice@alpha.test", [address], subject,
                                     f"Body of {subject}.\n.A line that starts with a dot.")
                for subject in subjects}

    def check_pop3(self, kind, address):
        sent = self.deliver(address, [f"{kind} one", f"{kind} two"])
        client = SERVER.pop3(address, kind)
        try:
            if kind != "pop3":
                self.assertIsInstance(client.sock, ssl.SSLSocket)
            count, size = client.stat()
            self.assertEqual(count, 2)
            listed = {int(n): int(s) for n, s in (e.split() for e in client.list()[1])}
            self.assertEqual(size, sum(listed.values()))
            stored = [e["size"] for e in SERVER.mailbox(address)["emails"]]
            self.assertEqual(list(listed.values()), stored)
            messages = pop3_messages(client)
            self.assertEqual(sorted(messages), [1, 2])
            removed_id = SERVER.stored(address, f"{kind} one")["id"]
            for number, subject in enumerate(sent, start=1):
                assert_served_whole(self, messages[number], sent[subject])
            uids = client.uidl()[1]
            self.assertEqual(len(uids), 2)
            self.assertEqual(len({u.split()[1] for u in uids}), 2)
            # DELE, then QUIT removes the message from the store.
            self.assertTrue(client.dele(1).startswith(b"+OK"))
            self.assertEqual(client.stat()[0], 1)
        finally:
            client.quit()
        subjects = [e["subject"] for e in SERVER.mailbox(address)["emails"]]
        self.assertEqual(subjects, [f"{kind} two"])
        wait_until(lambda: SERVER.raw_file(address, removed_id) is None, what="raw file removed")
        self.assertTrue(SERVER.stored(address, f"{kind} two")["read"])

    def test_pop3(self):
        self.check_pop3("pop3", "bob@alpha.test")

    def test_pop3_stls(self):
        self.check_pop3("stls", "carol@beta.test")

    def test_pop3s(self):
        self.check_pop3("pop3s", "dave@beta.test")

    def test_pop3_refuses_a_wrong_password_and_a_bare_name(self):
        for user, secret in (("erin@alpha.test", "wrong-password"), ("erin", password("erin@alpha.test"))):
            with self.subTest(user=user):
                client = poplib.POP3(HOST, SERVER.ports["pop3"], timeout=TIMEOUT)
                try:
                    client.user(user)
                    with self.assertRaises(poplib.error_proto) as caught:
                        client.pass_(secret)
                    self.assertIn(b"-ERR Invalid username or password", caught.exception.args[0])
                finally:
                    client.quit()

    def check_imap(self, kind, address):
        sent = self.deliver(address, [f"{kind} first", f"{kind} second"])
        client = SERVER.imap(address, kind)
        try:
            if kind == "imaps":
                self.assertIsInstance(client.sock, ssl.SSLSocket)
            data = imap_ok(client.select("INBOX"))
            self.assertEqual(int(data[0]), 2)
            first = imap_uid_by_subject(client, f"{kind} first")
            second = imap_uid_by_subject(client, f"{kind} second")
            self.assertIsNotNone(first)
            self.assertIsNotNone(second)
            for uid, subject in ((first, f"{kind} first"), (second, f"{kind} second")):
                self.assertEqual(without_trace(self, imap_body(client, uid)), sent[subject])
                self.assertNotIn("\\Seen", imap_flags(client, uid))
            # \Seen is kept in the store as the read mark.
            imap_ok(client.uid("STORE", first, "+FLAGS", "(\\Seen)"))
            self.assertIn("\\Seen", imap_flags(client, first))
            wait_until(lambda: SERVER.stored(address, f"{kind} first")["read"], what="read mark saved")
            # \Deleted and EXPUNGE remove the message from the store.
            removed_id = SERVER.stored(address, f"{kind} second")["id"]
            imap_ok(client.uid("STORE", second, "+FLAGS", "(\\Deleted)"))
            imap_ok(client.expunge())
            imap_ok(client.noop())
            self.assertIsNone(imap_uid_by_subject(client, f"{kind} second"))
            wait_until(lambda: SERVER.stored(address, f"{kind} second") is None, what="expunge saved")
            wait_until(lambda: SERVER.raw_file(address, removed_id) is None, what="raw file removed")
            self.assertIsNotNone(SERVER.stored(address, f"{kind} first"))
            imap_ok(client.close())
        finally:
            client.logout()

    def test_imap(self):
        self.check_imap("imap", "erin@alpha.test")

    def test_imaps(self):
        self.check_imap("imaps", "grace@beta.test")

    def test_imap_refuses_a_wrong_password_and_a_bare_name(self):
        for user, secret in (("frank@alpha.test", "wrong-password"), ("frank", password("frank@alpha.test"))):
            with self.subTest(user=user):
                client = imaplib.IMAP4(HOST, SERVER.ports["imap"], timeout=TIMEOUT)
                try:
                    with self.assertRaises(imaplib.IMAP4.error):
                        client.login(user, secret)
                finally:
                    client.logout()

    def test_two_imap_connections_and_a_pop3_session_at_once(self):
        address = "heidi@alpha.test"
        self.deliver(address, ["shared one", "shared two", "shared three"])
        first = SERVER.imap(address)
        second = SERVER.imap(address, "imaps")
        pop = SERVER.pop3(address)
        try:
            for client in (first, second):
                self.assertEqual(int(imap_ok(client.select("INBOX"))[0]), 3)
            self.assertEqual(pop.stat()[0], 3)

            # A mark made on one IMAP connection is seen on the other.
            uid = imap_uid_by_subject(first, "shared one")
            imap_ok(first.uid("STORE", uid, "+FLAGS", "(\\Seen)"))

            def seen_on_second():
                imap_ok(second.noop())
                return "\\Seen" in imap_flags(second, uid)
            wait_until(seen_on_second, what="\\Seen seen on the second connection")

            # POP3 reads and removes a message while both IMAP connections are open.
            messages = pop3_messages(pop)
            number = next(n for n, m in messages.items() if b"Subject: shared three" in m)
            pop.dele(number)
            pop.quit()
            pop = None
            wait_until(lambda: SERVER.stored(address, "shared three") is None, what="POP3 removal saved")

            def gone_on(client):
                def check():
                    imap_ok(client.noop())
                    return imap_uid_by_subject(client, "shared three") is None
                return check
            for client in (first, second):
                wait_until(gone_on(client), what="POP3 removal seen over IMAP")
                self.assertIsNotNone(imap_uid_by_subject(client, "shared two"))
        finally:
            if pop is not None:
                pop.quit()
            first.logout()
            second.logout()

    def test_deliveries_while_imap_reads(self):
        # Four senders deliver to one mailbox while an IMAP connection keeps
        # searching it, so that its reloads of the file fall among the
        # deliveries: no delivered message may go missing.
        address, senders, each = "judy@beta.test", 4, 6
        reader = SERVER.imap(address)
        errors = []

        def send_some(n):
            try:
                for i in range(each):
                    SERVER.send("alice@alpha.test", [address], f"busy {n}-{i}", f"Message {i} of sender {n}.")
                    time.sleep(0.3)
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=send_some, args=(n,)) for n in range(senders)]
        try:
            imap_ok(reader.select("INBOX"))
            for t in threads:
                t.start()
            while any(t.is_alive() for t in threads):
                imap_ok(reader.noop())
                imap_ok(reader.uid("SEARCH", None, "ALL"))
                time.sleep(0.5)
            for t in threads:
                t.join(TIMEOUT)
            self.assertEqual(errors, [])
            expected = {f"busy {n}-{i}" for n in range(senders) for i in range(each)}
            emails = SERVER.mailbox(address)["emails"]
            self.assertEqual({e["subject"] for e in emails}, expected)
            self.assertEqual(len({e["uid"] for e in emails}), len(expected))
            for e in emails:
                self.assertIsNotNone(SERVER.raw_file(address, e["id"]), e["subject"])

            def all_seen_over_imap():
                imap_ok(reader.noop())
                return len(imap_ok(reader.uid("SEARCH", None, "ALL"))[0].split()) == len(expected)
            wait_until(all_seen_over_imap, what="every delivery seen over IMAP")
        finally:
            for t in threads:
                t.join(TIMEOUT)
            reader.logout()
        pop = SERVER.pop3(address)
        try:
            self.assertEqual(pop.stat()[0], len(expected))
        finally:
            pop.quit()

    @unittest.skipUnless(have_curl(), "curl not installed")
    def test_curl_reads_over_pop3_and_imap(self):
        address = "ivan@beta.test"
        sent = self.deliver(address, ["curl read"])
        user = ["--user", f"{address}:{password(address)}"]
        status, out, err = curl([f"pop3://{HOST}:{SERVER.ports['pop3']}/1", *user])
        self.assertEqual(status, 0, err)
        assert_served_whole(self, out, sent["curl read"])
        status, out, err = curl([f"imaps://{HOST}:{SERVER.ports['imaps']}/INBOX;UID=1", "--cacert",
                                 SERVER.ca, *user])
        self.assertEqual(status, 0, err)
        assert_served_whole(self, out, sent["curl read"])


# Subjects that no IMAP SUBJECT search for another one matches.
KEPT = {"smtp": "kept via plain", "smtps": "kept via implicit tls", "relay": "kept via relay",
        "attachment": "kept with an attachment"}
BLOB = bytes(range(256)) * 8


def message_with_attachment(sender, recipient, subject):
    msg = email.message.EmailMessage()
    msg["From"], msg["To"], msg["Subject"] = sender, recipient, subject
    msg["Date"] = "Tue, 15 Dec 2026 11:00:00 +0000"
    msg.set_content("See the attachment.\n")
    msg.add_attachment(BLOB, maintype="application", subtype="octet-stream", filename="blob.bin")
    return msg.as_bytes(policy=email.policy.SMTP)


class Restart(unittest.TestCase):
    """A server of its own: stopped with SIGTERM and started again in the
    same directory, it serves what was stored before over POP3 and IMAP."""

    def test_everything_is_found_again_after_a_restart(self):
        server = MailServer().start()
        try:
            address = "alice@alpha.test"
            sent = {}
            for kind in ("smtp", "smtps", "relay"):
                subject, body = KEPT[kind], f"Stored before the restart ({kind}).\nLine two."
                sent[subject] = server.send("bob@alpha.test", [address, "carol@beta.test"], subject, body,
                                            kind=kind)
            # A message with a binary attachment, for alice only.
            with server.smtp() as smtp:
                smtp.login("bob@alpha.test", password("bob@alpha.test"))
                attached = message_with_attachment("bob@alpha.test", address, KEPT["attachment"])
                server.assert_no_refusal(smtp.sendmail("bob@alpha.test", [address], attached))
            record = server.stored(address, KEPT["attachment"])
            self.assertTrue(record["has_attachments"])
            self.assertEqual([(a["filename"], a["size"]) for a in record["attachments"]],
                             [("blob.bin", len(BLOB))])
            sent[KEPT["attachment"]] = attached

            # Marks made before the stop: \Seen over IMAP, a POP3 removal.
            client = server.imap(address)
            imap_ok(client.select("INBOX"))
            seen = imap_uid_by_subject(client, KEPT["smtps"])
            imap_ok(client.uid("STORE", seen, "+FLAGS", "(\\Seen)"))
            client.logout()
            pop = server.pop3("carol@beta.test")
            messages = pop3_messages(pop)
            pop.dele(next(n for n, m in messages.items() if b"Subject: " + KEPT["relay"].encode() in m))
            pop.quit()
            wait_until(lambda: server.stored(address, KEPT["smtps"])["read"], what="read mark saved")
            before = {a: server.mailbox(a) for a in (address, "carol@beta.test")}

            self.assertEqual(server.srv.restart(), 0, server.srv.output())
            server.srv.wait_for(STARTED)
            for a, box in before.items():
                self.assertEqual(server.mailbox(a), box, "a start leaves the mailboxes as they were")

            # IMAP first: its login reloads the mailbox from its file.
            client = server.imap(address)
            try:
                imap_ok(client.select("INBOX"))
                self.assertIn("\\Seen", imap_flags(client, imap_uid_by_subject(client, KEPT["smtps"])))
                self.assertNotIn("\\Seen", imap_flags(client, imap_uid_by_subject(client, KEPT["smtp"])))
                uid = imap_uid_by_subject(client, KEPT["attachment"])
                self.assertEqual(without_trace(self, imap_body(client, uid)), sent[KEPT["attachment"]])
                part = imap_ok(client.uid("FETCH", uid, "(BODY.PEEK[2])"))
                self.assertEqual(base64.b64decode(next(i[1] for i in part if isinstance(i, tuple))), BLOB)
            finally:
                client.logout()

            pop = server.pop3(address)
            try:
                messages = pop3_messages(pop)
            finally:
                pop.quit()
            self.assertEqual(len(messages), 4)
            for number, subject in enumerate(sent, start=1):
                assert_served_whole(self, messages[number], sent[subject])

            client = server.imap("carol@beta.test", "imaps")
            try:
                self.assertEqual(int(imap_ok(client.select("INBOX"))[0]), 2)
                self.assertIsNone(imap_uid_by_subject(client, KEPT["relay"]))
                for subject in (KEPT["smtp"], KEPT["smtps"]):
                    uid = imap_uid_by_subject(client, subject)
                    self.assertIsNotNone(uid, subject)
                    self.assertEqual(without_trace(self, imap_body(client, uid)), sent[subject])
            finally:
                client.logout()

            # New mail after the restart continues the UIDs.
            server.send("bob@alpha.test", [address], "after the restart", "New.")
            uids = [e["uid"] for e in server.mailbox(address)["emails"]]
            self.assertEqual(uids, sorted(uids))
            self.assertEqual(len(set(uids)), 5)
            self.assertEqual(server.srv.stop(), 0, server.srv.output())
        finally:
            server.close()


if __name__ == "__main__":
    harness.main()
