"""The mail store under a hard stop: whatever a client was told is done
survives a kill -9 at a random moment of a mixed load (deliveries, \\Seen
changes, expunges), and a start folds the change journals into the mailbox
files before it accepts connections. Also: a mailbox that takes deliveries
without pause still serves IMAP in bounded time, and the leftovers of an
interrupted mailbox write are removed when the mailbox is loaded.

Every client is Python's; the server is only ever signalled through its pid.
"""

import collections
import glob
import imaplib
import json
import os
import poplib
import random
import re
import smtplib
import sys
import threading
import time
import unittest

import harness
from harness import Server, config_text, imap_ok, service_ports

STARTED = "服务器已启动，等待连接..."
HOST = "127.0.0.1"
TIMEOUT = 30  # per client operation; the server may run under sanitizers

DOMAIN = "crash.test"
USERS = {"ann": "ann-password-1", "ben": "ben-password-2", "cy": "cy-password-33", "dee": "dee-password-4"}


def address(user):
    return f"{user}@{DOMAIN}"


def password(addr):
    return USERS[addr.split("@")[0]]


def new_server():
    ports = service_ports()
    srv = Server(args=["-verbose"], config=config_text(ports, {DOMAIN: USERS}))
    srv.ports = ports
    return srv


def start(srv):
    srv.start()
    srv.wait_for(STARTED)


def message(sender, recipient, subject):
    lines = [f"From: {sender}", f"To: {recipient}", f"Subject: {subject}",
             "Date: Wed, 16 Dec 2026 09:00:00 +0000", "MIME-Version: 1.0",
             "Content-Type: text/plain; charset=utf-8", "",
             f"The body of {subject}.", "A second line to give it some length." * 4]
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


def smtp_session(srv, sender):
    client = smtplib.SMTP(HOST, srv.ports["smtp"], timeout=TIMEOUT)
    try:
        client.ehlo("client.test")
        client.login(sender, password(sender))
    except BaseException:
        client.close()
        raise
    return client


def imap_session(srv, addr):
    client = imaplib.IMAP4(HOST, srv.ports["imap"], timeout=TIMEOUT)
    try:
        client.login(addr, password(addr))
        imap_ok(client.select("INBOX"))
    except BaseException:
        client.shutdown()
        raise
    return client


def uid_of(client, subject):
    """The UID of the one message with this subject, or None."""
    uids = imap_ok(client.uid("SEARCH", None, "SUBJECT", f'"{subject}"'))[0].split()
    return uids[0].decode() if len(uids) == 1 else None


