"""Collects the hyperfine and size records of run.sh into results.json and results.md.

    python3 summarize.py JSON_DIR RESULTS_JSON      (results.md is written beside it)
"""

import glob
import json
import os
import re
import sys

MIB = 1024 * 1024


def hyperfine(path):
    with open(path) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def main(json_dir, out_path):
    report = {"end_to_end": [], "hash_pass": [], "prune": []}

    sizes = sorted(glob.glob(os.path.join(json_dir, "size-*.json")),
                   key=lambda p: int(re.search(r"size-(\d+)", p).group(1)))
    for path in sizes:
        with open(path) as f:
            size = json.load(f)
        runs = hyperfine(os.path.join(json_dir, f"e2e-{size['mib']}.json"))
        mine = runs["velkaro-backup"]
        with_sync = runs["pipeline with sync"]
        without_sync = runs["pipeline without sync"]
        size.update({
            "runs": len(mine["times"]),
            "velkaro_mean_s": mine["mean"], "velkaro_stddev_s": mine["stddev"],
            "pipeline_sync_mean_s": with_sync["mean"], "pipeline_sync_stddev_s": with_sync["stddev"],
            "pipeline_nosync_mean_s": without_sync["mean"], "pipeline_nosync_stddev_s": without_sync["stddev"],
            "ratio_vs_sync": mine["mean"] / with_sync["mean"],
            "ratio_vs_nosync": mine["mean"] / without_sync["mean"],
        })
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

    md = ["## End to end (mean of the runs; ratio = velkaro-backup / pipeline)", "",
          "| table data | archive | runs | velkaro-backup | pipeline with sync | ratio | pipeline without sync | ratio | peak RSS of the run | of pg_dump alone | of the command alone |",
          "|---|---|---|---|---|---|---|---|---|---|---|"]
    for s in report["end_to_end"]:
        md.append(f"| {s['table_bytes'] / MIB:.0f} MiB | {s['archive_bytes'] / MIB:.1f} MiB | {s['runs']} "
                  f"| {s['velkaro_mean_s']:.3f} s ± {s['velkaro_stddev_s']:.3f} "
                  f"| {s['pipeline_sync_mean_s']:.3f} s ± {s['pipeline_sync_stddev_s']:.3f} | {s['ratio_vs_sync']:.3f}x "
                  f"| {s['pipeline_nosync_mean_s']:.3f} s ± {s['pipeline_nosync_stddev_s']:.3f} | {s['ratio_vs_nosync']:.3f}x "
                  f"| {s['rss_run_kib'] / 1024:.1f} MiB | {s['rss_pg_dump_kib'] / 1024:.1f} MiB "
                  f"| {s['rss_alone_kib'] / 1024:.1f} MiB |")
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
