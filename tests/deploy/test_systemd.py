"""The systemd units, checked as installed: `cmake --install` into a scratch root, then
`systemd-analyze verify` and `systemd-analyze security` against that root.

Installing first means the unit's ExecStart= and Documentation= are checked against where the
build really puts the binary and the manual page, not against a path typed into the test.

    VELKARO_BUILD_DIR=build python3 -m unittest -v test_systemd   (from tests/deploy, as root)
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from datetime import datetime, timedelta

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
UNITS = ["velkaro-backup.service", "velkaro-backup.timer"]

# Exposure checks of `systemd-analyze security` that stay open on purpose: pg_dump needs TCP or
# a Unix socket to the database (whose address is site-specific, so no IP allow list), files on
# NFS must keep their real owner (no user namespace), and the rest buy nothing for one run.
OPEN_ON_PURPOSE = {
    "RestrictAddressFamilies=~AF_UNIX",
    "RestrictAddressFamilies=~AF_(INET|INET6)",
    "PrivateNetwork=",
    "IPAddressDeny=",
    "PrivateUsers=",
    "RootDirectory=/RootImage=",
    "ProcSubset=",
    "DeviceAllow=",
    "SystemCallFilter=~@resources",
}
# Of those, the ones that must stay open or no backup can be made.
MUST_STAY_OPEN = {
    "RestrictAddressFamilies=~AF_UNIX",
    "RestrictAddressFamilies=~AF_(INET|INET6)",
    "PrivateNetwork=",
}


def unit_settings(path):
    """[Section] -> key -> list of values, in order (systemd allows a key many times)."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = settings.setdefault(line.strip("[]"), {})
                continue
            key, _, value = line.partition("=")
            section.setdefault(key.strip(), []).append(value.strip())
    return settings


