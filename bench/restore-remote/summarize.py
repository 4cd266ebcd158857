"""Summary of bench/restore-remote/run.sh's raw records: restore --remote against the manual
recipe per round. Usage: summarize.py RAW_DIR > results.md"""

import glob
import json
import os
import statistics
import sys

raw = sys.argv[1]


def seconds(path):
    with open(path) as f:
        result = json.load(f)["results"][0]
    return result["mean"], result["user"] + result["system"]


rounds = sorted(int(os.path.basename(p)[len("recipe-"):-len(".json")]) for p in glob.glob(f"{raw}/recipe-*.json"))
rows = []
for r in rounds:
    recipe, recipe_cpu = seconds(f"{raw}/recipe-{r}.json")
    command, command_cpu = seconds(f"{raw}/command-{r}.json")
    rows.append((r, recipe, command, command / recipe, recipe_cpu, command_cpu))

with open(f"{raw}/environment.txt") as f:
    print("```\n" + f.read().rstrip() + "\n```\n")
print("| Round | Recipe (s) | restore --remote (s) | Ratio | Recipe CPU (s) | Command CPU (s) |")
print("|---|---|---|---|---|---|")
for r, recipe, command, ratio, recipe_cpu, command_cpu in rows:
    print(f"| {r} | {recipe:.2f} | {command:.2f} | {ratio:.3f} | {recipe_cpu:.2f} | {command_cpu:.2f} |")
ratios = [row[3] for row in rows]
print(f"\n**Ratio restore --remote / recipe: median {statistics.median(ratios):.3f}** "
      f"(lowest {min(ratios):.3f}, highest {max(ratios):.3f}; target at most 1.05).")
