"""push and list --remote against a real S3 store (tests/support/s3gateway.sh) with real backups
of a PostgreSQL 15 server, and Debian's age to prove the objects decrypt to the archives."""

import base64
import calendar
import datetime
import hashlib
import json
import os
import re
import socket
import subprocess
import time
import unittest
import uuid

from support import pgserver, program
from support.proxy import Proxy
from support.tempdir import TempDirTest

CTL = os.environ.get("VELKARO_CTL_BINARY")


def s3_settings():
    path = os.environ.get("VELKARO_S3_ENV")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("no S3 gateway: run through ctest (fixture s3)")
    with open(path) as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


def store_env(s3, bucket, prefix="cp"):
    """The store's settings for the tools, the one place the tests make them: the gateway is
    plain http on loopback, which the tools take only when told."""
    return {"VELKARO_REMOTE": f"s3://{bucket}/{prefix}", "AWS_ACCESS_KEY_ID": s3["S3_ACCESS_KEY"],
            "AWS_SECRET_ACCESS_KEY": s3["S3_SECRET_KEY"], "AWS_REGION": s3["S3_REGION"],
            "AWS_ENDPOINT_URL": s3["S3_ENDPOINT"], "VELKARO_REMOTE_ALLOW_HTTP": "1"}


class Store:
    """The test's own view of one bucket, signed by curl; the keys go to curl on stdin."""

    def __init__(self, settings, bucket):
        self.s, self.bucket = settings, bucket

    def request(self, method, key="", query="", body=b"", check=True, headers=()):
        url = f"{self.s['S3_ENDPOINT']}/{self.bucket}"
        if key:
            url += "/" + key
        if query:
            url += "?" + query
        config = (f'user = "{self.s["S3_ACCESS_KEY"]}:{self.s["S3_SECRET_KEY"]}"\n'
                  f'aws-sigv4 = "aws:amz:{self.s["S3_REGION"]}:s3"\n')
        digest = hashlib.sha256(body).hexdigest()
        with open(self.bodyfile, "wb") as f:
            f.write(body)
        extra = [arg for h in headers for arg in ("-H", h)]
        out = subprocess.run(["curl", "-sS", "-K", "-", "-X", method, "-H", f"x-amz-content-sha256: {digest}", *extra,
                              "--data-binary", "@" + self.bodyfile, "-w", "\n%{http_code}", url],
                             input=config.encode(), capture_output=True, check=True)
        data, _, code = out.stdout.rpartition(b"\n")
        if check and not code.startswith(b"2"):
            raise AssertionError(f"{method} {key}: {code} {data[:300]}")
        return int(code), data

    def create(self, tmp, lock=False):
        self.bodyfile = os.path.join(tmp, "curl-body")
        self.request("PUT", headers=["x-amz-bucket-object-lock-enabled: true"] if lock else ())
        return self

    def put_locked(self, key, body, until):
        """An object under governance retention until `until` (a datetime)."""
        md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
        self.request("PUT", key, body=body, headers=[
            f"Content-MD5: {md5}", "x-amz-object-lock-mode: GOVERNANCE",
            "x-amz-object-lock-retain-until-date: " + until.strftime("%Y-%m-%dT%H:%M:%SZ")])

    def versions(self):
        """(key, version id) of every version and delete marker in the bucket."""
        _, data = self.request("GET", query="versions=")
        return sorted((k.decode(), v.decode()) for k, v in re.findall(
            rb"<(?:Version|DeleteMarker)>.*?<Key>([^<]*)</Key>.*?<VersionId>([^<]*)</VersionId>", data, re.S))

    def retention(self, key):
        """(mode, retain-until text) of the object's current version."""
        _, data = self.request("GET", key, query="retention=")
        return (re.search(rb"<Mode>([^<]*)</Mode>", data).group(1).decode(),
                re.search(rb"<RetainUntilDate>([^<]*)</RetainUntilDate>", data).group(1).decode())

    def keys(self):
        _, data = self.request("GET", query="list-type=2")
        return sorted(k.decode() for k in __import__("re").findall(rb"<Key>([^<]*)</Key>", data))

    def get(self, key):
        return self.request("GET", key)[1]

    def put(self, key, body):
        self.request("PUT", key, body=body)

    def uploads(self):
        _, data = self.request("GET", query="uploads=")
        return __import__("re").findall(rb"<UploadId>([^<]*)</UploadId>", data)


