"""restore --remote and drill --remote against a real S3 store (tests/support/s3gateway.sh) and a
real PostgreSQL 15 server: archives pushed for real come back as databases; a damaged object, a
wrong key, and an object that does not match its manifest are refused before pg_restore starts;
no plain byte is left on disk and no secret reaches a child. Also the operations guide's recipe
for restoring from the store without the tool, run as written."""

import calendar
import hashlib
import json
import os
import re
import subprocess
import time
import unittest
import uuid

from support import SOURCE_DIR, pgserver, program
from support.fakes import write_tool
from support.s3store import Store, make_signing_keys, s3_settings, signed_manifest, store_env
from support.tempdir import TempDirTest

CTL = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")
ROWS_SQL = "SELECT id, name, created, config FROM clusters ORDER BY id"
GUIDE = os.path.join(SOURCE_DIR, "docs", "operations.md")
# A pg_restore that records, for each restoring call, its arguments, its environment, what
# TMPDIR holds and what its archive descriptor is, then runs the real one.
RECORDING_RESTORE = """\
case "$1" in --list) exec /usr/bin/pg_restore "$@";; esac
{{ echo "argv: $*"; tr '\\0' '\\n' < /proc/$$/environ; echo "tmpdir: $(ls -A "$TMPDIR")";
   echo "fd3: $(readlink /proc/$$/fd/3)"; }} >> {log}
exec /usr/bin/pg_restore "$@"
"""


def flip_middle_byte(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0x01]) + data[middle + 1:]


