"""A test base that gives each test a fresh temp dir."""

import os
import shutil
import stat
import tempfile
import unittest


class TempDirTest(unittest.TestCase):
    """Gives each test a fresh temp dir, world-traversable so an unprivileged user can reach it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velkaro-e2e-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)
