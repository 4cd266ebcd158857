"""The systemd units, checked as installed: `cmake --install` into a scratch root (DESTDIR) with
the package's prefix /usr and with /usr/local, then `systemd-analyze verify` and
`systemd-analyze security` against that root.

Installing first means the unit's ExecStart= and Documentation= are checked against where the
build really puts the binary and the manual page, not against a path typed into the test.

    PYTHONPATH=.. python3 -m unittest -v test_systemd   (from tests/deploy, as root; VELKARO_BUILD_DIR
    names a build tree other than build/)
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from datetime import datetime, timedelta

from support import BUILD_DIR
from support.fakes import write_tool

UNITS = ["velkaro-backup.service", "velkaro-backup.timer"]
DRILL_UNITS = ["velkaro-backup-drill.service", "velkaro-backup-drill.timer"]
PUSH_UNITS = ["velkaro-backup-push.service", "velkaro-backup-push.timer"]
NOTIFY_TEMPLATE = "velkaro-backup-notify@.service"
# What OnFailure= of the service starts when a run fails.
NOTIFY_INSTANCE = "velkaro-backup-notify@velkaro-backup.service.service"
DRILL_NOTIFY_INSTANCE = "velkaro-backup-notify@velkaro-backup-drill.service.service"
PUSH_NOTIFY_INSTANCE = "velkaro-backup-notify@velkaro-backup-push.service.service"
PREFIXES = ["/usr", "/usr/local"]
# A host with several databases: each template, an instance per database, and the plain unit it
# follows in everything but the instance's own names.
TEMPLATES = {"velkaro-backup@.service": UNITS[0], "velkaro-backup@.timer": UNITS[1],
             "velkaro-backup-drill@.service": DRILL_UNITS[0], "velkaro-backup-drill@.timer": DRILL_UNITS[1],
             "velkaro-backup-push@.service": PUSH_UNITS[0], "velkaro-backup-push@.timer": PUSH_UNITS[1]}
INSTANCES = ["billing", "crm.eu-1"]


def instance_of(template, instance):
    return template.replace("@.", f"@{instance}.")


# Every instance unit that verify() checks, and the notification each service starts on failure.
INSTANCE_UNITS = [instance_of(t, i) for t in TEMPLATES for i in INSTANCES] + [
    f"{NOTIFY_TEMPLATE.replace('@.service', '')}@{instance_of(t, i)}.service"
    for t in TEMPLATES if t.endswith(".service") for i in INSTANCES]

# Exposure checks of `systemd-analyze security` that stay open on purpose: pg_dump needs TCP to
# the database (whose address is site-specific, so no IP allow list) and Unix sockets for name
# lookups (nss-systemd, systemd-resolved), files on NFS must keep their real owner (no user
# namespace), and the rest buy nothing for one run.
OPEN_ON_PURPOSE = {
    "RestrictAddressFamilies=~AF_UNIX",
    "RestrictAddressFamilies=~AF_(INET|INET6)",
    "PrivateNetwork=",
    "IPAddressDeny=",
    "PrivateUsers=",
    "RootDirectory=/RootImage=",
    "ProcSubset=",
    "DeviceAllow=",
    "SystemCallFilter=~@resources",
}
# Of those, the ones that must stay open or no backup can be made.
MUST_STAY_OPEN = {
    "RestrictAddressFamilies=~AF_UNIX",
    "RestrictAddressFamilies=~AF_(INET|INET6)",
    "PrivateNetwork=",
}


def systemd_seconds(text):
    """A systemd time span such as "30min" or "1h 15min" in seconds."""
    units = {"s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600, "hr": 3600}
    return sum(int(n) * units[u] for n, u in re.findall(r"(\d+)\s*([a-z]+)", text))


def unit_settings(path):
    """[Section] -> key -> list of values, in order (systemd allows a key many times)."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = settings.setdefault(line.strip("[]"), {})
                continue
            key, _, value = line.partition("=")
            section.setdefault(key.strip(), []).append(value.strip())
    return settings


