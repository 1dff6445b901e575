"""The launch sequence of the real server: its log lines in order, and what
runs when certificates are missing or the relay or IMAP port is taken,
each checked by the log and by which ports answer."""

import errno
import os
import re
import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness
from harness import LOG_LINE, Server, client_context, config_text, make_certificates, read_line, service_ports

STARTED = "服务器已启动，等待连接..."
DOMAINS = {"alpha.test": {"alice": "alice-secret-1"}, "beta.test": {"bob": "bob-secret-22"}}
HOST = "127.0.0.1"
TIMEOUT = 10


def messages(srv):
    """The messages of the log lines on standard error, without date and source."""
    return [LOG_LINE.sub("", line) for line in srv.stderr_lines if LOG_LINE.match(line)]


def greeting(port, tls=False):
    """The first line a listener on 127.0.0.1:port sends, or None when
    nothing accepts the connection (TLS without checking the peer)."""
    try:
        raw = socket.create_connection((HOST, port), timeout=TIMEOUT)
    except OSError:
        return None
    with raw:
        sock = client_context().wrap_socket(raw) if tls else raw
        try:
            sock.settimeout(TIMEOUT)
            return read_line(sock)
        finally:
            if tls:
                sock.close()


def refused(port):
    """True when nothing listens on 127.0.0.1:port."""
    try:
        socket.create_connection((HOST, port), timeout=TIMEOUT).close()
        return False
    except ConnectionRefusedError:
        return True


class Greeter:
    """Another program on a port: listens on every IPv4 interface and sends
    one line to each connection, then closes it; with line None it sends
    nothing and holds the connections until close(). Counts the connections."""

    def __init__(self, port, line):
        self.line = line
        self.count = 0
        self._held = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("0.0.0.0", port))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.count += 1
            if self.line is None:
                self._held.append(conn)
                continue
            with conn:
                try:
                    conn.sendall(self.line.encode() + b"\r\n")
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()
        for conn in self._held:
            conn.close()


def server(ports, relay, certificates, prepare=None):
    """A verbose server (started by `with`) with the test domains, and with
    certificates from a test CA when certificates is set. prepare(srv), when
    given, runs before the start (to lay out certificate files)."""
    srv = Server(args=["-verbose"], config=config_text(ports, DOMAINS, relay=relay))
    try:
        if certificates:
            make_certificates(srv.path("certs"), list(DOMAINS), srv.path("test-ca"))
        if prepare:
            prepare(srv)
    except Exception:
        srv.__exit__(None, None, None)
        raise
    return srv


class Prefix(str):
    """An expected log message of which only the start is known."""


def ordered_subsequence(test, got, expected):
    """Every expected message (or Prefix) appears in got, in this order
    (other lines may come in between: tasks log concurrently)."""
    pos = 0
    for want in expected:
        match = (lambda m: m.startswith(want)) if isinstance(want, Prefix) else (lambda m: m == want)
        found = next((i for i in range(pos, len(got)) if match(got[i])), None)
        if found is None:
            test.fail(f"no {want!r} after line {pos} of the launch log:\n" + "\n".join(got))
        pos = found + 1


