"""Summary of bench/restore/run.sh's raw records: the command against the recipe per round, and
from the backup directory the drill's phases. Usage: summarize.py RAW_DIR local|remote > results.md"""

import glob
import json
import os
import statistics
import sys

raw, source = sys.argv[1], sys.argv[2]
command_name = "velkaro-backupctl restore" if source == "local" else "restore --remote"


def seconds(path):
    with open(path) as f:
        result = json.load(f)["results"][0]
    return result["mean"], result["user"] + result["system"]


rounds = sorted(int(os.path.basename(p)[len("recipe-"):-len(".json")]) for p in glob.glob(f"{raw}/recipe-*.json"))
rows = []
for r in rounds:
    recipe, recipe_cpu = seconds(f"{raw}/recipe-{r}.json")
    command, command_cpu = seconds(f"{raw}/command-{r}.json")
    drill = None
    if source == "local":
        with open(f"{raw}/drill-{r}.json") as f:
            drill = json.load(f)
    rows.append((r, recipe, command, command / recipe, recipe_cpu, command_cpu, drill))

with open(f"{raw}/environment.txt") as f:
    print("```\n" + f.read().rstrip() + "\n```\n")
print(f"| Round | Recipe (s) | {command_name} (s) | Ratio | Recipe CPU (s) | Command CPU (s) |")
print("|---|---|---|---|---|---|")
for r, recipe, command, ratio, recipe_cpu, command_cpu, _ in rows:
    print(f"| {r} | {recipe:.2f} | {command:.2f} | {ratio:.3f} | {recipe_cpu:.2f} | {command_cpu:.2f} |")
ratios = [row[3] for row in rows]
print(f"\nRecipe median {statistics.median(row[1] for row in rows):.2f} s, "
      f"{command_name} median {statistics.median(row[2] for row in rows):.2f} s.")
print(f"\n**Ratio {command_name.removeprefix('velkaro-backupctl ')} / recipe: median {statistics.median(ratios):.3f}** "
      f"(lowest {min(ratios):.3f}, highest {max(ratios):.3f}; target at most 1.05).")

if source == "local":
    print("\n| Round | Drill ok | verify | create | restore | checks | drop | total | own work (create + checks + drop) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r, *_, drill in rows:
        s = drill["seconds"]
        own = s["create"] + s["checks"] + s["drop"]
        print(f"| {r} | {drill['ok']} | {s['verify']:.2f} | {s['create']:.2f} | {s['restore']:.2f} | "
              f"{s['checks']:.2f} | {s['drop']:.2f} | {s['total']:.2f} | {own:.2f} |")
    own = [d["seconds"]["create"] + d["seconds"]["checks"] + d["seconds"]["drop"] for *_, d in rows]
    print(f"\nDrill's own work: median {statistics.median(own):.2f} s.")