def published_drill_textfile(drill):
    """Where the drill (or push) unit publishes its textfile, checked against where the drill writes it:
    its runtime directory, from which the helper of ExecStopPost= (failures ignored) copies it."""
    (written,) = re.findall(r"--textfile (\S+)", drill["ExecStart"][0])
    assert written.startswith(f"/run/{drill['RuntimeDirectory'][0]}/"), written
    (publish,) = drill["ExecStopPost"]
    helper, source, target = publish.split()
    assert helper.startswith("-") and helper.endswith("/publish-drill-metrics"), helper
    assert source == written, (source, written)
    return (target,)


class InstalledRoot:
    """A scratch root holding the distribution's own units and this project's installation."""

    def __init__(self, build_dir, prefix="/usr"):
        self.path = tempfile.mkdtemp(prefix="velkaro-units-")
        self.prefix = prefix
        shutil.copytree("/usr/lib/systemd/system", os.path.join(self.path, "usr/lib/systemd/system"),
                        symlinks=True)
        subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True, capture_output=True,
                       env=dict(os.environ, DESTDIR=self.path))
        self.units = os.path.join(self.path, prefix.lstrip("/"), "lib/systemd/system")

    def unit(self, name):
        return os.path.join(self.units, name)

    def edit(self, name, pattern, replacement):
        with open(self.unit(name)) as f:
            text = f.read()
        edited, n = re.subn(pattern, replacement, text, flags=re.M)
        assert n, f"{pattern!r} not found in {name}"
        with open(self.unit(name), "w") as f:
            f.write(edited)

    def verify(self):
        """(exit status, everything systemd-analyze said). Warnings count as findings."""
        env = dict(os.environ, MANPATH=os.path.join(self.path, self.prefix.lstrip("/"), "share/man"))
        r = subprocess.run(["systemd-analyze", "verify", f"--root={self.path}", *UNITS, NOTIFY_INSTANCE,
                            *DRILL_UNITS, DRILL_NOTIFY_INSTANCE, *PUSH_UNITS, PUSH_NOTIFY_INSTANCE,
                            *INSTANCE_UNITS],
                           env=env, capture_output=True, text=True)
        return r.returncode, (r.stdout + r.stderr).strip()

    def exposure(self, unit=UNITS[0]):
        """Check name -> True when the sandbox closes it."""
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={self.path}",
                            "--json=short", unit], check=True, capture_output=True, text=True)
        return {c["name"]: c["set"] for c in json.loads(r.stdout)}

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Units(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build_dir = BUILD_DIR

    def setUp(self):
        self.root = InstalledRoot(self.build_dir)
        self.addCleanup(self.root.remove)

    def test_units_verify_without_a_finding_and_name_the_install_prefix(self):
        for prefix in PREFIXES:
            with self.subTest(prefix=prefix):
                root = InstalledRoot(self.build_dir, prefix)
                self.addCleanup(root.remove)
                status, said = root.verify()
                self.assertEqual((status, said), (0, ""))
                service = unit_settings(root.unit(UNITS[0]))
                self.assertEqual(service["Service"]["ExecStart"], [f"{prefix}/bin/velkaro-backup"])
                notify = unit_settings(root.unit(NOTIFY_TEMPLATE))["Service"]["ExecStart"]
                self.assertEqual(notify, [f"{prefix}/libexec/velkaro-backup/notify-failure %i"])
                drill = unit_settings(root.unit(DRILL_UNITS[0]))["Service"]["ExecStart"]
                self.assertEqual([e.split()[:2] for e in drill], [[f"{prefix}/bin/velkaro-backupctl", "drill"]])
                push = unit_settings(root.unit(PUSH_UNITS[0]))["Service"]["ExecStart"]
                self.assertEqual([e.split()[:2] for e in push], [[f"{prefix}/bin/velkaro-backupctl", "push"]])
                for unit in [*UNITS, *DRILL_UNITS, *PUSH_UNITS, NOTIFY_TEMPLATE]:
                    with open(root.unit(unit)) as f:
                        self.assertNotRegex(f.read(), r"@[A-Z_]+@", f"{unit}: a placeholder left unfilled")

    def test_a_failed_run_starts_the_notification(self):
        for service, expected in [(UNITS[0], NOTIFY_INSTANCE), (DRILL_UNITS[0], DRILL_NOTIFY_INSTANCE),
                                  (PUSH_UNITS[0], PUSH_NOTIFY_INSTANCE)]:
            with self.subTest(service):
                # verify does not notice an OnFailure= unit that nobody installed.
                on_failure = unit_settings(self.root.unit(service))["Unit"]["OnFailure"]
                self.assertEqual(len(on_failure), 1)
                instance = on_failure[0].replace("%n", service)
                self.assertEqual(instance, expected, "verify() checks this instance")
                self.assertTrue(os.path.isfile(self.root.unit(re.sub(r"@.+\.service$", "@.service", instance))))

    def test_sandbox_is_closed_except_where_the_backup_needs_it(self):
        for service in (UNITS[0], DRILL_UNITS[0], PUSH_UNITS[0]):
            with self.subTest(service):
                checks = self.root.exposure(service)
                left_open = sorted(name for name, closed in checks.items()
                                   if not closed and name not in OPEN_ON_PURPOSE)
                self.assertEqual(left_open, [], "hardening checks left open")
                closed_needed = sorted(name for name in MUST_STAY_OPEN if checks.get(name, True))
                self.assertEqual(closed_needed, [], "the run needs these open to reach the database")

    def test_drill_reads_the_backups_writes_only_its_metrics_and_gets_the_url_from_a_file(self):
        backup = unit_settings(self.root.unit(UNITS[0]))["Service"]
        drill = unit_settings(self.root.unit(DRILL_UNITS[0]))["Service"]
        # The same hardening as the backup, directive by directive, apart from what it may write.
        differs = {"ExecStart", "ExecStopPost", "EnvironmentFile", "Environment", "ReadWritePaths",
                   "RuntimeDirectory", "TimeoutStopSec"}
        self.assertEqual({k: v for k, v in drill.items() if k not in differs},
                         {k: v for k, v in backup.items() if k not in differs})
        env = dict(v.split("=", 1) for v in drill.get("Environment", []))
        backup_env = dict(v.split("=", 1) for v in backup.get("Environment", []))
        for name in ("VELKARO_BACKUP_MOUNT", "VELKARO_BACKUP_DIR", "PGSSLROOTCERT"):
            self.assertEqual(env[name], backup_env[name], name)
        self.assertNotIn("VELKARO_DRILL_URL", env, "the URL carries the password: EnvironmentFile= only")
        (env_file,) = drill["EnvironmentFile"]
        self.assertTrue(env_file.startswith("/etc/velkaro-backup/"))
        self.assertNotEqual(drill["EnvironmentFile"], backup["EnvironmentFile"], "the drill server's own URL")
        # ProtectSystem=strict leaves the backups read-only; only the runtime directory, where the
        # drill writes its result, and the textfile's directory, where it is published, are written.
        (textfile,) = published_drill_textfile(drill)
        self.assertEqual(drill["ReadWritePaths"], ["-" + os.path.dirname(textfile)])
        self.assertEqual(drill["ProtectSystem"], ["strict"])
        unit = unit_settings(self.root.unit(DRILL_UNITS[0]))["Unit"]
        self.assertIn(UNITS[0], unit["After"][0].split())

    def test_push_follows_each_successful_backup_and_gets_its_secret_as_a_credential(self):
        backup_unit = unit_settings(self.root.unit(UNITS[0]))
        push_unit = unit_settings(self.root.unit(PUSH_UNITS[0]))
        backup, push = backup_unit["Service"], push_unit["Service"]
        # Only a successful backup starts a push; the push waits for a backup started with it.
        self.assertEqual(backup_unit["Unit"]["OnSuccess"], [PUSH_UNITS[0]])
        self.assertIn(UNITS[0], push_unit["Unit"]["After"][0].split())
        # The same hardening as the backup, directive by directive, apart from what it may write
        # and the credential it gets.
        differs = {"ExecStart", "ExecStopPost", "EnvironmentFile", "Environment", "ReadWritePaths",
                   "RuntimeDirectory", "LoadCredential"}
        self.assertEqual({k: v for k, v in push.items() if k not in differs},
                         {k: v for k, v in backup.items() if k not in differs})
        self.assertIn("--textfile", push["ExecStart"][0])
        # The secret key comes only as a credential: its name in LoadCredential=, and the file
        # that push reads in systemd's credentials directory (%d).
        credentials = dict(c.split(":", 1) for c in push["LoadCredential"])
        self.assertTrue(all(source.startswith("/etc/velkaro-backup/") for source in credentials.values()), credentials)
        env = dict(v.split("=", 1) for v in push["Environment"])
        # The secret key and the manifests' signing key, each only as a credential.
        self.assertEqual({env["AWS_SECRET_ACCESS_KEY_FILE"], env["VELKARO_REMOTE_SIGNING_KEY_FILE"]},
                         {f"%d/{name}" for name in credentials})
        self.assertNotIn("AWS_SECRET_ACCESS_KEY", env)
        self.assertNotIn("VELKARO_REMOTE_IDENTITY_FILE", env, "push only encrypts: no identity")
        backup_env = dict(v.split("=", 1) for v in backup["Environment"])
        for key in ("VELKARO_BACKUP_MOUNT", "VELKARO_BACKUP_DIR", "VELKARO_BACKUP_RETENTION_DAYS"):
            self.assertEqual(env[key], backup_env[key], key)
        (env_file,) = push["EnvironmentFile"]
        self.assertTrue(env_file.startswith("/etc/velkaro-backup/"))
        self.assertNotEqual(push["EnvironmentFile"], backup["EnvironmentFile"], "no database URL for push")
        # Backups only read; the textfile lands beside the others under a name of its own.
        (textfile,) = published_drill_textfile(push)
        self.assertEqual(push["ReadWritePaths"], ["-" + os.path.dirname(textfile)])
        backup_textfile = backup["ExecStopPost"][0].split()[-1]
        self.assertEqual(os.path.dirname(textfile), os.path.dirname(backup_textfile))
        self.assertNotEqual(os.path.basename(textfile), os.path.basename(backup_textfile))
        timer = unit_settings(self.root.unit(PUSH_UNITS[1]))["Timer"]
        self.assertEqual(timer["Unit"], [PUSH_UNITS[0]])
        self.assertEqual(timer["Persistent"], ["true"])
        r = subprocess.run(["systemd-analyze", "calendar", "--iterations=5", *timer["OnCalendar"]],
                           check=True, capture_output=True, text=True)
        self.assertEqual(len(re.findall(r"(?:Next elapse|Iter\. #\d): ", r.stdout)), 5, r.stdout)

    def test_service_writes_only_where_it_backs_up_and_gets_the_url_from_a_file(self):
        service = unit_settings(self.root.unit(UNITS[0]))["Service"]
        env = dict(v.split("=", 1) for v in service.get("Environment", []))
        backup_dir = env["VELKARO_BACKUP_DIR"]
        # After every run, failed ones included, the metrics go to node_exporter's textfile
        # directory: a missing directory ("-") or a failed write must not fail the backup.
        (metrics,) = service["ExecStopPost"]
        binary, *args = metrics.split()
        self.assertEqual(binary, "-" + os.path.join(self.root.prefix, "bin", "velkaro-backupctl"))
        # --verify-newest: velkaro_backup_newest_verified, which the shipped rules alert on.
        self.assertEqual(args[:3], ["metrics", "--verify-newest", "--textfile"])
        textfile = args[3]
        drill = unit_settings(self.root.unit(DRILL_UNITS[0]))["Service"]
        (drill_textfile,) = published_drill_textfile(drill)
        self.assertEqual(os.path.dirname(textfile), os.path.dirname(drill_textfile))
        self.assertNotEqual(textfile, drill_textfile, "each would replace the other's metrics")
        # ProtectSystem=strict makes every other path read-only, so these must name one directory
        # each: the backups, and the metrics (which may be missing).
        self.assertEqual(service["ReadWritePaths"], [backup_dir, "-" + os.path.dirname(textfile)])
        self.assertTrue(backup_dir.startswith(env["VELKARO_BACKUP_MOUNT"].rstrip("/") + "/"))
        self.assertEqual(env.get("VELKARO_ENV"), "prod")
        self.assertNotIn("DATABASE_URL", env, "the URL carries the password: EnvironmentFile= only")
        self.assertEqual(len(service["EnvironmentFile"]), 1)
        self.assertTrue(service["EnvironmentFile"][0].startswith("/etc/"))
        # verify-full needs the CA, and the service user's home (/) has none.
        self.assertRegex(env.get("PGSSLROOTCERT", ""), r"^/etc/velkaro-backup/[^/]+\.crt$")

    def test_timer_is_daily_catches_up_and_spreads(self):
        timer = unit_settings(self.root.unit(UNITS[1]))["Timer"]
        r = subprocess.run(["systemd-analyze", "calendar", "--iterations=2", *timer["OnCalendar"]],
                           check=True, capture_output=True, text=True)
        elapses = [datetime.strptime(m, "%Y-%m-%d %H:%M:%S")
                   for m in re.findall(r"(?:Next elapse|Iter\. #2): \S+ (\S+ \S+) UTC", r.stdout)]
        self.assertEqual(len(elapses), 2, r.stdout)
        self.assertEqual(elapses[1] - elapses[0], timedelta(days=1))
        # verify does not notice a timer that starts a unit nobody installed.
        self.assertEqual(timer.get("Unit", [UNITS[0]]), [UNITS[0]])
        self.assertTrue(os.path.isfile(self.root.unit(UNITS[0])))
        self.assertEqual(timer["Persistent"], ["true"])
        self.assertTrue(timer["RandomizedDelaySec"][0])

    def test_drill_timer_is_weekly_and_after_that_days_backup(self):
        timer = unit_settings(self.root.unit(DRILL_UNITS[1]))["Timer"]
        backup_timer = unit_settings(self.root.unit(UNITS[1]))["Timer"]
        elapses = {}
        for name, settings in [("drill", timer), ("backup", backup_timer)]:
            r = subprocess.run(["systemd-analyze", "calendar", "--iterations=2", *settings["OnCalendar"]],
                               check=True, capture_output=True, text=True)
            elapses[name] = [datetime.strptime(m, "%Y-%m-%d %H:%M:%S")
                             for m in re.findall(r"(?:Next elapse|Iter\. #2): \S+ (\S+ \S+) UTC", r.stdout)]
        drill = elapses["drill"]
        self.assertEqual(drill[1] - drill[0], timedelta(days=7))
        # The backup runs daily: the drill starts after the latest start of that day's, delay included.
        self.assertEqual(elapses["backup"][1] - elapses["backup"][0], timedelta(days=1))
        backup_latest = elapses["backup"][0] + timedelta(seconds=systemd_seconds(backup_timer["RandomizedDelaySec"][0]))
        self.assertEqual(backup_latest.date(), elapses["backup"][0].date())
        self.assertGreater(drill[0].time(), backup_latest.time())
        self.assertEqual(timer["Unit"], [DRILL_UNITS[0]])
        self.assertTrue(os.path.isfile(self.root.unit(DRILL_UNITS[0])))
        self.assertEqual(timer["Persistent"], ["true"])


class Templates(unittest.TestCase):
    """The template units: an instance per database, each the plain unit with the instance's own
    directory, environment file, textfile, runtime directory and label, and nothing else apart."""

    # What the plain unit has where the template has the instance (after %i is replaced by "%i").
    PLAIN_NAMES = [("/mnt/dados/velkaro-backups/%i", "/mnt/dados/velkaro-backups/control-plane"),
                   ("@%i", "")]
    ENV_FILES = {UNITS[0]: "/etc/velkaro-backup/env", DRILL_UNITS[0]: "/etc/velkaro-backup/drill.env",
                 PUSH_UNITS[0]: "/etc/velkaro-backup/push.env"}

    def setUp(self):
        self.root = InstalledRoot(BUILD_DIR)
        self.addCleanup(self.root.remove)

    def as_plain(self, template, plain):
        """The template's settings with its instance's names turned into the plain unit's."""
        settings = unit_settings(self.root.unit(template))
        for section in settings.values():
            for key, values in section.items():
                for mine, theirs in self.PLAIN_NAMES:
                    values[:] = [v.replace(mine, theirs) for v in values]
        service = settings.get("Service", {})
        if service:
            env = service["Environment"]
            self.assertIn("VELKARO_INSTANCE_NAME=%i", env)
            env.remove("VELKARO_INSTANCE_NAME=%i")
            self.assertEqual(service["EnvironmentFile"], ["/etc/velkaro-backup/%i.env"])
            service["EnvironmentFile"] = [self.ENV_FILES[plain]]
        self.assertIn("%i", settings["Unit"].pop("Description")[0])
        return settings

    def test_each_template_is_its_plain_unit_but_for_the_instance(self):
        for template, plain in TEMPLATES.items():
            with self.subTest(template):
                expected = unit_settings(self.root.unit(plain))
                expected["Unit"].pop("Description")
                self.assertEqual(self.as_plain(template, plain), expected)

    def test_instances_verify_and_are_sandboxed_as_the_plain_units(self):
        status, said = self.root.verify()
        self.assertEqual((status, said), (0, ""))
        for template, plain in TEMPLATES.items():
            if template.endswith(".service"):
                with self.subTest(template):
                    self.assertEqual(self.root.exposure(instance_of(template, INSTANCES[0])),
                                     self.root.exposure(plain))

    def test_instances_keep_apart_from_each_other_and_the_plain_units(self):
        """What each instance writes and reads of its own, with %i filled in, is its alone."""
        owned = {}  # name of the thing -> {whose: value}
        for whose in [None, *INSTANCES]:
            for template, plain in TEMPLATES.items():
                if not template.endswith(".service"):
                    continue
                service = unit_settings(self.root.unit(template if whose else plain))["Service"]
                fill = (lambda text, whose=whose: text.replace("%i", whose)) if whose else (lambda text: text)
                env = dict(fill(v).split("=", 1) for v in service["Environment"])
                self.assertEqual(env.get("VELKARO_INSTANCE_NAME"), whose)
                things = {"directory": env["VELKARO_BACKUP_DIR"],
                          "textfile": fill(service["ExecStopPost"][0].split()[-1]),
                          "environment file": fill(service["EnvironmentFile"][0])}
                if "RuntimeDirectory" in service:
                    things["runtime directory"] = fill(service["RuntimeDirectory"][0])
                for thing, value in things.items():
                    owned.setdefault((template, thing), {})[whose] = value
                if template == "velkaro-backup@.service":
                    self.assertEqual(fill(service["ReadWritePaths"][0]), env["VELKARO_BACKUP_DIR"])
        for (template, thing), values in owned.items():
            with self.subTest(f"{template}: {thing}"):
                self.assertEqual(len(set(values.values())), len(values), values)
        textfiles = [v for (t, thing), values in owned.items() if thing == "textfile" for v in values.values()]
        self.assertEqual(len(set(textfiles)), len(textfiles), "one textfile would replace another")
        self.assertEqual({os.path.dirname(t) for t in textfiles}, {"/var/lib/prometheus/node-exporter"})

    def test_an_instance_starts_and_is_started_by_its_own_units(self):
        backup = unit_settings(self.root.unit("velkaro-backup@.service"))["Unit"]
        self.assertEqual(backup["OnSuccess"], ["velkaro-backup-push@%i.service"])
        self.assertEqual(backup["OnFailure"], ["velkaro-backup-notify@%n.service"])
        for template in ("velkaro-backup-drill@.service", "velkaro-backup-push@.service"):
            self.assertIn("velkaro-backup@%i.service", unit_settings(self.root.unit(template))["Unit"]["After"][0].split())
        for template in TEMPLATES:
            if template.endswith(".timer"):
                with self.subTest(template):
                    timer = unit_settings(self.root.unit(template))
                    self.assertEqual(timer["Timer"]["Unit"], [template.replace("@.timer", "@%i.service")])
                    self.assertEqual(timer["Install"]["WantedBy"], ["timers.target"])


class NotifyFailure(unittest.TestCase):
    """The helper that velkaro-backup-notify@.service runs, as installed, with stand-ins for the
    MTA's sendmail, systemctl and logger that record what they were given."""

    def setUp(self):
        self.root = InstalledRoot(BUILD_DIR)
        self.addCleanup(self.root.remove)
        self.helper = os.path.join(self.root.path, "usr/libexec/velkaro-backup/notify-failure")
        self.bin = os.path.join(self.root.path, "fake-bin")
        os.mkdir(self.bin)
        self.log = os.path.join(self.root.path, "log")
        self.fake("systemctl", 'echo "x $1 $2 $3 $4 $5 $6 $7" >>"$LOG"; '
                               'echo "velkaro-backup.service - Verified backup"; '
                               'echo "control-plane backup failed: pg_dump failed: exit status 1"; exit 3')
        self.fake("logger", 'echo "logger $*" >>"$LOG"')

    def fake(self, name, body):
        write_tool(self.bin, name, body + "\n")

    def notify(self, **env):
        return subprocess.run([self.helper, "velkaro-backup.service"], capture_output=True, text=True,
                              env={"PATH": f"{self.bin}:/usr/bin:/bin", "LOG": self.log, **env})

    def logged(self):
        with open(self.log) as f:
            return f.read()

    def test_mails_the_failed_units_status_to_the_recipient(self):
        self.fake("sendmail", 'echo "sendmail $*" >>"$LOG"; cat >"$LOG.mail"')
        for env, recipient in [({}, "root"), ({"VELKARO_NOTIFY_TO": "oncall@example.org"}, "oncall@example.org")]:
            with self.subTest(recipient=recipient):
                r = self.notify(**env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                with open(self.log + ".mail") as f:
                    headers, _, body = f.read().partition("\n\n")
                self.assertIn(f"To: {recipient}\n", headers + "\n")
                self.assertRegex(headers, r"(?m)^Subject: velkaro-backup\.service failed on \S+$")
                self.assertIn("control-plane backup failed: pg_dump failed", body)
                log = self.logged()
                self.assertIn("sendmail -oi -t", log)
                self.assertIn("x status --full --no-pager --lines=30 -- velkaro-backup.service", log)
                self.assertRegex(log, r"logger -p daemon\.crit .*velkaro-backup\.service failed")
                os.remove(self.log)

    def test_fails_without_sendmail_after_logging_the_failure(self):
        if os.path.exists("/usr/sbin/sendmail") or os.path.exists("/sbin/sendmail"):
            self.skipTest("this machine has an MTA, which the helper would find")
        r = self.notify()
        self.assertEqual(r.returncode, 1, r)
        log = self.logged()
        self.assertRegex(log, r"logger -p daemon\.crit .*velkaro-backup\.service failed")
        self.assertIn("no sendmail", log)

    def test_a_failing_sendmail_fails_the_notification(self):
        self.fake("sendmail", "cat >/dev/null; exit 75")
        self.assertNotEqual(self.notify().returncode, 0)


class PublishDrillMetrics(unittest.TestCase):
    """The helper of the drill unit's ExecStopPost=, as installed, with the variables systemd gives
    it after each way a drill can end."""

    # (how the drill ended, SERVICE_RESULT, EXIT_CODE, EXIT_STATUS, whether its result is published)
    ENDINGS = [
        ("passed", "success", "exited", "0", True),
        ("failed", "exit-code", "exited", "1", True),
        ("stopped with systemctl stop", "success", "killed", "TERM", False),
        ("stopped by TimeoutStartSec=", "timeout", "killed", "TERM", True),
        ("killed (an OOM kill)", "signal", "killed", "KILL", True),
    ]

    def setUp(self):
        self.root = InstalledRoot(BUILD_DIR)
        self.addCleanup(self.root.remove)
        self.helper = os.path.join(self.root.path, "usr/libexec/velkaro-backup/publish-drill-metrics")
        self.runtime = os.path.join(self.root.path, "run")
        self.textfiles = os.path.join(self.root.path, "textfiles")
        os.makedirs(self.runtime)
        os.makedirs(self.textfiles)
        self.written = os.path.join(self.runtime, "velkaro_backup_drill.prom")
        self.published = os.path.join(self.textfiles, "velkaro_backup_drill.prom")

    def publish(self, result, code, status):
        # The unit's UMask=0077: the published file must still be readable by node_exporter.
        return subprocess.run(["sh", "-c", 'umask 0077; exec "$0" "$@"', self.helper, self.written, self.published],
                              capture_output=True, text=True,
                              env={"PATH": "/usr/bin:/bin", "SERVICE_RESULT": result, "EXIT_CODE": code,
                                   "EXIT_STATUS": status})

    def test_each_ending_but_a_stop_publishes_the_result(self):
        for what, result, code, status, published in self.ENDINGS:
            with self.subTest(what):
                with open(self.published, "w") as f:
                    f.write("velkaro_backup_drill_success 1\n")  # last week's drill
                with open(self.written, "w") as f:
                    f.write("velkaro_backup_drill_success 0\n")
                r = self.publish(result, code, status)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                with open(self.published) as f:
                    self.assertEqual(f.read(), "velkaro_backup_drill_success %d\n" % (0 if published else 1))
                self.assertEqual(os.stat(self.published).st_mode & 0o777, 0o644)
                self.assertEqual(sorted(os.listdir(self.textfiles)), ["velkaro_backup_drill.prom"])

    def test_a_missing_textfile_directory_fails_only_the_helper(self):
        os.rmdir(self.textfiles)
        with open(self.written, "w") as f:
            f.write("velkaro_backup_drill_success 1\n")
        self.assertNotEqual(self.publish("success", "exited", "0").returncode, 0)
        # ... which the unit ignores, as the backup unit ignores a failed metrics step.
        drill = unit_settings(self.root.unit(DRILL_UNITS[0]))["Service"]
        self.assertTrue(drill["ExecStopPost"][0].startswith("-"))


class Harness(unittest.TestCase):
    """The checks above must fail on broken units, or their passing says nothing."""

    BROKEN = [
        # (what is broken, unit, pattern, replacement)
        ("misspelt directive", UNITS[0], r"^UMask=", "Umask="),
        ("bad value", UNITS[0], r"^ProtectHome=yes", "ProtectHome=yess"),
        ("ExecStart not where the install puts the binary", UNITS[0], r"^ExecStart=/usr/bin/", "ExecStart=/usr/sbin/"),
        ("manual page that is not installed", UNITS[1], r"^Documentation=.*", "Documentation=man:velkaro-backupd(8)"),
        ("notification helper not where the install puts it", NOTIFY_TEMPLATE, r"/libexec/velkaro-backup/",
         "/libexec/velkaro/"),
        ("drill's ExecStart not where the install puts the binary", DRILL_UNITS[0], r"^ExecStart=/usr/bin/",
         "ExecStart=/usr/sbin/"),
        ("drill's misspelt directive", DRILL_UNITS[0], r"^TimeoutStartSec=", "TimeoutStartSecs="),
        ("drill's manual page not installed", DRILL_UNITS[0], r"^Documentation=.*",
         "Documentation=man:velkaro-drill(1)"),
        ("template's misspelt directive", "velkaro-backup@.service", r"^UMask=", "Umask="),
        ("template's ExecStart not where the install puts the binary", "velkaro-backup-push@.service",
         r"^ExecStart=/usr/bin/", "ExecStart=/usr/sbin/"),
        ("template timer's misspelt directive", "velkaro-backup-drill@.timer", r"^Persistent=", "Persistant="),
    ]

    def setUp(self):
        self.root = InstalledRoot(BUILD_DIR)
        self.addCleanup(self.root.remove)
        self.pristine = {}
        for unit in [*UNITS, *DRILL_UNITS, NOTIFY_TEMPLATE, *TEMPLATES]:
            with open(self.root.unit(unit)) as f:
                self.pristine[unit] = f.read()

    def restore(self):
        for unit, text in self.pristine.items():
            with open(self.root.unit(unit), "w") as f:
                f.write(text)

    def test_verify_reports_broken_units(self):
        for what, unit, pattern, replacement in self.BROKEN:
            with self.subTest(what):
                self.root.edit(unit, pattern, replacement)
                status, said = self.root.verify()
                self.restore()
                self.assertNotEqual((status, said), (0, ""))

    def test_exposure_reports_dropped_hardening(self):
        for directive in ["NoNewPrivileges", "UMask", "MemoryDenyWriteExecute", "CapabilityBoundingSet",
                          "RestrictAddressFamilies", "PrivateTmp"]:
            with self.subTest(directive):
                self.root.edit(UNITS[0], rf"^{directive}=.*\n", "")
                checks = self.root.exposure()
                self.restore()
                self.assertTrue(any(not closed and name not in OPEN_ON_PURPOSE for name, closed in checks.items()))


if __name__ == "__main__":
    unittest.main()
