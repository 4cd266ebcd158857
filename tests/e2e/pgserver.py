"""A throwaway PostgreSQL 15 server on 127.0.0.1 with password authentication, for tests.

initdb refuses to run as root, so the cluster belongs to the `postgres` OS user when we are root.
"""

import os
import shutil
import socket
import subprocess
import tempfile

PG_BIN = "/usr/lib/postgresql/15/bin"
SUPERUSER = "postgres"
# Deliberately awkward: every character here must survive the URL split and PGPASSWORD.
PASSWORD = "s3cr:t p@ss/w%rd+&="


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="velkaro-pg-")
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        self.port = _free_port()
        self.as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []

    def _owned(self, path):
        if self.as_user:
            shutil.chown(path, "postgres", "postgres")

    def start(self):
        pwfile = os.path.join(self.root, "pwfile")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        self._owned(pwfile)
        self._owned(self.root)
        subprocess.run(self.as_user + [f"{PG_BIN}/initdb", "-D", self.data, "-U", SUPERUSER,
                                       "--auth=scram-sha-256", f"--pwfile={pwfile}", "-E", "UTF8",
                                       "--no-sync"],
                       check=True, capture_output=True)
        os.remove(pwfile)
        opts = f"-p {self.port} -k {self.root} -c listen_addresses=127.0.0.1 -c fsync=off"
        subprocess.run(self.as_user + [f"{PG_BIN}/pg_ctl", "-D", self.data, "-o", opts, "-w",
                                       "-l", os.path.join(self.root, "log"), "start"],
                       check=True, capture_output=True)
        return self

    def stop(self):
        subprocess.run(self.as_user + [f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop"],
                       capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self):
        """Environment for the client tools to reach this server."""
        return {"PATH": "/usr/bin:/bin", "PGHOST": "127.0.0.1", "PGPORT": str(self.port),
                "PGUSER": SUPERUSER, "PGPASSWORD": PASSWORD}

    def psql(self, db, sql):
        out = subprocess.run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", db, "-c", sql],
                             env=self.env(), check=True, capture_output=True, text=True)
        return out.stdout

    def url(self, db, password=PASSWORD):
        from urllib.parse import quote
        return f"postgresql://{SUPERUSER}:{quote(password, safe='')}@127.0.0.1:{self.port}/{db}"

    def create_sample(self, db, rows=1000):
        self.psql("postgres", f"CREATE DATABASE {db}")
        self.psql(db, "CREATE TABLE clusters (id serial PRIMARY KEY, name text NOT NULL, "
                      "created timestamptz NOT NULL DEFAULT now(), config jsonb)")
        self.psql(db, f"INSERT INTO clusters (name, config) SELECT 'cluster-' || g, "
                      f"jsonb_build_object('nodes', g % 7, 'zone', 'z' || (g % 3)) "
                      f"FROM generate_series(1, {rows}) g")
        self.psql(db, "CREATE VIEW big_clusters AS SELECT * FROM clusters WHERE (config->>'nodes')::int > 4")
