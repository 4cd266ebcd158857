"""The shipped alerting rules against the real stack: velkaro-backupctl writes the textfile of a
backup directory in each state, node_exporter serves it, Prometheus scrapes it and evaluates the
rules, and the alerts that fire are exactly the ones each state calls for.

    PYTHONPATH=.. python3 -m unittest -v test_alerts   (from tests/deploy)
"""

import datetime
import json
import os
import re
import subprocess
import time
import unittest
from contextlib import ExitStack

import yaml

from support import SOURCE_DIR
from support.pairs import add_pair, run_ctl
from support.prometheus import NodeExporter, Prometheus
from support.tempdir import TempDirTest

RULES = os.path.join(SOURCE_DIR, "deploy", "prometheus", "velkaro-backup.rules.yml")
# Where velkaro-backup.service has velkaro-backupctl metrics write, in the textfile directory.
TEXTFILE = "velkaro_backup.prom"
H = datetime.timedelta(hours=1)
D = datetime.timedelta(days=1)


def drill_textfile(success, age, source="local"):
    """What a drill that ended `age` ago leaves for node_exporter (`source` "remote" for a drill
    from the object store)."""
    ended = time.time() - age.total_seconds()
    labels = f'{{source="{source}"}}'
    return (f"velkaro_backup_drill_success{labels} {success}\n"
            f"velkaro_backup_drill_last_run_timestamp_seconds{labels} {ended:.3f}\n"
            f"velkaro_backup_drill_duration_seconds{labels} 42.5\n"
            f"velkaro_backup_drill_restore_seconds{labels} 30.25\n")


def push_textfile(success, newest_local, lag):
    """What push --textfile leaves: its own series, and the store's, whose newest archive is `lag`
    older than the directory's newest (`newest_local`, in seconds since the epoch)."""
    return (f"velkaro_backup_push_success {success}\n"
            f"velkaro_backup_push_last_run_timestamp_seconds {time.time():.0f}\n"
            f'velkaro_backup_push_archives{{outcome="pushed"}} {success}\n'
            f'velkaro_backup_push_archives{{outcome="failed"}} {1 - success}\n'
            f'velkaro_backup_remote_archives{{state="ok"}} 2\n'
            f"velkaro_backup_remote_newest_created_timestamp_seconds {newest_local - lag.total_seconds():.0f}\n")


# name: (ages of archives with their manifests, ages of archives without one, age of the
#        backup textfile, the drill's (success, age) or None, the alerts that must fire)
STATES = {
    "healthy": ([H, 25 * H], [], 0 * H, (1, D), set()),
    "stale": ([27 * H, 51 * H], [], 0 * H, (1, D), {"VelkaroBackupStale"}),
    "empty": ([], [], 0 * H, None, {"VelkaroBackupStale", "VelkaroBackupTooFewArchives"}),
    "one-left": ([H], [], 0 * H, None, {"VelkaroBackupTooFewArchives"}),
    "unproven-archive": ([H, 25 * H], [2 * H], 0 * H, None, {"VelkaroBackupArchivesNotOk"}),
    # The timer or the metrics step stopped: the file's own content still looks fresh.
    "metrics-not-rewritten": ([H, 25 * H], [], 27 * H, None, {"VelkaroBackupMetricsStale"}),
    "drill-failed": ([H, 25 * H], [], 0 * H, (0, H), {"VelkaroBackupDrillFailed"}),
    "drill-stale": ([H, 25 * H], [], 0 * H, (1, 9 * D), {"VelkaroBackupDrillStale"}),
    # The archives here are not real dumps, so pg_restore --list fails on the newest one.
    "newest-unverified": ([H, 25 * H], [], 0 * H, None, {"VelkaroBackupNewestNotVerified"}),
    "leftovers": ([H, 25 * H], [], 0 * H, None, {"VelkaroBackupLeftoverFiles"}),
    "orphan-manifest": ([H, 25 * H], [], 0 * H, None, {"VelkaroBackupOrphanManifests"}),
    # The off-site copy: push's textfile and the drills from the store (EXTRAS below).
    "offsite-healthy": ([H, 25 * H], [], 0 * H, (1, D), set()),
    "offsite-within-a-day": ([H, 25 * H], [], 0 * H, None, set()),
    "offsite-stale": ([H, 25 * H], [], 0 * H, None, {"VelkaroBackupOffsiteStale"}),
    "offsite-empty": ([H, 25 * H], [], 0 * H, None, {"VelkaroBackupOffsiteStale"}),
    "push-failed": ([H, 25 * H], [], 0 * H, None, {"VelkaroBackupPushFailed"}),
    # A fresh local drill beside a stale one from the store: only the store's alert fires.
    "remote-drill-stale": ([H, 25 * H], [], 0 * H, (1, D), {"VelkaroBackupRemoteDrillStale"}),
}
# What the states above add to their directory: the metrics command's options, and files of
# killed runs or manifests whose archive was removed.
EXTRAS = {
    "newest-unverified": {"options": ["--verify-newest"]},
    "leftovers": {"files": ["cp-20261201T031500Z-00112233aabbccdd.dump.partial",
                            "cp-20261202T031500Z-00112233aabbccde.dump.json.tmp"]},
    "orphan-manifest": {"orphans": 1},
    # push: (success, how much older the store's newest archive is than the directory's)
    "offsite-healthy": {"push": (1, 0 * H), "remote_drill": (1, 2 * D)},
    "offsite-within-a-day": {"push": (1, 23 * H)},
    "offsite-stale": {"push": (1, 25 * H)},
    "offsite-empty": {"push": (1, None)},
    "push-failed": {"push": (0, 0 * H)},
    "remote-drill-stale": {"remote_drill": (1, 9 * D)},
}


