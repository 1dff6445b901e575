"""TLS on every port of the real server: one policy on the implicit-TLS
listeners and on every upgrade (SMTP and relay STARTTLS, POP3 STLS, IMAP
STARTTLS), STARTTLS with Python's smtplib and imaplib and with swaks,
plaintext pipelined behind STARTTLS never run, and no STARTTLS without a
certificate. The server with certificates is the one of test_road.py.
"""

import imaplib
import poplib
import shutil
import smtplib
import socket
import ssl
import subprocess
import unittest
import warnings

import harness
from harness import Server, client_context, config_text, imap_ok, read_line, service_ports
import test_road as road
# The module's server is road.SERVER, started and stopped as in test_road.py.
from test_road import HOST, STARTED, TIMEOUT, password, setUpModule, tearDownModule  # noqa: F401

USER = "alice@alpha.test"
PASSWORD = password(USER)


# -- client contexts ------------------------------------------------------

def suite_context(suite):
    """Offers only `suite`, TLS 1.2 at most."""
    ctx = client_context()
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(suite + ":@SECLEVEL=0")
    return ctx


def old_version_context():
    """Offers TLS 1.1 only, with suites that version can use."""
    ctx = client_context()
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    return ctx


# -- one TLS connection per port -------------------------------------------
# Each connector takes a client context and returns (the TLS socket, a
# function that ends the session), or raises what the handshake raised.

def smtps(ctx):
    client = smtplib.SMTP_SSL(HOST, road.SERVER.ports["smtps"], timeout=TIMEOUT, context=ctx)
    return client.sock, client.quit


def upgraded(client, upgrade, close, end):
    """The TLS socket of `client` after `upgrade`, and `end`; a client whose
    upgrade failed is closed with `close` (the failed handshake has closed
    its socket already)."""
    try:
        upgrade()
    except BaseException:
        close()
        raise
    return client.sock, end


def smtp_starttls(port_key):
    def connect(ctx):
        client = smtplib.SMTP(HOST, road.SERVER.ports[port_key], timeout=TIMEOUT)
        return upgraded(client, lambda: (client.ehlo("client.test"), client.starttls(context=ctx)), client.close,
                        client.quit)
    return connect


def pop3s(ctx):
    client = poplib.POP3_SSL(HOST, road.SERVER.ports["pop3s"], timeout=TIMEOUT, context=ctx)
    return client.sock, client.quit


def pop3_stls(ctx):
    client = poplib.POP3(HOST, road.SERVER.ports["pop3"], timeout=TIMEOUT)
    return upgraded(client, lambda: client.stls(ctx), client.file.close, client.quit)


def imaps(ctx):
    client = imaplib.IMAP4_SSL(HOST, road.SERVER.ports["imaps"], ssl_context=ctx, timeout=TIMEOUT)
    return client.sock, client.logout


def imap_starttls(ctx):
    client = imaplib.IMAP4(HOST, road.SERVER.ports["imap"], timeout=TIMEOUT)
    return upgraded(client, lambda: client.starttls(ssl_context=ctx), client.file.close, client.logout)


CONNECTORS = {
    "SMTPS": smtps,
    "SMTP STARTTLS": smtp_starttls("smtp"),
    "relay STARTTLS": smtp_starttls("relay"),
    "POP3S": pop3s,
    "POP3 STLS": pop3_stls,
    "IMAPS": imaps,
    "IMAP STARTTLS": imap_starttls,
}