def feed_fifo(path, data, timeout=harness.DEFAULT_TIMEOUT):
    """Writes data into the named pipe at path once a reader has opened it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    try:
        os.set_blocking(fd, True)
        os.write(fd, data)
    finally:
        os.close(fd)


class LaunchSequence(unittest.TestCase):
    def test_every_launch_line_in_order(self):
        ports = service_ports()
        with server(ports, relay=True, certificates=True) as srv:
            srv.wait_for(STARTED)
            got = messages(srv)
            p = ports
            ordered_subsequence(self, got, [
                "加载SSL/TLS证书...",
                "初始化TLS配置映射...",
                "尝试为 2 个域名加载证书...",
                "处理域名 alpha.test 的证书",
                "成功加载证书和密钥: certs/alpha.test.pem, certs/alpha.test.key",
                "为域名 alpha.test 创建并保存了TLS配置",
                "设置域名 alpha.test 的证书为默认证书",
                "处理域名 beta.test 的证书",
                "为域名 beta.test 创建并保存了TLS配置",
                "成功加载至少一个证书，设置默认TLS配置",
                "SSL加载成功",
                "SSL状态: true",
                f"配置的端口: SMTP={p['smtp']}, SMTPS={p['smtps']}, POP3={p['pop3']}, POP3S={p['pop3s']}, "
                f"IMAP={p['imap']}, IMAPS={p['imaps']}",
                f"初始化POP3服务器: 监听地址=:{p['pop3']}",
                f"初始化SMTP服务器: 监听地址=:{p['smtp']}, 域名=[alpha.test beta.test]",
                f"SMTP服务器配置完成: 地址=:{p['smtp']}, 最大消息大小=1048576字节, 超时=1m0s",
                f"启动SMTP TLS服务器在端口 {p['smtps']}",
                f"SMTP TLS服务器配置完成: 地址=:{p['smtps']}, 最大消息大小=1048576字节, 超时=1m0s",
                f"启动SMTPS服务器 (端口{p['smtps']})",
                f"正在启动SMTP服务器，地址: :{p['smtp']}",
                f"邮件中继服务已启用，准备在端口 {p['relay']} 启动中继服务器",
                f"邮件中继服务器已启动，地址: :{p['relay']}",
                f"正在启动IMAP服务器，地址: :{p['imap']}",
                f"IMAP服务器在端口 {p['imap']} 上启动",
                "POP3服务器已启动并接受连接",
                "SMTP服务器正在运行并接受连接",
                "IMAP服务器正在运行并接受连接",
                STARTED,
            ])
            # Lines of the service tasks, whose place among the others is not fixed.
            for line in (f"SMTP服务器准备监听端口 {p['smtp']}",
                         f"正在启动邮件中继服务器，地址: :{p['relay']}",
                         f"POP3 server listening on :{p['pop3']} (standard protocol)",
                         f"POP3 SSL server listening on :{p['pop3s']}",
                         "SSL/TLS support enabled for IMAP server (仅限IMAPS专用端口)",
                         f"Starting IMAPS server on :{p['imaps']} (SSL)"):
                self.assertIn(line, got)
            for bad in ("警告", "错误", "SMTP服务器启动失败", "没有响应"):
                self.assertFalse([m for m in got if bad in m], bad)

            # Every listener answers.
            self.assertTrue(greeting(p["smtp"]).startswith("220 "))
            self.assertTrue(greeting(p["relay"]).startswith("220 "))
            self.assertTrue(greeting(p["smtps"], tls=True).startswith("220 "))
            self.assertEqual(greeting(p["pop3"]), "+OK POP3 server ready")
            self.assertEqual(greeting(p["pop3s"], tls=True), "+OK POP3 SSL server ready")
            self.assertTrue(greeting(p["imap"]).startswith("* OK"))
            self.assertTrue(greeting(p["imaps"], tls=True).startswith("* OK"))
            self.assertEqual(srv.stop(), 0, srv.output())


def presented_name(port, server_name=None):
    """The common name of the certificate that a TLS listener on
    127.0.0.1:port presents for server_name (no check of the chain)."""
    ctx = client_context()
    with socket.create_connection((HOST, port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname=server_name) as tls:
            der = tls.getpeercert(binary_form=True)
    pem = ssl.DER_cert_to_PEM_cert(der)
    proc = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "multiline"],
                          input=pem.encode(), capture_output=True, timeout=TIMEOUT)
    match = re.search(r"commonName\s*=\s*(\S+)", proc.stdout.decode())
    return match.group(1) if match else None


class CertificateSources(unittest.TestCase):
    def test_generic_certificate_serves_every_domain(self):
        def generic(srv):
            make_certificates(srv.path("certs"), ["mail.test"], srv.path("test-ca"))
            os.rename(srv.path("certs/mail.test.pem"), srv.path("certs/cert.pem"))
            os.rename(srv.path("certs/mail.test.key"), srv.path("certs/key.pem"))

        ports = service_ports()
        with server(ports, relay=False, certificates=False, prepare=generic) as srv:
            srv.wait_for(STARTED)
            got = messages(srv)
            ordered_subsequence(self, got, [
                "证书文件不存在: certs/alpha.test.pem",
                "证书文件不存在: certs/beta.test.pem",
                "没有域名成功加载证书，尝试加载通用证书...",
                "成功加载通用证书",
                "为域名 alpha.test 设置默认TLS配置",
                "为域名 beta.test 设置默认TLS配置",
                "SSL状态: true",
                STARTED,
            ])
            for name in ("alpha.test", "beta.test", None):
                self.assertEqual(presented_name(ports["smtps"], name), "mail.test")
            self.assertEqual(presented_name(ports["pop3s"]), "mail.test")
            self.assertEqual(presented_name(ports["imaps"]), "mail.test")
            self.assertEqual(srv.stop(), 0, srv.output())

    def test_combined_file_and_the_default_for_a_domain_without_one(self):
        def combined(srv):
            # Chain and key in the certificate file; the key file holds no key.
            make_certificates(srv.path("certs"), ["alpha.test"], srv.path("test-ca"))
            with open(srv.path("certs/alpha.test.key"), encoding="ascii") as f:
                key = f.read()
            with open(srv.path("certs/alpha.test.pem"), "a", encoding="ascii") as f:
                f.write(key)
            srv.write("certs/alpha.test.key", "not a key\n")

        ports = service_ports()
        with server(ports, relay=False, certificates=False, prepare=combined) as srv:
            srv.wait_for(STARTED)
            got = messages(srv)
            ordered_subsequence(self, got, [
                "尝试从单一PEM文件中读取: certs/alpha.test.pem",
                "成功从单一PEM文件加载证书和密钥",
                "为域名 alpha.test 创建并保存了TLS配置",
                "证书文件不存在: certs/beta.test.pem",
                "为域名 beta.test 设置默认TLS配置",
                "SSL状态: true",
                STARTED,
            ])
            self.assertEqual(presented_name(ports["smtps"], "beta.test"), "alpha.test")
            self.assertEqual(presented_name(ports["pop3s"]), "alpha.test")
            self.assertEqual(srv.stop(), 0, srv.output())


class FailureRows(unittest.TestCase):
    def test_without_certificates_no_tls_listener_starts(self):
        ports = service_ports()
        with server(ports, relay=False, certificates=False) as srv:
            srv.wait_for(STARTED)
            got = messages(srv)
            ordered_subsequence(self, got, [
                "加载SSL/TLS证书...",
                "证书文件不存在: certs/alpha.test.pem",
                "证书文件不存在: certs/beta.test.pem",
                "通用证书文件不存在",
                "所有证书加载尝试均失败，SSL将被禁用",
                "SSL加载失败: SSL证书加载失败: 未找到有效的证书，根据项目规则，禁止使用自签名证书, "
                "所有SSL端口服务启动将被跳过",
                "SSL状态: false",
                f"正在启动SMTP服务器，地址: :{ports['smtp']}",
                "邮件中继服务未启用或中继端口未配置，跳过启动中继服务器",
                f"IMAP服务器在端口 {ports['imap']} 上启动",
                "POP3服务器已启动并接受连接",
                "SMTP服务器正在运行并接受连接",
                "IMAP服务器正在运行并接受连接",
                STARTED,
            ])
            self.assertIn("IMAP server will run without SSL/TLS support (已完全禁用TLS)", got)
            for absent in ("启动SMTP TLS服务器在端口", "启动SMTPS服务器", "Starting IMAPS server",
                           "POP3 SSL server listening"):
                self.assertFalse([m for m in got if absent in m], absent)

            self.assertTrue(greeting(ports["smtp"]).startswith("220 "))
            self.assertEqual(greeting(ports["pop3"]), "+OK POP3 server ready")
            self.assertTrue(greeting(ports["imap"]).startswith("* OK"))
            for key in ("smtps", "pop3s", "imaps", "relay"):
                self.assertTrue(refused(ports[key]), f"{key} port {ports[key]} answers")
            self.assertEqual(srv.stop(), 0, srv.output())

    def test_relay_and_imap_ports_taken(self):
        ports = service_ports()
        relay_holder = Greeter(ports["relay"], "220 another program")
        imap_holder = Greeter(ports["imap"], "* OK another program")
        try:
            with server(ports, relay=True, certificates=True) as srv:
                srv.wait_for(STARTED)
                got = messages(srv)
                r, i = ports["relay"], ports["imap"]
                ordered_subsequence(self, got, [
                    "SSL状态: true",
                    f"邮件中继服务已启用，准备在端口 {r} 启动中继服务器",
                    f"正在启动IMAP服务器，地址: :{i}",
                    "POP3服务器已启动并接受连接",
                    "SMTP服务器正在运行并接受连接",
                    # The probe reaches the other program on the IMAP port.
                    "IMAP服务器正在运行并接受连接",
                    STARTED,
                ])
                relay_warning = [m for m in got if m.startswith(f"警告: 邮件中继端口 {r} 不可用: 端口 :{r} 被占用: ")]
                imap_warning = [m for m in got if m.startswith(f"警告: IMAP端口 {i} 不可用: 端口 :{i} 被占用: ")]
                self.assertEqual(len(relay_warning), 1, "\n".join(got))
                self.assertEqual(len(imap_warning), 1, "\n".join(got))
                for absent in ("邮件中继服务器已启动", "正在启动邮件中继服务器", f"IMAP服务器在端口 {i} 上启动",
                               "Starting IMAP server", "Starting IMAPS server", "IMAP server will run"):
                    self.assertFalse([m for m in got if absent in m], absent)
                self.assertGreaterEqual(imap_holder.count, 1)

                # The other programs keep their ports; IMAPS never started; the rest runs.
                self.assertEqual(greeting(r), "220 another program")
                self.assertEqual(greeting(i), "* OK another program")
                self.assertTrue(refused(ports["imaps"]))
                self.assertTrue(greeting(ports["smtp"]).startswith("220 "))
                self.assertTrue(greeting(ports["smtps"], tls=True).startswith("220 "))
                self.assertEqual(greeting(ports["pop3"]), "+OK POP3 server ready")
                self.assertEqual(greeting(ports["pop3s"], tls=True), "+OK POP3 SSL server ready")
                self.assertEqual(srv.stop(), 0, srv.output())
        finally:
            relay_holder.close()
            imap_holder.close()

    def test_ports_taken_between_the_checks_and_the_binds(self):
        # The certificate file is a named pipe: the start stops while it reads
        # it, after the checks of the SMTP, SMTPS and POP3 ports and before
        # their listeners bind. Other programs take those ports in that moment:
        # the SMTP task's trial bind fails, and the SMTPS and POP3 serve loops
        # end at once. The POP3 port's program never greets.
        ports = service_ports()
        pem = {}

        def piped_certificate(srv):
            make_certificates(srv.path("certs"), ["alpha.test"], srv.path("test-ca"))
            with open(srv.path("certs/alpha.test.pem"), "rb") as f:
                pem["data"] = f.read()
            os.remove(srv.path("certs/alpha.test.pem"))
            os.mkfifo(srv.path("certs/alpha.test.pem"))

        holders = []
        try:
            with server(ports, relay=True, certificates=False, prepare=piped_certificate) as srv:
                srv.wait_for("证书和密钥文件均存在，尝试加载...")
                holders = [Greeter(ports["smtp"], "220 another program"),
                           Greeter(ports["smtps"], "220 another program"),
                           Greeter(ports["pop3"], None)]
                feed_fifo(srv.path("certs/alpha.test.pem"), pem["data"])
                srv.wait_for(STARTED)
                got = messages(srv)
                smtp, relay, imap = ports["smtp"], ports["relay"], ports["imap"]
                ordered_subsequence(self, got, [
                    f"使用地址: SMTP=:{smtp}, POP3=:{ports['pop3']}",
                    "SSL状态: true",
                    f"初始化POP3服务器: 监听地址=:{ports['pop3']}",
                    f"启动SMTPS服务器 (端口{ports['smtps']})",
                    f"正在启动SMTP服务器，地址: :{smtp}",
                    f"邮件中继服务器已启动，地址: :{relay}",
                    f"IMAP服务器在端口 {imap} 上启动",
                    Prefix("警告: POP3服务器没有响应: 无法读取服务器响应: "),
                    Prefix(f"SMTP服务器启动失败: 无法绑定到SMTP端口 {smtp}: "),
                    "IMAP服务器正在运行并接受连接",
                    STARTED,
                ])
                # The service tasks' own lines.
                ordered_subsequence(self, got, [f"SMTP服务器准备监听端口 {smtp}",
                                                Prefix(f"严重警告: SMTP端口 {smtp} 不可用: ")])
                ordered_subsequence(self, got, [Prefix("POP3服务器错误: ")])
                ordered_subsequence(self, got, [Prefix("SMTPS服务器错误: ")])
                for absent in ("SMTP服务器正在运行并接受连接", "SMTP服务器已成功启动", "Starting POP3 SSL server"):
                    self.assertFalse([m for m in got if absent in m], absent)

                # The other programs keep their ports; POP3S never started;
                # relay, IMAP and IMAPS run.
                self.assertEqual(greeting(smtp), "220 another program")
                self.assertEqual(greeting(ports["smtps"]), "220 another program")
                self.assertGreaterEqual(holders[2].count, 1)
                self.assertTrue(refused(ports["pop3s"]))
                self.assertTrue(greeting(relay).startswith("220 "))
                self.assertTrue(greeting(imap).startswith("* OK"))
                self.assertTrue(greeting(ports["imaps"], tls=True).startswith("* OK"))
                self.assertEqual(srv.stop(), 0, srv.output())
        finally:
            for holder in holders:
                holder.close()

    def test_without_verbose_only_the_warnings_are_shown(self):
        # The IMAP port is held by a program that never greets: the IMAP
        # probe, the last one, gives up on it with a warning.
        ports = service_ports()
        relay_holder = Greeter(ports["relay"], "220 another program")
        imap_holder = Greeter(ports["imap"], None)
        try:
            with Server(config=config_text(ports, DOMAINS, relay=True)) as srv:
                for warning in (f"警告: 邮件中继端口 {ports['relay']} 不可用: ",
                                f"警告: IMAP端口 {ports['imap']} 不可用: ",
                                "警告: IMAP服务器没有响应: 无法读取服务器响应: "):
                    self.assertTrue(LOG_LINE.match(srv.wait_for(warning, stream="stdout")))
                self.assertGreaterEqual(imap_holder.count, 1)
                self.assertEqual(srv.stop(), 0, srv.output())
                for line in srv.stdout_lines:
                    self.assertTrue(LOG_LINE.match(line), line)
                    self.assertTrue(any(w in line for w in ("错误", "警告", "Error", "Warning")), line)
                for quiet in ("SSL状态", "POP3服务器已启动并接受连接", "SMTP服务器正在运行并接受连接"):
                    self.assertNotIn(quiet, srv.stdout + srv.stderr)
        finally:
            relay_holder.close()
            imap_holder.close()


if __name__ == "__main__":
    harness.main()
