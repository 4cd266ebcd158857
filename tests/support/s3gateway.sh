#!/bin/bash
# A throwaway single-node S3 store for the tests: one monitor, one OSD on memstore (objects in
# RAM) and one RADOS gateway, all on 127.0.0.1, everything under DIR, no systemd.
#   s3gateway.sh start DIR   -> DIR/env with S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION
#   s3gateway.sh stop  DIR   -> kills the daemons this script started there and removes DIR
# Optional environment: S3_ACCESS_KEY, S3_SECRET_KEY (fixed keys), S3_MEM_BYTES (store size).
# Start takes ~140 MiB and a few seconds; ctest runs it once per session (fixture "s3").
set -euo pipefail
cmd=${1:?start|stop}
D=$(realpath -m "${2:?usage: s3gateway.sh start|stop DIR}")
export CEPH_CONF=$D/ceph.conf
KEY=${S3_ACCESS_KEY:-VELKAROTESTACCESS}
SECRET=${S3_SECRET_KEY:-velkaro/test+secret=key}

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# The cluster lives in RAM and is thrown away, so SIGKILL is safe and skips the OSD's slow shutdown.
stop() {
    [ -f "$D/ceph.conf" ] || return 0 # only ever delete a directory this script made
    local p
    for p in $(cat "$D/pids" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    for p in $(cat "$D/pids" 2>/dev/null); do
        for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    done
    rm -rf "$D"
}

# Daemons keep no descriptor of ours: ctest waits for its pipes to close before a test ends.
daemon() {
    "$@" </dev/null >>"$D/$name.out" 2>&1 &
    echo $! >>"$D/pids"
}

start() {
    stop
    mkdir -p "$D"/{mon.a,osd.0,rgw,run,crash}
    trap 'echo "s3gateway: start failed" >&2; tail -n 25 "$D"/*.log "$D"/*.out >&2 || true; stop' ERR
    local monport rgwport fsid uuid name started
    started=$(date +%s.%N)
    monport=$(freeport)
    rgwport=$(freeport)
    fsid=$(cat /proc/sys/kernel/random/uuid)
    uuid=$(cat /proc/sys/kernel/random/uuid)
    cat >"$CEPH_CONF" <<CONF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$monport]
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
mon data = $D/\$name
osd data = $D/\$name
run dir = $D/run
crash dir = $D/crash
admin socket = $D/run/\$name.asok
log file = $D/\$name.log
pid file =
mon cluster log to file = false
paxos propose interval = 0.05
mon allow pool delete = true
mon allow pool size one = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
osd crush initial weight = 1
osd objectstore = memstore
memstore device bytes = ${S3_MEM_BYTES:-1610612736}
rgw data = $D/rgw
rgw frontends = beast endpoint=127.0.0.1:$rgwport
CONF
    monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$monport]" "$D/monmap" >/dev/null
    ceph-mon --mkfs -i a --monmap "$D/monmap" >/dev/null
    name=mon daemon ceph-mon -f -i a
    timeout 60 ceph --connect-timeout 30 osd new "$uuid" >/dev/null # registers osd.0
    ceph-osd -i 0 --mkfs --osd-uuid "$uuid" </dev/null >>"$D/osd.out" 2>&1
    name=osd daemon ceph-osd -f -i 0
    name=rgw daemon radosgw -f -n client.rgw
    # Creating the user also creates the gateway's pools.
    timeout 120 radosgw-admin user create --uid=test --display-name=test \
        --access-key="$KEY" --secret-key="$SECRET" </dev/null >/dev/null
    local ok=
    for _ in $(seq 300); do
        curl -sf -o /dev/null "http://127.0.0.1:$rgwport/" && { ok=1; break; }
        sleep 0.2
    done
    [ -n "$ok" ] || false
    printf 'S3_ENDPOINT=http://127.0.0.1:%s\nS3_ACCESS_KEY=%s\nS3_SECRET_KEY=%s\nS3_REGION=us-east-1\n' \
        "$rgwport" "$KEY" "$SECRET" >"$D/env.tmp"
    mv "$D/env.tmp" "$D/env"
    trap - ERR
    echo "s3gateway: http://127.0.0.1:$rgwport ready in $(python3 -c "import time;print(round(time.time()-$started,1))") s"
}

"$cmd"
