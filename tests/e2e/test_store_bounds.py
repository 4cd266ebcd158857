"""The remote commands against a store that turns hostile or is addressed wrongly: bodies
without end, listings that drip or never end, foreign keys, another provider's refusals (a
scripted endpoint, tests/support/s3hostile.py), and the real S3 store for an unknown bucket, a
prefix that holds nothing, and an object body cut at its manifest's size."""

import json
import os
import resource
import signal
import subprocess
import time
import unittest
import uuid

from support import pgserver, program, s3hostile
from support.s3hostile import Drip, Endless, Reply, error, listing
from support.s3store import Store, make_signing_keys, s3_settings, store_env
from support.tempdir import TempDirTest

CTL = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")
NAME = "cp-20261215T071456Z-3f9c0a7b12d4e856.dump"
FAKE_KEYS = {"S3_ACCESS_KEY": "AKIDHOSTILE", "S3_SECRET_KEY": "hostile/secret", "S3_REGION": "us-east-1"}
NO_DATABASE = "postgresql://nobody@127.0.0.1:1/none"


class ScriptedStore(TempDirTest):
    """Each test scripts what the endpoint answers; nothing here needs a real store."""

    def setUp(self):
        super().setUp()
        self.answer = lambda request: Reply(500)
        self.endpoint = s3hostile.Endpoint(lambda request: self.answer(request))
        self.addCleanup(self.endpoint.close)
        self.key = self.path("key.txt")
        subprocess.run(["age-keygen", "-o", self.key], check=True, capture_output=True)
        self.scratch = self.path("scratch")
        os.mkdir(self.scratch, 0o700)
        _, self.verify_key = make_signing_keys(self.tmp)

    def env(self, **extra):
        env = {"PATH": "/usr/bin:/bin", **store_env({**FAKE_KEYS, "S3_ENDPOINT": self.endpoint.url}, "bucket"),
               "TMPDIR": self.scratch, "VELKARO_REMOTE_IDENTITY_FILE": self.key,
               "VELKARO_REMOTE_VERIFY_KEY_FILE": self.verify_key}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def ctl(self, *args, timeout=60, **extra):
        return program.run(self.env(**extra), binary=CTL, args=args, timeout=timeout)

    def lists(self, *pages):
        """Answers listing requests with `pages` in turn (the last one again and again)."""
        served = []

        def answer(request):
            if "list-type" not in request.query:
                return Reply(404)
            served.append(request.query.get("continuation-token", ""))
            return pages[min(len(served), len(pages)) - 1]
        self.answer = answer
        return served

    def test_a_dripping_listing_ends_at_the_deadline(self):
        body = listing([]).body
        self.answer = lambda request: Drip(body, per_second=2)
        for args, rc, out in [
                (("check", "--remote", "--timeout", "2s"), 3,
                 b"VELKARO-BACKUP-REMOTE UNKNOWN - GET s3://bucket (list objects): the deadline of 2 s passed\n"),
                (("list", "--remote", "--timeout", "2s"), 1, b""),
                (("metrics", "--remote", "--timeout", "2s"), 1, b"")]:
            with self.subTest(args[0]):
                started = time.monotonic()
                result = self.ctl(*args)
                took = time.monotonic() - started
                self.assertEqual((result.rc, result.stdout), (rc, out), result)
                if rc != 3:
                    self.assertEqual(result.stderr,
                                     b"velkaro-backupctl: GET s3://bucket (list objects): the deadline of 2 s passed\n")
                self.assertLess(took, 20, "the deadline did not end the command")

    def test_a_bad_timeout_is_refused(self):
        result = self.ctl("check", "--remote", "--timeout", "soon")
        self.assertEqual(result.rc, 3, result)
        self.assertTrue(result.stdout.startswith(b"VELKARO-BACKUP-REMOTE UNKNOWN - --timeout: bad duration"), result)
        self.assertEqual(self.endpoint.requests, [])

    def test_listings_that_never_end_are_refused(self):
        cases = {
            "alternating tokens": ([listing([], True, "a"), listing([], True, "b"), listing([], True, "a")],
                                   "the store repeats the continuation token of an earlier page", 3),
            "one token again and again": ([listing([("cp/x", 1)], True, "t")],
                                          "the store repeats the continuation token of an earlier page", 2),
        }
        for what, (pages, reason, requests) in cases.items():
            with self.subTest(what):
                served = self.lists(*pages)
                result = self.ctl("list", "--remote")
                self.assertEqual(result.rc, 1, result)
                self.assertEqual(result.stderr.decode(),
                                 f"velkaro-backupctl: GET s3://bucket (list objects): {reason}\n")
                self.assertEqual(len(served), requests)

    def test_pages_of_new_tokens_stop_at_the_page_bound(self):
        count = iter(range(10 ** 6))
        self.answer = lambda request: listing([], True, f"t{next(count)}")
        result = self.ctl("list", "--remote")
        self.assertEqual(result.rc, 1, result)
        self.assertEqual(result.stderr, b"velkaro-backupctl: GET s3://bucket (list objects): "
                                        b"the listing runs past 1000 pages\n")
        self.assertEqual(len(self.endpoint.requests), 1000)

    def test_keys_outside_the_prefix_are_foreign(self):
        # "c" is shorter than the prefix "cp/"; "other/..." lies beside it.
        self.lists(listing([("c", 1), ("other/" + NAME, 5), ("cp/" + NAME, 5)]))
        result = self.ctl("list", "--remote", "--json")
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        self.assertEqual([a["archive"] for a in json.loads(result.stdout)["archives"]], [NAME])

    def test_control_characters_of_keys_never_reach_the_terminal(self):
        hostile = "cp-20261215T071456Z-3f9c0a7b12d4e856\x1b]0;owned\x07\x1b[2J.dump"
        self.lists(listing([("cp/" + hostile + ".age", 5)]))
        for args in [("list", "--remote"), ("restore", "--remote", "--latest", "--target", NO_DATABASE)]:
            with self.subTest(args[0]):
                result = self.ctl(*args)
                self.assertNotIn(b"\x1b", result.stdout + result.stderr, result)
                self.assertNotIn(b"\x07", result.stdout + result.stderr, result)

    def test_refusals_of_another_provider_name_the_setting(self):
        region = error(400, "AuthorizationHeaderMalformed",
                       "The authorization header is malformed; the region 'us-east-1' is wrong; "
                       "expecting 'eu-west-1'", Region="eu-west-1")
        redirect = error(301, "PermanentRedirect", "The bucket you are attempting to access must be addressed "
                                                   "using the specified endpoint.", Endpoint="s3.eu-west-1.example")
        denied = error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.")
        hint = f"check AWS_REGION (us-east-1) and the endpoint (AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL: " \
               f"{self.endpoint.url})"
        cases = [(region, "400 AuthorizationHeaderMalformed: The authorization header is malformed; the region "
                          "'us-east-1' is wrong; expecting 'eu-west-1' (the bucket's region: eu-west-1); " + hint),
                 (redirect, "301 PermanentRedirect: The bucket you are attempting to access must be addressed "
                            "using the specified endpoint.; " + hint),
                 (denied, "403 InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our "
                          "records.; check AWS_ACCESS_KEY_ID and the endpoint (AWS_ENDPOINT_URL_S3 or "
                          f"AWS_ENDPOINT_URL: {self.endpoint.url})")]
        for reply, text in cases:
            with self.subTest(text[:30]):
                self.answer = lambda request, reply=reply: reply
                result = self.ctl("list", "--remote")
                self.assertEqual((result.rc, result.stdout), (1, b""), result)
                self.assertEqual(result.stderr.decode(), f"velkaro-backupctl: GET s3://bucket (list objects): {text}\n")
                result = self.ctl("check", "--remote")
                self.assertEqual(result.rc, 3, result)
                self.assertEqual(result.stdout.decode(),
                                 f"VELKARO-BACKUP-REMOTE UNKNOWN - GET s3://bucket (list objects): {text}\n")

    def test_a_missing_or_unusable_tmpdir_ends_the_restore_before_any_request(self):
        self.lists(listing([("cp/" + NAME + ".age", 5), ("cp/" + NAME + ".json", 5)]))
        not_a_dir = self.path("file")
        open(not_a_dir, "w").close()
        for tmpdir, reason in [(self.path("gone"), "no such file or directory"), (not_a_dir, "not a directory")]:
            with self.subTest(reason):
                result = self.ctl("restore", "--remote", "--latest", "--target", NO_DATABASE, TMPDIR=tmpdir)
                self.assertEqual(result.rc, 1, result)
                self.assertIn(f"TMPDIR: open {tmpdir} (unnamed file): {reason}".encode(), result.stderr)
                self.assertNotIn(b"passing over", result.stderr)
        self.assertEqual(self.endpoint.requests, [])

    def test_plain_http_only_when_allowed(self):
        self.lists(listing([]))
        result = self.ctl("list", "--remote", VELKARO_REMOTE_ALLOW_HTTP=None)
        self.assertEqual(result.rc, 2, result)
        self.assertEqual(result.stderr.decode(),
                         "velkaro-backupctl: AWS_ENDPOINT_URL is plain http://, which carries the session token and "
                         "the data in clear: use https://, or set VELKARO_REMOTE_ALLOW_HTTP=1 for a gateway on "
                         f"loopback: {self.endpoint.url}\n")
        self.assertEqual(self.endpoint.requests, [])
        self.assertEqual(self.ctl("list", "--remote").rc, 0)

    def test_an_identity_file_open_to_others_is_warned_about(self):
        self.lists(listing([]))
        for mode, warned in [(0o600, False), (0o400, False), (0o640, True), (0o644, True)]:
            with self.subTest(mode=oct(mode)):
                os.chmod(self.key, mode)
                result = self.ctl("verify", "--remote", "--deep")
                # An empty store has nothing to verify, as an empty directory has not.
                self.assertEqual(result.rc, 1, result)
                self.assertTrue(result.stderr.endswith(b"velkaro-backupctl: no archive to verify in s3://bucket/cp\n"),
                                result)
                warning = (f"velkaro-backupctl: warning: VELKARO_REMOTE_IDENTITY_FILE {self.key} is open to group "
                           f"or others (mode {mode:04o}): chmod 600 it\n").encode()
                self.assertEqual(warning in result.stderr, warned, result)


