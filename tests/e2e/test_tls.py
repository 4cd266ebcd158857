"""Connecting the way production does, as the service user or a container's uid would: TLS with
sslmode=verify-full against a server whose certificate a CA made in the test signed, run by a user
that has no home directory, the CA named by sslrootcert= or PGSSLROOTCERT, and the password kept
in a PGPASSFILE instead of the URL."""

import os
import pwd
import re
import shutil
import subprocess
import unittest
from urllib.parse import quote

from support import pgserver, program
from support.tempdir import TempDirTest

FAILURE = program.FAILURE_PREFIX + "pg_dump failed: exit status 1: "
ROWS_SQL = "SELECT id, name, config FROM clusters ORDER BY id"


@unittest.skipUnless(program.is_root(), "needs root to run the binary as users without a home directory")
class VerifiedTls(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server(tls=True).start()
        cls.server.create_sample("control", rows=300)
        cls.other_ca = os.path.join(cls.server.root, "other-ca")
        os.mkdir(cls.other_ca)
        os.chmod(cls.other_ca, 0o755)
        cls.wrong_ca, _ = pgserver.make_ca(cls.other_ca, "unrelated")
        cls.unnamed = program.unnamed_ids()
        cls.nobody = pwd.getpwnam(program.NOBODY)
        # The cases below mean nothing if either user could find ~/.postgresql/root.crt.
        assert not os.path.exists(os.path.join(cls.nobody.pw_dir, ".postgresql")), cls.nobody.pw_dir

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def users(self):
        return {"unnamed uid": self.unnamed, "nobody": (self.nobody.pw_uid, self.nobody.pw_gid)}

    def run_as(self, who, query, password=pgserver.PASSWORD, **extra):
        """Runs a backup as `who` into a directory that only it may write; returns (result, dir)."""
        uid, gid = self.users()[who]
        parent = self.path(f"out-{uid}")
        os.makedirs(parent, exist_ok=True)
        os.chown(parent, uid, gid)
        backups = os.path.join(parent, "backups")
        url = self.server.url("control", password=password) if password else \
            f"postgresql://{pgserver.SUPERUSER}@127.0.0.1:{self.server.port}/control"
        env = {"PATH": "/usr/bin:/bin", "DATABASE_URL": f"{url}?{query}", "VELKARO_BACKUP_ALLOW_LOCAL": "1",
               "VELKARO_BACKUP_DIR": backups, **extra}
        return program.run(env, user=(uid, gid)), backups

    def assert_backup_restores(self, result, backups):
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        name = program.SUCCESS.fullmatch(result.stdout.decode()).group(1)
        db = "restored_" + re.sub(r"[^a-z0-9]", "_", os.path.basename(self.tmp).lower())
        self.server.psql("postgres", f"CREATE DATABASE {db}")
        subprocess.run(["pg_restore", "--no-owner", "--exit-on-error", "-d", db, os.path.join(backups, name)],
                       env=self.server.env(), check=True, capture_output=True)
        self.assertEqual(self.server.psql(db, ROWS_SQL), self.server.psql("control", ROWS_SQL))
        self.server.psql("postgres", f"DROP DATABASE {db}")

    def assert_fails_with(self, result, backups, *texts):
        self.assertEqual(result.rc, 1, result)
        err = result.stderr.decode()
        self.assertTrue(err.startswith(FAILURE), err)
        for text in texts:
            self.assertIn(text, err)
        self.assertEqual(os.listdir(backups), [], "nothing is left of a failed dump")

    def test_verify_full_with_the_ca_from_the_url_or_the_environment(self):
        ca = self.server.ca_cert
        cases = [
            ("unnamed uid", f"sslmode=verify-full&sslrootcert={quote(ca)}", {}),
            ("nobody", f"sslmode=verify-full&sslrootcert={quote(ca)}", {}),
            ("unnamed uid", "sslmode=verify-full", {"PGSSLROOTCERT": ca}),
            ("nobody", "sslmode=verify-full", {"PGSSLROOTCERT": ca}),
            # The URL's CA is the one that counts.
            ("unnamed uid", f"sslmode=verify-full&sslrootcert={quote(ca)}", {"PGSSLROOTCERT": self.wrong_ca}),
        ]
        for who, query, extra in cases:
            with self.subTest(who=who, query=query, env=extra):
                self.assert_backup_restores(*self.run_as(who, query, **extra))

    def test_verify_full_refuses_a_server_it_cannot_verify(self):
        cases = [
            # The server takes TLS only, so every run above that succeeded has verified it.
            ("no TLS", "nobody", "sslmode=disable", {}, ["no encryption"]),
            ("another CA in the URL", "unnamed uid",
             f"sslmode=verify-full&sslrootcert={quote(self.wrong_ca)}", {}, ["certificate verify failed"]),
            ("another CA in PGSSLROOTCERT", "nobody", "sslmode=verify-full", {"PGSSLROOTCERT": self.wrong_ca},
             ["certificate verify failed"]),
            # What the packaged service and the CronJob met before the CA was named.
            ("no CA, no passwd entry", "unnamed uid", "sslmode=verify-full", {},
             ["could not get home directory to locate root certificate file"]),
            ("no CA, home without one", "nobody", "sslmode=verify-full", {},
             [f'root certificate file "{self.nobody.pw_dir}/.postgresql/root.crt" does not exist']),
            ("CA named but missing", "nobody", "sslmode=verify-full", {"PGSSLROOTCERT": self.path("missing.crt")},
             [f'root certificate file "{self.path("missing.crt")}" does not exist']),
        ]
        for what, who, query, extra, texts in cases:
            with self.subTest(what):
                self.assert_fails_with(*self.run_as(who, query, **extra), *texts)

    def test_config_connect_meets_the_server_as_the_run_does(self):
        ca = self.server.ca_cert
        # (user, the URL's query, more environment, words of the server line)
        cases = [
            ("nobody", "sslmode=verify-full", {"PGSSLROOTCERT": ca}, r"server: +PostgreSQL 15\.\d+.*, as role postgres"),
            ("unnamed uid", f"sslmode=verify-full&sslrootcert={quote(ca)}", {}, r"server: +PostgreSQL 15"),
            ("nobody", "sslmode=verify-full", {"PGSSLROOTCERT": self.wrong_ca},
             r"server: +not connected: connect: .*certificate verify failed"),
            ("unnamed uid", "sslmode=disable", {}, r"server: +not connected: connect: .*no encryption"),
        ]
        for who, query, extra, words in cases:
            with self.subTest(who=who, query=query):
                uid, gid = self.users()[who]
                parent = self.path(f"config-{uid}")
                os.makedirs(parent, exist_ok=True)
                os.chown(parent, uid, gid)
                env = {"PATH": "/usr/bin:/bin", "DATABASE_URL": f"{self.server.url('control')}?{query}",
                       "VELKARO_BACKUP_ALLOW_LOCAL": "1", "VELKARO_BACKUP_DIR": os.path.join(parent, "backups"),
                       **extra}
                result = program.run(env, binary=program.built("VELKARO_CTL_BINARY", "velkaro-backupctl"),
                                     args=["config", "--connect"], user=(uid, gid))
                text = result.stdout.decode()
                self.assertEqual(result.rc, 0 if "not connected" not in words else 1, text)
                self.assertRegex(text, words)
                self.assertNotIn(quote(pgserver.PASSWORD, safe=""), text)
                self.assertNotIn(pgserver.PASSWORD, text)

    def write_passfile(self, who, mode):
        uid, gid = self.users()[who]
        path = self.path(f"pgpass-{uid}-{mode:o}")
        escaped = pgserver.PASSWORD.replace("\\", "\\\\").replace(":", "\\:")
        with open(path, "w") as f:
            f.write(f"127.0.0.1:{self.server.port}:control:{pgserver.SUPERUSER}:{escaped}\n")
        os.chown(path, uid, gid)
        os.chmod(path, mode)
        return path

    def test_password_from_a_passfile_when_the_url_has_none(self):
        for who in self.users():
            with self.subTest(who=who):
                passfile = self.write_passfile(who, 0o600)
                self.assert_backup_restores(*self.run_as(who, "sslmode=verify-full", password=None,
                                                         PGSSLROOTCERT=self.server.ca_cert, PGPASSFILE=passfile))

    def test_passfile_others_may_read_is_ignored(self):
        # As a Secret volume with fsGroup or a mode above 0600 gives it: libpq skips the file.
        passfile = self.write_passfile("unnamed uid", 0o640)
        result, backups = self.run_as("unnamed uid", "sslmode=verify-full", password=None,
                                      PGSSLROOTCERT=self.server.ca_cert, PGPASSFILE=passfile)
        self.assert_fails_with(result, backups, f'password file "{passfile}" has group or world access',
                               "no password supplied")


if __name__ == "__main__":
    unittest.main()
