#!/usr/bin/env bash
# Performance report of velkaro-backup against a real PostgreSQL 15 on 127.0.0.1:
#   1. end to end, at several database sizes: the command against the plain pipeline it replaces
#      (pg_dump -Fc, pg_restore --list, openssl dgst -sha256, mv; once with and once without a
#      sync of the file), side by side in one hyperfine run;
#   2. peak resident memory of each run, and of the command alone (pg_dump stood in by a copy);
#   3. the hash pass (countAndHash, through bench/report/hashpass.cpp) against
#      `openssl dgst -sha256` and `sha256sum` on the same 1 GiB file;
#   4. a whole run (stand-in tools) over a backup directory of 1,000 to 100,000 kept pairs.
# Writes bench/report/results/ (raw records in raw/, results.json, results.md, hash.md) and the plot
# bench/report/results/report.png. Not part of scripts/test; the 1 GiB case takes 20-30 minutes.
#
#   bench/report/run.sh                     sizes 10 100 1024 MiB, pairs 1000 10000 100000
#   SIZES="10" PAIRS="1000" RUNS=3 bench/report/run.sh        a quick look
#   PARTS="hash prune" bench/report/run.sh                      some parts only (default: all)
#   PARTS=e2e BENCH_DIR=/dev/shm BENCH_FS=tmpfs bench/report/run.sh   archives on another file system
# Each part replaces its own records in results/raw/; the summary and plot cover all of them.
#
# The end-to-end commands run interleaved, one of each per round, so that a drift in the load of
# the machine falls on all three alike; the ratio is taken per round and its median reported,
# beside the ratio of the CPU time (user + system of the whole process tree), which other load
# hardly moves.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

sizes=(${SIZES:-10 100 1024})
pairs=(${PAIRS:-1000 10000 100000})
runs=${RUNS:-}
parts=" ${PARTS:-e2e hash prune} "
parts_name=$(echo $parts | tr ' ' -)
fs_tag=${BENCH_FS:-disk} # names the records of the end-to-end part, so that variants sit side by side
results=${RESULTS:-"$root/bench/report/results"}
pg_bin=/usr/lib/postgresql/15/bin
plot_python=/usr/bin/python3 # Debian's, which has python3-matplotlib

log() { printf '\n==== %s\n' "$*" >&2; }

# --- tools -----------------------------------------------------------------------------------
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
install_missing hyperfine time python3-matplotlib postgresql-15 postgresql-client-15 openssl coreutils \
  cmake ninja-build g++ libssl-dev

log "building (Release) into build-bench"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF >/dev/null
cmake --build build-bench --target velkaro-backup hashpass >/dev/null
binary="$root/build-bench/velkaro-backup"
hashpass="$root/build-bench/bench/hashpass"

work=$(mktemp -d /var/tmp/velkaro-report.XXXXXX)
chmod 755 "$work"
raw="$results/raw"
mkdir -p "$raw"
archives=$work
[ -n "${BENCH_DIR:-}" ] && archives=$(mktemp -d "$BENCH_DIR/velkaro-report-archives.XXXXXX")
stop() {
  stop_pg_server
  rm -rf "$work" "$archives"
}
trap stop EXIT
start_pg_server

# Rows of five 32-character md5 strings: about 200 bytes on disk each, and hexadecimal text that
# zlib shrinks only to about half, so the archive stays large.
load() { # load DB MIB
  local db=$1 target=$(($2 * 1024 * 1024)) per_row rows
  psql_q postgres "CREATE DATABASE $db" >/dev/null
  psql_q "$db" "CREATE TABLE events (id bigint PRIMARY KEY, a text, b text, c text, d text, e text)"
  psql_q "$db" "INSERT INTO events SELECT g, md5(g::text), md5((g * 3)::text), md5((g * 7)::text),
                md5((g * 11)::text), md5((g * 13)::text) FROM generate_series(1, 20000) g"
  per_row=$(psql_q "$db" "SELECT pg_relation_size('events') / 20000.0")
  rows=$(python3 -c "print(int($target / $per_row))")
  psql_q "$db" "INSERT INTO events SELECT g, md5(g::text), md5((g * 3)::text), md5((g * 7)::text),
                md5((g * 11)::text), md5((g * 13)::text) FROM generate_series(20001, $rows) g"
  psql_q "$db" "VACUUM (FREEZE, ANALYZE) events"
  psql_q postgres "CHECKPOINT"
}

