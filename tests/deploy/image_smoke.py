"""Backups from inside the built image, as the CronJob runs it: the image's own user (uid 10001),
the CA mounted read-only and named by PGSSLROOTCERT, sslmode=verify-full against a throwaway
TLS-only PostgreSQL 15, the backup directory mounted at /mnt/dados. Run by scripts/build-image:

    PYTHONPATH=tests python3 tests/deploy/image_smoke.py IMAGE buildah [buildah options...]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from support import pgserver, program

IMAGE_UID = 10001


def main(image, buildah):
    server = pgserver.Server(tls=True).start()
    work = tempfile.mkdtemp(prefix="velkaro-image-")
    container = None
    failures, checked = [], [0]
    try:
        server.create_sample("control", rows=500)
        os.chmod(work, 0o755)
        ca_dir, backups = os.path.join(work, "ca"), os.path.join(work, "dados")
        os.mkdir(ca_dir)
        os.mkdir(backups)
        shutil.copy(server.ca_cert, os.path.join(ca_dir, "root.crt"))
        os.chmod(ca_dir, 0o755)
        os.chmod(os.path.join(ca_dir, "root.crt"), 0o644)
        os.chown(backups, IMAGE_UID, IMAGE_UID)
        container = subprocess.run([*buildah, "from", image], check=True, capture_output=True,
                                   text=True).stdout.strip()

        def run(*argv, **env):
            flags = [f"--env={k}={v}" for k, v in env.items()]
            r = subprocess.run([*buildah, "run", "--isolation", "chroot",
                                f"--volume={ca_dir}:/etc/velkaro-backup/tls:ro", f"--volume={backups}:/mnt/dados",
                                *flags, container, "--", *argv], capture_output=True, text=True)
            return r.returncode, r.stdout, r.stderr

        def check(what, ok, detail):
            checked[0] += 1
            print(("ok     " if ok else "FAILED ") + what)
            if not ok:
                failures.append(what)
                print("       " + detail.replace("\n", "\n       "))

        rc, out, _ = run("sh", "-c", "id -u; id -g; getent passwd $(id -u); echo $HOME")
        check("runs as uid 10001 with a passwd entry and its home",
              re.match(rf"^{IMAGE_UID}\n{IMAGE_UID}\nvelkaro-backup:x:{IMAGE_UID}:{IMAGE_UID}:[^:]*:"
                       r"/home/velkaro-backup:/usr/sbin/nologin\n/home/velkaro-backup\n$", out) is not None, out)

        # push and the --remote subcommands: every library found, and the CAs HTTPS is verified against.
        rc, out, err = run("sh", "-c", "ldd /usr/bin/velkaro-backupctl; test -s /etc/ssl/certs/ca-certificates.crt")
        check("the companion's libraries (libcurl, libpugixml) and the CA certificates are there",
              rc == 0 and "not found" not in out and "libcurl" in out, f"rc={rc} {out}{err}")

        url = server.url("control") + "?sslmode=verify-full"
        settings = {"DATABASE_URL": url, "VELKARO_BACKUP_ALLOW_LOCAL": "1"}
        rc, out, err = run("/usr/bin/velkaro-backup", PGSSLROOTCERT="/etc/velkaro-backup/tls/root.crt", **settings)
        match = program.SUCCESS.fullmatch(out)
        check("backup over verify-full with the mounted CA", rc == 0 and match is not None, f"rc={rc} {out}{err}")
        if match:
            archive = os.path.join(backups, "velkaro-backups", "control-plane", match.group(1))
            st = os.stat(archive)
            check("archive belongs to the image's user", (st.st_uid, st.st_mode & 0o777) == (IMAGE_UID, 0o600),
                  str(st))
            db = "restored_from_image"
            server.psql("postgres", f"CREATE DATABASE {db}")
            subprocess.run(["pg_restore", "--no-owner", "--exit-on-error", "-d", db, archive],
                           env=server.env(), check=True, capture_output=True)
            rows = "SELECT count(*), sum(length(name)) FROM clusters"
            check("archive restores to the same rows", server.psql(db, rows) == server.psql("control", rows), "")

        rc, out, err = run("/usr/bin/velkaro-backup", **settings)
        check("without the CA, libpq looks in the user's home",
              rc == 1 and '"/home/velkaro-backup/.postgresql/root.crt" does not exist' in err, f"rc={rc} {err}")
    finally:
        if container:
            subprocess.run([*buildah, "rm", container], capture_output=True)
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"image checks: {checked[0] - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
