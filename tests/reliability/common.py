"""Shared pieces of the reliability harnesses: a scratch workspace with fake or wrapped tools,
backup directories seeded with known pairs, runs of the binary, the checks of what a run leaves
behind, and reading strace's record of a run.

The invariants every harness checks after every scenario:
  1. a file under an archive's final name is complete (and listable), and no failed run replaces
     or deletes one; a manifest under its final name is complete and matches its archive;
  2. a failure exits 1 with exactly one failure line of an allowed text and nothing on stdout, and
     leaves no ".partial" or ".tmp" file of its own (a killed run may);
  3. retention deletes only pairs that are expired and have two newer valid pairs beside them;
  4. the database password reaches no argument list, no output and no file;
  5. the children inherit descriptors 0, 1 and 2 only.
"""

import datetime
import errno
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

try:
    from support import fakes, program
except ModuleNotFoundError as e:
    if e.name != "support":
        raise
    sys.exit("tests/support not found: run the harnesses with PYTHONPATH=tests from the source tree")

MANIFEST_TEXT = re.compile(
    r'\{\n  "created_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)",\n'
    r'  "archive": "(' + program.NAME_RE + r')",\n'
    r'  "bytes": ([1-9]\d*),\n'
    r'  "sha256": "([0-9a-f]{64})"\n\}\n')
STRACE = shutil.which("strace") or "/usr/bin/strace"


def errtext(name):
    """The lower-case Linux description of an errno given by name ("EIO")."""
    return os.strerror(getattr(errno, name)).lower()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def scratch_root():
    """Prefer a memory file system: the harnesses care about order and outcome, not about disks."""
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    root = tempfile.mkdtemp(prefix="velkaro-rel-", dir=base)
    os.chmod(root, 0o755)
    return root


def utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


def stamp(when):
    return when.strftime("%Y%m%dT%H%M%SZ")


def rfc3339(when):
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def manifest_text(created, name, data):
    return ('{\n  "created_at": "%s",\n  "archive": "%s",\n  "bytes": %d,\n  "sha256": "%s"\n}\n'
            % (rfc3339(created), name, len(data), sha256(data))).encode()


def payload_bytes(size, seed):
    """Deterministic archive content that starts with the custom-format magic."""
    rng = random.Random(seed)
    head = b"PGDMP fake custom archive\n"
    return head + rng.randbytes(size - len(head))


class Workspace:
    """A scratch directory with a bin/ of tools, a prepared archive and a backup directory."""

    def __init__(self, binary, payload_size=100_000, seed=1, root=None):
        self.binary = os.path.abspath(binary)
        self.root = root or scratch_root()
        self.bin = os.path.join(self.root, "bin")
        self.backups = os.path.join(self.root, "backups")
        os.makedirs(self.bin, exist_ok=True)
        self.payload = payload_bytes(payload_size, seed)
        self.payload_path = os.path.join(self.root, "payload")
        with open(self.payload_path, "wb") as f:
            f.write(self.payload)
        self.tools()

    def tools(self, dump_hook="", restore=fakes.LISTING_RESTORE):
        """pg_dump copies the prepared archive (after `dump_hook`); pg_restore is `restore`."""
        self.write_tool("pg_dump", fakes.fake_dump(dump_hook, payload=self.payload_path))
        self.write_tool("pg_restore", restore)

    def write_tool(self, name, body):
        return fakes.write_tool(self.bin, name, body)

    def env(self, **overrides):
        env = {"PATH": self.bin, "DATABASE_URL": "postgres://backup@db1/control",
               "VELKARO_BACKUP_ALLOW_LOCAL": "1", "VELKARO_BACKUP_DIR": self.backups}
        env.update(overrides)
        return {k: v for k, v in env.items() if v is not None}

    def start(self, env, **options):
        """Starts the binary the way every harness run does: isolated (see program.start), so
        that the children of a killed run can be waited for."""
        return program.start(env, binary=self.binary, isolated=True, **options)

    def run(self, env, **options):
        """Runs the binary to its end, isolated."""
        return program.run(env, binary=self.binary, isolated=True, **options)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Pair:
    """An archive and manifest put into the backup directory before a run."""

    def __init__(self, name, created, valid=True, protected=False):
        self.name, self.created = name, created
        self.valid = valid          # counts as a retention candidate (created_at not in the future)
        self.protected = protected  # no run may delete or change it, whatever its age


