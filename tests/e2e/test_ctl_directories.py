"""velkaro-backupctl over backup directories made by hand: list's `expired` against what the
next velkaro-backup run really deletes, check's statuses and lines over a table of states, the
metrics and their scrape by a real node_exporter, usage errors, and config's report. Fake
pg_dump and pg_restore stand in wherever an archive's content does not matter."""

import datetime
import json
import os
import re
import stat
import subprocess
import time
import unittest

from support import program
from support.fakes import FakeToolsTest, REFUSING_RESTORE, write_tool
from support.pairs import CTL_BINARY, add_pair, manifest_text, run_ctl, write
from support.prometheus import NodeExporter

D = datetime.timedelta
H = D(hours=1)


class CtlTest(FakeToolsTest):
    def setUp(self):
        super().setUp()
        self.dir = self.backups()
        os.makedirs(self.dir)

    def ctl(self, *args, **env):
        return run_ctl(["--dir", self.dir, *args], env=self.env(**env))

    def listed(self, **env):
        result = self.ctl("list", "--json", **env)
        self.assertEqual(result.rc, 0, result)
        return json.loads(result.stdout)


class ExpiredIsWhatTheNextRunDeletes(CtlTest):
    # Each case: the pairs (an age, and how the pair is made), and the retention setting.
    CASES = {
        "empty": ([], ""),
        "one old archive: the new one and it are the two kept": ([D(days=40)], ""),
        "two old archives: the older goes": ([D(days=40), D(days=41)], ""),
        "a mix around the period": ([D(days=1), D(days=2), D(days=13, hours=23), D(days=14, hours=1), D(days=30)], ""),
        "one day": ([12 * H, 25 * H, 50 * H, 3 * H], "1"),
        "sign and zeros": ([D(days=6), D(days=8), D(days=9)], "+007"),
        "equal created_at": ([(D(days=20), "same"), (D(days=20), "same"), (D(days=20), "same")], ""),
        "only usable manifests are candidates": (
            [(D(days=30), "no-manifest"), (D(days=31), "bad"), (D(days=32), "size"), (D(days=33), "future"),
             (D(days=34), "link"), D(days=35), D(days=36), D(days=37)], "3"),
    }

    def make(self, archive, now):
        age, kind = archive if isinstance(archive, tuple) else (archive, "ok")
        if kind == "no-manifest":
            return add_pair(self.dir, age, manifest=False, now=now)
        if kind == "same":
            same = now - D(days=20)
            name = add_pair(self.dir, age, now=now, name=f"cp-{same:%Y%m%dT%H%M%SZ}-{os.urandom(8).hex()}.dump")
            write(os.path.join(self.dir, name + ".json"), manifest_text(name, same.replace(microsecond=0),
                                                                        b"PGDMP fake archive\n"))
            return name
        name = add_pair(self.dir, age, now=now)
        path = os.path.join(self.dir, name)
        if kind == "bad":
            write(path + ".json", "{")
        elif kind == "size":
            write(path, b"PGDMP longer than the manifest says\n")
        elif kind == "future":
            write(path + ".json", manifest_text(name, now + D(days=2), b"PGDMP fake archive\n"))
        elif kind == "link":
            os.rename(path, path + ".target")
            os.symlink(name + ".target", path)
        return name

    def test_expired_equals_the_next_runs_deletions(self):
        for label, (archives, retention) in self.CASES.items():
            with self.subTest(label):
                for n in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, n))
                now = datetime.datetime.now(datetime.timezone.utc)
                for archive in archives:
                    self.make(archive, now)
                env = {"VELKARO_BACKUP_RETENTION_DAYS": retention}
                listed = self.listed(**env)
                self.assertEqual(listed["retention_days"], int(retention or "14"))
                expired = {a["archive"] for a in listed["archives"] if a["expired"]}
                before = set(os.listdir(self.dir))
                run = program.run(self.env(**env))
                self.assertEqual(run.rc, 0, run)
                deleted = {n for n in before - set(os.listdir(self.dir)) if n.endswith(".dump")}
                self.assertEqual(expired, deleted)
                self.assertEqual({n + ".json" for n in deleted} & set(os.listdir(self.dir)), set())

    def test_an_invalid_retention_marks_nothing_and_warns(self):
        add_pair(self.dir, D(days=40))
        add_pair(self.dir, D(days=41))
        add_pair(self.dir, D(days=42))
        for value in ["0", "366", "14 ", "two"]:
            with self.subTest(value=value):
                result = self.ctl("list", "--json", VELKARO_BACKUP_RETENTION_DAYS=value)
                self.assertEqual(result.rc, 0, result)
                listed = json.loads(result.stdout)
                self.assertIsNone(listed["retention_days"])
                self.assertEqual([a["expired"] for a in listed["archives"]], [False] * 3)
                self.assertEqual(result.stderr.decode(),
                                 "velkaro-backupctl: warning: VELKARO_BACKUP_RETENTION_DAYS: backup retention must "
                                 "be 1..365 days; no archive is marked expired\n")


