#!/usr/bin/env bash
# Retention over a directory of archive/manifest pairs that are all kept (recent, 14-day
# retention), side by side in one run with least_work.c, the least work the rules require:
# list, read every manifest whole, lstat every archive. Then peak resident memory of both at a
# tenth of the pairs and at all of them, and the growth per candidate.
#   bench/prune/run.sh [pairs] [runs] [velkaro-backup binary]
# With a binary, the whole run is measured as well: fake pg_dump and pg_restore, local backups
# allowed, the directory of pairs as VELKARO_BACKUP_DIR; each run's own new pair is removed
# between runs. BENCH_DIR picks the file system (default /tmp). The page cache is warm after
# the first run, so the figures are the work of the programs, not of the disk.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pairs=${1:-100000}
runs=${2:-10}
binary=${3:-}
[ -n "$binary" ] && binary=$(realpath "$binary")

work=$(mktemp -d "${BENCH_DIR:-/tmp}/velkaro-prune-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The project's release flags (-O2, assertions off), from the same CMake targets the build checks.
cmake -S "$root" -B "$root/build-bench-prune" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKARO_TESTS=OFF >/dev/null
cmake --build "$root/build-bench-prune" --target least_work prune_driver >/dev/null
cp "$root/build-bench-prune/bench/least_work" "$root/build-bench-prune/bench/prune_driver" "$work/"

small=$((pairs / 10))
python3 "$here/fabricate.py" "$work/small" "$small"
python3 "$here/fabricate.py" "$work/pairs" "$pairs"
echo "$(nproc) cores, $(df -T "$work" | awk 'NR == 2 {print $2}') at $work, $pairs pairs"
"$work/least_work" "$work/pairs"

commands=(-n least_work "$work/least_work $work/pairs" -n prune "$work/prune_driver $work/pairs")
prepare=()
if [ -n "$binary" ]; then
  mkdir -p "$work/bin"
  cat > "$work/bin/pg_dump" <<'SH'
#!/bin/sh
for a; do case "$a" in --file=*) out="${a#--file=}";; esac; done
printf 'PGDMP fake archive' > "$out"
SH
  printf '#!/bin/sh\nexit 0\n' > "$work/bin/pg_restore"
  chmod +x "$work/bin/pg_dump" "$work/bin/pg_restore"
  touch "$work/marker"
  cat > "$work/whole-run.sh" <<SH
#!/bin/sh
PATH="$work/bin:/usr/bin:/bin" VELKARO_BACKUP_ALLOW_LOCAL=1 VELKARO_BACKUP_DIR="$work/pairs" \
DATABASE_URL=postgres://u@h/db exec "$binary" > /dev/null
SH
  chmod +x "$work/whole-run.sh"
  commands+=(-n whole-run "$work/whole-run.sh")
  # Drops the pair that the previous whole run added, so every command sees the same directory.
  prepare=(--prepare "find $work/pairs -maxdepth 1 -newer $work/marker -name 'cp-*' -delete")
fi
hyperfine --warmup 2 --runs "$runs" "${prepare[@]}" --export-json "$work/result.json" "${commands[@]}"
# Wall time on a shared machine wanders with the neighbours' load; CPU time (user + system)
# is the steadier measure of the work done, so both are given, each against least_work.
python3 - "$work/result.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]
def cpu(r): return r["user"] + r["system"]  # means over the runs
print("| command | median wall [s] | min wall [s] | mean CPU user+sys [s] | wall ratio | CPU ratio |")
print("|:--|--:|--:|--:|--:|--:|")
for r in results:
    print(f"| {r['command']} | {r['median']:.3f} | {r['min']:.3f} | {cpu(r):.3f} | "
          f"{r['median'] / base['median']:.2f} | {cpu(r) / cpu(base):.2f} |")
PY

rss() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1; }
for prog in least_work prune_driver; do
  a=$(rss "$work/$prog" "$work/small")
  b=$(rss "$work/$prog" "$work/pairs")
  echo "$prog peak RSS: ${a} KiB at $small pairs, ${b} KiB at $pairs pairs," \
       "$(( (b - a) * 1024 / (pairs - small) )) bytes per added pair"
done
