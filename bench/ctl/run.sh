#!/usr/bin/env bash
# velkaro-backupctl against the least work its jobs allow:
#   1. verify --jobs 2 over 8 archives of 128 MiB against `openssl dgst -sha256` of the 8 files in
#      one process, and verify of one 1 GiB archive against openssl on it alone (manifest reading
#      and pg_restore --list included); real pg_dump archives (make_archives.py), page cache warm;
#   2. list, list --json, check and metrics over PAIRS archive/manifest pairs against
#      bench/prune/least_work.c (list the directory, read every manifest, lstat every archive);
#   3. peak resident memory of velkaro-backupctl alone (peak_rss.py) for verify at 1, 8 and one
#      1 GiB archive, and for list, check and metrics at a tenth of the pairs and at all of them.
# Side by side and interleaved: one run of each command per round, the order rotated each round.
#   bench/ctl/run.sh [rounds=10] [pairs=100000]
# BENCH_DIR picks the file system (default /tmp). Needs PostgreSQL 15 (scripts/install-deps).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-10}
pairs=${2:-100000}
small=$((pairs / 10))

work=$(mktemp -d "${BENCH_DIR:-/tmp}/velkaro-ctl-bench.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$root/build-bench-ctl" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKARO_TESTS=OFF >/dev/null
cmake --build "$root/build-bench-ctl" --target velkaro-backupctl least_work >/dev/null
ctl=$root/build-bench-ctl/velkaro-backupctl
least=$root/build-bench-ctl/bench/least_work
# On Debian /usr/bin/pg_restore is pg_wrapper, a Perl script that picks a version and then runs
# the real one: about 90 ms and 70 ms of CPU per call. verify runs it once per archive, so it is
# measured both ways: as PATH finds it, and with PostgreSQL's own directory first.
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
direct="env PATH=$pgbin:$PATH $ctl"

export PYTHONPATH="$root/tests"
python3 "$here/make_archives.py" "$work/a128" 128 eight:8 one:1
python3 "$here/make_archives.py" "$work/a1g" 1024 big:1
python3 "$root/bench/prune/fabricate.py" "$work/pairs" "$pairs"
python3 "$root/bench/prune/fabricate.py" "$work/small" "$small"
cat "$work"/a128/eight/* "$work"/a1g/big/* >/dev/null  # warm the page cache

echo "$(nproc) cores, $(df -T "$work" | awk 'NR == 2 {print $2}') at $work, load: $(cut -d' ' -f1-3 /proc/loadavg)"
# What the machine gives two busy processes at once right now: 2.0 on two free cores.
python3 - <<'PY'
import subprocess, time
work = ["python3", "-c", "sum(range(20000000))"]
t = time.monotonic(); subprocess.run(work); one = time.monotonic() - t
t = time.monotonic(); a = subprocess.Popen(work); subprocess.run(work); a.wait(); two = time.monotonic() - t
print(f"parallel capacity: {2 * one / two:.2f} cores (one busy process {one:.2f} s, two at once {two:.2f} s)")
PY
echo
echo "## verify --jobs 2, 8 archives of $(stat -c %s "$(ls "$work"/a128/eight/*.dump | head -n 1)") bytes"
python3 "$here/rounds.py" "$rounds" "$work/verify8.json" \
  "openssl=openssl dgst -sha256 $(echo "$work"/a128/eight/*.dump)" \
  "verify=$ctl --dir $work/a128/eight verify --jobs 2" \
  "verify, $pgbin first=$direct --dir $work/a128/eight verify --jobs 2"
echo
echo "## verify, one archive of $(stat -c %s "$work"/a1g/big/*.dump) bytes"
python3 "$here/rounds.py" "$rounds" "$work/verify1g.json" \
  "openssl=openssl dgst -sha256 $(echo "$work"/a1g/big/*.dump)" \
  "verify=$ctl --dir $work/a1g/big verify" \
  "verify, $pgbin first=$direct --dir $work/a1g/big verify"
echo
echo "## $pairs pairs"
python3 "$here/rounds.py" "$rounds" "$work/pairs.json" \
  "least_work=$least $work/pairs" \
  "list=$ctl --dir $work/pairs list" \
  "list --json=$ctl --dir $work/pairs list --json" \
  "check=$ctl --dir $work/pairs check" \
  "metrics=$ctl --dir $work/pairs metrics"
echo
echo "## peak resident memory of velkaro-backupctl alone (KiB)"
peak() { python3 "$here/peak_rss.py" "$@"; }
echo "verify, 1 archive of 128 MiB:            $(peak "$ctl" --dir "$work/a128/one" verify)"
echo "verify --jobs 2, 8 archives of 128 MiB:  $(peak "$ctl" --dir "$work/a128/eight" verify --jobs 2)"
echo "verify --jobs 8 --deep, 8 of 128 MiB:    $(peak "$ctl" --dir "$work/a128/eight" verify --jobs 8 --deep)"
echo "verify, 1 archive of 1 GiB:              $(peak "$ctl" --dir "$work/a1g/big" verify)"
echo "verify, $pairs one-byte archives: $(peak "$ctl" --dir "$work/pairs" verify --newest 1)"
for sub in "list" "list --json" "check" "metrics" "least_work"; do
  if [ "$sub" = least_work ]; then cmd=("$least"); dir_a=("$work/small"); dir_b=("$work/pairs");
  else read -r -a args <<<"$sub"; cmd=("$ctl"); dir_a=(--dir "$work/small" "${args[@]}"); dir_b=(--dir "$work/pairs" "${args[@]}"); fi
  a=$(peak "${cmd[@]}" "${dir_a[@]}")
  b=$(peak "${cmd[@]}" "${dir_b[@]}")
  echo "$sub: $a KiB at $small pairs, $b KiB at $pairs pairs, $(( (b - a) * 1024 / (pairs - small) )) bytes per added pair"
done
