"""What a new cluster needs beside an archive: the roles file that a run keeps with
VELKARO_BACKUP_ROLES=1, against a real PostgreSQL 15, and what restore --owners and
--create-roles make of it."""

import hashlib
import json
import os
import subprocess
import time

import shutil
import tempfile

from support import pgserver, program
from support.fakes import write_tool
from support.tempdir import TempDirTest

CTL = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")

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

    def test_verify_and_restore_take_the_roles_file_as_part_of_the_backup(self):
        names = []
        for i in range(2):
            if i:
                time.sleep(1.1)  # a later second, so that the second is the newest
            result = program.run(self.backup_env())
            self.assertEqual(result.rc, 0, result)
            names.append(program.SUCCESS.fullmatch(result.stdout.decode()).group(1))
        ctl = lambda *args: program.run({"PATH": "/usr/bin:/bin"}, binary=CTL,
                                        args=["--dir", self.path("backups"), *args])
        self.assertEqual(ctl("verify").rc, 0)
        with open(self.path("backups", names[1] + ".roles"), "r+b") as f:
            f.seek(100)
            byte = f.read(1)
            f.seek(100)
            f.write(bytes([byte[0] ^ 1]))
        verified = ctl("verify")
        self.assertEqual(verified.rc, 1, verified)
        self.assertIn("roles file SHA-256 differs from the manifest", verified.stdout.decode())
        os.remove(self.path("backups", names[1] + ".roles"))
        self.assertIn("no roles file", ctl("verify").stdout.decode())
        # The newest is passed over for its missing roles file; the one before restores.
        self.server.psql("postgres", "CREATE DATABASE app_copy")
        restored = ctl("restore", "--latest", "--allow-superuser", "--owners", "--target",
                       self.server.url("app_copy"))
        self.assertEqual(restored.rc, 0, restored)
        self.assertIn(f"passing over {names[1]}: no roles file", restored.stderr.decode())
        self.assertIn(names[0], restored.stdout.decode())
        # The database's own owner, settings, comment and grants went to the target, under its name.
        self.assertEqual(self.server.psql("postgres", STATE_SQL["database"].replace("'app'", "'app_copy'")),
                         "app_owner|the application's database|{\"search_path=s, public\"}|"
                         "{CONNECT:app_owner,CONNECT:app_readers,\"CONNECT:unknown (OID=0)\",CREATE:app_owner,"
                         "TEMPORARY:app_owner,\"TEMPORARY:unknown (OID=0)\"}\n")  # OID 0: PUBLIC

    def test_config_says_whether_the_run_keeps_it_and_finds_its_tool(self):
        bindir = self.path("bin")
        os.mkdir(bindir)
        for tool in ["pg_dump", "pg_restore"]:
            os.symlink(f"/usr/bin/{tool}", os.path.join(bindir, tool))
        config = lambda **extra: program.run(self.backup_env(PATH=bindir, **extra), binary=CTL, args=["config"])
        report = config().stdout.decode()
        self.assertIn("roles file:        kept (VELKARO_BACKUP_ROLES is 1)\n", report)
        self.assertIn('error: exec: "pg_dumpall": executable file not found in $PATH\n', report)
        self.assertTrue(report.endswith("a run would fail on its settings\n"), report)
        unset = config(VELKARO_BACKUP_ROLES="").stdout.decode()
        self.assertNotIn("roles file", unset)
        self.assertNotIn("pg_dumpall", unset)
        self.assertTrue(unset.endswith("a run would get past its settings\n"), unset)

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


