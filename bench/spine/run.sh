#!/usr/bin/env bash
# Whole run of velkaro-backup against the shell pipeline that does the same file work, side by
# side in one run: a fake pg_dump copies a prepared file (1 GiB by default), a fake pg_restore
# accepts it; the pipeline is cp, openssl dgst -sha256, sync of the file, mv. Also reports the
# command's peak resident memory at two archive sizes.
#   bench/spine/run.sh [build/velkaro-backup] [size in MiB] [runs]
# BENCH_DIR picks the file system (default /dev/shm: a tmpfs, where fsync costs nothing, so the
# figures compare the work of the two sides instead of the disk's mood; set it to a disk path
# to include the flush to stable storage).
set -euo pipefail
binary=$(realpath "${1:-build/velkaro-backup}")
size_mib=${2:-1024}
runs=${3:-5}

work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/velkaro-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/backups" "$work/pipeline"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/source.dump"

cat > "$work/bin/pg_dump" <<SH
#!/bin/sh
for a; do case "\$a" in --file=*) out="\${a#--file=}";; esac; done
exec cp "$work/source.dump" "\$out"
SH
printf '#!/bin/sh\nexit 0\n' > "$work/bin/pg_restore"
chmod +x "$work/bin/pg_dump" "$work/bin/pg_restore"

cat > "$work/pipeline.sh" <<SH
#!/bin/sh
set -e
p="$work/pipeline/x.dump.partial"
cp "$work/source.dump" "\$p"
openssl dgst -sha256 "\$p" > /dev/null
sync "\$p"
mv "\$p" "$work/pipeline/x.dump"
SH
chmod +x "$work/pipeline.sh"

export PATH="$work/bin:/usr/bin:/bin" DATABASE_URL=postgres://backup@db/control
export VELKARO_BACKUP_ALLOW_LOCAL=1 VELKARO_BACKUP_DIR="$work/backups"
clean_backups="rm -f $work/backups/cp-* $work/pipeline/*"

echo "CPU SHA extensions: $(grep -q sha_ni /proc/cpuinfo && echo yes || echo no);" \
     "openssl: $(openssl version)"

# Interleaved, round by round, so that whatever else the machine does falls on both sides alike.
elapsed() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); awk "BEGIN {print $t1 - $t0}"; }
"$binary" >/dev/null; "$work/pipeline.sh"; eval "$clean_backups"  # warm the page cache
: > "$work/ours"; : > "$work/theirs"
for ((i = 1; i <= runs; i++)); do
  eval "$clean_backups"; elapsed "$binary" >> "$work/ours"
  eval "$clean_backups"; elapsed "$work/pipeline.sh" >> "$work/theirs"
done
median() { sort -n "$1" | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ours=$(median "$work/ours"); theirs=$(median "$work/theirs")
printf 'median of %d interleaved runs, %d MiB archive:\n' "$runs" "$size_mib"
printf '  velkaro-backup  %.3f s\n  shell pipeline  %.3f s\n  ratio           %.3f\n' \
  "$ours" "$theirs" "$(awk "BEGIN {print $ours / $theirs}")"

for mib in 16 "$size_mib"; do
  head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/source.dump"
  eval "$clean_backups"
  rss=$(/usr/bin/time -f '%M' "$binary" 2>&1 >/dev/null | tail -n 1)
  echo "peak RSS with a ${mib} MiB archive: ${rss} KiB"
done
