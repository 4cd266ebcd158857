"""The real round trip: a PostgreSQL 15 server, real pg_dump and pg_restore, and a restore of the
archive into a fresh database whose rows must equal the original's."""

import hashlib
import json
import os
import subprocess
import unittest

from support import pgserver, program
from support.fakes import write_tool
from support.tempdir import TempDirTest, mode_of

ROWS_SQL = "SELECT id, name, created, config FROM clusters ORDER BY id"


class RoundTrip(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().start()
        cls.server.create_sample("control", rows=2000)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def backup_env(self, url, **extra):
        env = {"PATH": "/usr/bin:/bin", "DATABASE_URL": url, "VELKARO_BACKUP_ALLOW_LOCAL": "1",
               "VELKARO_BACKUP_DIR": self.path("backups")}
        env.update(extra)
        return env

    def restore_and_compare(self, archive):
        db = "restored_" + os.path.basename(self.tmp).replace("-", "_").lower()
        self.server.psql("postgres", f"CREATE DATABASE {db}")
        subprocess.run(["pg_restore", "--no-owner", "--exit-on-error", "-d", db, archive],
                       env=self.server.env(), check=True, capture_output=True)
        self.assertEqual(self.server.psql(db, ROWS_SQL), self.server.psql("control", ROWS_SQL))
        self.assertEqual(self.server.psql(db, "SELECT count(*) FROM big_clusters"),
                         self.server.psql("control", "SELECT count(*) FROM big_clusters"))

    def test_backup_restores_to_the_same_rows(self):
        result = program.run(self.backup_env(self.server.url("control")))
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(result.stderr, b"")
        match = program.SUCCESS.fullmatch(result.stdout.decode())
        self.assertIsNotNone(match, result)
        name, size = match.group(1), int(match.group(2))
        archive = self.path("backups", name)

        self.assertEqual(sorted(os.listdir(self.path("backups"))), [name, name + ".json"])
        self.assertEqual(mode_of(self.path("backups")), 0o700)
        self.assertEqual(mode_of(archive) & 0o077, 0)
        with open(archive, "rb") as f:
            content = f.read()
        self.assertEqual(len(content), size)
        self.assertTrue(content.startswith(b"PGDMP"), "custom format archive")

        # The manifest agrees with an independent hash of the archive.
        with open(archive + ".json", "rb") as f:
            manifest_bytes = f.read()
        manifest = json.loads(manifest_bytes)
        self.assertEqual(manifest["archive"], name)
        self.assertEqual(manifest["bytes"], size)
        self.assertEqual(manifest["sha256"], hashlib.sha256(content).hexdigest())
        sha256sum = subprocess.run(["sha256sum", archive], capture_output=True, text=True, check=True)
        self.assertEqual(sha256sum.stdout.split()[0], manifest["sha256"])
        self.assertEqual(len(manifest_bytes), 194 + len(str(size)))

        self.restore_and_compare(archive)

    def test_password_from_query_parameter_and_never_on_a_command_line(self):
        # A wrapper records what pg_dump really receives, then runs the real one.
        bindir = self.path("bin")
        os.mkdir(bindir)
        log = self.path("pg_dump.log")
        write_tool(bindir, "pg_dump",
                           f'printf "%s\\n" "$@" > {log}\n'
                           f'printf "PGPASSWORD=%s\\n" "$PGPASSWORD" >> {log}\n'
                           'exec /usr/bin/pg_dump "$@"\n')
        from urllib.parse import quote
        url = (f"postgres://{pgserver.SUPERUSER}:wrong-password@127.0.0.1:{self.server.port}/control"
               f"?password={quote(pgserver.PASSWORD, safe='')}&connect_timeout=10")
        result = program.run(self.backup_env(url, PATH=f"{bindir}:/usr/bin:/bin"))
        self.assertEqual(result.rc, 0, result)
        with open(log) as f:
            lines = f.read().splitlines()
        args, env_line = lines[:-1], lines[-1]
        self.assertEqual(env_line, "PGPASSWORD=" + pgserver.PASSWORD)
        self.assertEqual(args[:3], ["--format=custom", "--no-owner", "--no-acl"])
        self.assertEqual(args[-1], f"postgres://{pgserver.SUPERUSER}@127.0.0.1:{self.server.port}/control"
                                   "?connect_timeout=10")
        for arg in args:
            self.assertNotIn("wrong-password", arg)
            self.assertNotIn(pgserver.PASSWORD, arg)
        name = program.SUCCESS.fullmatch(result.stdout.decode()).group(1)
        self.restore_and_compare(self.path("backups", name))

    def test_wrong_password_fails_with_the_tools_message_and_leaves_no_partial(self):
        result = program.run(self.backup_env(self.server.url("control", password="not-the-password")))
        self.assertEqual(result.rc, 1, result)
        self.assertEqual(result.stdout, b"")
        err = result.stderr.decode()
        self.assertTrue(err.startswith(program.FAILURE_PREFIX + "pg_dump failed: exit status 1: "), err)
        self.assertIn("password authentication failed", err)
        self.assertNotIn("not-the-password", err)
        self.assertEqual(os.listdir(self.path("backups")), [])


if __name__ == "__main__":
    unittest.main()
