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
import signal
import subprocess
import threading
import time
import unittest
import uuid

from support import pgserver, program
from support.proxy import Proxy
from support.s3store import Store, make_signing_keys, manifest_text, s3_settings, signed_manifest, store_env
from support.tempdir import TempDirTest

CTL = os.environ.get("VELKARO_CTL_BINARY")


def held_manifest_put(data):
    """Whether a piece going up starts a PUT of a manifest (not a part, not a retention)."""
    line = data.split(b"\r\n", 1)[0]
    return line.startswith(b"PUT ") and b".json HTTP/" in line


def tier_decision(created, names, now, days, keep):
    """The store's retention rule, written again from its description: per copy the set of rules
    that keep it, and for a tier's keeper of a period that a newer copy's follows, the end of that
    tier's keep (the start of the period `count` periods on), the latest of its tiers'."""
    order = sorted((i for i, c in enumerate(created) if c <= now), key=lambda i: (-created[i].timestamp(), names[i]))
    rules = [set() for _ in created]
    for k, i in enumerate(order):
        if k < 2:
            rules[i].add("newest")
        if now - created[i] < datetime.timedelta(days=days):
            rules[i].add("days")
    period = {"daily": lambda t: t.date(), "weekly": lambda t: tuple(t.isocalendar())[:2],
              "monthly": lambda t: (t.year, t.month), "yearly": lambda t: t.year}

    def start_after(tier, p, n):
        if tier == "daily":
            d = p + datetime.timedelta(days=n)
        elif tier == "weekly":
            d = datetime.date.fromisocalendar(p[0], p[1], 1) + datetime.timedelta(weeks=n)
        elif tier == "monthly":
            months = p[0] * 12 + p[1] - 1 + n
            d = datetime.date(months // 12, months % 12 + 1, 1)
        else:
            d = datetime.date(p + n, 1, 1)
        return datetime.datetime(d.year, d.month, d.day, tzinfo=datetime.timezone.utc)

    ends = {}
    for tier, n in keep.items():
        seen = []
        for i in order:
            p = period[tier](created[i])
            if seen and seen[-1] == p:
                continue
            seen.append(p)
            if len(seen) > n:
                break
            rules[i].add(tier)
            if len(seen) > 1:
                ends[i] = max(ends.get(i, start_after(tier, p, n)), start_after(tier, p, n))
    return rules, ends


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
        self.signing_key, self.verify_key = make_signing_keys(self.tmp)
        subprocess.run(["age-keygen", "-o", self.path("key.txt")], check=True, capture_output=True)
        with open(self.path("recipients.txt"), "w") as f:
            f.write(subprocess.run(["age-keygen", "-y", self.path("key.txt")], check=True,
                                   capture_output=True, text=True).stdout)

    def env(self, **extra):
        env = {"PATH": "/usr/bin:/bin", "VELKARO_BACKUP_DIR": self.backups, **store_env(self.s3, self.bucket),
               "VELKARO_REMOTE_RECIPIENTS_FILE": self.path("recipients.txt"),
               "VELKARO_REMOTE_SIGNING_KEY_FILE": self.signing_key, "VELKARO_REMOTE_VERIFY_KEY_FILE": self.verify_key}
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

    def test_copies_pushed_before_signing_are_signed_when_they_still_match(self):
        names = sorted([self.backup(), self.backup()])
        self.assertEqual(self.ctl("push").rc, 0)
        for name in names:  # as a push before signed manifests left them
            manifest = json.loads(self.store.get(f"cp/{name}.json"))
            del manifest["signature"], manifest["recipients"]
            self.store.put(f"cp/{name}.json", json.dumps(manifest).encode())
        older, newer = names
        self.flip_stored_byte(f"cp/{older}.age", 100)
        damaged = self.store.get(f"cp/{older}.age")
        result = self.ctl("push")
        self.assertEqual(result.rc, 1, result)
        self.assertEqual(result.stdout.decode().splitlines(), [
            f"signed {newer}: already in the store, its manifest was unsigned",
            f"FAIL {older}: the store's unsigned copy does not match its manifest (object {len(damaged)} bytes, "
            f"sha256 {hashlib.sha256(damaged).hexdigest()}); not signed"])
        listed = json.loads(self.ctl("list", "--remote", "--json").stdout)
        self.assertEqual([(a["archive"], a["state"]) for a in listed["archives"]],
                         [(newer, "ok"), (older, "unsigned")])
        again = self.ctl("push")
        self.assertEqual(again.stdout.decode().splitlines()[0], f"skipped {newer}: already in the store")
        # Signed by another key: left as it is, and a failure.
        other, _ = make_signing_keys(self.path("backups"))
        forged = self.ctl("push", VELKARO_REMOTE_SIGNING_KEY_FILE=other)
        self.assertIn(f"FAIL {newer}: the store's manifest of that name is not signed by "
                      f"VELKARO_REMOTE_SIGNING_KEY_FILE's key; left as it is".encode(), forged.stdout)

    def test_keygen_makes_keys_that_push_readers_and_debian_age_take(self):
        keys = self.path("keys")
        made = self.ctl("keygen", keys)
        self.assertEqual(made.rc, 0, made)
        files = {n: os.path.join(keys, n) for n in
                 ("age-identity.txt", "age-recipients.txt", "signing-key.pem", "verify-key.pem")}
        self.assertEqual({n: os.stat(p).st_mode & 0o777 for n, p in files.items()},
                         {"age-identity.txt": 0o600, "age-recipients.txt": 0o644, "signing-key.pem": 0o600,
                          "verify-key.pem": 0o644})
        out = made.stdout.decode()
        for setting in ("VELKARO_REMOTE_IDENTITY_FILE", "VELKARO_REMOTE_RECIPIENTS_FILE",
                        "VELKARO_REMOTE_SIGNING_KEY_FILE", "VELKARO_REMOTE_VERIFY_KEY_FILE"):
            self.assertIn(setting, out)
        with open(files["age-identity.txt"]) as f:
            identity = f.read()
        again = self.ctl("keygen", keys)
        self.assertEqual((again.rc, again.stderr.decode()), (1, (
            f"velkaro-backupctl: keygen: {files['age-identity.txt']} exists already: nothing made\n")))
        with open(files["age-identity.txt"]) as f:
            self.assertEqual(f.read(), identity)

        with_keys = {"VELKARO_REMOTE_RECIPIENTS_FILE": files["age-recipients.txt"],
                     "VELKARO_REMOTE_SIGNING_KEY_FILE": files["signing-key.pem"],
                     "VELKARO_REMOTE_VERIFY_KEY_FILE": files["verify-key.pem"],
                     "VELKARO_REMOTE_IDENTITY_FILE": files["age-identity.txt"]}
        name = self.backup()
        self.assertEqual(self.ctl("push", **with_keys).rc, 0)
        verified = self.ctl("verify", "--remote", "--deep", **with_keys)
        self.assertEqual(verified.rc, 0, verified)
        # Debian's age decrypts with the identity and encrypts to the recipients.
        plain = subprocess.run(["age", "-d", "-i", files["age-identity.txt"]], input=self.store.get(f"cp/{name}.age"),
                               capture_output=True, check=True).stdout
        self.assertEqual(hashlib.sha256(plain).hexdigest(), self.local_manifest(name)["sha256"])
        sealed = subprocess.run(["age", "-R", files["age-recipients.txt"]], input=b"round trip", capture_output=True,
                                check=True).stdout
        self.assertEqual(subprocess.run(["age", "-d", "-i", files["age-identity.txt"]], input=sealed,
                                        capture_output=True, check=True).stdout, b"round trip")
        # openssl verifies the manifest's signature with the public key as it stands.
        manifest = json.loads(self.store.get(f"cp/{name}.json"))
        signature = base64.b64decode(manifest.pop("signature") + "==")
        with open(self.path("message"), "w") as f:
            f.write(manifest_text(manifest))
        with open(self.path("signature"), "wb") as f:
            f.write(signature)
        subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", files["verify-key.pem"], "-rawin",
                        "-in", self.path("message"), "-sigfile", self.path("signature")], check=True,
                       capture_output=True)

        # Readable by its group is how a Kubernetes Secret reaches the pod; others never.
        os.chmod(files["signing-key.pem"], 0o440)
        self.assertEqual(self.ctl("push", **with_keys).rc, 0)
        os.chmod(files["signing-key.pem"], 0o604)
        loose = self.ctl("push", **with_keys)
        self.assertEqual((loose.rc, loose.stderr.decode()), (1, (
            f"velkaro-backupctl: {files['signing-key.pem']} is open to others or writable by its group "
            f"(mode 0604): chmod 600 it\n")))
        unset = self.ctl("push", VELKARO_REMOTE_SIGNING_KEY_FILE=None)
        self.assertEqual((unset.rc, unset.stderr.decode()), (2, (
            "velkaro-backupctl: VELKARO_REMOTE_SIGNING_KEY_FILE is not set: push signs every manifest it writes\n")))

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

    def start_ctl(self, *args, **extra):
        return program.start(self.env(**extra), binary=CTL, args=args), program.now_utc()

    def verify_remote(self):
        verified = self.ctl("verify", "--remote")
        self.assertEqual(verified.rc, 0, verified)
        return verified

    def test_two_pushes_at_once_leave_the_object_with_its_own_manifest(self):
        """The first push's manifest PUT is held while a second push copies the same archive
        whole: the first then finds the second's manifest there, and the store keeps a pair that
        verifies; every later push skips it as there."""
        name = self.backup()
        first = self.race(name)
        self.assertEqual(first.rc, 0, first)
        self.assertEqual(first.stdout.decode(), f"skipped {name}: pushed meanwhile by another push\n")
        self.verify_remote()
        again = self.ctl("push")
        self.assertEqual(again.stdout.decode(), f"skipped {name}: already in the store\n")

    def test_two_pushes_at_once_in_a_versioned_bucket_leave_no_manifest_over_another_object(self):
        """The gateway ignores If-None-Match where the bucket keeps versions: the held manifest
        lands over the other push's, and the first push, finding another object under it, takes
        its manifest away and fails; the next push copies the archive again."""
        self.bucket = "lock-" + uuid.uuid4().hex[:20]
        self.store = Store(self.s3, self.bucket).create(self.tmp, lock=True)
        name = self.backup()
        first = self.race(name)
        if first.rc == 0:  # a store that honours the condition
            self.assertEqual(first.stdout.decode(), f"skipped {name}: pushed meanwhile by another push\n")
        else:
            self.assertEqual(first.rc, 1, first)
            self.assertRegex(first.stdout.decode(), rf"^FAIL {name}: another push replaced the object .* the "
                                                    r"manifest is removed")
            self.assertEqual(self.store.keys(), [f"cp/{name}.age"])
            self.assertEqual(self.ctl("push").rc, 0)
        self.verify_remote()

    def race(self, name):
        """A push whose manifest PUT waits until a second, whole push has run; its result."""
        port = int(self.s3["S3_ENDPOINT"].rsplit(":", 1)[1])
        held, release = threading.Event(), threading.Event()

        def hold(data):
            if held_manifest_put(data):
                held.set()
                release.wait(120)

        proxy = Proxy(port, on_data=hold)
        try:
            first, started = self.start_ctl("push", "--part-size", "5",
                                            AWS_ENDPOINT_URL=f"http://127.0.0.1:{proxy.port}")
            self.assertTrue(held.wait(120), "the first push never wrote its manifest")
            second = self.ctl("push", "--part-size", "5")
            self.assertEqual(second.rc, 0, second)
            self.assertRegex(second.stdout.decode(), rf"^pushed {name} ")
            release.set()
            return program.finish(first, started)
        finally:
            release.set()
            proxy.close()

    def test_a_manifest_whose_object_is_missing_or_cut_gets_the_object_again(self):
        name = self.backup()
        self.assertEqual(self.ctl("push").rc, 0)
        cases = [("missing", lambda key: self.store.request("DELETE", key), "the store's object was missing"),
                 ("cut", lambda key: self.store.put(key, self.store.get(key)[:-100]),
                  "the store's object had another size")]
        for what, damage, reason in cases:
            with self.subTest(what):
                damage(f"cp/{name}.age")
                result = self.ctl("push")
                self.assertEqual(result.rc, 0, result)
                self.assertRegex(result.stdout.decode(), rf"^pushed {name} \(\d+ bytes in [0-9.]+ s\): {reason}; copied again\n$")
                self.verify_remote()
                self.assertEqual(self.store.keys(), [f"cp/{name}.age", f"cp/{name}.json"])

    def copy_archive(self, name, days_old):
        """Another archive in the directory, a copy of `name` dated `days_old` days back."""
        created = program.now_utc() - datetime.timedelta(days=days_old)
        other = "cp-" + created.strftime("%Y%m%dT%H%M%SZ") + "-" + uuid.uuid4().hex[:16] + ".dump"
        with open(os.path.join(self.backups, name), "rb") as f, open(os.path.join(self.backups, other), "wb") as g:
            g.write(f.read())
        manifest = self.local_manifest(name)
        manifest.update(archive=other, created_at=created.strftime("%Y-%m-%dT%H:%M:%SZ"))
        with open(os.path.join(self.backups, other + ".json"), "w") as f:
            json.dump(manifest, f)
        return other

    def test_archives_the_store_would_delete_at_once_are_not_sent(self):
        name = self.backup()
        old, older = self.copy_archive(name, 20), self.copy_archive(name, 40)
        keeps = self.copy_archive(name, 10)
        result = self.ctl("push", VELKARO_REMOTE_RETENTION_DAYS="14")
        self.assertEqual(result.rc, 0, result)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(sorted(l for l in lines if l.startswith("skipped")),
                         sorted(f"skipped {n}: older than the store keeps (14 days)" for n in (old, older)))
        self.assertEqual(sorted(l.split()[1] for l in lines if l.startswith("pushed")), sorted([name, keeps]))
        self.assertFalse([l for l in lines if l.startswith("deleted")], result)
        self.assertEqual(self.store.keys(), sorted(f"cp/{n}{s}" for n in (name, keeps) for s in (".age", ".json")))
        # A host that stopped backing up: its two newest go up whatever their age, and stay.
        for n in (name, keeps):
            os.remove(os.path.join(self.backups, n))
            os.remove(os.path.join(self.backups, n + ".json"))
            for suffix in (".age", ".json"):
                self.store.request("DELETE", f"cp/{n}{suffix}")
        both = self.ctl("push", "--json", VELKARO_REMOTE_RETENTION_DAYS="14")
        self.assertEqual(both.rc, 0, both)
        doc = json.loads(both.stdout)
        self.assertEqual(sorted(a["archive"] for a in doc["archives"] if a["outcome"] == "pushed"),
                         sorted([old, older]))
        self.assertEqual(doc["deleted"], [])
        self.assertEqual(self.store.keys(), sorted(f"cp/{n}{s}" for n in (old, older) for s in (".age", ".json")))

    def test_stale_uploads_of_other_tools_are_left_alone(self):
        """With --stale-after 0, push aborts only uploads of its own keys, also with no prefix."""
        mine = "cp-20200101T000000Z-0123456789abcdef.dump"
        theirs = ["notes.txt", "cp-backup.tar", "other-tool/cp-20200101T000000Z-0123456789abcdef.dump.age",
                  "cp-20200101T000000Z-0123456789abcdef.dump.age.part"]
        os.makedirs(self.backups, mode=0o700, exist_ok=True)
        for remote, base in ((f"s3://{self.bucket}", ""), (f"s3://{self.bucket}/cp", "cp/")):
            with self.subTest(remote):
                for key in [mine + ".age", mine] + theirs:
                    self.store.start_upload(base + key)
                result = self.ctl("push", "--stale-after", "0", VELKARO_REMOTE=remote)
                self.assertEqual(result.rc, 0, result)
                left = [k for k in self.store.upload_keys() if k.startswith(base) and (base or not k.startswith("cp/"))]
                self.assertEqual(left, sorted(base + k for k in theirs))

    def test_retention_in_the_store(self):
        """The store's manifests dated in the past, decided by the directory's rule: the two newest
        always stay, the rest go once at least the period old; objects without one are kept."""
        days = 14
        ages = [(0, True), (20, False), (13, True), (14, False), (30, False), (5, True)]  # (days old, kept)
        now = program.now_utc()
        names = []
        for i, (age, _) in enumerate(ages):
            name = f"cp-20200101T0000{i:02d}Z-{i:016x}.dump"
            names.append(name)
            created = (now - __import__("datetime").timedelta(days=age)).strftime("%Y-%m-%dT%H:%M:%SZ")
            self.store.put(f"cp/{name}.age", b"x" * 10)
            self.store.put(f"cp/{name}.json", signed_manifest(
                {"created_at": created, "archive": name, "bytes": 5, "sha256": "0" * 64, "object": name + ".age",
                 "object_bytes": 10, "object_sha256": "0" * 64, "encryption": "age"}, self.signing_key))
        self.store.put("cp/cp-20100101T000000Z-0000000000000000.dump.age", b"no manifest")
        os.makedirs(self.backups, mode=0o700)
        result = self.ctl("push", VELKARO_REMOTE_RETENTION_DAYS=str(days))
        self.assertEqual(result.rc, 0, result)
        gone = sorted(f"deleted {n}.age" for n, (_, kept) in zip(names, ages) if not kept)
        self.assertEqual(sorted(result.stdout.decode().splitlines()), gone)
        expected = ["cp/cp-20100101T000000Z-0000000000000000.dump.age"]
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
        self.assertFalse(doc["passed"])
        self.assertEqual(doc["directory"], f"s3://{self.bucket}/cp")
        self.assertTrue(all(a["result"] == "FAIL" for a in doc["archives"]), doc)
        no_key = self.ctl("verify", "--remote", "--deep", VELKARO_REMOTE_IDENTITY_FILE=None)
        self.assertEqual(no_key.rc, 2, no_key)
        self.assertIn(b"VELKARO_REMOTE_IDENTITY_FILE", no_key.stderr)

        # A byte flipped in the middle of the payload: the stored hash differs, which is all that
        # is said, deep or not (the decryption that then fails is the same damage), as restore says.
        self.flip_stored_byte(f"cp/{older}.age", 1 << 20)
        cases = [(("verify", "--remote"), "object sha256 mismatch"),
                 (("verify", "--remote", "--deep"), "object sha256 mismatch")]
        for args, text in cases:
            with self.subTest(args=args):
                result = self.ctl(*args, VELKARO_REMOTE_IDENTITY_FILE=self.path("key.txt"))
                self.assertEqual(result.rc, 1, result)
                lines = result.stdout.decode().splitlines()
                self.assertTrue(lines[0].startswith(f"OK {newest} "), result)
                self.assertRegex(lines[1], rf"^FAIL {older}: {text}: [0-9a-f]{{64}}$")

    def test_verify_remote_chooses_archives_as_verify_does(self):
        """ARCHIVE, --newest and --jobs choose and pace what verify --remote reads, as for the
        directory; a name the store does not hold is the command line's mistake."""
        names = sorted([self.backup(), self.backup(), self.backup()], reverse=True)
        self.assertEqual(self.ctl("push").rc, 0)
        cases = [((), names), (("--newest", "2"), names[:2]), ((names[2], names[0]), [names[0], names[2]]),
                 ((names[1], "--newest", "1"), [names[1]]), (("--jobs", "3"), names)]
        for args, expected in cases:
            with self.subTest(args=args):
                result = self.ctl("verify", "--remote", *args)
                self.assertEqual(result.rc, 0, result)
                self.assertEqual([l.split(" ")[:2] for l in result.stdout.decode().splitlines()],
                                 [["OK", n] for n in expected])
        unknown = self.ctl("verify", "--remote", "cp-20000101T000000Z-0000000000000000.dump")
        self.assertEqual((unknown.rc, unknown.stdout), (2, b""), unknown)
        self.assertIn(b"cp-20000101T000000Z-0000000000000000.dump: no archive of that name in s3://",
                      unknown.stderr)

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

    def test_an_instance_names_every_series_of_its_textfile(self):
        self.backup()
        textfile = self.path("push@billing.prom")
        result = self.ctl("push", "--textfile", textfile, VELKARO_INSTANCE_NAME="billing")
        self.assertEqual(result.rc, 0, result)
        series = self.metrics_in(textfile)
        self.assertGreater(len(series), 10)
        for name in series:
            self.assertRegex(name, r'^velkaro_backup_(push|remote)_\w+\{(\w+="\w+",)?backup_instance="billing"\}$')
        self.assertEqual(series['velkaro_backup_remote_archives{state="ok",backup_instance="billing"}'], "1")
        os.remove(textfile)
        refused = self.ctl("push", "--textfile", textfile, VELKARO_INSTANCE_NAME="bill/ing")
        self.assertEqual((refused.rc, refused.stdout), (2, b""), refused)
        self.assertIn(b"VELKARO_INSTANCE_NAME must be", refused.stderr)
        self.assertFalse(os.path.exists(textfile))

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
        started = program.now_utc().replace(microsecond=0, tzinfo=None)
        result = self.ctl("push", "--part-size", "5", VELKARO_REMOTE_LOCK="compliance",
                          VELKARO_REMOTE_RETENTION_DAYS="3")
        self.assertEqual(result.rc, 0, result)
        # The newest copy, which retention keeps whatever its age, counts its days from the push.
        ended = program.now_utc().replace(tzinfo=None)
        for key in (f"cp/{name}.age", f"cp/{name}.json"):
            with self.subTest(key):
                mode, date = self.store.retention(key)
                self.assertEqual(mode, "COMPLIANCE")
                until = datetime.datetime.strptime(date[:19], "%Y-%m-%dT%H:%M:%S")
                self.assertTrue(started + datetime.timedelta(days=4) <= until <= ended + datetime.timedelta(days=4),
                                (started, date, ended))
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
            name = f"cp-20200101T0000{i:02d}Z-{i:016x}.dump"
            names.append(name)
            created = (now - datetime.timedelta(days=age)).strftime("%Y-%m-%dT%H:%M:%SZ")
            manifest = signed_manifest({"created_at": created, "archive": name, "bytes": 5, "sha256": "0" * 64,
                                        "object": name + ".age", "object_bytes": 10, "object_sha256": "0" * 64,
                                        "encryption": "age"}, self.signing_key)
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

    def put_copy(self, name, days_old, lock_seconds=None, versions=1):
        """A copy in the store made by hand, `versions` times over, optionally locked from now."""
        now = program.now_utc()
        created = (now - datetime.timedelta(days=days_old)).strftime("%Y-%m-%dT%H:%M:%SZ")
        manifest = signed_manifest({"created_at": created, "archive": name, "bytes": 5, "sha256": "0" * 64,
                                    "object": name + ".age", "object_bytes": 10, "object_sha256": "0" * 64,
                                    "encryption": "age"}, self.signing_key)
        for _ in range(versions):
            for key, body in ((f"cp/{name}.age", b"x" * 10), (f"cp/{name}.json", manifest)):
                if lock_seconds is None:
                    self.store.put(key, body)
                else:
                    self.store.put_locked(key, body, now + datetime.timedelta(seconds=lock_seconds))

    def test_each_push_renews_the_locks_of_the_copies_retention_keeps(self):
        """Locks that would lapse are extended: the two newest (by created_at, not by name) to the
        period plus a day from now, a kept older copy to a day past its own period; a longer lock
        is never shortened."""
        self.bucket = "lock-" + uuid.uuid4().hex[:20]
        self.store = Store(self.s3, self.bucket).create(self.tmp, lock=True)
        day = datetime.timedelta(days=1)
        now = program.now_utc().replace(microsecond=0)
        # (days old, lock from now in seconds, expected lock from now or None for unchanged)
        copies = [(0, 3600, "now"), (10, 3600, "now"), (12, 3600, "created"), (13, 100 * 86400, None)]
        names = []
        for i, (age, lock, _) in enumerate(copies):
            names.append(f"cp-20200101T0000{i:02d}Z-{i:016x}.dump")
            self.put_copy(names[-1], age, lock)
        before = {n: self.store.retention(f"cp/{n}.json")[1] for n in names}
        os.makedirs(self.backups, mode=0o700)
        result = self.ctl("push", VELKARO_REMOTE_LOCK="governance", VELKARO_REMOTE_RETENTION_DAYS="14")
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(result.stdout, b"", result)
        for name, (age, _, expected) in zip(names, copies):
            for key in (f"cp/{name}.age", f"cp/{name}.json"):
                with self.subTest(key=key, age=age):
                    mode, date = self.store.retention(key)
                    self.assertEqual(mode, "GOVERNANCE")
                    if expected is None:
                        self.assertEqual(date, before[name])
                        continue
                    until = datetime.datetime.strptime(date[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
                    created = now - datetime.timedelta(days=age)
                    want = (now if expected == "now" else created) + 15 * day
                    self.assertLessEqual(abs((until - want).total_seconds()), 120, (key, date))

    def test_retention_removes_every_version_and_delete_marker_of_an_expired_copy(self):
        self.bucket = "lock-" + uuid.uuid4().hex[:20]
        self.store = Store(self.s3, self.bucket).create(self.tmp, lock=True)  # versioned
        names = [f"cp-20200101T0000{i:02d}Z-{i:016x}.dump" for i in range(3)]
        self.put_copy(names[0], 0)
        self.put_copy(names[1], 1)
        self.put_copy(names[2], 30, versions=3)
        # A delete marker under the current manifest, as a failed push's clean-up leaves.
        self.store.request("DELETE", f"cp/{names[2]}.json")
        self.put_copy(names[2], 30)
        os.makedirs(self.backups, mode=0o700)
        result = self.ctl("push", VELKARO_REMOTE_RETENTION_DAYS="14")
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(result.stdout.decode(), f"deleted {names[2]}.age\n")
        self.assertEqual(sorted({k for k, _ in self.store.versions()}),
                         sorted(f"cp/{n}{s}" for n in names[:2] for s in (".age", ".json")))

    def test_tiers_leave_exactly_their_copies_over_two_years_locked_to_the_end_of_their_keep(self):
        """Copies every six days over two years (and three on the newest day), made by the test with
        signed manifests; one push's retention with 14 days, 7 daily, 4 weekly, 12 monthly and 2
        yearly leaves exactly the copies the rule keeps, each locked as long as its longest rule
        keeps it; an expired copy still locked is reported and left whole. list --remote and
        metrics --remote say the same rules as the push took."""
        self.bucket = "lock-" + uuid.uuid4().hex[:20]
        self.store = Store(self.s3, self.bucket).create(self.tmp, lock=True)
        day = datetime.timedelta(days=1)
        now = program.now_utc().replace(microsecond=0)
        # Three hours off whole days from now, so that no age lands on a day's boundary meanwhile.
        created = [now - datetime.timedelta(hours=h) for h in (1, 2)]
        created += [now - datetime.timedelta(days=6 * k, hours=3) for k in range(122)]
        names = [f"cp-{c.strftime('%Y%m%dT%H%M%SZ')}-{i:016x}.dump" for i, c in enumerate(created)]
        keep = {"daily": 7, "weekly": 4, "monthly": 12, "yearly": 2}
        rules, ends = tier_decision(created, names, now, 14, keep)
        expired = [i for i, r in enumerate(rules) if not r]
        held = expired[len(expired) // 2]  # expired, but its lock lasts an hour yet
        for i, (c, name) in enumerate(zip(created, names)):
            manifest = signed_manifest({"created_at": c.strftime("%Y-%m-%dT%H:%M:%SZ"), "archive": name,
                                        "bytes": 5, "sha256": "0" * 64, "object": name + ".age",
                                        "object_bytes": 10, "object_sha256": "0" * 64, "encryption": "age"},
                                       self.signing_key)
            for key, body in ((f"cp/{name}.age", b"x" * 10), (f"cp/{name}.json", manifest)):
                if i == held:
                    self.store.put_locked(key, body, now + datetime.timedelta(hours=1))
                else:
                    self.store.put(key, body)
        os.makedirs(self.backups, mode=0o700)
        env = {"VELKARO_REMOTE_LOCK": "governance", "VELKARO_REMOTE_RETENTION_DAYS": "14",
               **{f"VELKARO_REMOTE_KEEP_{tier.upper()}": str(n) for tier, n in keep.items()}}
        result = self.ctl("push", "--json", **env)
        self.assertEqual(result.rc, 0, result)
        report = json.loads(result.stdout)
        self.assertEqual(report["deleted"], [names[i] + ".age" for i in expired if i != held])
        self.assertEqual([o["object"] for o in report["locked"]], [names[held] + ".age"])
        kept = [i for i, r in enumerate(rules) if r]
        self.assertEqual(sorted({k for k, _ in self.store.versions()}),
                         sorted(f"cp/{names[i]}{s}" for i in kept + [held] for s in (".age", ".json")))
        # Two years of copies: every tier has its full count, and most of what is left only a tier keeps.
        for tier, n in keep.items():
            self.assertEqual(sum(tier in r for r in rules), n, tier)
        self.assertGreater(sum(not r & {"newest", "days"} for r in rules if r), len(kept) // 2)

        # The two newest to the days from now; a copy of a closed period to a day past the end of
        # its longest tier's keep; the others to a day past their days, at least a day from now.
        newest = sorted(kept, key=lambda i: created[i], reverse=True)[:2]
        for i in kept:
            want = max(created[i] + 15 * day, now + day)
            if i in newest:
                want = now + 15 * day
            if i in ends:
                want = max(want, ends[i] + day)
            for key in (f"cp/{names[i]}.age", f"cp/{names[i]}.json"):
                with self.subTest(key=key, rules=sorted(rules[i])):
                    mode, date = self.store.retention(key)
                    self.assertEqual(mode, "GOVERNANCE")
                    until = datetime.datetime.strptime(date[:19], "%Y-%m-%dT%H:%M:%S").replace(
                        tzinfo=datetime.timezone.utc)
                    self.assertLessEqual(abs((until - want).total_seconds()), 120, (key, date, want))

        listed = self.ctl("list", "--remote", "--json", **env)
        self.assertEqual(listed.rc, 0, listed)
        doc = json.loads(listed.stdout)
        self.assertEqual(doc["keep"], keep)
        order = ["newest", "days", "daily", "weekly", "monthly", "yearly"]
        self.assertEqual({a["archive"]: a["kept_by"] for a in doc["archives"]},
                         {names[i]: [r for r in order if r in rules[i]] for i in kept + [held]})
        table = self.ctl("list", "--remote", **env)
        self.assertEqual(table.rc, 0, table)
        self.assertIn("KEPT BY", table.stdout.decode().splitlines()[0])
        self.assertIn(f"{names[held]} ", next(l for l in table.stdout.decode().splitlines() if "expires" in l))
        metrics = self.ctl("metrics", "--remote", **env)
        self.assertEqual(metrics.rc, 0, metrics)
        series = dict(l.rsplit(" ", 1) for l in metrics.stdout.decode().splitlines() if not l.startswith("#"))
        for rule in order:
            self.assertEqual(int(series[f'velkaro_backup_remote_kept_archives{{rule="{rule}"}}']),
                             sum(rule in r for r in rules), rule)
        self.assertEqual(series["velkaro_backup_remote_expired_archives"], "1")

    def test_a_bad_tier_setting_is_one_line_and_pushes_nothing(self):
        os.makedirs(self.backups, mode=0o700)
        result = self.ctl("push", VELKARO_REMOTE_KEEP_MONTHLY="13 months")
        self.assertEqual(result.rc, 1, result)
        self.assertEqual(result.stderr.decode(),
                         "velkaro-backupctl: VELKARO_REMOTE_KEEP_MONTHLY: copies to keep must be 0..1000\n")
        self.assertEqual(self.store.keys(), [])
        listed = self.ctl("list", "--remote", VELKARO_REMOTE_KEEP_MONTHLY="13 months")
        self.assertEqual(listed.rc, 0, listed)
        self.assertEqual(listed.stderr.decode().splitlines()[0],
                         "velkaro-backupctl: warning: the store's retention: VELKARO_REMOTE_KEEP_MONTHLY: copies to "
                         "keep must be 0..1000; no archive is marked expired")

    def test_a_stop_request_aborts_the_upload_and_leaves_the_line_and_the_textfile(self):
        name = self.backup()
        port = int(self.s3["S3_ENDPOINT"].rsplit(":", 1)[1])
        parts = threading.Event()

        def slow(data):
            if b"partNumber=" in data.split(b"\r\n", 1)[0]:
                parts.set()
            time.sleep(len(data) / (2 << 20))  # 2 MiB/s: a 5 MiB part takes seconds

        proxy = Proxy(port, on_data=slow)
        textfile = self.path("push.prom")
        try:
            for sig in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(sig.name):
                    parts.clear()
                    proc, started = self.start_ctl("push", "--part-size", "5", "--textfile", textfile,
                                                   AWS_ENDPOINT_URL=f"http://127.0.0.1:{proxy.port}")
                    self.assertTrue(parts.wait(120), "no part went up")
                    proc.send_signal(sig)
                    result = program.finish(proc, started, timeout=60)
                    self.assertEqual(result.rc, -sig, result)
                    self.assertLess((result.ended - started).total_seconds(), 30, result)
                    self.assertRegex(result.stdout.decode(), rf"^FAIL {name}: .*stopped by signal {int(sig)}")
                    series = self.metrics_in(textfile)
                    self.assertEqual(series["velkaro_backup_push_success"], "0")
                    self.assertEqual(series['velkaro_backup_push_archives{outcome="failed"}'], "1")
                    self.assertEqual(self.store.uploads(), [])
                    self.assertEqual(self.store.keys(), [])
                    os.remove(textfile)
        finally:
            proxy.close()


if __name__ == "__main__":
    unittest.main()
