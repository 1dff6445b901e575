#!/usr/bin/env python3
"""One client against the real server: the latency of one delivery (SMTP,
answered after the message is on disk) and of one flag change (IMAP UID
STORE) into a mailbox of 100 and of 10,000 messages, median and p99.

    python3 bench/store_latency.py --binary build/mail_server [--changes 300]

The mailboxes are seeded as mailbox files (4 KiB bodies) before the start,
in a temporary directory under $TMPDIR (use a real disk, not tmpfs).
"""

import argparse
import imaplib
import json
import os
import random
import smtplib
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import Server, config_text, service_ports  # noqa: E402

DOMAIN = "bench.test"
USERS = {"small": "small-password-1", "large": "large-password-2"}
BODY = ("The quick brown fox jumps over the lazy dog; line of a mail-like body.\r\n" * 60)[:4096]


def mailbox_json(count, user="large"):
    """A mailbox file of `count` messages with 4 KiB bodies, addressed to `user`."""
    emails = []
    for i in range(count):
        emails.append({
            "id": f"{i:08x}-0000-4000-8000-{i:012x}", "uid": i + 1, "from": "sender@example.com",
            "to": [f"{user}@{DOMAIN}"], "subject": f"Seeded message {i}", "body": BODY,
            "date": "2026-12-01T10:00:00+01:00", "read": i % 2 == 0, "deleted": False, "size": len(BODY) + 300,
            "content_type": "text/plain", "has_attachments": False, "attachments": [], "flags": [],
            "message_id": f"<{i}@bench.test>",
        })
    return json.dumps({"emails": emails, "next_uid": count + 1}, indent=2)


def quantiles(samples):
    s = sorted(samples)
    return statistics.median(s), s[min(len(s) - 1, int(len(s) * 0.99))]


def measure(srv, user, count, changes):
    addr = f"{user}@{DOMAIN}"
    rng = random.Random(7)
    smtp = smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=60)
    smtp.ehlo("bench.test")
    msg = (f"From: {addr}\r\nTo: {addr}\r\nSubject: bench\r\n\r\n" + BODY).encode()
    deliveries = []
    for _ in range(changes):
        t = time.perf_counter()
        smtp.sendmail(addr, [addr], msg)
        deliveries.append(time.perf_counter() - t)
    smtp.quit()
    imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=60)
    imap.login(addr, USERS[user])
    imap.select("INBOX")
    stores = []
    for i in range(changes):
        uid = rng.randint(1, count)
        t = time.perf_counter()
        typ, _ = imap.uid("STORE", str(uid), "+FLAGS" if i % 2 == 0 else "-FLAGS", "(\\Seen)")
        stores.append(time.perf_counter() - t)
        assert typ == "OK"
    imap.logout()
    return quantiles(deliveries), quantiles(stores)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--changes", type=int, default=300)
    args = ap.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    ports = service_ports()
    sizes = {"small": 100, "large": 10000}
    files = {f"maildata/{u}@{DOMAIN}.mailbox.json": mailbox_json(n) for u, n in sizes.items()}
    srv = Server(config=config_text(ports, {DOMAIN: USERS}), files=files)
    srv.ports = ports
    try:
        srv.start()
        # Without -verbose the ready line is not shown: the IMAP probe, the
        # last step of the start, is.
        srv.wait_for("* connection closed", timeout=120)
        time.sleep(0.5)
        print(f"{'messages':>9} {'operation':<10} {'median':>10} {'p99':>10}")
        rows = {}
        for user, count in sizes.items():
            (dm, dp), (sm, sp) = measure(srv, user, count, args.changes)
            rows[count] = (dm, sm)
            print(f"{count:>9} {'delivery':<10} {dm * 1e3:>8.2f}ms {dp * 1e3:>8.2f}ms")
            print(f"{count:>9} {'STORE':<10} {sm * 1e3:>8.2f}ms {sp * 1e3:>8.2f}ms")
        print(f"10,000 against 100: delivery x{rows[10000][0] / rows[100][0]:.2f}, "
              f"STORE x{rows[10000][1] / rows[100][1]:.2f}")
        srv.stop()
    finally:
        srv.__exit__(None, None, None)


if __name__ == "__main__":
    main()