class Check(CtlTest):
    PERF = r" \| (?:newest_age=(?P<age>\d+)s;(?P<warn>\d+);(?P<crit>\d+) )?archives=(?P<n>\d+);(?P<min>\d+):;1: bytes=(?P<bytes>\d+)B\n$"

    # (label, pairs as (age, kind), options, exit status, words the line must hold)
    CASES = [
        ("empty", [], [], 2, "CRITICAL - no archive"),
        ("two fresh", [(H, "ok"), (2 * H, "ok")], [], 0, "OK - 2 ok archives, newest "),
        ("one fresh", [(H, "ok")], [], 1, "WARNING - 1 ok archive, fewer than 2"),
        ("one fresh, one wanted", [(H, "ok")], ["--min-archives", "1"], 0, "OK - 1 ok archive"),
        ("27 hours", [(27 * H, "ok"), (28 * H, "ok")], [], 1, "WARNING - newest ok archive .* is 1d3h old \\(warning at 1d2h\\)"),
        ("51 hours", [(51 * H, "ok"), (52 * H, "ok")], [], 2, "CRITICAL - newest ok archive .* is 2d3h old \\(critical at 2d2h\\)"),
        ("own ages", [(2 * H, "ok"), (3 * H, "ok")], ["--warning-age", "1h30m", "--critical-age", "10800"], 1,
         "WARNING - newest ok archive .* \\(warning at 1h30m\\)"),
        ("own ages, critical", [(4 * H, "ok"), (5 * H, "ok")], ["--warning-age", "1h", "--critical-age", "3h"], 2,
         "CRITICAL - newest ok archive .* is 4h old"),
        ("one not ok", [(H, "ok"), (2 * H, "ok"), (3 * H, "no-manifest")], [], 1, "WARNING - 1 archive not ok: cp-.* \\(no-manifest\\)"),
        ("orphan manifest", [(H, "ok"), (2 * H, "ok"), (3 * H, "orphan")], [], 1, "WARNING - 1 manifest without an archive"),
        ("nothing ok", [(H, "size"), (2 * H, "bad")], [], 2, "CRITICAL - no archive is ok; .*; 2 archives not ok"),
        ("future created_at", [(-2 * H, "ok"), (H, "ok")], [], 1,
         "WARNING - newest ok archive cp-\\S+ is dated 1h59m in the future \\(a clock is wrong\\); "
         "2 ok archives, newest cp-\\S+ is dated 1h59m in the future \\|"),
    ]

    def make(self, age, kind):
        name = add_pair(self.dir, age, manifest=kind != "no-manifest")
        path = os.path.join(self.dir, name)
        if kind == "size":
            write(path, b"PGDMP longer than the manifest says\n")
        elif kind == "bad":
            write(path + ".json", "[]")
        elif kind == "orphan":
            os.remove(path)

    def test_statuses_and_lines(self):
        for label, pairs, options, rc, words in self.CASES:
            with self.subTest(label):
                for n in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, n))
                for age, kind in pairs:
                    self.make(age, kind)
                result = self.ctl("check", *options)
                line = result.stdout.decode()
                self.assertEqual((result.rc, result.stderr), (rc, b""), result)
                self.assertRegex(line, "^VELKARO-BACKUP " + words)
                perf = re.search(self.PERF, line)
                self.assertIsNotNone(perf, line)
                ok = sum(1 for _, kind in pairs if kind == "ok")
                self.assertEqual((int(perf["n"]), perf["age"] is None), (ok, ok == 0))
                sizes = sum(os.path.getsize(os.path.join(self.dir, n)) for n in os.listdir(self.dir)
                            if n.endswith(".dump"))
                self.assertEqual(int(perf["bytes"]), sizes)
                if ok:
                    newest = min(age for age, kind in pairs if kind == "ok")
                    self.assertAlmostEqual(int(perf["age"]), max(newest.total_seconds(), 0), delta=30)

    def test_perfdata_carries_the_thresholds_in_seconds(self):
        add_pair(self.dir, H)
        result = self.ctl("check", "--warning-age", "1d", "--critical-age", "2d12h", "--min-archives", "3")
        self.assertRegex(result.stdout.decode(), r"\| newest_age=36\d\ds;86400;216000 archives=1;3:;1: bytes=19B\n$")

    def test_bad_options_are_unknown(self):
        for options in [["--warning-age", "1h30"], ["--critical-age", ""], ["--warning-age", "h"],
                        ["--warning-age", "5x"], ["--warning-age", "-5"], ["--warning-age", "1.5h"],
                        ["--min-archives", "two"], ["--bogus"], ["surplus"], ["--warning-age"]]:
            with self.subTest(options=options):
                result = self.ctl("check", *options)
                self.assertEqual((result.rc, result.stderr), (3, b""), result)
                self.assertRegex(result.stdout.decode(), r"^VELKARO-BACKUP UNKNOWN - [^\n]+\n$")

    def test_out_of_range_options_are_unknown_and_say_why(self):
        add_pair(self.dir, H)
        for options, reason in [
            (["--min-archives", "-1"], "--min-archives: must be 0 or more"),
            (["--min-archives", "18446744073709551617"], "--min-archives: must be 0 or more"),
            (["--min-archives", "0x10"], "--min-archives: must be 0 or more"),
            (["--warning-age", "3d", "--critical-age", "2d"],
             "--warning-age 3d is above --critical-age 2d: the warning would never come first"),
            (["--warning-age", "51h"], "--warning-age 51h is above --critical-age 50h"),
        ]:
            with self.subTest(options=options):
                result = self.ctl("check", *options)
                self.assertEqual((result.rc, result.stderr), (3, b""), result)
                self.assertRegex(result.stdout.decode(), r"^VELKARO-BACKUP UNKNOWN - [^\n]+\n$")
                self.assertIn(reason, result.stdout.decode())
        # The edges themselves are good options.
        for options in [["--min-archives", "0"], ["--min-archives", "1", "--warning-age", "2d", "--critical-age", "2d"]]:
            with self.subTest(options=options):
                self.assertEqual(self.ctl("check", *options).rc, 0)

    def test_a_missing_directory_is_unknown(self):
        result = run_ctl(["--dir", self.path("missing"), "check"])
        self.assertEqual((result.rc, result.stdout.decode()),
                         (3, f"VELKARO-BACKUP UNKNOWN - open {self.path('missing')}: no such file or directory\n"))


