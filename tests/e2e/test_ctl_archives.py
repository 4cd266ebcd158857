"""velkaro-backupctl on real archives: velkaro-backup makes them from a throwaway PostgreSQL 15,
then they are damaged on purpose (a flipped byte, a cut tail, a missing or bad manifest, a size
that differs, a leftover, an old newest archive) and list, verify, check and metrics must each
say so. Also: nothing is written (a read-only bind mount in a private mount namespace), and a
directory that cannot be read (as an unprivileged user)."""

import datetime
import json
import os
import shutil
import subprocess
import unittest

from support import pgserver, program
from support.fakes import write_tool
from support.pairs import CTL_BINARY, add_pair, reseal, rewrite_manifest, run_ctl, snapshot, stamp, write
from support.tempdir import TempDirTest

SERVER = None
ARCHIVES = None  # a directory of three real backups, newest first in ARCHIVES_NAMES
NAMES = []


def setUpModule():
    global SERVER, ARCHIVES
    SERVER = pgserver.Server().start()
    SERVER.create_sample("control", rows=20000)  # data blocks well past the table of contents
    ARCHIVES = os.path.join(SERVER.root, "made")
    env = {"PATH": "/usr/bin:/bin", "DATABASE_URL": SERVER.url("control"), "VELKARO_BACKUP_ALLOW_LOCAL": "1",
           "VELKARO_BACKUP_DIR": ARCHIVES}
    for _ in range(3):
        result = program.run(env)
        if result.rc != 0:
            raise RuntimeError(f"velkaro-backup failed: {result}")
        NAMES.append(program.SUCCESS.fullmatch(result.stdout.decode()).group(1))
    NAMES.sort(reverse=True)


def tearDownModule():
    SERVER.stop()


class RealArchivesTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.dir = self.path("backups")
        shutil.copytree(ARCHIVES, self.dir)
        self.newest, self.middle, self.oldest = NAMES

    def ctl(self, *args, env=None, **options):
        return run_ctl(["--dir", self.dir, *args], env=env, **options)

    def archive(self, name):
        return os.path.join(self.dir, name)

    def lines(self, result):
        return result.stdout.decode().splitlines()

    def states(self):
        result = self.ctl("list", "--json")
        self.assertEqual(result.rc, 0, result)
        return {a["archive"]: a["state"] for a in json.loads(result.stdout)["archives"]}

    def flip_byte(self, name, offset_from_end=100):
        with open(self.archive(name), "r+b") as f:
            f.seek(-offset_from_end, os.SEEK_END)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))

    def cut_tail(self, name, keep_fraction=0.6):
        size = os.path.getsize(self.archive(name))
        os.truncate(self.archive(name), int(size * keep_fraction))


