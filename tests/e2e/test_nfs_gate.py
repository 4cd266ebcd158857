"""The production NFS gate end to end, with no NFS server: the binary runs in a private mount
namespace where a crafted table stands in for its /proc/self/mountinfo, so the table it judges is ours.
Fake pg_dump/pg_restore scripts in a temp PATH let a run that passes the gate go all the way."""

import os
import re
import shutil
import subprocess

from support import program
from support.fakes import FAKE_ARCHIVE, FakeToolsTest

UNSHARE = shutil.which("unshare") or "/usr/bin/unshare"
MOUNT = shutil.which("mount") or "/bin/mount"

# $1: file to serve as /proc/self/mountinfo ("" for none), $2: the binary. A table is bound over
# this process's own mountinfo (exec keeps the pid), leaving the rest of /proc as it is; "no
# table" needs the whole /proc covered by an empty tmpfs. Only the namespace sees either.
IN_NAMESPACE = (f'if [ -n "$1" ]; then {MOUNT} --bind "$1" /proc/$$/mountinfo; '
                f'else {MOUNT} -t tmpfs velkaro-proc /proc; fi && exec "$2"')

# With /proc covered, a sanitizer runtime cannot find its own executable and says so.
SANITIZER_NOTE = re.compile(rb"^==\d+==.*\n", re.MULTILINE)

_namespace_refusal = None


def namespace_refusal():
    """Why a private mount namespace with its own /proc cannot be had here, or "" when it can."""
    global _namespace_refusal
    if _namespace_refusal is None:
        if not program.is_root():
            _namespace_refusal = "needs root: mounts a tmpfs over /proc in a private mount namespace"
        else:
            probe = subprocess.run([UNSHARE, "-m", "--propagation", "private", "sh", "-c",
                                    f"{MOUNT} -t tmpfs velkaro-probe /proc"], capture_output=True)
            _namespace_refusal = "" if probe.returncode == 0 else (
                f"unshare -m with a tmpfs over /proc is not permitted here: {probe.stderr.decode().strip()}")
    return _namespace_refusal


class NfsGate(FakeToolsTest):
    def setUp(self):
        refusal = namespace_refusal()
        if refusal:
            self.skipTest(refusal)
        super().setUp()
        self.mnt = self.path("mnt")

    def table(self, *lines):
        """A mount table: this process's root on ext4, then `lines` as (mount point, type)."""
        text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
        for n, (point, fstype) in enumerate(lines):
            text += f"{40 + n} 22 0:{50 + n} / {point} rw,relatime shared:{9 + n} - {fstype} srv:/export rw\n"
        path = self.path("mountinfo")
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_with(self, table, **overrides):
        env = self.env(**{"VELKARO_ENV": "prod", **overrides})
        prefix = [UNSHARE, "-m", "--propagation", "private", "sh", "-c", IN_NAMESPACE, "sh", table or ""]
        result = program.run(env, prefix=prefix)
        if table is None:
            result.stderr = SANITIZER_NOTE.sub(b"", result.stderr)
        return result

    def assert_backed_up(self, result):
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        match = program.SUCCESS.fullmatch(result.stdout.decode())
        self.assertIsNotNone(match, result)
        self.assertEqual(int(match.group(2)), len(FAKE_ARCHIVE))
        with open(os.path.join(self.backups(), match.group(1)), "rb") as f:
            self.assertEqual(f.read(), FAKE_ARCHIVE)

    def assert_refused(self, result, text):
        self.assert_failed(result, text)
        # The gate runs before anything is made on disk: the temp dir holds only what the test made.
        self.assertEqual(set(os.listdir(self.tmp)) - {"bin", "mountinfo"}, set())

    def test_nfs_mount_point_passes_the_gate(self):
        cases = [
            ("nfs4 at the mount", [(self.mnt, "nfs4")], {}),
            ("nfs at the mount", [(self.mnt, "nfs")], {}),
            ("stacked: nfs4 under a later tmpfs", [(self.mnt, "nfs4"), (self.mnt, "tmpfs")], {}),
            ("mount setting cleaned before the check", [(self.mnt, "nfs4")],
             {"VELKARO_BACKUP_MOUNT": self.tmp + "//mnt/./"}),
        ]
        for what, lines, overrides in cases:
            with self.subTest(what):
                shutil.rmtree(self.mnt, ignore_errors=True)
                self.assert_backed_up(self.run_with(self.table(*lines), **overrides))

    def test_mount_that_is_not_an_nfs_mount_point_is_refused(self):
        message = f"backup mount {self.mnt} is not mounted as NFS"
        cases = [
            ("ext4 at the mount", [(self.mnt, "ext4")], {}),
            ("nfs4 only at the parent", [(self.tmp, "nfs4")], {}),
            ("type that only begins with nfs", [(self.mnt, "nfsd")], {}),
            ("nfs4 below the mount", [(self.backups(), "nfs4")], {}),
            ("gate comes before the backup-directory rule", [(self.mnt, "ext4")],
             {"VELKARO_BACKUP_DIR": self.path("elsewhere")}),
            ("message names the cleaned mount path", [], {"VELKARO_BACKUP_MOUNT": self.tmp + "//mnt/"}),
        ]
        for what, lines, overrides in cases:
            with self.subTest(what):
                self.assert_refused(self.run_with(self.table(*lines), **overrides), message)

    def test_unreadable_mount_table_ends_the_run(self):
        result = self.run_with(None)
        self.assert_refused(result, "open /proc/self/mountinfo: no such file or directory")

    def test_no_check_outside_production_or_with_local_backups_allowed(self):
        cases = [
            ("VELKARO_ENV=PROD", {"VELKARO_ENV": "PROD"}),
            ("VELKARO_ENV unset", {"VELKARO_ENV": None}),
            ("VELKARO_ENV='prod '", {"VELKARO_ENV": "prod "}),
            ("local backups allowed in prod", {"VELKARO_BACKUP_ALLOW_LOCAL": "1"}),
        ]
        # The gate would refuse this table. (A missing table would prove the same, but with /proc
        # covered a sanitized build cannot finish a run, so the refusing table stands for both.)
        tables = {"ext4 at the mount": self.table((self.mnt, "ext4"))}
        for what, overrides in cases:
            for table_name, table in tables.items():
                with self.subTest(what, table=table_name):
                    shutil.rmtree(self.mnt, ignore_errors=True)
                    self.assert_backed_up(self.run_with(table, **overrides))