class UsageAndDirectory(CtlTest):
    def test_usage_errors_print_one_line_on_standard_error(self):
        for args in [[], ["nonsense"], ["list", "--bogus"], ["verify", "--jobs", "0"], ["verify", "--newest", "x"],
                     ["metrics", "--textfile"], ["config", "extra"], ["--dir"]]:
            with self.subTest(args=args):
                result = run_ctl(args)
                self.assertEqual((result.rc, result.stdout), (2, b""), result)
                self.assertRegex(result.stderr.decode(), r"^velkaro-backupctl: [^\n]+\n$")

    def test_usage_errors_say_what_is_allowed(self):
        for args, line in [
            (["frob"], "unknown command 'frob' (commands: list, verify, check, metrics, config, restore, drill, push, keygen, contents, fetch)"),
            (["--dir", "/tmp", "frob", "--json"], "unknown command 'frob'"),
            (["verify", "--jobs", "0"], "--jobs: must be 1 to 1024"),
            (["verify", "--jobs", "1025"], "--jobs: must be 1 to 1024"),
            (["verify", "--newest", "0"], "--newest: must be 1 or more"),
            (["verify", "--newest", "-3"], "--newest: must be 1 or more"),
        ]:
            with self.subTest(args=args):
                result = run_ctl(args)
                self.assertEqual((result.rc, result.stdout), (2, b""), result)
                self.assertRegex(result.stderr.decode(), r"^velkaro-backupctl: [^\n]+\n$")
                self.assertIn(line, result.stderr.decode())

    def test_verify_with_nothing_to_verify_fails(self):
        for args in [[], ["--newest", "2", "--json"]]:
            with self.subTest(args=args):
                result = self.ctl("verify", *args)
                self.assertEqual((result.rc, result.stdout, result.stderr.decode()),
                                 (1, b"", f"velkaro-backupctl: no archive to verify in {self.dir}\n"))

    def test_help_at_every_level_and_version(self):
        for args in [["--help"], *[[sub, "--help"] for sub in ["list", "verify", "check", "metrics", "config"]]]:
            with self.subTest(args=args):
                result = run_ctl(args)
                self.assertEqual((result.rc, result.stderr), (0, b""), result)
                self.assertIn(b"Usage:", result.stdout)
        version = run_ctl(["--version"])
        self.assertRegex(version.stdout.decode(), r"^velkaro-backupctl \d+\.\d+\.\d+\n$")

    def test_the_directory_is_found_as_the_backup_finds_it(self):
        name = add_pair(self.dir, H)
        for args, env, cwd in [([], {}, None),  # VELKARO_BACKUP_MOUNT of self.env()
                               ([], {"VELKARO_BACKUP_MOUNT": "mnt"}, self.tmp),
                               ([], {"VELKARO_BACKUP_MOUNT": None, "VELKARO_BACKUP_DIR": self.dir}, None),
                               (["--dir", "mnt/velkaro-backups/control-plane"], {}, self.tmp),
                               (["--dir", "control-plane"], {}, os.path.dirname(self.dir))]:
            with self.subTest(args=args, env=env, cwd=cwd):
                result = run_ctl([*args, "list", "--json"], env=self.env(**env), cwd=cwd)
                self.assertEqual(result.rc, 0, result)
                listed = json.loads(result.stdout)
                self.assertEqual((listed["directory"], [a["archive"] for a in listed["archives"]]), (self.dir, [name]))
        after = run_ctl(["list", "--dir", self.dir, "--json"])  # --dir after the subcommand too
        self.assertEqual(json.loads(after.stdout)["directory"], self.dir)


