"""The day the off-site copy is all there is: a database with its own roles, owners, grants,
default privileges, a large object with a grant, a setting and a comment is backed up with its
roles file and pushed; the database and every role it names are dropped, the backup directory is
gone; restore --remote --latest --owners --create-roles must give the database as it was, and the
login role must read through its group again once its password is set. Real PostgreSQL 15, the
real S3 gateway, Debian's age."""

import json
import shutil
import subprocess
import uuid

from support import pgserver, program
from support.s3store import Store, make_signing_keys, s3_settings, store_env
from support.tempdir import TempDirTest
from test_roles import BACKUP_PASSWORD, SOURCE_SQL, STATE_SQL, read_as, state

CTL = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")
NAMED_ROLES = ['"app user;x"', "app_readers", "app_owner", "backup"]


def flip_middle_byte(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0x01]) + data[middle + 1:]


class TotalLoss(TempDirTest):
    def setUp(self):
        super().setUp()
        self.s3 = s3_settings()
        self.bucket = "roles-" + uuid.uuid4().hex[:20]
        self.store = Store(self.s3, self.bucket).create(self.tmp)
        self.key = self.path("key.txt")
        self.signing_key, self.verify_key = make_signing_keys(self.tmp)
        subprocess.run(["age-keygen", "-o", self.key], check=True, capture_output=True)
        with open(self.path("recipients.txt"), "w") as f:
            f.write(subprocess.run(["age-keygen", "-y", self.key], check=True, capture_output=True,
                                   text=True).stdout)
        self.server = pgserver.Server().start()
        self.addCleanup(self.server.stop)
        for db, sql in SOURCE_SQL:
            self.server.psql(db, sql)
        self.source = state(self.server)
        self.backups = self.path("backups")

    def env(self, **extra):
        return {"PATH": "/usr/bin:/bin", "VELKARO_BACKUP_DIR": self.backups, **store_env(self.s3, self.bucket),
                "VELKARO_REMOTE_RECIPIENTS_FILE": self.path("recipients.txt"),
                "VELKARO_REMOTE_IDENTITY_FILE": self.key, "VELKARO_REMOTE_SIGNING_KEY_FILE": self.signing_key,
                "VELKARO_REMOTE_VERIFY_KEY_FILE": self.verify_key, **extra}

    def ctl(self, *args):
        return program.run(self.env(), binary=CTL, args=args)

    def back_up_and_push(self):
        result = program.run({"PATH": "/usr/bin:/bin", "VELKARO_BACKUP_ALLOW_LOCAL": "1",
                              "VELKARO_BACKUP_DIR": self.backups, "VELKARO_BACKUP_ROLES": "1",
                              "DATABASE_URL": self.server.url("app", BACKUP_PASSWORD, "backup")})
        self.assertEqual(result.rc, 0, result)
        name = program.SUCCESS.fullmatch(result.stdout.decode()).group(1)
        pushed = self.ctl("push")
        self.assertEqual(pushed.rc, 0, pushed)
        return name

    def lose_everything(self):
        shutil.rmtree(self.backups)
        self.server.psql("postgres", "DROP DATABASE app")
        for role in NAMED_ROLES:
            self.server.psql("postgres", f"DROP ROLE {role}")
        self.server.psql("postgres", "CREATE DATABASE app")

    def test_the_store_alone_gives_the_database_as_it_was(self):
        name = self.back_up_and_push()
        self.assertIn(f"cp/{name}.roles.age", self.store.keys())
        stored = json.loads(self.store.get(f"cp/{name}.json"))
        self.assertEqual(stored["roles_object"], name + ".roles.age")
        self.assertIn("signature", stored)
        verified = self.ctl("verify", "--remote", "--deep")
        self.assertEqual(verified.rc, 0, verified)

        self.lose_everything()
        result = self.ctl("restore", "--remote", "--latest", "--owners", "--create-roles", "--allow-superuser",
                          "--target", self.server.url("app"))
        self.assertEqual(result.rc, 0, result)
        lines = result.stdout.decode().splitlines()
        self.assertRegex(lines[0], r"^restored s3://.*\.dump\.age into .*, with its owners and privileges$")
        self.assertEqual(lines[1], "created 4 roles without passwords: app user;x, app_owner, app_readers, backup; "
                                   "set a password (ALTER ROLE ... PASSWORD) for each that logs in")
        got = state(self.server)
        for what in STATE_SQL:
            self.assertEqual(got[what], self.source[what], what)

        self.server.psql("postgres", "ALTER ROLE \"app user;x\" PASSWORD 'set after the restore'")
        read = read_as(self.server, "app user;x", "set after the restore", "SELECT count(*), sum(id) FROM t")
        self.assertEqual((read.returncode, read.stdout), (0, "50|1275\n"), read)
        large = read_as(self.server, "app user;x", "set after the restore", "SELECT encode(lo_get(24680), 'escape')")
        self.assertEqual(large.stdout, "large object\n", large)

    def test_a_damaged_roles_object_is_refused_before_anything_changes(self):
        name = self.back_up_and_push()
        key = f"cp/{name}.roles.age"
        self.store.put(key, flip_middle_byte(self.store.get(key)))
        verified = self.ctl("verify", "--remote")
        self.assertEqual(verified.rc, 1, verified)
        self.assertIn("roles file: object sha256 mismatch", verified.stdout.decode() + verified.stderr.decode())

        self.lose_everything()
        result = self.ctl("restore", "--remote", name, "--owners", "--create-roles", "--allow-superuser",
                          "--target", self.server.url("app"))
        self.assertEqual(result.rc, 1, result)
        self.assertIn(f"{name}'s roles file does not match its manifest: object sha256 mismatch",
                      result.stderr.decode())
        self.assertEqual(self.server.psql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'app_owner'"),
                         "0\n")