class RemoteRestore(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.s3 = s3_settings()
        cls.server = pgserver.Server().started_with_sample(700, "CREATE TABLE extra AS SELECT generate_series(1, 90) x")
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        super().setUp()
        self.bucket = "restore-" + uuid.uuid4().hex[:20]
        self.store = Store(self.s3, self.bucket).create(self.tmp)
        self.backups = self.path("backups")
        self.key = self.path("key.txt")
        self.signing_key, self.verify_key = make_signing_keys(self.tmp)
        subprocess.run(["age-keygen", "-o", self.key], check=True, capture_output=True)
        with open(self.path("recipients.txt"), "w") as f:
            f.write(subprocess.run(["age-keygen", "-y", self.key], check=True, capture_output=True,
                                   text=True).stdout)
        self.scratch = self.path("scratch")  # TMPDIR: must stay empty
        os.mkdir(self.scratch, 0o700)
        self.bin = self.path("bin")
        os.mkdir(self.bin)
        self.log = self.path("pg_restore.log")
        write_tool(self.bin, "pg_restore", RECORDING_RESTORE.format(log=self.log))

    def tearDown(self):
        self.assertEqual(os.listdir(self.scratch), [])

    def env(self, **extra):
        env = {"PATH": f"{self.bin}:/usr/bin:/bin", "VELKARO_BACKUP_DIR": self.backups,
               **store_env(self.s3, self.bucket), "TMPDIR": self.scratch,
               "VELKARO_REMOTE_RECIPIENTS_FILE": self.path("recipients.txt"),
               "VELKARO_REMOTE_IDENTITY_FILE": self.key,
               "VELKARO_REMOTE_SIGNING_KEY_FILE": self.signing_key, "VELKARO_REMOTE_VERIFY_KEY_FILE": self.verify_key}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def ctl(self, *args, **extra):
        return program.run(self.env(**extra), binary=CTL, args=args)

    def pushed(self, count=1):
        """`count` fresh backups pushed to the store, oldest first."""
        names = [program.backup(self.server.url("control"), self.backups) for _ in range(count)]
        result = self.ctl("push")
        self.assertEqual(result.rc, 0, result)
        return names

    def fresh_database(self):
        RemoteRestore.counter += 1
        name = f"remote_target_{RemoteRestore.counter}"
        self.server.psql("postgres", f"CREATE DATABASE {name}")
        return name

    def assert_rows_back(self, db):
        self.assertEqual(self.server.psql(db, ROWS_SQL), self.server.psql("control", ROWS_SQL))
        self.assertEqual(self.server.psql(db, "SELECT sum(x) FROM extra"), "4095\n")

    def assert_empty(self, db):
        self.assertEqual(self.server.psql(db, "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON "
                                              "n.oid = c.relnamespace WHERE n.nspname = 'public'"), "0\n")

    def restore_calls(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log) as f:
            return f.read()

    def damage(self, key):
        self.store.put(key, flip_middle_byte(self.store.get(key)))

    def test_round_trip_with_jobs_restores_the_rows_from_a_nameless_file(self):
        (name,) = self.pushed()
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", name, "--target", self.server.url(db), "--jobs", "2", "--json")
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        out = json.loads(result.stdout)
        self.assertEqual((out["ok"], out["archive"], out["tables"]),
                         (True, f"s3://{self.bucket}/cp/{name}.age", 2))
        self.assert_rows_back(db)
        seen = self.restore_calls()
        self.assertRegex(seen, r"argv: --exit-on-error --no-owner --no-password --jobs=2 --dbname=service=velkaro "
                               r"/proc/self/fd/3\n")
        # pg_restore read a file that has no name, in TMPDIR, and nothing else was there.
        self.assertRegex(seen, rf"fd3: {re.escape(self.scratch)}/#\d+ \(deleted\)\n")
        self.assertIn("tmpdir: \n", seen)

    def test_one_table_and_a_copy_of_it_from_the_store(self):
        (name,) = self.pushed()
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", name, "--target", self.server.url(db))
        self.assertEqual(result.rc, 0, result)
        self.server.psql(db, "DROP TABLE extra; DELETE FROM clusters WHERE id > 10")
        result = self.ctl("restore", "--allow-superuser", "--remote", "--latest", "--target", self.server.url(db),
                          "--table", "public.extra")
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        self.assertRegex(result.stdout.decode(),
                         rf"^restored public.extra \(2 entries\) from s3://{self.bucket}/cp/{name}.age into ")
        self.assertEqual(self.server.psql(db, "SELECT sum(x) FROM extra"), "4095\n")
        self.assertIn("--single-transaction --use-list=/proc/self/fd/5 --dbname=service=velkaro", self.restore_calls())
        # Rows deleted from the live table: a copy beside it, the live one untouched.
        result = self.ctl("restore", "--allow-superuser", "--remote", name, "--target", self.server.url(db),
                          "--table", "public.clusters", "--into-schema", "recovered", "--jobs", "2")
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(self.server.psql(db, ROWS_SQL.replace("clusters", "recovered.clusters")),
                         self.server.psql("control", ROWS_SQL))
        self.assertEqual(self.server.psql(db, "SELECT count(*) FROM clusters"), "10\n")

    def test_latest_and_objects_stored_as_they_are(self):
        # Unencrypted objects need no identity.
        program.backup(self.server.url("control"), self.backups)
        result = self.ctl("push", VELKARO_REMOTE_ENCRYPTION="none", VELKARO_REMOTE_RECIPIENTS_FILE=None)
        self.assertEqual(result.rc, 0, result)
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", "--latest", "--target", self.server.url(db),
                          VELKARO_REMOTE_ENCRYPTION="none", VELKARO_REMOTE_IDENTITY_FILE=None)
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        self.assertRegex(result.stdout.decode(), rf"^restored s3://{self.bucket}/cp/cp-\S+\.dump into ")
        self.assert_rows_back(db)

    def test_a_flipped_byte_is_refused_before_the_target_is_touched(self):
        (name,) = self.pushed()
        self.damage(f"cp/{name}.age")
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", name, "--target", self.server.url(db))
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        self.assertRegex(result.stderr.decode(),
                         rf"^velkaro-backupctl: restore failed: {re.escape(name)} does not match its manifest: "
                         r"object sha256 mismatch: [0-9a-f]{64}\n\Z")
        self.assertEqual(self.restore_calls(), "")
        self.assert_empty(db)

    def test_a_manifest_that_disagrees_with_the_plain_archive_is_refused(self):
        # The object is intact; the manifest's sha256 of the plain archive is another's.
        (name,) = self.pushed()
        manifest = json.loads(self.store.get(f"cp/{name}.json"))
        manifest["sha256"] = hashlib.sha256(b"another archive").hexdigest()
        # Signed all the same: the digest is checked even where the signature holds.
        self.store.put(f"cp/{name}.json", signed_manifest(manifest, self.signing_key))
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", name, "--target", self.server.url(db))
        self.assertEqual(result.rc, 1, result)
        self.assertRegex(result.stderr.decode(), r"does not match its manifest: archive sha256 mismatch: [0-9a-f]{64}\n\Z")
        self.assertEqual(self.restore_calls(), "")
        self.assert_empty(db)

    def test_a_wrong_identity_is_refused_in_one_line(self):
        (name,) = self.pushed()
        other = self.path("other-key.txt")
        subprocess.run(["age-keygen", "-o", other], check=True, capture_output=True)
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", name, "--target", self.server.url(db),
                          VELKARO_REMOTE_IDENTITY_FILE=other)
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        self.assertEqual(result.stderr.count(b"\n"), 1, result)
        self.assertTrue(result.stderr.startswith(b"velkaro-backupctl: restore failed: " + name.encode() + b": "),
                        result)
        self.assertEqual(self.restore_calls(), "")
        self.assert_empty(db)

    def test_latest_passes_over_a_damaged_newest_object(self):
        older, newer = sorted(self.pushed(2))
        self.damage(f"cp/{newer}.age")
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", "--latest", "--target", self.server.url(db), "--json")
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(json.loads(result.stdout)["archive"], f"s3://{self.bucket}/cp/{older}.age")
        self.assertRegex(result.stderr.decode(),
                         rf"^velkaro-backupctl: restore --latest: passing over {re.escape(newer)}: "
                         r"object sha256 mismatch: [0-9a-f]{64}\n\Z")
        self.assert_rows_back(db)

    def later_backup(self, than):
        """A backup whose name sorts after `than`: names carry the second, then random hex."""
        time.sleep(max(0.0, 1.0 - time.time() % 1.0))
        name = program.backup(self.server.url("control"), self.backups)
        self.assertGreater(name, than)
        return name

    def new_key(self, name):
        """A fresh identity file and its recipients file: (identity path, recipients path, recipient)."""
        identity, recipients = self.path(name + ".txt"), self.path(name + "-recipients.txt")
        subprocess.run(["age-keygen", "-o", identity], check=True, capture_output=True)
        recipient = subprocess.run(["age-keygen", "-y", identity], check=True, capture_output=True,
                                   text=True).stdout.strip()
        with open(recipients, "w") as f:
            f.write(recipient + "\n")
        return identity, recipients, recipient

    def test_a_retired_key_alone_never_restores_older_data(self):
        # Copies made before a key rotation open with the retired key only, newer ones with the new
        # key only. An identity file with the retired key alone must not restore the older copy.
        retired = subprocess.run(["age-keygen", "-y", self.key], check=True, capture_output=True,
                                 text=True).stdout.strip()
        (older,) = self.pushed()
        key, recipients, recipient = self.new_key("new-key")
        newer = self.later_backup(older)
        self.assertEqual(self.ctl("push", VELKARO_REMOTE_RECIPIENTS_FILE=recipients).rc, 0)
        manifest = json.loads(self.store.get(f"cp/{newer}.json"))
        self.assertEqual(manifest["recipients"], [recipient])
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", "--latest", "--target", self.server.url(db))
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        self.assertEqual(result.stderr.decode(),
                         f"velkaro-backupctl: restore failed: {newer}: no identity matches: encrypted to {recipient}; "
                         f"VELKARO_REMOTE_IDENTITY_FILE holds {retired}; keep a retired identity in that file "
                         f"until the copies made for it have expired\n")
        self.assertEqual(self.restore_calls(), "")
        self.assert_empty(db)
        for args in (("drill", "--remote", "--server", self.server.url("postgres"), "--allow-superuser"),):
            drilled = self.ctl(*args)
            self.assertEqual(drilled.rc, 1, drilled)
            self.assertIn(f"{newer}: no identity matches: encrypted to {recipient}".encode(), drilled.stderr)
        self.assertEqual(self.restore_calls(), "")

        # verify --deep tells a key problem, not a failed download; the older copy is sound.
        verified = self.ctl("verify", "--remote", "--deep")
        self.assertEqual(verified.rc, 1, verified)
        self.assertEqual(verified.stdout.decode().splitlines()[0],
                         f"FAIL {newer}: no identity matches: encrypted to {recipient}; VELKARO_REMOTE_IDENTITY_FILE "
                         f"holds {retired}; keep a retired identity in that file until the copies made for it have "
                         f"expired")
        self.assertTrue(verified.stdout.decode().splitlines()[1].startswith(f"OK {older} "), verified)

        # Both identities in one file, as the guide says to hold them: the newest comes back.
        both = self.path("both-keys.txt")
        with open(os.open(both, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            for path in (key, self.key):
                with open(path) as k:
                    f.write(k.read())
        result = self.ctl("restore", "--allow-superuser", "--remote", "--latest", "--target", self.server.url(db), "--json",
                          VELKARO_REMOTE_IDENTITY_FILE=both)
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        self.assertEqual(json.loads(result.stdout)["archive"], f"s3://{self.bucket}/cp/{newer}.age")
        self.assert_rows_back(db)

    def test_an_object_stored_unencrypted_is_refused_under_age(self):
        # The store's manifest says "none" and matches its object; the local setting says age.
        (older,) = self.pushed()
        planted = self.later_backup(older)
        self.assertEqual(self.ctl("push", VELKARO_REMOTE_ENCRYPTION="none").rc, 0)
        self.assertIn(f"cp/{planted}", self.store.keys())
        db = self.fresh_database()
        why = (f"wrong-encryption: stored unencrypted as {planted}, but VELKARO_REMOTE_ENCRYPTION is age: "
               f"refused")
        named = self.ctl("restore", "--allow-superuser", "--remote", planted, "--target", self.server.url(db))
        self.assertEqual((named.rc, named.stderr.decode()),
                         (1, f"velkaro-backupctl: restore failed: {planted}: {why}\n"), named)
        latest = self.ctl("restore", "--allow-superuser", "--remote", "--latest", "--target", self.server.url(db), "--json")
        self.assertEqual(latest.rc, 0, latest)
        self.assertEqual(json.loads(latest.stdout)["archive"], f"s3://{self.bucket}/cp/{older}.age")
        self.assertEqual(latest.stderr.decode(),
                         f"velkaro-backupctl: restore --latest: passing over {planted}: {why}\n")
        listed = json.loads(self.ctl("list", "--remote", "--json").stdout)
        self.assertEqual([(a["archive"], a["state"]) for a in listed["archives"]],
                         [(planted, "wrong-encryption"), (older, "ok")])
        verified = self.ctl("verify", "--remote")
        self.assertEqual(verified.rc, 1, verified)
        self.assertIn(f"FAIL {planted}: {why}".encode(), verified.stdout)

    def test_a_loose_name_is_foreign_to_the_store(self):
        # "cp-zzz.dump" sorts after every real name; the store takes only the run's exact form.
        (name,) = self.pushed()
        for key in ("cp/cp-zzz.dump.age", "cp/cp-zzz.dump.json", "cp/cp-20991231T235959Z-x.dump.age"):
            self.store.put(key, self.store.get(f"cp/{name}.age" if key.endswith(".age") else f"cp/{name}.json"))
        listed = json.loads(self.ctl("list", "--remote", "--json").stdout)
        self.assertEqual([a["archive"] for a in listed["archives"]], [name])
        self.assertEqual(listed["orphan_manifests"], [])
        named = self.ctl("restore", "--allow-superuser", "--remote", "cp-zzz.dump", "--target", self.server.url("postgres"))
        self.assertEqual((named.rc, named.stderr.decode()),
                         (1, f"velkaro-backupctl: restore failed: no archive cp-zzz.dump in s3://{self.bucket}/cp\n"))

    def plant(self, name, body, encryption, signing_key=None, created="2099-12-31T23:59:59Z"):
        """What an attacker with only the store's keys can write: an object and a manifest that
        matches it, unsigned or signed by a key of the attacker's own."""
        plain = body if encryption == "none" else None
        obj = name + (".age" if encryption == "age" else "")
        if encryption == "age":
            body = subprocess.run(["age", "-R", self.path("recipients.txt")], input=body, check=True,
                                  capture_output=True).stdout
        doc = {"created_at": created, "archive": name, "bytes": len(plain or b""),
               "sha256": hashlib.sha256(plain or b"").hexdigest(), "object": obj, "object_bytes": len(body),
               "object_sha256": hashlib.sha256(body).hexdigest(), "encryption": encryption}
        self.store.put(f"cp/{obj}", body)
        self.store.put(f"cp/{name}.json", signed_manifest(doc, signing_key) if signing_key else
                       json.dumps(doc).encode())

    def test_a_copy_planted_with_the_stores_keys_alone_is_never_taken(self):
        # A plain dump with a matching unsigned manifest, and an age object encrypted to the public
        # recipients with a manifest signed by another key, both named newer than the real copy.
        (real,) = self.pushed()
        with open(os.path.join(self.backups, real), "rb") as f:
            dump = f.read()
        unsigned_name = "cp-20991231T235959Z-0123456789abcdef.dump"
        forged_name = "cp-20991231T235958Z-0123456789abcdef.dump"
        self.plant(unsigned_name, dump, "none")
        attacker_key, _ = make_signing_keys(self.path("bin"))
        self.plant(forged_name, dump, "age", attacker_key, created="2099-12-31T23:59:58Z")
        unsigned_why = "unsigned: the manifest is not signed"
        forged_why = "bad-signature: the manifest's signature is not VELKARO_REMOTE_VERIFY_KEY_FILE's key's"

        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", "--latest", "--target", self.server.url(db), "--json")
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(json.loads(result.stdout)["archive"], f"s3://{self.bucket}/cp/{real}.age")
        self.assertEqual(result.stderr.decode().splitlines(),
                         [f"velkaro-backupctl: restore --latest: passing over {unsigned_name}: {unsigned_why}",
                          f"velkaro-backupctl: restore --latest: passing over {forged_name}: {forged_why}"])
        self.assert_rows_back(db)
        for name, allowed in ((unsigned_name, ()), (forged_name, ("--allow-unsigned",))):
            with self.subTest(name=name):
                named = self.ctl("restore", "--allow-superuser", "--remote", name, *allowed, "--target", self.server.url("postgres"))
                self.assertEqual(named.rc, 1, named)
        drilled = self.ctl("drill", "--remote", "--server", self.server.url("postgres"), "--allow-superuser", "--json")
        self.assertEqual((drilled.rc, json.loads(drilled.stdout)["archive"]), (0, real), drilled)

        verified = self.ctl("verify", "--remote", "--deep")
        self.assertEqual(verified.rc, 1, verified)
        self.assertEqual([l.split(" ", 2)[:2] for l in verified.stdout.decode().splitlines()],
                         [["FAIL", unsigned_name + ":"], ["FAIL", forged_name + ":"], ["OK", real]])
        self.assertIn(f"FAIL {forged_name}: {forged_why}".encode(), verified.stdout)

        check = self.ctl("check", "--remote")
        self.assertEqual(check.rc, 1, check)
        self.assertIn(f"newest {real} ".encode(), check.stdout)
        self.assertIn(f"2 archives not ok: {unsigned_name} (unsigned), {forged_name} (bad-signature)".encode(),
                      check.stdout)
        metrics = self.ctl("metrics", "--remote")
        series = dict(l.rsplit(" ", 1) for l in metrics.stdout.decode().splitlines() if not l.startswith("#"))
        created = json.loads(self.store.get(f"cp/{real}.json"))["created_at"]
        self.assertEqual(int(series["velkaro_backup_remote_newest_created_timestamp_seconds"]),
                         calendar.timegm(time.strptime(created, "%Y-%m-%dT%H:%M:%SZ")))
        self.assertEqual((series['velkaro_backup_remote_archives{state="unsigned"}'],
                          series['velkaro_backup_remote_archives{state="bad_signature"}']), ("1", "1"))

        # Without the public key nothing is trusted: readers that take a copy refuse to run,
        # monitoring sees every entry as unsigned.
        no_key = {"VELKARO_REMOTE_VERIFY_KEY_FILE": None}
        refused = self.ctl("restore", "--allow-superuser", "--remote", "--latest", "--target", self.server.url(db), **no_key)
        self.assertEqual((refused.rc, refused.stderr.decode()), (2, (
            "velkaro-backupctl: VELKARO_REMOTE_VERIFY_KEY_FILE is not set: restore --remote checks the store's "
            "manifests with it (or take unsigned copies with --allow-unsigned)\n")), refused)
        self.assertEqual(self.ctl("verify", "--remote", **no_key).rc, 2)
        listed = json.loads(self.ctl("list", "--remote", "--json", **no_key).stdout)
        self.assertEqual({a["state"] for a in listed["archives"]}, {"unsigned"})
        self.assertEqual(self.ctl("check", "--remote", **no_key).rc, 2)

    def test_allow_unsigned_takes_an_old_copy_and_still_checks_its_digests(self):
        # A copy pushed before manifests were signed: no signature, no recipients.
        (name,) = self.pushed()
        manifest = json.loads(self.store.get(f"cp/{name}.json"))
        del manifest["signature"], manifest["recipients"]
        self.store.put(f"cp/{name}.json", json.dumps(manifest).encode())
        db = self.fresh_database()
        refused = self.ctl("restore", "--allow-superuser", "--remote", name, "--target", self.server.url(db))
        self.assertEqual((refused.rc, refused.stderr.decode()),
                         (1, f"velkaro-backupctl: restore failed: {name}: unsigned: the manifest is not signed\n"))
        taken = self.ctl("restore", "--allow-superuser", "--remote", "--latest", "--allow-unsigned", "--target", self.server.url(db))
        self.assertEqual((taken.rc, taken.stderr), (0, b""), taken)
        self.assert_rows_back(db)
        manifest["sha256"] = hashlib.sha256(b"another").hexdigest()
        self.store.put(f"cp/{name}.json", json.dumps(manifest).encode())
        damaged = self.ctl("restore", "--allow-superuser", "--remote", name, "--allow-unsigned", "--target", self.server.url("postgres"),
                           VELKARO_REMOTE_VERIFY_KEY_FILE=None)
        self.assertEqual(damaged.rc, 1, damaged)
        self.assertIn(b"does not match its manifest: archive sha256 mismatch", damaged.stderr)
        self.assertEqual(self.ctl("restore", "--allow-superuser", "--allow-unsigned", name, "--target", self.server.url("postgres")).rc, 2)

    def test_missing_settings_and_names_are_refused(self):
        db = self.fresh_database()
        cases = [
            ("no identity", {"VELKARO_REMOTE_IDENTITY_FILE": None}, 2,
             "velkaro-backupctl: VELKARO_REMOTE_IDENTITY_FILE is not set: restore --remote decrypts with it\n"),
            ("no store", {"VELKARO_REMOTE": None}, 2, "velkaro-backupctl: VELKARO_REMOTE is not set\n"),
            ("no such archive", {}, 1, f"velkaro-backupctl: restore failed: no archive cp-x.dump in "
                                       f"s3://{self.bucket}/cp\n"),
        ]
        for what, extra, rc, said in cases:
            with self.subTest(what):
                result = self.ctl("restore", "--allow-superuser", "--remote", "cp-x.dump", "--target", self.server.url(db), **extra)
                self.assertEqual((result.rc, result.stderr.decode()), (rc, said), result)
        self.assert_empty(db)

    def test_no_secret_reaches_pg_restore(self):
        (name,) = self.pushed()
        db = self.fresh_database()
        result = self.ctl("restore", "--allow-superuser", "--remote", name, "--target", self.server.url(db))
        self.assertEqual(result.rc, 0, result)
        seen = self.restore_calls()
        with open(self.key) as f:
            identity = [l for l in f.read().splitlines() if l.startswith("AGE-SECRET-KEY-")][0]
        self.assertIn("argv: ", seen)  # it ran
        for secret in (self.s3["S3_SECRET_KEY"], identity, pgserver.PASSWORD):
            self.assertNotIn(secret, seen)
            self.assertNotIn(secret.encode(), result.stdout + result.stderr)
        self.assertNotIn("AWS_SECRET_ACCESS_KEY", seen)

    def test_drill_remote_reports_its_source(self):
        (name,) = self.pushed()
        textfile = self.path("drill.prom")
        result = self.ctl("drill", "--remote", "--server", self.server.url("postgres"), "--allow-superuser",
                          "--json", "--textfile", textfile, "--jobs", "2")
        self.assertEqual(result.rc, 0, result)
        out = json.loads(result.stdout)
        self.assertEqual((out["archive"], out["source"], out["ok"]), (name, "remote", True), out)
        self.assertEqual(out["tables"], {"public.clusters": 700, "public.extra": 90})
        with open(textfile) as f:
            samples = [line for line in f.read().splitlines() if not line.startswith("#")]
        self.assertEqual([s.split("{")[0] for s in samples],
                         ["velkaro_backup_drill_success", "velkaro_backup_drill_last_run_timestamp_seconds",
                          "velkaro_backup_drill_duration_seconds", "velkaro_backup_drill_restore_seconds"])
        self.assertTrue(all('{source="remote"} ' in s for s in samples), samples)
        self.assertIn('velkaro_backup_drill_success{source="remote"} 1', samples)
        line = self.ctl("drill", "--remote", name, "--server", self.server.url("postgres"), "--allow-superuser")
        self.assertEqual(line.rc, 0, line)
        self.assertTrue(line.stdout.startswith(f"drill passed: {name} (remote) into ".encode()), line)

    def test_drill_remote_fails_on_a_damaged_object(self):
        (name,) = self.pushed()
        self.damage(f"cp/{name}.age")
        result = self.ctl("drill", "--remote", "--server", self.server.url("postgres"), "--allow-superuser", "--json")
        self.assertEqual(result.rc, 1, result)
        out = json.loads(result.stdout)
        self.assertEqual((out["archive"], out["source"], out["ok"], out["database"]), (name, "remote", False, ""))
        verify = [c for c in out["checks"] if c["name"] == "verify"]
        self.assertRegex(verify[0]["detail"], "object sha256 mismatch")
        self.assertEqual(self.restore_calls(), "")

    def run_recipe(self, name, db):
        """The guide's recipe, run by sh -e in a fresh directory holding key.txt: (result, directory)."""
        work = self.path("work")
        os.mkdir(work)
        os.symlink(self.key, os.path.join(work, "key.txt"))
        env = {"PATH": "/usr/bin:/bin", "ENDPOINT": self.s3["S3_ENDPOINT"], "BUCKET": self.bucket, "PREFIX": "cp",
               "ARCHIVE": name, "AWS_REGION": self.s3["S3_REGION"], "AWS_ACCESS_KEY_ID": self.s3["S3_ACCESS_KEY"],
               "AWS_SECRET_ACCESS_KEY": self.s3["S3_SECRET_KEY"], "TARGET_DB": db,
               **{k: v for k, v in self.server.env().items() if k != "PATH"}}
        ran = subprocess.run(["sh", "-e", "-c", guide_recipe()], cwd=work, env=env, capture_output=True, text=True)
        return ran, work

    def test_the_guide_recipe_without_the_tool_restores_the_rows(self):
        (name,) = self.pushed()
        db = self.fresh_database()
        ran, work = self.run_recipe(name, db)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        # The listing step names the archive under its prefix, with Debian 12's own curl.
        self.assertEqual(ran.stdout, f"cp/{name}\n{name}: OK\n")
        self.assert_rows_back(db)
        self.assertEqual(sorted(os.listdir(work)), sorted(["key.txt", name + ".json"]))

    def test_the_guide_recipe_stops_where_the_manifest_disagrees(self):
        (name,) = self.pushed()
        manifest = json.loads(self.store.get(f"cp/{name}.json"))
        manifest["sha256"] = hashlib.sha256(b"x").hexdigest()
        self.store.put(f"cp/{name}.json", json.dumps(manifest).encode())
        db = self.fresh_database()
        ran, _ = self.run_recipe(name, db)
        self.assertNotEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(ran.stdout, f"cp/{name}\n{name}: FAILED\n")
        self.assert_empty(db)


def guide_recipe():
    """The shell block under "Restoring from the remote store without the tool", as written."""
    with open(GUIDE) as f:
        guide = f.read()
    section = guide.split("### Restoring from the remote store without the tool\n", 1)[1]
    return re.search(r"(?ms)^```sh\n(.*?)^```", section).group(1)


if __name__ == "__main__":
    unittest.main()