class RealStore(TempDirTest):
    """The real S3 store: what it answers for a bucket that is not there, and a bucket whose
    archives lie under another prefix; the hostile endpoint in front of it for a body without end."""

    @classmethod
    def setUpClass(cls):
        cls.s3 = s3_settings()
        cls.bucket = "bounds-" + uuid.uuid4().hex[:20]
        cls.tmpdir = __import__("tempfile").mkdtemp(prefix="velkaro-bounds-")
        cls.store = Store(cls.s3, cls.bucket).create(cls.tmpdir)
        # Keys only: the look for prefixes reads names, never objects.
        for key in [f"cp/{NAME}.age", f"cp/{NAME}.json", "cp/cp-20261214T071456Z-0000000000000000.dump.age",
                    f"old/site/{NAME}", f"old/site/{NAME}.json", "notes.txt"]:
            cls.store.put(key, b"x")

    @classmethod
    def tearDownClass(cls):
        __import__("shutil").rmtree(cls.tmpdir, ignore_errors=True)

    def ctl(self, *args, bucket=None, prefix="cp", **extra):
        env = {"PATH": "/usr/bin:/bin", **store_env(self.s3, bucket or self.bucket, prefix), **extra}
        return program.run({k: v for k, v in env.items() if v is not None}, binary=CTL, args=args, timeout=60)

    def test_an_unknown_bucket_names_the_bucket_and_the_endpoint(self):
        text = ("GET s3://no-such-bucket-here (list objects): 404 NoSuchBucket; check the bucket in VELKARO_REMOTE "
                f"(no-such-bucket-here) and the endpoint (AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL: "
                f"{self.s3['S3_ENDPOINT']})")
        result = self.ctl("list", "--remote", bucket="no-such-bucket-here")
        self.assertEqual((result.rc, result.stderr.decode()), (1, f"velkaro-backupctl: {text}\n"), result)
        result = self.ctl("check", "--remote", bucket="no-such-bucket-here")
        self.assertEqual((result.rc, result.stdout.decode()), (3, f"VELKARO-BACKUP-REMOTE UNKNOWN - {text}\n"))

    def test_a_prefix_without_archives_names_those_that_hold_some(self):
        note = (f"s3://{self.bucket}/lost holds no archive; the bucket holds archives under s3://{self.bucket}/cp "
                f"(2 archives), s3://{self.bucket}/old/site (1 archive): VELKARO_REMOTE names the prefix")
        result = self.ctl("list", "--remote", prefix="lost")
        self.assertEqual(result.rc, 0, result)
        self.assertIn(b"total: 0 archives", result.stdout)
        self.assertEqual(result.stderr.decode(), f"velkaro-backupctl: note: {note}\n")
        result = self.ctl("check", "--remote", prefix="lost")
        self.assertEqual(result.rc, 2, result)
        self.assertIn(note.encode(), result.stdout)
        # Where archives are, nothing more is said.
        self.assertNotIn(b"note:", self.ctl("list", "--remote").stderr)


