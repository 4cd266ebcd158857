"""The manual page renders cleanly and documents every setting that the code reads; the documents'
database URLs are ones the command accepts (unless shown as refused), their links and the files
they name exist, and the PostgreSQL variables the deployment files set are documented.

    PYTHONPATH=.. python3 -m unittest -v test_docs   (from tests/deploy)
"""

import glob
import os
import re
import subprocess
import tempfile
import unittest

from support import SOURCE_DIR, program

MAN_PAGE = os.path.join(SOURCE_DIR, "man", "velkaro-backup.1")
CTL_MAN_PAGE = os.path.join(SOURCE_DIR, "man", "velkaro-backupctl.1")
# The companion's own code; what it reads is documented in its own manual page.
COMPANION_SOURCES = ["src/cmd/backupctl.cpp", "src/cmd/ctl_*.cpp", "src/ctl/*.cpp", "src/pg/*.cpp",
                     "src/config/remote_settings.cpp"]
GUIDE = os.path.join(SOURCE_DIR, "docs", "operations.md")
README = os.path.join(SOURCE_DIR, "README.md")
DEPLOY_FILES = ["deploy/systemd/velkaro-backup.service.in", "deploy/systemd/velkaro-backup-notify@.service.in",
                "deploy/systemd/velkaro-backup-drill.service.in", "deploy/kubernetes/drill-cronjob.yaml",
                "deploy/systemd/velkaro-backup-push.service.in", "deploy/kubernetes/drill-remote-cronjob.yaml",
                "deploy/kubernetes/cronjob.yaml", "deploy/kubernetes/backup-volume.yaml",
                "deploy/container/Containerfile"]
# URLs the documents show as refused, to tell the reader what does not work.
REFUSED_ON_PURPOSE = {"postgres:///db", "postgres:///control?host=/run/postgresql",
                      "postgresql://%2Frun%2Fpostgresql/control"}
URL_REFUSED = program.FAILURE_PREFIX + "DATABASE_URL must be a PostgreSQL URL with a host\n"


def settings_read_by_the_code(companion=None):
    """The settings named in src/: of the companion's own code (companion=True), of the rest
    (False), or of all of it."""
    ours = {os.path.normpath(p) for pattern in COMPANION_SOURCES for p in glob.glob(os.path.join(SOURCE_DIR, pattern))}
    names = set()
    for path in glob.glob(os.path.join(SOURCE_DIR, "src", "**", "*.cpp"), recursive=True):
        if companion is not None and (os.path.normpath(path) in ours) != companion:
            continue
        with open(path) as f:
            names |= set(re.findall(r'"((?:VELKARO|DATABASE)_[A-Z_]+)"', f.read()))
    return names


def read(path):
    with open(path) as f:
        return f.read()


def rendered(env_extra=None, page=MAN_PAGE):
    env = {**os.environ, "MANWIDTH": "100", **(env_extra or {})}
    r = subprocess.run(["man", "-l", page], env=env, check=True, capture_output=True, text=True)
    return r.stdout, r.stderr


class ManualPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        for page in (MAN_PAGE, CTL_MAN_PAGE):
            with self.subTest(os.path.basename(page)):
                r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                _, stderr = rendered(page=page)
                self.assertEqual(stderr, "")

    def test_companion_page_renders_and_names_every_subcommand(self):
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", CTL_MAN_PAGE], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        text = subprocess.run(["man", "-l", CTL_MAN_PAGE], env={**os.environ, "MANWIDTH": "100"}, check=True,
                              capture_output=True, text=True).stdout
        help_text = subprocess.run([program.built("VELKARO_CTL_BINARY", "velkaro-backupctl"), "--help"],
                                   capture_output=True, text=True).stdout
        for sub in re.findall(r"^  (\w+)\s", help_text.split("Subcommands:")[1], re.M):
            self.assertRegex(text, rf"(?m)^       {sub}\b")

    def test_environment_section_names_every_setting_the_code_reads(self):
        for page, companion, sample in [(MAN_PAGE, False, "DATABASE_URL"), (CTL_MAN_PAGE, True, "VELKARO_DRILL_URL")]:
            with self.subTest(os.path.basename(page)):
                text, _ = rendered(page=page)
                section = re.search(r"(?ms)^ENVIRONMENT$(.*?)^[A-Z][A-Z ]+$", text)
                self.assertIsNotNone(section, "no ENVIRONMENT section")
                names = settings_read_by_the_code(companion)
                self.assertIn(sample, names)  # the scan itself still finds the settings
                missing = sorted(n for n in names if n not in section.group(1))
                self.assertEqual(missing, [])

    def test_operations_guide_names_every_setting_the_code_reads(self):
        with open(os.path.join(SOURCE_DIR, "docs", "operations.md")) as f:
            guide = f.read()
        self.assertEqual(sorted(n for n in settings_read_by_the_code() if n not in guide), [])


