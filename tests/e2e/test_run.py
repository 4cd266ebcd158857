"""Runs of the built binary with fake pg_dump/pg_restore scripts in a temp PATH: settings, the
backup directory, the child-program rules and every failure path of archive creation."""

import datetime
import os
import re
import unittest

from support import program
from support.fakes import FakeToolsTest, fake_dump, write_tool
from support.tempdir import mode_of


class Success(FakeToolsTest):
    def test_one_line_name_bits_and_archive(self):
        os.makedirs(self.backups(), mode=0o755)
        os.chmod(self.backups(), 0o755)
        before = datetime.datetime.now(datetime.timezone.utc)
        result = program.run(self.env(TZ="America/Los_Angeles"), args=["--ignored", "args"])
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(result.stderr, b"")
        line = result.stdout.decode()
        match = re.fullmatch(r"control-plane backup created: (\S+) \(19 bytes\)\n", line)
        self.assertIsNotNone(match, line)
        name = match.group(1)
        self.assertEqual(len(name), 41)
        stamp = program.NAME.fullmatch(name).group(1)
        taken = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        self.assertTrue(before.replace(microsecond=0) <= taken <= after, (before, taken, after))
        self.assertEqual(mode_of(self.backups()), 0o700)
        archive = os.path.join(self.backups(), name)
        self.assertEqual(mode_of(archive), 0o600)
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), b"PGDMP fake archive\n")
        self.assert_no_partial()

    def test_two_quick_runs_get_different_names(self):
        names = set()
        for _ in range(2):
            result = program.run(self.env())
            self.assertEqual(result.rc, 0, result)
            names.add(program.NAME.search(result.stdout.decode()).group(0))
        self.assertEqual(len(names), 2)


class Settings(FakeToolsTest):
    def run_with(self, mount, directory, cwd="/", allow_local=None):
        env = self.env(VELKARO_BACKUP_MOUNT=mount, VELKARO_BACKUP_DIR=directory, PWD=cwd,
                       VELKARO_BACKUP_ALLOW_LOCAL=allow_local)
        return program.run(env, cwd=cwd)

    def test_directory_must_lie_strictly_below_the_mount(self):
        t = self.tmp
        cases = [  # mount, directory, accepted
            (f"{t}/mnt", None, True),
            (f"{t}/mnt//", f"{t}/mnt/./b/", True),
            (f"{t}/mnt", f"{t}/mnt/..cache", True),
            (f"{t}/mnt", f"{t}/mnt/.", False),
            (f"{t}/mnt", f"{t}/mnt/../backups", False),
            (f"{t}/mnt", f"{t}/mntX/b", False),
            (f"{t}/mnt", f"{t}", False),
            (f"{t}/mnt", "backups", False),  # relative to the working directory "/", not to the mount
        ]
        for mount, directory, accepted in cases:
            with self.subTest(mount=mount, directory=directory):
                result = self.run_with(mount, directory)
                if accepted:
                    self.assertEqual(result.rc, 0, result)
                else:
                    self.assert_failed(result, "backup directory must be below the NFS mount")

    def test_relative_values_resolve_against_the_working_directory(self):
        os.mkdir(self.path("work"))
        result = self.run_with("data", None, cwd=self.path("work"))
        self.assertEqual(result.rc, 0, result)
        self.assertTrue(os.path.isdir(self.path("work", "data", "velkaro-backups", "control-plane")))

    def test_allow_local_is_exactly_1(self):
        outside = self.path("elsewhere")
        for value, accepted in [("1", True), ("true", False), ("01", False), ("1 ", False), ("", False)]:
            with self.subTest(value=value):
                result = self.run_with(self.path("mnt"), outside, allow_local=value)
                if accepted:
                    self.assertEqual(result.rc, 0, result)
                else:
                    self.assert_failed(result, "backup directory must be below the NFS mount")

    def test_production_is_exactly_prod(self):
        # Not "prod", so no mount check: the missing mount is no obstacle.
        for value in ["PROD", "production", "prod ", ""]:
            with self.subTest(value=value):
                result = program.run(self.env(VELKARO_ENV=value))
                self.assertEqual(result.rc, 0, result)

    def test_bad_url_fails_before_anything_is_created(self):
        for url in [None, "", "mysql://u@h/db", "postgres:///control", "postgres://h/db\n"]:
            with self.subTest(url=url):
                result = program.run(self.env(DATABASE_URL=url))
                self.assert_failed(result, "DATABASE_URL must be a PostgreSQL URL with a host")
                self.assertFalse(os.path.exists(self.path("mnt")))

    def test_directory_path_through_a_file(self):
        os.mkdir(self.path("mnt"))
        open(self.path("mnt", "velkaro-backups"), "w").close()
        result = program.run(self.env())
        self.assert_failed(result, f"mkdir {self.path('mnt', 'velkaro-backups')}: not a directory")
        os.remove(self.path("mnt", "velkaro-backups"))
        os.makedirs(self.path("mnt", "velkaro-backups"))
        open(self.backups(), "w").close()
        result = program.run(self.env())
        self.assert_failed(result, f"mkdir {self.backups()}: not a directory")


