"""Runs the real mail_server for end-to-end tests.

Each test script calls harness.main(), which takes --binary PATH from the
command line (CTest passes it) and runs the script's unittest cases; the
script exits non-zero when a test fails.

    from harness import Server, run_binary, free_ports, config_text

    with Server(args=["-verbose"], config=config_text(ports)) as srv:
        srv.wait_for("服务器已启动，等待连接...")
        ...
        self.assertEqual(srv.stop(), 0)

Every wait is bounded. A server is started in a fresh temporary directory
(its working directory, where config.ini, maildata/ and certs/ live) and is
only ever signalled through its own pid.
"""

import argparse
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import shutil
import unittest

BINARY = None  # set by main() from --binary

DEFAULT_TIMEOUT = 60.0  # generous: the binary runs under sanitizers

# "2006/01/02 15:04:05 file.cpp:123: message"
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.+-]+\.(?:cpp|cc|h):\d+: ")

PORT_KEYS = ("smtp", "smtps", "pop3", "pop3s", "imap", "imaps", "relay")


def free_ports(n):
    """Returns n distinct TCP ports that were free on every IPv4 interface."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("0.0.0.0", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def service_ports():
    """A dict of free ports for the seven services (keys of PORT_KEYS)."""
    return dict(zip(PORT_KEYS, free_ports(len(PORT_KEYS))))


def config_text(ports, domains=None, relay=False, extra_server=""):
    """A config.ini with the given ports and users.

    domains maps a domain to {user: password}; by default one domain
    "example.test" with user "alice" and a long password.
    """
    if domains is None:
        domains = {"example.test": {"alice": "alice-password-1"}}
    lines = ["[server]"]
    for key in PORT_KEYS:
        lines.append(f"{key}_port = {ports[key]}")
    lines.append(f"relay_enabled = {'true' if relay else 'false'}")
    if extra_server:
        lines.append(extra_server)
    lines += ["", "[domains]", "domains = " + ", ".join(domains), ""]
    for domain, users in domains.items():
        lines.append(f"[{domain}]")
        lines.append("users = " + ", ".join(users))
        for user, password in users.items():
            lines.append(f"{user}_password = `{password}`")
        lines.append("")
    return "\n".join(lines)


def _openssl(args, cwd):
    proc = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, timeout=DEFAULT_TIMEOUT)
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{proc.stderr.decode('utf-8', 'replace')}")


def make_certificates(certs_dir, names, ca_dir, days=400):
    """Makes a test CA in ca_dir (ca.pem, ca.key) and, for each of names, an
    ECDSA leaf certificate signed by it: certs_dir/<name>.pem and <name>.key.

    Every leaf names itself, "localhost" and 127.0.0.1, so that clients
    that dial 127.0.0.1 can verify it. Returns the CA certificate's path.
    """
    os.makedirs(certs_dir, exist_ok=True)
    os.makedirs(ca_dir, exist_ok=True)
    ca_pem = os.path.join(ca_dir, "ca.pem")
    ca_key = os.path.join(ca_dir, "ca.key")
    _openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", ca_key, "-out", ca_pem, "-days", str(days), "-subj", "/CN=Postwick Test CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], ca_dir)
    for name in names:
        key = os.path.join(certs_dir, name + ".key")
        pem = os.path.join(certs_dir, name + ".pem")
        csr = os.path.join(ca_dir, name + ".csr")
        ext = os.path.join(ca_dir, name + ".ext")
        with open(ext, "w", encoding="ascii") as f:
            f.write(f"subjectAltName=DNS:{name},DNS:localhost,IP:127.0.0.1\n"
                    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", csr, "-subj", f"/CN={name}"], ca_dir)
        _openssl(["x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
                  "-out", pem, "-days", str(days), "-extfile", ext], ca_dir)
    return ca_pem


def client_context(ca_pem=None):
    """A TLS client context that trusts ca_pem (and checks the host name),
    or, without ca_pem, one that verifies nothing."""
    if ca_pem is None:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return ctx
    return ssl.create_default_context(cafile=ca_pem)


def read_line(sock):
    """One line from a socket, read byte by byte so that nothing behind it is
    consumed (a TLS handshake may follow), without its line ending."""
    line = b""
    while not line.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        line += chunk
    return line.decode("utf-8", "replace").rstrip("\r\n")


def mailbox_file(server_dir, address):
    """The decoded maildata/<address>.mailbox.json of a server, or None."""
    path = os.path.join(server_dir, "maildata", address + ".mailbox.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def stored_mailbox(server_dir, address, timeout=15.0):
    """The decoded mailbox file of address once the server has folded its
    change journal into it (it does so within seconds of the last change),
    or None when there is no file."""
    journal = os.path.join(server_dir, "maildata", address + ".mailbox.journal")
    deadline = time.monotonic() + timeout
    while True:
        try:
            pending = os.path.getsize(journal) > 0
        except FileNotFoundError:
            pending = False
        if not pending:
            return mailbox_file(server_dir, address)
        if time.monotonic() > deadline:
            raise AssertionError("the journal of %s was not folded within %.0f s" % (address, timeout))
        time.sleep(0.1)


def imap_ok(answer):
    """The data of an imaplib answer, which must be OK."""
    typ, data = answer
    if typ != "OK":
        raise AssertionError(f"IMAP answered {typ}: {data}")
    return data


def binary():
    if BINARY is None:
        raise RuntimeError("no --binary given")
    return BINARY


def run_binary(args, cwd=None, timeout=DEFAULT_TIMEOUT):
    """Runs the binary to completion; returns (status, stdout, stderr) as text.

    cwd defaults to a fresh temporary directory, removed afterwards.
    """
    own_dir = cwd is None
    if own_dir:
        cwd = tempfile.mkdtemp(prefix="postwick-e2e-")
    try:
        proc = subprocess.run([binary(), *args], cwd=cwd, capture_output=True, timeout=timeout)
        return (proc.returncode, proc.stdout.decode("utf-8", "replace"),
                proc.stderr.decode("utf-8", "replace"))
    finally:
        if own_dir:
            shutil.rmtree(cwd, ignore_errors=True)


class _Collector:
    """Reads one pipe on a thread of its own and keeps its lines."""

    def __init__(self, pipe, cond):
        self.lines = []
        self._pipe = pipe
        self._cond = cond
        self.closed = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in iter(self._pipe.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def join(self, timeout):
        self._thread.join(timeout)


class Server:
    """The mail_server process in a fresh working directory.

    config: text written to config.ini before the start (None: no file, so
    the server writes its default one). files: extra {relative path: bytes or
    text} to create first (certificates, mailbox files).
    """

    def __init__(self, args=(), config=None, files=None):
        self.args = list(args)
        self.dir = tempfile.mkdtemp(prefix="postwick-e2e-")
        self.proc = None
        if config is not None:
            self.write("config.ini", config)
        for path, content in (files or {}).items():
            self.write(path, content)
        self._cond = threading.Condition()

    # -- files ----------------------------------------------------------
    def path(self, rel):
        return os.path.join(self.dir, rel)

    def write(self, rel, content):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(full, mode, **({} if mode == "wb" else {"encoding": "utf-8"})) as f:
            f.write(content)

    def read(self, rel):
        with open(self.path(rel), encoding="utf-8") as f:
            return f.read()

    # -- process --------------------------------------------------------
    def start(self):
        self.proc = subprocess.Popen([binary(), *self.args], cwd=self.dir,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = _Collector(self.proc.stdout, self._cond)
        self._err = _Collector(self.proc.stderr, self._cond)
        return self

    def restart(self, timeout=DEFAULT_TIMEOUT):
        """Stops the process with SIGTERM and starts it again in the same
        directory; returns the first run's exit status. The output of the
        new run replaces the old one."""
        status = self.stop(timeout=timeout)
        self._close_pipes()
        self.start()
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    @property
    def stdout_lines(self):
        with self._cond:
            return list(self._out.lines)

    @property
    def stderr_lines(self):
        with self._cond:
            return list(self._err.lines)

    @property
    def stdout(self):
        return "\n".join(self.stdout_lines)

    @property
    def stderr(self):
        return "\n".join(self.stderr_lines)

    def output(self):
        """Both streams, for failure messages."""
        return f"--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}"

    def _find(self, text, stream):
        sources = {"stdout": [self._out], "stderr": [self._err], "any": [self._out, self._err]}[stream]
        for src in sources:
            for line in src.lines:
                if text in line:
                    return line
        return None

    def wait_for(self, text, stream="any", timeout=DEFAULT_TIMEOUT):
        """Waits for a line containing text on stream ("stdout", "stderr" or
        "any"); returns it. Fails when the process ends or time runs out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                line = self._find(text, stream)
                if line is not None:
                    return line
                if self._out.closed and self._err.closed:
                    raise AssertionError(
                        f"process ended ({self.proc.poll()}) without a line containing {text!r}\n"
                        + self.output())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line containing {text!r} within {timeout}s\n" + self.output())
                self._cond.wait(min(left, 0.5))

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end and its output to be read; returns the status."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"process still running after {timeout}s\n" + self.output())
        self._out.join(timeout)
        self._err.join(timeout)
        return status

    def send_signal(self, sig):
        if self.running():
            os.kill(self.proc.pid, sig)

    def stop(self, sig=signal.SIGTERM, timeout=DEFAULT_TIMEOUT):
        """Sends sig (SIGTERM by default) and returns the exit status."""
        self.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc is None:
            return
        if self.running():
            self.proc.kill()
        try:
            self.proc.wait(DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        self._out.join(DEFAULT_TIMEOUT)
        self._err.join(DEFAULT_TIMEOUT)
        self._close_pipes()

    def _close_pipes(self):
        for pipe in (self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass


def main():
    """Entry point of a test script: takes --binary, runs the unittest cases."""
    global BINARY
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", required=True)
    opts, rest = parser.parse_known_args()
    BINARY = os.path.abspath(opts.binary)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