class Metrics(CtlTest):
    def values(self, text):
        return {m[0]: int(m[1]) for m in re.findall(r"^(\S+) (\S+)$", text, re.M)}

    def test_the_facts_as_gauges(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        newest = add_pair(self.dir, H, content=b"PGDMP newest\n", now=now)
        add_pair(self.dir, 2 * H, now=now)
        add_pair(self.dir, D(days=20), now=now)  # expired at the next run, as is the oldest
        oldest = add_pair(self.dir, D(days=21), now=now)
        add_pair(self.dir, 3 * H, manifest=False, now=now)
        write(os.path.join(self.dir, add_pair(self.dir, 4 * H, now=now) + ".json"), "{}")
        write(os.path.join(self.dir, "cp-x.dump.partial"), b"")
        result = self.ctl("metrics")
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        text = result.stdout.decode()
        names = re.findall(r"^([a-z_]+)", text, re.M)
        for name in set(names):
            self.assertIn(f"# TYPE {name} gauge\n", text)
            self.assertIn(f"# HELP {name} ", text)
        sizes = sum(os.path.getsize(os.path.join(self.dir, n)) for n in os.listdir(self.dir) if n.endswith(".dump"))

        def created(name):
            with open(os.path.join(self.dir, name + ".json")) as f:
                text = json.load(f)["created_at"]
            return int(datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ")
                       .replace(tzinfo=datetime.timezone.utc).timestamp())
        self.assertEqual(self.values(text), {
            'velkaro_backup_archives{state="ok"}': 4, 'velkaro_backup_archives{state="no_manifest"}': 1,
            'velkaro_backup_archives{state="bad_manifest"}': 1, 'velkaro_backup_archives{state="size_mismatch"}': 0,
            "velkaro_backup_newest_created_timestamp_seconds": created(newest),
            "velkaro_backup_newest_bytes": len(b"PGDMP newest\n"),
            "velkaro_backup_oldest_created_timestamp_seconds": created(oldest),
            "velkaro_backup_bytes": sizes, "velkaro_backup_expired_archives": 2,
            "velkaro_backup_leftover_files": 1, "velkaro_backup_orphan_manifests": 0})

    def test_an_empty_directory_and_the_verified_newest(self):
        text = self.ctl("metrics").stdout.decode()
        self.assertEqual(set(self.values(text).values()), {0})
        self.assertEqual(len([k for k in self.values(text) if k.startswith("velkaro_backup_archives{")]), 4)
        self.assertEqual(self.values(self.ctl("metrics", "--verify-newest").stdout.decode())
                         ["velkaro_backup_newest_verified"], 0)
        add_pair(self.dir, H)
        self.assertEqual(self.values(self.ctl("metrics", "--verify-newest").stdout.decode())
                         ["velkaro_backup_newest_verified"], 1)
        self.tools(restore=REFUSING_RESTORE)
        self.assertEqual(self.values(self.ctl("metrics", "--verify-newest").stdout.decode())
                         ["velkaro_backup_newest_verified"], 0)

    def test_textfile_is_replaced_atomically_with_mode_0644(self):
        out = self.path("textfiles")
        os.mkdir(out)
        target = os.path.join(out, "velkaro.prom")
        write(target, "old", mode=0o600)
        add_pair(self.dir, H)
        for umask in [0o022, 0o077]:
            result = program.run(self.env(), binary=CTL_BINARY, args=["--dir", self.dir, "metrics", "--textfile", target],
                                 preexec_fn=lambda: os.umask(umask))
            self.assertEqual((result.rc, result.stdout, result.stderr), (0, b"", b""), result)
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644)
            self.assertEqual(os.listdir(out), ["velkaro.prom"])
            with open(target) as f:
                self.assertIn('velkaro_backup_archives{state="ok"} 1\n', f.read())
        os.chmod(out, 0o555)
        if program.is_root():
            result = program.run(self.env(), binary=CTL_BINARY, user=program.NOBODY,
                                 args=["--dir", self.dir, "metrics", "--textfile", target])
        else:
            result = self.ctl("metrics", "--textfile", target)
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        self.assertRegex(result.stderr.decode(), r"^velkaro-backupctl: open .*velkaro\.prom\.\w{6}: permission denied\n$")

    def test_node_exporter_scrapes_the_textfile(self):
        textfiles = self.path("textfiles")
        os.mkdir(textfiles)
        add_pair(self.dir, H)
        add_pair(self.dir, 2 * H, manifest=False)
        result = self.ctl("metrics", "--textfile", os.path.join(textfiles, "velkaro.prom"), "--verify-newest")
        self.assertEqual(result.rc, 0, result)
        with NodeExporter(textfiles) as exporter:
            scraped = exporter.text()
        values = {m[0]: float(m[1]) for m in re.findall(r"^(\S+) (\S+)$", scraped, re.M)}
        self.assertEqual(values["node_textfile_scrape_error"], 0)
        self.assertEqual(values['velkaro_backup_archives{state="ok"}'], 1)
        self.assertEqual(values['velkaro_backup_archives{state="no_manifest"}'], 1)
        self.assertEqual(values["velkaro_backup_newest_verified"], 1)
        self.assertGreater(values["velkaro_backup_newest_created_timestamp_seconds"], time.time() - 2 * 3600)
        self.assertIn("# TYPE velkaro_backup_bytes gauge", scraped)


