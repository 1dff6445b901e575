"""The systemd unit in packaging/systemd and `make install`: the unit passes
`systemd-analyze verify` (skipped where systemd-analyze is missing), carries
the settings the service relies on, and `make install DESTDIR=...` lays out
the binary and the unit. The install copies the binary under test (it never
builds)."""

import configparser
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
UNIT = os.path.join(ROOT, "packaging", "systemd", "postwick.service")
INSTALLED_BINARY = "/usr/local/bin/postwick"


def read_unit(path):
    parser = configparser.ConfigParser(interpolation=None, strict=False,
                                       comment_prefixes=("#", ";"))
    parser.optionxform = str  # keys are case-sensitive
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser


class UnitFile(unittest.TestCase):
    def test_settings(self):
        unit = read_unit(UNIT)
        service = unit["Service"]
        self.assertEqual(service["ExecStart"].split()[0], INSTALLED_BINARY)
        expected = {
            "User": "postwick",
            "Group": "postwick",
            "WorkingDirectory": "/var/lib/postwick",
            "AmbientCapabilities": "CAP_NET_BIND_SERVICE",
            "CapabilityBoundingSet": "CAP_NET_BIND_SERVICE",
            "Restart": "on-failure",
            "ProtectSystem": "strict",
            "ReadWritePaths": "/var/lib/postwick",
            "NoNewPrivileges": "yes",
            "PrivateTmp": "yes",
            "StandardOutput": "journal",
            "StandardError": "journal",
        }
        for key, value in expected.items():
            self.assertEqual(service.get(key), value, key)
        self.assertNotIn("KillSignal", service)  # SIGTERM: a clean stop
        self.assertGreaterEqual(int(service["TimeoutStopSec"].rstrip("s")), 30)
        self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")

    def test_systemd_analyze_verify(self):
        tool = shutil.which("systemd-analyze")
        if tool is None:
            print("skipped: systemd-analyze is not installed (no systemd here)")
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory() as tmp:
            # verify checks that ExecStart names an executable: point it at
            # the binary under test.
            path = os.path.join(tmp, "postwick.service")
            with open(UNIT, encoding="utf-8") as f:
                text = f.read().replace(INSTALLED_BINARY, harness.BINARY)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            r = subprocess.run([tool, "verify", path], capture_output=True,
                               text=True, timeout=60)
            out = r.stdout + r.stderr
            self.assertEqual(r.returncode, 0, out)
            # Unknown keys and bad values are only warnings: none may name the unit.
            about_unit = [l for l in out.splitlines() if "postwick" in l]
            self.assertEqual(about_unit, [], out)


class MakeInstall(unittest.TestCase):
    def test_layout(self):
        make = shutil.which("make")
        if make is None:
            self.skipTest("make is not installed")
        # Not the flags of a make that runs this test (`make test`).
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        with tempfile.TemporaryDirectory() as dest:
            r = subprocess.run(
                [make, "-s", "-C", ROOT, "install",
                 "DESTDIR=" + dest, "PREFIX=/opt/pw", "SERVER_BINARY=" + harness.BINARY],
                capture_output=True, text=True, timeout=120, env=env)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

            binary = os.path.join(dest, "opt/pw/bin/postwick")
            unit = os.path.join(dest, "opt/pw/lib/systemd/system/postwick.service")
            self.assertEqual(sorted(os.listdir(dest)), ["opt"])
            self.assertEqual(stat.S_IMODE(os.stat(binary).st_mode), 0o755)
            self.assertEqual(stat.S_IMODE(os.stat(unit).st_mode), 0o644)

            out = subprocess.run([binary, "-version"], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertTrue(out.stdout.startswith("Postwick "), out.stdout)

            # Only the binary's path changes with PREFIX.
            with open(UNIT, encoding="utf-8") as f:
                source = f.read()
            with open(unit, encoding="utf-8") as f:
                installed = f.read()
            self.assertEqual(installed, source.replace(INSTALLED_BINARY, "/opt/pw/bin/postwick"))
            self.assertEqual(read_unit(unit)["Service"]["ExecStart"],
                             "/opt/pw/bin/postwick -verbose")


if __name__ == "__main__":
    harness.main()
