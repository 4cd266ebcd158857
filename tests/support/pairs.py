"""Backup directories made by hand: archive/manifest pairs exactly as a run writes them (or
damaged on purpose), leftovers and orphan manifests, and the companion command's binary."""

import datetime
import hashlib
import json
import os
import secrets

from support import program

CTL_BINARY = program.built("VELKARO_CTL_BINARY", "velkaro-backupctl")


def run_ctl(args, env=None, **options):
    """Runs velkaro-backupctl with `args` and exactly `env` (PATH only by default)."""
    return program.run(env if env is not None else {"PATH": "/usr/bin:/bin"}, binary=CTL_BINARY,
                       args=args, **options)


def stamp(when):
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def archive_name(when):
    return "cp-%s-%s.dump" % (when.strftime("%Y%m%dT%H%M%SZ"), secrets.token_hex(8))


def manifest_text(name, created, content):
    """The six lines a run writes for `content` published at `created` (a datetime or a text)."""
    created = created if isinstance(created, str) else stamp(created)
    return ("{\n"
            f'  "created_at": "{created}",\n'
            f'  "archive": "{name}",\n'
            f'  "bytes": {len(content)},\n'
            f'  "sha256": "{hashlib.sha256(content).hexdigest()}"\n'
            "}\n")


def write(path, data, mode=0o600):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def add_pair(directory, age, content=b"PGDMP fake archive\n", manifest=True, name=None, now=None):
    """An archive named for `age` (a timedelta) before `now`, with the manifest a run would have
    written (or `manifest` as its text, or none when False). Returns the archive's name."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    when = (now - age).replace(microsecond=0)
    name = name or archive_name(when)
    os.makedirs(directory, exist_ok=True)
    write(os.path.join(directory, name), content)
    if manifest is True:
        write(os.path.join(directory, name + ".json"), manifest_text(name, when, content))
    elif manifest:
        write(os.path.join(directory, name + ".json"), manifest)
    return name


def rewrite_manifest(directory, name, **fields):
    """Changes fields of a manifest, keeping the others."""
    path = os.path.join(directory, name + ".json")
    with open(path) as f:
        record = json.load(f)
    record.update(fields)
    write(path, json.dumps(record, indent=2) + "\n")


def reseal(directory, name):
    """Makes the manifest describe the archive as it now lies (size and SHA-256)."""
    with open(os.path.join(directory, name), "rb") as f:
        content = f.read()
    rewrite_manifest(directory, name, bytes=len(content), sha256=hashlib.sha256(content).hexdigest())


def snapshot(directory):
    """Every entry below `directory` with its type, size, mode and modification time."""
    entries = {}
    for root, dirs, files in os.walk(directory):
        for n in dirs + files:
            p = os.path.join(root, n)
            st = os.lstat(p)
            entries[os.path.relpath(p, directory)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    st = os.lstat(directory)
    entries["."] = (st.st_mode, st.st_mtime_ns)
    return entries
