"""A throwaway PostgreSQL 15 server on 127.0.0.1 with password authentication, for tests; with
tls=True it accepts only TLS connections, with a server certificate signed by a CA made here.

initdb refuses to run as root, so the cluster belongs to the `postgres` OS user when we are root.
"""

import os
import re
import shutil
import subprocess
import tempfile

from support import free_port

PG_BIN = "/usr/lib/postgresql/15/bin"
SUPERUSER = "postgres"
# Deliberately awkward: every character here must survive the URL split and PGPASSWORD.
PASSWORD = "s3cr:t p@ss/w%rd+&="


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(directory, name):
    """A self-signed CA: returns (certificate, key) paths in `directory`, the certificate 0644."""
    cert, key = os.path.join(directory, f"{name}.crt"), os.path.join(directory, f"{name}.key")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", f"/CN=velkaro test {name}", "-keyout", key, "-out", cert,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
             cwd=directory)
    os.chmod(cert, 0o644)
    return cert, key


def _server_without(root, extension):
    """A postgres binary that cannot find `extension`: the server looks for extensions in the
    share directory beside its own (resolved) path, so a copy of the binary gets a share directory
    of links to the real one's files, less that extension's. Returns the copy's path."""
    bindir = os.path.join(root, "lib", "postgresql", "15", "bin")
    share = os.path.join(root, "share", "postgresql", "15")
    os.makedirs(bindir)
    os.makedirs(os.path.join(share, "extension"))
    shutil.copy2(os.path.join(PG_BIN, "postgres"), bindir)
    os.symlink("/usr/lib/postgresql/15/lib", os.path.join(root, "lib", "postgresql", "15", "lib"))
    real_share = "/usr/share/postgresql/15"
    for name in os.listdir(real_share):
        if name != "extension":
            os.symlink(os.path.join(real_share, name), os.path.join(share, name))
    for name in os.listdir(os.path.join(real_share, "extension")):
        if not re.match(re.escape(extension) + r"(--|\.control$)", name):
            os.symlink(os.path.join(real_share, "extension", name), os.path.join(share, "extension", name))
    return os.path.join(bindir, "postgres")


class Server:
    def __init__(self, tls=False, without_extension=None):
        self.root = tempfile.mkdtemp(prefix="velkaro-pg-")
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        self.port = free_port()
        self.as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        self.tls = tls
        self.ca_cert = None  # with tls: the CA that signed the server's certificate
        # An extension that this server does not have, though the machine's PostgreSQL does.
        self.without_extension = without_extension

    def _make_certificates(self):
        """A CA, and a server certificate for 127.0.0.1 and localhost signed by it."""
        tls = os.path.join(self.root, "tls")
        os.mkdir(tls)
        os.chmod(tls, 0o755)
        self.ca_cert, ca_key = make_ca(tls, "ca")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr", cwd=tls)
        with open(os.path.join(tls, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", self.ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                 "-days", "2", "-extfile", "server.ext", "-out", "server.crt", cwd=tls)
        os.remove(ca_key)
        key = os.path.join(tls, "server.key")
        os.chmod(key, 0o600)  # the server refuses a key that others can read
        self._owned(key)
        return os.path.join(tls, "server.crt"), key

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
        if self.tls:
            cert, key = self._make_certificates()
            opts += f" -c ssl=on -c ssl_cert_file={cert} -c ssl_key_file={key}"
            # TCP only with TLS, so that a run which connects at all has verified the server.
            hba = os.path.join(self.data, "pg_hba.conf")
            with open(hba) as f:
                lines = [re.sub(r"^host(\s)", r"hostssl\1", line) for line in f]
            with open(hba, "w") as f:
                f.writelines(lines)
        binary = []
        if self.without_extension:
            binary = ["-p", _server_without(os.path.join(self.root, "install"), self.without_extension)]
        subprocess.run(self.as_user + [f"{PG_BIN}/pg_ctl", "-D", self.data, "-o", opts, "-w", *binary,
                                       "-l", os.path.join(self.root, "log"), "start"],
                       check=True, capture_output=True)
        return self

    def stop(self):
        subprocess.run(self.as_user + [f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop"],
                       capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self):
        """Environment for the client tools to reach this server."""
        env = {"PATH": "/usr/bin:/bin", "PGHOST": "127.0.0.1", "PGPORT": str(self.port),
               "PGUSER": SUPERUSER, "PGPASSWORD": PASSWORD}
        if self.tls:
            env.update(PGSSLMODE="verify-full", PGSSLROOTCERT=self.ca_cert)
        return env

    def psql(self, db, sql):
        out = subprocess.run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-d", db, "-c", sql],
                             env=self.env(), check=True, capture_output=True, text=True)
        return out.stdout

    def url(self, db, password=PASSWORD, user=SUPERUSER):
        from urllib.parse import quote
        return f"postgresql://{user}:{quote(password, safe='')}@127.0.0.1:{self.port}/{db}"

    def create_role(self, name, password=PASSWORD, createdb=False):
        """A role that may log in with `password`, and create databases only if `createdb`."""
        escaped = password.replace("'", "''")
        self.psql("postgres", f"CREATE ROLE {name} LOGIN {'CREATEDB' if createdb else 'NOCREATEDB'} "
                              f"PASSWORD '{escaped}'")

    def databases(self):
        return set(self.psql("postgres", "SELECT datname FROM pg_database").split())

    def started_with_sample(self, rows, more_sql=""):
        """Starts the server with the sample database "control" and `more_sql` run in it."""
        self.start()
        self.create_sample("control", rows=rows)
        if more_sql:
            self.psql("control", more_sql)
        return self

    def create_sample(self, db, rows=1000):
        self.psql("postgres", f"CREATE DATABASE {db}")
        self.psql(db, "CREATE TABLE clusters (id serial PRIMARY KEY, name text NOT NULL, "
                      "created timestamptz NOT NULL DEFAULT now(), config jsonb)")
        self.psql(db, f"INSERT INTO clusters (name, config) SELECT 'cluster-' || g, "
                      f"jsonb_build_object('nodes', g % 7, 'zone', 'z' || (g % 3)) "
                      f"FROM generate_series(1, {rows}) g")
        self.psql(db, "CREATE VIEW big_clusters AS SELECT * FROM clusters WHERE (config->>'nodes')::int > 4")
