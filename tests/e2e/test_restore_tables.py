"""velkaro-backupctl restore --table / --schema against a real PostgreSQL 15: a live database loses
a table, a schema or rows, and what the archive held of it comes back with everything that belongs
to it, compared with the source through the catalogs, by rows and by sequence values; what exists
is never restored over, and every refusal leaves the target as it was."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from support import pgserver, program
from support.fakes import write_tool
from support.tempdir import TempDirTest

CTL = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")

SOURCE_SQL = r"""
CREATE ROLE reader;
CREATE SCHEMA core;
CREATE TABLE core.customers (id serial PRIMARY KEY, name text UNIQUE NOT NULL);
CREATE TABLE core.orders (id bigserial PRIMARY KEY, customer int NOT NULL REFERENCES core.customers,
                          total numeric(10, 2) CHECK (total >= 0), note text DEFAULT 'none');
CREATE INDEX orders_customer_idx ON core.orders (customer);
CREATE TABLE core.items (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
                         "order" bigint NOT NULL REFERENCES core.orders ON DELETE CASCADE, sku text);
CREATE FUNCTION core.stamp() RETURNS trigger LANGUAGE plpgsql AS
  $$BEGIN NEW.note := coalesce(NEW.note, 'stamped'); RETURN NEW; END$$;
CREATE TRIGGER orders_stamp BEFORE INSERT ON core.orders FOR EACH ROW EXECUTE FUNCTION core.stamp();
CREATE RULE orders_keep AS ON DELETE TO core.orders WHERE OLD.total > 1000 DO INSTEAD NOTHING;
ALTER TABLE core.orders ENABLE ROW LEVEL SECURITY;
CREATE POLICY positive ON core.orders USING (total > 0);
COMMENT ON TABLE core.orders IS 'every order';
GRANT SELECT ON core.orders TO reader;
CREATE VIEW core.big_orders AS SELECT id, total FROM core.orders WHERE total > 100;
INSERT INTO core.customers (name) SELECT 'c' || g FROM generate_series(1, 20) g;
INSERT INTO core.orders (customer, total, note) SELECT 1 + g % 20, g * 1.25, CASE WHEN g % 3 = 0 THEN 'n' || g END
  FROM generate_series(1, 300) g;
INSERT INTO core.items ("order", sku) SELECT 1 + g % 300, 'sku' || g FROM generate_series(1, 600) g;
-- A sequence ahead of the rows, as one is after rolled-back inserts.
SELECT setval('core.orders_id_seq', 4242);

CREATE TABLE core.m (id int, at date, v text, PRIMARY KEY (id, at)) PARTITION BY RANGE (at);
CREATE TABLE core.m_2025 PARTITION OF core.m FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
CREATE TABLE core.m_2026 PARTITION OF core.m FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
CREATE INDEX m_v_idx ON core.m (v);
INSERT INTO core.m SELECT g, date '2025-06-01' + g, 'v' || g FROM generate_series(1, 400) g;

CREATE SCHEMA "Sales Q1";
CREATE TABLE "Sales Q1"."Audit Log" (id int PRIMARY KEY, "Wert" text);
INSERT INTO "Sales Q1"."Audit Log" SELECT g, 'w' || g FROM generate_series(1, 33) g;
CREATE TABLE public."Ünïcode" (id int PRIMARY KEY, v text);
INSERT INTO public."Ünïcode" SELECT g, 'ü' || g FROM generate_series(1, 44) g;

CREATE SCHEMA reports;
CREATE TYPE reports.level AS ENUM ('low', 'high');
CREATE TABLE reports.daily (day date PRIMARY KEY, level reports.level, n int);
INSERT INTO reports.daily SELECT date '2026-01-01' + g, CASE WHEN g % 2 = 0 THEN 'low' ELSE 'high' END::reports.level, g
  FROM generate_series(1, 50) g;
