#!/usr/bin/env bash
# Installs the pinned npm packages of package-lock.json into WORK_DIR (default: this folder) with
# `npm ci`, unless the lock file is unchanged since the last install there, then runs the
# Kubernetes manifest tests with node's test runner.
#   tests/deploy/node-test.sh [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mkdir -p "${1:-$here}" && cd "${1:-$here}" && pwd)

stamp="$work/node_modules/.velkaro-lock.sha256"
want=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  if [ "$work" != "$here" ]; then cp "$here/package.json" "$here/package-lock.json" "$here/.npmrc" "$work/"; fi
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
fi
VELKARO_NODE_MODULES="$work/node_modules" exec node --test "$here/cronjob.test.mjs"