class Seeded:
    """What a harness put into a backup directory, so that deletions can be judged afterwards."""

    def __init__(self, directory, retention_days=14):
        self.dir = directory
        self.retention_days = retention_days
        self.pairs = {}           # archive name -> Pair
        self.untouchable = set()  # names (files or directories) no run may delete or change
        self.counter = 0

    def _name(self, created):
        self.counter += 1
        return f"cp-{stamp(created)}-{self.counter:016x}.dump"

    def _write(self, name, data, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def pair(self, created, valid=True, protected=False, size=300):
        """A complete pair: the archive and its manifest in the format runs write."""
        name = self._name(created)
        data = payload_bytes(size, name)
        self._write(name, data)
        self._write(name + ".json", manifest_text(created, name, data))
        self.pairs[name] = Pair(name, created, valid, protected)
        if protected:
            self.untouchable.update({name, name + ".json"})
        return name

    def decoys(self, now, young=True):
        """Files retention must leave alone: a young pair (unless `young` is false: it would be one
        of the two newest and keep the rule about them from mattering), a future one, an archive
        without a manifest, a manifest that names another archive, transient files of a killed
        run, a directory with a manifest's name, and a file that is no backup at all."""
        old = datetime.datetime(2019, 5, 1, tzinfo=datetime.timezone.utc)
        if young:
            self.pair(now - datetime.timedelta(hours=1), protected=True)
        self.pair(datetime.datetime(2099, 1, 1, tzinfo=datetime.timezone.utc), valid=False, protected=True)
        orphan = self._name(old)
        self._write(orphan, payload_bytes(200, orphan))
        named, other = self._name(old), self._name(old)
        self._write(named, payload_bytes(200, named))
        self._write(other, payload_bytes(200, other))
        self._write(named + ".json", manifest_text(old, other, payload_bytes(200, other)))
        partial, tmp = self._name(old) + ".partial", self._name(old) + ".json.tmp"
        self._write(partial, b"PGDMP half")
        self._write(tmp, b'{\n  "created_at": ')
        folder = self._name(old) + ".json"
        os.mkdir(os.path.join(self.dir, folder))
        self._write("notes.txt", b"not a backup\n")
        self.untouchable.update({orphan, named, other, named + ".json", partial, tmp, folder, "notes.txt"})

    def deletable(self, name, published, deadline):
        """Whether retention may delete archive `name`: seeded as a valid pair, created no later than
        `deadline`, and with at least two newer valid pairs (seeded or `published` by runs)."""
        pair = self.pairs.get(name)
        if pair is None or not pair.valid or pair.protected or pair.created > deadline:
            return False
        newer = [p for p in self.pairs.values() if p.valid and p.created > pair.created]
        newer += [c for c in published.values() if c > pair.created]
        return len(newer) >= 2


def seed_pruning(seeded, now):
    """Three expired pairs among the decoys but no young pair: with the run's new pair, the newest
    expired one is among the two newest and stays; retention deletes the other two."""
    seeded.decoys(now, young=False)
    for day in (1, 2, 3):
        seeded.pair(datetime.datetime(2020, 1, day, tzinfo=datetime.timezone.utc))


def adopt(seeded, published):
    """Counts pairs that runs published as valid pairs from now on (for later runs' judgement)."""
    for name, created in published.items():
        seeded.pairs.setdefault(name, Pair(name, created))


def expired_left(seeded, deadline):
    """Seeded pairs still complete that a successful run should have deleted: expired, with two
    newer valid pairs beside them."""
    left = []
    for name, pair in seeded.pairs.items():
        path = os.path.join(seeded.dir, name)
        if os.path.isfile(path) and os.path.isfile(path + ".json") and seeded.deletable(name, {}, deadline):
            left.append(name)
    return sorted(left)


def snapshot(directory):
    """name -> ("dir",) or ("file", sha256, size, mode) for every entry of `directory`."""
    state = {}
    if not os.path.isdir(directory):
        return state
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        if os.path.isdir(path) and not os.path.islink(path):
            state[name] = ("dir",)
        else:
            with open(path, "rb") as f:
                state[name] = ("file", sha256(f.read()), st.st_size, st.st_mode & 0o777)
    return state


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fake_archive_ok(payloads):
    shas = {sha256(p) for p in payloads}

    def ok(path):
        data = read(path)
        return None if sha256(data) in shas else f"{path}: {len(data)} bytes that no pg_dump wrote whole"
    return ok


def listed_by_pg_restore(path):
    proc = subprocess.run(["pg_restore", "--list", path], capture_output=True, text=True)
    return None if proc.returncode == 0 else f"pg_restore --list {path}: {proc.stderr.strip()}"


def check_directory(seeded, before, *, archive_ok, window, killed=False, orphans_ok=False,
                    partial_prefix_of=(), leftovers_ok=()):
    """Judges the backup directory after one run (or one round of runs) against `before`.
    Returns (problems, published) where published maps each new manifest's archive to its
    created_at. `window` is (start, end) of the run(s); `leftovers_ok` names transient files a run
    may leave because the fault hit its own clean-up."""
    problems = []
    after = snapshot(seeded.dir)
    published = {}

    for name, entry in after.items():
        path = os.path.join(seeded.dir, name)
        if name in before:
            if entry[:3] != before[name][:3]:
                problems.append(f"{name} changed")
            continue
        if entry == ("dir",):
            problems.append(f"{name}: a new directory")
        elif program.NAME.fullmatch(name):
            why = archive_ok(path)
            if why:
                problems.append(why)
            if entry[3] & 0o077:
                problems.append(f"{name}: mode {entry[3]:o} grants group or others")
        elif name.endswith(".dump.json") and program.NAME.fullmatch(name[:-5]):
            text = read(path).decode(errors="replace")
            m = MANIFEST_TEXT.fullmatch(text)
            if not m:
                problems.append(f"{name}: incomplete or malformed manifest {text!r}")
                continue
            created, archive, size, digest = utc(m.group(1)), m.group(2), int(m.group(3)), m.group(4)
            published[archive] = created
            if archive != name[:-5]:
                problems.append(f"{name}: names {archive}")
            if entry[3] != 0o600:
                problems.append(f"{name}: mode {entry[3]:o}, not 600")
            start, end = window
            if not (start.replace(microsecond=0) - datetime.timedelta(seconds=1) <= created <= end):
                problems.append(f"{name}: created_at {m.group(1)} outside the run {start}..{end}")
            apath = os.path.join(seeded.dir, archive)
            if not os.path.isfile(apath):
                problems.append(f"{name}: its archive is missing")
            else:
                data = read(apath)
                if len(data) != size or sha256(data) != digest:
                    problems.append(f"{name}: bytes/sha256 do not match its archive")
        elif name.endswith(".partial") or name.endswith(".tmp"):
            if killed:
                if name.endswith(".partial") and partial_prefix_of:
                    data = read(path)
                    if not any(p.startswith(data) for p in partial_prefix_of):
                        problems.append(f"{name}: not a prefix of what pg_dump wrote")
            elif name not in leftovers_ok:
                problems.append(f"{name}: transient file left behind")
        else:
            problems.append(f"{name}: unexpected new file")

    deadline = window[1] - datetime.timedelta(days=seeded.retention_days)
    for name in before:
        if name in after:
            continue
        if name in seeded.untouchable:
            problems.append(f"{name}: deleted, but retention must never touch it")
            continue
        archive = name[:-5] if name.endswith(".json") else name
        if archive not in seeded.pairs:
            problems.append(f"{name}: deleted, but it was no seeded pair")
        elif not seeded.deletable(archive, published, deadline):
            problems.append(f"{name}: deleted, but it is not provably expired or is one of the two newest")
        elif name.endswith(".json") and archive in after:
            problems.append(f"{name}: manifest deleted while its archive stays")
    for name in after:
        if name.endswith(".dump.json") and name in before and name[:-5] in before and name[:-5] not in after:
            if not orphans_ok:
                problems.append(f"{name}: left without its archive")
    return problems, published


# The outcomes a run may have.
OK = "ok"                  # exit 0, one success line
OK_QUIET = "ok-quiet"      # exit 0, the success line may be lost (its write failed)
FAIL_QUIET = "fail-quiet"  # exit 1, the failure line lost (its write failed)
RANDOM_FAILED = "random"   # exit 2, a message on stderr, no failure line


def fail(pattern):
    """A failure whose text matches the regular expression `pattern` whole."""
    return ("fail", pattern)


def check_outcome(result, allowed, seeded_dir=None):
    """None when `result` is one of the `allowed` outcomes, else a description."""
    for want in allowed:
        if want in (OK, OK_QUIET) and result.rc == 0 and result.stderr == b"":
            m = program.SUCCESS.fullmatch(result.stdout.decode(errors="replace"))
            if m:
                if seeded_dir is not None:
                    path = os.path.join(seeded_dir, m.group(1))
                    if not (os.path.isfile(path) and os.path.getsize(path) == int(m.group(2))
                            and os.path.isfile(path + ".json")):
                        return f"success line names {m.group(1)}, which is not in place: {result}"
                return None
            if want == OK_QUIET and result.stdout == b"":
                return None
        elif want == FAIL_QUIET and result.rc == 1 and result.stdout == b"" and result.stderr == b"":
            return None
        elif want == RANDOM_FAILED and result.rc == 2:
            if result.stdout == b"" and result.stderr and program.FAILURE_PREFIX.encode() not in result.stderr:
                return None
        elif isinstance(want, tuple) and want[0] == "fail" and result.rc == 1 and result.stdout == b"":
            err = result.stderr.decode(errors="replace")
            prefix = program.FAILURE_PREFIX
            if err.startswith(prefix) and err.endswith("\n") and err.count(prefix) == 1:
                if re.fullmatch(want[1], err[len(prefix):-1], re.S):
                    return None
    return f"outcome {result} is none of {allowed}"


# --- strace's record of a run --------------------------------------------------------------

TRACED = ("openat,read,write,fsync,fdatasync,close,rename,renameat,renameat2,unlink,unlinkat,rmdir,"
          "mkdir,mkdirat,chmod,fchmodat,getdents64,getrandom,newfstatat,statx,faccessat2,pipe2,"
          "clone,clone3,wait4,poll")
LINE = re.compile(r"^(\w+)\((.*)\)\s+=\s+(.*)$")
# A path argument, with the directory descriptor it is relative to when one stands before it.
PATH_ARG = re.compile(r'(?:(?:\d+|AT_FDCWD)<([^>]*)>, )?"((?:[^"\\]|\\.)*)"')
FD_PATH = re.compile(r"^(\d+|AT_FDCWD)<(.*?)>")


class Call:
    """One system call of the traced process: its name, its number among calls of that name, its
    path arguments as written (`raw`) and resolved against their directory descriptors
    (`strings`), the descriptor and its path when the first argument is one, and its result."""

    def __init__(self, index, name, nth, args, ret):
        self.index, self.name, self.nth, self.args, self.ret = index, name, nth, args, ret
        self.raw, self.strings = [], []
        if name not in ("read", "write", "getrandom"):
            for base, text in PATH_ARG.findall(args):
                self.raw.append(text)
                if text.startswith("/") or not base:
                    self.strings.append(text)
                elif text in ("", "."):
                    self.strings.append(base)
                else:
                    self.strings.append(base.rstrip("/") + "/" + text)
        m = FD_PATH.match(args)
        self.fd = m.group(1) if m else None
        self.fd_path = m.group(2) if m else None
        self.failed = ret.startswith("-1")

    def __repr__(self):
        return f"#{self.index} {self.name}[{self.nth}]({self.args[:120]}) = {self.ret[:60]}"


def trace(binary, env, timeout=120):
    """Runs the binary once under strace (main process only) and returns (result, calls)."""
    fd, log = tempfile.mkstemp(prefix="velkaro-trace-")
    os.close(fd)
    try:
        tracer = [STRACE, "-qq", "-y", "-o", log, "-e", "trace=" + TRACED, "--"]
        result = program.run(env, binary=binary, prefix=tracer, isolated=True, timeout=timeout)
        calls, counts = [], {}
        with open(log, errors="replace") as f:
            for line in f:
                m = LINE.match(line.rstrip("\n"))
                if not m:
                    continue
                name = m.group(1)
                counts[name] = counts.get(name, 0) + 1
                calls.append(Call(len(calls), name, counts[name], m.group(2), m.group(3)))
        return result, calls
    finally:
        os.remove(log)


def own_calls(calls, root):
    """The calls from the first one that touches `root` on: those before it belong to the dynamic
    loader and the C library's start-up, not to the program."""
    for i, c in enumerate(calls):
        if root in c.args:
            return calls[i:]
    return []


def strace_injection(call, action):
    """The prefix that runs the binary with `action` ("error=EIO", "signal=KILL") injected into
    exactly the given call of the main process."""
    return [STRACE, "-qq", "-o", "/dev/null", "-e", "trace=" + call.name,
            "-e", f"inject={call.name}:{action}:when={call.nth}", "--"]


def session_members(session):
    pids = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat", "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
                if int(fields[3]) == session and fields[0] != b"Z":
                    pids.append(int(pid))
            except (OSError, IndexError, ValueError):
                pass
    return pids


def wait_for_strays(session, timeout=20):
    """Waits until no process of the run's session is left (children of a killed run go on
    running, and may still write to the backup directory)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not session_members(session):
            return True
        time.sleep(0.01)
    return False


class Report:
    """Collects problems and figures; prints a short summary and gives the exit status."""

    def __init__(self, title):
        self.title = title
        self.problems = []
        self.lines = []
        self.started = time.monotonic()

    def problem(self, scenario, text):
        self.problems.append(f"{scenario}: {text}")

    def note(self, line):
        self.lines.append(line)

    def finish(self):
        took = time.monotonic() - self.started
        print(f"{self.title}: {took:.1f} s")
        for line in self.lines:
            print("  " + line)
        for p in self.problems[:40]:
            print("  PROBLEM " + p)
        if len(self.problems) > 40:
            print(f"  ... and {len(self.problems) - 40} more problems")
        print(f"  {'FAILED' if self.problems else 'passed'}: {len(self.problems)} problems")
        return 1 if self.problems else 0


def binary_arg():
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} path/to/velkaro-backup")
    path = os.path.abspath(sys.argv[1])
    if not os.access(path, os.X_OK):
        sys.exit(f"{path}: not an executable")
    return path
