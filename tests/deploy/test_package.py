"""The Debian package that CPack builds from a configured build directory: what it holds, what it
depends on, that lintian finds no error or warning in it, and that its binary and manual page
work once unpacked; and that the image recipe in deploy/container installs this package as it is
built (scripts/build-image builds and tries the image itself).

    PYTHONPATH=.. python3 -m unittest -v test_package   (from tests/deploy; VELKARO_BUILD_DIR names
    a build tree other than build/)
"""

import fnmatch
import glob
import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support import BUILD_DIR, SOURCE_DIR, program


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


class Package:
    """The package, built once for the module."""

    @classmethod
    def build(cls):
        cls.work = tempfile.mkdtemp(prefix="velkaro-deb-")
        run("cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-G", "DEB", "-B", cls.work)
        debs = glob.glob(os.path.join(cls.work, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.info = run("dpkg-deb", "--info", cls.deb)
        cls.contents = {line.split()[-1] for line in run("dpkg-deb", "--contents", cls.deb).splitlines()}
        cls.root = os.path.join(cls.work, "root")
        run("dpkg-deb", "--extract", cls.deb, cls.root)

    @classmethod
    def field(cls, name):
        m = re.search(rf"^ {name}: (.*)$", cls.info, re.M)
        return m.group(1) if m else ""


def setUpModule():
    Package.build()


def tearDownModule():
    shutil.rmtree(Package.work, ignore_errors=True)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb, cls.info, cls.contents, cls.root, cls.work = (Package.deb, Package.info, Package.contents,
                                                                Package.root, Package.work)

    def field(self, name):
        return Package.field(name)

    def test_identity_and_dependencies(self):
        self.assertEqual(self.field("Package"), "velkaro-backup")
        self.assertRegex(os.path.basename(self.deb), r"^velkaro-backup_[0-9.]+_[a-z0-9]+\.deb$")
        depends = [alt.strip() for alt in self.field("Depends").split(",")]
        # The tools are run, not linked: only the declared dependency brings them.
        self.assertTrue(any(d.startswith("postgresql-client |") or d == "postgresql-client" for d in depends),
                        depends)
        # Found by dpkg-shlibdeps from the binaries themselves: the image gets them through these.
        for library in ["libc6", "libssl3", "libcurl4", "libpugixml1v5"]:
            self.assertTrue(any(d.startswith(library) for d in depends), (library, depends))
        # The guide's recipe for restoring from the store without this tool needs these.
        suggests = {alt.strip() for d in self.field("Suggests").split(",") for alt in d.split("|")}
        self.assertLessEqual({"age", "curl", "jq"}, suggests, suggests)

    def test_files_where_the_units_and_man_expect_them(self):
        for path in ["./usr/bin/velkaro-backup",
                     "./usr/bin/velkaro-backupctl",
                     "./usr/share/man/man1/velkaro-backup.1.gz",
                     "./usr/share/man/man1/velkaro-backupctl.1.gz",
                     "./usr/lib/systemd/system/velkaro-backup-drill.service",
                     "./usr/lib/systemd/system/velkaro-backup-drill.timer",
                     "./usr/lib/systemd/system/velkaro-backup-push.service",
                     "./usr/lib/systemd/system/velkaro-backup-push.timer",
                     "./usr/share/doc/velkaro-backup/operations.md",
                     "./usr/share/doc/velkaro-backup/examples/velkaro-backup.rules.yml",
                     "./usr/share/doc/velkaro-backup/copyright",
                     "./usr/share/doc/velkaro-backup/changelog.gz",
                     "./usr/lib/systemd/system/velkaro-backup.service",
                     "./usr/lib/systemd/system/velkaro-backup.timer",
                     "./usr/lib/systemd/system/velkaro-backup-notify@.service",
                     "./usr/lib/systemd/system/velkaro-backup@.service",
                     "./usr/lib/systemd/system/velkaro-backup@.timer",
                     "./usr/lib/systemd/system/velkaro-backup-push@.service",
                     "./usr/lib/systemd/system/velkaro-backup-push@.timer",
                     "./usr/lib/systemd/system/velkaro-backup-drill@.service",
                     "./usr/lib/systemd/system/velkaro-backup-drill@.timer",
                     "./usr/libexec/velkaro-backup/notify-failure",
                     "./usr/lib/sysusers.d/velkaro-backup.conf"]:
            with self.subTest(path):
                self.assertIn(path, self.contents)
        units = os.path.join(self.root, "usr/lib/systemd/system")
        with open(os.path.join(units, "velkaro-backup.service")) as f:
            self.assertIn("ExecStart=/usr/bin/velkaro-backup\n", f.read())
        with open(os.path.join(units, "velkaro-backup-notify@.service")) as f:
            self.assertIn("ExecStart=/usr/libexec/velkaro-backup/notify-failure %i\n", f.read())

    def test_lintian_finds_no_error_or_warning(self):
        r = subprocess.run(["lintian", "--display-info", "--pedantic", "--fail-on", "error,warning", self.deb],
                           capture_output=True, text=True)
        tags = r.stdout.splitlines()
        self.assertEqual([t for t in tags if t[:2] in ("E:", "W:")], [], r.stdout)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_description_is_a_summary_and_one_paragraph(self):
        control = run("dpkg-deb", "--field", self.deb, "Description")
        summary, *extended = control.rstrip("\n").split("\n")
        self.assertLessEqual(len(summary), 80)
        self.assertFalse(summary.lower().startswith("velkaro-backup"), "the synopsis must not restart with the name")
        self.assertGreaterEqual(len(extended), 2)
        for line in extended:
            with self.subTest(line):
                self.assertRegex(line, r"^ \S", "one space: a line with more is shown verbatim")
                self.assertLessEqual(len(line), 80)
        self.assertNotEqual(extended[0].strip(), summary.strip())

    def test_changelog_names_the_packaged_version(self):
        with gzip.open(os.path.join(self.root, "usr/share/doc/velkaro-backup/changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertRegex(first, r"^velkaro-backup \(([^)]+)\) ")
        self.assertEqual(re.match(r"^\S+ \(([^)]+)\)", first).group(1), self.field("Version"))

    def test_configuring_creates_the_user_the_service_runs_as(self):
        control = os.path.join(self.work, "control")
        run("dpkg-deb", "--control", self.deb, control)
        postinst = os.path.join(control, "postinst")
        self.assertTrue(os.access(postinst, os.X_OK))
        run("sh", "-n", postinst)
        with open(postinst) as f:
            self.assertIn("systemd-sysusers velkaro-backup.conf", f.read())

        # What the postinst asks systemd-sysusers for, done in a scratch root.
        scratch = os.path.join(self.work, "sysusers-root")
        os.makedirs(os.path.join(scratch, "etc"))
        run("systemd-sysusers", f"--root={scratch}", os.path.join(self.root, "usr/lib/sysusers.d/velkaro-backup.conf"))
        with open(os.path.join(scratch, "etc/passwd")) as f:
            users = {line.split(":")[0]: line.split(":") for line in f}
        with open(os.path.join(scratch, "etc/group")) as f:
            groups = {line.split(":")[0] for line in f}
        with open(os.path.join(self.root, "usr/lib/systemd/system/velkaro-backup.service")) as f:
            unit = dict(line.rstrip("\n").split("=", 1) for line in f if re.match(r"^(User|Group)=", line))
        self.assertIn(unit["User"], users)
        self.assertIn(unit["Group"], groups)
        self.assertTrue(users[unit["User"]][-1].strip().endswith("nologin"))

    def test_packaged_binary_runs_and_fails_cleanly_without_settings(self):
        binary = os.path.join(self.root, "usr/bin/velkaro-backup")
        r = program.run({}, binary=binary)
        self.assertEqual((r.rc, r.stdout, r.stderr.decode()),
                         (1, b"", program.FAILURE_PREFIX + "DATABASE_URL must be a PostgreSQL URL with a host\n"))

    def test_packaged_manual_pages_render_without_warnings(self):
        for page_name in ["velkaro-backup.1.gz", "velkaro-backupctl.1.gz"]:
            with self.subTest(page_name):
                with gzip.open(os.path.join(self.root, "usr/share/man/man1", page_name), "rb") as f:
                    page = f.read()
                r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page, capture_output=True)
                self.assertEqual((r.returncode, r.stderr), (0, b""))


def containerfile_instructions():
    """[(INSTRUCTION, arguments)] of the Containerfile, continuation lines joined."""
    with open(os.path.join(SOURCE_DIR, "deploy/container/Containerfile")) as f:
        text = re.sub(r"\\\n", " ", "".join(line for line in f if not line.lstrip().startswith("#")))
    return [(m.group(1), " ".join(m.group(2).split())) for m in re.finditer(r"(?m)^([A-Z]+) (.*)$", text)]


class ContainerRecipe(unittest.TestCase):
    """deploy/container/Containerfile against the package built above."""

    @classmethod
    def setUpClass(cls):
        cls.steps = containerfile_instructions()

    def args(self, instruction):
        return [a for i, a in self.steps if i == instruction]

    def test_base_is_debian_12(self):
        self.assertEqual(self.args("ARG")[0], "BASE=docker.io/library/debian:12-slim")
        self.assertEqual(self.steps[0][0], "ARG", "BASE must be declared before FROM")
        self.assertEqual(self.args("FROM"), ["${BASE}"])

    def test_installs_this_package_and_a_client_it_accepts(self):
        copied = [a.split() for a in self.args("COPY")]
        self.assertEqual(len(copied), 1)
        pattern, destination = copied[0]
        self.assertTrue(fnmatch.fnmatch(os.path.basename(Package.deb), pattern), (pattern, Package.deb))
        install = [a for a in self.args("RUN") if "apt-get install" in a]
        self.assertEqual(len(install), 1)
        words = install[0].split("&&")[1].split()
        packages = [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
        self.assertIn(destination.rstrip("/") + "/" + pattern, packages)
        clients = [alt.strip() for alt in Package.field("Depends").split(",")[0].split("|")]
        self.assertTrue(any(p in clients for p in packages), (packages, clients))

    def test_install_line_resolves_on_debian_12(self):
        install = next(a for a in self.args("RUN") if "apt-get install" in a)
        words = install.split("&&")[1].split()
        names = [w for w in words[words.index("install") + 1:] if not w.startswith("-") and "/" not in w]
        r = subprocess.run(["apt-get", "install", "--simulate", "--no-install-recommends", Package.deb, *names],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "\n(apt-get update first if no lists)")
        self.assertRegex(r.stdout, r"(?m)^Conf velkaro-backup ")

    def test_runs_the_packaged_binary_as_its_own_non_root_user(self):
        self.assertEqual(self.args("USER"), ["${UID}:${UID}"])
        uid = [a for a in self.args("ARG") if a.startswith("UID=")]
        self.assertEqual(len(uid), 1)
        self.assertGreater(int(uid[0].split("=")[1]), 0)
        useradd = next(a for a in self.args("RUN") if "useradd" in a)
        for option in ['--uid "${UID}"', '--gid "${UID}"', "--home-dir /home/velkaro-backup", "--create-home",
                       "--shell /usr/sbin/nologin"]:
            self.assertIn(option, useradd)
        self.assertIn('groupadd --system --gid "${UID}" velkaro-backup', useradd)
        # Made before the package is installed, so that the package finds the user there.
        runs = self.args("RUN")
        self.assertLess(runs.index(useradd), next(i for i, a in enumerate(runs) if "apt-get install" in a))
        self.assertIn("HOME=/home/velkaro-backup", self.args("ENV"))
        (entrypoint,) = [json.loads(a) for a in self.args("ENTRYPOINT")]
        self.assertEqual(len(entrypoint), 1)
        self.assertIn("." + entrypoint[0], Package.contents)


if __name__ == "__main__":
    unittest.main()
