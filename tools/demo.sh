#!/usr/bin/env bash
# The demo: a throw-away data folder, the local cloud simulator, the agent, and what happened.
set -euo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}
WORK=$(mktemp -d /tmp/orra-demo-XXXXXX)
export PROGRAMDATA=$WORK/programdata ORRA_PIPE_PATH=$WORK/agent.sock ORRA_REGISTRY_ROOT=$WORK/etc
FOLDER=$PROGRAMDATA/Kavolane/OrraIdentityAgent
AGENT=""
cleanup() {
  [ -n "$AGENT" ] && kill -TERM "$AGENT" 2>/dev/null && wait "$AGENT" 2>/dev/null || true
  echo "demo: files kept in $WORK"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }

say "provisioning a data folder in $FOLDER"
"$BIN/orra-provision" >/dev/null
ls -l "$FOLDER"

say "starting orra-agent (log: $FOLDER/log/service.log)"
"$BIN/orra-agent" >"$WORK/agent.out" 2>&1 &
AGENT=$!
for _ in $(seq 50); do
  grep -q "Service start with status" "$FOLDER/log/service.log" 2>/dev/null && break
  sleep 0.1
done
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
