"""Shared helpers for the end-to-end tests: run the built binary, make fake tools, temp dirs."""

import grp
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("VELKARO_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "velkaro-backup")
BINARY = os.path.abspath(BINARY)

NOBODY = "nobody"


class Result:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def __repr__(self):
        return f"rc={self.rc} stdout={self.stdout!r} stderr={self.stderr!r}"


def run(env, cwd=None, user=None, extra_args=(), binary=None, prefix=(), pass_fds=(), preexec_fn=None):
    """Runs the binary with exactly `env` (nothing inherited). `user` runs it unprivileged: a user
    name, or a (uid, gid) pair that need not have a passwd entry."""
    argv = list(prefix)
    if user is not None:
        uid, gid = user if isinstance(user, tuple) else pwd.getpwnam(user)[2:4]
        argv += ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"]
    argv += [binary or BINARY, *extra_args]
    proc = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, timeout=300, pass_fds=pass_fds,
                          preexec_fn=preexec_fn)
    return Result(proc)


def write_tool(directory, name, body):
    """Writes an executable shell script `name` into `directory`."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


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


def unnamed_ids(start=47000):
    """A (uid, gid) pair that no passwd or group entry names, as in a container run with a
    numeric runAsUser that the image does not know."""
    for n in range(start, start + 1000):
        try:
            pwd.getpwuid(n)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(n)
            continue
        except KeyError:
            return n, n
    raise RuntimeError("no free uid")


def is_root():
    return os.geteuid() == 0
