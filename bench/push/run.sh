#!/usr/bin/env bash
# push of one archive to a local S3 store, encrypted, against `rclone copyto` of the same file,
# unencrypted, to the same store with the same part size and parts in flight. Per round the order
# alternates; every upload goes to a prefix of its own and is deleted after the round.
#   SIZE_MIB=1024 ROUNDS=3 PART_MIB=16 JOBS=4 bench/push/run.sh
# Figures go to bench/push/results/ (the raw lines) and standard output (the summary).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
ROUNDS=${ROUNDS:-3}
PART_MIB=${PART_MIB:-16}
JOBS=${JOBS:-4}
build=${BUILD_DIR:-$root/build-bench}
. "$here/../common.sh"

install_missing rclone age ceph-mon ceph-osd radosgw ceph-common
if [ ! -x "$build/velkaro-backupctl" ]; then
  printf '==== building Release binaries into %s\n' "$build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target velkaro-backupctl >/dev/null
fi
ctl=$build/velkaro-backupctl

work=$(mktemp -d /var/tmp/velkaro-push-bench.XXXXXX)
trap 'bash "$root/tests/support/s3gateway.sh" stop "$work/s3" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
# Room for every round's two copies, in memory: the store does not give a deleted object's space
# back soon enough to count on it.
S3_MEM_BYTES=$(((SIZE_MIB * (2 * ROUNDS + 2) + 1024) << 20)) bash "$root/tests/support/s3gateway.sh" start "$work/s3" >&2
. "$work/s3/env"

mkdir -m 700 "$work/backups"
name="cp-$(date -u +%Y%m%dT%H%M%SZ)-0123456789abcdef.dump"
printf '==== writing a %d MiB archive of random bytes\n' "$SIZE_MIB" >&2
head -c $((SIZE_MIB << 20)) /dev/urandom >"$work/backups/$name"
sha=$(sha256sum "$work/backups/$name" | cut -d' ' -f1)
printf '{"created_at":"%s","archive":"%s","bytes":%d,"sha256":"%s"}\n' \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$name" $((SIZE_MIB << 20)) "$sha" >"$work/backups/$name.json"
age-keygen -o "$work/key.txt" 2>/dev/null
age-keygen -y "$work/key.txt" >"$work/recipients.txt"
# The manifests' signing key and its public key, as push and every reader of the store need them.
(umask 077 && openssl genpkey -algorithm ed25519 -out "$work/signing-key.pem")
openssl pkey -in "$work/signing-key.pem" -pubout -out "$work/verify-key.pem"

# A CA bundle means nothing to plain http and rclone refuses it there.
unset AWS_CA_BUNDLE
export RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Ceph RCLONE_CONFIG_BENCH_ENDPOINT=$S3_ENDPOINT \
  RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$S3_ACCESS_KEY RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$S3_SECRET_KEY \
  RCLONE_CONFIG_BENCH_REGION=$S3_REGION RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true
export RCLONE_CONFIG=/dev/null
rclone mkdir bench:bench

ours=(env -i PATH=/usr/bin:/bin VELKARO_BACKUP_DIR="$work/backups" AWS_ENDPOINT_URL="$S3_ENDPOINT"
  AWS_ACCESS_KEY_ID="$S3_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$S3_SECRET_KEY" AWS_REGION="$S3_REGION"
  VELKARO_REMOTE_RECIPIENTS_FILE="$work/recipients.txt" VELKARO_REMOTE_SIGNING_KEY_FILE="$work/signing-key.pem"
  VELKARO_REMOTE_VERIFY_KEY_FILE="$work/verify-key.pem" VELKARO_REMOTE_ALLOW_HTTP=1)
push_to() {  # prefix: our push command line
  cmd=("${ours[@]}" VELKARO_REMOTE="s3://bench/$1" "$ctl" push --part-size "$PART_MIB" --jobs "$JOBS")
}
rclone_to() {  # prefix: rclone's, with its defaults otherwise (it hashes the file with MD5 as well)
  cmd=(rclone copyto "$work/backups/$name" "bench:bench/$1/$name" --s3-chunk-size "${PART_MIB}M"
    --s3-upload-cutoff "${PART_MIB}M" --s3-upload-concurrency "$JOBS")
}
timed() {  # label, command...: "label seconds peak-rss-KiB peak-anon-KiB"
  local label=$1
  shift
  printf '%s %s\n' "$label" "$(python3 "$here/peak_mem.py" "$@")"
}

mkdir -p "$here/results"
raw="$here/results/raw-$(date -u +%Y%m%dT%H%M%SZ).txt"
{
  printf '# %s MiB, part %s MiB, %s in flight; %s; load before: %s\n' "$SIZE_MIB" "$PART_MIB" "$JOBS" \
    "$(nproc) cores" "$(cut -d' ' -f1-3 /proc/loadavg)"
  for round in $(seq 1 "$ROUNDS"); do
    if ((round % 2)); then
      push_to "r$round" && timed push "${cmd[@]}"
      rclone_to "r$round-rclone" && timed rclone "${cmd[@]}"
    else
      rclone_to "r$round-rclone" && timed rclone "${cmd[@]}"
      push_to "r$round" && timed push "${cmd[@]}"
    fi
    rclone purge "bench:bench/r$round" && rclone purge "bench:bench/r$round-rclone"
  done
  # The process's own memory, whatever the archive's size: the same push of a 16 MiB archive.
  head -c $((16 << 20)) /dev/urandom >"$work/small"
  rm -f "$work/backups/"*
  small="cp-$(date -u +%Y%m%dT%H%M%SZ)-fedcba9876543210.dump"
  mv "$work/small" "$work/backups/$small"
  printf '{"created_at":"%s","archive":"%s","bytes":%d,"sha256":"%s"}\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
    "$small" $((16 << 20)) "$(sha256sum "$work/backups/$small" | cut -d' ' -f1)" >"$work/backups/$small.json"
  push_to small && timed push-16MiB "${cmd[@]}"
  # What the process holds before any part: its libraries and one connection to the store.
  timed baseline "${ours[@]}" VELKARO_REMOTE=s3://bench/small "$ctl" list --remote
} | tee "$raw" >&2

python3 - "$raw" "$PART_MIB" "$JOBS" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if not l.startswith("#")]
part, jobs = int(sys.argv[2]), int(sys.argv[3])
push = [float(r[1]) for r in rows if r[0] == "push"]
rcl = [float(r[1]) for r in rows if r[0] == "rclone"]
ratios = [p / r for p, r in zip(push, rcl)]
rss = [int(r[2]) for r in rows if r[0] == "push"]
anon = [int(r[3]) for r in rows if r[0] == "push"]
small = [int(r[3]) for r in rows if r[0] == "push-16MiB"]
print(f"push median {statistics.median(push):.2f} s, rclone median {statistics.median(rcl):.2f} s")
print(f"ratio push/rclone per round: median {statistics.median(ratios):.3f} "
      f"(lowest {min(ratios):.3f}, highest {max(ratios):.3f})")
base = [int(r[3]) for r in rows if r[0] == "baseline"]
flight = (jobs + 2) * part
print(f"push peak RSS {max(rss) / 1024:.1f} MiB (with the shared libraries' pages); peak anonymous memory "
      f"{max(anon) / 1024:.1f} MiB = {max(anon) / 1024 - flight:.1f} MiB + {jobs + 2} parts of {part} MiB in flight; "
      f"16 MiB archive (one part, no multipart): {max(small) / 1024:.1f} MiB; list --remote: {max(base) / 1024:.1f} MiB")
EOF
