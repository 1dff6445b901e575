#!/usr/bin/env python3
"""What hostile IMAP clients cost the real server: its peak memory while
clients push large APPEND literals at it, and its CPU for one command with a
long, self-overlapping sequence set.

    python3 bench/imap_hostile_clients.py --binary build/mail_server [--only literals|sets]
        [--clients 20] [--literal-mib 60] [--messages 3000] [--repeat 3800]

literals: --clients connections log in at once and each APPENDs a literal of
  --literal-mib MiB, once with synchronizing literals ({n}: the data is sent
  only after a "+" continuation) and once with non-synchronizing ones ({n+}:
  the data follows at once). Each variant runs on a fresh server; the figure
  is the server's peak resident memory (VmHWM), beside its size at rest.
sets: a mailbox of --messages messages; FETCH, UID FETCH, STORE, SEARCH and
  UID SEARCH each given "1:4294967295,1:*" repeated --repeat times (about
  64 KiB, the longest line allowed), and, for comparison, "1:*". The figure
  is the server's CPU time (user + system) for the command.

Figures are printed, never checked. The server runs in a temporary directory
under $TMPDIR; its protocol trace (standard output) is thrown away.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import shutil
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import config_text, service_ports  # noqa: E402

DOMAIN = "bench.test"
USER = "hostile"
PASSWORD = "hostile-password-1"
ADDRESS = f"{USER}@{DOMAIN}"
BODY = ("The quick brown fox jumps over the lazy dog; line of a mail-like body.\r\n" * 20)[:1024]


def mailbox_json(count):
    emails = []
    for i in range(count):
        emails.append({
            "id": f"{i:08x}-0000-4000-8000-{i:012x}", "uid": i + 1, "from": "sender@example.com",
            "to": [ADDRESS], "subject": f"Seeded message {i}", "body": BODY,
            "date": "2026-12-01T10:00:00+01:00", "read": False, "deleted": False, "size": len(BODY) + 300,
            "content_type": "text/plain", "has_attachments": False, "attachments": [], "flags": [],
            "message_id": f"<{i}@bench.test>",
        })
    return json.dumps({"emails": emails, "next_uid": count + 1})


class Server:
    """mail_server in a temporary directory, standard output discarded."""

    def __init__(self, binary, messages=0):
        self.dir = tempfile.mkdtemp(prefix="postwick-bench-")
        self.ports = service_ports()
        with open(os.path.join(self.dir, "config.ini"), "w", encoding="utf-8") as f:
            f.write(config_text(self.ports, {DOMAIN: {USER: PASSWORD}}))
        if messages:
            os.makedirs(os.path.join(self.dir, "maildata"))
            with open(os.path.join(self.dir, "maildata", ADDRESS + ".mailbox.json"), "w", encoding="utf-8") as f:
                f.write(mailbox_json(messages))
        self.err = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.monotonic() + 120
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server ended with {self.proc.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.ports["imap"]), timeout=5) as s:
                    if s.recv(200).startswith(b"* OK"):
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the IMAP port did not answer within 120 s")
            time.sleep(0.2)

    def status(self, field):
        """A field of /proc/<pid>/status in KiB."""
        with open(f"/proc/{self.proc.pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.kill()
        self.proc.wait(60)
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.buf = b""
        self.line()  # greeting
        self.command(f"a LOGIN {ADDRESS} {PASSWORD}")

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def command(self, text):
        """Sends a command; returns its tagged reply line."""
        tag = text.split(" ", 1)[0]
        self.sock.sendall(text.encode() + b"\r\n")
        while True:
            line = self.line()
            if line.startswith(tag + " "):
                return line

    def append(self, size, sync):
        """APPENDs a literal of `size` bytes; returns the tagged reply."""
        chunk = b"x" * (1 << 20)
        self.sock.sendall(f"p APPEND INBOX {{{size}{'' if sync else '+'}}}\r\n".encode())
        if sync:
            reply = self.line()
            if not reply.startswith("+"):
                return reply
        left = size
        while left > 0:
            n = min(left, len(chunk))
            self.sock.sendall(chunk[:n])
            left -= n
        self.sock.sendall(b"\r\n")
        while True:
            line = self.line()
            if line.startswith("p "):
                return line

    def close(self):
        self.sock.close()


def literals(args):
    size = args.literal_mib << 20
    print(f"{args.clients} clients, each APPEND of a {args.literal_mib} MiB literal")
    print(f"{'literal':<18} {'at rest':>9} {'peak RSS':>9}  {'replies'}")
    for sync in (True, False):
        srv = Server(args.binary)
        try:
            clients = [Client(srv.ports["imap"]) for _ in range(args.clients)]
            rest = srv.status("VmRSS")
            replies = [None] * len(clients)

            def run(i):
                try:
                    replies[i] = clients[i].append(size, sync)
                except (OSError, RuntimeError) as e:
                    replies[i] = f"<{e}>"

            threads = [threading.Thread(target=run, args=(i,)) for i in range(len(clients))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            peak = srv.status("VmHWM")
            kinds = sorted(set(r.split(" ", 1)[1] if r and " " in r else str(r) for r in replies))
            name = "synchronizing" if sync else "non-synchronizing"
            print(f"{name:<18} {rest / 1024:>7.1f}MB {peak / 1024:>7.1f}MB  {' | '.join(kinds)}")
            for c in clients:
                c.close()
        finally:
            srv.close()


def sets(args):
    srv = Server(args.binary, messages=args.messages)
    try:
        c = Client(srv.ports["imap"])
        c.command("s SELECT INBOX")
        hostile = ",".join(["1:4294967295,1:*"] * args.repeat)
        commands = [
            ("FETCH", "f FETCH {} (UID)"),
            ("UID FETCH", "f UID FETCH {} (UID)"),
            ("STORE", "f STORE {} +FLAGS.SILENT (\\Seen)"),
            ("SEARCH", "f SEARCH {}"),
            ("UID SEARCH", "f UID SEARCH UID {}"),
        ]
        print(f"{args.messages} messages; the long set is {len(hostile)} bytes")
        print(f"{'command':<11} {'1:*':>10} {'long set':>10}  reply")
        for name, form in commands:
            row = []
            reply = ""
            for s in ("1:*", hostile):
                before = srv.cpu_seconds()
                reply = c.command(form.format(s))
                row.append(srv.cpu_seconds() - before)
            print(f"{name:<11} {row[0] * 1e3:>8.0f}ms {row[1] * 1e3:>8.0f}ms  {reply[:40]}")
        c.close()
    finally:
        srv.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--only", choices=["literals", "sets"])
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--literal-mib", type=int, default=60)
    ap.add_argument("--messages", type=int, default=3000)
    ap.add_argument("--repeat", type=int, default=3800)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.only in (None, "literals"):
        literals(args)
    if args.only in (None, "sets"):
        sets(args)


if __name__ == "__main__":
    main()
