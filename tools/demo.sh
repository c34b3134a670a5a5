#!/usr/bin/env bash
# The demo: the whole story on throw-away folders, one line a step. The cloud is the local
# simulator; the local accounts are real shadow-utils working on an /etc of the demo's own
# (never this machine's); every file stays in one temporary folder.
set -euo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}
WORK=$(mktemp -d /tmp/orra-demo-XXXXXX)
ROOT=$WORK/root  # the machine whose accounts the agent manages
export PROGRAMDATA=$WORK/programdata ORRA_PIPE_PATH=$WORK/agent.sock ORRA_REGISTRY_ROOT=$WORK/etc
FOLDER=$PROGRAMDATA/Kavolane/OrraIdentityAgent
SIM_DIR=$WORK/cloud SIM_STATE=$WORK/cloud-state.json TENANT=tenant-demo
AGENT="" SIM="" SESSION=""
START=$SECONDS
cleanup() {
  [ -n "$AGENT" ] && kill -TERM "$AGENT" 2>/dev/null && wait "$AGENT" 2>/dev/null || true
  [ -n "$SIM" ] && kill -TERM "$SIM" 2>/dev/null && wait "$SIM" 2>/dev/null || true
  [ -n "$SESSION" ] && kill "$SESSION" 2>/dev/null || true
  echo "demo: every file is in $WORK (the agent's log: $FOLDER/log/service.log)"
}
trap cleanup EXIT

