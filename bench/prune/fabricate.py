#!/usr/bin/env python3
"""Fills DIR with N archive/manifest pairs, all recent enough for 14-day retention to keep.

   fabricate.py DIR N
Each archive is a one-byte file under a real-looking 41-character name; its manifest is the
exact text a run writes, dated within the last N seconds.
"""
import datetime
import os
import sys


def main() -> None:
    directory, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    for i in range(count):
        created = now - datetime.timedelta(seconds=i + 60)
        name = "cp-%s-%016x.dump" % (created.strftime("%Y%m%dT%H%M%SZ"), i)
        text = (
            "{\n"
            f'  "created_at": "{created.strftime("%Y-%m-%dT%H:%M:%SZ")}",\n'
            f'  "archive": "{name}",\n'
            '  "bytes": 1,\n'
            f'  "sha256": "{"ab" * 32}"\n'
            "}\n"
        )
        for path, data in ((name, b"x"), (name + ".json", text.encode())):
            fd = os.open(os.path.join(directory, path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, data)
            os.close(fd)


if __name__ == "__main__":
    main()