class Rules(TempDirTest):
    def test_promtool_accepts_the_rules(self):
        r = subprocess.run(["promtool", "check", "rules", RULES], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_each_state_fires_exactly_its_alerts(self):
        with ExitStack() as stack:
            targets = {}
            for name, (ok_ages, bare_ages, textfile_age, drill, _) in STATES.items():
                backups, textfiles = self.path(name, "backups"), self.path(name, "textfiles")
                os.makedirs(textfiles)
                os.makedirs(backups)
                for age in ok_ages:
                    add_pair(backups, age)
                for age in bare_ages:
                    add_pair(backups, age, manifest=False)
                extras = EXTRAS.get(name, {})
                for leftover in extras.get("files", []):
                    with open(os.path.join(backups, leftover), "wb") as f:
                        f.write(b"PGDMP cut short")
                for _ in range(extras.get("orphans", 0)):
                    os.remove(os.path.join(backups, add_pair(backups, 3 * D)))
                textfile = os.path.join(textfiles, TEXTFILE)
                result = run_ctl(["--dir", backups, "metrics", *extras.get("options", []), "--textfile", textfile])
                self.assertEqual(result.rc, 0, result)
                written = time.time() - textfile_age.total_seconds()
                os.utime(textfile, (written, written))
                if drill:
                    with open(os.path.join(textfiles, "velkaro_backup_drill.prom"), "w") as f:
                        f.write(drill_textfile(*drill))
                if "remote_drill" in extras:
                    with open(os.path.join(textfiles, "velkaro_backup_drill_remote.prom"), "w") as f:
                        f.write(drill_textfile(*extras["remote_drill"], source="remote"))
                if "push" in extras:
                    with open(textfile) as f:
                        (newest,) = [float(l.split()[1]) for l in f
                                     if l.startswith("velkaro_backup_newest_created_timestamp_seconds ")]
                    success, lag = extras["push"]
                    with open(os.path.join(textfiles, "velkaro_backup_push.prom"), "w") as f:
                        # No ok archive in the store: its newest is reported as 0.
                        f.write(push_textfile(success, newest, lag) if lag is not None else
                                push_textfile(success, 0, datetime.timedelta(0)))
                targets[name] = stack.enter_context(NodeExporter(textfiles)).address
            prometheus = stack.enter_context(Prometheus(targets, RULES))
            firing = prometheus.settled_alerts()
        for name, (*_, expected) in STATES.items():
            with self.subTest(name):
                self.assertEqual({alert for job, alert in firing if job == name}, expected)


class Instances(TempDirTest):
    """A host backing up several databases: one node_exporter serves the plain units' textfiles
    and each instance's (velkaro_backup@<instance>.prom, every series labelled backup_instance),
    and each alert fires for the instance whose state calls for it, carrying its label."""

    # instance ("" for the plain units): (ages of the archives, age of the textfile, the store's lag or None)
    HOST = {"": ([H, 25 * H], 0 * H, None),
            "billing": ([H, 25 * H], 0 * H, 25 * H),
            "crm": ([27 * H, 51 * H], 27 * H, 0 * H)}
    FIRING = {("VelkaroBackupOffsiteStale", "billing"), ("VelkaroBackupStale", "crm"),
              ("VelkaroBackupMetricsStale", "crm")}

    def test_each_instance_fires_its_own_alerts_with_its_label(self):
        textfiles = self.path("textfiles")
        os.makedirs(textfiles)
        for name, (ages, textfile_age, lag) in self.HOST.items():
            backups = self.path(name or "plain")
            os.makedirs(backups)
            for age in ages:
                add_pair(backups, age)
            at = f"@{name}" if name else ""
            textfile = os.path.join(textfiles, f"velkaro_backup{at}.prom")
            env = {"VELKARO_INSTANCE_NAME": name} if name else {}
            result = run_ctl(["--dir", backups, "metrics", "--textfile", textfile], env=env)
            self.assertEqual(result.rc, 0, result)
            written = time.time() - textfile_age.total_seconds()
            os.utime(textfile, (written, written))
            if lag is not None:
                with open(textfile) as f:
                    (newest,) = [float(l.split()[1]) for l in f if l.startswith("velkaro_backup_newest_created_timestamp_seconds")]
                # As an instance's push writes it: every series labelled.
                push = re.sub(r"^(\w+)(?:\{(.*)\})? ", lambda m: f'{m[1]}{{{m[2] + "," if m[2] else ""}'
                              f'backup_instance="{name}"}} ', push_textfile(1, newest, lag), flags=re.M)
                with open(os.path.join(textfiles, f"velkaro_backup_push{at}.prom"), "w") as f:
                    f.write(push)
        with ExitStack() as stack:
            exporter = stack.enter_context(NodeExporter(textfiles))
            self.assertEqual(exporter.scrape()["node_textfile_scrape_error"], "0")
            prometheus = stack.enter_context(Prometheus({"host": exporter.address}, RULES))
            prometheus.settled_alerts()
            alerts = [a for a in prometheus.api("alerts")["alerts"] if a["state"] == "firing"]
        self.assertEqual({(a["labels"]["alertname"], a["labels"].get("backup_instance")) for a in alerts}, self.FIRING)
        for a in alerts:
            self.assertTrue(a["annotations"]["summary"].endswith(f" ({a['labels']['backup_instance']})")
                            or f"({a['labels']['backup_instance']}) " in a["annotations"]["summary"], a)


# Alerts on series that are missing, or were there and are gone, need time and a history: they
# are checked with promtool's unit tests over synthetic series. Scrapes every 5 minutes; "_" is a
# missed scrape, "stale" the marker Prometheus writes when a target stops serving a series.
ABSENCE_CASES = [
    # (what happened, input series, time of evaluation, the alerts firing then)
    ("never written", [], "40m", [{"alertname": "VelkaroBackupMetricsAbsent"}]),
    ("absent only briefly (a Prometheus restart)", [], "20m", []),
    ("served", [("velkaro_backup_newest_created_timestamp_seconds", "db1", "1x1800")], "2h", []),
    ("vanished from one host of two",
     [("velkaro_backup_newest_created_timestamp_seconds", "db1", "1x1800"),
      ("velkaro_backup_newest_created_timestamp_seconds", "db2", "1x6 stale _x23")],
     "2h", [{"alertname": "VelkaroBackupMetricsVanished", "instance": "db2"}]),
    ("vanished everywhere",
     [("velkaro_backup_newest_created_timestamp_seconds", "db1", "1x6 stale _x23")], "2h",
     [{"alertname": "VelkaroBackupMetricsAbsent"},
      {"alertname": "VelkaroBackupMetricsVanished", "instance": "db1"}]),
    ("drill metrics vanished",
     [("velkaro_backup_newest_created_timestamp_seconds", "db1", "1x1800"),
      ("velkaro_backup_drill_last_run_timestamp_seconds", "db1", "1x6 stale _x23")],
     "2h", [{"alertname": "VelkaroBackupDrillMetricsVanished", "instance": "db1"}]),
    ("drill metrics of a source vanished",
     [("velkaro_backup_newest_created_timestamp_seconds", "db1", "1x1800"),
      ('velkaro_backup_drill_last_run_timestamp_seconds{source="remote"}', "db1", "1x6 stale _x23")],
     "2h", [{"alertname": "VelkaroBackupDrillMetricsVanished", "instance": "db1"}]),
    # Two databases on one host (the template units): each instance's series vanish on their own.
    ("vanished for one instance of a host's two",
     [('velkaro_backup_newest_created_timestamp_seconds{backup_instance="billing"}', "db1", "1x1800"),
      ('velkaro_backup_newest_created_timestamp_seconds{backup_instance="crm"}', "db1", "1x6 stale _x23"),
      ('velkaro_backup_drill_last_run_timestamp_seconds{backup_instance="billing",source="local"}', "db1", "1x1800"),
      ('velkaro_backup_drill_last_run_timestamp_seconds{backup_instance="crm",source="local"}', "db1", "1x6 stale _x23")],
     "2h", [{"alertname": "VelkaroBackupMetricsVanished", "instance": "db1", "backup_instance": "crm"},
            {"alertname": "VelkaroBackupDrillMetricsVanished", "instance": "db1", "backup_instance": "crm"}]),
    ("the drill moved from the local to the remote source",
     [("velkaro_backup_newest_created_timestamp_seconds", "db1", "1x1800"),
      ('velkaro_backup_drill_last_run_timestamp_seconds{source="local"}', "db1", "1x6 stale _x23"),
      ('velkaro_backup_drill_last_run_timestamp_seconds{source="remote"}', "db1", "_x6 1x23")],
     "2h", []),
]
ABSENCE_ALERTS = ["VelkaroBackupMetricsAbsent", "VelkaroBackupMetricsVanished", "VelkaroBackupDrillMetricsVanished"]


def with_labels(series, labels):
    """`series` ("name" or "name{a=\"b\"}") with `labels` added."""
    name, _, own = series.partition("{")
    own = own.rstrip("}")
    return f"{name}{{{labels}{',' + own if own else ''}}}"


def rules_by_alert(path=RULES):
    """Alert name -> its rule, from a Prometheus rules file."""
    with open(path) as f:
        return {r["alert"]: r for g in yaml.safe_load(f)["groups"] for r in g["rules"] if "alert" in r}


def expected_alert(rule, labels):
    """What promtool reports for `rule` firing on a series with `labels`: the rule's labels and
    its annotations, with the only template they use filled in."""
    named = labels.get("instance", "") + (f" ({labels['backup_instance']})" if "backup_instance" in labels else "")
    fill = lambda text: (text.replace("{{ $labels.instance }}{{ with $labels.backup_instance }} ({{ . }}){{ end }}", named)
                         .replace("{{ $labels.instance }}", labels.get("instance", "")))
    return {"exp_labels": {**labels, **rule.get("labels", {})},
            "exp_annotations": {k: fill(v) for k, v in rule.get("annotations", {}).items()}}


class Absence(TempDirTest):
    def promtool_test(self, series, at, firing):
        """promtool test rules over `series` at `at`: (status, output); each rule of
        ABSENCE_ALERTS must fire exactly as listed in `firing`."""
        rules = rules_by_alert()
        test = {
            "rule_files": [RULES],
            "evaluation_interval": "1m",
            "tests": [{
                "interval": "5m",
                "input_series": [{"series": with_labels(name, f'instance="{instance}",job="node"'), "values": values}
                                 for name, instance, values in series],
                "alert_rule_test": [{
                    "eval_time": at, "alertname": alert,
                    "exp_alerts": [expected_alert(rules[alert], {**{k: v for k, v in f.items() if k != "alertname"},
                                                                 "job": "node"} if "instance" in f else {})
                                   for f in firing if f["alertname"] == alert],
                } for alert in ABSENCE_ALERTS],
            }],
        }
        path = self.path("absence.test.yml")
        with open(path, "w") as f:
            json.dump(test, f)  # JSON is YAML
        r = subprocess.run(["promtool", "test", "rules", path], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def test_missing_and_vanished_metrics_fire(self):
        for what, series, at, firing in ABSENCE_CASES:
            with self.subTest(what):
                status, said = self.promtool_test(series, at, firing)
                self.assertEqual(status, 0, said)

    def test_the_check_fails_on_a_wrong_expectation(self):
        # A test that cannot fail says nothing: expect silence where the textfile was never written.
        status, _ = self.promtool_test([], "40m", [])
        self.assertNotEqual(status, 0)


K8S_RULE = os.path.join(SOURCE_DIR, "deploy", "kubernetes", "prometheus-rule.yaml")
K8S_ALERTS = ["VelkaroBackupCronJobNoSuccess", "VelkaroBackupDrillCronJobNoSuccess", "VelkaroBackupCronJobNotScheduled",
              "VelkaroBackupCronJobSuspended", "VelkaroBackupJobFailed", "VelkaroBackupOffsiteStale",
              "VelkaroBackupPushFailed", "VelkaroBackupRemoteDrillStale"]
# The PrometheusRule's group for the textfile series, the same as the rules file's.
OFFSITE_GROUP = "velkaro-backup-offsite"
# Evaluated at 30 hours after the epoch (108000 s), with kube-state-metrics scraped every minute.
K8S_NOW = "30h"


def cronjob_series(cronjob, last_success=100000, next_run=110000, suspend=0, created=0):
    """kube-state-metrics' series of one CronJob; last_success None for one that never succeeded."""
    labels = f'namespace="backup",cronjob="{cronjob}"'
    series = [(f"kube_cronjob_created{{{labels}}}", f"{created}x1800"),
              (f"kube_cronjob_next_schedule_time{{{labels}}}", f"{next_run}x1800"),
              (f"kube_cronjob_spec_suspend{{{labels}}}", f"{suspend}x1800")]
    if last_success is not None:
        series.append((f"kube_cronjob_status_last_successful_time{{{labels}}}", f"{last_success}x1800"))
    return series


def job_series(job, owner, failed):
    labels = f'namespace="backup",job_name="{job}"'
    return [(f'kube_job_owner{{{labels},owner_kind="CronJob",owner_name="{owner}",owner_is_controller="true"}}', "1x1800"),
            (f'kube_job_status_failed{{{labels},reason="BackoffLimitExceeded"}}', f"{failed}x1800")]


HEALTHY = cronjob_series("velkaro-backup") + cronjob_series("velkaro-backup-drill")
# (what happened, series of the two CronJobs and their Jobs, {alert: [labels of each firing]})
K8S_CASES = [
    ("healthy", HEALTHY + job_series("velkaro-backup-29500000", "velkaro-backup", 0), {}),
    ("no backup success for 30 hours",
     cronjob_series("velkaro-backup", last_success=0) + cronjob_series("velkaro-backup-drill"),
     {"VelkaroBackupCronJobNoSuccess": [{"cronjob": "velkaro-backup"}]}),
    ("a backup CronJob that never succeeded",
     cronjob_series("velkaro-backup", last_success=None) + cronjob_series("velkaro-backup-drill"),
     {"VelkaroBackupCronJobNoSuccess": [{"cronjob": "velkaro-backup"}]}),
    ("a new CronJob that has not run yet", cronjob_series("velkaro-backup", last_success=None, created=100000)
     + cronjob_series("velkaro-backup-drill"), {}),
    ("a drill that never succeeded, 9 days old",
     cronjob_series("velkaro-backup") + cronjob_series("velkaro-backup-drill", last_success=None, created=-700000),
     {"VelkaroBackupDrillCronJobNoSuccess": [{"cronjob": "velkaro-backup-drill"}]}),
    ("the controller stopped scheduling",
     cronjob_series("velkaro-backup", next_run=100000) + cronjob_series("velkaro-backup-drill"),
     {"VelkaroBackupCronJobNotScheduled": [{"cronjob": "velkaro-backup"}]}),
    ("suspended", cronjob_series("velkaro-backup") + cronjob_series("velkaro-backup-drill", suspend=1),
     {"VelkaroBackupCronJobSuspended": [{"cronjob": "velkaro-backup-drill"}]}),
    ("a remote drill that never succeeded, 9 days old",
     HEALTHY + cronjob_series("velkaro-backup-drill-remote", last_success=None, created=-700000),
     {"VelkaroBackupDrillCronJobNoSuccess": [{"cronjob": "velkaro-backup-drill-remote"}]}),
    ("the remote drill suspended", HEALTHY + cronjob_series("velkaro-backup-drill-remote", suspend=1),
     {"VelkaroBackupCronJobSuspended": [{"cronjob": "velkaro-backup-drill-remote"}]}),
    # A namespace with several databases (deploy/kubernetes-databases): the database as a label.
    ("a database's backup without success, another's healthy",
     HEALTHY + cronjob_series("billing-velkaro-backup", last_success=0) + cronjob_series("crm-velkaro-backup"),
     {"VelkaroBackupCronJobNoSuccess": [{"cronjob": "billing-velkaro-backup", "backup_instance": "billing"}]}),
    ("a database's drills: one never succeeded, one suspended",
     HEALTHY + cronjob_series("billing-velkaro-backup-drill-remote", last_success=None, created=-700000)
     + cronjob_series("crm-velkaro-backup-drill", suspend=1),
     {"VelkaroBackupDrillCronJobNoSuccess": [{"cronjob": "billing-velkaro-backup-drill-remote", "backup_instance": "billing"}],
      "VelkaroBackupCronJobSuspended": [{"cronjob": "crm-velkaro-backup-drill", "backup_instance": "crm"}]}),
    ("a database's schedule missed",
     HEALTHY + cronjob_series("crm.eu-velkaro-backup", next_run=100000),
     {"VelkaroBackupCronJobNotScheduled": [{"cronjob": "crm.eu-velkaro-backup", "backup_instance": "crm.eu"}]}),
    ("a database's failed backup Job",
     HEALTHY + job_series("billing-velkaro-backup-29500000", "billing-velkaro-backup", 1),
     {"VelkaroBackupJobFailed": [{"job_name": "billing-velkaro-backup-29500000", "reason": "BackoffLimitExceeded",
                                  "backup_instance": "billing"}]}),
    ("a failed drill Job, and a failed Job of someone else's",
     HEALTHY + job_series("velkaro-backup-drill-29500000", "velkaro-backup-drill", 1)
     + job_series("other-29500000", "other", 1),
     {"VelkaroBackupJobFailed": [{"job_name": "velkaro-backup-drill-29500000", "reason": "BackoffLimitExceeded"}]}),
]


class KubernetesRules(TempDirTest):
    """The PrometheusRule of deploy/kubernetes: its groups are a rules file that promtool accepts,
    and fire on synthetic kube-state-metrics series exactly as each case calls for."""

    def rules_file(self, strip_annotations=False):
        with open(K8S_RULE) as f:
            (rule,) = list(yaml.safe_load_all(f))
        self.assertEqual((rule["apiVersion"], rule["kind"]), ("monitoring.coreos.com/v1", "PrometheusRule"))
        groups = rule["spec"]["groups"]
        if strip_annotations:  # promtool compares them; their templates are checked by `check rules`
            for group in groups:
                for r in group["rules"]:
                    r.pop("annotations", None)
        path = self.path("annotated.yml" if not strip_annotations else "bare.yml")
        with open(path, "w") as f:
            json.dump({"groups": groups}, f)
        return path, {r["alert"]: r for g in groups for r in g["rules"]}

    def test_promtool_accepts_the_groups(self):
        path, rules = self.rules_file()
        r = subprocess.run(["promtool", "check", "rules", path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(rules), sorted(K8S_ALERTS))

    def test_the_offsite_group_is_the_rules_files(self):
        with open(K8S_RULE) as f:
            (rule,) = list(yaml.safe_load_all(f))
        with open(RULES) as f:
            plain = yaml.safe_load(f)["groups"]
        (mine,) = [g for g in rule["spec"]["groups"] if g["name"] == OFFSITE_GROUP]
        (theirs,) = [g for g in plain if g["name"] == OFFSITE_GROUP]
        self.assertEqual(mine, theirs)

    def promtool_test(self, series, firing):
        path, rules = self.rules_file(strip_annotations=True)
        test = {"rule_files": [path], "evaluation_interval": "1m", "tests": [{
            "interval": "1m",
            "input_series": [{"series": name, "values": values} for name, values in series],
            "alert_rule_test": [{
                "eval_time": K8S_NOW, "alertname": alert,
                "exp_alerts": [{"exp_labels": {"namespace": "backup", **labels, **rules[alert]["labels"]}}
                               for labels in firing.get(alert, [])],
            } for alert in K8S_ALERTS]}]}
        with open(self.path("k8s.test.yml"), "w") as f:
            json.dump(test, f)
        r = subprocess.run(["promtool", "test", "rules", self.path("k8s.test.yml")], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def test_each_case_fires_exactly_its_alerts(self):
        for what, series, firing in K8S_CASES:
            with self.subTest(what):
                status, said = self.promtool_test(series, firing)
                self.assertEqual(status, 0, said)

    def test_the_check_fails_on_a_wrong_expectation(self):
        status, _ = self.promtool_test(K8S_CASES[1][1], {})
        self.assertNotEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