step() { printf '%3ds  %s\n' $((SECONDS - START)) "$*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}
# until SECONDS COMMAND...: retries the command every 0.1 s.
until_ok() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
logged() { grep -q "$1" "$FOLDER/log/service.log" 2>/dev/null; }
sim() { "$BIN/orra-cloud-sim" "$@" --state "$SIM_STATE" --tenant "$TENANT" >/dev/null; }
live() { "$BIN/orra-cloud-sim" "$@" --dir "$SIM_DIR" >/dev/null; }
accounts() { "$BIN/orra-accounts" --backend "linux:$ROOT" "$@"; }
status_line() {
  "$BIN/orra-agent" status --json 2>/dev/null | python3 -c '
import json, sys
s = {k: "-" if v is None else v for k, v in json.load(sys.stdin).items()}
print("agent running={} device={} online={} master_key={} cached_users={} pending_activities={}".format(
    s["agent_running"], s["device_status"], s["online"], s["master_key_held"], s["cached_users"],
    s["pending_activities"]))' || true
}
# A utmp record of an interactive session of $1 led by process $2, under the demo's root.
add_session() {
  python3 - "$ROOT/run/utmp" "$1" "$2" <<'EOF'
import struct, sys, time
path, user, pid = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
record = struct.pack("<h2xi32s4s32s256shhiii16s20s", 7, pid, b"pts/7", b"ts/7", user, b"demo",
                     0, 0, 0, int(time.time()), 0, b"", b"")
with open(path, "ab") as f:
    f.write(record)
EOF
}

# The machine: root, the usual groups, nobody else yet.
mkdir -p "$ROOT/etc" "$ROOT/run" "$ROOT/home" "$WORK/etc" "$SIM_DIR"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$ROOT/etc/passwd"
printf 'root:*:20000:0:99999:7:::\n' >"$ROOT/etc/shadow"
printf 'root:x:0:\nsudo:x:27:\nusers:x:100:\n' >"$ROOT/etc/group"
printf 'root:*::\nsudo:*::\nusers:*::\n' >"$ROOT/etc/gshadow"
printf 'UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\nUSERGROUPS_ENAB yes\n' >"$ROOT/etc/login.defs"
chmod 600 "$ROOT/etc/shadow" "$ROOT/etc/gshadow"
# The agent's own settings root; the device is this machine, named by its machine id.
if [ -r /etc/machine-id ]; then cp /etc/machine-id "$WORK/etc/"; else openssl rand -hex 16 >"$WORK/etc/machine-id"; fi

"$BIN/orra-cloud-sim" serve --state "$SIM_STATE" --dir "$SIM_DIR" >"$WORK/cloud.out" 2>&1 &
SIM=$!
until_ok 10 test -s "$SIM_DIR/port" || fail "the simulator did not start"
PORT=$(head -n 1 "$SIM_DIR/port")
export SSL_CERT_FILE=$SIM_DIR/ca.pem
step "cloud simulator listening on 127.0.0.1:$PORT (TLS WebSocket, its own CA)"

"$BIN/orra-cloud-sim" provision --tenant "$TENANT" --domain "127.0.0.1:$PORT" --status init \
  --state "$SIM_STATE" >/dev/null
echo "linux:$ROOT" >"$FOLDER/account_backend"
sim device-status --status staged
step "device provisioned and registered; the directory holds it as staged (data folder $FOLDER)"

for user in alice:u-alice:Active:administrator bob:u-bob:Active:general; do
  IFS=: read -r name id state privilege <<<"$user"
  accounts add "$name" >/dev/null
  sim user-set --username "$name" --id "$id" --display-name "${name^} Demo" --status "$state" \
    --privilege "$privilege" --password "pw-$name"
  sim license --assign "$id"
done
step "directory users alice (administrator) and bob; local accounts of the same names exist"
step "status before start: $(status_line)"

"$BIN/orra-agent" >"$WORK/agent.out" 2>&1 &
AGENT=$!
until_ok 20 logged "Websocket connected (staged)" || fail "the agent did not connect"
step "agent started and connected; the device waits for approval (staged)"

sim device-status --status approved
live drop
until_ok 20 logged "Websocket connected (approved)" || fail "the agent did not see the approval"
step "device approved in the directory; the agent reconnected and is approved"

until_ok 20 bash -c "grep -q '^alice:[^:]*:[^:]*:[^:]*:Alice Demo' '$ROOT/etc/passwd'" ||
  fail "alice's account was not synced"
until_ok 20 bash -c "grep -q '^sudo:.*alice' '$ROOT/etc/group'" || fail "alice is not an administrator"
step "users synced: $(accounts list | tr '\t' ' ' | paste -sd ';' -)"

login() { printf '%s\n' "$2" | "$BIN/orra-logon" --password-stdin login "$1"; }
step "alice signs in online: $(login alice pw-alice)"
step "a wrong password is refused: $(login alice wrong || true)"

# A session of bob's: its leader is a process of the demo's own, outside this shell's jobs.
SESSION=$(sleep 300 >/dev/null 2>&1 & echo $!)
add_session bob "$SESSION"
sim user-set --username bob --id u-bob --status Disabled
live push --channel userChangedEvent --data '{"id":"u-bob","username":"bob"}'
until_ok 20 bash -c "! kill -0 $SESSION" || fail "bob's session was not ended"
SESSION=""
until_ok 20 bash -c "'$BIN/orra-accounts' --backend 'linux:$ROOT' show bob | grep -q 'enabled: false'" ||
  fail "bob's account was not disabled"
step "bob disabled in the directory: his local account is disabled and his session (leader pid) ended"

until_ok 30 bash -c "'$BIN/orra-cloud-sim' journal --dir '$SIM_DIR' | grep -q '\"channel\":\"log\"'" ||
  fail "no activity reached the cloud"
EVENTS=$("$BIN/orra-cloud-sim" journal --dir "$SIM_DIR" |
  python3 -c '
import json, sys
events = []
for line in sys.stdin:
    e = json.loads(line)
    if e.get("channel") == "log" and e.get("event") == "message":
        events += [a.get("event", "") for a in e.get("data") or []]
print(len(events), "events, the last:", events[-1] if events else "none")')
step "activities uploaded to the cloud: $EVENTS"

kill -TERM "$SIM" && wait "$SIM" 2>/dev/null || true
SIM=""
until_ok 20 bash -c "'$BIN/orra-agent' status --json 2>/dev/null | grep -q '\"online\":false'" ||
  fail "the agent did not notice the cloud going away"
step "cloud taken away: the agent is offline"
step "alice signs in offline from the stored record: $(login alice pw-alice)"
step "status after: $(status_line)"

kill -TERM "$AGENT" && wait "$AGENT" 2>/dev/null || true
AGENT=""
step "agent stopped; status exit code 3 when not running: $("$BIN/orra-agent" status >/dev/null 2>&1 || echo $?)"
echo
"$BIN/orra-agent" status || true