class Policy(unittest.TestCase):
    def test_every_port_refuses_weak_suites_and_old_versions_and_offers_tls13(self):
        refusals = (
            # No forward secrecy, CBC.
            ("AES128-SHA", lambda: suite_context("AES128-SHA"), "SSLV3_ALERT_HANDSHAKE_FAILURE"),
            # Forward secrecy, but CBC.
            ("ECDHE-ECDSA-AES128-SHA", lambda: suite_context("ECDHE-ECDSA-AES128-SHA"),
             "SSLV3_ALERT_HANDSHAKE_FAILURE"),
            ("TLS 1.1", old_version_context, "TLSV1_ALERT_PROTOCOL_VERSION"),
        )
        for port, connect in CONNECTORS.items():
            for name, make_context, alert in refusals:
                with self.subTest(port=port, client=name):
                    with self.assertRaises(ssl.SSLError) as caught:
                        connect(make_context())
                    # The server's alert, not a refusal of the client's own.
                    self.assertEqual(caught.exception.reason, alert, caught.exception)
            with self.subTest(port=port, client="TLS 1.3"):
                sock, end = connect(road.SERVER.context())
                self.assertEqual(sock.version(), "TLSv1.3")
                end()
            with self.subTest(port=port, client="TLS 1.2 with ECDHE-ECDSA-AES256-GCM-SHA384"):
                sock, end = connect(suite_context("ECDHE-ECDSA-AES256-GCM-SHA384"))
                self.assertEqual(sock.cipher()[:2], ("ECDHE-ECDSA-AES256-GCM-SHA384", "TLSv1.2"))
                end()


def message(subject):
    return (f"From: {USER}\r\nTo: {USER}\r\nSubject: {subject}\r\n"
            "Date: Tue, 15 Dec 2026 10:30:00 +0100\r\n\r\nover STARTTLS\r\n").encode()


def imap_subjects_over_starttls():
    """The subjects in the user's INBOX, read over IMAP STARTTLS."""
    client = imaplib.IMAP4(HOST, road.SERVER.ports["imap"], timeout=TIMEOUT)
    try:
        assert "STARTTLS" in client.capabilities, client.capabilities
        imap_ok(client.starttls(ssl_context=road.SERVER.context()))
        # imaplib asks for the capabilities again over TLS.
        assert "STARTTLS" not in client.capabilities, client.capabilities
        assert "AUTH=PLAIN" in client.capabilities, client.capabilities
        imap_ok(client.login(USER, PASSWORD))
        imap_ok(client.select("INBOX"))
        data = imap_ok(client.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
        return {item[1].decode().strip() for item in data if isinstance(item, tuple)}
    finally:
        client.logout()


class StartTlsClients(unittest.TestCase):
    def test_smtplib_on_both_plain_listeners_then_imaplib(self):
        for port_key in ("smtp", "relay"):
            with self.subTest(listener=port_key):
                with smtplib.SMTP(HOST, road.SERVER.ports[port_key], timeout=TIMEOUT) as client:
                    client.ehlo("client.test")
                    self.assertTrue(client.has_extn("starttls"))
                    client.starttls(context=road.SERVER.context())  # checks the certificate for 127.0.0.1
                    client.ehlo("client.test")
                    self.assertFalse(client.has_extn("starttls"))
                    self.assertTrue(client.has_extn("auth"))
                    client.login(USER, PASSWORD)
                    self.assertEqual(client.sendmail(USER, [USER], message(f"smtplib {port_key}")), {})
        subjects = imap_subjects_over_starttls()
        self.assertIn("Subject: smtplib smtp", subjects)
        self.assertIn("Subject: smtplib relay", subjects)

    @unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
    def test_swaks(self):
        proc = subprocess.run(
            ["swaks", "--server", HOST, "--port", str(road.SERVER.ports["smtp"]), "--tls",
             "--auth", "PLAIN", "--auth-user", USER, "--auth-password", PASSWORD,
             "--from", USER, "--to", USER, "--header", "Subject: swaks", "--body", "over STARTTLS",
             "--timeout", str(TIMEOUT)],
            capture_output=True, timeout=TIMEOUT * 3)
        out = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode("utf-8", "replace"))
        self.assertIn("<-  250-STARTTLS", out)
        self.assertIn("<-  220 2.0.0 Ready to start TLS", out)
        self.assertIn("=== TLS started with cipher TLSv1.3", out)
        self.assertIn("<~  235 2.0.0 Authentication succeeded", out)
        self.assertIn("Subject: swaks", imap_subjects_over_starttls())


