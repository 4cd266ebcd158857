"""Runs of the built binary under hostile and unusual conditions: tools that misbehave, a backup
directory that others can write to, an environment set up by someone careless or malicious, a
short memory limit and a request to stop in the middle of a run."""

import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from support import program
from support.fakes import FakeToolsTest

STRACE = "/usr/bin/strace"
UNSHARE = "/usr/bin/unshare"
SANITIZED = os.environ.get("VELKARO_SANITIZED") == "1"
WARNING = "velkaro-backup: warning: waited 60 seconds for the kernel's random pool; still waiting\n"


def limit_memory(megabytes):
    """A preexec_fn that caps the address space, as `ulimit -v` does."""
    def apply():
        cap = megabytes * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    return apply


class MisbehavingTools(FakeToolsTest):
    def test_directory_at_the_final_name_makes_the_rename_fail_with_file_exists(self):
        self.tools(restore_hook='mkdir "${2%.partial}"')
        result = program.run(self.env())
        partial = self.partial_of(result)
        self.assert_failed(result, f"rename {partial} {partial[:-len('.partial')]}: file exists")
        self.assert_no_partial()

    def partial_of(self, result):
        name = program.NAME.search(result.stderr.decode()).group(0)
        return os.path.join(self.backups(), name + ".partial")

    def test_signal_without_a_name(self):
        for sig in [35, 64]:
            with self.subTest(sig=sig):
                self.tools(dump_hook=f"echo dying; kill -{sig} $$")
                result = program.run(self.env())
                self.assert_failed(result, f"pg_dump failed: signal: signal {sig}: dying")

    def test_read_back_takes_only_the_regular_file_at_the_partial_name(self):
        # pg_restore, having listed the file, swaps something else in under its name.
        elsewhere = self.path("elsewhere")
        with open(elsewhere, "w") as f:
            f.write("PGDMP not the dump\n")
        cases = [  # what stands at the partial name when it is read back, the reason
            ('rm "$2"; mkfifo "$2"', "not a regular file"),
            ('rm "$2"; ln -s /dev/zero "$2"', "too many levels of symbolic links"),
            (f'rm "$2"; ln -s {elsewhere} "$2"', "too many levels of symbolic links"),
        ]
        for hook, reason in cases:
            with self.subTest(hook=hook):
                self.tools(restore_hook=hook)
                result = program.run(self.env())
                self.assert_failed(result, f"open {self.partial_of(result)}: {reason}")
                self.assertEqual(os.listdir(self.backups()), [])
        with open(elsewhere) as f:
            self.assertEqual(f.read(), "PGDMP not the dump\n")

    def test_a_process_left_holding_the_output_pipe_is_not_waited_for(self):
        pidfile = self.path("sleeper")
        self.tools(dump_hook=f"sleep 600 & echo $! > {pidfile}")
        result = program.run(self.env())
        self.assertEqual(result.rc, 0, result)
        with open(pidfile) as f:
            sleeper = int(f.read())
        # Still alive: the run ended without it.
        os.kill(sleeper, signal.SIGKILL)

    def test_a_child_printing_without_end_keeps_its_head_and_tail(self):
        self.tools(dump_hook="echo first; yes middle | head -c 50000000; echo; echo last; exit 1")
        result = program.run(self.env())
        self.assertEqual(result.rc, 1, result)
        err = result.stderr.decode()
        self.assertTrue(err.startswith("control-plane backup failed: pg_dump failed: exit status 1: first\n"))
        self.assertTrue(err.endswith("middle\nm\nlast\n"), err[-100:])
        self.assertRegex(err, r"\n\[\.\.\. \d+ bytes of output left out \.\.\.\]\n")
        self.assertLess(len(err), 1024 * 1024 + 200)
        self.assert_no_partial()


