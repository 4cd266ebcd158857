"""velkaro-backupctl restore against a real PostgreSQL 15: velkaro-backup makes the archive, the
restore puts it into a database, and the rows must come back; every refusal happens before
pg_restore starts and leaves the target as it was."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support import pgserver, program
from support.proxy import Proxy
from support.fakes import write_tool
from support.tempdir import TempDirTest

CTL = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")
ROWS_SQL = "SELECT id, name, created, config FROM clusters ORDER BY id"
# A pg_restore that logs its arguments (one call per line), its environment as /proc shows it, and
# the service file it is handed, then runs the real one.
LOGGING_RESTORE = """\
printf '%s\\n' "$*" >> {log}
tr '\\0' '\\n' < /proc/$$/environ >> {log}.env
[ -n "$PGSERVICEFILE" ] && cat "$PGSERVICEFILE" >> {log}.service
exec /usr/bin/pg_restore "$@"
"""
# A pg_restore that notes its pid and then takes its time; a stop request must end it.
SLOW_RESTORE = """\
echo $$ >> {pids}
exec sleep 60
"""
KEY_PASSPHRASE = "k3y-pass"


RICH_SCHEMA = """
CREATE EXTENSION citext;
CREATE TABLE measurements (id int, at date NOT NULL, v numeric, PRIMARY KEY (id, at)) PARTITION BY RANGE (at);
CREATE TABLE measurements_2025 PARTITION OF measurements FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
CREATE TABLE measurements_2026 PARTITION OF measurements FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
INSERT INTO measurements SELECT g, date '2025-06-01' + g, g * 1.5 FROM generate_series(1, 400) g;
CREATE TABLE events (id int PRIMARY KEY, tag citext, what text);
CREATE TABLE events_audit (seen timestamptz) INHERITS (events);
INSERT INTO events SELECT g, 'Tag' || g % 5, 'e' || g FROM generate_series(1, 50) g;
INSERT INTO events_audit SELECT g, 'Audit', 'a', '2026-01-01' FROM generate_series(51, 60) g;
CREATE TABLE readings (event int REFERENCES events, m_id int, m_at date, FOREIGN KEY (m_id, m_at) REFERENCES measurements);
INSERT INTO readings SELECT g, g, date '2025-06-01' + g FROM generate_series(1, 30) g;
CREATE MATERIALIZED VIEW per_tag AS SELECT tag, count(*) AS n FROM events GROUP BY tag;
SELECT lo_from_bytea(424242, 'large object bytes');
"""
# What must come back after every redo.
RICH_ROWS = [
    "SELECT tableoid::regclass, id, at, v FROM measurements ORDER BY id",
    "SELECT tableoid::regclass, id, tag, what FROM events ORDER BY id",
    "SELECT * FROM readings ORDER BY event",
    "SELECT * FROM per_tag ORDER BY tag",
    "SELECT encode(lo_get(424242), 'escape')",
    "SELECT extversion FROM pg_extension WHERE extname = 'citext'",
]


class Restore(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().started_with_sample(
            500, 'CREATE SCHEMA "odd schema"; CREATE TABLE "odd schema"."a table" (x int);'
                 'INSERT INTO "odd schema"."a table" SELECT generate_series(1, 7)')
        cls.backups = os.path.join(tempfile.mkdtemp(prefix="velkaro-restore-"), "backups")
        cls.archive = program.backup(cls.server.url("control"), cls.backups)
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(os.path.dirname(cls.backups), ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.bin = self.path("bin")
        os.mkdir(self.bin)
        self.log = self.path("pg_restore.log")
        write_tool(self.bin, "pg_restore", LOGGING_RESTORE.format(log=self.log))

    def fresh_database(self):
        Restore.counter += 1
        name = f"target_{Restore.counter}"
        self.server.psql("postgres", f"CREATE DATABASE {name}")
        return name

    def ctl(self, *args, env=None, directory=None):
        base = {"PATH": f"{self.bin}:/usr/bin:/bin"}
        base.update(env or {})
        return program.run(base, binary=CTL, args=["--dir", directory or self.backups, *args])

    def restore_calls(self):
        """The pg_restore runs that wrote to a database (not --list)."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line for line in f.read().splitlines() if not line.startswith("--list")]

    def snapshot(self, db):
        return self.server.psql(db, "SELECT string_agg(c.relname || ':' || c.relkind::text, ',' ORDER BY c.relname) "
                                    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                                    "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
                                    "AND n.nspname NOT LIKE 'pg_toast%'")

    def assert_same_rows(self, db):
        self.assertEqual(self.server.psql(db, ROWS_SQL), self.server.psql("control", ROWS_SQL))
        self.assertEqual(self.server.psql(db, "SELECT count(*) FROM big_clusters"),
                         self.server.psql("control", "SELECT count(*) FROM big_clusters"))
        self.assertEqual(self.server.psql(db, 'SELECT sum(x) FROM "odd schema"."a table"'), "28\n")

    def test_restore_into_an_empty_database_gives_identical_rows(self):
        db = self.fresh_database()
        # The URL from the environment, as a service would pass it.
        result = self.ctl("restore", "--allow-superuser", "--latest", env={"VELKARO_RESTORE_URL": self.server.url(db)})
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        target = f"postgresql://postgres@127.0.0.1:{self.server.port}/{db}"
        self.assertRegex(result.stdout.decode(),
                         rf"^restored {re.escape(os.path.join(self.backups, self.archive))} into "
                         rf"{re.escape(target)}: 2 tables in \d+\.\d s\n\Z")
        self.assert_same_rows(db)
        (call,) = self.restore_calls()
        self.assertRegex(call, r"^--exit-on-error --no-owner --no-password --jobs=\d+ --dbname=service=velkaro "
                               r"/proc/self/fd/3$")

    def test_archive_by_name_or_path_and_json(self):
        copy_dir = self.path("elsewhere")
        os.mkdir(copy_dir)
        for name in (self.archive, self.archive + ".json"):
            shutil.copy(os.path.join(self.backups, name), copy_dir)
        os.symlink(copy_dir, self.path("link"))
        for label, archive in [("name", self.archive), ("absolute path", os.path.join(copy_dir, self.archive)),
                               ("path through a link", os.path.join(self.path("link"), self.archive))]:
            with self.subTest(label):
                db = self.fresh_database()
                result = self.ctl("restore", "--allow-superuser", archive, "--target", self.server.url(db), "--jobs", "2", "--json")
                self.assertEqual((result.rc, result.stderr), (0, b""), result)
                out = json.loads(result.stdout)
                self.assertEqual(result.stdout.count(b"\n"), 1)
                self.assertEqual((out["ok"], out["tables"], os.path.basename(out["archive"])),
                                 (True, 2, self.archive))
                self.assertEqual(out["target"], f"postgresql://postgres@127.0.0.1:{self.server.port}/{db}")
                self.assertIsInstance(out["seconds"], float)
                self.assert_same_rows(db)
        self.assertTrue(all("--jobs=2 " in call for call in self.restore_calls()), self.restore_calls())

    def test_latest_is_the_newest_archive_whose_manifest_matches_it(self):
        directory = self.path("backups")
        os.mkdir(directory)
        source = os.path.join(self.backups, self.archive)
        older = "cp-20000101T000000Z-0000000000000000.dump"
        for name in (self.archive, older):
            shutil.copy(source, os.path.join(directory, name))
            with open(source + ".json") as f:
                manifest = json.load(f)
            manifest["archive"] = name
            with open(os.path.join(directory, name + ".json"), "w") as f:
                json.dump(manifest, f)
        # Newer by name, but nothing proves them: no manifest, and one whose size is wrong.
        shutil.copy(source, os.path.join(directory, "cp-29990101T000000Z-1111111111111111.dump"))
        shutil.copy(source, os.path.join(directory, "cp-29990102T000000Z-2222222222222222.dump"))
        manifest["archive"], manifest["bytes"] = "cp-29990102T000000Z-2222222222222222.dump", 1
        with open(os.path.join(directory, manifest["archive"] + ".json"), "w") as f:
            json.dump(manifest, f)
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--latest", "--target", self.server.url(db), "--json", directory=directory)
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(json.loads(result.stdout)["archive"], os.path.join(directory, self.archive))
        size = os.path.getsize(source)
        passed_over = [
            "velkaro-backupctl: restore --latest: passing over cp-29990102T000000Z-2222222222222222.dump: "
            f"size differs from the manifest: {size} bytes, manifest says 1",
            "velkaro-backupctl: restore --latest: passing over cp-29990101T000000Z-1111111111111111.dump: no manifest"]
        self.assertEqual(result.stderr.decode().splitlines(), passed_over)
        self.assert_same_rows(db)

        for name in (self.archive, older):
            os.remove(os.path.join(directory, name + ".json"))
        result = self.ctl("restore", "--allow-superuser", "--latest", "--target", self.server.url(db), directory=directory)
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        self.assertEqual(result.stderr.decode().splitlines()[2:],
                         [f"velkaro-backupctl: restore --latest: passing over {name}: no manifest"
                          for name in (self.archive, older)] +
                         [f"velkaro-backupctl: restore failed: no archive in {directory} passes verification"])

    def test_latest_passes_over_a_newer_archive_that_fails_verification(self):
        # Two real backups; the newer one's bytes are then spoilt, its size left as it was.
        directory = self.path("backups")
        first = program.backup(self.server.url("control"), directory)
        second = program.backup(self.server.url("control"), directory)
        newer, older = sorted([first, second], reverse=True)
        with open(os.path.join(directory, newer), "r+b") as f:
            f.seek(os.path.getsize(os.path.join(directory, newer)) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--latest", "--target", self.server.url(db), directory=directory)
        self.assertEqual(result.rc, 0, result)
        self.assertRegex(result.stdout.decode(), rf"^restored {re.escape(os.path.join(directory, older))} into ")
        self.assertEqual(result.stderr.decode(), f"velkaro-backupctl: restore --latest: passing over {newer}: "
                                                 "SHA-256 differs from the manifest\n")
        self.assert_same_rows(db)
        # Named, the spoilt one is refused as before.
        refused = self.ctl("restore", "--allow-superuser", newer, "--target", self.server.url(self.fresh_database()), directory=directory)
        self.assertEqual(refused.rc, 1, refused)
        self.assertIn(b"does not match its manifest: SHA-256 differs from the manifest", refused.stderr)

    def damaged_copy(self, how):
        """A copy of the archive and its manifest in a directory of its own, then spoilt."""
        directory = self.path("damaged-" + how)
        os.mkdir(directory)
        archive = os.path.join(directory, self.archive)
        shutil.copy(os.path.join(self.backups, self.archive), archive)
        shutil.copy(os.path.join(self.backups, self.archive + ".json"), archive + ".json")
        if how == "flipped byte":
            with open(archive, "r+b") as f:
                f.seek(os.path.getsize(archive) // 2)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0x01]))
        elif how == "cut short":
            os.truncate(archive, os.path.getsize(archive) - 100)
        elif how == "no manifest":
            os.remove(archive + ".json")
        elif how == "manifest that does not decode":
            with open(archive + ".json", "w") as f:
                f.write("{not json")
        return archive

    def test_refusals_change_nothing(self):
        occupied = self.fresh_database()
        self.server.psql(occupied, "CREATE TABLE keep_me (x int); INSERT INTO keep_me VALUES (42)")
        empty = self.fresh_database()
        allow = ["--allow-superuser"]
        superuser = ("role postgres is a superuser, and restoring runs the archive's SQL with its privileges: "
                     "restore as the database's owner without SUPERUSER, or pass --allow-superuser")
        cases = [
            ("flipped byte", [self.damaged_copy("flipped byte")], empty, allow,
             "does not match its manifest: SHA-256 differs from the manifest"),
            ("cut short", [self.damaged_copy("cut short")], empty, allow, "does not match its manifest: size "),
            ("no manifest", [self.damaged_copy("no manifest")], empty, allow,
             "does not match its manifest: no manifest"),
            ("bad manifest", [self.damaged_copy("manifest that does not decode")], empty, allow,
             "manifest does not decode"),
            ("archive that does not exist", ["cp-20260101T000000Z-0000000000000000.dump"], empty, allow,
             "does not exist"),
            ("target not empty", ["--latest"], occupied, allow,
             f"database {occupied} is not empty: it holds table public.keep_me (restore into an empty database, "
             f"or prove the archive with drill; --clean --confirm {occupied} drops the whole database and creates "
             f"it again, losing everything written to it since the backup)"),
            ("--clean without --confirm", ["--latest"], occupied, [*allow, "--clean"],
             f"--clean drops database {occupied} and creates it again empty, losing everything written to it "
             f"since the backup: refused without --confirm {occupied}"),
            ("--clean with another name", ["--latest"], occupied, [*allow, "--clean", "--confirm", "postgres"],
             f"refused without --confirm {occupied}"),
            ("target that does not exist", ["--latest"], "no_such_db", allow, 'database "no_such_db" does not exist'),
            ("a superuser", ["--latest"], empty, [], superuser),
            ("--clean as a superuser", ["--latest"], occupied, ["--clean", "--confirm", occupied], superuser),
        ]
        for label, archive, db, extra, message in cases:
            with self.subTest(label):
                before = {d: self.snapshot(d) for d in (occupied, empty)}
                result = self.ctl("restore", *archive, "--target", self.server.url(db), *extra)
                self.assertEqual((result.rc, result.stdout), (1, b""), result)
                stderr = result.stderr.decode()
                self.assertTrue(stderr.startswith("velkaro-backupctl: restore failed: "), stderr)
                self.assertIn(message, stderr)
                self.assertEqual(stderr.count("\n"), 1, stderr)
                self.assertEqual(self.restore_calls(), [])
                self.assertEqual({d: self.snapshot(d) for d in (occupied, empty)}, before)
        self.assertEqual(self.server.psql(occupied, "SELECT x FROM keep_me"), "42\n")

    def test_clean_with_confirm_replaces_what_the_archive_creates(self):
        db = self.fresh_database()
        self.assertEqual(self.ctl("restore", "--allow-superuser", "--latest", "--target", self.server.url(db)).rc, 0)
        self.server.psql(db, "DELETE FROM clusters WHERE id % 2 = 0; CREATE TABLE other (x int)")
        result = self.ctl("restore", "--allow-superuser", "--latest", "--target", self.server.url(db), "--clean", "--confirm", db)
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        self.assert_same_rows(db)
        # The target is emptied first: what the archive does not create is gone too.
        self.assertEqual(self.server.psql(db, "SELECT count(*) FROM pg_class WHERE relname = 'other'"), "0\n")
        self.assertNotIn("--clean", self.restore_calls()[-1])

    def test_clean_redoes_a_restore_of_a_real_schema_and_keeps_the_database_as_it_was(self):
        # Partitions with a primary key, inheritance, foreign keys, an extension, a materialized
        # view and a large object: what pg_restore --clean cannot drop again.
        self.server.psql("postgres", "CREATE DATABASE rich")
        self.addCleanup(self.server.psql, "postgres", "DROP DATABASE rich")
        self.server.psql("rich", RICH_SCHEMA)
        backups = self.path("rich-backups")
        program.backup(self.server.url("rich"), backups)

        self.server.create_role("restore_owner", createdb=True)
        self.server.psql("postgres", "CREATE ROLE reader")
        self.addCleanup(self.server.psql, "postgres", "DROP ROLE reader; DROP ROLE restore_owner")
        self.server.psql("postgres", "CREATE DATABASE redo OWNER restore_owner TEMPLATE template0 "
                                     "ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' CONNECTION LIMIT 7")
        self.addCleanup(self.server.psql, "postgres", "DROP DATABASE IF EXISTS redo")
        self.server.psql("postgres", "REVOKE ALL ON DATABASE redo FROM PUBLIC; "
                                     "GRANT CONNECT ON DATABASE redo TO reader; "
                                     "ALTER DATABASE redo SET search_path = \"$user\", public, \"odd, name\"; "
                                     "ALTER DATABASE redo SET work_mem = '5MB'; COMMENT ON DATABASE redo IS 'it''s kept'")
        shape = ("SELECT pg_get_userbyid(datdba), pg_encoding_to_char(encoding), datcollate, datctype, "
                 "datconnlimit, datacl::text, shobj_description(oid, 'pg_database'), "
                 "(SELECT setconfig::text FROM pg_db_role_setting WHERE setdatabase = d.oid AND setrole = 0) "
                 "FROM pg_database d WHERE datname = 'redo'")
        before = self.server.psql("postgres", shape)
        url = self.server.url("redo", user="restore_owner")

        first = self.ctl("restore", "--latest", "--target", url, directory=backups)
        self.assertEqual((first.rc, first.stderr), (0, b""), first)
        self.server.psql("redo", "DELETE FROM readings; UPDATE measurements SET v = 0; CREATE TABLE stray (x int)")
        for round in range(2):
            with self.subTest(round=round):
                redo = self.ctl("restore", "--latest", "--target", url, "--clean", "--confirm", "redo",
                                directory=backups)
                self.assertEqual((redo.rc, redo.stderr), (0, b""), redo)
                for sql in RICH_ROWS:
                    self.assertEqual(self.server.psql("redo", sql), self.server.psql("rich", sql), sql)
                self.assertEqual(self.server.psql("redo", "SELECT to_regclass('stray') IS NULL"), "t\n")
                self.assertEqual(self.server.psql("postgres", shape), before)
        self.assertEqual(self.server.databases() & {"redo"}, {"redo"})
        self.assertEqual([d for d in self.server.databases() if d.startswith("velkaro_clean_")], [])

    def test_clean_refused_by_the_server_leaves_the_target_as_it_was(self):
        db = self.fresh_database()
        self.assertEqual(self.ctl("restore", "--allow-superuser", "--latest", "--target", self.server.url(db)).rc, 0)
        self.server.create_role("not_owner", createdb=True)
        self.addCleanup(self.server.psql, "postgres", "DROP ROLE not_owner")
        # Another session on the target: the drop would have to end it, and does not.
        other = subprocess.Popen(["psql", "-X", "-q", "-d", db, "-c", "SELECT pg_sleep(30)"],
                                 env=self.server.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        while self.server.psql("postgres", f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{db}'") == "0\n":
            self.assertIsNone(other.poll())
        cases = [
            ("not the owner", self.server.url(db, user="not_owner"), 'must be member of role "postgres"'),
            ("another session", self.server.url(db), f"database \"{db}\" is being accessed by other users"),
        ]
        for label, url, message in cases:
            with self.subTest(label):
                calls = len(self.restore_calls())
                result = self.ctl("restore", "--allow-superuser", "--latest", "--target", url, "--clean", "--confirm", db)
                self.assertEqual((result.rc, result.stdout), (1, b""), result)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(len(self.restore_calls()), calls)
                self.assert_same_rows(db)
                self.assertEqual([d for d in self.server.databases() if d.startswith("velkaro_clean_")], [])

    def test_jobs_fit_the_connections_the_server_allows(self):
        # Limits small enough that every machine's CPU count meets them; the restore's own
        # connection stays open beside pg_restore's and is counted.
        self.server.create_role("limited", createdb=True)
        self.addCleanup(self.server.psql, "postgres", "DROP ROLE limited")
        cases = [
            ("database", "ALTER DATABASE {db} CONNECTION LIMIT 2", "limited", [],
             "database connection limit 2, 1 in use"),
            ("role", "ALTER ROLE limited CONNECTION LIMIT 2", "limited", [], "role connection limit 2, 1 in use"),
            ("role, with --clean", "ALTER ROLE limited CONNECTION LIMIT 2", "limited", ["--clean", "--confirm", "{db}"],
             "role connection limit 2, 1 in use"),
        ]
        for label, limit_sql, role, extra, bound in cases:
            with self.subTest(label):
                db = self.fresh_database()
                self.server.psql("postgres", f"ALTER DATABASE {db} OWNER TO limited")
                self.addCleanup(self.server.psql, "postgres", f"DROP DATABASE {db}")
                self.server.psql(db, "CREATE TABLE keep_me (x int); INSERT INTO keep_me VALUES (42)")
                if not extra:
                    self.server.psql(db, "DROP TABLE keep_me")
                self.server.psql("postgres", limit_sql.format(db=db))
                self.addCleanup(self.server.psql, "postgres", "ALTER ROLE limited CONNECTION LIMIT -1")
                url = self.server.url(db, user="limited")
                extra = [e.format(db=db) for e in extra]
                before = self.snapshot(db)
                calls = len(self.restore_calls())
                refused = self.ctl("restore", "--latest", "--target", url, "--jobs", "2", *extra)
                self.assertEqual((refused.rc, refused.stdout, refused.stderr.decode()),
                                 (1, b"", "velkaro-backupctl: restore failed: --jobs 2 is more than the 1 connection "
                                          f"the server allows this role in database {db} now ({bound})\n"))
                self.assertEqual((len(self.restore_calls()), self.snapshot(db)), (calls, before))
                result = self.ctl("restore", "--latest", "--target", url, *extra)
                self.assertEqual((result.rc, result.stderr), (0, b""), result)
                self.assertIn("--jobs=1 ", self.restore_calls()[-1])
                self.assert_same_rows(db)

        # Without those limits the server's free slots bind: the reserved ones only for others.
        self.server.psql("postgres", "ALTER ROLE limited CONNECTION LIMIT -1")
        db = self.fresh_database()
        self.server.psql("postgres", f"ALTER DATABASE {db} OWNER TO limited")
        self.addCleanup(self.server.psql, "postgres", f"DROP DATABASE {db}")
        for user, extra, reserved in [("limited", [], " less 3 reserved for superusers"),
                                      ("postgres", ["--allow-superuser"], "")]:
            with self.subTest(user=user):
                refused = self.ctl("restore", "--latest", "--target", self.server.url(db, user=user), "--jobs", "1000",
                                   *extra)
                self.assertEqual((refused.rc, refused.stdout), (1, b""), refused)
                match = re.fullmatch(rf"velkaro-backupctl: restore failed: --jobs 1000 is more than the (\d+) "
                                     rf"connections the server allows this role in database {db} now "
                                     rf"\(max_connections 100{reserved}, (\d+) in use\)\n", refused.stderr.decode())
                self.assertIsNotNone(match, refused)
                self.assertEqual(int(match[1]) + int(match[2]), 100 - (3 if reserved else 0))
                self.assertGreaterEqual(int(match[2]), 1)

    def test_failed_pg_restore_shows_its_output(self):
        # A role that may connect but not create anything in a database it does not own.
        self.server.create_role("restorer")
        db = self.fresh_database()
        result = self.ctl("restore", "--latest", "--target", self.server.url(db, user="restorer"))
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        stderr = result.stderr.decode()
        self.assertTrue(stderr.startswith("velkaro-backupctl: restore failed: pg_restore: exit status 1: "), stderr)
        self.assertIn("pg_restore: error: could not execute query: ERROR:  permission denied", stderr)
        self.assertEqual(len(self.restore_calls()), 1)

    def test_usage_errors(self):
        url = self.server.url("postgres")
        cases = [
            ("no target", ["restore", "--latest"], "--target is required"),
            ("neither archive nor --latest", ["restore", "--target", url], "name one ARCHIVE or --latest"),
            ("both", ["restore", self.archive, "--latest", "--target", url], "name one ARCHIVE or --latest"),
            ("--confirm without --clean", ["restore", "--latest", "--target", url, "--confirm", "x"], "--clean"),
            ("no jobs", ["restore", "--latest", "--target", url, "--jobs", "0"], "--jobs"),
            ("target not a URL", ["restore", "--latest", "--target", "host=db1 dbname=x"],
             "--target (or VELKARO_RESTORE_URL) must be a PostgreSQL URL with a host: it does not begin with "
             "postgres:// or postgresql://"),
            ("a Unix socket", ["restore", "--latest", "--target", "postgresql:///x?host=/run/postgresql"],
             "--target (or VELKARO_RESTORE_URL) must be a PostgreSQL URL with a host: it names a Unix socket or "
             "no host, and only TCP is taken: use TCP to 127.0.0.1 on the database host "
             "(postgresql://USER@127.0.0.1:5432/DBNAME)"),
        ]
        for label, args, message in cases:
            with self.subTest(label):
                result = self.ctl(*args)
                self.assertEqual((result.rc, result.stdout), (2, b""), result)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(self.restore_calls(), [])

    def test_password_in_no_argument_and_no_output(self):
        db = self.fresh_database()
        # The key's passphrase is a secret too, though this server has no TLS to use it.
        with_passphrase = self.server.url(db) + f"?sslmode=disable&sslpassword={KEY_PASSPHRASE}"
        ok = self.ctl("restore", "--allow-superuser", "--latest", env={"VELKARO_RESTORE_URL": with_passphrase})
        refused = self.ctl("restore", "--allow-superuser", "--latest", env={"VELKARO_RESTORE_URL": self.server.url(db)})
        wrong = self.ctl("restore", "--allow-superuser", "--latest", env={"VELKARO_RESTORE_URL": self.server.url(db, password="nope")})
        self.assertEqual((ok.rc, refused.rc, wrong.rc), (0, 1, 1), (ok, refused, wrong))
        self.assertIn(b"password authentication failed", wrong.stderr)
        with open(self.log) as f:
            arguments = f.read()
        with open(self.log + ".env") as f:
            environment = f.read()
        # pg_restore connects through the service file, which holds every secret it needs.
        with open(self.log + ".service") as f:
            service = f.read().splitlines()
        self.assertIn("password=" + pgserver.PASSWORD, service)
        self.assertIn("sslpassword=" + KEY_PASSPHRASE, service)
        self.assertIn("dbname=" + db, service)
        self.assertNotIn("VELKARO_RESTORE_URL", environment)
        self.assertIn(f"into postgresql://postgres@127.0.0.1:{self.server.port}/{db}?sslmode=disable: ",
                      ok.stdout.decode())
        for secret in (pgserver.PASSWORD, "s3cr", KEY_PASSPHRASE):
            self.assertNotIn(secret, arguments)
            self.assertNotIn(secret, environment)
            for result in (ok, refused, wrong):
                self.assertNotIn(secret.encode(), result.stdout + result.stderr)

    def test_no_secret_in_a_parse_error_or_the_configuration(self):
        url = self.server.url("postgres") + f"?sslpassword={KEY_PASSPHRASE}"
        history = self.path("history")
        results = {
            "misplaced option": self.ctl("verify", f"--target={url}"),
            "misplaced argument": self.ctl("list", "--server", url),
            "plugin": self.ctl("check", "--target", url),
            "keyword form": self.ctl("verify", f"--target=host=db password='{pgserver.PASSWORD}' sslpassword=x{KEY_PASSPHRASE}"),
            "config": self.ctl("config", env={"DATABASE_URL": url}),
            "config as JSON": self.ctl("config", "--json", env={"DATABASE_URL": url}),
        }
        with open(history, "wb") as f:
            f.write(results["plugin"].stdout)
        self.assertEqual(results["plugin"].rc, 3, results["plugin"])
        self.assertIn(b"UNKNOWN", results["plugin"].stdout)
        self.assertIn(b"postgres:****@127.0.0.1", results["misplaced option"].stderr)
        self.assertIn(b"postgres@127.0.0.1", results["config"].stdout)
        for label, result in results.items():
            with self.subTest(label):
                for secret in (pgserver.PASSWORD, "s3cr", KEY_PASSPHRASE):
                    self.assertNotIn(secret.encode(), result.stdout + result.stderr)

    def test_a_missing_password_fails_at_once_without_a_prompt(self):
        # A terminal on stdin and as the session's terminal: a prompt would wait on it forever.
        db = self.fresh_database()
        url = f"postgresql://{pgserver.SUPERUSER}@127.0.0.1:{self.server.port}/{db}"
        for command in (["restore", "--latest", "--target", url], ["drill", "--server", url]):
            with self.subTest(command[0]):
                leader, follower = os.openpty()
                try:
                    proc = subprocess.run([CTL, "--dir", self.backups, *command], stdin=follower,
                                          capture_output=True, timeout=60, start_new_session=True,
                                          env={"PATH": f"{self.bin}:/usr/bin:/bin", "HOME": self.tmp})
                finally:
                    os.close(leader)
                    os.close(follower)
                self.assertEqual(proc.returncode, 1, proc)
                self.assertIn(b"no password supplied", proc.stdout + proc.stderr)
        self.assertEqual(self.restore_calls(), [])

    def test_pg_restore_reads_the_verified_file_whatever_is_renamed_over_it(self):
        # Another database's archive, to be renamed over the verified one once it is checked.
        self.server.create_sample("impostor", rows=3)
        self.addCleanup(self.server.psql, "postgres", "DROP DATABASE impostor")
        elsewhere = self.path("other-backups")
        impostor = os.path.join(elsewhere, program.backup(self.server.url("impostor"), elsewhere))
        # The restore connects first after its hash; the drill connects to the server before it.
        for command, swap_at in (("restore", 1), ("drill", 2)):
            with self.subTest(command):
                directory = self.path(f"backups-{command}")
                os.mkdir(directory)
                for name in (self.archive, self.archive + ".json"):
                    shutil.copy(os.path.join(self.backups, name), directory)
                spare = self.path(f"spare-{command}")
                shutil.copy(impostor, spare)
                verified = os.path.join(directory, self.archive)

                def swap(connection, spare=spare, verified=verified, swap_at=swap_at):
                    if connection == swap_at:
                        os.rename(spare, verified)

                proxy = Proxy(self.server.port, swap)
                self.addCleanup(proxy.close)
                url = self.server.url("postgres").replace(f":{self.server.port}/", f":{proxy.port}/")
                if command == "restore":
                    db = self.fresh_database()
                    result = self.ctl("restore", "--allow-superuser", self.archive, "--target", url.rsplit("/", 1)[0] + "/" + db,
                                      "--jobs", "2", directory=directory)
                    self.assertEqual(result.rc, 0, result)
                    self.assert_same_rows(db)
                else:
                    result = self.ctl("drill", self.archive, "--json", "--jobs", "2", "--allow-superuser", "--server", url,
                                      directory=directory)
                    self.assertEqual(result.rc, 0, result)
                    self.assertEqual(json.loads(result.stdout)["tables"]["public.clusters"], 500)
                self.assertFalse(os.path.exists(spare), "the swap did not happen")

    def test_a_stop_request_ends_every_pg_restore_of_verify_check_and_metrics(self):
        pids = self.path("pids")
        write_tool(self.bin, "pg_restore", SLOW_RESTORE.format(pids=pids))
        for args in (["verify", "--deep", "--jobs", "2", self.archive, self.archive], ["check", "--verify-newest"],
                     ["metrics", "--verify-newest"]):
            with self.subTest(args[0]):
                if os.path.exists(pids):
                    os.remove(pids)
                started = program.now_utc()
                proc = program.start({"PATH": f"{self.bin}:/usr/bin:/bin"}, binary=CTL,
                                     args=["--dir", self.backups, *args], isolated=True)
                deadline = time.monotonic() + 60
                while not os.path.exists(pids):
                    self.assertIsNone(proc.poll(), "ended before pg_restore started")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                time.sleep(0.2)
                os.kill(proc.pid, signal.SIGTERM)
                result = program.finish(proc, started, timeout=60)
                self.assertEqual(result.rc, -signal.SIGTERM, result)
                with open(pids) as f:
                    children = [int(p) for p in f.read().split()]
                time.sleep(0.5)
                for pid in children:
                    self.assertFalse(os.path.exists(f"/proc/{pid}"), f"pg_restore {pid} still runs")

    def test_a_stop_request_ends_the_hash_of_a_large_archive(self):
        directory = self.path("large")
        os.mkdir(directory)
        name = "cp-20250101T000000Z-0123456789abcdef.dump"
        with open(os.path.join(directory, name), "wb") as f:
            f.truncate(64 << 30)  # sparse: 64 GiB that take no room, and a minute or more to hash
        started = program.now_utc()
        proc = program.start({"PATH": f"{self.bin}:/usr/bin:/bin"}, binary=CTL,
                             args=["--dir", directory, "verify", name], isolated=True)
        time.sleep(1)
        before = time.monotonic()
        os.kill(proc.pid, signal.SIGTERM)
        result = program.finish(proc, started, timeout=120)
        self.assertEqual(result.rc, -signal.SIGTERM, result)
        self.assertLess(time.monotonic() - before, 10)


if __name__ == "__main__":
    unittest.main()
