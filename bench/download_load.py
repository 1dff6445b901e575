#!/usr/bin/env python3
"""Downloads against the real mail_server: IMAP full syncs, POP3 downloads and
idle logged-in IMAP connections, with the server's CPU time per message.

Starts a fresh server (without -verbose, its output to a file), delivers
MESSAGES messages of about 19 KB on average over SMTP (three in four of
4 KiB, one in four of 64 KiB, one in eight with a few lines starting with a
dot), then runs:

  imap  CLIENTS clients, REPEAT syncs each: LOGIN, SELECT INBOX,
        UID FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE), UID FETCH 1:* BODY.PEEK[],
        LOGOUT
  pop3  CLIENTS clients, REPEAT sessions each: USER/PASS, STAT, LIST, UIDL,
        RETR of every message, QUIT
  idle  IDLE connections logged in with INBOX selected; the server's PSS
        (smaps_rollup) before and with them, per connection

and prints messages per second and the server's CPU time (user + system) per
message. Figures are printed, never asserted; on this shared machine compare
CPU per message rather than wall time, and repeat. With --perf FILE the
server is recorded (perf record -g) during the imap and pop3 runs.
Every wait is bounded; all traffic stays on the loopback interface.

    python3 bench/download_load.py --binary build/mail_server [--messages 1000] [--workloads imap,pop3,idle]
"""

import argparse
import os
import random
import resource
import smtplib
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idle_connections  # noqa: E402  (MailServer, harness)

USER = "alice@example.test"
PASSWORD = "alice-password-1"
WAIT = 60.0  # seconds: the bound of every socket wait


