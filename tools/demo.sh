#!/usr/bin/env bash
# The demo: a throw-away data folder, the local cloud simulator, the agent, and what happened.
set -euo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}
WORK=$(mktemp -d /tmp/orra-demo-XXXXXX)
export PROGRAMDATA=$WORK/programdata ORRA_PIPE_PATH=$WORK/agent.sock ORRA_REGISTRY_ROOT=$WORK/etc
FOLDER=$PROGRAMDATA/Kavolane/OrraIdentityAgent
SIM_DIR=$WORK/cloud SIM_STATE=$WORK/cloud-state.json TENANT=tenant-demo
AGENT="" SIM=""
cleanup() {
  [ -n "$AGENT" ] && kill -TERM "$AGENT" 2>/dev/null && wait "$AGENT" 2>/dev/null || true
  [ -n "$SIM" ] && kill -TERM "$SIM" 2>/dev/null && wait "$SIM" 2>/dev/null || true
  echo "demo: files kept in $WORK"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
wait_for() {  # wait_for FILE TEXT
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for '$2' in $1" >&2
  return 1
}

say "starting orra-cloud-sim (TLS WebSocket on loopback, its own CA in $SIM_DIR/ca.pem)"
mkdir -p "$SIM_DIR"
"$BIN/orra-cloud-sim" serve --state "$SIM_STATE" --dir "$SIM_DIR" >"$WORK/cloud.out" 2>&1 &
SIM=$!
wait_for "$SIM_DIR/port" .
PORT=$(tr -d '\n' <"$SIM_DIR/port")
echo "listening on 127.0.0.1:$PORT"

say "provisioning a data folder in $FOLDER and registering the device"
"$BIN/orra-provision" --tenant "$TENANT" --domain "127.0.0.1:$PORT" --sim-state "$SIM_STATE" >/dev/null
"$BIN/orra-cloud-sim" user-set --state "$SIM_STATE" --tenant "$TENANT" --username alice \
  --display-name "Alice Demo" --status Active --password 'correct horse' >/dev/null
ls -l "$FOLDER"
echo "directory user alice added (SRP salt and verifier only)"

say "starting orra-agent (log: $FOLDER/log/service.log)"
"$BIN/orra-agent" >"$WORK/agent.out" 2>&1 &
AGENT=$!
wait_for "$FOLDER/log/service.log" "Service start with status"
sleep 1
echo "device_status is now: $(cat "$FOLDER/device_status")"
grep -E '^Vm(RSS|Lck)' "/proc/$AGENT/status" | sed 's/^/agent /'

say "stopping orra-agent"
kill -TERM "$AGENT"
wait "$AGENT" || true
AGENT=""
echo "device_status after stop: $(cat "$FOLDER/device_status")"

say "service.log"
tr -d '\r' <"$FOLDER/log/service.log"