class Healthy(RealArchivesTest):
    def test_every_subcommand_passes_on_fresh_backups(self):
        result = self.ctl("verify", "--deep", "--jobs", "2")
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        self.assertEqual([line.split()[:2] for line in self.lines(result)], [["OK", n] for n in NAMES])

        listed = json.loads(self.ctl("list", "--json").stdout)
        self.assertEqual([a["archive"] for a in listed["archives"]], NAMES)
        for a in listed["archives"]:
            with open(self.archive(a["archive"]) + ".json") as f:
                manifest = json.load(f)
            self.assertEqual((a["state"], a["expired"], a["sha256"], a["bytes"], a["created_at"]),
                             ("ok", False, manifest["sha256"], os.path.getsize(self.archive(a["archive"])),
                              manifest["created_at"]))
        self.assertEqual((listed["retention_days"], listed["leftovers"], listed["orphan_manifests"]), (14, [], []))

        check = self.ctl("check", "--verify-newest")
        self.assertEqual(check.rc, 0, check)
        self.assertRegex(check.stdout.decode(), r"^VELKARO-BACKUP OK - 3 ok archives, newest ")

        table = self.lines(self.ctl("list"))
        self.assertEqual(table[0].split(), ["ARCHIVE", "CREATED", "SIZE", "AGE", "STATE", "EXPIRED", "NOTE"])
        self.assertEqual([row.split()[0] for row in table[1:4]], NAMES)
        self.assertRegex(table[-1], r"^total: 3 archives, [\d.]+ KiB \(3 ok\), 0 expired at the next run")

    def test_verify_chooses_by_name_by_path_and_newest(self):
        by_path = self.ctl("verify", self.archive(self.oldest), self.middle)
        self.assertEqual([line.split()[:2] for line in self.lines(by_path)], [["OK", self.middle], ["OK", self.oldest]])
        relative = run_ctl(["--dir", "backups", "verify", "backups/" + self.oldest], cwd=self.tmp)
        self.assertEqual([line.split()[:2] for line in self.lines(relative)], [["OK", self.oldest]])
        newest = self.ctl("verify", "--newest", "2", "--jobs", "1")
        self.assertEqual([line.split()[1] for line in self.lines(newest)], NAMES[:2])
        as_json = json.loads(self.ctl("verify", "--json", self.newest).stdout)
        self.assertEqual(as_json["archives"], [{"archive": self.newest, "result": "OK",
                                                "bytes": os.path.getsize(self.archive(self.newest)),
                                                "problems": []}])
        self.assertTrue(as_json["passed"])

    def test_an_archive_not_in_the_directory_is_a_usage_error(self):
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        shutil.copy(self.archive(self.newest), elsewhere)
        for arg in ["cp-20000101T000000Z-0000000000000000.dump", os.path.join(elsewhere, self.newest),
                    self.newest + ".json"]:
            with self.subTest(arg=arg):
                result = self.ctl("verify", arg)
                self.assertEqual((result.rc, result.stdout), (2, b""), result)
                self.assertEqual(len(result.stderr.decode().splitlines()), 1, result)


    def test_progress_on_standard_error_only_when_it_is_a_terminal(self):
        # A slow pg_restore keeps the archives in work long enough for the progress to show.
        bindir = self.path("bin")
        os.mkdir(bindir)
        write_tool(bindir, "pg_restore", "sleep 0.4\nexec /usr/bin/pg_restore \"$@\"\n")
        env = {"PATH": f"{bindir}:/usr/bin:/bin"}
        # The archives are read in no time: what the progress then shows is what it waits for.
        for args, waiting in [([], "waiting for pg_restore --list"),
                              (["--deep"], "waiting for pg_restore to read every data block")]:
            with self.subTest(args=args):
                primary, secondary = os.openpty()
                with os.fdopen(primary, "rb", buffering=0) as terminal:
                    proc = subprocess.Popen([CTL_BINARY, "--dir", self.dir, "verify", "--jobs", "1", *args],
                                            env=env, stdout=subprocess.PIPE, stderr=secondary)
                    os.close(secondary)
                    out, _ = proc.communicate(timeout=120)
                    shown = b""
                    try:
                        while chunk := terminal.read(4096):
                            shown += chunk
                    except OSError:  # the terminal's other end is closed: all of it has been read
                        pass
                self.assertEqual(proc.returncode, 0, out)
                self.assertEqual([line.split()[0] for line in out.decode().splitlines()], ["OK"] * 3)
                self.assertRegex(shown.decode(), r"verify: \d/3 archives, [\d.]+ (B|KiB|MiB) of [\d.]+ KiB, "
                                                 rf"([\d.]+ \S+/s|{waiting})\x1b")
                self.assertRegex(shown.decode(), rf"verify: 0/3 archives, [\d.]+ KiB of [\d.]+ KiB, {waiting}\x1b")
                self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)  # wiped at the end
        piped = self.ctl("verify", "--jobs", "1", env=env)
        self.assertEqual((piped.rc, piped.stderr), (0, b""), piped)


