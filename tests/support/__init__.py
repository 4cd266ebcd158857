"""What the Python tests share: runs of the project's programs (program), fake pg_dump and
pg_restore scripts and the test base that installs them (fakes), a temp-dir test base (tempdir)
and a throwaway PostgreSQL 15 server (pgserver).

Found through PYTHONPATH=tests: CTest sets it for the end-to-end and deployment tests,
scripts/test for the reliability harnesses, scripts/build-image for the image smoke test.
"""

import os

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The configured build tree whose programs the tests run.
BUILD_DIR = os.path.abspath(os.environ.get("VELKARO_BUILD_DIR") or os.path.join(SOURCE_DIR, "build"))