@unittest.skipIf(SANITIZED, "an address-space limit leaves the sanitizers no room to start")
class BoundedMemory(FakeToolsTest):
    """Under `ulimit -v` a run ends with its failure line and status 1, never by an abort."""

    LIMIT_MB = 32

    def run_limited(self, env):
        return program.run(env, preexec_fn=limit_memory(self.LIMIT_MB))

    def test_half_a_gigabyte_of_tool_output(self):
        self.tools(dump_hook='printf partial > "$out"; head -c 500000000 /dev/zero | tr "\\0" x; exit 1')
        result = self.run_limited(self.env())
        self.assertEqual((result.rc, result.stdout), (1, b""), result.stderr[:200])
        self.assertTrue(result.stderr.startswith(b"control-plane backup failed: pg_dump failed: exit status 1: xxx"))
        self.assertIn(b"\n[... 498951424 bytes of output left out ...]\n", result.stderr)
        self.assert_no_partial()

    def test_a_huge_manifest_is_passed_over_unread(self):
        os.makedirs(self.backups())
        old = "2020-01-01T00:00:00Z"
        for i in range(3):
            archive = os.path.join(self.backups(), f"cp-old{i}.dump")
            with open(archive, "w") as f:
                f.write("archive")
            with open(archive + ".json", "w") as f:
                f.write(f'{{"archive": "cp-old{i}.dump", "created_at": "{old}", "pad": "')
            # Sparse: nothing on disk, but far beyond the memory the run may have.
            os.truncate(archive + ".json", 8 * 1024 ** 3)
        result = self.run_limited(self.env())
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(len([n for n in os.listdir(self.backups()) if n.startswith("cp-old")]), 6)

    def test_running_out_of_memory_ends_through_the_failure_path(self):
        # More manifest-named entries than the listing can hold under the limit.
        os.makedirs(self.backups())
        fd = os.open(self.backups(), os.O_RDONLY)
        try:
            for i in range(200_000):
                os.close(os.open(f"cp-{i:0>200}.dump.json", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
        finally:
            os.close(fd)
        result = self.run_limited(self.env())
        self.assert_failed(result, "cannot allocate memory")


class Environment(FakeToolsTest):
    def test_openssl_configuration_is_not_read(self):
        # A configuration that leaves libcrypto the null provider alone: no digest at all.
        conf = self.path("openssl.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nproviders = providers\n"
                    "[providers]\nnull = null\n[null]\nactivate = 1\n")
        probe = subprocess.run(["openssl", "dgst", "-sha256", conf], env={"OPENSSL_CONF": conf},
                               capture_output=True)
        self.assertNotEqual(probe.returncode, 0, "the configuration should disable SHA-256")
        result = program.run(self.env(OPENSSL_CONF=conf))
        self.assertEqual(result.rc, 0, result)

    def test_inherited_ignored_sigchld(self):
        def ignore_sigchld():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        result = program.run(self.env(), preexec_fn=ignore_sigchld)
        self.assertEqual(result.rc, 0, result)

    def test_a_closed_standard_output_leaves_the_status_0(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = subprocess.run([program.BINARY], env=self.env(), stdout=write_end, stderr=subprocess.PIPE,
                                  timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))

    def test_a_directory_thirty_thousand_levels_deep(self):
        deep = self.path("mnt", *["d"] * 30_000)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.path("mnt")])
        result = program.run(self.env(VELKARO_BACKUP_DIR=deep))
        self.assertEqual((result.rc, result.stdout), (1, b""))
        self.assertRegex(result.stderr.decode(),
                         rf"^control-plane backup failed: mkdir {re.escape(self.path('mnt'))}(/d)+: "
                         r"file name too long\n$")

    def test_password_with_unescaped_separators_is_refused_before_pg_dump(self):
        self.tools(dump_hook=f"touch {self.path('started')}")
        for url in ["postgres://backup:/Secr3t@db/control", "postgres://backup:12#ab/cd@db/control",
                    "postgres://backup:?ab@db/control"]:
            with self.subTest(url=url):
                result = program.run(self.env(DATABASE_URL=url))
                self.assert_failed(result, "DATABASE_URL must be a PostgreSQL URL with a host")
                self.assertNotIn(b"Secr3t", result.stderr)
                self.assertFalse(os.path.exists(self.path("started")))
                self.assertFalse(os.path.exists(self.path("mnt")))

    @unittest.skipIf(SANITIZED, "the sanitizers catch the crash themselves")
    def test_no_core_dump_of_the_run_or_its_tools(self):
        limits = self.path("limits")
        # The dump reports its own core limit, then crashes the run from inside.
        self.tools(dump_hook=f'ulimit -c > {limits}; printf partial > "$out"; kill -SEGV $PPID; sleep 5')
        work = self.path("cwd")
        os.mkdir(work)

        def allow_cores():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        result = program.run(self.env(PWD=work), cwd=work, preexec_fn=allow_cores)
        self.assertEqual(result.rc, -signal.SIGSEGV, result)
        with open(limits) as f:
            self.assertEqual(f.read().strip(), "0")
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if not pattern.startswith("|"):
            self.assertEqual(os.listdir(work), [])


