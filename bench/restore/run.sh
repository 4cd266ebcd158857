#!/usr/bin/env bash
# velkaro-backupctl restore against the documented shell recipe, into the same PostgreSQL 15 on
# 127.0.0.1, side by side and interleaved. SOURCE says where the archive comes from:
#   local (default), from the backup directory:
#     recipe:  echo "<sha256>  <archive>" | sha256sum --check; pg_restore --exit-on-error --no-owner --jobs 2
#     command: velkaro-backupctl restore <archive> --jobs 2 --allow-superuser
#     and a drill of the same archive per round, whose JSON gives its own work (create, checks,
#     drop) apart from the restore;
#   remote, from an S3 store (tests/support/s3gateway.sh, objects in RAM), pushed age-encrypted by
#   velkaro-backupctl push:
#     recipe:  rclone copyto (object and manifest); age -d -i key.txt; sha256sum --check;
#              pg_restore --exit-on-error --no-owner --jobs 2
#     command: velkaro-backupctl restore --remote <archive> --jobs 2 --allow-superuser
# The server's only role is the superuser postgres, so both commands say --allow-superuser.
# Each side restores into a freshly created empty database (made and dropped outside the timing,
# together with the recipe's files), one of each per round, the order alternating; the ratio is
# taken per round and its median reported. The archive is the real velkaro-backup's of a table
# loaded to SIZE_MIB. Writes bench/restore/results/<source>/ (raw records in raw/, results.md).
# Not part of scripts/test.
#
#   bench/restore/run.sh                                 local, 1 GiB table, 5 rounds
#   SOURCE=remote bench/restore/run.sh                   the same from the store
#   SOURCE=remote BIN_DIR=build bench/restore/run.sh     binaries already built
#   SIZE_MIB=50 ROUNDS=3 bench/restore/run.sh            a quick look
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source=${SOURCE:-local}
case "$source" in
  local | remote) ;;
  *) echo "SOURCE must be local or remote, not '$source'" >&2 && exit 2 ;;
esac
size=${SIZE_MIB:-1024}
rounds=${ROUNDS:-5}
results=${RESULTS:-"$root/bench/restore/results/$source"}
pg_bin=/usr/lib/postgresql/15/bin

log() { printf '\n==== %s\n' "$*" >&2; }

# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
install_missing hyperfine postgresql-15 postgresql-client-15 coreutils cmake ninja-build g++ libssl-dev libpq-dev \
  libcli11-dev nlohmann-json3-dev pkg-config
[ "$source" = remote ] && install_missing age rclone jq

# BIN_DIR: binaries already built (e.g. build/, RelWithDebInfo) instead of a Release build.
bin_dir=${BIN_DIR:-}
if [ -z "$bin_dir" ]; then
  log "building (Release) into build-bench"
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF >/dev/null
  cmake --build build-bench --target velkaro-backup velkaro-backupctl >/dev/null
  bin_dir="$root/build-bench"
fi
backup="$(realpath "$bin_dir")/velkaro-backup"
ctl="$(realpath "$bin_dir")/velkaro-backupctl"

work=$(mktemp -d "/var/tmp/velkaro-restore-$source-bench.XXXXXX")
chmod 755 "$work"
raw="$results/raw"
rm -rf "$raw"
mkdir -p "$raw"
stop() {
  stop_pg_server
  [ "$source" = remote ] && { "$root/tests/support/s3gateway.sh" stop "$work/s3" >/dev/null 2>&1 || true; }
  rm -rf "$work"
}
trap stop EXIT
start_pg_server
url() { echo "postgresql://postgres:$password@127.0.0.1:$port/$1"; }

if [ "$source" = remote ]; then
  log "starting the S3 store"
  # Room for the encrypted archive (about half the table) and the gateway's own.
  S3_MEM_BYTES=$(((size * 3 / 4 + 512) * 1024 * 1024)) "$root/tests/support/s3gateway.sh" start "$work/s3" >&2
  # shellcheck disable=SC1091
  . "$work/s3/env"
  bucket=bench
  curl -sS --fail --config - --aws-sigv4 "aws:amz:$S3_REGION:s3" -X PUT \
    -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$S3_ENDPOINT/$bucket" \
    <<<"user = \"$S3_ACCESS_KEY:$S3_SECRET_KEY\"" >/dev/null
  age-keygen -o "$work/key.txt" 2>/dev/null
  age-keygen -y "$work/key.txt" >"$work/recipients.txt"
  # The manifests' signing key and its public key, as push and every reader of the store need them.
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$work/signing-key.pem")
  openssl pkey -in "$work/signing-key.pem" -pubout -out "$work/verify-key.pem"
  # Only what each side needs, nothing inherited (AWS_CA_BUNDLE and the like stay out).
  store_env=(PATH=/usr/bin:/bin VELKARO_REMOTE="s3://$bucket/cp" AWS_ACCESS_KEY_ID="$S3_ACCESS_KEY"
    AWS_SECRET_ACCESS_KEY="$S3_SECRET_KEY" AWS_REGION="$S3_REGION" AWS_ENDPOINT_URL="$S3_ENDPOINT"
    VELKARO_REMOTE_VERIFY_KEY_FILE="$work/verify-key.pem" VELKARO_REMOTE_ALLOW_HTTP=1)
fi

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
if [ "$source" = local ]; then
  sha=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['sha256'])" "$archive.json")
else
  log "pushing it"
  env -i "${store_env[@]}" VELKARO_BACKUP_DIR="$work/backups" VELKARO_REMOTE_RECIPIENTS_FILE="$work/recipients.txt" \
    VELKARO_REMOTE_SIGNING_KEY_FILE="$work/signing-key.pem" "$ctl" push >&2
  # What comes back must come from the store alone.
  rm -rf "$work/backups"