class Damaged(RealArchivesTest):
    def test_each_damage_is_found_and_named(self):
        self.flip_byte(self.newest)                       # SHA-256 differs, size the same
        os.remove(self.archive(self.middle) + ".json")    # no manifest
        made = os.path.getsize(self.archive(self.oldest))
        with open(self.archive(self.oldest), "ab") as f:  # size differs from the manifest
            f.write(b"tail")
        self.assertEqual(self.states(), {self.newest: "ok", self.middle: "no-manifest", self.oldest: "size-mismatch"})
        size = {n: os.path.getsize(self.archive(n)) for n in NAMES}
        listed = json.loads(self.ctl("list", "--json").stdout)["archives"]
        self.assertEqual({a["archive"]: (a["bytes"], a["manifest_bytes"]) for a in listed},
                         {self.newest: (size[self.newest], size[self.newest]), self.middle: (size[self.middle], None),
                          self.oldest: (made + 4, made)})
        # The table reads no digest, and still says what the manifest says.
        table = self.lines(self.ctl("list"))
        self.assertTrue(table[3].startswith(self.oldest), table)
        self.assertTrue(table[3].endswith(f"size-mismatch  no       manifest says {made} bytes"), table)

        result = self.ctl("verify")
        self.assertEqual(result.rc, 1, result)
        lines = self.lines(result)
        self.assertEqual([line.split()[:2] for line in lines],
                         [["FAIL", self.newest + ":"], ["FAIL", self.middle + ":"], ["FAIL", self.oldest + ":"]])
        self.assertIn("SHA-256 differs from the manifest", lines[0])
        self.assertIn("no manifest", lines[1])
        self.assertEqual(lines[2], f"FAIL {self.oldest}: size {made + 4} bytes, manifest says {made}")

        check = self.ctl("check", "--verify-newest")
        self.assertEqual(check.rc, 2, check)
        self.assertRegex(check.stdout.decode(),
                         rf"^VELKARO-BACKUP CRITICAL - {self.newest} fails verification: SHA-256 differs.*"
                         rf"2 archives not ok: {self.middle} \(no-manifest\), {self.oldest} \(size-mismatch\)")

    def test_a_cut_tail_behind_an_intact_table_of_contents_is_caught_by_deep_only(self):
        self.cut_tail(self.newest)
        reseal(self.dir, self.newest)  # as if it had been published cut short
        shallow = self.ctl("verify", self.newest)
        self.assertEqual(shallow.rc, 0, shallow)
        self.assertTrue(shallow.stdout.startswith(b"OK "), shallow)
        deep = self.ctl("verify", "--deep", self.newest)
        self.assertEqual(deep.rc, 1, deep)
        self.assertRegex(deep.stdout.decode(), rf"^FAIL {self.newest}: pg_restore --file=/dev/null: exit status 1: ")

    def test_a_size_that_differs_fails_before_anything_is_read(self):
        # An 8 GiB hole where the manifest counts a few KiB: neither the hash nor pg_restore reads it.
        bindir = self.path("bin")
        os.mkdir(bindir)
        log = self.path("pg_restore.log")
        write_tool(bindir, "pg_restore", f'echo "$@" >> {log}\nexec /usr/bin/pg_restore "$@"\n')
        made = os.path.getsize(self.archive(self.newest))
        os.truncate(self.archive(self.newest), 8 << 30)
        result = self.ctl("verify", "--deep", self.newest, env={"PATH": f"{bindir}:/usr/bin:/bin"})
        self.assertEqual((result.rc, result.stdout.decode()),
                         (1, f"FAIL {self.newest}: size {8 << 30} bytes, manifest says {made}\n"), result)
        self.assertFalse(os.path.exists(log))
        listed = json.loads(self.ctl("list", "--json").stdout)["archives"][0]
        self.assertEqual((listed["state"], listed["bytes"], listed["manifest_bytes"]),
                         ("size-mismatch", 8 << 30, made))

    def test_a_bad_manifest_in_each_of_its_forms(self):
        cases = {
            "does not decode": "not json\n",
            "names another archive": None,  # filled below
            "has no usable created_at": None,
        }
        write(self.archive(self.newest) + ".json", cases["does not decode"])
        rewrite_manifest(self.dir, self.middle, archive=self.oldest)
        rewrite_manifest(self.dir, self.oldest, created_at="yesterday")
        self.assertEqual(set(self.states().values()), {"bad-manifest"})
        table = "\n".join(self.lines(self.ctl("list")))
        for note in cases:
            self.assertIn("manifest " + note, table)
        verify = self.lines(self.ctl("verify"))
        self.assertIn("manifest does not decode", verify[0])
        self.assertIn("manifest names " + self.oldest, verify[1])
        self.assertTrue(verify[2].startswith("OK "), verify)  # a created_at is no part of the check
        check = self.ctl("check")
        self.assertEqual(check.rc, 2, check)
        self.assertRegex(check.stdout.decode(), r"^VELKARO-BACKUP CRITICAL - no archive is ok; .* \| archives=0;2:;1: ")

    def test_leftovers_and_orphan_manifests_are_shown_and_counted(self):
        write(self.archive("cp-20990101T000000Z-0123456789abcdef.dump.partial"), b"PGDMP")
        write(self.archive(self.newest) + ".json.tmp", b"{")
        os.remove(self.archive(self.oldest))
        listed = json.loads(self.ctl("list", "--json").stdout)
        self.assertEqual(listed["leftovers"], sorted(["cp-20990101T000000Z-0123456789abcdef.dump.partial",
                                                      self.newest + ".json.tmp"]))
        self.assertEqual(listed["orphan_manifests"], [self.oldest + ".json"])
        metrics = self.ctl("metrics").stdout.decode()
        self.assertIn("\nvelkaro_backup_leftover_files 2\n", metrics)
        self.assertIn("\nvelkaro_backup_orphan_manifests 1\n", metrics)
        check = self.ctl("check")
        self.assertEqual(check.rc, 1, check)
        self.assertIn("1 manifest without an archive", check.stdout.decode())

    def test_an_old_newest_archive_warns_then_goes_critical(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        for hours, rc, word in [(30, 1, "WARNING"), (60, 2, "CRITICAL")]:
            for i, name in enumerate(NAMES):
                rewrite_manifest(self.dir, name, created_at=stamp(now - datetime.timedelta(hours=hours + i)))
            with self.subTest(hours=hours):
                check = self.ctl("check")
                self.assertEqual(check.rc, rc, check)
                self.assertRegex(check.stdout.decode(),
                                 rf"^VELKARO-BACKUP {word} - newest ok archive {self.newest} is \dd\d+h old "
                                 rf".*\| newest_age=(\d+)s;93600;180000 archives=3;2:;1: bytes=\d+B\n$")
                age = int(check.stdout.decode().split("newest_age=")[1].split("s;")[0])
                self.assertAlmostEqual(age, hours * 3600, delta=60)

    def test_an_archive_deleted_while_it_is_verified_is_gone_not_damaged(self):
        # pg_restore stands in for retention: it deletes the archive it was handed (as descriptor 3).
        bindir = self.path("bin")
        os.mkdir(bindir)
        write_tool(bindir, "pg_restore", 'rm -f "$(readlink /proc/$$/fd/3)"\nexit 1\n')
        env = {"PATH": f"{bindir}:/usr/bin:/bin"}
        result = self.ctl("verify", self.newest, self.oldest, env=env)
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(self.lines(result), [f"GONE {self.newest}: deleted while it was verified",
                                              f"GONE {self.oldest}: deleted while it was verified"])


class NothingIsWritten(RealArchivesTest):
    def test_read_only_subcommands_pass_on_a_read_only_bind_mount(self):
        if not program.is_root():
            self.skipTest("mounting needs root")
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: " + probe.stderr.decode().strip())
        write(self.archive("cp-20990101T000000Z-0123456789abcdef.dump.partial"), b"PGDMP")
        before = snapshot(self.dir)
        mnt = self.path("ro")
        os.mkdir(mnt)
        out = self.path("out")
        script = f"""
set -u
mount --bind {self.dir} {mnt} && mount -o remount,bind,ro {mnt} || exit 99
touch {mnt}/probe 2>/dev/null && exit 98
for args in "list" "list --json" "verify --deep --jobs 2" "check --verify-newest" "metrics --verify-newest" \
            "config"; do
  {CTL_BINARY} --dir {mnt} $args > {out}/"$args".out 2>&1
  echo "$args: $?"
done
"""
        os.mkdir(out)
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "VELKARO_BACKUP_MOUNT": self.tmp,
               "VELKARO_BACKUP_DIR": mnt, "DATABASE_URL": SERVER.url("control")}
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stdout.splitlines(), ["list: 0", "list --json: 0", "verify --deep --jobs 2: 0",
                                                      "check --verify-newest: 0", "metrics --verify-newest: 0",
                                                      "config: 0"], result)
        with open(os.path.join(out, "verify --deep --jobs 2.out")) as f:
            self.assertEqual([line.split()[0] for line in f], ["OK"] * 3)
        self.assertEqual(snapshot(self.dir), before)


class Unreadable(RealArchivesTest):
    def test_a_directory_that_cannot_be_read(self):
        os.chmod(self.dir, 0o700)
        for user in ([program.NOBODY] if program.is_root() else []) + [None]:
            for args, rc, out in [(["list"], 2, b""), (["verify"], 2, b""), (["metrics"], 2, b""),
                                  (["check"], 3, b"VELKARO-BACKUP UNKNOWN - open ")]:
                with self.subTest(user=user, args=args):
                    target = self.dir if user else self.path("missing")
                    result = run_ctl(["--dir", target, *args], user=user)
                    self.assertEqual(result.rc, rc, result)
                    self.assertTrue(result.stdout.startswith(out), result)
                    if rc == 2:
                        self.assertEqual(result.stdout, b"")
                        self.assertRegex(result.stderr.decode(),
                                         r"^velkaro-backupctl: open \S+: (permission denied|no such file or directory)\n$")


if __name__ == "__main__":
    unittest.main()
