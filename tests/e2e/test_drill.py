"""velkaro-backupctl drill against a real PostgreSQL 15: velkaro-backup makes the archive, the drill
restores it into a database of its own, checks it and drops it on every way out; the sweep drops
what killed drills left, and only that."""

import datetime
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
from support.fakes import write_tool
from support.prometheus import scrape_textfiles
from support.tempdir import TempDirTest, mode_of

CTL = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")
DRILL_DB = re.compile(r"velkaro_drill_(\d{14})_[0-9a-f]{8}")
LINE = re.compile(r"drill passed: (cp-\S+) \(local\) into (velkaro_drill_\d{14}_[0-9a-f]{8}) \((dropped|kept: .*)\): "
                  r"(\d+) tables?, (\d+) rows?, (\d+) of (\d+) checks? passed; verify [\d.]+ s, create [\d.]+ s, "
                  r"restore [\d.]+ s, checks [\d.]+ s, drop [\d.]+ s, total [\d.]+ s\n")
# The drill's pg_restore, run for real; the shell code `after` runs once it has restored. It logs
# its arguments and the service file that it connects with.
RESTORE_THEN = """\
case "$1" in --list) exec /usr/bin/pg_restore "$@";; esac
printf '%s\\n' "$*" >> {log}
cat "$PGSERVICEFILE" >> {log}.service
/usr/bin/pg_restore "$@" || exit
{after}
"""


DRILLER = "driller"


def drill_name(when, suffix="0123abcd"):
    return f"velkaro_drill_{when:%Y%m%d%H%M%S}_{suffix}"


