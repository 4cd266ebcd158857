"""velkaro-backupctl contents and fetch against real archives of a real PostgreSQL 15, from the
backup directory and from a real S3 store: what contents names is what the archive holds (as
pg_restore --list sees it) with sizes that add up to the archive's data; fetch hands pg_restore a
verified copy that restores, never writes over anything, and leaves nothing behind when the
archive fails verification."""

import json
import os
import re
import subprocess
import time
import unittest
import uuid

from support import pgserver, program
from support.s3store import Store, make_signing_keys, s3_settings, store_env
from support.tempdir import TempDirTest, mode_of

CTL = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")

# A bit of every kind contents names, with names that need quoting, one of them not ASCII.
SCHEMA = """
CREATE EXTENSION citext;
CREATE SCHEMA "odd schema";
CREATE TABLE "odd schema"."a table" (x int);
INSERT INTO "odd schema"."a table" SELECT generate_series(1, 7);
CREATE TABLE "Größe" (id serial PRIMARY KEY, v citext);
INSERT INTO "Größe" (v) SELECT 'v' || g FROM generate_series(1, 20) g;
CREATE TABLE big AS SELECT g, md5(g::text) AS m FROM generate_series(1, 40000) g;
CREATE TABLE measurements (id int, at date NOT NULL) PARTITION BY RANGE (at);
CREATE TABLE measurements_2026 PARTITION OF measurements FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
INSERT INTO measurements SELECT g, date '2026-01-01' + g FROM generate_series(1, 300) g;
CREATE VIEW big_view AS SELECT g FROM big;
CREATE MATERIALIZED VIEW per_ten AS SELECT g / 10 AS k, count(*) FROM big GROUP BY 1;
CREATE FUNCTION twice(a int) RETURNS int LANGUAGE sql AS 'SELECT 2 * a';
SELECT lo_from_bytea(424242, 'large object bytes'), lo_from_bytea(424243, 'more');
"""


def flip_middle_byte(path):
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0x01]))


def listed(archive):
    """The (desc, schema, name) of pg_restore --list's object lines that contents shows, names
    without spaces only, as the listing cannot be split otherwise."""
    out = subprocess.run(["pg_restore", "--list", archive], check=True, capture_output=True, text=True).stdout
    kinds = ("TABLE", "VIEW", "MATERIALIZED VIEW", "SEQUENCE", "FUNCTION", "EXTENSION")
    found = set()
    for line in out.splitlines():
        m = re.match(r"\d+; \d+ \d+ (TABLE DATA|TABLE ATTACH|MATERIALIZED VIEW DATA|SEQUENCE SET|SEQUENCE OWNED BY|"
                     r"MATERIALIZED VIEW|[A-Z]+) (\S+) (.+?) \S*$", line)
        if m and m.group(1) in kinds and " " not in m.group(2) + m.group(3):
            found.add((m.group(1), m.group(2), m.group(3)))
    return found


def shown(contents):
    """What contents --json names, in the same (desc, schema, name) form."""
    found = {("EXTENSION", "-", e) for e in contents["extensions"]}
    for s in contents["schemas"]:
        for desc, key in (("VIEW", "views"), ("MATERIALIZED VIEW", "materialized_views"),
                          ("SEQUENCE", "sequences"), ("FUNCTION", "functions")):
            found |= {(desc, s["name"], n) for n in s[key]}
        found |= {("TABLE", s["name"], t["name"]) for t in s["tables"]}
    return found


