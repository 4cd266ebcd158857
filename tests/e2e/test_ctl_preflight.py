"""velkaro-backupctl config --connect against a real PostgreSQL 15: it connects with the run's own
settings, names what the role cannot read (tables, large objects, row security), refuses a
pg_dump older than the server and a backup directory the user cannot write, and a real
velkaro-backup run with the same environment agrees with its verdict."""

import json
import os
import re
import pwd
import unittest
from urllib.parse import quote

from support import free_port, pgserver, program
from support.fakes import write_tool
from support.pairs import run_ctl
from support.tempdir import TempDirTest

POLICIES = """
CREATE TABLE guarded (id int, owner name DEFAULT current_user);
ALTER TABLE guarded ENABLE ROW LEVEL SECURITY;
CREATE POLICY own_rows ON guarded USING (owner = current_user);
"""


class ConfigConnect(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().start()
        cls.server.create_sample("control", rows=50)
        cls.server.psql("control", "CREATE TABLE secrets (id int PRIMARY KEY, what text)")
        cls.server.create_sample("policies", rows=5)
        cls.server.psql("policies", POLICIES)
        cls.server.create_sample("objects", rows=5)
        cls.lo = cls.server.psql("objects", "SELECT lo_from_bytea(0, 'large object bytes')").strip()
        for role in ["everything", "partial", "nolo"]:
            cls.server.create_role(role)
        cls.server.psql("postgres", "GRANT pg_read_all_data TO everything, nolo")
        # Everything but the one table.
        cls.server.psql("control", "GRANT SELECT ON clusters TO partial; "
                                   "GRANT SELECT ON SEQUENCE clusters_id_seq TO partial")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        super().setUp()
        self.backups = self.path("backups")
        os.mkdir(self.backups)

    def env(self, role, db="control", **extra):
        url = self.server.url(db, user=role)
        env = {"PATH": "/usr/bin:/bin", "DATABASE_URL": url, "VELKARO_BACKUP_ALLOW_LOCAL": "1",
               "VELKARO_BACKUP_DIR": self.backups}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def config(self, env, *args, **options):
        result = run_ctl(["config", "--connect", *args], env=env, **options)
        for secret in [pgserver.PASSWORD, quote(pgserver.PASSWORD, safe="")]:
            self.assertNotIn(secret.encode(), result.stdout + result.stderr)
        self.assertEqual(result.stderr, b"", result)
        return result

    def assert_backup(self, env, rc, user=None):
        """A real run with the same environment ends as the preflight said it would."""
        result = program.run(env, user=user)
        self.assertEqual(result.rc, rc, result)

    def test_a_role_that_can_read_everything(self):
        env = self.env("everything")
        result = self.config(env)
        text = result.stdout.decode()
        self.assertEqual(result.rc, 0, text)
        self.assertRegex(text, r"server: +PostgreSQL 15\.\d+.*, as role everything\n")
        self.assertRegex(text, r"major versions: +server 15, pg_dump 15\n")
        self.assertRegex(text, r"tables: +all \d+ readable\n")
        self.assertRegex(text, r"directory probe: +.* is writable")
        self.assertIn("a run would get past the server and the directory\n", text)
        self.assertEqual(os.listdir(self.backups), [], "the probe file is removed")
        report = json.loads(self.config(env, "--json").stdout)
        self.assertTrue(report["would_run"])
        self.assertEqual((report["connect"]["server_major"], report["connect"]["pg_dump_major"]), ("15", "15"))
        self.assertEqual(report["connect"]["blockers"], [])
        self.assertEqual(report["connect"]["tables"]["unreadable"], 0)
        self.assert_backup(env, 0)

    # (role, database, what the blocker names)
    UNREADABLE = [
        ("partial", "control", r"role partial cannot read 1 of \d+ tables: public\.secrets "),
        ("nolo", "objects", r"role nolo cannot read 1 of 1 large objects: large object {lo} .*"
                            r"pg_read_all_data does not cover large objects"),
        ("nolo", "policies", r"role nolo meets row security policies on 1 of 1 tables: public\.guarded"),
    ]

    def test_what_the_role_cannot_read_is_named(self):
        for role, db, blocker in self.UNREADABLE:
            with self.subTest(role=role, db=db):
                env = self.env(role, db)
                result = self.config(env)
                text = result.stdout.decode()
                self.assertEqual(result.rc, 1, text)
                self.assertRegex(text, "error: " + blocker.format(lo=self.lo))
                self.assertIn("a run would fail on the server or the directory\n", text)
                report = json.loads(self.config(env, "--json").stdout)
                self.assertFalse(report["would_run"])
                self.assertEqual(len(report["connect"]["blockers"]), 1, report)
                self.assert_backup(env, 1)

    # (database, what makes its one large object readable by nolo)
    READABLE_LARGE_OBJECT = [
        ("granted", "GRANT SELECT ON LARGE OBJECT {lo} TO nolo"),
        ("owned", "ALTER LARGE OBJECT {lo} OWNER TO nolo"),
        ("compatible", "ALTER DATABASE compatible SET lo_compat_privileges = on"),
    ]

    def test_a_large_object_the_role_may_read(self):
        for db, sql in self.READABLE_LARGE_OBJECT:
            with self.subTest(db):
                self.server.create_sample(db, rows=1)
                lo = self.server.psql(db, "SELECT lo_from_bytea(0, 'x')").strip()
                self.server.psql(db, sql.format(lo=lo))
                env = self.env("nolo", db)
                result = self.config(env)
                self.assertEqual(result.rc, 0, result)
                self.assertRegex(result.stdout.decode(), r"large objects: +all 1 readable\n")
                self.assert_backup(env, 0)

    def test_a_pg_dump_older_than_the_server_is_refused(self):
        bindir = self.path("bin")
        os.mkdir(bindir)
        write_tool(bindir, "pg_dump", 'echo "pg_dump (PostgreSQL) 12.0"\n')
        result = self.config(self.env("everything", PATH=f"{bindir}:/usr/bin:/bin"))
        text = result.stdout.decode()
        self.assertEqual(result.rc, 1, text)
        self.assertRegex(text, r"major versions: +server 15, pg_dump 12\n")
        self.assertIn("error: pg_dump 12 is older than the server (PostgreSQL 15)", text)

    def test_connection_failures_are_blockers_without_the_password(self):
        port = self.server.port
        cases = [
            ("wrong password", self.server.url("control", password="nope", user="everything"),
             {}, "password authentication failed for user \"everything\""),
            # The run takes the password from the URL or the password file, never from PGPASSWORD.
            ("PGPASSWORD only", f"postgresql://everything@127.0.0.1:{port}/control",
             {"PGPASSWORD": pgserver.PASSWORD, "PGPASSFILE": "/nonexistent"}, "no password supplied"),
            ("TLS required", self.server.url("control", user="everything") + "?sslmode=require",
             {}, "server does not support SSL"),
        ]
        for what, url, extra, words in cases:
            with self.subTest(what):
                env = self.env("everything", DATABASE_URL=url, **extra)
                result = self.config(env)
                text = result.stdout.decode()
                self.assertEqual(result.rc, 1, text)
                self.assertRegex(text, r"server: +not connected: connect: .*" + re.escape(words))
                self.assertIn("error: cannot connect as a run would: connect:", text)
                self.assert_backup(env, 1)

    @unittest.skipUnless(program.is_root(), "needs root to run the binary as another user")
    def test_a_directory_the_user_cannot_write(self):
        entry = pwd.getpwnam(program.NOBODY)
        nobody = (entry.pw_uid, entry.pw_gid)
        os.chmod(self.backups, 0o755)  # root's, and nobody may only look
        env = self.env("everything")
        result = self.config(env, user=nobody)
        text = result.stdout.decode()
        self.assertEqual(result.rc, 1, text)
        self.assertRegex(text, rf"error: backup directory {re.escape(self.backups)} is not writable by this "
                               r"user: open .*/\.velkaro-probe-[0-9a-f]{16}: permission denied")
        self.assertEqual(os.listdir(self.backups), [])
        self.assert_backup(env, 1, user=nobody)
        # Writable by all, but not theirs: the run's chmod to 0700 would fail.
        os.chmod(self.backups, 0o777)
        result = self.config(env, user=nobody)
        self.assertEqual(result.rc, 1, result)
        self.assertRegex(result.stdout.decode(), rf"error: backup directory {re.escape(self.backups)} is owned by "
                                                 r"uid 0, not by this user \(uid \d+\), so a run cannot chmod it")
        self.assert_backup(env, 1, user=nobody)
        os.chmod(self.backups, 0o755)
        # Once it is theirs, the same user passes, and a directory still to be made is made below it.
        os.chown(self.backups, *nobody)
        missing = os.path.join(self.backups, "a", "b")
        for directory in [self.backups, missing]:
            with self.subTest(directory=directory):
                result = self.config(self.env("everything", VELKARO_BACKUP_DIR=directory), user=nobody)
                self.assertEqual(result.rc, 0, result)
        self.assertRegex(self.config(self.env("everything", VELKARO_BACKUP_DIR=missing), user=nobody)
                         .stdout.decode(), r"does not exist yet; a run creates it in " + re.escape(self.backups))
        self.assertEqual(os.listdir(self.backups), [])
        self.assert_backup(self.env("everything", VELKARO_BACKUP_DIR=missing), 0, user=nobody)

    def test_without_connect_nothing_connects(self):
        env = self.env("everything", DATABASE_URL=f"postgresql://nobody:x@127.0.0.1:{free_port()}/none")
        result = run_ctl(["config"], env=env)
        self.assertEqual(result.rc, 0, result)
        self.assertNotIn(b"server:", result.stdout)
        self.assertNotIn("connect", json.loads(run_ctl(["config", "--json"], env=env).stdout))


if __name__ == "__main__":
    unittest.main()
