"""Draws results.json: time of a whole run against the number of pairs in the backup directory,
and the end-to-end ratio against the plain pipeline at each database size.

    /usr/bin/python3 plot.py RESULTS_JSON OUT_PNG
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(results_path, out_path):
    with open(results_path) as f:
        r = json.load(f)
    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 6), gridspec_kw={"width_ratios": [1, 1.4]})

    prune = [p for p in r["prune"] if p["pairs"] > 0]
    if prune:
        xs = [p["pairs"] for p in prune]
        left.errorbar(xs, [p["run_mean_s"] * 1000 for p in prune], yerr=[p["run_stddev_s"] * 1000 for p in prune],
                      marker="o", capsize=3, label="whole run")
        over = [p for p in prune if p["over_empty_dir_s"] is not None]
        left.plot([p["pairs"] for p in over], [p["over_empty_dir_s"] * 1000 for p in over], marker="s",
                  linestyle="--", label="over a run in an empty directory")
        for p in prune:
            left.annotate(f"{p['run_mean_s'] * 1000:.0f} ms", (p["pairs"], p["run_mean_s"] * 1000),
                          textcoords="offset points", xytext=(-10, 8), fontsize=8)
        left.set_xscale("log")
        left.set_yscale("log")
        left.set_xlabel("archive/manifest pairs in the backup directory (all kept)")
        left.set_ylabel("time (ms)")
        left.set_title("Retention: run time against directory size")
        left.grid(True, which="both", alpha=0.3)
        left.legend(fontsize=8)

    e2e = r["end_to_end"]
    if e2e:
        labels = [f"{s['table_bytes'] / 2**20:.0f} MiB\n{s['fs']}" for s in e2e]
        xs = range(len(e2e))
        width = 0.38
        def spread(key):
            return [[s[f"ratio_{key}_median"] - s[f"ratio_{key}_lowest"] for s in e2e],
                    [s[f"ratio_{key}_highest"] - s[f"ratio_{key}_median"] for s in e2e]]

        a = right.bar([x - width / 2 for x in xs], [s["ratio_sync_median"] for s in e2e], width,
                      yerr=spread("sync"), capsize=3, label="vs pg_dump, pg_restore --list, openssl dgst, sync, mv")
        b = right.bar([x + width / 2 for x in xs], [s["ratio_nosync_median"] for s in e2e], width,
                      yerr=spread("nosync"), capsize=3, label="vs the same without sync")
        right.scatter([x - width / 2 for x in xs], [s["cpu_ratio_sync"] for s in e2e], marker="D", color="black",
                      zorder=3, s=18, label="CPU time ratio (user + system, whole process tree)")
        right.scatter([x + width / 2 for x in xs], [s["cpu_ratio_nosync"] for s in e2e], marker="D", color="black",
                      zorder=3, s=18)
        right.axhline(1.03, color="red", linestyle="--", linewidth=1, label="target 1.03")
        right.axhline(1.0, color="black", linewidth=0.8)
        right.set_xticks(list(xs), labels)
        lo = min(min(s["ratio_sync_lowest"], s["ratio_nosync_lowest"]) for s in e2e)
        hi = max(max(s["ratio_sync_highest"], s["ratio_nosync_highest"]) for s in e2e)
        bottom = min(0.9, lo - 0.02)
        right.set_ylim(bottom, max(1.08, hi + 0.02))
        for bars in (a, b):  # the median, written inside the foot of its bar
            for bar in bars:
                right.text(bar.get_x() + bar.get_width() / 2, bottom + 0.01, f"{bar.get_height():.3f}",
                           rotation=90, ha="center", va="bottom", fontsize=8, color="white")
        right.set_ylabel("velkaro-backup time / pipeline time")
        right.set_xlabel("table data in the database / file system that holds the archives")
        right.set_title("End to end against the plain pipeline (median of rounds, range)")
        right.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.2), ncol=1)

    fig.tight_layout()
    fig.savefig(out_path, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