class Push(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.s3 = s3_settings()
        cls.server = pgserver.Server().start()
        cls.server.create_sample("control", rows=3000)
        # Enough incompressible text that the archive fills several 5 MiB parts.
        cls.server.psql("control", "CREATE TABLE noise AS SELECT g AS id, md5(random()::text) || "
                                   "md5(random()::text) AS v FROM generate_series(1, 400000) g")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        super().setUp()
        self.bucket = "push-" + uuid.uuid4().hex[:20]
        self.store = Store(self.s3, self.bucket).create(self.tmp)
        self.backups = self.path("backups")
        subprocess.run(["age-keygen", "-o", self.path("key.txt")], check=True, capture_output=True)
        with open(self.path("recipients.txt"), "w") as f:
            f.write(subprocess.run(["age-keygen", "-y", self.path("key.txt")], check=True,
                                   capture_output=True, text=True).stdout)

    def env(self, **extra):
        env = {"PATH": "/usr/bin:/bin", "VELKARO_BACKUP_DIR": self.backups, **store_env(self.s3, self.bucket),
               "VELKARO_REMOTE_RECIPIENTS_FILE": self.path("recipients.txt")}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def ctl(self, *args, **extra):
        return program.run(self.env(**extra), binary=CTL, args=args)

    def backup(self):
        return program.backup(self.server.url("control"), self.backups)

    def local_manifest(self, name):
        with open(os.path.join(self.backups, name + ".json")) as f:
            return json.load(f)

    def test_round_trip_decrypts_with_age_and_a_second_push_skips(self):
        names = [self.backup(), self.backup()]
        result = self.ctl("push", "--part-size", "5", "--jobs", "2")
        self.assertEqual(result.rc, 0, result)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 2, result)
        for line in lines:
            self.assertRegex(line, r"^pushed cp-\S+\.dump \(\d+ bytes in [0-9.]+ s\)$")
        self.assertEqual(self.store.keys(), sorted(f"cp/{n}{s}" for n in names for s in (".age", ".json")))

        for name in names:
            stored = self.store.get(f"cp/{name}.age")
            remote = json.loads(self.store.get(f"cp/{name}.json"))
            local = self.local_manifest(name)
            for member in ("created_at", "archive", "bytes", "sha256"):
                self.assertEqual(remote[member], local[member])
            self.assertEqual(remote["object"], name + ".age")
            self.assertEqual(remote["encryption"], "age")
            self.assertEqual(remote["object_bytes"], len(stored))
            self.assertEqual(remote["object_sha256"], hashlib.sha256(stored).hexdigest())
            plain = subprocess.run(["age", "-d", "-i", self.path("key.txt")], input=stored,
                                   capture_output=True, check=True).stdout
            self.assertEqual(hashlib.sha256(plain).hexdigest(), local["sha256"])
            self.assertEqual(len(plain), local["bytes"])

        again = self.ctl("push", "--json")
        self.assertEqual(again.rc, 0, again)
        doc = json.loads(again.stdout)
        self.assertEqual(sorted(a["archive"] for a in doc["archives"]), sorted(names))
        self.assertTrue(all(a["outcome"] == "skipped" for a in doc["archives"]), doc)

        listed = self.ctl("list", "--remote", "--json")
        self.assertEqual(listed.rc, 0, listed)
        self.assertEqual(len(json.loads(listed.stdout)["archives"]), 2, listed)

    def test_the_store_manifest_reads_as_a_local_manifest(self):
        name = self.backup()
        self.assertEqual(self.ctl("push").rc, 0)
        # The directory's own reader takes the store's manifest as it takes its own.
        other = self.path("copy")
        os.makedirs(other, mode=0o700)
        with open(os.path.join(self.backups, name), "rb") as f, open(os.path.join(other, name), "wb") as g:
            g.write(f.read())
        with open(os.path.join(other, name + ".json"), "wb") as f:
            f.write(self.store.get(f"cp/{name}.json"))
        listed = program.run(self.env(VELKARO_BACKUP_DIR=other), binary=CTL, args=("list", "--json"))
        self.assertEqual(listed.rc, 0, listed)
        [row] = json.loads(listed.stdout)["archives"]
        self.assertEqual(row["state"], "ok", row)

    def test_a_damaged_archive_is_never_copied(self):
        name = self.backup()
        path = os.path.join(self.backups, name)
        with open(path, "r+b") as f:
            f.seek(os.path.getsize(path) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
        for part_size in ("5", "16"):  # the archive fills several parts, or goes in one request
            result = self.ctl("push", "--part-size", part_size)
            self.assertEqual(result.rc, 1, result)
            self.assertRegex(result.stdout.decode(), rf"^FAIL {name}: the archive does not match its manifest")
            self.assertEqual(self.store.keys(), [])
            self.assertEqual(self.store.uploads(), [])

    def test_the_same_name_with_other_contents_is_never_overwritten(self):
        name = self.backup()
        forged = {"created_at": "2026-01-01T00:00:00Z", "archive": name, "bytes": 1, "sha256": "0" * 64,
                  "object": name + ".age", "object_bytes": 1, "object_sha256": "0" * 64, "encryption": "age"}
        self.store.put(f"cp/{name}.json", json.dumps(forged).encode())
        result = self.ctl("push")
        self.assertEqual(result.rc, 1, result)
        self.assertEqual(result.stdout.decode(), f"FAIL {name}: the store holds another archive of that name\n")
        self.assertEqual(self.store.keys(), [f"cp/{name}.json"])

    def test_unencrypted_only_when_asked(self):
        self.backup()
        refused = self.ctl("push", VELKARO_REMOTE_RECIPIENTS_FILE=None)
        self.assertEqual(refused.rc, 2, refused)
        self.assertIn(b"VELKARO_REMOTE_RECIPIENTS_FILE", refused.stderr)
        self.assertEqual(self.store.keys(), [])
        plain = self.ctl("push", VELKARO_REMOTE_RECIPIENTS_FILE=None, VELKARO_REMOTE_ENCRYPTION="none")
        self.assertEqual(plain.rc, 0, plain)
        name = os.path.basename(sorted(k for k in os.listdir(self.backups) if k.endswith(".dump"))[0])
        with open(os.path.join(self.backups, name), "rb") as f:
            self.assertEqual(self.store.get(f"cp/{name}"), f.read())
        self.assertEqual(json.loads(self.store.get(f"cp/{name}.json"))["encryption"], "none")

    def test_settings_and_store_errors_are_one_line(self):
        self.backup()
        cases = [
            ({"VELKARO_REMOTE": None}, 2, b"VELKARO_REMOTE"),
            ({"AWS_SECRET_ACCESS_KEY": "wrong-secret"}, 1, b"SignatureDoesNotMatch"),
            ({"VELKARO_REMOTE": "s3://no-such-bucket-velkaro"}, 1, b"NoSuchBucket"),
        ]
        for extra, rc, text in cases:
            with self.subTest(extra=extra):
                result = self.ctl("push", **extra)
                self.assertEqual(result.rc, rc, result)
                self.assertEqual(result.stderr.count(b"\n"), 1, result)
                self.assertIn(text, result.stderr)
                self.assertNotIn(self.s3["S3_SECRET_KEY"].encode(), result.stderr + result.stdout)
                self.assertNotIn(b"wrong-secret", result.stderr + result.stdout)

    def test_a_cut_connection_leaves_no_manifest_and_the_next_push_aborts_the_stale_upload(self):
        name = self.backup()
        port = int(self.s3["S3_ENDPOINT"].rsplit(":", 1)[1])
        proxy = Proxy(port, limit=7 << 20)  # past the first 5 MiB part's start
        try:
            cut = self.ctl("push", "--part-size", "5", "--jobs", "1",
                           AWS_ENDPOINT_URL=f"http://127.0.0.1:{proxy.port}")
        finally:
            proxy.close()
        self.assertEqual(cut.rc, 1, cut)
        self.assertNotIn(f"cp/{name}.json", self.store.keys())
        # The abort went over the same cut line, so the store still holds the unfinished upload
        # (when the cut came first): the next push aborts it as stale (--stale-after 0).
        result = self.ctl("push", "--stale-after", "0", "--part-size", "5")
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(self.store.keys(), [f"cp/{name}.age", f"cp/{name}.json"])
        self.assertEqual(self.store.uploads(), [])

    def test_retention_in_the_store(self):
        """The store's manifests dated in the past, decided by the directory's rule: the two newest
        always stay, the rest go once at least the period old; objects without one are kept."""
        days = 14
        ages = [(0, True), (20, False), (13, True), (14, False), (30, False), (5, True)]  # (days old, kept)
        now = program.now_utc()
        names = []
        for i, (age, _) in enumerate(ages):
            name = f"cp-20200101T0000{i:02d}Z-test.dump"
            names.append(name)
            created = (now - __import__("datetime").timedelta(days=age)).strftime("%Y-%m-%dT%H:%M:%SZ")
            self.store.put(f"cp/{name}.age", b"x" * 10)
            self.store.put(f"cp/{name}.json", json.dumps(
                {"created_at": created, "archive": name, "bytes": 5, "sha256": "0" * 64, "object": name + ".age",
                 "object_bytes": 10, "object_sha256": "0" * 64, "encryption": "age"}).encode())
        self.store.put("cp/cp-20100101T000000Z-old.dump.age", b"no manifest")
        os.makedirs(self.backups, mode=0o700)
        result = self.ctl("push", VELKARO_REMOTE_RETENTION_DAYS=str(days))
        self.assertEqual(result.rc, 0, result)
        gone = sorted(f"deleted {n}.age" for n, (_, kept) in zip(names, ages) if not kept)
        self.assertEqual(sorted(result.stdout.decode().splitlines()), gone)
        expected = ["cp/cp-20100101T000000Z-old.dump.age"]
        expected += [f"cp/{n}{s}" for n, (_, kept) in zip(names, ages) if kept for s in (".age", ".json")]
        self.assertEqual(self.store.keys(), sorted(expected))

    def flip_stored_byte(self, key, offset_from_end):
        body = bytearray(self.store.get(key))
        body[len(body) - offset_from_end] ^= 0x01
        self.store.put(key, bytes(body))

    def test_verify_remote_reads_every_object_back(self):
        """Plain verify needs no key and checks the stored bytes; --deep decrypts, rechecks the
        archive and has pg_restore --list read it. Damage and a wrong identity fail, one line each."""
        names = [self.backup(), self.backup()]
        self.assertEqual(self.ctl("push", "--part-size", "5").rc, 0)
        newest, older = sorted(names, reverse=True)
        other_key = self.path("other-key.txt")
        subprocess.run(["age-keygen", "-o", other_key], check=True, capture_output=True)

        fine = self.ctl("verify", "--remote", "--deep", VELKARO_REMOTE_IDENTITY_FILE=self.path("key.txt"))
        self.assertEqual(fine.rc, 0, fine)
        self.assertEqual([l.split(" ")[:2] for l in fine.stdout.decode().splitlines()],
                         [["OK", newest], ["OK", older]])

        wrong = self.ctl("verify", "--remote", "--deep", "--json", VELKARO_REMOTE_IDENTITY_FILE=other_key)
        self.assertEqual(wrong.rc, 1, wrong)
        doc = json.loads(wrong.stdout)
        self.assertFalse(doc["ok"])
        self.assertTrue(all(not a["ok"] for a in doc["archives"]), doc)
        no_key = self.ctl("verify", "--remote", "--deep", VELKARO_REMOTE_IDENTITY_FILE=None)
        self.assertEqual(no_key.rc, 2, no_key)
        self.assertIn(b"VELKARO_REMOTE_IDENTITY_FILE", no_key.stderr)

        # A byte flipped in the middle of the payload: the stored hash differs, and decryption's
        # authentication fails before pg_restore could take anything.
        self.flip_stored_byte(f"cp/{older}.age", 1 << 20)
        cases = [(("verify", "--remote"), "object sha256 mismatch"),
                 (("verify", "--remote", "--deep"), "age: payload authentication failed")]
        for args, text in cases:
            with self.subTest(args=args):
                result = self.ctl(*args, VELKARO_REMOTE_IDENTITY_FILE=self.path("key.txt"))
                self.assertEqual(result.rc, 1, result)
                lines = result.stdout.decode().splitlines()
                self.assertTrue(lines[0].startswith(f"OK {newest} "), result)
                self.assertTrue(lines[1].startswith(f"FAIL {older}: "), result)
                self.assertIn(text, lines[1])

    def test_check_and_metrics_see_the_store(self):
        empty = self.ctl("check", "--remote")
        self.assertEqual(empty.rc, 2, empty)
        self.assertTrue(empty.stdout.startswith(b"VELKARO-BACKUP-REMOTE CRITICAL - no archive;"), empty)
        unset = self.ctl("check", "--remote", VELKARO_REMOTE=None)
        self.assertEqual(unset.rc, 3, unset)
        self.assertTrue(unset.stdout.startswith(b"VELKARO-BACKUP-REMOTE UNKNOWN - "), unset)
        self.assertIn(b"VELKARO_REMOTE", unset.stdout)

        names = sorted([self.backup(), self.backup()])
        self.assertEqual(self.ctl("push").rc, 0)
        ok = self.ctl("check", "--remote", "--verify-newest")
        self.assertEqual(ok.rc, 0, ok)
        self.assertRegex(ok.stdout.decode(), r"^VELKARO-BACKUP-REMOTE OK - 2 ok archives, newest "
                                             + names[-1] + r" .* \| newest_age=\d+s;93600;180000 archives=2;2:;1: ")

        metrics = self.ctl("metrics", "--remote", "--verify-newest")
        self.assertEqual(metrics.rc, 0, metrics)
        series = dict(l.rsplit(" ", 1) for l in metrics.stdout.decode().splitlines() if not l.startswith("#"))
        self.assertEqual(series['velkaro_backup_remote_archives{state="ok"}'], "2")
        self.assertEqual(series["velkaro_backup_remote_newest_verified"], "1")
        created = self.local_manifest(names[-1])["created_at"]
        self.assertEqual(int(series["velkaro_backup_remote_newest_created_timestamp_seconds"]),
                         int(__import__("calendar").timegm(__import__("time").strptime(created, "%Y-%m-%dT%H:%M:%SZ"))))
        self.assertNotIn("velkaro_backup_leftover_files", metrics.stdout.decode())

        self.flip_stored_byte(f"cp/{names[-1]}.age", 100)
        bad = self.ctl("check", "--remote", "--verify-newest")
        self.assertEqual(bad.rc, 2, bad)
        self.assertIn(f"{names[-1]} fails verification: object sha256 mismatch".encode(), bad.stdout)
        textfile = self.path("remote.prom")
        written = self.ctl("metrics", "--remote", "--verify-newest", "--textfile", textfile)
        self.assertEqual(written.rc, 0, written)
        with open(textfile) as f:
            self.assertIn("velkaro_backup_remote_newest_verified 0\n", f.read())

    def test_children_get_no_secret(self):
        """No secret in the arguments or environment of what the companion runs: verify --remote
        --deep hands the plain stream to a pg_restore that records what it was given."""
        self.backup()
        result = self.ctl("push")
        self.assertEqual(result.rc, 0, result)
        self.assertNotIn(self.s3["S3_SECRET_KEY"].encode(), result.stdout + result.stderr)
        bin_dir, record = self.path("bin"), self.path("seen")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "pg_restore"), "w") as f:
            f.write(f"#!/bin/sh\n{{ echo \"$@\"; env; }} > {record}\nexec cat > /dev/null\n")
        os.chmod(os.path.join(bin_dir, "pg_restore"), 0o755)
        deep = self.ctl("verify", "--remote", "--deep", PATH=f"{bin_dir}:/usr/bin:/bin",
                        VELKARO_REMOTE_IDENTITY_FILE=self.path("key.txt"))
        self.assertEqual(deep.rc, 0, deep)
        with open(record) as f:
            seen = f.read()
        with open(self.path("key.txt")) as f:
            identity = [l for l in f.read().splitlines() if l.startswith("AGE-SECRET-KEY-")][0]
        self.assertIn("--list", seen)  # it ran
        for secret in (self.s3["S3_SECRET_KEY"], identity):
            self.assertNotIn(secret, seen)
            self.assertNotIn(secret.encode(), deep.stdout + deep.stderr)
        self.assertNotIn("AWS_SECRET_ACCESS_KEY", seen)

    def metrics_in(self, path):
        with open(path) as f:
            return dict(l.rsplit(" ", 1) for l in f.read().splitlines() if not l.startswith("#"))

    def test_textfile_after_each_push_with_the_secret_key_from_a_file(self):
        """push --textfile writes its own series and the store's, after a good push and after one
        that could not reach the store; the secret key comes from the file systemd hands over."""
        names = sorted([self.backup(), self.backup()])
        with open(self.path("s3-secret-key"), "w") as f:
            f.write(self.s3["S3_SECRET_KEY"] + "\n")
        textfile = self.path("push.prom")
        result = self.ctl("push", "--textfile", textfile, AWS_SECRET_ACCESS_KEY=None,
                          AWS_SECRET_ACCESS_KEY_FILE=self.path("s3-secret-key"))
        self.assertEqual(result.rc, 0, result)
        series = self.metrics_in(textfile)
        self.assertEqual(series["velkaro_backup_push_success"], "1")
        self.assertEqual([series[f'velkaro_backup_push_archives{{outcome="{o}"}}'] for o in ("pushed", "skipped", "failed")],
                         ["2", "0", "0"])
        self.assertLessEqual(abs(int(series["velkaro_backup_push_last_run_timestamp_seconds"]) - time.time()), 60)
        self.assertEqual(series['velkaro_backup_remote_archives{state="ok"}'], "2")
        created = self.local_manifest(names[-1])["created_at"]
        self.assertEqual(int(series["velkaro_backup_remote_newest_created_timestamp_seconds"]),
                         calendar.timegm(time.strptime(created, "%Y-%m-%dT%H:%M:%SZ")))

        again = self.ctl("push", "--textfile", textfile)
        self.assertEqual(again.rc, 0, again)
        self.assertEqual(self.metrics_in(textfile)['velkaro_backup_push_archives{outcome="skipped"}'], "2")

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        down = self.ctl("push", "--textfile", textfile, AWS_ENDPOINT_URL=f"http://127.0.0.1:{port}")
        self.assertEqual(down.rc, 1, down)
        series = self.metrics_in(textfile)
        self.assertEqual(series["velkaro_backup_push_success"], "0")
        self.assertNotIn('velkaro_backup_remote_archives{state="ok"}', series, "the store could not be read")
        self.assertNotIn(self.s3["S3_SECRET_KEY"].encode(), down.stdout + down.stderr)

    def test_lock_settings_refused_before_anything_is_sent(self):
        self.backup()
        bad = self.ctl("push", VELKARO_REMOTE_LOCK="legal-hold")
        self.assertEqual(bad.rc, 2, bad)
        self.assertEqual(bad.stderr.decode().splitlines(),
                         ["velkaro-backupctl: VELKARO_REMOTE_LOCK must be unset, governance or compliance: legal-hold"])
        unlocked = self.ctl("push", VELKARO_REMOTE_LOCK="governance")
        self.assertEqual(unlocked.rc, 1, unlocked)
        (line,) = unlocked.stderr.decode().splitlines()
        self.assertIn("VELKARO_REMOTE_LOCK", line)
        self.assertIn(f"s3://{self.bucket} has no Object Lock enabled", line)
        self.assertEqual(self.store.keys(), [])
        self.assertEqual(self.store.uploads(), [])

    def test_every_object_and_manifest_is_locked_past_its_retention(self):
        """In a bucket with Object Lock, push locks the object (multipart here) and the manifest
        until created_at + the store's retention + a day; the store then refuses their deletion."""
        self.bucket = "lock-" + uuid.uuid4().hex[:20]
        self.store = Store(self.s3, self.bucket).create(self.tmp, lock=True)
        name = self.backup()
        result = self.ctl("push", "--part-size", "5", VELKARO_REMOTE_LOCK="compliance",
                          VELKARO_REMOTE_RETENTION_DAYS="3")
        self.assertEqual(result.rc, 0, result)
        created = datetime.datetime.strptime(self.local_manifest(name)["created_at"], "%Y-%m-%dT%H:%M:%SZ")
        until = (created + datetime.timedelta(days=4)).strftime("%Y-%m-%dT%H:%M:%S")
        for key in (f"cp/{name}.age", f"cp/{name}.json"):
            with self.subTest(key):
                mode, date = self.store.retention(key)
                self.assertEqual((mode, date[:19]), ("COMPLIANCE", until))
        for key, version in self.store.versions():
            with self.subTest(key):
                code, _ = self.store.request("DELETE", key, query=f"versionId={version}", check=False,
                                             headers=["x-amz-bypass-governance-retention: true"])
                self.assertEqual(code, 403)
        self.assertEqual(len(self.store.versions()), 2)

    def test_retention_leaves_locked_objects_until_their_lock_passed(self):
        """Expired in the store by the directory's rule, but locked: kept and reported, no failure;
        once the lock has passed the next push deletes every version, leaving no delete marker."""
        self.bucket = "lock-" + uuid.uuid4().hex[:20]
        self.store = Store(self.s3, self.bucket).create(self.tmp, lock=True)
        now = program.now_utc()
        # (days old, lock from now: None, seconds)
        ages = [(0, None), (1, None), (20, 15), (30, 3600)]
        names = []
        for i, (age, lock) in enumerate(ages):
            name = f"cp-20200101T0000{i:02d}Z-test.dump"
            names.append(name)
            created = (now - datetime.timedelta(days=age)).strftime("%Y-%m-%dT%H:%M:%SZ")
            manifest = json.dumps({"created_at": created, "archive": name, "bytes": 5, "sha256": "0" * 64,
                                   "object": name + ".age", "object_bytes": 10, "object_sha256": "0" * 64,
                                   "encryption": "age"}).encode()
            if lock is None:
                self.store.put(f"cp/{name}.age", b"x" * 10)
                self.store.put(f"cp/{name}.json", manifest)
            else:
                until = now + datetime.timedelta(seconds=lock)
                self.store.put_locked(f"cp/{name}.age", b"x" * 10, until)
                self.store.put_locked(f"cp/{name}.json", manifest, until)
        os.makedirs(self.backups, mode=0o700)
        env = {"VELKARO_REMOTE_LOCK": "governance", "VELKARO_REMOTE_RETENTION_DAYS": "14"}
        first = self.ctl("push", **env)
        self.assertEqual(first.rc, 0, first)
        self.assertEqual(sorted(re.sub(r"until \S+", "until T", l) for l in first.stdout.decode().splitlines()),
                         [f"kept {names[2]}.age: locked until T", f"kept {names[3]}.age: locked until T"])
        self.assertEqual(len(self.store.versions()), 8)

        time.sleep(max(0.0, (now + datetime.timedelta(seconds=17) - program.now_utc()).total_seconds()))
        second = self.ctl("push", "--json", **env)
        self.assertEqual(second.rc, 0, second)
        report = json.loads(second.stdout)
        self.assertEqual(report["deleted"], [f"{names[2]}.age"])
        self.assertEqual([o["object"] for o in report["locked"]], [f"{names[3]}.age"])
        self.assertTrue(report["ok"])
        left = sorted({key for key, _ in self.store.versions()})
        self.assertEqual(left, sorted(f"cp/{n}{s}" for n in (names[0], names[1], names[3]) for s in (".age", ".json")))


if __name__ == "__main__":
    unittest.main()
