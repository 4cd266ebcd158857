"""What a new cluster needs beside an archive: the roles file that a run keeps with
VELKARO_BACKUP_ROLES=1, against a real PostgreSQL 15, and what restore --owners and
--create-roles make of it."""

import hashlib
import json
import os
import subprocess

from support import pgserver, program
from support.fakes import write_tool
from support.tempdir import TempDirTest

BACKUP_PASSWORD = "b4ckup pass"

# A database as an application has it: an owner that is not the restoring role, a group role
# holding the grants and a login role reading through it, default privileges, a large object
# with a grant, a setting and a comment of the database's own.
SOURCE_SQL = [
    ("postgres", "CREATE ROLE app_owner NOLOGIN"),
    ("postgres", "CREATE ROLE app_readers NOLOGIN"),
    ("postgres", "CREATE ROLE \"app user;x\" LOGIN CONNECTION LIMIT 7 PASSWORD 'old secret' IN ROLE app_readers"),
    ("postgres", "ALTER ROLE \"app user;x\" SET statement_timeout = '17s'"),
    ("postgres", "COMMENT ON ROLE app_readers IS 'reads; the app''s data'"),
    ("postgres", "CREATE ROLE unrelated LOGIN"),
    ("postgres", "CREATE DATABASE app OWNER app_owner"),
    ("app", "SET ROLE app_owner; CREATE SCHEMA s; "
            "CREATE TABLE s.t (id int PRIMARY KEY, v text); INSERT INTO s.t SELECT g, 'v' || g FROM generate_series(1, 50) g; "
            "CREATE VIEW s.v AS SELECT * FROM s.t WHERE id % 2 = 0; "
            "ALTER DEFAULT PRIVILEGES IN SCHEMA s GRANT SELECT ON TABLES TO app_readers; "
            "GRANT USAGE ON SCHEMA s TO app_readers; GRANT SELECT ON s.t, s.v TO app_readers; "
            "SELECT lo_from_bytea(24680, 'large object'); GRANT SELECT ON LARGE OBJECT 24680 TO app_readers"),
    ("app", "ALTER DATABASE app SET search_path = s, public"),
    ("app", "COMMENT ON DATABASE app IS 'the application''s database'"),
    ("app", "GRANT CONNECT ON DATABASE app TO app_readers"),
    # The backup role as the operations guide grants it, and no more.
    ("postgres", f"CREATE ROLE backup LOGIN PASSWORD '{BACKUP_PASSWORD}'"),
    ("postgres", "GRANT pg_read_all_data TO backup"),
    ("app", "GRANT SELECT ON LARGE OBJECT 24680 TO backup"),
]


class RolesFile(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().start()
        for db, sql in SOURCE_SQL:
            cls.server.psql(db, sql)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def backup_env(self, **extra):
        env = {"PATH": "/usr/bin:/bin", "DATABASE_URL": self.server.url("app", BACKUP_PASSWORD, "backup"),
               "VELKARO_BACKUP_ALLOW_LOCAL": "1", "VELKARO_BACKUP_DIR": self.path("backups"),
               "VELKARO_BACKUP_ROLES": "1"}
        env.update(extra)
        return env

    def test_a_run_keeps_the_roles_file_and_its_manifest_covers_it(self):
        result = program.run(self.backup_env())
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(result.stderr, b"")
        name = program.SUCCESS.fullmatch(result.stdout.decode()).group(1)
        roles_path = self.path("backups", name + ".roles")
        self.assertEqual(sorted(os.listdir(self.path("backups"))), [name, name + ".json", name + ".roles"])
        self.assertEqual(os.stat(roles_path).st_mode & 0o777, 0o600)
        with open(roles_path, "rb") as f:
            content = f.read()
        with open(self.path("backups", name + ".json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["roles_bytes"], len(content))
        self.assertEqual(manifest["roles_sha256"], hashlib.sha256(content).hexdigest())
        self.assertEqual(list(manifest), ["created_at", "archive", "bytes", "sha256", "roles_bytes", "roles_sha256"])

        head, _, rest = content.partition(b"\n\n")
        lines = head.split(b"\n")
        self.assertEqual(lines[0], b"velkaro roles file 1")
        roles_size = int(lines[1].split()[1])
        roles, privileges = rest[:roles_size].decode(), rest[roles_size:]
        # The roles the database names and their memberships, never the others, never a password.
        for wanted in ["CREATE ROLE app_owner;", "CREATE ROLE app_readers;", 'CREATE ROLE "app user;x";',
                       "CONNECTION LIMIT 7", "statement_timeout TO '17s'", 'GRANT app_readers TO "app user;x"',
                       "COMMENT ON ROLE app_readers IS 'reads; the app''s data';"]:
            self.assertIn(wanted, roles)
        self.assertNotIn("unrelated", roles)
        self.assertNotIn("PASSWORD", roles.upper().replace("NO ROLE PASSWORDS", ""))
        self.assertNotIn("SCRAM-SHA-256", roles)
        self.assertNotIn("\\restrict", roles)
        # The privileges: a custom-format dump whose table of contents holds the grants.
        self.assertTrue(privileges.startswith(b"PGDMP"))
        with open(self.path("privileges.dump"), "wb") as f:
            f.write(privileges)
        listing = subprocess.run(["pg_restore", "--list", self.path("privileges.dump")], capture_output=True,
                                 check=True).stdout.decode()
        for entry in [" ACL - SCHEMA s ", " ACL s TABLE t ", " ACL - LARGE OBJECT 24680 ", " DEFAULT ACL s "]:
            self.assertIn(entry, listing)

    def test_without_the_setting_the_run_keeps_no_roles_file(self):
        for value in ["", "true", "0", "1 "]:
            with self.subTest(value=value):
                directory = self.path("backups-" + value.strip().replace(" ", "_"))
                result = program.run(self.backup_env(VELKARO_BACKUP_ROLES=value, VELKARO_BACKUP_DIR=directory))
                self.assertEqual(result.rc, 0, result)
                name = program.SUCCESS.fullmatch(result.stdout.decode()).group(1)
                self.assertEqual(sorted(os.listdir(directory)), [name, name + ".json"])
                with open(os.path.join(directory, name + ".json"), "rb") as f:
                    self.assertEqual(len(f.read()), 194 + len(str(os.path.getsize(os.path.join(directory, name)))))

    def test_a_failing_roles_step_ends_the_run_and_publishes_nothing(self):
        bindir = self.path("bin")
        os.mkdir(bindir)
        write_tool(bindir, "pg_dumpall", 'echo "pg_dumpall: error: query failed: permission denied" >&2\nexit 1\n')
        result = program.run(self.backup_env(PATH=f"{bindir}:/usr/bin:/bin"))
        self.assertEqual(result.rc, 1, result)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode(),
                         program.FAILURE_PREFIX + "pg_dumpall failed: exit status 1: "
                         "pg_dumpall: error: query failed: permission denied\n")
        self.assertEqual(os.listdir(self.path("backups")), [])