ROLES = "('app_owner', 'app_readers', 'app user;x', 'backup')"
# What must be the same in the source and in the new cluster: owners, privileges (aclexplode),
# memberships, role attributes and settings, the database's owner, settings, comment and grants,
# and the rows.
STATE_SQL = {
    "owners": "SELECT c.relname, pg_get_userbyid(c.relowner) FROM pg_class c "
              "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 's' ORDER BY 1",
    "schema": "SELECT pg_get_userbyid(n.nspowner), a.privilege_type, pg_get_userbyid(a.grantee) "
              "FROM pg_namespace n, aclexplode(n.nspacl) a WHERE n.nspname = 's' ORDER BY 1, 2, 3",
    "table grants": "SELECT c.relname, a.privilege_type, pg_get_userbyid(a.grantee), pg_get_userbyid(a.grantor) "
                    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace, aclexplode(c.relacl) a "
                    "WHERE n.nspname = 's' ORDER BY 1, 2, 3",
    "large objects": "SELECT m.oid, pg_get_userbyid(m.lomowner), a.privilege_type, pg_get_userbyid(a.grantee) "
                     "FROM pg_largeobject_metadata m, aclexplode(m.lomacl) a ORDER BY 1, 3, 4",
    "default privileges": "SELECT pg_get_userbyid(d.defaclrole), d.defaclnamespace::regnamespace, d.defaclobjtype, "
                          "a.privilege_type, pg_get_userbyid(a.grantee) FROM pg_default_acl d, "
                          "aclexplode(d.defaclacl) a ORDER BY 1, 2, 3, 4, 5",
    "database": "SELECT pg_get_userbyid(d.datdba), shobj_description(d.oid, 'pg_database'), "
                "(SELECT setconfig FROM pg_db_role_setting WHERE setdatabase = d.oid AND setrole = 0), "
                "array(SELECT a.privilege_type || ':' || pg_get_userbyid(a.grantee) FROM aclexplode(d.datacl) a "
                "ORDER BY 1) FROM pg_database d WHERE d.datname = 'app'",
    "roles": "SELECT rolname, rolsuper, rolinherit, rolcreaterole, rolcreatedb, rolcanlogin, rolreplication, "
             "rolbypassrls, rolconnlimit, rolconfig, shobj_description(oid, 'pg_authid') FROM pg_roles "
             f"WHERE rolname IN {ROLES} ORDER BY 1",
    "memberships": "SELECT pg_get_userbyid(roleid), pg_get_userbyid(member), admin_option FROM pg_auth_members "
                   f"WHERE pg_get_userbyid(member) IN {ROLES} ORDER BY 1, 2",
    "rows": "SELECT count(*), sum(id), string_agg(v, ',' ORDER BY id) FROM s.t",
    "view": "SELECT count(*) FROM s.v",
    "large object": "SELECT encode(lo_get(24680), 'escape')",
}


def state(server):
    return {what: server.psql("app", sql) for what, sql in STATE_SQL.items()}


def read_as(server, user, password, sql):
    env = dict(server.env(), PGUSER=user, PGPASSWORD=password)
    return subprocess.run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", "app", "-c", sql],
                          env=env, capture_output=True, text=True)


