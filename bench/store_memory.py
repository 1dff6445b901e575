#!/usr/bin/env python3
"""Resident memory per stored message, with the real server: two mailboxes of
5,000 messages with 4 KiB bodies (seeded as mailbox files, without raw files,
so every body lives only in the mailbox file), each logged in over IMAP and
listed (FETCH 1:* (FLAGS ENVELOPE RFC822.SIZE)), 50 bodies fetched, 100 flags
set and one message delivered by SMTP; then a fold of the 10,000-message
mailbox of a third user, and its peak extra memory.

    python3 bench/store_memory.py --binary build/mail_server

Memory is the server's resident set (VmRSS) after the start (nothing loaded
yet) and after the work; per message is their difference over 10,000.
"""

import argparse
import imaplib
import os
import smtplib
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Server, config_text, service_ports  # noqa: E402
from store_latency import BODY, DOMAIN, mailbox_json  # noqa: E402

USERS = {"u1": "first-password-1", "u2": "second-password-2", "big": "third-password-3"}


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def use_mailbox(srv, user, count):
    addr = f"{user}@{DOMAIN}"
    imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=120)
    imap.login(addr, USERS[user])
    imap.select("INBOX")
    typ, data = imap.fetch("1:*", "(FLAGS ENVELOPE RFC822.SIZE)")
    assert typ == "OK" and len(data) >= count, (typ, len(data))
    for i in range(50):
        typ, data = imap.uid("FETCH", str(1 + i * (count // 50)), "(BODY.PEEK[])")
        assert typ == "OK" and BODY.encode()[:100] in data[0][1], data[0][:1]
    for i in range(100):
        typ, _ = imap.uid("STORE", str(1 + i * (count // 100)), "+FLAGS", "(\\Flagged)")
        assert typ == "OK"
    smtp = smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=60)
    smtp.sendmail(addr, [addr], (f"From: {addr}\r\nTo: {addr}\r\nSubject: one more\r\n\r\n" + BODY).encode())
    smtp.quit()
    return imap


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    ports = service_ports()
    sizes = {"u1": 5000, "u2": 5000, "big": 10000}
    files = {f"maildata/{u}@{DOMAIN}.mailbox.json": mailbox_json(n, u) for u, n in sizes.items()}
    srv = Server(config=config_text(ports, {DOMAIN: USERS}), files=files)
    srv.ports = ports
    try:
        srv.start()
        srv.wait_for("* connection closed", timeout=120)
        time.sleep(1.0)
        pid = srv.proc.pid
        base = status_kib(pid, "VmRSS")
        sessions = [use_mailbox(srv, u, sizes[u]) for u in ("u1", "u2")]
        time.sleep(2.0)  # the flusher's second, and the heap settles
        after = status_kib(pid, "VmRSS")
        per = (after - base) * 1024 / 10000
        print(f"RSS at start {base / 1024:.1f} MiB, after two mailboxes of 5,000 in use {after / 1024:.1f} MiB: "
              f"{per:.0f} bytes per stored message")

        # A fold of 10,000 messages: the peak while it runs (sampled), over
        # the resident set with the mailbox loaded.
        addr = f"big@{DOMAIN}"
        imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=120)
        imap.login(addr, USERS["big"])
        imap.select("INBOX")
        time.sleep(1.0)
        loaded = status_kib(pid, "VmRSS")
        peak = [loaded]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], status_kib(pid, "VmRSS"))
                time.sleep(0.002)

        sampler = threading.Thread(target=sample)
        sampler.start()
        # A flag change on every message fills the journal; a mailbox idle
        # for two seconds folds it into a new mailbox file.
        typ, _ = imap.store("1:*", "+FLAGS", "(\\Seen)")
        assert typ == "OK"
        time.sleep(4.0)
        done.set()
        sampler.join()
        print(f"fold of 10,000 messages: resident {loaded / 1024:.1f} MiB loaded, peak {peak[0] / 1024:.1f} MiB "
              f"(+{(peak[0] - loaded) / 1024:.1f} MiB)")
        imap.logout()
        for s in sessions:
            s.logout()
        srv.stop()
    finally:
        srv.__exit__(None, None, None)


if __name__ == "__main__":
    main()
