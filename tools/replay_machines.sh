#!/usr/bin/env bash
# What an administrator sees when the machine misbehaves, replayed against the built agent and
# the local cloud simulator on throw-away folders: a full disk under the verifier database, a
# second agent on the same data folder, absurd periods (and the CPU they cost while idle), an
# activity time stamp out of range. Needs root for the small file system that fills up; prints
# the agent's own lines for each run.
set -euo pipefail
BIN=${1:?usage: replay_machines.sh BIN_DIR}
[ "$(id -u)" = 0 ] || { echo "replay_machines: needs root (it mounts a small tmpfs)" >&2; exit 77; }
WORK=$(mktemp -d /tmp/orra-machines-XXXXXX)
export PROGRAMDATA=$WORK/programdata ORRA_PIPE_PATH=$WORK/agent.sock ORRA_REGISTRY_ROOT=$WORK/etc
FOLDER=$PROGRAMDATA/Kavolane/OrraIdentityAgent
SIM_DIR=$WORK/cloud SIM_STATE=$WORK/cloud-state.json TENANT=tenant-demo
AGENT="" SIM=""
# shellcheck source=tools/story_helpers.sh
. "$(dirname "$0")/story_helpers.sh"
cleanup() {
  stop_story_programs
  mountpoint -q "$FOLDER/data" && umount "$FOLDER/data"
  echo "replay_machines: every file is in $WORK"
}
trap cleanup EXIT
fail() {
  echo "replay_machines: $*" >&2
  exit 1
}
logged() { grep -q "$1" "$FOLDER/log/service.log" 2>/dev/null; }
lines() { grep -h "$1" "$FOLDER/log/service.log" | sed 's/^/    /'; }
start_agent() {
  "$BIN/orra-agent" >"$WORK/agent.out" 2>&1 &
  AGENT=$!
}
stop_agent() {
  kill -TERM "$AGENT" && wait "$AGENT" || true
  AGENT=""
}

mkdir -p "$WORK/etc" "$SIM_DIR"
cp /etc/machine-id "$WORK/etc/" 2>/dev/null || openssl rand -hex 16 >"$WORK/etc/machine-id"
"$BIN/orra-cloud-sim" serve --state "$SIM_STATE" --dir "$SIM_DIR" >"$WORK/cloud.out" 2>&1 &
SIM=$!
until_ok 10 test -s "$SIM_DIR/port" || fail "the simulator did not start"
export SSL_CERT_FILE=$SIM_DIR/ca.pem
"$BIN/orra-cloud-sim" provision --tenant "$TENANT" --domain "127.0.0.1:$(head -n 1 "$SIM_DIR/port")" \
  --status approved --state "$SIM_STATE" >/dev/null
echo "simulated:$WORK/machine.json" >"$FOLDER/account_backend"

echo "== a full disk under the verifier database"
mkdir -p "$FOLDER/data"
mount -t tmpfs -o size=64k,mode=0700 orra-replay "$FOLDER/data"
dd if=/dev/zero of="$FOLDER/data/filler" bs=4k 2>/dev/null || true
start_agent
until_ok 20 logged "Unable to init verifier db" || fail "the set-up did not fail"
until_ok 20 logged "Websocket connected (approved)" || fail "the agent did not stay connected"
lines "verifier db\|Verifier db\|Websocket connected"
echo "  status: $("$BIN/orra-agent" status --json | python3 -c 'import json,sys; s=json.load(sys.stdin); print("online", s["online"], "verifier_db_ready", s["verifier_db_ready"])')"
echo "-- space freed, the connection drops, the next cycle sets the database up"
rm -f "$FOLDER/data/filler"
"$BIN/orra-cloud-sim" drop --dir "$SIM_DIR" >/dev/null
until_ok 30 logged "Verifier db ready" || fail "the set-up was not retried"
lines "Verifier db ready"
# The status file follows within its one-second tick.
until_ok 5 bash -c "'$BIN/orra-agent' status --json | grep -q '\"verifier_db_ready\":true'" ||
  fail "the status does not say the database is ready"
echo "  status: $("$BIN/orra-agent" status --json | python3 -c 'import json,sys; s=json.load(sys.stdin); print("online", s["online"], "verifier_db_ready", s["verifier_db_ready"])')"

echo "== a second agent on the same data folder"
set +e
"$BIN/orra-agent" >"$WORK/second.out" 2>&1
echo "  exit $?: $(tr '\n' ' ' <"$WORK/second.out")"
set -e
echo "  the first still serves: $("$BIN/orra-agent" status --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["agent_running"])')"

echo "== an activity time stamp out of range"
echo "  answer: $("$BIN/orra-logon" call add_activity \
  '{"level":1,"log_time":9223372036854775807,"actor":"x","event":"e","display_args":[]}' 2>&1)"
lines "add_activity refused"
stop_agent
umount "$FOLDER/data"

echo "== absurd periods"
for key in 2way_sync_period report_status_period login_timeout; do
  printf '9999999999\n' >"$FOLDER/$key"
done
: >"$FOLDER/log/service.log"
start_agent
until_ok 20 logged "Websocket connected (approved)" || fail "the agent did not connect"
lines "9999999999"
sleep 2
before=$(awk '{print $14 + $15}' "/proc/$AGENT/stat")
sleep 10
after=$(awk '{print $14 + $15}' "/proc/$AGENT/stat")
echo "  CPU over 10 s idle: $((after - before)) ticks of $(getconf CLK_TCK) a second"
stop_agent