class StopRequests(FakeToolsTest):
    """SIGTERM, SIGINT or SIGHUP mid-dump: the tool is stopped, the partial file removed, and the
    run ends by the same signal."""

    def test_signal_mid_dump(self):
        pidfile = self.path("dump.pid")
        self.tools(dump_hook=f'printf partial > "$out"; echo $$ > {pidfile}; exec sleep 600')
        for sig in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
            with self.subTest(sig=sig.name):
                if os.path.exists(pidfile):
                    os.remove(pidfile)
                proc = subprocess.Popen([program.BINARY], env=self.env(), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                dump = self.wait_for_pid(pidfile)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, out, err), (-sig, b"", b""))
                self.assertFalse(os.path.exists(f"/proc/{dump}"), "pg_dump outlived the run")
                self.assertEqual(os.listdir(self.backups()), [])

    def wait_for_pid(self, pidfile):
        for _ in range(600):
            try:
                with open(pidfile) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        self.fail("pg_dump never started")


@unittest.skipUnless(program.is_root() and os.path.exists(STRACE) and not SANITIZED,
                     "needs root and strace, and the plain build's own system calls")
class Traced(FakeToolsTest):
    """System calls made to fail or wait by strace, at the one call that matters."""

    def random_call_ordinal(self):
        """Which getrandom call of the process draws the archive name's random part."""
        log = self.path("getrandom.log")
        result = program.run(self.env(), prefix=[STRACE, "-qq", "-o", log, "-e", "trace=getrandom", "-X", "raw",
                                                 "-e", "abbrev=none", "-x"])
        self.assertEqual(result.rc, 0, result)
        random_part = program.NAME.search(result.stdout.decode()).group(0)[20:36]
        with open(log) as f:
            calls = [line for line in f if line.startswith("getrandom(")]
        for i, line in enumerate(calls, 1):
            if random_part in line.replace("\\x", ""):
                return i
        self.fail(f"no getrandom call gave {random_part}: {calls}")

    def test_warning_after_sixty_seconds_however_the_pool_is_waited_for(self):
        first = self.random_call_ordinal()
        cases = {
            # /dev/random reports readiness; its poll times out once, which is the whole minute.
            "poll on /dev/random": ([], 1),
            # No /dev/random at all: a quarter of a second at a time, the pool asked after each.
            "naps without /dev/random": (
                [UNSHARE, "-m", "--propagation", "private", "sh", "-c",
                 'mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && exec "$@"', "-"], 240),
        }
        for what, (wrapper, waits) in cases.items():
            with self.subTest(what):
                # The pool stays unready for every wait; the blocking call after the warning gets it.
                tamper = ["-e", f"inject=getrandom:error=EAGAIN:when={first}..{first + waits - 1}",
                          "-e", f"inject=poll:retval=0:when=1..{waits}"]
                result = program.run(self.env(), prefix=[*wrapper, STRACE, "-qq", "-o", "/dev/null", *tamper])
                self.assertEqual((result.rc, result.stderr.decode()), (0, WARNING), result)
                self.assertIsNotNone(program.NAME.search(result.stdout.decode()))

    def test_retention_deletes_in_the_directory_it_read(self):
        # The backup directory is reached through a link; while the first deletion is held up,
        # the link is pointed at another directory holding the same names.
        real, other = self.path("real"), self.path("other")
        old = "2020-01-01T00:00:00Z"
        for directory in (real, other):
            os.makedirs(directory, mode=0o700)
            for i in range(3):
                archive = os.path.join(directory, f"cp-old{i}.dump")
                with open(archive, "w") as f:
                    f.write("archive")
                with open(archive + ".json", "w") as f:
                    f.write(f'{{"archive": "cp-old{i}.dump", "created_at": "{old}"}}')
        link = self.path("mnt", "backups")
        os.makedirs(self.path("mnt"))
        os.symlink(real, link)
        # The first deletion of retention is held up, whichever call makes it: unlinkat, or an
        # unlink after the one that removes the manifest's transient file.
        hold = "delay_enter=3000000"
        proc = subprocess.Popen([STRACE, "-qq", "-o", "/dev/null", "-e", f"inject=unlinkat:{hold}:when=1",
                                 "-e", f"inject=unlink:{hold}:when=2", program.BINARY],
                                env=self.env(VELKARO_BACKUP_DIR=link),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The new manifest is the last thing written before retention.
        deadline = time.monotonic() + 60
        while not any(n.endswith(".json") and n.startswith("cp-2") for n in os.listdir(real)):
            self.assertLess(time.monotonic(), deadline, "no manifest was published")
            time.sleep(0.05)
        time.sleep(1)
        tmp_link = link + ".new"
        os.symlink(other, tmp_link)
        os.rename(tmp_link, link)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(sorted(n for n in os.listdir(other)),
                         sorted(f"cp-old{i}.dump{ext}" for i in range(3) for ext in ("", ".json")))
        left = sorted(n for n in os.listdir(real) if n.startswith("cp-old"))
        self.assertEqual(left, ["cp-old0.dump", "cp-old0.dump.json"])


if __name__ == "__main__":
    unittest.main()
