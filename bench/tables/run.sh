#!/usr/bin/env bash
# restore --table of one table out of an archive of TABLES tables of equal size (SIZE_MIB in all),
# against two references, into the same PostgreSQL 15 on 127.0.0.1, interleaved:
#   use-list: pg_restore --exit-on-error --no-owner --use-list=<its entries, picked by hand>
#             (the table, its data, its primary key), after sha256sum --check as an operator does,
#             after the fastest check at hand (openssl dgst -sha256), and alone, without a check;
#   whole:    velkaro-backupctl restore ARCHIVE --jobs 1, and --jobs 2;
#   command:  velkaro-backupctl restore ARCHIVE --table public.t3.
# Each run goes into a freshly created empty database (made outside the timing); ratios are taken
# per round and their median reported with the lowest and highest round. Not part of scripts/test.
#
#   BIN_DIR=build bench/tables/run.sh              binaries already built; 1 GiB, 3 rounds
#   SIZE_MIB=100 ROUNDS=3 bench/tables/run.sh      a quick look
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
size=${SIZE_MIB:-1024}
tables=${TABLES:-10}
rounds=${ROUNDS:-3}
pg_bin=/usr/lib/postgresql/15/bin
log() { printf '\n==== %s\n' "$*" >&2; }
commit=$(git rev-parse --short HEAD)

# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
install_missing postgresql-15 postgresql-client-15 coreutils

bin_dir=${BIN_DIR:-}
if [ -z "$bin_dir" ]; then
  log "building (Release) into build-bench"
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF >/dev/null
  cmake --build build-bench --target velkaro-backup velkaro-backupctl >/dev/null
  bin_dir="$root/build-bench"
fi
backup="$(realpath "$bin_dir")/velkaro-backup"
ctl="$(realpath "$bin_dir")/velkaro-backupctl"

work=$(mktemp -d /var/tmp/velkaro-tables-bench.XXXXXX)
chmod 755 "$work"
trap 'stop_pg_server; rm -rf "$work"' EXIT
start_pg_server
url() { echo "postgresql://postgres:$password@127.0.0.1:$port/$1"; }

log "loading $tables tables of about $((size / tables)) MiB each"
psql_q postgres "CREATE DATABASE source" >/dev/null
psql_q source "CREATE TABLE probe (id bigint PRIMARY KEY, a text, b text, c text, d text);
  INSERT INTO probe SELECT g, md5(g::text), md5((g * 3)::text), md5((g * 7)::text), md5((g * 11)::text)
  FROM generate_series(1, 20000) g"
per_row=$(psql_q source "SELECT pg_relation_size('probe') / 20000.0")
psql_q source "DROP TABLE probe"
rows=$(python3 -c "print(int($size / $tables * 1024 * 1024 / $per_row))")
for i in $(seq 1 "$tables"); do
  psql_q source "CREATE TABLE t$i (id bigint PRIMARY KEY, a text, b text, c text, d text);
    INSERT INTO t$i SELECT g, md5((g + $i)::text), md5((g * 3)::text), md5((g * 7)::text), md5((g * 11)::text)
    FROM generate_series(1, $rows) g" &
done
wait
psql_q source "VACUUM (FREEZE, ANALYZE)"
total_mib=$(psql_q source "SELECT round(sum(pg_total_relation_size(c.oid)) / 1048576.0)
  FROM pg_class c WHERE c.relname ~ '^t[0-9]+$' AND c.relkind = 'r'")

log "velkaro-backup of it"
env -i PATH=/usr/bin:/bin DATABASE_URL="$(url source)" VELKARO_BACKUP_ALLOW_LOCAL=1 \
  VELKARO_BACKUP_DIR="$work/backups" "$backup" >"$work/backup.out"
name=$(sed -n 's/^control-plane backup created: \(cp-[^ ]*\) .*/\1/p' "$work/backup.out")
archive="$work/backups/$name"
sha=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['sha256'])" "$archive.json")
psql_q postgres "DROP DATABASE source"
# The entries of t3 picked by hand: its table, its data, its primary key.
pg_restore --list "$archive" | grep -E '^[0-9]+; [0-9]+ [0-9]+ (TABLE|TABLE DATA|CONSTRAINT) public t3 ' >"$work/t3.list"
plain_url="postgresql://postgres@127.0.0.1:$port"

