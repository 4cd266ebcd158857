"""Runs of the project's programs, and the shape of what velkaro-backup prints.

Which program runs is a parameter: `run(env)` runs velkaro-backup (BINARY); another program of
the project is run with `run(env, binary=built("VELKARO_X_BINARY", "name"))`.
"""

import datetime
import grp
import os
import pwd
import re
import subprocess

from support import BUILD_DIR


def built(variable, name):
    """The program `name`: the path that environment variable `variable` names (CTest sets it to
    the target's file), else the one in the build directory."""
    return os.path.abspath(os.environ.get(variable) or os.path.join(BUILD_DIR, name))


BINARY = built("VELKARO_BINARY", "velkaro-backup")

# What a run prints: one success line on stdout, or one failure line on stderr.
NAME_RE = r"cp-\d{8}T\d{6}Z-[0-9a-f]{16}\.dump"  # no groups: other patterns embed it
NAME = re.compile(r"cp-(\d{8}T\d{6}Z)-[0-9a-f]{16}\.dump")  # group 1: the time stamp
SUCCESS = re.compile(r"control-plane backup created: (" + NAME_RE + r") \((\d+) bytes\)\n")
FAILURE_PREFIX = "control-plane backup failed: "

NOBODY = "nobody"


class Result:
    """A finished run: exit status (negative: the signal that ended it), both outputs as bytes,
    when it started and ended, and the session it was started in (isolated runs only)."""

    def __init__(self, rc, stdout, stderr, started, ended, session=None, timed_out=False):
        self.rc, self.stdout, self.stderr = rc, stdout, stderr
        self.started, self.ended = started, ended
        self.session = session
        self.timed_out = timed_out

    def __repr__(self):
        late = " (killed: timed out)" if self.timed_out else ""
        return f"rc={self.rc}{late} stdout={self.stdout[:1000]!r} stderr={self.stderr[:2000]!r}"


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def start(env, *, binary=None, args=(), prefix=(), user=None, cwd=None, pass_fds=(), preexec_fn=None,
          isolated=False):
    """Starts `binary` (velkaro-backup unless given) with exactly `env`, nothing inherited, both
    outputs captured. `prefix` is a command that runs it (strace, valgrind, unshare...). `user`
    runs it unprivileged: a user name, or a (uid, gid) pair that need not have a passwd entry.
    `isolated` starts it from "/", with stdin on /dev/null, in a session of its own, so that
    the children of a killed run can be found."""
    argv = list(prefix)
    if user is not None:
        uid, gid = user if isinstance(user, tuple) else pwd.getpwnam(user)[2:4]
        argv += ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"]
    argv += [binary or BINARY, *args]
    if isolated:
        cwd = cwd or "/"
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL if isolated else None,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=pass_fds,
                            preexec_fn=preexec_fn, start_new_session=isolated)
    proc.session = proc.pid if isolated else None
    return proc


def finish(proc, started, timeout=300):
    """Waits for a run made by start() that began at `started`; one that outlives `timeout`
    seconds is killed."""
    timed_out = False
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        proc.kill()
        out, err = proc.communicate(timeout=60)
    return Result(proc.returncode, out, err, started, now_utc(), session=proc.session, timed_out=timed_out)


def run(env, *, timeout=300, **options):
    """Runs a program to its end (see start for the options)."""
    started = now_utc()
    return finish(start(env, **options), started, timeout)


def backup(url, directory):
    """Runs velkaro-backup for real: the database at `url` into `directory`, which it creates.
    Returns the archive's name."""
    result = run({"PATH": "/usr/bin:/bin", "DATABASE_URL": url, "VELKARO_BACKUP_ALLOW_LOCAL": "1",
                  "VELKARO_BACKUP_DIR": directory})
    if result.rc != 0:
        raise RuntimeError(f"velkaro-backup failed: {result}")
    return SUCCESS.fullmatch(result.stdout.decode()).group(1)


def unnamed_ids(start_at=47000):
    """A (uid, gid) pair that no passwd or group entry names, as in a container run with a
    numeric runAsUser that the image does not know."""
    for n in range(start_at, start_at + 1000):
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
