"""DKIM through the real binary: -dkim-keygen, a key that cannot be loaded,
and a relayed message that an independent verifier (Debian's python3-dkim)
accepts with the DNS record -dkim-keygen printed.

The relay test runs a DNS server (dnsmasq) and an SMTP receiver on port 25
of 127.0.0.2, and is skipped when either cannot run."""

import os
import re
import shutil
import smtplib
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Server, config_text, run_binary, service_ports

TIMEOUT = 60.0
SYSTEM_PYTHON = "/usr/bin/python3"  # where Debian's python3-dkim is installed

VERIFY = r"""
import sys, dkim
message = open(sys.argv[1], 'rb').read()
record = open(sys.argv[2], 'rb').read()
sys.exit(0 if dkim.verify(message, dnsfunc=lambda name, timeout=5: record) else 1)
"""


def txt_record(output, name):
    """The TXT record's text from -dkim-keygen's zone-file line for name."""
    line = next(l for l in output.splitlines() if l.startswith(name + ". IN TXT "))
    strings = re.findall(r'"([^"]*)"', line)
    assert all(len(s) <= 255 for s in strings), line
    return "".join(strings)


def dkim_verifies(message, record):
    with tempfile.TemporaryDirectory() as d:
        msg_path, rec_path = os.path.join(d, "m.eml"), os.path.join(d, "r.txt")
        with open(msg_path, "wb") as f:
            f.write(message)
        with open(rec_path, "w") as f:
            f.write(record)
        proc = subprocess.run([SYSTEM_PYTHON, "-c", VERIFY, msg_path, rec_path],
                              capture_output=True, timeout=TIMEOUT)
        if proc.returncode not in (0, 1):
            raise RuntimeError("verifier failed: " + proc.stderr.decode(errors="replace"))
        return proc.returncode == 0


class Keygen(unittest.TestCase):
    def test_writes_an_owner_only_key_once(self):
        d = tempfile.mkdtemp(prefix="postwick-e2e-")
        try:
            status, out, err = run_binary(["-dkim-keygen", "example.test", "-selector", "s1"], cwd=d)
            self.assertEqual(status, 0, err)
            path = os.path.join(d, "certs", "example.test.dkim.key")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            self.assertIn("dkim_selector = s1\n", out)
            self.assertIn("dkim_key_file = certs/example.test.dkim.key\n", out)
            self.assertTrue(txt_record(out, "s1._domainkey.example.test").startswith("v=DKIM1; k=rsa; p="))
            with open(path, "rb") as f:
                key = f.read()

            status, out, err = run_binary(["-dkim-keygen", "example.test"], cwd=d)
            self.assertEqual(status, 1)
            self.assertIn("已存在", err)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), key)
        finally:
            shutil.rmtree(d, ignore_errors=True)


class Receiver:
    """An SMTP server on addr that accepts every message, one connection at a
    time, and keeps the data (dot-stuffing undone)."""

    def __init__(self, addr):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(addr)
        self.sock.listen(8)
        self.sock.settimeout(0.5)
        self.messages = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                try:
                    self._serve(conn)
                except OSError:
                    pass

    def _serve(self, conn):
        f = conn.makefile("rb")
        conn.sendall(b"220 mx.dest.test ESMTP\r\n")
        while True:
            line = f.readline(4096)
            if not line:
                return
            verb = line[:4].upper()
            if verb in (b"EHLO", b"HELO"):
                conn.sendall(b"250-mx.dest.test\r\n250 8BITMIME\r\n")
            elif verb == b"DATA":
                conn.sendall(b"354 go on\r\n")
                data = b""
                while True:
                    l = f.readline(1 << 20)
                    if not l or l == b".\r\n":
                        break
                    data += l[1:] if l.startswith(b".") else l
                self.messages.append(data)
                conn.sendall(b"250 kept\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"250 ok\r\n")

    def close(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(5)


def wait_for_port(port):
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SignedRelay(unittest.TestCase):
    def setUp(self):
        dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
        if not os.access(dnsmasq, os.X_OK):
            self.skipTest("no dnsmasq")
        try:
            self.receiver = Receiver(("127.0.0.2", 25))
        except OSError as e:
            self.skipTest(f"cannot listen on 127.0.0.2:25: {e}")
        self.addCleanup(self.receiver.close)
        self.dns_port = free_udp_port()
        self.dns = subprocess.Popen(
            [dnsmasq, "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--local=/test/",
             f"--port={self.dns_port}", "--listen-address=127.0.0.1", "--bind-interfaces",
             "--mx-host=dest.test,mx.dest.test,10", "--host-record=mx.dest.test,127.0.0.2"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.dns.stderr.close)
        self.addCleanup(self.dns.wait, 10)
        self.addCleanup(self.dns.terminate)
        time.sleep(0.3)
        if self.dns.poll() is not None:
            self.skipTest("dnsmasq did not start: " + self.dns.stderr.read().decode(errors="replace"))

    def test_relayed_message_verifies_and_a_broken_key_only_warns(self):
        ports = service_ports()
        domains = {"example.test": {"alice": "alice-password-1"}, "broken.test": {"carol": "carol-password-1"}}
        config = config_text(ports, domains, relay=True, extra_server=f"dns_servers = 127.0.0.1:{self.dns_port}")
        config += ("\n[example.test]\ndkim_selector = s1\ndkim_key_file = certs/example.test.dkim.key\n"
                   "[broken.test]\ndkim_selector = s1\ndkim_key_file = certs/missing.key\n")
        srv = Server(config=config)
        status, out, err = run_binary(["-dkim-keygen", "example.test", "-selector", "s1"], cwd=srv.dir)
        self.assertEqual(status, 0, err)
        record = txt_record(out, "s1._domainkey.example.test")
        with srv:
            # Without -verbose only warnings reach standard output.
            srv.wait_for("警告: 域名 broken.test 的DKIM密钥无法加载", stream="stdout")
            wait_for_port(ports["smtp"])

            body = "Hello Bob,\r\n\r\nsigned on its way out.\r\n"
            for sender, password in (("alice@example.test", "alice-password-1"),
                                     ("carol@broken.test", "carol-password-1")):
                data = (f"From: {sender}\r\nTo: bob@dest.test\r\nSubject: dkim e2e\r\n"
                        f"Message-ID: <{sender}.e2e@test>\r\n\r\n{body}")
                with smtplib.SMTP("127.0.0.1", ports["smtp"], timeout=TIMEOUT) as client:
                    client.ehlo("client.test")
                    client.login(sender, password)
                    self.assertEqual(client.sendmail(sender, ["bob@dest.test"], data), {})

            deadline = time.monotonic() + TIMEOUT
            while len(self.receiver.messages) < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(len(self.receiver.messages), 2, srv.output())
            signed, unsigned = self.receiver.messages
            self.assertTrue(signed.startswith(b"DKIM-Signature: v=1; a=rsa-sha256;"), signed[:200])
            self.assertTrue(dkim_verifies(signed, record))
            self.assertFalse(dkim_verifies(signed.replace(b"signed on its way", b"changed on its way"), record))
            self.assertNotIn(b"DKIM-Signature", unsigned)


if __name__ == "__main__":
    harness.main()