fresh() { psql_q postgres "DROP DATABASE IF EXISTS $1" && psql_q postgres "CREATE DATABASE $1" && psql_q postgres CHECKPOINT; }
# Seconds that `$@` took, on standard output; its own output goes to the log.
timed() {
  local start end
  start=$(date +%s%N)
  "$@" >>"$work/runs.log" 2>&1
  end=$(date +%s%N)
  python3 -c "print(($end - $start) / 1e9)"
}
checked_use_list() {
  echo "$sha  $archive" | sha256sum --check --quiet &&
    pg_restore --exit-on-error --no-owner --use-list="$work/t3.list" --dbname="$plain_url/$1" "$archive"
}
openssl_use_list() {
  [ "$(openssl dgst -sha256 -r "$archive" | cut -d' ' -f1)" = "$sha" ] &&
    pg_restore --exit-on-error --no-owner --use-list="$work/t3.list" --dbname="$plain_url/$1" "$archive"
}
bare_use_list() { pg_restore --exit-on-error --no-owner --use-list="$work/t3.list" --dbname="$plain_url/$1" "$archive"; }
command_table() { env -i PATH=/usr/bin:/bin "$ctl" restore "$archive" --table public.t3 --allow-superuser --target "$(url "$1")"; }
whole() { env -i PATH=/usr/bin:/bin "$ctl" restore "$archive" --jobs "$2" --allow-superuser --target "$(url "$1")"; }

runs=(command_table checked_use_list openssl_use_list bare_use_list whole1 whole2)
results="$work/results.txt"
: >"$results"
for round in $(seq 1 "$rounds"); do
  log "round $round of $rounds"
  # The order rotates each round, so that a change in the machine's load falls on all of them.
  order=("${runs[@]:$((round % ${#runs[@]}))}" "${runs[@]:0:$((round % ${#runs[@]}))}")
  line="round=$round"
  for run in "${order[@]}"; do
    fresh bench_db
    case $run in
      whole1) t=$(timed whole bench_db 1) ;;
      whole2) t=$(timed whole bench_db 2) ;;
      *) t=$(timed "$run" bench_db) ;;
    esac
    [ "$(psql_q bench_db 'SELECT count(*) FROM t3')" = "$rows" ] || { echo "$run: rows of t3 missing" >&2; exit 1; }
    line="$line $run=$t"
  done
  echo "$line" | tee -a "$results" >&2
done
cp "$results" "$root/bench/tables/rounds.txt"

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ); commit $commit"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$tables tables of $rows rows, $total_mib MiB in all with their indexes; archive $(stat -c %s "$archive") bytes"
  python3 - "$results" <<'PY'
import statistics, sys
rows = [dict(kv.split("=") for kv in line.split()) for line in open(sys.argv[1])]
def ratio(a, b):
    r = sorted(float(x[a]) / float(x[b]) for x in rows)
    return f"{statistics.median(r):.3f} ({r[0]:.3f}-{r[-1]:.3f})"
def secs(a):
    return f"{statistics.median(float(x[a]) for x in rows):.2f} s"
for name in ("command_table", "checked_use_list", "openssl_use_list", "bare_use_list", "whole1", "whole2"):
    print(f"{name}: median {secs(name)}")
print("command_table / checked_use_list:", ratio("command_table", "checked_use_list"))
print("command_table / openssl_use_list:", ratio("command_table", "openssl_use_list"))
print("command_table / bare_use_list:", ratio("command_table", "bare_use_list"))
print("command_table / whole --jobs 1:", ratio("command_table", "whole1"))
print("command_table / whole --jobs 2:", ratio("command_table", "whole2"))
PY
} | tee "$root/bench/tables/results.txt"
