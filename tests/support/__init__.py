"""What the Python tests share: runs of the project's programs (program), fake pg_dump and
pg_restore scripts and the test base that installs them (fakes), a temp-dir test base (tempdir),
a throwaway PostgreSQL 15 server (pgserver), archive/manifest pairs made by hand (pairs),
node_exporter and Prometheus servers (prometheus), and the object store's buckets, settings and
signed manifests (s3store).

Found through PYTHONPATH=tests: CTest sets it for the end-to-end and deployment tests,
scripts/test for the reliability harnesses, scripts/build-image for the image smoke test.
"""

import os
import socket

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The configured build tree whose programs the tests run.
BUILD_DIR = os.path.abspath(os.environ.get("VELKARO_BUILD_DIR") or os.path.join(SOURCE_DIR, "build"))


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