def server_cpu(pid):
    """User plus system seconds of the process so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_pss(pid):
    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def message(i, rng):
    big = i % 4 == 3
    size = 64 * 1024 if big else 4 * 1024
    head = (f"From: Sender {i} <sender{i}@remote.test>\r\nTo: {USER}\r\nSubject: message {i} of the load\r\n"
            f"Date: Thu, 17 Dec 2026 04:00:00 +0000\r\nMessage-ID: <load-{i}@remote.test>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n")
    words = ["mail", "server", "download", "message", "line", "text", "copy", "socket", "the", "of"]
    lines = [head]
    n = len(head)
    k = 0
    while n < size - 80:
        line = " ".join(rng.choice(words) for _ in range(11))
        if i % 8 == 5 and k % 37 == 36:
            line = "." + line
        lines.append(line + "\r\n")
        n += len(line) + 2
        k += 1
    return "".join(lines)


def seed(ports, count):
    rng = random.Random(21)
    sent = 0
    while sent < count:
        with smtplib.SMTP("127.0.0.1", ports["smtp"], timeout=WAIT) as s:
            for _ in range(min(50, count - sent)):
                s.sendmail(f"sender{sent}@remote.test", [USER], message(sent, rng).encode())
                sent += 1


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def fill(self):
        chunk = self.s.recv(262144)
        if not chunk:
            raise RuntimeError("connection closed by the server")
        self.buf += chunk

    def line(self):
        start = 0
        while True:
            i = self.buf.find(b"\n", start)
            if i >= 0:
                out = bytes(self.buf[:i + 1])
                del self.buf[:i + 1]
                return out
            start = len(self.buf)
            self.fill()

    def skip(self, n):
        while len(self.buf) < n:
            self.fill()
        del self.buf[:n]

    def dot_terminated(self):
        scan = 0
        while True:
            if self.buf[:3] == b".\r\n":
                del self.buf[:3]
                return
            i = self.buf.find(b"\r\n.\r\n", scan)
            if i >= 0:
                del self.buf[:i + 5]
                return
            scan = max(0, len(self.buf) - 4)
            self.fill()

    def close(self):
        self.s.close()


def imap_cmd(c, tag, text):
    """Sends a command; returns the number of FETCH responses before its tagged reply."""
    c.s.sendall(f"{tag} {text}\r\n".encode())
    fetches = 0
    while True:
        line = c.line()
        first = line
        while line.endswith(b"}\r\n"):
            c.skip(int(line[line.rfind(b"{") + 1:-3]))
            line = c.line()
        if first.startswith(tag.encode() + b" "):
            if not first.startswith(tag.encode() + b" OK"):
                raise RuntimeError(f"{text[:30]}: {first[:100]!r}")
            return fetches
        if b" FETCH (" in first[:48]:
            fetches += 1


def imap_login(port):
    c = Conn(port)
    c.line()
    imap_cmd(c, "a1", f'LOGIN "{USER}" "{PASSWORD}"')
    imap_cmd(c, "a2", "SELECT INBOX")
    return c


def imap_sync(port):
    c = imap_login(port)
    imap_cmd(c, "a3", "UID FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE)")
    n = imap_cmd(c, "a4", "UID FETCH 1:* BODY.PEEK[]")
    imap_cmd(c, "a5", "LOGOUT")
    c.close()
    return n


def pop3_ok(c, cmd=None):
    if cmd is not None:
        c.s.sendall(cmd.encode() + b"\r\n")
    line = c.line()
    if not line.startswith(b"+OK"):
        raise RuntimeError(f"{cmd}: {line[:100]!r}")
    return line


def pop3_download(port):
    c = Conn(port)
    pop3_ok(c)
    pop3_ok(c, f"USER {USER}")
    pop3_ok(c, f"PASS {PASSWORD}")
    n = int(pop3_ok(c, "STAT").split()[1])
    pop3_ok(c, "LIST")
    c.dot_terminated()
    pop3_ok(c, "UIDL")
    c.dot_terminated()
    for k in range(1, n + 1):
        pop3_ok(c, f"RETR {k}")
        c.dot_terminated()
    pop3_ok(c, "QUIT")
    c.close()
    return n


def measure(name, pid, clients, repeat, run):
    counts = [0] * clients
    errors = []

    def client(k):
        try:
            for _ in range(repeat):
                counts[k] += run()
        except (OSError, RuntimeError) as e:
            errors.append(e)

    cpu0, t0 = server_cpu(pid), time.monotonic()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu, wall = server_cpu(pid) - cpu0, time.monotonic() - t0
    n = sum(counts)
    print(f"  {name}: {n} messages in {wall:.2f} s, {n / wall:,.0f} messages/s, "
          f"server CPU {cpu:.2f} s = {cpu / max(n, 1) * 1e6:.1f} us per message"
          + (f"; {len(errors)} errors, first: {errors[0]}" if errors else ""))


def idle(pid, port, count):
    pss0 = server_pss(pid)
    conns = [imap_login(port) for _ in range(count)]
    time.sleep(1.0)
    pss1 = server_pss(pid)
    print(f"  idle: {count} logged-in connections with INBOX selected: PSS {pss0} KiB -> {pss1} KiB, "
          f"{(pss1 - pss0) / count:.1f} KiB per connection")
    for c in conns:
        c.close()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=os.path.join(here, "..", "build", "mail_server"))
    p.add_argument("--messages", type=int, default=1000)
    p.add_argument("--clients", type=int, default=4)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--idle", type=int, default=500)
    p.add_argument("--workloads", default="imap,pop3,idle")
    p.add_argument("--perf", help="record the server with perf into this file during imap and pop3")
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.idle + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    ports = idle_connections.harness.service_ports()
    srv = idle_connections.MailServer(os.path.abspath(args.binary), ports, per_ip=args.idle + 100)
    perf = None
    try:
        srv.wait_ready(ports["imap"])
        t0 = time.monotonic()
        seed(ports, args.messages)
        print(f"  delivered {args.messages} messages in {time.monotonic() - t0:.1f} s")
        work = args.workloads.split(",")
        if args.perf and ("imap" in work or "pop3" in work):
            perf = subprocess.Popen(["perf", "record", "-g", "-o", args.perf, "-p", str(srv.proc.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
        if "imap" in work:
            measure("IMAP full sync", srv.proc.pid, args.clients, args.repeat, lambda: imap_sync(ports["imap"]))
        if "pop3" in work:
            measure("POP3 download", srv.proc.pid, args.clients, args.repeat, lambda: pop3_download(ports["pop3"]))
        if perf:
            perf.send_signal(2)
            perf.wait(WAIT)
            perf = None
        if "idle" in work:
            idle(srv.proc.pid, ports["imap"], args.idle)
    finally:
        if perf:
            perf.kill()
        srv.stop()


if __name__ == "__main__":
    main()