class InstalledRoot:
    """A scratch root holding the distribution's own units and this project's installation."""

    def __init__(self, build_dir):
        self.path = tempfile.mkdtemp(prefix="velkaro-units-")
        shutil.copytree("/usr/lib/systemd/system", os.path.join(self.path, "usr/lib/systemd/system"),
                        symlinks=True)
        subprocess.run(["cmake", "--install", build_dir, "--prefix", os.path.join(self.path, "usr")],
                       check=True, capture_output=True)
        self.units = os.path.join(self.path, "usr/lib/systemd/system")

    def unit(self, name):
        return os.path.join(self.units, name)

    def edit(self, name, pattern, replacement):
        with open(self.unit(name)) as f:
            text = f.read()
        edited, n = re.subn(pattern, replacement, text, flags=re.M)
        assert n, f"{pattern!r} not found in {name}"
        with open(self.unit(name), "w") as f:
            f.write(edited)

    def verify(self):
        """(exit status, everything systemd-analyze said). Warnings count as findings."""
        env = dict(os.environ, MANPATH=os.path.join(self.path, "usr/share/man"))
        r = subprocess.run(["systemd-analyze", "verify", f"--root={self.path}", *UNITS],
                           env=env, capture_output=True, text=True)
        return r.returncode, (r.stdout + r.stderr).strip()

    def exposure(self):
        """Check name -> True when the sandbox closes it."""
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={self.path}",
                            "--json=short", UNITS[0]], check=True, capture_output=True, text=True)
        return {c["name"]: c["set"] for c in json.loads(r.stdout)}

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Units(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build_dir = os.environ.get("VELKARO_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))

    def setUp(self):
        self.root = InstalledRoot(self.build_dir)
        self.addCleanup(self.root.remove)

    def test_units_verify_without_a_finding(self):
        status, said = self.root.verify()
        self.assertEqual((status, said), (0, ""))

    def test_sandbox_is_closed_except_where_the_backup_needs_it(self):
        checks = self.root.exposure()
        left_open = sorted(name for name, closed in checks.items() if not closed and name not in OPEN_ON_PURPOSE)
        self.assertEqual(left_open, [], "hardening checks left open")
        closed_needed = sorted(name for name in MUST_STAY_OPEN if checks.get(name, True))
        self.assertEqual(closed_needed, [], "the run needs these open to reach the database")

    def test_service_writes_only_where_it_backs_up_and_gets_the_url_from_a_file(self):
        service = unit_settings(self.root.unit(UNITS[0]))["Service"]
        env = dict(v.split("=", 1) for v in service.get("Environment", []))
        backup_dir = env["VELKARO_BACKUP_DIR"]
        # ProtectSystem=strict makes every other path read-only, so these must name one directory.
        self.assertEqual(service["ReadWritePaths"], [backup_dir])
        self.assertTrue(backup_dir.startswith(env["VELKARO_BACKUP_MOUNT"].rstrip("/") + "/"))
        self.assertEqual(env.get("VELKARO_ENV"), "prod")
        self.assertNotIn("DATABASE_URL", env, "the URL carries the password: EnvironmentFile= only")
        self.assertEqual(len(service["EnvironmentFile"]), 1)
        self.assertTrue(service["EnvironmentFile"][0].startswith("/etc/"))

    def test_timer_is_daily_catches_up_and_spreads(self):
        timer = unit_settings(self.root.unit(UNITS[1]))["Timer"]
        r = subprocess.run(["systemd-analyze", "calendar", "--iterations=2", *timer["OnCalendar"]],
                           check=True, capture_output=True, text=True)
        elapses = [datetime.strptime(m, "%Y-%m-%d %H:%M:%S")
                   for m in re.findall(r"(?:Next elapse|Iter\. #2): \S+ (\S+ \S+) UTC", r.stdout)]
        self.assertEqual(len(elapses), 2, r.stdout)
        self.assertEqual(elapses[1] - elapses[0], timedelta(days=1))
        # verify does not notice a timer that starts a unit nobody installed.
        self.assertEqual(timer.get("Unit", [UNITS[0]]), [UNITS[0]])
        self.assertTrue(os.path.isfile(self.root.unit(UNITS[0])))
        self.assertEqual(timer["Persistent"], ["true"])
        self.assertTrue(timer["RandomizedDelaySec"][0])


class Harness(unittest.TestCase):
    """The checks above must fail on broken units, or their passing says nothing."""

    BROKEN = [
        # (what is broken, unit, pattern, replacement)
        ("misspelt directive", UNITS[0], r"^UMask=", "Umask="),
        ("bad value", UNITS[0], r"^ProtectHome=yes", "ProtectHome=yess"),
        ("ExecStart not where the install puts the binary", UNITS[0], r"^ExecStart=/usr/bin/", "ExecStart=/usr/sbin/"),
        ("manual page that is not installed", UNITS[1], r"^Documentation=.*", "Documentation=man:velkaro-backupd(8)"),
    ]

    def setUp(self):
        self.root = InstalledRoot(os.environ.get("VELKARO_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
        self.addCleanup(self.root.remove)
        self.pristine = {}
        for unit in UNITS:
            with open(self.root.unit(unit)) as f:
                self.pristine[unit] = f.read()

    def restore(self):
        for unit, text in self.pristine.items():
            with open(self.root.unit(unit), "w") as f:
                f.write(text)

    def test_verify_reports_broken_units(self):
        for what, unit, pattern, replacement in self.BROKEN:
            with self.subTest(what):
                self.root.edit(unit, pattern, replacement)
                status, said = self.root.verify()
                self.restore()
                self.assertNotEqual((status, said), (0, ""))

    def test_exposure_reports_dropped_hardening(self):
        for directive in ["NoNewPrivileges", "UMask", "MemoryDenyWriteExecute", "CapabilityBoundingSet",
                          "RestrictAddressFamilies", "PrivateTmp"]:
            with self.subTest(directive):
                self.root.edit(UNITS[0], rf"^{directive}=.*\n", "")
                checks = self.root.exposure()
                self.restore()
                self.assertTrue(any(not closed and name not in OPEN_ON_PURPOSE for name, closed in checks.items()))


if __name__ == "__main__":
    unittest.main()