class RestoreWithOwners(TempDirTest):
    """Restores into a new cluster that has none of the source's roles."""

    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().start()
        for db, sql in SOURCE_SQL:
            cls.server.psql(db, sql)
        cls.source = state(cls.server)
        cls.root = tempfile.mkdtemp(prefix="velkaro-roles-")
        base = {"PATH": "/usr/bin:/bin", "DATABASE_URL": cls.server.url("app", BACKUP_PASSWORD, "backup"),
                "VELKARO_BACKUP_ALLOW_LOCAL": "1"}
        cls.with_roles = os.path.join(cls.root, "with-roles")
        cls.without_roles = os.path.join(cls.root, "without-roles")
        for directory, setting in [(cls.with_roles, "1"), (cls.without_roles, "")]:
            result = program.run(dict(base, VELKARO_BACKUP_DIR=directory, VELKARO_BACKUP_ROLES=setting))
            assert result.rc == 0, result

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.target = pgserver.Server().start()
        self.addCleanup(self.target.stop)
        self.target.psql("postgres", "CREATE DATABASE app")

    def restore(self, directory, *options):
        return program.run({"PATH": "/usr/bin:/bin"}, binary=CTL,
                           args=["--dir", directory, "restore", "--latest", "--target", self.target.url("app"),
                                 "--allow-superuser", *options])

    def target_roles(self):
        return self.target.psql("postgres", "SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles "
                                            "WHERE rolname !~ '^pg_'").strip()

    def test_owners_refuses_naming_each_missing_role_before_anything_changes(self):
        result = self.restore(self.with_roles, "--owners")
        self.assertEqual(result.rc, 1, result)
        self.assertEqual(result.stderr.decode(),
                         "velkaro-backupctl: restore failed: the target's cluster lacks roles the archive names: "
                         "app user;x, app_owner, app_readers, backup (create them, or pass --create-roles)\n")
        self.assertEqual(self.target_roles(), "postgres")
        self.assertEqual(self.target.psql("app", "SELECT count(*) FROM pg_class WHERE relnamespace = "
                                                 "'public'::regnamespace").strip(), "0")

    def test_create_roles_gives_the_database_as_it_was(self):
        result = self.restore(self.with_roles, "--owners", "--create-roles")
        self.assertEqual(result.rc, 0, result)
        lines = result.stdout.decode().splitlines()
        self.assertTrue(lines[0].endswith(", with its owners and privileges"), lines)
        self.assertEqual(lines[1], "created 4 roles without passwords: app user;x, app_owner, app_readers, backup; "
                                   "set a password (ALTER ROLE ... PASSWORD) for each that logs in")
        got = state(self.target)
        for what in STATE_SQL:
            self.assertEqual(got[what], self.source[what], what)
        self.assertNotIn("unrelated", self.target_roles())
        # The login role reads through its group once it has a password, with the database's search_path.
        self.target.psql("postgres", "ALTER ROLE \"app user;x\" PASSWORD 'new secret'")
        read = read_as(self.target, "app user;x", "new secret", "SELECT count(*) FROM t")
        self.assertEqual((read.returncode, read.stdout), (0, "50\n"), read)
        denied = read_as(self.target, "app user;x", "new secret", "CREATE TABLE s.mine (x int)")
        self.assertIn("permission denied for schema s", denied.stderr)

    def test_an_existing_role_is_never_altered(self):
        self.target.psql("postgres", "CREATE ROLE app_readers LOGIN CONNECTION LIMIT 3")
        result = self.restore(self.with_roles, "--create-roles")
        self.assertEqual(result.rc, 0, result)
        self.assertIn("created 3 roles without passwords: app user;x, app_owner, backup;", result.stdout.decode())
        self.assertEqual(self.target.psql("postgres", "SELECT rolcanlogin, rolconnlimit, "
                                                      "shobj_description(oid, 'pg_authid') FROM pg_roles "
                                                      "WHERE rolname = 'app_readers'"), "t|3|\n")
        # A role made now still becomes a member of the group that was there.
        got = state(self.target)
        self.assertEqual(got["memberships"], self.source["memberships"])
        self.assertEqual(got["table grants"], self.source["table grants"])

    def test_without_a_roles_file_the_owners_are_made_bare_nologin_roles(self):
        result = self.restore(self.without_roles, "--owners")
        self.assertEqual(result.rc, 1, result)
        self.assertIn("lacks roles the archive names: app_owner (create them", result.stderr.decode())
        result = self.restore(self.without_roles, "--create-roles")
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(result.stdout.decode().splitlines()[1],
                         "created 1 role without passwords: app_owner; "
                         "set a password (ALTER ROLE ... PASSWORD) for each that logs in")
        got = state(self.target)
        self.assertEqual(self.target_roles(), "app_owner,postgres")
        self.assertEqual(self.target.psql("postgres", "SELECT rolcanlogin FROM pg_roles "
                                                      "WHERE rolname = 'app_owner'"), "f\n")
        self.assertEqual(got["owners"], self.source["owners"])
        # Its settings and comment come from the archive; its grants were never in it.
        self.assertEqual(got["database"], "app_owner|the application's database|{\"search_path=s, public\"}|{}\n")
        for what in ["rows", "view", "large object"]:
            self.assertEqual(got[what], self.source[what], what)

    def test_without_the_options_a_restore_is_as_before(self):
        result = self.restore(self.with_roles)
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(len(result.stdout.decode().splitlines()), 1)
        self.assertEqual(self.target_roles(), "postgres")
        self.assertEqual(self.target.psql("app", STATE_SQL["owners"]),
                         "t|postgres\nt_pkey|postgres\nv|postgres\n")


# Beside SOURCE_SQL: a table with a serial key, so that its sequence's grant is one to restore,
# and a column grant.
TABLES_SQL = ("SET ROLE app_owner; CREATE TABLE s.orders (id serial PRIMARY KEY, note text); "
              "INSERT INTO s.orders (note) SELECT 'n' || g FROM generate_series(1, 30) g; "
              "GRANT UPDATE (note) ON s.orders TO app_readers; GRANT USAGE ON SEQUENCE s.orders_id_seq TO app_readers")