def imap_state(client):
    """{subject: carries \\Seen} of the selected mailbox, and the subjects seen more than once."""
    state, repeated = {}, set()
    if not imap_ok(client.uid("SEARCH", None, "ALL"))[0].split():
        return state, repeated
    data = imap_ok(client.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
    for i, item in enumerate(data):
        if not isinstance(item, tuple):
            continue
        tail = data[i + 1] if i + 1 < len(data) and isinstance(data[i + 1], bytes) else b""
        flags = re.search(rb"FLAGS \(([^)]*)\)", item[0] + tail)
        subject = re.search(rb"Subject: ([^\r\n]*)", item[1]).group(1).decode()
        if subject in state:
            repeated.add(subject)
        state[subject] = b"\\Seen" in flags.group(1).split()
    return state, repeated


class Ledger:
    """What the clients of one user were told, across every run of the server.

    A request without an answer when the server died may have taken effect
    or not; it is kept apart until the next start shows which.
    """

    def __init__(self, addr):
        self.addr = addr
        self.user = addr.split("@")[0]
        self.lock = threading.Lock()
        self.delivered = set()        # deliveries answered 250
        self.maybe_delivered = set()  # sent, no answer
        self.expunged = set()         # \Deleted set, then EXPUNGE answered OK
        self.maybe_expunged = set()   # \Deleted sent, no EXPUNGE answered
        self.seen = {}                # subject -> \Seen as last acknowledged (unset: not seen)
        self.seen_in_flight = None    # (subject, state) of a STORE without answer

    def kept(self):
        """Delivered messages that are never expunged (the ones whose flags change)."""
        with self.lock:
            return sorted(s for s in self.delivered if s.startswith("keep."))

    def doomed(self):
        """Delivered messages to expunge (not those whose expunge is unsettled)."""
        with self.lock:
            return sorted(s for s in self.delivered - self.expunged - self.maybe_expunged
                          if s.startswith("doom."))


class Load:
    """The client threads of one run: per user two senders, one thread that
    toggles \\Seen and one that expunges. Errors before the kill are kept;
    after it every client simply stops."""

    SENDERS = 2
    MAX_OPS = 5000  # per thread; the kill comes long before

    def __init__(self, srv, ledgers, run, rng):
        self.srv, self.run = srv, run
        self.killing = threading.Event()
        self.errors = []
        self.threads = []
        for ledger in ledgers:
            jobs = [(self.send, t) for t in range(self.SENDERS)]
            jobs += [(self.toggle_seen, random.Random(rng.random())), (self.expunge, random.Random(rng.random()))]
            for work, arg in jobs:
                self.threads.append(threading.Thread(target=self._guard, args=(work, ledger, arg)))

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        """Call after the kill was sent: every client fails at its next step."""
        for t in self.threads:
            t.join(TIMEOUT * 2)
        stuck = [t for t in self.threads if t.is_alive()]
        if stuck:
            self.errors.append(f"{len(stuck)} client threads still running after the kill")

    def _guard(self, work, ledger, arg):
        try:
            work(ledger, arg)
        except Exception as e:  # the server was killed, or a real failure
            if not self.killing.is_set():
                self.errors.append(f"{ledger.addr} {work.__name__}: {e!r}")

    def send(self, ledger, thread):
        client = smtp_session(self.srv, ledger.addr)
        try:
            for i in range(self.MAX_OPS):
                if self.killing.is_set():
                    return
                # Distinct, and none a substring of another (IMAP SUBJECT matches substrings).
                subject = f"{'doom' if i % 3 == 2 else 'keep'}.{ledger.user}.{self.run}.{thread}.{i}."
                with ledger.lock:
                    ledger.maybe_delivered.add(subject)
                refused = client.sendmail(ledger.addr, [ledger.addr], message(ledger.addr, ledger.addr, subject))
                if refused:
                    raise AssertionError(f"refused: {refused}")
                with ledger.lock:
                    ledger.maybe_delivered.discard(subject)
                    ledger.delivered.add(subject)
        finally:
            client.close()

    @staticmethod
    def _pause_for_mail(client):
        imap_ok(client.noop())
        time.sleep(0.05)

    def toggle_seen(self, ledger, rng):
        client = imap_session(self.srv, ledger.addr)
        uids = {}
        try:
            for _ in range(self.MAX_OPS):
                if self.killing.is_set():
                    return
                kept = ledger.kept()
                subject = rng.choice(kept) if kept else None
                uid = subject and (uids.get(subject) or uid_of(client, subject))
                if uid is None:
                    self._pause_for_mail(client)
                    continue
                uids[subject] = uid
                with ledger.lock:
                    want = not ledger.seen.get(subject, False)
                    ledger.seen_in_flight = (subject, want)
                imap_ok(client.uid("STORE", uid, "+FLAGS" if want else "-FLAGS", "(\\Seen)"))
                with ledger.lock:
                    ledger.seen[subject] = want
                    ledger.seen_in_flight = None
        finally:
            client.shutdown()

    def expunge(self, ledger, rng):
        client = imap_session(self.srv, ledger.addr)
        try:
            for _ in range(self.MAX_OPS):
                if self.killing.is_set():
                    return
                doomed = ledger.doomed()
                subject = rng.choice(doomed) if doomed else None
                uid = subject and uid_of(client, subject)
                if uid is None:
                    self._pause_for_mail(client)
                    continue
                with ledger.lock:
                    ledger.maybe_expunged.add(subject)
                imap_ok(client.uid("STORE", uid, "+FLAGS", "(\\Deleted)"))
                imap_ok(client.expunge())
                with ledger.lock:
                    ledger.maybe_expunged.discard(subject)
                    ledger.expunged.add(subject)
                time.sleep(rng.uniform(0, 0.1))
        finally:
            client.shutdown()


class CrashUnderLoad(unittest.TestCase):
    ROUNDS = 5

    def setUp(self):
        self.seed = int(os.environ.get("POSTWICK_CRASH_SEED", time.time_ns() % 1_000_000))
        print(f"\n{self.id()}: seed {self.seed} (POSTWICK_CRASH_SEED)", file=sys.stderr)

    def read_mailbox(self, srv, addr, run):
        """{subject: record} of the mailbox file, checked to parse and to hold
        no subject twice and every record's raw file."""
        path = srv.path(os.path.join("maildata", addr + ".mailbox.json"))
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            box = json.loads(text)
        except ValueError as e:
            self.fail(f"run {run}: {path} is not JSON ({e}): {text[:200]!r}")
        emails = box.get("emails") or []
        counts = collections.Counter(e["subject"] for e in emails)
        self.assertEqual({s for s, n in counts.items() if n > 1}, set(), f"run {run}, {addr}: stored more than once")
        for e in emails:
            raw = srv.path(os.path.join("maildata", addr + ".raw", e["id"] + ".eml"))
            self.assertTrue(os.path.exists(raw), f"run {run}, {addr}: no raw file for {e['subject']}")
        return {e["subject"]: e for e in emails}

    def check_and_settle(self, srv, ledger, run):
        """Checks the mailbox after a start against what the clients were told,
        then takes what the start shows as the truth for the next round."""
        stored = self.read_mailbox(srv, ledger.addr, run)
        present = set(stored)
        where = f"run {run}, {ledger.addr}"
        with ledger.lock:
            self.assertEqual(ledger.delivered - ledger.expunged - ledger.maybe_expunged - present, set(),
                             f"{where}: acknowledged deliveries lost")
            self.assertEqual(ledger.expunged & present, set(), f"{where}: acknowledged expunges undone")
            self.assertEqual(present - ledger.delivered - ledger.maybe_delivered, set(),
                             f"{where}: messages nobody delivered (or lost ones back)")
            self.assertLessEqual({s for s, e in stored.items() if e["deleted"]}, ledger.maybe_expunged,
                                 f"{where}: \\Deleted on a message nobody marked")
            in_flight = ledger.seen_in_flight
            for subject in present:
                if subject.startswith("keep."):
                    allowed = {ledger.seen.get(subject, False)}
                    if in_flight and in_flight[0] == subject:
                        allowed.add(in_flight[1])
                    self.assertIn(stored[subject]["read"], allowed, f"{where}: \\Seen of {subject}")
            # What this start shows is settled from now on.
            ledger.delivered |= ledger.maybe_delivered & present
            ledger.maybe_delivered.clear()
            ledger.expunged |= ledger.maybe_expunged - present
            ledger.maybe_expunged &= present
            ledger.seen = {s: stored[s]["read"] for s in present if s.startswith("keep.")}
            ledger.seen_in_flight = None
        # IMAP serves what the file holds (a message marked \Deleted too, until expunged).
        client = imap_session(srv, ledger.addr)
        try:
            served, repeated = imap_state(client)
        finally:
            client.logout()
        self.assertEqual(repeated, set(), f"{where}: served more than once")
        self.assertEqual(served, {s: e["read"] for s, e in stored.items()},
                         f"{where}: IMAP and the mailbox file differ")

    def assert_journals_folded(self, srv, run):
        for path in glob.glob(srv.path(os.path.join("maildata", "*.mailbox.journal"))):
            self.assertEqual(os.path.getsize(path), 0, f"run {run}: {path} not folded at start-up")

    def test_acknowledged_changes_survive_kill_9(self):
        rng = random.Random(self.seed)
        ledgers = [Ledger(address("ann")), Ledger(address("ben"))]
        srv = new_server()
        try:
            start(srv)
            for run in range(self.ROUNDS):
                load = Load(srv, ledgers, run, rng)
                load.start()
                time.sleep(rng.uniform(0.5, 3.0))
                load.killing.set()
                srv.kill()  # SIGKILL to the server's pid
                load.stop()
                self.assertEqual(load.errors, [], f"run {run}\n" + srv.output()[-4000:])
                start(srv)
                self.assert_journals_folded(srv, run)
                for ledger in ledgers:
                    self.check_and_settle(srv, ledger, run)
            total = sum(len(l.delivered) for l in ledgers)
            self.assertGreater(total, 0, "the load delivered nothing")
            self.assertEqual(srv.stop(), 0, srv.output()[-4000:])
        finally:
            srv.__exit__(None, None, None)


class Starvation(unittest.TestCase):
    SENDERS = 4
    LOGINS = 5
    BOUND = 10.0  # seconds for one login, select and store: a liveness bound, not a timing

    def test_imap_is_served_while_the_mailbox_takes_deliveries(self):
        addr = address("cy")
        srv = new_server()
        stop, errors, sent = threading.Event(), [], [0]
        lock = threading.Lock()

        def deliver(n):
            try:
                client = smtp_session(srv, addr)
                try:
                    for i in range(20000):
                        if stop.is_set():
                            return
                        refused = client.sendmail(addr, [addr], message(addr, addr, f"busy {n}-{i}"))
                        if refused:
                            raise AssertionError(f"refused: {refused}")
                        with lock:
                            sent[0] += 1
                finally:
                    client.quit()
            except Exception as e:
                errors.append(f"sender {n}: {e!r}")

        try:
            start(srv)
            with smtp_session(srv, addr) as client:
                client.sendmail(addr, [addr], message(addr, addr, "first"))
            senders = [threading.Thread(target=deliver, args=(n,)) for n in range(self.SENDERS)]
            for t in senders:
                t.start()
            try:
                deadline = time.monotonic() + TIMEOUT
                while sent[0] < self.SENDERS and time.monotonic() < deadline and not errors:
                    time.sleep(0.05)
                for attempt in range(self.LOGINS):
                    with lock:
                        before = sent[0]
                    began = time.monotonic()
                    client = imaplib.IMAP4(HOST, srv.ports["imap"], timeout=self.BOUND)
                    try:
                        client.login(addr, password(addr))
                        imap_ok(client.select("INBOX"))
                        imap_ok(client.store("1", "+FLAGS", "(\\Seen)"))
                    except TimeoutError:
                        raise self.failureException(
                            f"login {attempt}: no answer within {self.BOUND}s ({before} deliveries done)") from None
                    finally:
                        client.shutdown()
                    took = time.monotonic() - began
                    self.assertLess(took, self.BOUND, f"login {attempt}: {took:.1f}s ({before} deliveries done)")
            finally:
                stop.set()
                for t in senders:
                    t.join(TIMEOUT * 2)
            self.assertEqual(errors, [])
            self.assertGreater(sent[0], self.SENDERS, "the senders did not deliver")
            self.assertEqual(srv.stop(), 0, srv.output()[-4000:])
        finally:
            srv.__exit__(None, None, None)


class Leftovers(unittest.TestCase):
    LEFTOVER = ".mailbox.json.tmp-0123456789abcdef"

    def test_leftovers_of_an_interrupted_write_go_when_the_mailbox_loads(self):
        # (user, how the mailbox is first loaded, a message stored before)
        cases = [("ann", "pop3", True), ("ben", "imap", True), ("dee", "imap", False)]
        srv = new_server()
        try:
            start(srv)
            with smtp_session(srv, address("cy")) as client:
                for user, _, stored in cases:
                    if stored:
                        client.sendmail(address("cy"), [address(user)], message(address("cy"), address(user), "kept"))
            self.assertEqual(srv.stop(), 0, srv.output()[-4000:])
            srv.kill()  # only closes the pipes of the run that ended
            for user, _, _ in cases:
                srv.write(os.path.join("maildata", address(user) + self.LEFTOVER), '{\n  "emails": [\n    {"id": ')
            start(srv)
            for user, protocol, stored in cases:
                with self.subTest(user=user, protocol=protocol):
                    addr = address(user)
                    if protocol == "pop3":
                        client = poplib.POP3(HOST, srv.ports["pop3"], timeout=TIMEOUT)
                        try:
                            client.user(addr)
                            client.pass_(password(addr))
                            count = client.stat()[0]
                        finally:
                            client.quit()
                    else:
                        client = imap_session(srv, addr)
                        try:
                            count = len(imap_ok(client.uid("SEARCH", None, "ALL"))[0].split())
                        finally:
                            client.logout()
                    self.assertEqual(count, 1 if stored else 0)
                    leftover = srv.path(os.path.join("maildata", addr + self.LEFTOVER))
                    self.assertFalse(os.path.exists(leftover), f"{leftover} is still there")
            self.assertEqual(srv.stop(), 0, srv.output()[-4000:])
        finally:
            srv.__exit__(None, None, None)


if __name__ == "__main__":
    harness.main()
