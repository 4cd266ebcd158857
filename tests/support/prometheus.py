"""The real monitoring stack on 127.0.0.1: node_exporter serving a textfile directory, and a
Prometheus server that scrapes exporters and evaluates alerting rules."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

from support import free_port

NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
PROMETHEUS = "/usr/bin/prometheus"


def get(url, deadline=30):
    """The body of `url`, asked again until the server answers or `deadline` seconds pass."""
    until = time.monotonic() + deadline
    while True:
        try:
            with urllib.request.urlopen(url, timeout=5) as response:
                return response.read().decode()
        except OSError:
            if time.monotonic() > until:
                raise
            time.sleep(0.1)


class NodeExporter:
    """node_exporter with only the textfile collector, over `directory`; a context manager."""

    def __init__(self, directory):
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.proc = subprocess.Popen([NODE_EXPORTER, f"--web.listen-address={self.address}",
                                      "--collector.disable-defaults", "--collector.textfile",
                                      f"--collector.textfile.directory={directory}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def text(self):
        """The exposition the exporter serves, comments included."""
        return get(f"http://{self.address}/metrics")

    def scrape(self):
        """Every sample the exporter serves: "name{labels}" to its value as text."""
        return dict(line.rsplit(" ", 1) for line in self.text().splitlines() if line and not line.startswith("#"))


def scrape_textfiles(directory):
    """What a real node_exporter serves from the textfile collector over `directory`."""
    with NodeExporter(directory) as exporter:
        return exporter.scrape()


class Prometheus:
    """A Prometheus server that scrapes `targets` (job name to "host:port") every second and
    evaluates `rule_file` every second; a context manager."""

    def __init__(self, targets, rule_file):
        self.work = tempfile.mkdtemp(prefix="velkaro-prometheus-")
        config = {
            "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
            "rule_files": [rule_file],
            "scrape_configs": [{"job_name": job, "static_configs": [{"targets": [address]}]}
                               for job, address in targets.items()],
        }
        # JSON is YAML, so the configuration needs no YAML library.
        with open(os.path.join(self.work, "prometheus.yml"), "w") as f:
            json.dump(config, f)
        self.address = f"127.0.0.1:{free_port()}"
        self.proc = subprocess.Popen([PROMETHEUS, f"--config.file={self.work}/prometheus.yml",
                                      f"--storage.tsdb.path={self.work}/data",
                                      f"--web.listen-address={self.address}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)

    def api(self, path):
        return json.loads(get(f"http://{self.address}/api/v1/{path}"))["data"]

    def settled_alerts(self, deadline=60):
        """{(job, alertname)} of the firing alerts, once every target has been scraped and the
        rules have been evaluated a few times since."""
        until = time.monotonic() + deadline
        while True:
            targets = self.api("targets")["activeTargets"]
            if targets and all(t["health"] == "up" for t in targets):
                break
            if time.monotonic() > until:
                raise AssertionError(f"targets not all up: {targets}")
            time.sleep(0.2)
        time.sleep(3)  # three evaluations: an alert without "for:" fires at the first
        return {(a["labels"]["job"], a["labels"]["alertname"])
                for a in self.api("alerts")["alerts"] if a["state"] == "firing"}
