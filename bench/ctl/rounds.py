#!/usr/bin/env python3
"""Runs commands side by side in interleaved rounds (one run of each per round, the order
rotated every round, hyperfine timing each), and prints a table: median wall time, mean CPU
time (user + system, of the whole process tree), and each command's ratio to the first one,
taken per round (so a change in the machine's load falls on both) as median (lowest-highest).

    rounds.py ROUNDS OUT.json NAME=COMMAND [NAME=COMMAND...]
"""
import json
import statistics
import subprocess
import sys
import tempfile


def main():
    rounds, out, pairs = int(sys.argv[1]), sys.argv[2], [a.split("=", 1) for a in sys.argv[3:]]
    names = [n for n, _ in pairs]
    wall = {n: [] for n in names}
    cpu = {n: [] for n in names}
    for r in range(rounds):
        order = pairs[r % len(pairs):] + pairs[:r % len(pairs)]
        with tempfile.NamedTemporaryFile(suffix=".json") as f:
            args = ["hyperfine", "-N", "--runs", "1", "--export-json", f.name, "--style", "none"]
            for name, command in order:
                args += ["-n", name, command]
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
            for result in json.load(f)["results"]:
                wall[result["command"]].append(result["times"][0])
                cpu[result["command"]].append(result["user"] + result["system"])
    base = names[0]
    print("| command | median wall [s] | min wall [s] | mean CPU [s] | wall ratio, median (low-high) | CPU ratio |")
    print("|:--|--:|--:|--:|--:|--:|")
    for n in names:
        ratios = [w / b for w, b in zip(wall[n], wall[base])]
        print(f"| {n} | {statistics.median(wall[n]):.3f} | {min(wall[n]):.3f} | {statistics.mean(cpu[n]):.3f} | "
              f"{statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f}) | "
              f"{statistics.mean(cpu[n]) / statistics.mean(cpu[base]):.2f} |")
    with open(out, "w") as f:
        json.dump({"wall": wall, "cpu": cpu}, f)


if __name__ == "__main__":
    main()