class Drill(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().started_with_sample(
            300, "CREATE SCHEMA audit; CREATE TABLE audit.events (id int, what text);"
                 "INSERT INTO audit.events SELECT g, 'e' || g FROM generate_series(1, 40) g; CREATE TABLE empty_one (x int)")
        cls.root = tempfile.mkdtemp(prefix="velkaro-drill-")
        cls.backups = os.path.join(cls.root, "backups")
        cls.archive = program.backup(cls.server.url("control"), cls.backups)
        # Drills run the archive's SQL as their role: one with only CREATEDB, as advised.
        cls.server.create_role(DRILLER, createdb=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.bin = self.path("bin")
        os.mkdir(self.bin)
        self.log = self.path("pg_restore.log")
        self.marker = self.path("restored")
        self.restore_then("")

    def tearDown(self):
        leftovers = [d for d in self.server.databases() if d.startswith("velkaro_drill_")]
        for d in leftovers:
            self.server.psql("postgres", f'DROP DATABASE "{d}"')
        super().tearDown()

    def restore_then(self, after):
        write_tool(self.bin, "pg_restore", RESTORE_THEN.format(log=self.log, after=after))

    def check_sql(self, text, name="checks.sql"):
        path = self.path(name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def args(self, *args, server=None):
        return ["--dir", self.backups, "drill", *args, "--server", server or self.server.url("postgres", user=DRILLER)]

    def ctl(self, *args, server=None, env=None):
        return program.run({"PATH": f"{self.bin}:/usr/bin:/bin", **(env or {})}, binary=CTL,
                           args=self.args(*args, server=server))

    def drill_databases(self):
        return {d for d in self.server.databases() if d.startswith("velkaro_drill_")}

    def test_drill_restores_checks_and_drops_its_database(self):
        checks = self.check_sql("-- the control plane has clusters\n"
                                "select count(*) > 0\n  from clusters;  -- trailing comment\n"
                                "SELECT 'a;b' <> '' AND $$--$$ = '--';\n")
        textfile = self.path("drill.prom")
        before = time.time()
        result = self.ctl("--check-sql", checks, "--json", "--textfile", textfile,
                          env={"VELKARO_DRILL_URL": "postgres://ignored@nowhere/x"})
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        out = json.loads(result.stdout)
        self.assertEqual(list(out), ["archive", "source", "database", "ok", "kept", "checks", "tables", "seconds"])
        self.assertEqual((out["archive"], out["source"], out["ok"], out["kept"]), (self.archive, "local", True, False))
        stamp = DRILL_DB.fullmatch(out["database"]).group(1)
        made = datetime.datetime.strptime(stamp, "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)
        self.assertLess(abs(made.timestamp() - before), 60)
        self.assertEqual([(c["name"], c["ok"]) for c in out["checks"]],
                         [("sweep", True), ("verify", True), ("create", True), ("restore", True), ("tables", True),
                          ("rows", True), ("select count(*) > 0 from clusters", True),
                          ("SELECT 'a;b' <> '' AND $$--$$ = '--'", True), ("drop", True)])
        self.assertEqual(out["tables"], {"audit.events": 40, "public.clusters": 300, "public.empty_one": 0})
        self.assertEqual(sorted(out["seconds"]), ["checks", "create", "drop", "restore", "total", "verify"])
        self.assertGreater(out["seconds"]["restore"], 0)
        self.assertGreaterEqual(out["seconds"]["total"], sum(v for k, v in out["seconds"].items() if k != "total"))
        self.assertEqual(self.drill_databases(), set())
        with open(self.log) as f:
            (call,) = f.read().splitlines()
        self.assertRegex(call, r"^--exit-on-error --no-owner --no-password --jobs=\d+ --dbname=service=velkaro "
                               r"/proc/self/fd/3$")
        with open(self.log + ".service") as f:
            self.assertIn("dbname=" + out["database"], f.read().splitlines())

        self.assertEqual(mode_of(textfile), 0o644)
        with open(textfile) as f:
            metrics = dict(line.split() for line in f if not line.startswith("#"))
        self.assertEqual(metrics['velkaro_backup_drill_success{source="local"}'], "1")
        self.assertLessEqual(before, float(metrics['velkaro_backup_drill_last_run_timestamp_seconds{source="local"}']))
        self.assertLessEqual(float(metrics['velkaro_backup_drill_last_run_timestamp_seconds{source="local"}']), time.time())
        self.assertAlmostEqual(float(metrics['velkaro_backup_drill_duration_seconds{source="local"}']), out["seconds"]["total"],
                               delta=0.002)
        self.assertAlmostEqual(float(metrics['velkaro_backup_drill_restore_seconds{source="local"}']), out["seconds"]["restore"],
                               delta=0.002)
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         ["bin", "checks.sql", "drill.prom", "pg_restore.log", "pg_restore.log.service"])

        # What node_exporter makes of it: every metric read, as a float, and no collector error.
        scraped = scrape_textfiles(self.tmp)
        self.assertEqual(scraped.get("node_textfile_scrape_error"), "0")
        for name, value in metrics.items():
            self.assertEqual(float(scraped[name]), float(value), name)

    def test_an_instance_names_every_series_and_a_bad_name_drills_nothing(self):
        textfile = self.path("drill@billing.prom")
        result = self.ctl("--textfile", textfile, env={"VELKARO_INSTANCE_NAME": "billing"})
        self.assertEqual(result.rc, 0, result)
        with open(textfile) as f:
            samples = [line for line in f.read().splitlines() if not line.startswith("#")]
        self.assertEqual(len(samples), 4)
        for line in samples:
            self.assertRegex(line, r'^velkaro_backup_drill_\w+\{source="local",backup_instance="billing"\} \S+$')
        self.assertEqual(scrape_textfiles(self.tmp).get("node_textfile_scrape_error"), "0")

        os.remove(textfile)
        refused = self.ctl("--textfile", textfile, env={"VELKARO_INSTANCE_NAME": "bill ing"})
        self.assertEqual((refused.rc, refused.stdout), (2, b""), refused)
        self.assertIn(b"VELKARO_INSTANCE_NAME must be", refused.stderr)
        self.assertFalse(os.path.exists(textfile))
        self.assertEqual(self.drill_databases(), set())

    def test_plain_report_is_one_line_and_keep_keeps(self):
        plain = self.ctl(env={"VELKARO_DRILL_URL": self.server.url("postgres", user=DRILLER)})
        self.assertEqual((plain.rc, plain.stderr), (0, b""), plain)
        match = LINE.fullmatch(plain.stdout.decode())
        self.assertIsNotNone(match, plain)
        self.assertEqual((match.group(1), match.group(3), match.group(4), match.group(5)),
                         (self.archive, "dropped", "3", "340"))

        kept = self.ctl("--keep", self.archive)
        self.assertEqual(kept.rc, 0, kept)
        match = LINE.fullmatch(kept.stdout.decode())
        self.assertIsNotNone(match, kept)
        self.assertEqual(self.drill_databases(), {match.group(2)})
        self.assertIn(f"kept: drop it with DROP DATABASE {match.group(2)}", match.group(3))
        self.assertEqual(self.server.psql(match.group(2), "SELECT count(*) FROM clusters"), "300\n")

    def test_failing_checks_fail_the_drill_and_drop_the_database(self):
        # One drill runs them all: a failed statement stops none of the others.
        cases = [
            ("select count(*) > 1000 from clusters;", "expected true, got false"),
            ("select null::boolean;", "expected true, got null"),
            ("select count(*) from clusters;", "expected one boolean column, got 1 column: 300"),
            ("select true, null, E'two\\nlines';", "expected one boolean column, got 3 columns: true, null, two lines"),
            ("select repeat('x', 100) from clusters;",
             "expected one boolean column, got 1 column: " + "x" * 60 + "...; ..."),
            ("select true from clusters where false;", "expected one row, got 0 rows"),
            ("select true from clusters limit 2;", "expected one row, got 2 rows"),
            ("select true from no_such_table;", 'check: relation "no_such_table" does not exist'),
            ("insert into clusters (name) values ('x') returning true;",
             "check: cannot execute INSERT in a read-only transaction"),
        ]
        passing = "select count(*) = 300 from clusters;"
        statements = [passing] + [sql for sql, _ in cases] + [passing]
        textfile = self.path("drill.prom")
        result = self.ctl("--check-sql", self.check_sql("\n".join(statements) + "\n"), "--json",
                          "--textfile", textfile)
        self.assertEqual(result.rc, 1, result)
        out = json.loads(result.stdout)
        self.assertFalse(out["ok"])
        checked = [(c["name"], c["ok"], c["detail"]) for c in out["checks"]][6:-1]
        expected = [(passing.rstrip(";"), True, "true")] + [(sql.rstrip(";"), False, detail) for sql, detail in cases]
        self.assertEqual(checked, expected + [(passing.rstrip(";"), True, "true")])
        self.assertEqual(out["checks"][-1], {"name": "drop", "ok": True, "detail": "dropped " + out["database"]})
        for sql, _ in cases:
            self.assertIn(b"  FAILED  " + sql.rstrip(";").encode() + b": ", result.stderr)
        self.assertEqual(self.drill_databases(), set())
        with open(textfile) as f:
            self.assertIn('velkaro_backup_drill_success{source="local"} 0\n', f.read())

    def test_server_notices_stay_out_of_the_report(self):
        # pg_cancel_backend(0) makes the server send a WARNING notice along with its result.
        result = self.ctl("--check-sql", self.check_sql("select not pg_cancel_backend(0);\n"
                                                        "select pg_cancel_backend(0);\n"))
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        report = result.stderr.decode()
        self.assertIn("  FAILED  select pg_cancel_backend(0): expected true, got false", report)
        self.assertNotIn("PID 0", report)
        self.assertNotIn("WARNING", report)
        passed = self.ctl("--check-sql", self.check_sql("select not pg_cancel_backend(0);\n"))
        self.assertEqual((passed.rc, passed.stderr), (0, b""), passed)

    def test_refusals_create_nothing(self):
        self.server.create_role("nocreate")
        damaged = self.path("damaged")
        os.mkdir(damaged)
        for name in (self.archive, self.archive + ".json"):
            shutil.copy(os.path.join(self.backups, name), damaged)
        with open(os.path.join(damaged, self.archive), "r+b") as f:
            f.seek(-10, os.SEEK_END)
            f.write(b"0123456789")
        cases = [
            ("damaged archive", [os.path.join(damaged, self.archive)], None,
             "verify", "does not match its manifest: SHA-256 differs from the manifest"),
            ("role that may not create databases", [], self.server.url("postgres", user="nocreate"),
             "create", "permission denied to create database"),
            ("database of the server URL missing", [], self.server.url("no_such_db"),
             "connect", 'database "no_such_db" does not exist'),
        ]
        for label, archive, server, check, detail in cases:
            with self.subTest(label):
                databases = self.server.databases()
                result = self.ctl("--json", *archive, server=server)
                self.assertEqual(result.rc, 1, result)
                out = json.loads(result.stdout)
                (failed,) = [c for c in out["checks"] if not c["ok"]]
                self.assertEqual(failed["name"], check)
                self.assertIn(detail, failed["detail"])
                self.assertEqual((out["database"], out["tables"]), ("", {}))
                self.assertEqual(self.server.databases(), databases)
                self.assertFalse(os.path.exists(self.log))

    def test_jobs_fit_the_connections_the_server_allows(self):
        # The drill keeps two connections of its own open while pg_restore runs: a limit of 3
        # leaves pg_restore one, whatever the machine's CPU count.
        self.server.psql("postgres", "CREATE ROLE limited_driller LOGIN CREATEDB CONNECTION LIMIT 3 "
                                     f"PASSWORD '{pgserver.PASSWORD}'")
        self.addCleanup(self.server.psql, "postgres", "DROP ROLE limited_driller")
        server = self.server.url("postgres", user="limited_driller")
        databases = self.server.databases()
        refused = self.ctl("--json", "--jobs", "2", server=server)
        self.assertEqual(refused.rc, 1, refused)
        out = json.loads(refused.stdout)
        self.assertEqual(out["checks"], [{
            "name": "jobs", "ok": False,
            "detail": "--jobs 2 is more than the 1 connection the server allows this role for a drill's restore "
                      "now (role connection limit 3, 1 in use; 1 more kept open beside pg_restore)"}])
        self.assertEqual((out["database"], self.server.databases()), ("", databases))
        self.assertFalse(os.path.exists(self.log))

        passed = self.ctl(server=server)
        self.assertEqual((passed.rc, passed.stderr), (0, b""), passed)
        with open(self.log) as f:
            (call,) = f.read().splitlines()
        self.assertIn(" --jobs=1 ", call)
        self.assertEqual(self.drill_databases(), set())

    def test_sigterm_during_the_restore_drops_the_database(self):
        # pg_restore has restored, and is still running when the stop request comes.
        self.restore_then(f"touch {self.marker}\nexec sleep 60\n")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                started = program.now_utc()
                proc = program.start({"PATH": f"{self.bin}:/usr/bin:/bin"}, binary=CTL, args=self.args(),
                                     isolated=True)
                self.wait_for_marker(proc)
                (database,) = self.drill_databases()
                os.kill(proc.pid, sig)
                result = program.finish(proc, started, timeout=60)
                self.assertEqual(result.rc, -sig, result)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.drill_databases(), set())
                os.remove(self.marker)

    def test_sigterm_during_a_check_statement_cancels_it_and_drops_the_database(self):
        checks = self.check_sql("select pg_sleep(60) is not null;\n")
        started = program.now_utc()
        proc = program.start({"PATH": f"{self.bin}:/usr/bin:/bin"}, binary=CTL, args=self.args("--check-sql", checks),
                             isolated=True)
        sleeping = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'select pg_sleep(60)%'"
        deadline = time.monotonic() + 60
        while self.server.psql("postgres", sleeping).strip() != "1":
            self.assertIsNone(proc.poll(), "the drill ended before its check")
            self.assertLess(time.monotonic(), deadline, "no check within 60 s")
            time.sleep(0.05)
        before = time.monotonic()
        os.kill(proc.pid, signal.SIGTERM)
        result = program.finish(proc, started, timeout=60)
        self.assertEqual(result.rc, -signal.SIGTERM, result)
        self.assertLess(time.monotonic() - before, 10)
        self.assertEqual(self.drill_databases(), set())
        self.assertEqual(self.server.psql("postgres", sleeping).strip(), "0")

    def wait_for_marker(self, proc):
        deadline = time.monotonic() + 60
        while not os.path.exists(self.marker):
            self.assertIsNone(proc.poll(), "the drill ended before its restore")
            self.assertLess(time.monotonic(), deadline, "no restore within 60 s")
            time.sleep(0.05)

    def test_sigkill_leaves_the_database_for_the_sweep_of_a_later_drill(self):
        self.restore_then(f"touch {self.marker}\nexec sleep 60\n")
        proc = program.start({"PATH": f"{self.bin}:/usr/bin:/bin"}, binary=CTL, args=self.args(), isolated=True)
        self.wait_for_marker(proc)
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=60)
        (killed,) = self.drill_databases()
        self.restore_then("")

        # Younger than a day: the next drill leaves it alone.
        result = self.ctl()
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(self.drill_databases(), {killed})

        now = datetime.datetime.now(datetime.timezone.utc)
        old = drill_name(now - datetime.timedelta(hours=24, minutes=1))
        self.server.psql("postgres", f"ALTER DATABASE {killed} RENAME TO {old}")
        stays = {
            drill_name(now - datetime.timedelta(hours=23, minutes=59), "aaaaaaaa"),  # not yet a day old
            drill_name(now + datetime.timedelta(days=400), "bbbbbbbb"),  # dated in the future
            "velkaro_drill_20200101000000_ABCDEF12",  # upper-case hex
            "velkaro_drill_20200101000000_abcdef1",  # seven hex digits
            "velkaro_drill_20200101000000_abcdef123",  # nine
            "velkaro_drill_20201301000000_abcdef12",  # month 13
            "velkaro_drill_2020010100000_abcdef12x",  # thirteen digits
            "velkaro_drill_20200101000000_abcdef12_copy",
            "xvelkaro_drill_20200101000000_abcdef12",
        }
        for name in stays:
            self.server.psql("postgres", f'CREATE DATABASE "{name}"')
        self.addCleanup(lambda: [self.server.psql("postgres", f'DROP DATABASE IF EXISTS "{n}"') for n in stays])
        result = self.ctl("--json")
        self.assertEqual(result.rc, 0, result)
        sweep = json.loads(result.stdout)["checks"][0]
        self.assertEqual(sweep, {"name": "sweep", "ok": True, "detail": "dropped databases of killed drills: " + old})
        self.assertEqual(self.server.databases() & stays, stays)
        self.assertNotIn(old, self.server.databases())

    def test_usage_errors(self):
        url = self.server.url("postgres")
        cases = [
            ("no server", ["drill"], "--server is required"),
            ("archive and --latest", ["drill", self.archive, "--latest", "--server", url], "name one ARCHIVE or --latest"),
            ("server not a URL", ["drill", "--server", "dbname=postgres"], "must be a PostgreSQL URL"),
            ("server without a host", ["drill", "--server", "postgres:///postgres"],
             "drill: --server (or VELKARO_DRILL_URL) must be a PostgreSQL URL with a host: it names a Unix socket "
             "or no host, and only TCP is taken: use TCP to 127.0.0.1 on the database host "
             "(postgresql://USER@127.0.0.1:5432/DBNAME)"),
            ("check file missing", ["drill", "--server", url, "--check-sql", self.path("none.sql")],
             "open " + self.path("none.sql")),
            ("statement without ';'", ["drill", "--server", url, "--check-sql",
                                       self.check_sql("select true;\nselect true\n-- ;\n", "unended.sql")],
             "statement 2 does not end with ';'"),
            ("empty statement", ["drill", "--server", url, "--check-sql", self.check_sql("select true;;")],
             "statement 2 is empty"),
        ]
        for label, args, message in cases:
            with self.subTest(label):
                databases = self.server.databases()
                result = program.run({"PATH": f"{self.bin}:/usr/bin:/bin"}, binary=CTL,
                                     args=["--dir", self.backups, *args])
                self.assertEqual((result.rc, result.stdout), (2, b""), result)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(self.server.databases(), databases)

    def test_password_in_no_argument_and_no_output(self):
        # A wrapper that records what pg_restore really receives.
        self.restore_then(f"tr '\\0' '\\n' < /proc/$$/environ >> {self.log}.env")
        ok = self.ctl("--json", env={"VELKARO_DRILL_URL": self.server.url("postgres")})
        failing = self.ctl("--json", "--check-sql", self.check_sql("select false;"))
        wrong = self.ctl("--json", server=self.server.url("postgres", password="wrong"))
        self.assertEqual((ok.rc, failing.rc, wrong.rc), (0, 1, 1))
        self.assertIn(b"password authentication failed", wrong.stdout)
        with open(self.log) as f:
            arguments = f.read()
        with open(self.log + ".env") as f:
            environment = f.read()
        self.assertNotIn("VELKARO_DRILL_URL", environment)
        with open(self.log + ".service") as f:
            self.assertIn("password=" + pgserver.PASSWORD, f.read().splitlines())
        for secret in (pgserver.PASSWORD, "s3cr"):
            self.assertNotIn(secret, arguments)
            self.assertNotIn(secret, environment)
            for result in (ok, failing, wrong):
                self.assertNotIn(secret.encode(), result.stdout + result.stderr)


    def test_check_statements_cannot_write_or_change_the_session(self):
        # A database that the role could drop, were a statement able to leave the read-only
        # transaction; each escape is followed by a write that must still be refused.
        self.server.psql("postgres", f"CREATE DATABASE victim OWNER {DRILLER}")
        self.addCleanup(self.server.psql, "postgres", "DROP DATABASE IF EXISTS victim")
        write = "insert into clusters (name) values ('x') returning true;"
        refused = "check: cannot execute INSERT in a read-only transaction"
        no_boolean = "expected one boolean column, got 0 columns"
        cases = [
            ("select set_config('default_transaction_read_only', 'off', false) = 'off';", True, "true"),
            ("select current_setting('default_transaction_read_only') = 'on';", True, "true"),
            (write, False, refused),
            ("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE;", False, no_boolean),
            (write, False, refused),
            ("SET transaction_read_only = off;", False, no_boolean),
            ("select set_config('transaction_read_only', 'off', false) = 'off';", False,
             "check: transaction read-write mode must be set before any query"),
            ("BEGIN READ WRITE;", False, no_boolean),
            (write, False, refused),
            ("COMMIT;", False, no_boolean),
            ("DROP DATABASE victim;", False, "check: cannot execute DROP DATABASE in a read-only transaction"),
            ("ROLLBACK;", False, no_boolean),
            (write, False, refused),
            ("select count(*) = 300 from clusters;", True, "true"),
        ]
        result = self.ctl("--json", "--check-sql", self.check_sql("\n".join(sql for sql, _, _ in cases)))
        self.assertEqual(result.rc, 1, result)
        out = json.loads(result.stdout)
        checked = [(c["name"], c["ok"], c["detail"]) for c in out["checks"]][6:-1]
        self.assertEqual(checked, [(sql.rstrip(";"), ok, detail) for sql, ok, detail in cases])
        self.assertEqual(out["checks"][-1]["name"], "drop")
        self.assertTrue(out["checks"][-1]["ok"])
        self.assertIn("victim", self.server.databases())
        self.assertEqual(self.drill_databases(), set())

    def test_superuser_is_refused_unless_allowed(self):
        superuser = self.server.url("postgres")
        refused = self.ctl("--json", server=superuser)
        self.assertEqual(refused.rc, 1, refused)
        out = json.loads(refused.stdout)
        self.assertEqual(out["checks"], [{
            "name": "role", "ok": False,
            "detail": "role postgres is a superuser, and restoring runs the archive's SQL with its privileges: "
                      "drill as a role with only CREATEDB, or pass --allow-superuser"}])
        self.assertEqual((out["archive"], out["database"]), ("", ""))
        self.assertEqual(self.drill_databases(), set())
        self.assertFalse(os.path.exists(self.log))

        allowed = self.ctl("--allow-superuser", server=superuser)
        self.assertEqual(allowed.rc, 0, allowed)
        self.assertIsNotNone(LINE.fullmatch(allowed.stdout.decode()), allowed)
        self.assertEqual(allowed.stderr.decode(),
                         "velkaro-backupctl: drill: warning: drilling as superuser postgres (--allow-superuser): "
                         "the archive's SQL may do anything on this server\n")
        self.assertEqual(self.drill_databases(), set())

    def test_role_that_reaches_beyond_its_drills_draws_warnings(self):
        self.server.psql("postgres", "CREATE ROLE wide LOGIN CREATEDB CREATEROLE PASSWORD "
                                     f"'{pgserver.PASSWORD}'; CREATE ROLE owners; GRANT owners TO wide")
        self.addCleanup(self.server.psql, "postgres", "DROP ROLE wide; DROP ROLE owners")
        for name, owner in (("wide_own", "wide"), ("wide_group", "owners")):
            self.server.psql("postgres", f"CREATE DATABASE {name} OWNER {owner}")
            self.addCleanup(self.server.psql, "postgres", f"DROP DATABASE {name}")
        result = self.ctl(server=self.server.url("postgres", user="wide"))
        self.assertEqual(result.rc, 0, result)
        self.assertIsNotNone(LINE.fullmatch(result.stdout.decode()), result)
        self.assertEqual(result.stderr.decode().splitlines(), [
            "velkaro-backupctl: drill: warning: role wide has CREATEROLE: the archive's SQL could create and "
            "change roles",
            "velkaro-backupctl: drill: warning: role wide owns databases other than drill databases "
            "(wide_group, wide_own): the archive's SQL could alter or drop them",
        ])

    def test_lost_admin_connection_is_made_again_for_the_drop(self):
        # Once pg_restore has restored, the server ends the drill's idle admin session, as a pooler's
        # or firewall's idle timeout would during a long restore.
        terminate = self.path("terminate.sql")
        with open(terminate, "w") as f:
            f.write("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                    "WHERE application_name = 'velkaro-backupctl' AND datname = 'postgres';\n")
        self.restore_then(self.as_superuser(f"-f {terminate} > {self.marker}"))
        result = self.ctl("--json")
        self.assertEqual(result.rc, 0, result)
        with open(self.marker) as f:
            self.assertEqual(f.read(), "1\n")
        out = json.loads(result.stdout)
        self.assertEqual(out["checks"][-1], {"name": "drop", "ok": True, "detail": "dropped " + out["database"]})
        self.assertEqual(self.drill_databases(), set())

    def test_failed_drop_names_the_database_and_fails_the_drill(self):
        # The drill's role no longer owns its database when the time comes to drop it.
        give_away = self.path("give_away.sql")
        with open(give_away, "w") as f:
            f.write("DO $$DECLARE d text; BEGIN FOR d IN SELECT datname FROM pg_database "
                    "WHERE datname LIKE 'velkaro\\_drill\\_%' LOOP "
                    "EXECUTE format('ALTER DATABASE %I OWNER TO postgres', d); END LOOP; END$$;\n")
        self.restore_then(self.as_superuser(f"-f {give_away}"))
        for json_out in (False, True):
            with self.subTest(json=json_out):
                result = self.ctl(*(["--json"] if json_out else []))
                self.assertEqual(result.rc, 1, result)
                (database,) = self.drill_databases()
                if json_out:
                    out = json.loads(result.stdout)
                    self.assertEqual((out["database"], out["ok"]), (database, False))
                    self.assertEqual(out["checks"][-1], {
                        "name": "drop", "ok": False,
                        "detail": f"drop database {database}: must be owner of database {database}; "
                                  f"database {database} is left behind"})
                else:
                    report = result.stderr.decode()
                    self.assertEqual(result.stdout, b"")
                    self.assertIn(f"into {database} (left behind: drop it with DROP DATABASE {database})", report)
                    self.assertNotIn("(dropped)", report)
                    self.assertIn(f"  FAILED  drop: drop database {database}: must be owner", report)
                self.server.psql("postgres", f"DROP DATABASE {database}")

    def test_tables_named_with_line_breaks_are_found_and_counted(self):
        # The table of contents prints a line break in a name as a space: three tables whose
        # listed names are the same, each of which must be counted once, by its exact name.
        self.server.psql("postgres", "CREATE DATABASE odd_names")
        self.addCleanup(self.server.psql, "postgres", "DROP DATABASE odd_names")
        self.server.psql("odd_names", 'CREATE TABLE U&"line\\000Abreak" (x int); CREATE TABLE "line break" (x int);'
                                      'CREATE TABLE U&"line\\000Dbreak" (x int); CREATE SCHEMA U&"two\\000Alines";'
                                      'CREATE TABLE U&"two\\000Alines".t (x int);'
                                      'INSERT INTO U&"line\\000Abreak" SELECT generate_series(1, 3);'
                                      'INSERT INTO "line break" SELECT generate_series(1, 2);'
                                      'INSERT INTO U&"line\\000Dbreak" SELECT 1;'
                                      'INSERT INTO U&"two\\000Alines".t SELECT generate_series(1, 4)')
        backups = self.path("odd-backups")
        program.backup(self.server.url("odd_names"), backups)
        result = program.run({"PATH": f"{self.bin}:/usr/bin:/bin"}, binary=CTL,
                             args=["--dir", backups, "drill", "--json", "--server",
                                   self.server.url("postgres", user=DRILLER)])
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        out = json.loads(result.stdout)
        self.assertEqual(out["tables"], {"public.line\nbreak": 3, "public.line break": 2, "public.line\rbreak": 1,
                                         "two\nlines.t": 4})
        self.assertEqual(out["checks"][4], {"name": "tables", "ok": True,
                                            "detail": "every table of the archive is there (4)"})

    def as_superuser(self, psql_args):
        """Shell code that runs psql as the superuser, whatever environment the drill gives pg_restore."""
        return (f"PGPASSWORD='{pgserver.PASSWORD}' /usr/bin/psql -X -q -t -A -v ON_ERROR_STOP=1 -h 127.0.0.1 "
                f"-p {self.server.port} -U postgres -d postgres {psql_args}")


class DrillOnAServerWithoutAnExtension(TempDirTest):
    """An archive that needs an extension the drill's server lacks: pg_restore fails mid-way."""

    @classmethod
    def setUpClass(cls):
        cls.source = pgserver.Server().start()
        cls.target = pgserver.Server(without_extension="citext").start()
        cls.root = tempfile.mkdtemp(prefix="velkaro-drill-")
        cls.backups = os.path.join(cls.root, "backups")
        cls.source.psql("postgres", "CREATE DATABASE tagged")
        cls.source.psql("tagged", "CREATE TABLE first (x int); INSERT INTO first VALUES (1);"
                                  "CREATE EXTENSION citext; CREATE TABLE tags (name citext)")
        cls.archive = program.backup(cls.source.url("tagged"), cls.backups)

    @classmethod
    def tearDownClass(cls):
        cls.source.stop()
        cls.target.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_failed_restore_fails_the_drill_and_drops_the_database(self):
        result = program.run({"PATH": "/usr/bin:/bin"}, binary=CTL,
                             args=["--dir", self.backups, "drill", "--json", "--allow-superuser",
                                   "--server", self.target.url("postgres")])
        self.assertEqual(result.rc, 1, result)
        out = json.loads(result.stdout)
        checks = {c["name"]: c for c in out["checks"]}
        self.assertEqual([c["name"] for c in out["checks"]], ["sweep", "verify", "create", "restore", "drop"])
        self.assertFalse(checks["restore"]["ok"])
        self.assertIn('extension "citext" is not available', checks["restore"]["detail"])
        self.assertTrue(checks["drop"]["ok"])
        self.assertIn(b'extension "citext" is not available', result.stderr)
        self.assertEqual({d for d in self.target.databases() if d.startswith("velkaro_drill_")}, set())


if __name__ == "__main__":
    unittest.main()
