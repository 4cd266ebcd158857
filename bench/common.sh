# Sourced by the benchmark scripts. A throwaway PostgreSQL 15 in "$work/data" (temp dir,
# 127.0.0.1, password authentication, run as the postgres user when we are root), tuned for
# loading speed: the server's durability is not what the benchmarks measure.
#   install_missing PKG...   apt-get installs those of the Debian packages that are missing
#   start_pg_server     needs $work and $pg_bin; sets $port and $password, exports PGHOST,
#                       PGPORT, PGUSER and PGPASSWORD for the client tools
#   stop_pg_server      for the script's EXIT trap
#   psql_q DB SQL       one statement, unaligned output without headers

install_missing() {
  local want=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || want+=("$p")
  done
  if ((${#want[@]})); then
    printf '\n==== installing %s\n' "${want[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${want[@]}" >/dev/null
  fi
}

as_pg=()
[ "$(id -u)" -eq 0 ] && as_pg=(runuser -u postgres --)

start_pg_server() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  password="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  printf '%s\n' "$password" >"$work/pwfile"
  [ "$(id -u)" -eq 0 ] && chown -R postgres:postgres "$work"
  "${as_pg[@]}" "$pg_bin/initdb" -D "$work/data" -U postgres --auth=scram-sha-256 \
    --pwfile="$work/pwfile" -E UTF8 --no-sync >/dev/null
  rm -f "$work/pwfile"
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/data" -l "$work/server.log" -w -o "-p $port -k $work \
    -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
    -c wal_level=minimal -c max_wal_senders=0 -c shared_buffers=2GB -c max_wal_size=8GB" start >/dev/null
  export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGPASSWORD=$password
}

stop_pg_server() {
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null 2>&1 || true
}

psql_q() { psql -X -q -t -A -v ON_ERROR_STOP=1 -d "$1" -c "$2"; }
