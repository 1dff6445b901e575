"""The command line, the configuration on first start, exit statuses, the
log filter and the stop signal, driven through the real binary."""

import os
import re
import signal
import socket
import stat
import unittest

import harness
from harness import LOG_LINE, Server, config_text, run_binary, service_ports

STARTED = "服务器已启动，等待连接..."
STOPPING = "收到退出信号，正在关闭服务器..."

OPTIONS = ["config", "dkim-keygen", "domain", "hash-password", "help", "imap-port", "no-relay", "pop3-port",
           "queue", "relay", "relay-port", "selector", "smtp-port", "verbose", "version"]


def log_lines(text):
    return [line for line in text.splitlines() if LOG_LINE.match(line)]


def not_trace(lines):
    """The lines that are not the plain IMAP listener's protocol trace, which
    goes to standard output whatever the log filter (the start-up probe
    connects to IMAP, so the trace shows that connection)."""
    return [line for line in lines if not line.startswith("[IMAP#")]


class VersionAndHelp(unittest.TestCase):
    def check_version(self, out):
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        self.assertEqual(lines[0], "Postwick 版本 1.0.0")
        self.assertRegex(lines[1], r"^作者: .+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertRegex(lines[2], r"^网站: https?://\S+$")

    def test_version(self):
        status, out, err = run_binary(["-version"])
        self.assertEqual(status, 0, err)
        self.check_version(out)

    def test_version_wins_over_help(self):
        for args in (["-version", "-help"], ["-help", "--version"]):
            status, out, err = run_binary(args)
            self.assertEqual(status, 0, err)
            self.check_version(out)
            self.assertNotIn("-config", err)

    def check_listing(self, err):
        names = re.findall(r"^  -([\w-]+)", err, re.M)
        self.assertEqual(names, OPTIONS, err)
        self.assertIn("  -config string\n    \t指定配置文件路径 (默认值 \"config.ini\")\n", err)
        self.assertIn("  -smtp-port int\n    \t指定SMTP端口 (优先级高于配置文件)\n", err)
        self.assertIn("  -verbose\n    \t启用详细日志输出\n", err)

    def test_help(self):
        status, out, err = run_binary(["-help"])
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("Postwick - "), out)
        self.assertEqual(lines[1:5], ["", "用法:", "  mail_server [选项]", ""])
        self.assertEqual(lines[5], "选项:")
        self.assertIn("\n邮件发送规则:\n  如果目标邮箱为本站已配置的域名，则使用Smtp服务器发送给本机\n", out)
        self.assertTrue(out.endswith("  由邮件中继服务器直接发送给对方的邮件服务器\n"), out)
        self.check_listing(err)

    def test_h_prints_usage(self):
        for arg in ("-h", "--h"):
            status, out, err = run_binary([arg])
            self.assertEqual(status, 0, err)
            self.assertEqual(out, "")
            self.check_listing(err)

    def test_malformed_command_line(self):
        cases = [
            (["-nope"], "未定义的选项: -nope"),
            (["-smtp-port=abc"], "选项 -smtp-port 的值无效"),
            (["-config"], "选项 -config 需要一个参数"),
            (["-verbose=maybe"], "选项 -verbose 的布尔值 \"maybe\" 无效"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                status, out, err = run_binary(args)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(error), err)
                self.check_listing(err)

    def test_nothing_is_written_for_version(self):
        with Server(args=["-version"]) as srv:
            self.assertEqual(srv.wait_exit(), 0)
            self.assertEqual(os.listdir(srv.dir), [])


class StartAndStop(unittest.TestCase):
    def test_first_start_writes_and_loads_the_default_file(self):
        ports = service_ports()
        args = ["-verbose", f"-smtp-port={ports['smtp']}", f"-pop3-port={ports['pop3']}",
                f"-imap-port={ports['imap']}", f"-relay-port={ports['relay']}"]
        with Server(args=args) as srv:
            srv.wait_for("配置加载完成: 2个域名, 共3个用户", stream="stderr")
            self.assertIn("已配置 2 个域名: [", srv.stderr)
            text = srv.read("config.ini")
            self.assertIn("[server]", text)
            mode = stat.S_IMODE(os.stat(srv.path("config.ini")).st_mode)
            self.assertEqual(mode & 0o077, 0, oct(mode))
            passwords = re.findall(r"^\w+_password = (\S+)", text, re.M)
            self.assertEqual(len(passwords), 3, text)
            self.assertEqual(len(set(passwords)), 3, text)
            for password in passwords:
                self.assertGreaterEqual(len(password), 16)
            # The SMTPS port of the default file (2465) cannot be moved from
            # the command line: a busy 2465 ends the start with status 1.
            try:
                srv.wait_for(STARTED, timeout=60)
                status = srv.stop()
            except AssertionError:
                status = srv.wait_exit()
                self.assertIn("错误: SMTPS端口 2465 不可用", srv.stderr)
                self.assertEqual(status, 1)
            for password in passwords:
                self.assertNotIn(password, srv.stdout + srv.stderr)
            self.assertIn(status, (0, 1))

    def test_sigterm_and_sigint_end_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                ports = service_ports()
                with Server(args=["-verbose"], config=config_text(ports)) as srv:
                    srv.wait_for(STARTED)
                    self.assertEqual(srv.stop(sig), 0, srv.output())
                    self.assertTrue(srv.stderr_lines[-1].endswith(": " + STOPPING), srv.output())

    def test_config_error_exits_1(self):
        ports = service_ports()
        cases = [
            # an unreadable file: shown without -verbose, since it says 错误
            (config_text(ports) + "\nthis is not a key line\n", [],
             "错误: 加载配置失败: 无法加载配置文件: 第", "stdout"),
            (config_text(ports).replace(f"smtp_port = {ports['smtp']}", "smtp_port = 25x"), ["-verbose"],
             "错误: 加载配置失败: 配置文件中SMTP端口无效: 整数 \"25x\"", "stderr"),
            ("[server]\nsmtp_port = 1\npop3_port = 2\nimap_port = 3\n", [],
             "错误: 加载配置失败: 配置错误: 未指定任何域名", "stdout"),
        ]
        for text, args, line, stream in cases:
            with self.subTest(line=line):
                with Server(args=args, config=text) as srv:
                    self.assertEqual(srv.wait_exit(), 1, srv.output())
                    self.assertIn(line, getattr(srv, stream), srv.output())
                    self.assertEqual(srv.read("config.ini"), text)  # never replaced

    def test_busy_main_port_exits_1(self):
        # Without -verbose the fatal line is still shown, naming the port and
        # the cause.
        cases = [("smtp", "SMTP", ["-verbose"], "stderr"), ("smtp", "SMTP", [], "stdout"),
                 ("smtps", "SMTPS", [], "stdout"), ("pop3", "POP3", [], "stdout")]
        for key, name, args, stream in cases:
            with self.subTest(port=name, args=args):
                ports = service_ports()
                holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    holder.bind(("0.0.0.0", ports[key]))
                    holder.listen(1)
                    with Server(args=args, config=config_text(ports)) as srv:
                        self.assertEqual(srv.wait_exit(), 1, srv.output())
                        self.assertIn(f"错误: {name}端口 {ports[key]} 不可用: 端口 :{ports[key]} 被占用",
                                      getattr(srv, stream), srv.output())
                        self.assertNotIn(STARTED, srv.output())
                    # The holder's listener still works.
                    with socket.create_connection(("127.0.0.1", ports[key]), timeout=5):
                        pass
                finally:
                    holder.close()

    def test_command_line_overrides(self):
        ports = service_ports()
        other = harness.free_ports(1)[0]
        args = ["-verbose", f"-smtp-port={other}", "-pop3-port=0", "-imap-port=-5",
                "-relay", "-no-relay", "-domain", "new.test"]
        with Server(args=args, config=config_text(ports)) as srv:
            srv.wait_for(STARTED)
            err = srv.stderr
            self.assertIn(f"使用命令行指定的SMTP端口: {other}", err)
            self.assertNotIn("使用命令行指定的POP3端口", err)
            self.assertNotIn("使用命令行指定的IMAP端口", err)
            self.assertIn("警告: --relay 和 --no-relay 选项同时指定，将使用 --relay", err)
            self.assertIn("添加命令行指定的域名: new.test", err)
            self.assertIn(f"使用地址: SMTP=:{other}, POP3=:{ports['pop3']}", err)
            self.assertEqual(srv.stop(), 0)

        # A domain that is listed already changes nothing.
        with Server(args=["-verbose", "-domain=example.test"], config=config_text(ports)) as srv:
            srv.wait_for(STARTED)
            self.assertNotIn("添加命令行指定的域名", srv.stderr)
            self.assertEqual(srv.stop(), 0)


class LogFilter(unittest.TestCase):
    # bob's short password gives a warning line while loading.
    DOMAINS = {"example.test": {"alice": "alice-password-1", "bob": "short"}}
    WARNING = "警告: 用户 bob@example.test 的密码长度不足8位，不符合安全规则"

    def test_without_verbose_only_marked_lines_reach_stdout(self):
        with Server(config=config_text(service_ports(), self.DOMAINS)) as srv:
            srv.wait_for(self.WARNING, stream="stdout")
            self.assertEqual(srv.stop(), 0, srv.output())
            out = log_lines(srv.stdout)
            self.assertTrue(out, srv.output())
            self.assertEqual(len(out), len(not_trace(srv.stdout_lines)), "every stdout line is a log line")
            for line in out:
                self.assertTrue(any(w in line for w in ("错误", "警告", "Error", "Warning")), line)
            self.assertNotIn("加载配置...", srv.stdout)
            self.assertNotIn(STOPPING, srv.stdout)
            self.assertEqual(log_lines(srv.stderr), [], srv.output())

    def test_with_verbose_every_line_goes_to_stderr(self):
        with Server(args=["-verbose"], config=config_text(service_ports(), self.DOMAINS)) as srv:
            srv.wait_for(STARTED, stream="stderr")
            self.assertEqual(srv.stop(), 0, srv.output())
            err = log_lines(srv.stderr)
            messages = [LOG_LINE.sub("", line) for line in err]
            self.assertEqual(messages[:4], ["已启用详细日志模式", "Postwick v1.0.0 正在启动...",
                                            messages[2], "加载配置..."])
            self.assertTrue(messages[2].startswith("作者: "))
            self.assertIn(self.WARNING, messages)
            self.assertEqual(messages[-1], STOPPING)
            self.assertEqual(not_trace(srv.stdout_lines), [])
            self.assertRegex(err[0], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} run\.cpp:\d+: 已启用详细日志模式$")


if __name__ == "__main__":
    harness.main()