cat >"$work/pipeline.sh" <<'SH'
#!/bin/sh
# The plain pipeline: pipeline.sh URL DIR [sync]
set -e
p="$2/x.dump.partial"
pg_dump -Fc --no-owner --no-acl -f "$p" "$1"
pg_restore --list "$p" >/dev/null
openssl dgst -sha256 "$p" >/dev/null
if [ "${3:-}" = sync ]; then sync "$p"; fi
mv "$p" "$2/x.dump"
SH
chmod +x "$work/pipeline.sh"

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores," \
    "SHA extensions: $(grep -q sha_ni /proc/cpuinfo && echo yes || echo no)"
  echo "memory: $(free -g | awk '/Mem:/ {print $2}') GiB; kernel $(uname -r)"
  echo "file system of the archives in the end-to-end part ($fs_tag): $(df -T "$archives" | awk 'NR==2 {print $2}')"
  echo "$("$pg_bin/postgres" --version); $(pg_dump --version); $(openssl version); $(sha256sum --version | head -n 1)"
  echo "velkaro-backup: $(git -C "$root" rev-parse --short HEAD), CMAKE_BUILD_TYPE=Release, GCC $(gcc -dumpfullversion)"
} >"$raw/environment-${parts_name}-$fs_tag.txt"
cat "$raw/environment-${parts_name}-$fs_tag.txt" >&2

# --- 1 and 2: end to end, peak memory ----------------------------------------------------------
[[ $parts == *" e2e "* ]] && rm -f "$raw/e2e-$fs_tag-"* "$raw/size-$fs_tag-"*
[[ $parts == *" e2e "* ]] && for mib in "${sizes[@]}"; do
  db="size_${mib}"
  log "loading about $mib MiB into $db"
  t0=$(date +%s)
  load "$db" "$mib"
  echo "loaded in $(($(date +%s) - t0)) s" >&2
  table_bytes=$(psql_q "$db" "SELECT pg_relation_size('events')")
  total_bytes=$(psql_q "$db" "SELECT pg_database_size('$db')")

  mine="$archives/mine-$mib" pipe="$archives/pipe-$mib"
  mkdir -p "$mine" "$pipe"
  n=${runs:-$((mib >= 1024 ? 5 : mib >= 100 ? 12 : 25))}
  url="postgresql://postgres:$password@127.0.0.1:$port/$db"
  log "end to end at $mib MiB: a warm-up round, then $n rounds of the three commands"
  commands=(
    -n velkaro-backup "$binary"
    -n "pipeline with sync" "$work/pipeline.sh postgresql://postgres@127.0.0.1:$port/$db $pipe sync"
    -n "pipeline without sync" "$work/pipeline.sh postgresql://postgres@127.0.0.1:$port/$db $pipe"
  )
  for round in $(seq 0 "$n"); do
    record="$raw/e2e-$fs_tag-$mib-round-$round.json"
    [ "$round" -eq 0 ] && record="$work/warmup.json"
    # Each round starts with another command, so that none always runs right after the same one.
    first=$((round % 3 * 3))
    DATABASE_URL=$url VELKARO_BACKUP_ALLOW_LOCAL=1 VELKARO_BACKUP_DIR=$mine \
      hyperfine --runs 1 --style basic --prepare "rm -f $mine/cp-* $pipe/x.*" --export-json "$record" \
      "${commands[@]:first}" "${commands[@]:0:first}" 2>&1 | grep -E '^(Benchmark|  Time)' >&2
  done

  rm -f "$mine"/cp-*
  rss_run=$(DATABASE_URL=$url VELKARO_BACKUP_ALLOW_LOCAL=1 VELKARO_BACKUP_DIR=$mine \
    /usr/bin/time -f %M "$binary" 2>&1 >/dev/null | tail -n 1)
  archive=$(ls "$mine"/cp-*.dump)
  archive_bytes=$(stat -c %s "$archive")
  rss_pg_dump=$(/usr/bin/time -f %M pg_dump -Fc --no-owner --no-acl -f "$pipe/rss.dump" \
    "postgresql://postgres@127.0.0.1:$port/$db" 2>&1 | tail -n 1)

  # The command alone: a stand-in pg_dump that copies the archive just made, a pg_restore that
  # accepts it; the largest process of the run is then the command itself.
  mkdir -p "$work/fake-$mib/bin" "$work/fake-$mib/out"
  cp "$archive" "$work/fake-$mib/source.dump"
  printf '#!/bin/sh\nfor a; do case "$a" in --file=*) out="${a#--file=}";; esac; done\nexec cp %s "$out"\n' \
    "$work/fake-$mib/source.dump" >"$work/fake-$mib/bin/pg_dump"
  printf '#!/bin/sh\nexit 0\n' >"$work/fake-$mib/bin/pg_restore"
  chmod +x "$work/fake-$mib/bin/"*
  rss_alone=$(PATH="$work/fake-$mib/bin:/usr/bin:/bin" DATABASE_URL=postgres://backup@db/control \
    VELKARO_BACKUP_ALLOW_LOCAL=1 VELKARO_BACKUP_DIR="$work/fake-$mib/out" \
    /usr/bin/time -f %M "$binary" 2>&1 >/dev/null | tail -n 1)
  rm -rf "$work/fake-$mib" "$pipe/rss.dump"

  printf '{"fs": "%s", "mib": %s, "table_bytes": %s, "database_bytes": %s, "archive_bytes": %s, "rss_run_kib": %s, "rss_pg_dump_kib": %s, "rss_alone_kib": %s}\n' \
    "$fs_tag" "$mib" "$table_bytes" "$total_bytes" "$archive_bytes" "$rss_run" "$rss_pg_dump" "$rss_alone" \
    >"$raw/size-$fs_tag-$mib.json"
  cat "$raw/size-$fs_tag-$mib.json" >&2
  # Drop the database and the archives to free memory and disk for the next size.
  rm -rf "$mine" "$pipe"
  psql_q postgres "DROP DATABASE $db"
