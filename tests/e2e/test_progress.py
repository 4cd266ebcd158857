"""Progress of velkaro-backupctl's long subcommands against a real PostgreSQL 15: restore and drill
show their phase, the elapsed time and pg_restore's latest line on standard error when it is a
terminal (a pty here), rewritten in place and wiped at the end; never on standard output, never
when standard error is not a terminal, and a failure reports the same error either way."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support import pgserver, program

CTL = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")
WIPE = b"\r\x1b[K"
# The real pg_restore, its output handed on a line at a time with a pause after each, so that a
# restore of a small archive lasts long enough for its lines to show.
SLOW_RESTORE = """#!/bin/bash
set -o pipefail
/usr/bin/pg_restore "$@" 2>&1 | while IFS= read -r line; do printf '%s\\n' "$line"; sleep 0.15; done
"""
DRILLER = "driller"


def run_on_terminal(args, env):
    """Runs velkaro-backupctl with standard error on a pty and standard output on a pipe; returns
    (exit status, standard output, what the terminal got)."""
    primary, secondary = os.openpty()
    with os.fdopen(primary, "rb", buffering=0) as terminal:
        proc = subprocess.Popen([CTL, *args], env=env, stdout=subprocess.PIPE, stderr=secondary)
        os.close(secondary)
        out, _ = proc.communicate(timeout=300)
        shown = b""
        try:
            while chunk := terminal.read(4096):
                shown += chunk
        except OSError:  # the other end is closed: all of it has been read
            pass
    return proc.returncode, out, shown.replace(b"\r\n", b"\n")  # the pty's line discipline


def final_text(shown):
    """What stays on the terminal once every progress line is wiped: the text after the last wipe."""
    return shown.rsplit(WIPE, 1)[-1]


class Progress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().started_with_sample(3000)
        cls.root = tempfile.mkdtemp(prefix="velkaro-progress-")
        cls.backups = os.path.join(cls.root, "backups")
        cls.archive = program.backup(cls.server.url("control"), cls.backups)
        cls.server.create_role(DRILLER, createdb=True)
        cls.server.create_role("plain")
        cls.targets = 0

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def target(self, role=pgserver.SUPERUSER):
        """A new empty database, as a URL for `role`."""
        type(self).targets += 1
        db = f"target_{self.targets}"
        self.server.psql("postgres", f"CREATE DATABASE {db}")
        return self.server.url(db, user=role)

    def env(self):
        return {"PATH": "/usr/bin:/bin", "PGPASSFILE": "/nonexistent"}

    def restore_args(self, url):
        return ["--dir", self.backups, "restore", "--allow-superuser", "--latest", "--jobs", "1", "--target", url]

    def test_restore_shows_what_pg_restore_does(self):
        bindir = os.path.join(self.root, "bin")
        os.makedirs(bindir, exist_ok=True)
        with open(os.path.join(bindir, "pg_restore"), "w") as f:
            f.write(SLOW_RESTORE)
        os.chmod(os.path.join(bindir, "pg_restore"), 0o755)
        env = dict(self.env(), PATH=f"{bindir}:/usr/bin:/bin")
        rc, out, shown = run_on_terminal(self.restore_args(self.target()), env)
        self.assertEqual(rc, 0, (out, shown))
        text = shown.decode()
        for phase in ["verifying", "connecting", "restoring"]:
            self.assertRegex(text, rf"\rrestore: {phase}, \d+s")
        self.assertRegex(text, r"\rrestore: restoring, \d+s: (creating TABLE|processing data for table) "
                               r"\"public\.clusters\"\x1b\[K")
        self.assertTrue(shown.endswith(WIPE), shown)
        self.assertRegex(out.decode(), r"^restored \S+ into \S+: 1 table in [\d.]+ s\n$")
        self.assertNotIn(b"\r", out)

    def test_drill_names_its_phases(self):
        url = self.server.url("postgres", user=DRILLER)
        rc, out, shown = run_on_terminal(["--dir", self.backups, "drill", "--jobs", "1", "--server", url], self.env())
        self.assertEqual(rc, 0, (out, shown))
        text = shown.decode()
        for phase in ["connecting", "verifying", "creating database", "restoring", "checking", "dropping"]:
            self.assertRegex(text, rf"\rdrill: {phase}, \d+s(: [^\r]*)?\x1b\[K")
        self.assertTrue(shown.endswith(WIPE), shown)
        self.assertTrue(out.startswith(b"drill passed: "), out)
        self.assertNotIn(b"\r", out)

    def test_nothing_shows_without_a_terminal(self):
        url = self.server.url("postgres", user=DRILLER)
        cases = [("restore", self.restore_args(self.target())),
                 ("drill", ["--dir", self.backups, "drill", "--server", url])]
        for what, args in cases:
            with self.subTest(what):
                result = program.run(self.env(), binary=CTL, args=args)
                self.assertEqual((result.rc, result.stderr), (0, b""), result)

    def test_a_failure_reads_the_same_with_the_progress(self):
        # PostgreSQL 15 grants nobody CREATE on the public schema of a database they do not own.
        piped = program.run(self.env(), binary=CTL, args=self.restore_args(self.target("plain")))
        self.assertEqual(piped.rc, 1, piped)
        self.assertIn(b"permission denied for schema public", piped.stderr)
        rc, out, shown = run_on_terminal(self.restore_args(self.target("plain")), self.env())
        self.assertEqual((rc, out), (1, b""), shown)
        self.assertRegex(shown.decode(), r"\rrestore: restoring, \d+s")
        # Only the databases' names differ; pg_restore's --verbose lines are not in the error.
        same = re.compile(rb"target_\d+")
        self.assertEqual(same.sub(b"T", final_text(shown)), same.sub(b"T", piped.stderr))


if __name__ == "__main__":
    unittest.main()
