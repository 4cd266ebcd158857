"""The shipped alerting rules against the real stack: velkaro-backupctl writes the textfile of a
backup directory in each state, node_exporter serves it, Prometheus scrapes it and evaluates the
rules, and the alerts that fire are exactly the ones each state calls for.

    PYTHONPATH=.. python3 -m unittest -v test_alerts   (from tests/deploy)
"""

import datetime
import os
import subprocess
import time
import unittest
from contextlib import ExitStack

from support import SOURCE_DIR
from support.pairs import add_pair, run_ctl
from support.prometheus import NodeExporter, Prometheus
from support.tempdir import TempDirTest

RULES = os.path.join(SOURCE_DIR, "deploy", "prometheus", "velkaro-backup.rules.yml")
# Where velkaro-backup.service has velkaro-backupctl metrics write, in the textfile directory.
TEXTFILE = "velkaro_backup.prom"
H = datetime.timedelta(hours=1)
D = datetime.timedelta(days=1)


def drill_textfile(success, age):
    """What a drill that ended `age` ago leaves for node_exporter."""
    ended = time.time() - age.total_seconds()
    return (f"velkaro_backup_drill_success {success}\n"
            f"velkaro_backup_drill_last_run_timestamp_seconds {ended:.3f}\n"
            "velkaro_backup_drill_duration_seconds 42.5\n"
            "velkaro_backup_drill_restore_seconds 30.25\n")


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
                textfile = os.path.join(textfiles, TEXTFILE)
                result = run_ctl(["--dir", backups, "metrics", "--textfile", textfile])
                self.assertEqual(result.rc, 0, result)
                written = time.time() - textfile_age.total_seconds()
                os.utime(textfile, (written, written))
                if drill:
                    with open(os.path.join(textfiles, "velkaro_backup_drill.prom"), "w") as f:
                        f.write(drill_textfile(*drill))
                targets[name] = stack.enter_context(NodeExporter(textfiles)).address
            prometheus = stack.enter_context(Prometheus(targets, RULES))
            firing = prometheus.settled_alerts()
        for name, (*_, expected) in STATES.items():
            with self.subTest(name):
                self.assertEqual({alert for job, alert in firing if job == name}, expected)


if __name__ == "__main__":
    unittest.main()