# Owners and privileges of what schema s holds, and of the schema.
SCHEMA_STATE = {
    "owners": STATE_SQL["owners"],
    "schema": STATE_SQL["schema"],
    "table grants": STATE_SQL["table grants"],
    "column grants": "SELECT c.relname, a.attname, x.privilege_type, pg_get_userbyid(x.grantee) FROM pg_class c "
                     "JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_attribute a ON a.attrelid = c.oid, "
                     "aclexplode(a.attacl) x WHERE n.nspname = 's' ORDER BY 1, 2, 3, 4",
    "default privileges": STATE_SQL["default privileges"],
    "rows": "SELECT count(*), sum(id), string_agg(note, ',' ORDER BY id) FROM s.orders",
}


class RestoreTablesWithOwners(TempDirTest):
    """restore --table / --schema --owners: what comes back keeps its owners and the privileges kept
    beside the archive."""

    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().start()
        for db, sql in SOURCE_SQL:
            cls.server.psql(db, sql)
        cls.server.psql("app", TABLES_SQL)
        cls.source = {what: cls.server.psql("app", sql) for what, sql in SCHEMA_STATE.items()}
        cls.root = tempfile.mkdtemp(prefix="velkaro-roles-tables-")
        cls.backups = os.path.join(cls.root, "backups")
        result = program.run({"PATH": "/usr/bin:/bin", "DATABASE_URL": cls.server.url("app", BACKUP_PASSWORD, "backup"),
                              "VELKARO_BACKUP_ALLOW_LOCAL": "1", "VELKARO_BACKUP_DIR": cls.backups,
                              "VELKARO_BACKUP_ROLES": "1"})
        assert result.rc == 0, result

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def restore(self, server, db, *options):
        return program.run({"PATH": "/usr/bin:/bin"}, binary=CTL,
                           args=["--dir", self.backups, "restore", "--latest", "--target", server.url(db),
                                 "--allow-superuser", *options])

    def state(self, server, db):
        return {what: server.psql(db, sql) for what, sql in SCHEMA_STATE.items()}

    def test_a_dropped_table_comes_back_with_its_owner_and_grants(self):
        self.server.psql("postgres", "CREATE DATABASE live TEMPLATE app")
        self.server.psql("live", "DROP TABLE s.orders")
        self.assertNotIn("orders", self.server.psql("live", SCHEMA_STATE["table grants"]))
        result = self.restore(self.server, "live", "--table", "s.orders", "--owners")
        self.assertEqual(result.rc, 0, result)
        self.assertRegex(result.stdout.decode(), r"^restored s\.orders \(\d+ entries\) from .* in \d+\.\d s, "
                                                 r"with their owners and privileges\n\Z")
        got = self.state(self.server, "live")
        for what in SCHEMA_STATE:
            self.assertEqual(got[what], self.source[what], what)
        # The database's own entries are not a table's: nothing of them is applied.
        self.assertEqual(self.server.psql("postgres", STATE_SQL["database"].replace("'app'", "'live'")),
                         "postgres|||{}\n")

    def test_a_new_cluster_refuses_missing_roles_until_they_are_created(self):
        target = pgserver.Server().start()
        self.addCleanup(target.stop)
        target.psql("postgres", "CREATE DATABASE app")
        roles = "SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolname !~ '^pg_'"
        refused = self.restore(target, "app", "--schema", "s", "--owners")
        self.assertEqual((refused.rc, refused.stdout), (1, b""), refused)
        self.assertEqual(refused.stderr.decode(),
                         "velkaro-backupctl: restore failed: the target's cluster lacks roles the archive names: "
                         "app_owner, app_readers (create them, or pass --create-roles); nothing was restored\n")
        self.assertEqual(target.psql("postgres", roles), "postgres\n")
        self.assertEqual(target.psql("app", "SELECT to_regnamespace('s') IS NULL"), "t\n")

        result = self.restore(target, "app", "--schema", "s", "--create-roles", "--json")
        self.assertEqual(result.rc, 0, result)
        out = json.loads(result.stdout)
        self.assertEqual((out["owners"], out["privileges"], out["created_roles"]),
                         (True, True, ["app_owner", "app_readers"]))
        self.assertEqual(target.psql("postgres", roles), "app_owner,app_readers,postgres\n")
        got = self.state(target, "app")
        for what in SCHEMA_STATE:
            self.assertEqual(got[what], self.source[what], what)
