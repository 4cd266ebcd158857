"""Fills a backup directory with N archive/manifest pairs that retention keeps: valid manifests,
created_at spread over the last 13 days (inside the default 14-day period), tiny archives.

    python3 fabricate.py DIR N
"""

import datetime
import os
import secrets
import sys


def main(directory, count):
    os.makedirs(directory, mode=0o700, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    span = 13 * 86400
    for i in range(count):
        created = now - datetime.timedelta(seconds=span * (i + 1) // (count + 1))
        name = f"cp-{created:%Y%m%dT%H%M%SZ}-{secrets.token_hex(8)}.dump"
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(b"archive")
        manifest = (f'{{\n  "created_at": "{created:%Y-%m-%dT%H:%M:%SZ}",\n  "archive": "{name}",\n'
                    f'  "bytes": 7,\n  "sha256": "{secrets.token_hex(32)}"\n}}\n')
        with open(path + ".json", "w") as f:
            f.write(manifest)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