CREATE FUNCTION reports.total() RETURNS bigint LANGUAGE sql AS 'SELECT sum(n) FROM reports.daily';
CREATE VIEW reports.high AS SELECT * FROM reports.daily WHERE level = 'high';
"""

# A table's shape as the catalogs give it: columns with types, defaults and identity, constraints,
# indexes, triggers, rules, policies, row security, comment and grants.
SHAPE_SQL = """
SELECT concat_ws(E'\\n',
  (SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || ' ' || a.attnotnull
                     || ' ' || coalesce(pg_get_expr(d.adbin, d.adrelid), '-') || ' ' || a.attidentity::text, ', ' ORDER BY a.attnum)
     FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
    WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped),
  (SELECT string_agg(conname || ' ' || pg_get_constraintdef(oid), ', ' ORDER BY conname) FROM pg_constraint WHERE conrelid = c.oid),
  (SELECT string_agg(pg_get_indexdef(indexrelid), ', ' ORDER BY pg_get_indexdef(indexrelid)) FROM pg_index WHERE indrelid = c.oid),
  (SELECT string_agg(pg_get_triggerdef(oid), ', ' ORDER BY tgname) FROM pg_trigger WHERE tgrelid = c.oid AND NOT tgisinternal),
  (SELECT string_agg(pg_get_ruledef(oid), ', ' ORDER BY rulename) FROM pg_rewrite WHERE ev_class = c.oid AND rulename <> '_RETURN'),
  (SELECT string_agg(polname || ' ' || pg_get_expr(polqual, polrelid), ', ' ORDER BY polname) FROM pg_policy WHERE polrelid = c.oid),
  'rls ' || c.relrowsecurity, 'comment ' || coalesce(obj_description(c.oid, 'pg_class'), '-'),
  'acl ' || coalesce(c.relacl::text, '-'))
  FROM pg_class c WHERE c.oid = '{table}'::regclass