fi
psql_q postgres "DROP DATABASE source"
psql_q postgres "CHECKPOINT"
plain_url="postgresql://postgres@127.0.0.1:$port"

if [ "$source" = local ]; then
  cat >"$work/recipe.sh" <<'SH'
#!/bin/sh
# The documented recipe: recipe.sh SHA ARCHIVE URL (the password in PGPASSWORD)
set -e
echo "$1  $2" | sha256sum --check --quiet
pg_restore --exit-on-error --no-owner --jobs 2 --dbname="$3" "$2"
SH
else
  cat >"$work/recipe.sh" <<'SH'
#!/bin/sh
# The documented manual recipe: recipe.sh ARCHIVE URL, in the current directory (key.txt there);
# the store's remote "store" and the database's password come from the environment.
set -e
rclone copyto "store:bench/cp/$1.json" "$1.json"
rclone copyto "store:bench/cp/$1.age" "$1.age"
age -d -i key.txt -o "$1" "$1.age"
echo "$(jq -r .sha256 "$1.json")  $1" | sha256sum --check --quiet
pg_restore --exit-on-error --no-owner --jobs 2 --dbname="$2" "$1"
SH
  mkdir "$work/recipe" "$work/tmp"
  ln -s "$work/key.txt" "$work/recipe/key.txt"
  cat >"$work/recipe-env" <<EOT
RCLONE_CONFIG_STORE_TYPE=s3
RCLONE_CONFIG_STORE_PROVIDER=Ceph
RCLONE_CONFIG_STORE_ENDPOINT=$S3_ENDPOINT
RCLONE_CONFIG_STORE_REGION=$S3_REGION
RCLONE_CONFIG_STORE_ACCESS_KEY_ID=$S3_ACCESS_KEY
RCLONE_CONFIG_STORE_SECRET_ACCESS_KEY=$S3_SECRET_KEY
RCLONE_CONFIG=/dev/null
EOT
fi
chmod +x "$work/recipe.sh"

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "source: $source"
  echo "commit: $(git rev-parse --short HEAD); binaries: $ctl ($(grep -m1 CMAKE_BUILD_TYPE "$(dirname "$ctl")/CMakeCache.txt" | cut -d= -f2))"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
  echo "memory: $(free -g | awk '/Mem:/ {print $2}') GiB; kernel $(uname -r)"
  echo "file system of the archive, TMPDIR and the recipe's files: $(df -T "$work" | awk 'NR==2 {print $2}')"
  echo "table: $rows rows, $(python3 -c "print(round($rows * $per_row / 2**20))") MiB; archive: $name"
  [ "$source" = local ] && echo "archive bytes: $(stat -c %s "$archive")"
  [ "$source" = remote ] && echo "$(rclone version 2>/dev/null | head -n 1); age $(age --version)"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$raw/environment.txt"
cat "$raw/environment.txt" >&2

# The recipe's files of the round before go too, so that each round downloads everything.
fresh() {
  echo "sh -c 'rm -f $work/recipe/cp-*; psql -X -q -d postgres -c \"DROP DATABASE IF EXISTS $1\" -c \"CREATE DATABASE $1\" -c CHECKPOINT'"
}
for round in $(seq 1 "$rounds"); do
  log "round $round of $rounds"
  if [ "$source" = local ]; then
    recipe=(hyperfine --runs 1 --prepare "$(fresh recipe_db)" --export-json "$raw/recipe-$round.json"
      "$work/recipe.sh $sha $archive $plain_url/recipe_db")
    command=(hyperfine --runs 1 --prepare "$(fresh ctl_db)" --export-json "$raw/command-$round.json"
      "env VELKARO_RESTORE_URL=$(url ctl_db) $ctl restore $archive --jobs 2 --allow-superuser")
  else
    recipe=(hyperfine --runs 1 --prepare "$(fresh recipe_db)" --export-json "$raw/recipe-$round.json"
      "cd $work/recipe && env -i PATH=/usr/bin:/bin PGPASSWORD=$password \$(cat $work/recipe-env) $work/recipe.sh $name $plain_url/recipe_db")
    command=(hyperfine --runs 1 --prepare "$(fresh ctl_db)" --export-json "$raw/command-$round.json"
      "env -i ${store_env[*]} TMPDIR=$work/tmp VELKARO_REMOTE_IDENTITY_FILE=$work/key.txt VELKARO_RESTORE_URL=$(url ctl_db) $ctl restore --remote $name --jobs 2 --allow-superuser")
  fi
  if ((round % 2)); then "${recipe[@]}"; "${command[@]}"; else "${command[@]}"; "${recipe[@]}"; fi
  # The rows came back both ways, and a restore from the store left nothing in TMPDIR.
  [ "$(psql_q recipe_db 'SELECT count(*) FROM events')" = "$rows" ]
  [ "$(psql_q ctl_db 'SELECT count(*) FROM events')" = "$rows" ]
  [ "$source" = local ] || [ -z "$(ls -A "$work/tmp")" ]
  psql_q postgres "DROP DATABASE recipe_db" && psql_q postgres "DROP DATABASE ctl_db" && psql_q postgres CHECKPOINT
  if [ "$source" = local ]; then
    env -i PATH=/usr/bin:/bin VELKARO_DRILL_URL="$(url postgres)" "$ctl" drill "$archive" --jobs 2 --allow-superuser --json \
      >"$raw/drill-$round.json"
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$raw/environment.txt"

python3 "$root/bench/restore/summarize.py" "$raw" "$source" >"$results/results.md"
cat "$results/results.md"
