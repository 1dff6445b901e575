"""Logins through the real binary: `mail_server -hash-password` and a user
whose password is stored as its hash, over SMTP, POP3 and IMAP; passwords
never reaching standard output or standard error, the verbose log and the
IMAP trace included; imap_trace = false; a large FETCH shown in the trace
as a placeholder."""

import base64
import imaplib
import poplib
import smtplib
import subprocess
import unittest
import warnings

import harness
from harness import Server, config_text, service_ports

STARTED = "服务器已启动，等待连接..."
HOST = "127.0.0.1"
TIMEOUT = 30
PASSWORD = "Tr1cky-pass#word"  # "#" would start an INI comment without the quotes


def hash_password(text):
    proc = subprocess.run([harness.binary(), "-hash-password"], input=text.encode(), capture_output=True,
                          timeout=TIMEOUT)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def crypt_check(password, hashed):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt  # the system's libcrypt, as the server uses it
    return crypt.crypt(password, hashed) == hashed


def smtp_login(ports, user, password):
    with smtplib.SMTP(HOST, ports["smtp"], timeout=TIMEOUT) as s:
        s.ehlo("client.test")
        try:
            s.login(user, password)
            return True
        except smtplib.SMTPAuthenticationError:
            return False


def pop3_login(ports, user, password):
    p = poplib.POP3(HOST, ports["pop3"], timeout=TIMEOUT)
    try:
        p.user(user)
        p.pass_(password)
        return True
    except poplib.error_proto:
        return False
    finally:
        p.quit()


def imap_login(ports, user, password):
    m = imaplib.IMAP4(HOST, ports["imap"], timeout=TIMEOUT)
    try:
        m.login(user, password)
        return True
    except imaplib.IMAP4.error:
        return False
    finally:
        m.logout()


LOGINS = (("SMTP", smtp_login), ("POP3", pop3_login), ("IMAP", imap_login))


class HashPassword(unittest.TestCase):
    def test_prints_a_yescrypt_hash_that_verifies(self):
        for line in (PASSWORD + "\n", PASSWORD + "\r\n", PASSWORD):
            status, out, err = hash_password(line)
            self.assertEqual(status, 0, err)
            hashed = out.strip()
            self.assertEqual(out, hashed + "\n")
            self.assertTrue(hashed.startswith("$y$"), out)
            self.assertTrue(crypt_check(PASSWORD, hashed))
            self.assertFalse(crypt_check(PASSWORD + "x", hashed))
            self.assertNotIn(PASSWORD, out + err)

    def test_refuses_an_empty_password(self):
        for line in ("", "\n"):
            status, out, err = hash_password(line)
            self.assertEqual(status, 1)
            self.assertEqual(out, "")
            self.assertIn("密码不能为空", err)


class HashedLogins(unittest.TestCase):
    def test_the_password_logs_in_and_the_hash_does_not(self):
        status, out, err = hash_password(PASSWORD + "\n")
        self.assertEqual(status, 0, err)
        hashed = out.strip()
        ports = service_ports()
        domains = {"example.test": {"alice": hashed, "bob": "bob-password-22"}}
        with Server(["-verbose"], config=config_text(ports, domains)) as srv:
            srv.wait_for(STARTED)
            for name, login in LOGINS:
                with self.subTest(name):
                    self.assertTrue(login(ports, "alice@example.test", PASSWORD))
                    self.assertFalse(login(ports, "alice@example.test", hashed))
            self.assertTrue(imap_login(ports, "bob@example.test", "bob-password-22"))
            srv.stop()
            output = srv.output()
        self.assertNotIn(PASSWORD, output)
        self.assertNotIn("密码长度不足8位", output)
        for secret in (PASSWORD, hashed):
            plain = base64.b64encode(f"\0alice@example.test\0{secret}".encode()).decode()
            self.assertNotIn(plain, output)


class Trace(unittest.TestCase):
    BODY_LINE = "body-line-that-must-not-be-traced"

    def deliver_large(self, ports):
        body = "\r\n".join([self.BODY_LINE] * 200)
        msg = f"From: bob@example.test\r\nTo: alice@example.test\r\nSubject: big\r\n\r\n{body}\r\n"
        with smtplib.SMTP(HOST, ports["smtp"], timeout=TIMEOUT) as s:
            s.sendmail("bob@example.test", ["alice@example.test"], msg.encode())

    def fetch_all(self, ports):
        m = imaplib.IMAP4(HOST, ports["imap"], timeout=TIMEOUT)
        m.login("alice@example.test", "alice-password-1")
        m.select("INBOX")
        typ, data = m.fetch("1", "(BODY[])")
        m.logout()
        self.assertEqual(typ, "OK")
        self.assertIn(self.BODY_LINE.encode(), data[0][1])

    def run_server(self, extra):
        ports = service_ports()
        domains = {"example.test": {"alice": "alice-password-1", "bob": "bob-password-22"}}
        with Server(["-verbose"], config=config_text(ports, domains, extra_server=extra)) as srv:
            srv.wait_for(STARTED)
            self.deliver_large(ports)
            self.fetch_all(ports)
            srv.stop()
            return srv.stdout, srv.output()

    def test_a_large_literal_is_a_placeholder(self):
        stdout, output = self.run_server("")
        self.assertIn("[IMAP#", stdout)
        self.assertRegex(stdout, r"\] S: \(literal data, \d+ bytes, not shown\)")
        self.assertNotIn(self.BODY_LINE, stdout)
        self.assertNotIn("alice-password-1", output)

    def test_imap_trace_off_prints_nothing(self):
        stdout, output = self.run_server("imap_trace = false")
        self.assertNotIn("[IMAP#", stdout)
        self.assertNotIn("调试模式已启用", output)


if __name__ == "__main__":
    harness.main()