done

# --- 3: the hash pass --------------------------------------------------------------------------
[[ $parts == *" hash "* ]] && {
log "hash pass on 1 GiB"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/hash.bin"
"$hashpass" "$work/hash.bin" | cut -d' ' -f1 >"$work/mine.sha"
sha256sum "$work/hash.bin" | cut -d' ' -f1 | cmp - "$work/mine.sha"
hyperfine --warmup 2 --runs "${runs:-10}" --export-json "$raw/hash.json" \
  --export-markdown "$results/hash.md" \
  -n "countAndHash (velkaro-backup)" "$hashpass $work/hash.bin" \
  -n "openssl dgst -sha256" "openssl dgst -sha256 $work/hash.bin" \
  -n "sha256sum" "sha256sum $work/hash.bin"
rm -f "$work/hash.bin"
}

# --- 4: a whole run over many kept pairs -------------------------------------------------------
[[ $parts == *" prune "* ]] && {
rm -f "$raw"/prune-*
log "whole runs over 0 to ${pairs[-1]} pairs"
mkdir -p "$work/prune/bin"
printf '#!/bin/sh\nfor a; do case "$a" in --file=*) out="${a#--file=}";; esac; done\nprintf archive > "$out"\n' \
  >"$work/prune/bin/pg_dump"
printf '#!/bin/sh\nexit 0\n' >"$work/prune/bin/pg_restore"
chmod +x "$work/prune/bin/"*
for n in 0 "${pairs[@]}"; do
  dir="$work/prune/dir-$n"
  python3 "$root/bench/report/fabricate.py" "$dir" "$n"
  touch "$work/prune/marker-$n"
  PATH="$work/prune/bin:/usr/bin:/bin" DATABASE_URL=postgres://backup@db/control \
    VELKARO_BACKUP_ALLOW_LOCAL=1 VELKARO_BACKUP_DIR="$dir" \
    hyperfine --warmup 1 --runs "${runs:-10}" \
    --prepare "find $dir -name 'cp-*' -newer $work/prune/marker-$n -delete" \
    --export-json "$raw/prune-$n.json" -n "$n pairs" "$binary"
  test "$(find "$dir" -name 'cp-*.dump.json' | wc -l)" -ge "$n" # all kept, none lost
  rm -rf "$dir"
done
}

# --- summary and plot --------------------------------------------------------------------------
python3 "$root/bench/report/summarize.py" "$raw" "$results/results.json"
"$plot_python" "$root/bench/report/plot.py" "$results/results.json" "$results/report.png"
log "results in $results"
cat "$results/results.md"