class Contents(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.server = pgserver.Server().started_with_sample(300, SCHEMA)
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        super().setUp()
        self.backups = self.path("backups")
        self.archive = program.backup(self.server.url("control"), self.backups)

    def ctl(self, *args):
        return program.run({"PATH": "/usr/bin:/bin", "VELKARO_BACKUP_DIR": self.backups}, binary=CTL, args=args)

    def contents_json(self, *args):
        result = self.ctl("contents", "--json", *args)
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        return json.loads(result.stdout)

    def test_names_what_the_archive_holds_with_sizes_that_add_up(self):
        c = self.contents_json(self.archive)
        path = os.path.join(self.backups, self.archive)
        size = os.path.getsize(path)
        self.assertEqual((c["archive"], c["location"], c["source"], c["bytes"], c["database"]),
                         (self.archive, path, "local", size, "control"))
        self.assertEqual(c["extensions"], ["citext"])
        self.assertEqual(c["large_objects"]["count"], 2)
        # Every object pg_restore lists is named, exactly, and nothing else.
        self.assertEqual({x for x in shown(c) if " " not in x[1] + x[2]}, listed(path))
        schemas = {s["name"]: s for s in c["schemas"]}
        self.assertEqual(sorted(schemas), ["odd schema", "public"])
        self.assertEqual(schemas["odd schema"]["tables"][0]["name"], "a table")
        tables = {t["name"]: t["bytes"] for s in c["schemas"] for t in s["tables"]}
        self.assertEqual(sorted(tables), ["Größe", "a table", "big", "clusters", "measurements",
                                          "measurements_2026"])
        self.assertIsNone(tables["measurements"])  # its rows are its partition's
        self.assertEqual(schemas["public"]["views"], ["big_clusters", "big_view"])
        self.assertEqual(schemas["public"]["materialized_views"], ["per_ten"])
        self.assertEqual(schemas["public"]["functions"], ["twice(integer)"])
        self.assertIn("Größe_id_seq", schemas["public"]["sequences"])
        # The data blocks follow the table of contents and run to the end of the file; what they
        # hold is compressed, so the big table is far smaller than its 40000 rows' text.
        data = sum(b for b in tables.values() if b) + c["large_objects"]["bytes"]
        self.assertLess(data, size)
        self.assertGreater(data, size * 0.9)
        self.assertGreater(tables["big"], 100_000)
        self.assertLess(tables["big"], 40000 * 40)
        self.assertLess(tables["a table"], 200)

        # The same facts for people, names quoted as pg_dump --table takes them.
        result = self.ctl("contents", self.archive)
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        text = result.stdout.decode()
        self.assertIn(f"archive {self.archive} (local, ", text)
        self.assertIn('\nschema "odd schema": 1 table\n', text)
        self.assertRegex(text, r'\n  table +"odd schema"\."a table" +\d+ B\n')
        self.assertRegex(text, r'\n  table +public\."Größe" +\d+ B\n')
        self.assertRegex(text, r"\n  table +public\.measurements +-\n")
        self.assertRegex(text, r"\n  function +public\.twice\(integer\)\n")
        self.assertIn("large objects: 2, ", text)

    def test_without_a_name_the_newest_that_passes_verification(self):
        time.sleep(max(0.0, 1.0 - time.time() % 1.0))
        newer = program.backup(self.server.url("control"), self.backups)
        self.assertGreater(newer, self.archive)
        self.assertEqual(self.contents_json()["archive"], newer)
        flip_middle_byte(os.path.join(self.backups, newer))
        result = self.ctl("contents", "--json")
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(json.loads(result.stdout)["archive"], self.archive)
        self.assertRegex(result.stderr.decode(), rf"^velkaro-backupctl: contents: passing over {re.escape(newer)}: "
                                                 r"SHA-256 differs from the manifest\n\Z")
        # Named, it is refused: nothing is read from an archive that fails.
        result = self.ctl("contents", newer)
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        self.assertRegex(result.stderr.decode(), rf"^velkaro-backupctl: {re.escape(newer)} does not match its "
                                                 r"manifest: SHA-256 differs from the manifest\n\Z")

    def test_fetch_hands_pg_restore_a_copy_that_restores_part_of_the_archive(self):
        out = self.path("out", "control.dump")
        os.mkdir(self.path("out"))
        result = self.ctl("fetch", self.archive, "--output", out)
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        size = os.path.getsize(os.path.join(self.backups, self.archive))
        self.assertEqual(result.stdout.decode(), f"fetched {self.archive} (local, {size} bytes) to {out}\n")
        with open(out, "rb") as f, open(os.path.join(self.backups, self.archive), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(mode_of(out), 0o600)
        self.assertEqual(os.listdir(self.path("out")), ["control.dump"])

        # The guide's recipe: the entries of one table and its schema, restored with --use-list.
        toc = subprocess.run(["pg_restore", "--list", out], check=True, capture_output=True, text=True).stdout
        wanted = [l for l in toc.splitlines() if re.search(r" (SCHEMA - odd schema|odd schema a table) ", l)]
        self.assertEqual(len(wanted), 3, toc)
        with open(self.path("toc"), "w") as f:
            f.write("".join(l + "\n" for l in wanted))
        Contents.counter += 1
        db = f"part_{Contents.counter}"
        self.server.psql("postgres", f"CREATE DATABASE {db}")
        subprocess.run(["pg_restore", "--use-list", self.path("toc"), "--no-owner", "--exit-on-error",
                        "--dbname", self.server.url(db), out], check=True, capture_output=True)
        self.assertEqual(self.server.psql(db, 'SELECT sum(x) FROM "odd schema"."a table"'), "28\n")

        result = self.ctl("fetch", self.archive, "--output", self.path("out", "again.dump"), "--json")
        self.assertEqual(result.rc, 0, result)
        self.assertEqual(json.loads(result.stdout),
                         {"ok": True, "archive": self.archive, "location": os.path.join(self.backups, self.archive),
                          "source": "local", "output": self.path("out", "again.dump"), "bytes": size})

    def test_fetch_never_writes_over_anything_nor_leaves_a_partial_file(self):
        os.mkdir(self.path("out"))
        with open(self.path("out", "mine"), "w") as f:
            f.write("mine")
        os.symlink(self.path("elsewhere"), self.path("out", "link"))
        for name in ("mine", "link"):
            with self.subTest(name):
                result = self.ctl("fetch", self.archive, "--output", self.path("out", name))
                self.assertEqual((result.rc, result.stdout), (2, b""), result)
                self.assertEqual(result.stderr.decode(), f"velkaro-backupctl: {self.path('out', name)} already "
                                                         "exists: fetch writes only a new file\n")
        with open(self.path("out", "mine")) as f:
            self.assertEqual(f.read(), "mine")
        self.assertFalse(os.path.lexists(self.path("elsewhere")))

        flip_middle_byte(os.path.join(self.backups, self.archive))
        result = self.ctl("fetch", self.archive, "--output", self.path("out", "copy.dump"))
        self.assertEqual((result.rc, result.stdout), (1, b""), result)
        refusal = f"{self.archive} does not match its manifest: SHA-256 differs from the manifest"
        self.assertEqual(result.stderr.decode(), f"velkaro-backupctl: {refusal}\n")
        result = self.ctl("fetch", self.archive, "--output", self.path("out", "copy.dump"), "--json")
        self.assertEqual((result.rc, json.loads(result.stdout)), (1, {"ok": False, "error": refusal}), result)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["link", "mine"])

    def test_fetch_needs_an_archive_and_an_output(self):
        for args in ((self.archive,), ("--output", self.path("x"))):
            with self.subTest(args):
                result = self.ctl("fetch", *args)
                self.assertEqual(result.rc, 2, result)
                self.assertFalse(os.path.exists(self.path("x")))


class RemoteContents(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.s3 = s3_settings()
        cls.server = pgserver.Server().started_with_sample(200, SCHEMA)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        super().setUp()
        self.bucket = "contents-" + uuid.uuid4().hex[:20]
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
        self.name = program.backup(self.server.url("control"), self.backups)
        result = self.ctl("push")
        self.assertEqual(result.rc, 0, result)

    def tearDown(self):
        self.assertEqual(os.listdir(self.scratch), [])

    def ctl(self, *args):
        env = {"PATH": "/usr/bin:/bin", "VELKARO_BACKUP_DIR": self.backups, **store_env(self.s3, self.bucket),
               "TMPDIR": self.scratch, "VELKARO_REMOTE_RECIPIENTS_FILE": self.path("recipients.txt"),
               "VELKARO_REMOTE_IDENTITY_FILE": self.key, "VELKARO_REMOTE_SIGNING_KEY_FILE": self.signing_key,
               "VELKARO_REMOTE_VERIFY_KEY_FILE": self.verify_key}
        return program.run(env, binary=CTL, args=args)

    def test_contents_and_fetch_of_the_stored_copy_are_the_local_archive(self):
        local = self.ctl("contents", "--json", self.name)
        self.assertEqual(local.rc, 0, local)
        remote = self.ctl("contents", "--json", "--remote")
        self.assertEqual((remote.rc, remote.stderr), (0, b""), remote)
        local, remote = json.loads(local.stdout), json.loads(remote.stdout)
        self.assertEqual((remote["source"], remote["location"]), ("remote", f"s3://{self.bucket}/cp/{self.name}.age"))
        for key in ("location", "source"):
            del local[key], remote[key]
        self.assertEqual(remote, local)

        out = self.path("control.dump")
        result = self.ctl("fetch", "--remote", self.name, "--output", out)
        self.assertEqual((result.rc, result.stderr), (0, b""), result)
        self.assertRegex(result.stdout.decode(), rf"^fetched {re.escape(self.name)} \(remote, \d+ bytes\) to ")
        with open(out, "rb") as f, open(os.path.join(self.backups, self.name), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(mode_of(out), 0o600)

    def test_a_damaged_copy_is_neither_listed_nor_fetched(self):
        key = f"cp/{self.name}.age"
        data = self.store.get(key)
        middle = len(data) // 2
        self.store.put(key, data[:middle] + bytes([data[middle] ^ 0x01]) + data[middle + 1:])
        out = self.path("control.dump")
        for args in (("contents", "--remote", self.name), ("fetch", "--remote", self.name, "--output", out)):
            with self.subTest(args[0]):
                result = self.ctl(*args)
                self.assertEqual((result.rc, result.stdout), (1, b""), result)
                self.assertRegex(result.stderr.decode(), rf"{re.escape(self.name)} does not match its manifest: "
                                                         r"object sha256 mismatch")
        self.assertFalse(os.path.lexists(out))
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith(".")), [])


if __name__ == "__main__":
    unittest.main()