class Instances(CtlTest):
    """Several databases backed up on one host, each named by VELKARO_INSTANCE_NAME (the template
    units' instance): one node_exporter serves every instance's textfile apart."""

    RULE = ("VELKARO_INSTANCE_NAME must be 1 to 63 ASCII letters, digits, '-', '_' or '.', "
            "beginning with a letter or digit")

    def test_one_node_exporter_serves_each_instance_apart(self):
        textfiles = self.path("textfiles")
        os.mkdir(textfiles)
        dirs = {"": self.dir, "billing": self.path("billing"), "crm.eu-1": self.path("crm")}
        for count, (name, directory) in enumerate(dirs.items(), start=1):
            os.makedirs(directory, exist_ok=True)
            for n in range(count):
                add_pair(directory, (n + 1) * H)
            textfile = os.path.join(textfiles, f"velkaro_backup{'@' + name if name else ''}.prom")
            result = run_ctl(["--dir", directory, "metrics", "--verify-newest", "--textfile", textfile],
                             env=self.env(VELKARO_INSTANCE_NAME=name))
            self.assertEqual((result.rc, result.stderr), (0, b""), result)
        with NodeExporter(textfiles) as exporter:
            scraped = exporter.scrape()
        self.assertEqual(scraped["node_textfile_scrape_error"], "0")
        mine = {k: v for k, v in scraped.items() if k.startswith("velkaro_backup_")}
        for count, name in enumerate(dirs, start=1):
            with self.subTest(name or "no instance"):
                label = f'backup_instance="{name}"'
                own = {k: v for k, v in mine.items() if (label in k if name else "backup_instance" not in k)}
                self.assertEqual(len(own), 12, own)
                # node_exporter serves the labels in the order of their names.
                key = (f'velkaro_backup_archives{{{label},state="ok"}}' if name
                       else 'velkaro_backup_archives{state="ok"}')
                self.assertEqual(own[key], str(count))
                verified = f"velkaro_backup_newest_verified{{{label}}}" if name else "velkaro_backup_newest_verified"
                self.assertEqual(own[verified], "1")
        self.assertEqual(len(mine), 36)

    def test_without_a_name_the_output_is_as_ever(self):
        add_pair(self.dir, H)
        plain = self.ctl("metrics")
        for unnamed in [{}, {"VELKARO_INSTANCE_NAME": ""}]:
            self.assertEqual(self.ctl("metrics", **unnamed).stdout, plain.stdout)
        named = self.ctl("metrics", VELKARO_INSTANCE_NAME="billing").stdout.decode()
        self.assertEqual(re.sub(r',?backup_instance="billing"', "", named).replace("{}", ""), plain.stdout.decode())

    def test_check_names_the_instance(self):
        add_pair(self.dir, H)
        add_pair(self.dir, 2 * H)
        result = self.ctl("check", VELKARO_INSTANCE_NAME="billing")
        self.assertEqual(result.rc, 0, result)
        self.assertRegex(result.stdout.decode(), r"^VELKARO-BACKUP OK - billing: 2 ok archives, newest cp-\S+ 1h old \| ")
        result = self.ctl("check", "--warning-age", "5x", VELKARO_INSTANCE_NAME="billing")
        self.assertEqual(result.rc, 3, result)
        self.assertRegex(result.stdout.decode(), r"^VELKARO-BACKUP UNKNOWN - billing: --warning-age: bad duration")

    def test_a_name_that_needs_quoting_is_refused(self):
        add_pair(self.dir, H)
        for bad in ["bill ing", 'a"b', "a\\b", "bill\\x2ding", "-billing", "b" * 64, "caf\u00e9"]:
            with self.subTest(bad):
                result = self.ctl("metrics", VELKARO_INSTANCE_NAME=bad)
                self.assertEqual((result.rc, result.stdout), (2, b""), result)
                self.assertEqual(result.stderr.decode(), f"velkaro-backupctl: {self.RULE}\n")
                result = self.ctl("check", VELKARO_INSTANCE_NAME=bad)
                self.assertEqual((result.rc, result.stdout.decode()), (3, f"VELKARO-BACKUP UNKNOWN - {self.RULE}\n"))


