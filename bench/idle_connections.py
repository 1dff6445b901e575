#!/usr/bin/env python3
"""Idle connections against the real mail_server: what they cost and how
fast they are taken.

For each service asked for, starts a fresh server (its soft limit on open
files lowered to 1024, as a shell usually leaves it, so that the server's own
raise to the hard limit is part of the run) with max_connections_per_ip
raised above the count, opens COUNT connections from 127.0.0.1 that read
their greeting and then say nothing, and prints:

  - the time from the first connect until every greeting has arrived,
  - the server's resident memory (VmRSS) and threads before and with them,
  - the same for a flood of COUNT connections from one address at the
    default limit of 50: how fast the refusals come and what they cost.

Figures are printed, never asserted. Every wait is bounded; all traffic stays
on the loopback interface.

    python3 bench/idle_connections.py --binary build/mail_server [--count 2000] [--services imap,pop3,smtp]
"""

import argparse
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time
import shutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402  (config_text, service_ports)

WAIT = 60.0  # seconds: the bound of every wait


def proc_status(pid):
    """(VmRSS in KiB, threads) of a process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def lower_soft_nofile():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))


class MailServer:
    def __init__(self, binary, ports, per_ip):
        self.dir = tempfile.mkdtemp(prefix="postwick-bench-")
        extra = "" if per_ip is None else f"max_connections_per_ip = {per_ip}"
        with open(os.path.join(self.dir, "config.ini"), "w", encoding="utf-8") as f:
            f.write(harness.config_text(ports, extra_server=extra))
        # Output goes to a file: the plain IMAP listener traces every line.
        self.out = open(os.path.join(self.dir, "server.log"), "wb")
        # Without -verbose, as it usually runs: only warnings and errors are logged.
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=lower_soft_nofile)

    def log(self):
        with open(os.path.join(self.dir, "server.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_ready(self, port):
        """Waits until the service greets (and its start-up probes are over)."""
        deadline = time.monotonic() + WAIT
        while True:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the server did not start:\n" + self.log()[-2000:])
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    if s.recv(512):
                        break
            except OSError:
                pass
            time.sleep(0.1)
        time.sleep(3)  # the start-up probes take about two seconds

    def open_files_limit(self):
        with open(f"/proc/{self.proc.pid}/limits", encoding="ascii") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return " / ".join(line.split()[3:5])
        return "?"

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(WAIT)
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def open_idle(port, count, source="127.0.0.1"):
    """Opens count connections from `source` and reads each one's first line.
    Returns (sockets, seconds until every first line arrived, first lines)."""
    sel = selectors.DefaultSelector()
    socks, firsts = [], {}
    start = time.monotonic()
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.settimeout(WAIT)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, bytearray())
        socks.append(s)
    deadline = start + WAIT
    pending = count
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1.0):
            buf = key.data
            try:
                chunk = key.fileobj.recv(4096)
            except OSError:
                chunk = b""
            buf += chunk
            if b"\n" in buf or not chunk:
                firsts[key.fileobj] = bytes(buf.split(b"\n", 1)[0]).rstrip(b"\r")
                sel.unregister(key.fileobj)
                pending -= 1
    elapsed = time.monotonic() - start
    sel.close()
    return socks, elapsed, [firsts.get(s, b"<nothing>") for s in socks]


def settle(pid, seconds=1.0):
    time.sleep(seconds)
    return proc_status(pid)


def run_service(binary, service, count):
    ports = harness.service_ports()
    port = ports[service]
    print(f"\n== {service.upper()} (port {port}), {count} idle connections")

    srv = MailServer(binary, ports, per_ip=count + 100)
    try:
        srv.wait_ready(port)
        print(f"  server's open-file limit (soft / hard), started with a soft limit of 1024: "
              f"{srv.open_files_limit()}")
        rss0, threads0 = settle(srv.proc.pid)
        socks, elapsed, firsts = open_idle(port, count)
        rss1, threads1 = settle(srv.proc.pid)
        greeted = sum(1 for f in firsts if not f.startswith(b"<") and b"Too many" not in f)
        print(f"  greeted {greeted}/{count} in {elapsed:.3f} s ({count / elapsed:,.0f} connections/s)")
        print(f"  RSS {rss0 / 1024:.1f} MiB -> {rss1 / 1024:.1f} MiB "
              f"(+{(rss1 - rss0) / count:.1f} KiB per connection); threads {threads0} -> {threads1}")
        for s in socks:
            s.close()
        deadline = time.monotonic() + WAIT
        while proc_status(srv.proc.pid)[1] > threads0 and time.monotonic() < deadline:
            time.sleep(0.2)
        rss2, threads2 = proc_status(srv.proc.pid)
        print(f"  after closing them: RSS {rss2 / 1024:.1f} MiB, threads {threads2}")
    finally:
        srv.stop()

    srv = MailServer(binary, ports, per_ip=None)
    try:
        srv.wait_ready(port)
        rss0, threads0 = settle(srv.proc.pid)
        socks, elapsed, firsts = open_idle(port, count, source="127.0.0.2")
        rss1, threads1 = settle(srv.proc.pid)
        refused = sum(1 for f in firsts if b"Too many" in f or f in (b"", b"<nothing>"))
        print(f"  flood from 127.0.0.2 at the default limit: {count - refused} served, {refused} refused, "
              f"all answered in {elapsed:.3f} s; RSS {rss0 / 1024:.1f} -> {rss1 / 1024:.1f} MiB, "
              f"threads {threads0} -> {threads1}; warnings logged: {srv.log().count('连接数已达上限')}")
        for s in socks:
            s.close()
    finally:
        srv.stop()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=os.path.join(here, "..", "build", "mail_server"))
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--services", default="imap,pop3,smtp")
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for service in args.services.split(","):
        run_service(os.path.abspath(args.binary), service.strip(), args.count)


if __name__ == "__main__":
    main()
