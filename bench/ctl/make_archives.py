#!/usr/bin/env python3
"""Makes the archives that bench/ctl/run.sh verifies: a throwaway PostgreSQL 15 fills a table
with random bytes (so compression cannot shrink it), pg_dump --format=custom --compress=0 dumps
it to an archive of about SIZE MiB, and COPIES directories get a copy each under its own name,
with the manifest a run would write.

    make_archives.py OUT SIZE_MIB DIR:COPIES [DIR:COPIES...]     (PYTHONPATH=tests)
"""
import datetime
import hashlib
import os
import shutil
import subprocess
import sys

from support import pgserver
from support.pairs import manifest_text, write


def main():
    out, size_mib, layouts = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    server = pgserver.Server().start()
    try:
        server.psql("postgres", "CREATE DATABASE bench")
        server.psql("bench", "CREATE TABLE blobs (id int, data bytea)")
        # 16 MiB of random bytes in rows of 1 KiB, then doubled until the size is reached.
        server.psql("bench", "INSERT INTO blobs SELECT g, (SELECT decode(string_agg(md5(random()::text || g || i), ''), "
                             "'hex') FROM generate_series(1, 64) i) FROM generate_series(1, 16384) g")
        # Without compression a bytea is dumped as hexadecimal text: two bytes of archive per byte.
        wanted = size_mib * 512
        rows = 16384
        while rows < wanted:
            server.psql("bench", f"INSERT INTO blobs SELECT id + {rows}, data FROM blobs")
            rows *= 2
        server.psql("bench", f"DELETE FROM blobs WHERE id > {wanted}")
        dump = os.path.join(out, "dump")
        subprocess.run(["pg_dump", "--format=custom", "--compress=0", f"--file={dump}", server.url("bench")],
                       check=True, env=server.env())
    finally:
        server.stop()
    with open(dump, "rb") as f:
        digest = hashlib.sha256()
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    size = os.path.getsize(dump)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    for layout in layouts:
        name, copies = layout.split(":")
        directory = os.path.join(out, name)
        os.makedirs(directory, exist_ok=True)
        for i in range(int(copies)):
            when = now - datetime.timedelta(hours=i)
            archive = f"cp-{when:%Y%m%dT%H%M%SZ}-{i:016x}.dump"
            shutil.copyfile(dump, os.path.join(directory, archive))
            text = manifest_text(archive, when, b"")
            text = text.replace('"bytes": 0', f'"bytes": {size}').replace(hashlib.sha256(b"").hexdigest(),
                                                                           digest.hexdigest())
            write(os.path.join(directory, archive + ".json"), text)
    os.remove(dump)
    print(f"{size} bytes per archive")


if __name__ == "__main__":
    main()