@unittest.skipUnless(program.is_root(), "needs root to run the binary as an unprivileged user")
class Permissions(FakeToolsTest):
    """Root ignores permission bits, so these run the binary as `nobody`."""

    def setUp(self):
        super().setUp()
        os.chmod(self.bin, 0o755)

    def test_mkdir_in_a_parent_we_may_not_write(self):
        os.mkdir(self.path("mnt"), 0o755)
        result = program.run(self.env(), user=program.NOBODY)
        self.assert_failed(result, f"mkdir {self.path('mnt', 'velkaro-backups')}: permission denied")

    def test_chmod_of_a_directory_owned_by_another_user(self):
        os.makedirs(self.backups(), 0o755)
        os.chmod(self.backups(), 0o755)
        result = program.run(self.env(), user=program.NOBODY)
        self.assert_failed(result, f"chmod {self.backups()}: operation not permitted")
        self.assertEqual(mode_of(self.backups()), 0o755)


class ChildPrograms(FakeToolsTest):
    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_dump_failure_quotes_its_output_trimmed_and_interleaved(self):
        self.tools(dump_hook="echo out1; echo err1 >&2; echo out2; printf '\\n\\n'; exit 3")
        result = program.run(self.env())
        self.assert_failed(result, "pg_dump failed: exit status 3: out1\nerr1\nout2")
        self.assert_no_partial()

    def test_dump_killed_by_a_signal(self):
        self.tools(dump_hook='printf partial > "$out"; echo dying; kill -9 $$')
        result = program.run(self.env())
        self.assert_failed(result, "pg_dump failed: signal: killed: dying")
        self.assertEqual(os.listdir(self.backups()), [])

    def test_tools_not_found_or_found_only_relatively(self):
        empty = self.path("empty")
        os.mkdir(empty)
        rel = self.path("rel")
        os.mkdir(rel)
        write_tool(rel, "pg_dump", "exit 0\n")
        write_tool(rel, "pg_restore", "exit 0\n")
        restore_only_missing = self.path("dumponly")
        os.mkdir(restore_only_missing)
        write_tool(restore_only_missing, "pg_dump", fake_dump())
        not_found = 'exec: "{}": executable file not found in $PATH'
        relative = 'exec: "{}": cannot run executable found relative to current directory'
        cases = [  # PATH, working directory, expected error
            (empty, "/", f"pg_dump failed: {not_found.format('pg_dump')}: "),
            (None, "/", f"pg_dump failed: {not_found.format('pg_dump')}: "),
            ("rel", self.tmp, f"pg_dump failed: {relative.format('pg_dump')}: "),
            (f"{empty}::/usr/bin", rel, f"pg_dump failed: {relative.format('pg_dump')}: "),
            (f"{restore_only_missing}", "/",
             f"pg_restore could not parse backup: {not_found.format('pg_restore')}: "),
        ]
        for path, cwd, expected in cases:
            with self.subTest(path=path, cwd=cwd):
                result = program.run(self.env(PATH=path, PWD=cwd), cwd=cwd)
                self.assert_failed(result, expected)
                self.assert_no_partial()

    def test_file_that_is_not_a_program(self):
        path = os.path.join(self.bin, "pg_dump")
        with open(path, "w") as f:
            f.write("not a program\n")
        result = program.run(self.env())
        self.assert_failed(result, f"pg_dump failed: fork/exec {path}: exec format error: ")

    def test_unreadable_and_empty_archives(self):
        self.tools(restore_hook="echo 'pg_restore: error: input file does not appear to be a valid archive' >&2; "
                                "exit 1")
        result = program.run(self.env())
        self.assert_failed(result, "pg_restore could not parse backup: exit status 1: "
                                   "pg_restore: error: input file does not appear to be a valid archive")
        self.assert_no_partial()
        self.tools(dump_hook=': > "$out"; exit 0', restore_hook="")
        result = program.run(self.env())
        self.assert_failed(result, "empty pg_dump archive")
        self.assertEqual(os.listdir(self.backups()), [])

    def test_password_travels_only_in_pgpassword(self):
        record = 'tr "\\0" "\\n" < /proc/self/environ > {log}; printf "%s\\n" "$@" > {log}.args'
        self.tools(dump_hook=record.format(log=self.path("dump.env")),
                   restore_hook=record.format(log=self.path("restore.env")))
        url = "postgres://backup:inner%2Bsecret@db1/control?sslmode=require"
        result = program.run(self.env(DATABASE_URL=url, PGPASSWORD="outer"))
        self.assertEqual(result.rc, 0, result)
        dump_env = self.read("dump.env").decode().splitlines()
        self.assertEqual([e for e in dump_env if e.startswith("PGPASSWORD=")], ["PGPASSWORD=inner+secret"])
        self.assertEqual(dump_env[-1], "PGPASSWORD=inner+secret")
        restore_env = self.read("restore.env").decode().splitlines()
        self.assertEqual([e for e in restore_env if e.startswith("PGPASSWORD=")], ["PGPASSWORD=outer"])
        self.assertNotIn(b"inner", self.read("dump.env.args"))
        self.assertTrue(self.read("dump.env.args").endswith(b"\npostgres://backup@db1/control?sslmode=require\n"))
        self.assertNotIn(b"inner", result.stdout)

    def test_empty_password_still_replaces_the_inherited_one(self):
        self.tools(dump_hook=f'tr "\\0" "\\n" < /proc/self/environ > {self.path("dump.env")}')
        result = program.run(self.env(PGPASSWORD="outer"))
        self.assertEqual(result.rc, 0, result)
        entries = [e for e in self.read("dump.env").decode().splitlines() if e.startswith("PGPASSWORD")]
        self.assertEqual(entries, ["PGPASSWORD="])

    def test_nul_in_the_password_never_starts_pg_dump(self):
        self.tools(dump_hook=f"touch {self.path('started')}")
        result = program.run(self.env(DATABASE_URL="postgres://backup:a%00b@db1/control"))
        self.assert_failed(result, "pg_dump failed: exec: environment variable contains NUL: ")
        self.assertFalse(os.path.exists(self.path("started")))
        self.assertEqual(os.listdir(self.backups()), [])

    def test_children_get_devnull_and_only_three_descriptors(self):
        probe = 'readlink /proc/self/fd/0 > {log}; ls /proc/self/fd | sort -n | tr "\\n" " " >> {log}'
        self.tools(dump_hook=probe.format(log=self.path("fds")))
        # Hand the binary an extra inheritable descriptor; it must not reach the child.
        extra = os.open(self.path("extra"), os.O_CREAT | os.O_WRONLY)
        os.dup2(extra, 7)
        os.close(extra)
        try:
            result = program.run(self.env(), pass_fds=(7,))
        finally:
            os.close(7)
        self.assertEqual(result.rc, 0, result)
        devnull, fds = self.read("fds").decode().splitlines()
        self.assertEqual(devnull, "/dev/null")
        # 0, 1 and 2, and the one that ls itself opens to read the directory.
        self.assertEqual(fds.split(), ["0", "1", "2", "3"])

if __name__ == "__main__":
    unittest.main()
