"""The manual page renders cleanly, and documents every setting that the code reads.

    python3 -m unittest -v test_docs   (from tests/deploy)
"""

import glob
import os
import re
import subprocess
import unittest

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(SOURCE_DIR, "man", "velkaro-backup.1")


def settings_read_by_the_code():
    names = set()
    for path in glob.glob(os.path.join(SOURCE_DIR, "src", "**", "*.cpp"), recursive=True):
        with open(path) as f:
            names |= set(re.findall(r'"((?:VELKARO|DATABASE)_[A-Z_]+)"', f.read()))
    return names


def rendered(env_extra=None):
    env = dict(os.environ, MANWIDTH="100", **(env_extra or {}))
    r = subprocess.run(["man", "-l", MAN_PAGE], env=env, check=True, capture_output=True, text=True)
    return r.stdout, r.stderr


class ManualPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", MAN_PAGE], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        _, stderr = rendered()
        self.assertEqual(stderr, "")

    def test_environment_section_names_every_setting_the_code_reads(self):
        text, _ = rendered()
        section = re.search(r"(?ms)^ENVIRONMENT$(.*?)^[A-Z][A-Z ]+$", text)
        self.assertIsNotNone(section, "no ENVIRONMENT section")
        names = settings_read_by_the_code()
        self.assertIn("DATABASE_URL", names)  # the scan itself still finds the settings
        missing = sorted(n for n in names if n not in section.group(1))
        self.assertEqual(missing, [])

    def test_operations_guide_names_every_setting_the_code_reads(self):
        with open(os.path.join(SOURCE_DIR, "docs", "operations.md")) as f:
            guide = f.read()
        self.assertEqual(sorted(n for n in settings_read_by_the_code() if n not in guide), [])


if __name__ == "__main__":
    unittest.main()