# -- plaintext behind STARTTLS ---------------------------------------------

def read_reply(sock):
    """One SMTP reply, its lines joined by "\\n"."""
    lines = [read_line(sock)]
    while len(lines[-1]) > 3 and lines[-1][3] == "-":
        lines.append(read_line(sock))
    return "\n".join(lines)


def read_tagged(sock, tag):
    """IMAP lines up to the tagged reply of `tag`."""
    lines = [read_line(sock)]
    while not lines[-1].startswith(tag + " ") and lines[-1]:
        lines.append(read_line(sock))
    return lines


class Injection(unittest.TestCase):
    def upgrade(self, sock):
        return client_context().wrap_socket(sock)

    def test_smtp_commands_sent_in_the_clear_behind_starttls_never_run(self):
        for port_key in ("smtp", "relay"):
            with self.subTest(listener=port_key):
                with socket.create_connection((HOST, road.SERVER.ports[port_key]), timeout=TIMEOUT) as raw:
                    self.assertTrue(read_reply(raw).startswith("220 "))
                    raw.sendall(b"EHLO client.test\r\n")
                    self.assertIn("250-STARTTLS", read_reply(raw))
                    raw.sendall(b"STARTTLS\r\nEHLO evil.test\r\nMAIL FROM:<evil@attacker.test>\r\n")
                    self.assertEqual(read_reply(raw), "220 2.0.0 Ready to start TLS")
                    with self.upgrade(raw) as tls:
                        # No greeting survived the upgrade, injected or not.
                        tls.sendall(b"MAIL FROM:<alice@example.test>\r\n")
                        self.assertEqual(read_reply(tls), "503 5.5.1 Error: send HELO/EHLO first")
                        tls.sendall(b"QUIT\r\n")
                        self.assertTrue(read_reply(tls).startswith("221 "))

    def test_imap_commands_sent_in_the_clear_behind_starttls_never_run(self):
        with socket.create_connection((HOST, road.SERVER.ports["imap"]), timeout=TIMEOUT) as raw:
            self.assertIn(" STARTTLS ", read_line(raw))
            raw.sendall(f"a STARTTLS\r\nb LOGIN {USER} {PASSWORD}\r\n".encode())
            self.assertEqual(read_line(raw), "a OK Begin TLS negotiation now")
            with self.upgrade(raw) as tls:
                tls.sendall(b"c CAPABILITY\r\n")
                lines = read_tagged(tls, "c")
                self.assertEqual(lines[-1], "c OK CAPABILITY completed", lines)
                self.assertNotIn("STARTTLS", lines[0])
                # The injected LOGIN did not log in.
                tls.sendall(b"d SELECT INBOX\r\n")
                self.assertEqual(read_tagged(tls, "d")[-1], "d BAD Command requires authentication")
                tls.sendall(b"e LOGOUT\r\n")
                read_tagged(tls, "e")


class WithoutCertificate(unittest.TestCase):
    def test_no_starttls_is_offered(self):
        ports = service_ports()
        server = Server(args=["-verbose"], config=config_text(ports, relay=True)).start()
        server.wait_for(STARTED)
        try:
            for port_key in ("smtp", "relay"):
                with self.subTest(listener=port_key):
                    with smtplib.SMTP(HOST, ports[port_key], timeout=TIMEOUT) as client:
                        client.ehlo("client.test")
                        self.assertFalse(client.has_extn("starttls"))
                        self.assertEqual(client.docmd("STARTTLS"),
                                         (502, b"5.5.1 Error: command not implemented"))
            client = imaplib.IMAP4(HOST, ports["imap"], timeout=TIMEOUT)
            try:
                self.assertNotIn("STARTTLS", client.capabilities)
                with self.assertRaisesRegex(imaplib.IMAP4.error, "BAD.*STARTTLS is not available"):
                    client._simple_command("STARTTLS")
            finally:
                client.logout()
        finally:
            server.__exit__(None, None, None)


if __name__ == "__main__":
    harness.main()