"""
# Foreign keys that point at or come from a table.
FKS_SQL = ("SELECT string_agg(conrelid::regclass || ' ' || conname || ' ' || pg_get_constraintdef(oid), ', ' "
           "ORDER BY conname) FROM pg_constraint WHERE contype = 'f' AND (conrelid = '{table}'::regclass "
           "OR confrelid = '{table}'::regclass)")
ROWS_SQL = "SELECT md5(coalesce(string_agg(t::text, E'\\n' ORDER BY t::text), '')) || ' ' || count(*) FROM {table} t"
SEQUENCES_SQL = ("SELECT string_agg(schemaname || '.' || sequencename || ' ' || coalesce(last_value, 0), ', ' "
                 "ORDER BY schemaname, sequencename) FROM pg_sequences WHERE schemaname NOT IN ('pg_catalog')")
OBJECTS_SQL = ("SELECT string_agg(n.nspname || '.' || c.relname || ':' || c.relkind::text, ',' ORDER BY n.nspname, c.relname) FROM pg_class c "
               "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
               "AND n.nspname NOT LIKE 'pg_toast%'")


class RestoreTables(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().start()
        cls.server.psql("postgres", "CREATE DATABASE control")
        cls.server.psql("control", SOURCE_SQL)
        cls.root = tempfile.mkdtemp(prefix="velkaro-tables-")
        cls.backups = os.path.join(cls.root, "backups")
        cls.archive = program.backup(cls.server.url("control"), cls.backups)
        # An archive that keeps the grants, made as a run makes one but without --no-acl, with its
        # manifest, in a directory of its own.
        cls.with_grants = os.path.join(cls.root, "with-grants")
        os.mkdir(cls.with_grants)
        name = "cp-20270101T000000Z-0123456789abcdef.dump"
        path = os.path.join(cls.with_grants, name)
        subprocess.run(["pg_dump", "--format=custom", "--no-owner", f"--file={path}", "-d", "control"],
                       env=cls.server.env(), check=True, capture_output=True)
        with open(path, "rb") as f:
            data = f.read()
        with open(path + ".json", "w") as f:
            json.dump({"created_at": "2027-01-01T00:00:00Z", "archive": name, "bytes": len(data),
                       "sha256": hashlib.sha256(data).hexdigest()}, f)
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def live(self, lose=""):
        """A live database as the source was, less what `lose` drops or deletes."""
        RestoreTables.counter += 1
        name = f"live_{RestoreTables.counter}"
        self.server.psql("postgres", f"CREATE DATABASE {name} TEMPLATE control")
        if lose:
            self.server.psql(name, lose)
        return name

    def ctl(self, db, *args, directory=None, path="/usr/bin:/bin"):
        return program.run({"PATH": path}, binary=CTL,
                           args=["--dir", directory or self.backups, "restore", "--allow-superuser",
                                 "--target", self.server.url(db), *args])

    def q(self, db, sql):
        return self.server.psql(db, sql)

    def assert_same(self, db, tables, fks=(), grants=True):
        """Each table as the source has it; without `grants` (an archive taken with --no-acl) the
        grants are left out of the comparison."""
        def shape(database, table):
            lines = self.q(database, SHAPE_SQL.format(table=table)).splitlines()
            return [line for line in lines if grants or not line.startswith("acl ")]
        for table in tables:
            self.assertEqual(shape(db, table), shape("control", table), table)
            self.assertEqual(self.q(db, ROWS_SQL.format(table=table)), self.q("control", ROWS_SQL.format(table=table)))
        for table in fks:
            self.assertEqual(self.q(db, FKS_SQL.format(table=table)), self.q("control", FKS_SQL.format(table=table)))
        self.assertEqual(self.q(db, SEQUENCES_SQL), self.q("control", SEQUENCES_SQL))

    def test_what_was_lost_comes_back_with_what_belongs_to_it(self):
        # The serial default goes on from the sequence's value, and the trigger fires.
        def orders_work(db):
            self.assertEqual(self.q(db, "INSERT INTO core.orders (customer, total, note) VALUES (1, 5, NULL) RETURNING id, note"),
                             "4243|stamped\n")

        def function_works(db):
            self.assertEqual(self.q(db, "SELECT reports.total()"), self.q("control", "SELECT reports.total()"))

        cases = [
            ("a dropped table: serial key, foreign keys to and from it, trigger, rule, policy, view",
             "DROP TABLE core.orders CASCADE", ["--table", "core.orders"],
             ["core.orders", "core.items", "core.big_orders"], ["core.orders"], orders_work),
            ("two tables at once, upper case folded", "DROP TABLE core.items, core.orders CASCADE",
             ["--table", "Core.Orders", "--table", "core.items"], ["core.orders", "core.items"], ["core.orders"],
             orders_work),
            ("a dropped schema: its type, table, function and view", "DROP SCHEMA reports CASCADE",
             ["--schema", "reports"], ["reports.daily", "reports.high"], [], function_works),
            ("a partitioned table with its partitions", "DROP TABLE core.m",
             ["--table", "core.m"], ["core.m", "core.m_2025", "core.m_2026"], [], None),
            ("quoted and non-ASCII names", 'DROP TABLE "Sales Q1"."Audit Log", public."Ünïcode"',
             ["--table", '"Sales Q1"."Audit Log"', "--table", 'public."Ünïcode"'],
             ['"Sales Q1"."Audit Log"', 'public."Ünïcode"'], [], None),
        ]
        for label, lose, args, tables, fks, works in cases:
            with self.subTest(label):
                db = self.live(lose)
                result = self.ctl(db, self.archive, *args)
                self.assertEqual(result.rc, 0, result)
                self.assertRegex(result.stdout.decode(), r"^restored .* \(\d+ entries\) from .* in \d+\.\d s\n\Z")
                if label.startswith("quoted"):  # named as they would be written
                    self.assertTrue(result.stdout.decode().startswith(
                        'restored "Sales Q1"."Audit Log", public."Ünïcode" ('), result)
                self.assertEqual(self.q(db, OBJECTS_SQL), self.q("control", OBJECTS_SQL))
                self.assert_same(db, tables, fks, grants=False)
                if works:
                    works(db)

    def test_kept_grants_come_back_with_the_table(self):
        # With --owners the archive's own grants go in its one transaction: no roles file is needed.
        for options in [[], ["--owners"]]:
            with self.subTest(options=options):
                db = self.live("DROP TABLE core.orders CASCADE")
                result = self.ctl(db, "--latest", "--table", "core.orders", *options, directory=self.with_grants)
                self.assertEqual(result.rc, 0, result)
                self.assertEqual(result.stdout.decode().endswith(", with their owners and privileges\n"),
                                 bool(options), result)
                self.assert_same(db, ["core.orders", "core.items"], ["core.orders"])

    def test_no_dependents_leaves_the_views_out_and_says_so(self):
        db = self.live("DROP TABLE core.orders CASCADE")
        result = self.ctl(db, self.archive, "--table", "core.orders", "--no-dependents", "--json")
        self.assertEqual(result.rc, 0, result)
        out = json.loads(result.stdout)
        self.assertEqual((out["ok"], out["restored"]), (True, ["core.orders"]))
        self.assertEqual(out["left_out"], ["VIEW core big_orders: left out by --no-dependents"])
        self.assertEqual(result.stderr.decode(),
                         "velkaro-backupctl: restore: left out VIEW core big_orders: left out by --no-dependents\n")
        self.assertEqual(self.q(db, "SELECT to_regclass('core.big_orders') IS NULL"), "t\n")
        self.assertEqual(self.q(db, ROWS_SQL.format(table="core.orders")),
                         self.q("control", ROWS_SQL.format(table="core.orders")))

    def test_a_foreign_key_to_a_table_that_is_not_there_is_left_out(self):
        db = self.live("DROP TABLE core.orders, core.items, core.customers CASCADE")
        result = self.ctl(db, self.archive, "--table", "core.orders")
        self.assertEqual(result.rc, 0, result)
        self.assertIn("left out FK CONSTRAINT core orders orders_customer_fkey: needs TABLE core customers, "
                      "which is neither restored nor in the target", result.stderr.decode())
        self.assertEqual(self.q(db, "SELECT count(*) FROM pg_constraint WHERE contype = 'f'"), "0\n")
        self.assertEqual(self.q(db, ROWS_SQL.format(table="core.orders")),
                         self.q("control", ROWS_SQL.format(table="core.orders")))

    def test_refusals_change_nothing(self):
        cases = [
            ("the table exists", "", ["--table", "core.orders"], 1,
             ["already holds table core.orders", "nothing was restored", "--into-schema NAME"]),
            ("a dependent view exists", "DROP TABLE core.orders CASCADE; CREATE VIEW core.big_orders AS SELECT 1 AS x",
             ["--table", "core.orders"], 1, ["already holds view core.big_orders", "--no-dependents"]),
            ("an unknown name among known ones", "DROP TABLE core.orders CASCADE",
             ["--table", "core.orders", "--table", "core.nope", "--schema", "nowhere"], 1,
             ["the archive holds no table, view or sequence core.nope, no schema nowhere: nothing was restored"]),
            ("the table's schema is missing", "DROP SCHEMA core CASCADE", ["--table", "core.orders"], 1,
             ["has no schema core", "--schema core"]),
            ("a schema that exists", "", ["--schema", "reports"], 1, ["already holds schema reports"]),
            # Rows added since the drop no longer satisfy the restored foreign key: the one
            # transaction leaves none of the table behind.
            ("a failure midway", "DROP TABLE core.orders CASCADE; INSERT INTO core.items (\"order\", sku) VALUES (999999, 'x')",
             ["--table", "core.orders"], 1, ["pg_restore: ", "violates foreign key constraint"]),
            ("--into-schema into a schema that exists", "", ["--table", "core.orders", "--into-schema", "reports"], 1,
             ["schema reports exists", "nothing was restored"]),
            ("--jobs above one into the live database", "DROP TABLE core.orders CASCADE",
             ["--table", "core.orders", "--jobs", "2"], 2, ["one transaction"]),
            ("a pattern", "", ["--table", "core.ord*"], 2, ["a pattern"]),
            ("no schema", "", ["--table", "orders"], 2, ["no schema"]),
            ("--clean", "", ["--table", "core.orders", "--clean", "--confirm", "x"], 2, ["excludes"]),
            ("--into-schema alone", "", ["--into-schema", "x"], 2, ["go with --table or --schema"]),
            ("--owners with --into-schema", "", ["--table", "core.orders", "--into-schema", "x", "--owners"], 2,
             ["--owners with --into-schema: the copy is the restoring role's own"]),
        ]
        for label, lose, args, rc, says in cases:
            with self.subTest(label):
                db = self.live(lose)
                before = (self.q(db, OBJECTS_SQL), self.q(db, SEQUENCES_SQL), self.server.databases())
                result = self.ctl(db, self.archive, *args)
                self.assertEqual((result.rc, result.stdout), (rc, b""), result)
                for text in says:
                    self.assertIn(text, result.stderr.decode())
                self.assertEqual((self.q(db, OBJECTS_SQL), self.q(db, SEQUENCES_SQL), self.server.databases()), before)

    def test_into_schema_restores_a_copy_beside_the_live_table(self):
        db = self.live("DELETE FROM core.items WHERE \"order\" > 100; DELETE FROM core.orders WHERE id > 100")
        live_before = self.q(db, ROWS_SQL.format(table="core.orders"))
        databases = self.server.databases()
        result = self.ctl(db, self.archive, "--table", "core.orders", "--table", "core.items",
                          "--into-schema", "Recovered")
        self.assertEqual(result.rc, 0, result)
        self.assertRegex(result.stdout.decode(),
                         r"^restored a copy of core.orders, core.items into schema recovered of \S+ from \S+ in \d+\.\d s\n\Z")
        self.assertEqual(self.server.databases(), databases)  # the scratch database is gone
        self.assertEqual(self.q(db, ROWS_SQL.format(table="core.orders")), live_before)
        for table in ("orders", "items"):
            self.assertEqual(self.q(db, ROWS_SQL.format(table=f"recovered.{table}")),
                             self.q("control", ROWS_SQL.format(table=f"core.{table}")))
        # Its own keys, the foreign key between the two, its sequence; nothing tied to the live tables.
        self.assertEqual(self.q(db, "SELECT string_agg(conname || ' ' || pg_get_constraintdef(oid), ', ' ORDER BY conname) "
                                    "FROM pg_constraint WHERE connamespace = 'recovered'::regnamespace"),
                         "items_order_fkey FOREIGN KEY (\"order\") REFERENCES recovered.orders(id) ON DELETE CASCADE, "
                         "items_pkey PRIMARY KEY (id), orders_pkey PRIMARY KEY (id), orders_total_check CHECK ((total >= (0)::numeric))\n")
        self.assertEqual(self.q(db, "SELECT last_value FROM recovered.orders_id_seq"), "4242\n")
        self.assertEqual(self.q(db, "SELECT count(*) FROM pg_trigger WHERE tgrelid = 'recovered.orders'::regclass "
                                    "AND NOT tgisinternal"), "0\n")
        self.assertEqual(self.q(db, "SELECT count(*) FROM pg_constraint WHERE confrelid = 'recovered.orders'::regclass "
                                    "AND connamespace <> 'recovered'::regnamespace"), "0\n")

    def test_a_copy_of_partitions_quoted_names_and_a_schema(self):
        db = self.live()
        result = self.ctl(db, self.archive, "--table", "core.m", "--schema", "reports", "--table",
                          '"Sales Q1"."Audit Log"', "--into-schema", '"Copy 1"')
        self.assertEqual(result.rc, 0, result)
        for source, copy in [("core.m", "m"), ("core.m_2026", "m_2026"), ("reports.daily", "daily"),
                             ('"Sales Q1"."Audit Log"', '"Audit Log"')]:
            self.assertEqual(self.q(db, ROWS_SQL.format(table=f'"Copy 1".{copy}')),
                             self.q("control", ROWS_SQL.format(table=source)), source)
        self.assertEqual(self.q(db, "SELECT count(*) FROM pg_inherits WHERE inhparent = '\"Copy 1\".m'::regclass"), "2\n")

    def test_a_copy_that_fails_leaves_neither_schema_nor_scratch_database(self):
        # A role without CREATEDB cannot make the scratch database at all.
        db = self.live()
        databases = self.server.databases()
        # A pg_dump that fails once the copy is made in the scratch database.
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        write_tool(bin_dir, "pg_dump", "echo 'pg_dump: error: no space left' >&2; exit 1\n")
        result = self.ctl(db, self.archive, "--table", "core.orders", "--into-schema", "copy",
                          path=f"{bin_dir}:/usr/bin:/bin")
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        self.assertIn("the copy in a scratch database failed, and nothing was restored: pg_dump: exit status 1: "
                      "pg_dump: error: no space left", result.stderr.decode())
        self.assertEqual(self.server.databases(), databases)
        self.assertEqual(self.q(db, "SELECT to_regnamespace('copy') IS NULL"), "t\n")

        self.server.psql("postgres", "DO $$BEGIN CREATE ROLE tables_owner LOGIN PASSWORD 'pw' NOCREATEDB; "
                                     "EXCEPTION WHEN duplicate_object THEN NULL; END$$")
        self.q(db, "GRANT CREATE ON DATABASE " + db + " TO tables_owner")
        url = self.server.url(db, password="pw", user="tables_owner")
        result = program.run({"PATH": "/usr/bin:/bin"}, binary=CTL,
                             args=["--dir", self.backups, "restore", self.archive, "--target", url,
                                   "--table", "core.orders", "--into-schema", "copy"])
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        self.assertIn("permission denied to create database", result.stderr.decode())
        self.assertEqual(self.server.databases(), databases)
        self.assertEqual(self.q(db, "SELECT to_regnamespace('copy') IS NULL"), "t\n")


if __name__ == "__main__":
    unittest.main()