class Examples(unittest.TestCase):
    def documents(self):
        """(name, text) of every document an operator reads, the manual page as rendered."""
        texts = [(os.path.relpath(p, SOURCE_DIR), read(p)) for p in [README, GUIDE]]
        texts.append(("man/velkaro-backup.1", rendered({"MANWIDTH": "300"})[0]))
        texts.append(("man/velkaro-backupctl.1", rendered({"MANWIDTH": "300"}, CTL_MAN_PAGE)[0]))
        texts += [(p, read(os.path.join(SOURCE_DIR, p))) for p in DEPLOY_FILES]
        return texts

    def test_database_urls_shown_are_accepted_unless_shown_as_refused(self):
        urls = set()
        for name, text in self.documents():
            for url in re.findall(r"postgres(?:ql)?://[^\s'\"`)\\]+", text):
                if "…" not in url:
                    urls.add((name, re.sub(r"<[^>]*>", "x", url).rstrip(".,;")))
        self.assertGreaterEqual(len(urls), 5, urls)
        self.assertTrue(REFUSED_ON_PURPOSE <= {u for _, u in urls}, "an example of refusal went missing")
        with tempfile.TemporaryDirectory() as tmp:
            for name, url in sorted(urls):
                with self.subTest(document=name, url=url):
                    # No pg_dump on PATH: an accepted URL gets as far as looking for it.
                    r = program.run({"PATH": tmp, "DATABASE_URL": url, "VELKARO_BACKUP_ALLOW_LOCAL": "1",
                                     "VELKARO_BACKUP_DIR": os.path.join(tmp, "backups")})
                    if url in REFUSED_ON_PURPOSE:
                        self.assertEqual(r.stderr.decode(), URL_REFUSED)
                    else:
                        self.assertIn('pg_dump failed: exec: "pg_dump": executable file not found', r.stderr.decode())

    def test_links_within_the_guide_reach_a_heading(self):
        guide = read(GUIDE)
        headings = set()
        for heading in re.findall(r"(?m)^#{1,6} (.+)$", re.sub(r"(?ms)^```.*?^```", "", guide)):
            headings.add(re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-"))
        links = set(re.findall(r"\]\(#([^)]+)\)", guide))
        self.assertGreater(len(links), 3)
        self.assertEqual(sorted(links - headings), [])

    def test_files_the_documents_name_exist(self):
        named = set()
        for name, text in self.documents():
            for path in re.findall(r"`((?:deploy|scripts|tests|docs|man|bench|src)/[\w./@-]+)`", text):
                named.add((name, path.rstrip(".")))
        self.assertGreater(len(named), 10)
        self.assertEqual(sorted((n, p) for n, p in named if not os.path.exists(os.path.join(SOURCE_DIR, p))), [])

    def test_postgresql_variables_the_deployment_sets_are_documented(self):
        names = set()
        for path in DEPLOY_FILES:
            names |= set(re.findall(r"(?:Environment=|name: |ENV )(PG[A-Z]+)", read(os.path.join(SOURCE_DIR, path))))
        self.assertIn("PGSSLROOTCERT", names)
        text, _ = rendered()
        section = re.search(r"(?ms)^ENVIRONMENT$(.*?)^[A-Z][A-Z ]+$", text).group(1)
        guide = read(GUIDE)
        self.assertEqual(sorted(n for n in names | {"PGPASSFILE"} if n not in section or n not in guide), [])

    def test_the_ca_path_the_guide_installs_is_the_units(self):
        unit = read(os.path.join(SOURCE_DIR, "deploy/systemd/velkaro-backup.service.in"))
        (ca,) = re.findall(r"(?m)^Environment=PGSSLROOTCERT=(\S+)$", unit)
        self.assertRegex(read(GUIDE), rf"(?m)^install -m 0644 \S+ {re.escape(ca)}$")


if __name__ == "__main__":
    unittest.main()