class ThroughTheStore(TempDirTest):
    """Two real archives pushed to the real store, read back directly or through an endpoint that
    sends an object's bytes without end."""

    @classmethod
    def setUpClass(cls):
        cls.s3 = s3_settings()
        cls.server = pgserver.Server().started_with_sample(50)
        cls.work = __import__("tempfile").mkdtemp(prefix="velkaro-bounds-")
        cls.bucket = "through-" + uuid.uuid4().hex[:20]
        cls.store = Store(cls.s3, cls.bucket).create(cls.work)
        backups, cls.key = os.path.join(cls.work, "backups"), os.path.join(cls.work, "key.txt")
        subprocess.run(["age-keygen", "-o", cls.key], check=True, capture_output=True)
        with open(os.path.join(cls.work, "recipients.txt"), "w") as f:
            f.write(subprocess.run(["age-keygen", "-y", cls.key], check=True, capture_output=True, text=True).stdout)
        # Newest last by name, as the store orders them (two backups may share a second).
        cls.names = sorted(program.backup(cls.server.url("control"), backups) for _ in range(2))
        signing, verify = make_signing_keys(cls.work)
        cls.base_env = {"PATH": "/usr/bin:/bin", "VELKARO_BACKUP_DIR": backups, **store_env(cls.s3, cls.bucket),
                        "VELKARO_REMOTE_RECIPIENTS_FILE": os.path.join(cls.work, "recipients.txt"),
                        "VELKARO_REMOTE_IDENTITY_FILE": cls.key, "VELKARO_REMOTE_SIGNING_KEY_FILE": signing,
                        "VELKARO_REMOTE_VERIFY_KEY_FILE": verify}
        pushed = program.run(cls.base_env, binary=CTL, args=["push"])
        if pushed.rc != 0:
            raise RuntimeError(f"push failed: {pushed}")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        __import__("shutil").rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.scratch = self.path("scratch")
        os.mkdir(self.scratch, 0o700)
        self.env = {**self.base_env, "TMPDIR": self.scratch}

    def test_the_download_stops_at_object_bytes(self):
        newest = self.names[-1]
        object_bytes = json.loads(self.store.get(f"cp/{newest}.json"))["object_bytes"]
        endpoint = s3hostile.Endpoint(
            lambda request: Endless(b"\0" * 65536) if request.path.endswith(newest + ".age") else None,
            upstream=self.s3["S3_ENDPOINT"])
        self.addCleanup(endpoint.close)
        env = {**self.env, "AWS_ENDPOINT_URL": endpoint.url}
        cut = (f"GET s3://{self.bucket}/cp/{newest}.age: the store sends more than the manifest's object_bytes "
               f"({object_bytes})")
        result = program.run(env, binary=CTL, args=["verify", "--remote"], timeout=60)
        self.assertEqual(result.rc, 1, result)
        self.assertIn(f"FAIL {newest}: {cut}\n".encode(), result.stdout)
        result = program.run(env, binary=CTL, args=["restore", "--remote", "--latest", "--target", NO_DATABASE],
                             timeout=60)
        self.assertIn(f"passing over {newest}: {cut}".encode(), result.stderr, result)
        self.assertEqual(os.listdir(self.scratch), [])
        # What was sent before the cut is the object's size and what the sockets hold, not more.
        self.assertLess(endpoint.sent, 2 * object_bytes + 16 * 1024 * 1024)

    def test_a_failed_write_into_tmpdir_ends_the_restore(self):
        # A file size limit stands in for a full TMPDIR: the first write past it fails (EFBIG).
        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (512, 512))
        result = program.run(self.env, binary=CTL, args=["restore", "--remote", "--latest", "--target", NO_DATABASE],
                             preexec_fn=small_files, timeout=60)
        self.assertEqual(result.rc, 1, result)
        self.assertIn(f"{self.names[-1]}: write {self.scratch} (unnamed file): file too large".encode(), result.stderr)
        self.assertNotIn(b"passing over", result.stderr)


if __name__ == "__main__":
    unittest.main()
