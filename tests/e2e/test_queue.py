"""The outbound queue with the real binary: external recipients that will not
be relayed are refused at RCPT; a message that waits for an exchanger that is
down survives a kill -9 and is delivered exactly once after the restart;
`-queue` lists what waits; a malformed queue setting stops the start.

A dnsmasq child answers the MX records of the test domain, and a small SMTP
receiver listens on port 25 of a loopback address (root is needed for that
port; the test is skipped without it, or without dnsmasq). The server is only
ever signalled through its pid.
"""

import os
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Server, config_text, service_ports, run_binary

STARTED = "服务器已启动，等待连接..."
HOST = "127.0.0.1"
TIMEOUT = 30
DOMAIN = "home.test"
USERS = {"ann": "ann-password-1", "ben": "ben-password-2"}
MX_ADDR = "127.0.17.9"  # the exchanger of far.test
DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"


class Receiver:
    """An SMTP receiver on MX_ADDR:25 that accepts everything and keeps the
    transactions (sender, recipients, data)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((MX_ADDR, 25))
        self.sock.listen(8)
        self.messages = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(TIMEOUT)
                try:
                    self._serve(conn.makefile("rwb"))
                except (OSError, ValueError):
                    pass

    def _serve(self, f):
        def send(line):
            f.write(line.encode() + b"\r\n")
            f.flush()
        send("220 far.test ESMTP")
        sender, rcpts = None, []
        while True:
            line = f.readline(4096)
            if not line:
                return
            cmd = line.decode("utf-8", "replace").strip()
            upper = cmd.upper()
            if upper.startswith("EHLO") or upper.startswith("HELO"):
                send("250 far.test")
            elif upper.startswith("MAIL FROM:"):
                sender, rcpts = cmd[10:].strip("<> "), []
                send("250 ok")
            elif upper.startswith("RCPT TO:"):
                rcpts.append(cmd[8:].strip("<> "))
                send("250 ok")
            elif upper == "DATA":
                send("354 go ahead")
                data = b""
                while True:
                    dl = f.readline(65536)
                    if not dl or dl == b".\r\n":
                        break
                    data += dl[1:] if dl.startswith(b".") else dl
                with self.lock:
                    self.messages.append((sender, list(rcpts), data))
                send("250 queued")
            elif upper == "QUIT":
                send("221 bye")
                return
            else:
                send("250 ok")

    def received(self):
        with self.lock:
            return list(self.messages)

    def close(self):
        self.sock.close()
        self.thread.join(TIMEOUT)


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class QueueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("port 25 needs root")
        if not os.access(DNSMASQ, os.X_OK):
            raise unittest.SkipTest("dnsmasq is not installed")
        cls.dns_dir = tempfile.mkdtemp(prefix="postwick-dns-")
        cls.dns_port = free_udp_port()
        cls.dns = subprocess.Popen(
            [DNSMASQ, "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--local=/test/",
             f"--port={cls.dns_port}", "--listen-address=127.0.0.1", "--bind-interfaces",
             "--mx-host=far.test,mx.far.test,10", f"--host-record=mx.far.test,{MX_ADDR}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        if cls.dns.poll() is not None:
            raise unittest.SkipTest("dnsmasq did not start")

    @classmethod
    def tearDownClass(cls):
        cls.dns.terminate()
        cls.dns.wait(TIMEOUT)
        shutil.rmtree(cls.dns_dir, ignore_errors=True)

    def server(self, relay=True, extra=""):
        ports = service_ports()
        extra = f"dns_servers = 127.0.0.1:{self.dns_port}\nrelay_retry_intervals = 1s\n" + extra
        srv = Server(args=["-verbose"], config=config_text(ports, {DOMAIN: USERS}, relay=relay, extra_server=extra))
        srv.ports = ports
        return srv

    def smtp(self, srv, user=None):
        client = smtplib.SMTP(HOST, srv.ports["smtp"], timeout=TIMEOUT)
        client.ehlo("client.test")
        if user:
            client.login(f"{user}@{DOMAIN}", USERS[user])
        return client

    def test_rcpt_refuses_what_will_not_be_relayed(self):
        for relay, user, sender, reason in [
            (False, "ann", f"ann@{DOMAIN}", "邮件中继服务未启用"),
            (True, None, f"ann@{DOMAIN}", "未经身份验证"),
            (True, "ann", f"ben@{DOMAIN}", "不一致"),
        ]:
            with self.subTest(relay=relay, user=user, sender=sender):
                with self.server(relay=relay) as srv:
                    srv.wait_for(STARTED)
                    with self.smtp(srv, user) as c:
                        c.mail(sender)
                        code, text = c.rcpt("someone@far.test")
                        self.assertEqual(code, 550)
                        self.assertTrue(text.decode().startswith("5.7.1 "), text)
                        self.assertIn(reason, text.decode())
                        self.assertEqual(c.rcpt(f"ben@{DOMAIN}")[0], 250)  # local: unaffected

    def test_message_waiting_at_a_kill_is_delivered_once_after_restart(self):
        with self.server() as srv:
            srv.wait_for(STARTED)
            with self.smtp(srv, "ann") as c:
                c.sendmail(f"ann@{DOMAIN}", ["carl@far.test", f"ben@{DOMAIN}"],
                           b"Subject: waits\r\n\r\nfor the exchanger\r\n")
            srv.wait_for("[SMTP中继] 邮件延迟投递: ID=")  # nobody listens on port 25 yet
            status, out, err = run_binary(["-queue"], cwd=srv.dir)
            self.assertEqual(status, 0, err)
            self.assertIn("发送队列中有 1 封邮件", out)
            self.assertIn(f"发件人=ann@{DOMAIN}", out)
            # Tried once at least: with a retry interval of 1 s, a slow start
            # of the listing (sanitizers) can see a second try.
            self.assertRegex(out, r"carl@far\.test 状态=待发送 尝试次数=[1-9]")
            srv.proc.send_signal(signal.SIGKILL)
            srv.wait_exit()
            srv._close_pipes()

            rx = Receiver()
            try:
                srv.start()
                srv.wait_for("[SMTP中继] 发送队列已载入: 1 封邮件等待发送")
                srv.wait_for("[SMTP中继] 邮件已移出发送队列: ID=")
                time.sleep(1.5)  # a second delivery would come within the retry interval
                got = rx.received()
                self.assertEqual(len(got), 1, got)
                self.assertEqual(got[0][0], f"ann@{DOMAIN}")
                self.assertEqual(got[0][1], ["carl@far.test"])
                self.assertIn(b"for the exchanger", got[0][2])
                status, out, _ = run_binary(["-queue"], cwd=srv.dir)
                self.assertEqual(out, "发送队列为空\n")
            finally:
                rx.close()

    def test_malformed_queue_setting_stops_the_start(self):
        with self.server(extra="relay_queue_lifetime = forever\n") as srv:
            self.assertEqual(srv.wait_exit(), 1)
            self.assertIn("错误: 加载配置失败: 配置文件中relay_queue_lifetime无效: 时长 \"forever\" 无效", srv.output())


if __name__ == "__main__":
    harness.main()
