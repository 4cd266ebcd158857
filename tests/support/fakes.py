"""Fake pg_dump and pg_restore scripts, for the failure paths that the real tools cannot be made
to take, and a test base that puts them first on PATH."""

import os

from support.program import FAILURE_PREFIX
from support.tempdir import TempDirTest

FAKE_ARCHIVE = b"PGDMP fake archive\n"  # what fake_dump() writes unless given a payload

# pg_restore's words for a file that is no archive.
REFUSED_OUTPUT = "pg_restore: error: input file does not appear to be a valid archive"
LISTING_OUTPUT = "; fake archive listing"
# A pg_restore --list that accepts a file whose first line carries the archive magic.
LISTING_RESTORE = f"""\
IFS= read -r magic < "$2"
case "$magic" in PGDMP*) echo "{LISTING_OUTPUT}"; exit 0;; esac
echo "{REFUSED_OUTPUT}" >&2
exit 1
"""
REFUSING_RESTORE = f"""\
echo "{REFUSED_OUTPUT}" >&2
exit 1
"""


def write_tool(directory, name, body):
    """Writes an executable shell script `name` into `directory`."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def fake_dump(hook="", payload=None):
    """A pg_dump that writes an archive to its --file= argument: FAKE_ARCHIVE, or a copy of the
    file `payload`. The shell code `hook` runs first and finds that path in $out."""
    write = f"exec /bin/cat {payload}" if payload else "printf 'PGDMP fake archive\\n'"
    return f"""\
for a; do case "$a" in --file=*) out="${{a#--file=}}";; esac; done
{hook}
{write} > "$out"
"""


def fake_restore(hook=""):
    """A pg_restore that accepts anything once the shell code `hook` has run."""
    return f"{hook}\nexit 0\n"


class FakeToolsTest(TempDirTest):
    """Each test gets fake tools in bin/ of its temp dir and a backup mount at mnt/ there."""

    def setUp(self):
        super().setUp()
        self.bin = self.path("bin")
        os.mkdir(self.bin)
        self.tools(dump_hook="", restore_hook="")

    def tools(self, dump_hook=None, restore_hook=None, dump=None, restore=None):
        if dump is not None or dump_hook is not None:
            write_tool(self.bin, "pg_dump", dump if dump is not None else fake_dump(dump_hook))
        if restore is not None or restore_hook is not None:
            write_tool(self.bin, "pg_restore", restore if restore is not None else fake_restore(restore_hook))

    def env(self, **overrides):
        env = {"PATH": f"{self.bin}:/usr/bin:/bin", "DATABASE_URL": "postgres://backup@db1/control",
               "VELKARO_BACKUP_MOUNT": self.path("mnt")}
        env.update(overrides)
        return {k: v for k, v in env.items() if v is not None}

    def backups(self):
        return self.path("mnt", "velkaro-backups", "control-plane")

    def assert_failed(self, result, text):
        self.assertEqual((result.rc, result.stdout, result.stderr.decode()), (1, b"", FAILURE_PREFIX + text + "\n"))

    def assert_no_partial(self, directory=None):
        directory = directory or self.backups()
        self.assertEqual([n for n in os.listdir(directory) if n.endswith(".partial")], [])