class Config(CtlTest):
    URL = "postgresql://backup:secret@127.0.0.1:5432/control"
    SERVICE = "6f1d2c3b4a5968778695a4b3c2d1e0f9"  # an INVOCATION_ID as systemd writes it

    def config(self, *args, **env):
        base = {"PATH": "/usr/bin:/bin", "DATABASE_URL": self.URL, "VELKARO_BACKUP_MOUNT": self.path("mnt")}
        base.update(env)
        return run_ctl(["config", *args], env={k: v for k, v in base.items() if v is not None})

    def test_a_good_environment(self):
        result = self.config("--json")
        self.assertEqual(result.rc, 0, result)
        report = json.loads(result.stdout)
        self.assertEqual({k: report[k] for k in ["mount", "directory", "below_mount", "production", "allow_local",
                                                  "retention_days", "database_url", "password_set", "warnings",
                                                  "errors", "would_run"]},
                         {"mount": self.path("mnt"), "directory": self.dir, "below_mount": True, "production": False,
                          "allow_local": False, "retention_days": 14,
                          "database_url": "postgresql://backup@127.0.0.1:5432/control", "password_set": True,
                          "warnings": [], "errors": [], "would_run": True})
        self.assertEqual(report["nfs_check"]["applies"], False)
        self.assertEqual(report["pg_dump"]["path"], "/usr/bin/pg_dump")
        self.assertRegex(report["pg_restore"]["version"], r"^pg_restore \(PostgreSQL\) \d+")
        self.assertNotIn(b"secret", self.config().stdout)

    # (environment, exit status, the variable each warning names, words of the report)
    CASES = [
        ({"VELKARO_ENV": "production"}, 0, ["VELKARO_ENV"], "skips the NFS check"),
        ({"VELKARO_ENV": "PROD"}, 0, ["VELKARO_ENV"], 'not exactly "prod"'),
        ({"VELKARO_ENV": "staging"}, 0, [], "production: +no"),
        ({"VELKARO_ENV": "prod"}, 1, [], "error: backup mount .* is not mounted as NFS"),
        ({"VELKARO_ENV": "prod", "VELKARO_BACKUP_ALLOW_LOCAL": "1"}, 0, [], "NFS check: +does not apply"),
        ({"VELKARO_BACKUP_ALLOW_LOCAL": "true"}, 0, ["VELKARO_BACKUP_ALLOW_LOCAL"], "local backups stay off"),
        ({"VELKARO_BACKUP_ALLOW_LOCAL": "yes"}, 0, ["VELKARO_BACKUP_ALLOW_LOCAL"], 'not exactly "1"'),
        ({"VELKARO_BACKUP_ALLOW_LOCAL": "0"}, 0, [], "allow local: +no"),
        ({"VELKARO_BACKUP_RETENTION_DAYS": "0"}, 1, ["VELKARO_BACKUP_RETENTION_DAYS"], "must be 1..365 days"),
        ({"VELKARO_BACKUP_RETENTION_DAYS": "400"}, 1, ["VELKARO_BACKUP_RETENTION_DAYS"], "retention: +invalid"),
        ({"DATABASE_URL": URL + "\n"}, 1, ["DATABASE_URL"], "line break around it.*refused for that"),
        ({"DATABASE_URL": " " + URL}, 1, ["DATABASE_URL"], "white space"),
        ({"DATABASE_URL": "postgresql:///control?host=/var/run/postgresql"}, 1, ["DATABASE_URL"],
         "Unix socket.*use TCP to 127.0.0.1 on the database host"),
        ({"DATABASE_URL": "postgresql://%2Fvar%2Frun%2Fpostgresql/control"}, 1, ["DATABASE_URL"], "Unix socket"),
        ({"DATABASE_URL": "postgresql://backup:pa/ss@db1/control"}, 1, ["DATABASE_URL"], 'unencoded "/"'),
        ({"DATABASE_URL": "postgresql://backup:pa#ss@db1/control"}, 1, ["DATABASE_URL"], 'unencoded "#"'),
        ({"DATABASE_URL": "postgresql://backup:pa?ss@db1/control"}, 1, ["DATABASE_URL"], 'unencoded "\\?"'),
        ({"DATABASE_URL": None}, 1, ["DATABASE_URL"], "error: DATABASE_URL must be a PostgreSQL URL with a host"),
        ({"VELKARO_BACKUP_DIR": "/var/backups/velkaro"}, 1, ["VELKARO_BACKUP_DIR"],
         "error: backup directory must be below the NFS mount"),
        ({"VELKARO_BACKUP_DIR": "/var/backups/velkaro", "VELKARO_BACKUP_ALLOW_LOCAL": "1"}, 0, ["VELKARO_BACKUP_DIR"],
         "allowed"),
        ({"PATH": "/bin/nothing-here"}, 1, [], 'error: exec: "pg_dump": executable file not found in \\$PATH'),
        # Under the unit (systemd's INVOCATION_ID), whose VELKARO_ENV=prod its EnvironmentFile= can override.
        ({"INVOCATION_ID": SERVICE, "VELKARO_ENV": "dev"}, 0, ["VELKARO_ENV"],
         'VELKARO_ENV is "dev" under a systemd service: the run skips the NFS check.*EnvironmentFile='),
        ({"INVOCATION_ID": SERVICE, "VELKARO_ENV": None}, 0, ["VELKARO_ENV"], 'VELKARO_ENV is "" under a systemd'),
        ({"INVOCATION_ID": SERVICE, "VELKARO_ENV": "production"}, 0, ["VELKARO_ENV"], "under a systemd service"),
        ({"INVOCATION_ID": SERVICE, "VELKARO_ENV": "prod", "VELKARO_BACKUP_ALLOW_LOCAL": "1"}, 0,
         ["VELKARO_BACKUP_ALLOW_LOCAL"], "under a systemd service: the NFS check is off"),
        ({"INVOCATION_ID": SERVICE, "VELKARO_ENV": "prod"}, 1, [], "error: backup mount .* is not mounted as NFS"),
        # Not systemd's: no warning beyond what the value itself calls for.
        ({"INVOCATION_ID": "1", "VELKARO_ENV": "dev"}, 0, [], "production: +no"),
        ({"INVOCATION_ID": SERVICE[:-1] + "g", "VELKARO_ENV": "production"}, 0, ["VELKARO_ENV"], 'not exactly "prod"'),
    ]

    def test_warnings_and_exit_status(self):
        for env, rc, variables, words in self.CASES:
            with self.subTest(env=env):
                result = self.config(**env)
                text = result.stdout.decode()
                self.assertEqual((result.rc, result.stderr), (rc, b""), result)
                warnings = [line for line in text.splitlines() if line.startswith("warning:")]
                self.assertEqual([w.split()[1] for w in warnings], variables, text)
                self.assertRegex(text, words)
                self.assertEqual(json.loads(self.config("--json", **env).stdout)["warnings"], warnings)


if __name__ == "__main__":
    unittest.main()
