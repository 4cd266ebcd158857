#!/usr/bin/env bash
# velkaro-backupctl restore against the documented shell recipe, into the same PostgreSQL 15 on
# 127.0.0.1, side by side and interleaved:
#   recipe:  echo "<sha256>  <archive>" | sha256sum --check; pg_restore --exit-on-error --no-owner --jobs 2
#   command: velkaro-backupctl restore <archive> --target <url> --jobs 2
# each into a freshly created empty database (made and dropped outside the timing), one of each
# per round, the order alternating; the ratio is taken per round and its median reported. Then a
# drill of the same archive per round, whose JSON gives its own work (create, checks, drop) apart
# from the restore. The archive comes from the real velkaro-backup, of a table loaded to SIZE_MIB.
# Writes bench/restore/results/ (raw records in raw/, results.md). Not part of scripts/test.
#
#   bench/restore/run.sh                  1 GiB table, 5 rounds (about 35 minutes on 2 cores)
#   SIZE_MIB=50 ROUNDS=3 bench/restore/run.sh        a quick look
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
size=${SIZE_MIB:-1024}
rounds=${ROUNDS:-5}
results=${RESULTS:-"$root/bench/restore/results"}
pg_bin=/usr/lib/postgresql/15/bin

log() { printf '\n==== %s\n' "$*" >&2; }

# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
install_missing hyperfine postgresql-15 postgresql-client-15 coreutils cmake ninja-build g++ libssl-dev libpq-dev \
  libcli11-dev nlohmann-json3-dev pkg-config

log "building (Release) into build-bench"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF >/dev/null
cmake --build build-bench --target velkaro-backup velkaro-backupctl >/dev/null
backup="$root/build-bench/velkaro-backup"
ctl="$root/build-bench/velkaro-backupctl"

work=$(mktemp -d /var/tmp/velkaro-restore-bench.XXXXXX)
chmod 755 "$work"
raw="$results/raw"
rm -rf "$raw"
mkdir -p "$raw"
stop() {
  stop_pg_server
  rm -rf "$work"
}
trap stop EXIT
start_pg_server
url() { echo "postgresql://postgres:$password@127.0.0.1:$port/$1"; }

log "loading a table of about $size MiB"
psql_q postgres "CREATE DATABASE source" >/dev/null
psql_q source "CREATE TABLE events (id bigint PRIMARY KEY, a text, b text, c text, d text, e text)"
psql_q source "INSERT INTO events SELECT g, md5(g::text), md5((g * 3)::text), md5((g * 7)::text),
              md5((g * 11)::text), md5((g * 13)::text) FROM generate_series(1, 20000) g"
per_row=$(psql_q source "SELECT pg_relation_size('events') / 20000.0")
rows=$(python3 -c "print(int($size * 1024 * 1024 / $per_row))")
psql_q source "INSERT INTO events SELECT g, md5(g::text), md5((g * 3)::text), md5((g * 7)::text),
              md5((g * 11)::text), md5((g * 13)::text) FROM generate_series(20001, $rows) g"
psql_q source "VACUUM (FREEZE, ANALYZE) events"

log "velkaro-backup of it"
env -i PATH=/usr/bin:/bin DATABASE_URL="$(url source)" VELKARO_BACKUP_ALLOW_LOCAL=1 \
  VELKARO_BACKUP_DIR="$work/backups" "$backup" >"$work/backup.out"
name=$(sed -n 's/^control-plane backup created: \(cp-[^ ]*\) .*/\1/p' "$work/backup.out")
archive="$work/backups/$name"
sha=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['sha256'])" "$archive.json")
psql_q postgres "DROP DATABASE source"
psql_q postgres "CHECKPOINT"

cat >"$work/recipe.sh" <<'SH'
#!/bin/sh
# The documented recipe: recipe.sh SHA ARCHIVE URL (the password in PGPASSWORD)
set -e
echo "$1  $2" | sha256sum --check --quiet
pg_restore --exit-on-error --no-owner --jobs 2 --dbname="$3" "$2"
SH
chmod +x "$work/recipe.sh"
plain_url="postgresql://postgres@127.0.0.1:$port"

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git rev-parse --short HEAD)"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
  echo "memory: $(free -g | awk '/Mem:/ {print $2}') GiB; kernel $(uname -r)"
  echo "file system of the archive: $(df -T "$work" | awk 'NR==2 {print $2}')"
  echo "table: $rows rows, $(python3 -c "print(round($rows * $per_row / 2**20))") MiB; archive: $(stat -c %s "$archive") bytes"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$raw/environment.txt"
cat "$raw/environment.txt" >&2

fresh() { echo "psql -X -q -d postgres -c 'DROP DATABASE IF EXISTS $1' -c 'CREATE DATABASE $1' -c CHECKPOINT"; }
for round in $(seq 1 "$rounds"); do
  log "round $round of $rounds"
  recipe=(hyperfine --runs 1 --prepare "$(fresh recipe_db)" --export-json "$raw/recipe-$round.json"
    "$work/recipe.sh $sha $archive $plain_url/recipe_db")
  command=(hyperfine --runs 1 --prepare "$(fresh ctl_db)" --export-json "$raw/command-$round.json"
    "env VELKARO_RESTORE_URL=$(url ctl_db) $ctl restore $archive --jobs 2")
  if ((round % 2)); then "${recipe[@]}"; "${command[@]}"; else "${command[@]}"; "${recipe[@]}"; fi
  # The rows came back both ways.
  [ "$(psql_q recipe_db 'SELECT count(*) FROM events')" = "$rows" ]
  [ "$(psql_q ctl_db 'SELECT count(*) FROM events')" = "$rows" ]
  psql_q postgres "DROP DATABASE recipe_db" && psql_q postgres "DROP DATABASE ctl_db" && psql_q postgres CHECKPOINT
  env -i PATH=/usr/bin:/bin VELKARO_DRILL_URL="$(url postgres)" "$ctl" drill "$archive" --jobs 2 --allow-superuser --json \
    >"$raw/drill-$round.json"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$raw/environment.txt"

python3 "$root/bench/restore/summarize.py" "$raw" >"$results/results.md"
cat "$results/results.md"
