"""Collects the hyperfine and size records of run.sh into results.json and results.md.

    python3 summarize.py JSON_DIR RESULTS_JSON      (results.md is written beside it)
"""

import glob
import json
import os
import re
import statistics
import sys

MIB = 1024 * 1024
COMMANDS = {"velkaro": "velkaro-backup", "sync": "pipeline with sync", "nosync": "pipeline without sync"}


def hyperfine(path):
    with open(path) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def main(json_dir, out_path):
    report = {"end_to_end": [], "hash_pass": [], "prune": []}

    def size_key(path):
        fs, mib = re.search(r"size-([a-z0-9]+)-(\d+)\.json$", path).groups()
        return (fs != "disk", fs, int(mib))

    for path in sorted(glob.glob(os.path.join(json_dir, "size-*.json")), key=size_key):
        with open(path) as f:
            size = json.load(f)
        rounds = [hyperfine(p) for p in glob.glob(os.path.join(json_dir, f"e2e-{size['fs']}-{size['mib']}-round-*.json"))]
        size["rounds"] = len(rounds)
        for key, command in COMMANDS.items():
            wall = [r[command]["times"][0] for r in rounds]
            size[f"{key}_wall_median_s"] = statistics.median(wall)
            size[f"{key}_wall_mean_s"] = statistics.fmean(wall)
            size[f"{key}_wall_stddev_s"] = statistics.stdev(wall) if len(wall) > 1 else 0.0
            size[f"{key}_wall_min_s"] = min(wall)
            size[f"{key}_cpu_mean_s"] = statistics.fmean(r[command]["user"] + r[command]["system"] for r in rounds)
        for key in ["sync", "nosync"]:
            # Per round, so that a change in the machine's load during the run cancels out.
            ratios = sorted(r[COMMANDS["velkaro"]]["times"][0] / r[COMMANDS[key]]["times"][0] for r in rounds)
            size[f"ratio_{key}_median"] = statistics.median(ratios)
            size[f"ratio_{key}_lowest"] = ratios[0]
            size[f"ratio_{key}_highest"] = ratios[-1]
            size[f"ratio_{key}_of_min"] = size["velkaro_wall_min_s"] / size[f"{key}_wall_min_s"]
            size[f"cpu_ratio_{key}"] = size["velkaro_cpu_mean_s"] / size[f"{key}_cpu_mean_s"]
        report["end_to_end"].append(size)

    hash_path = os.path.join(json_dir, "hash.json")
    if os.path.exists(hash_path):
        for command, r in hyperfine(hash_path).items():
            report["hash_pass"].append({"command": command, "mean_s": r["mean"], "stddev_s": r["stddev"],
                                        "mib_per_s": 1024 / r["mean"]})

    prunes = sorted(glob.glob(os.path.join(json_dir, "prune-*.json")),
                    key=lambda p: int(re.search(r"prune-(\d+)", p).group(1)))
    baseline = None
    for path in prunes:
        pairs = int(re.search(r"prune-(\d+)", path).group(1))
        (r,) = hyperfine(path).values()
        if pairs == 0:
            baseline = r["mean"]
        report["prune"].append({"pairs": pairs, "run_mean_s": r["mean"], "run_stddev_s": r["stddev"],
                                "over_empty_dir_s": r["mean"] - baseline if baseline is not None else None})

    with open(out_path, "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")

    md = ["## End to end: velkaro-backup against the plain pipeline", "",
          "Wall time: median of the rounds. Ratio: median of the per-round ratios, with the lowest and",
          "highest round in brackets. CPU: user + system time of the whole process tree, mean of the rounds.", "",
          "| archives on | table data | archive | rounds | velkaro-backup | pipeline with sync | ratio | CPU ratio | pipeline without sync | ratio | CPU ratio |",
          "|---|---|---|---|---|---|---|---|---|---|---|"]
    for s in report["end_to_end"]:
        md.append(f"| {s['fs']} | {s['table_bytes'] / MIB:.0f} MiB | {s['archive_bytes'] / MIB:.1f} MiB | {s['rounds']} "
                  f"| {s['velkaro_wall_median_s']:.3f} s | {s['sync_wall_median_s']:.3f} s "
                  f"| **{s['ratio_sync_median']:.3f}x** ({s['ratio_sync_lowest']:.3f}–{s['ratio_sync_highest']:.3f}) "
                  f"| {s['cpu_ratio_sync']:.3f}x "
                  f"| {s['nosync_wall_median_s']:.3f} s "
                  f"| {s['ratio_nosync_median']:.3f}x ({s['ratio_nosync_lowest']:.3f}–{s['ratio_nosync_highest']:.3f}) "
                  f"| {s['cpu_ratio_nosync']:.3f}x |")
    md += ["", "## Peak resident memory (GNU time %M)", "",
           "| archives on | table data | whole run (largest process: pg_dump) | pg_dump alone | the command alone (stand-in pg_dump) |",
           "|---|---|---|---|---|"]
    for s in report["end_to_end"]:
        md.append(f"| {s['fs']} | {s['table_bytes'] / MIB:.0f} MiB | {s['rss_run_kib'] / 1024:.1f} MiB "
                  f"| {s['rss_pg_dump_kib'] / 1024:.1f} MiB | {s['rss_alone_kib'] / 1024:.1f} MiB |")
    md += ["", "## Hash pass over 1 GiB (file in the page cache)", "", "| command | mean | throughput |", "|---|---|---|"]
    for h in report["hash_pass"]:
        md.append(f"| {h['command']} | {h['mean_s']:.3f} s ± {h['stddev_s']:.3f} | {h['mib_per_s']:.0f} MiB/s |")
    md += ["", "## A whole run over a directory of kept pairs (stand-in tools)", "",
           "| pairs | run | over an empty directory |", "|---|---|---|"]
    for p in report["prune"]:
        over = "" if p["over_empty_dir_s"] is None else f"{p['over_empty_dir_s'] * 1000:.1f} ms"
        md.append(f"| {p['pairs']:,} | {p['run_mean_s'] * 1000:.1f} ms ± {p['run_stddev_s'] * 1000:.1f} | {over} |")
    with open(os.path.join(os.path.dirname(out_path), "results.md"), "w") as f:
        f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
