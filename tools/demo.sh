#!/usr/bin/env bash
# The demo: the whole story on throw-away folders, one line a step. The cloud is the local
# simulator; the local accounts are real shadow-utils working on an /etc of the demo's own
# (never this machine's); every file stays in one temporary folder.
set -euo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}
WORK=$(mktemp -d /tmp/orra-demo-XXXXXX)
ROOT=$WORK/root  # the machine whose accounts the agent manages
export PROGRAMDATA=$WORK/programdata ORRA_PIPE_PATH=$WORK/agent.sock ORRA_REGISTRY_ROOT=$WORK/etc
# The snapshot libnss_orra.so.2 answers from (the machine's lives under /var/lib/orra-nss).
export ORRA_NSS_SNAPSHOT=$WORK/directory-users
FOLDER=$PROGRAMDATA/Kavolane/OrraIdentityAgent
SIM_DIR=$WORK/cloud SIM_STATE=$WORK/cloud-state.json TENANT=tenant-demo
AGENT="" SIM="" SESSION="" SSHD=""
START=$SECONDS
# shellcheck source=tools/story_helpers.sh
. "$(dirname "$0")/story_helpers.sh"
cleanup() {
  stop_story_programs
  [ -n "$SESSION" ] && kill "$SESSION" 2>/dev/null || true
  [ -n "$SSHD" ] && kill -TERM "$SSHD" 2>/dev/null && wait "$SSHD" 2>/dev/null || true
  echo "demo: every file is in $WORK (the agent's log: $FOLDER/log/service.log)"
}
trap cleanup EXIT

step() { printf '%3ds  %s\n' $((SECONDS - START)) "$*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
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
add_session() { add_utmp_session "$ROOT/run/utmp" "$1" "$2"; }

# The machine: root, the usual groups, nobody else yet.
mkdir -p "$ROOT/etc" "$ROOT/run" "$ROOT/home" "$WORK/etc" "$SIM_DIR"
mkdir -p "$ROOT/etc/skel" && echo "# from the skeleton" >"$ROOT/etc/skel/.profile"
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
# Directory users without an account here may sign in, and get one then.
printf 1 >"$FOLDER/directory_signin"
printf 50000 >"$FOLDER/directory_uid_min"
printf 50099 >"$FOLDER/directory_uid_max"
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

# Programs see the demo's /etc and the test build of the NSS module (the installed one reads
# only /var/lib/orra-nss; a copy of the test build reads the snapshot beside it) through
# nss_wrapper; PAM runs the demo's service file.
LIB=$(cd "$BIN/../lib" && pwd)
cp "$LIB/nss-testing/libnss_orra.so.2" "$WORK/"
mkdir -p "$WORK/pam.d"
printf 'auth required %s socket=%s\n' "$LIB/test-only/pam_orra.so" "$ORRA_PIPE_PATH" \
  >"$WORK/pam.d/orra-demo"
WRAPPERS=(LD_PRELOAD="libpam_wrapper.so libnss_wrapper.so" PAM_WRAPPER=1
  PAM_WRAPPER_SERVICE_DIR="$WORK/pam.d" NSS_WRAPPER_PASSWD="$ROOT/etc/passwd"
  NSS_WRAPPER_GROUP="$ROOT/etc/group" NSS_WRAPPER_MODULE_SO_PATH="$WORK/libnss_orra.so.2"
  NSS_WRAPPER_MODULE_FN_PREFIX=orra LC_ALL=C)
wrapped() { env "${WRAPPERS[@]}" "$@"; }
sim user-set --username zoe --id u-zoe --display-name "Zoe Demo" --uid 50042 --gid 50042 \
  --password pw-zoe
sim license --assign u-zoe
live push --channel licenseChanged --data '{"assigned_list":["u-zoe"]}'
until_ok 20 grep -q '^zoe:' "$ORRA_NSS_SNAPSHOT" || fail "zoe did not reach the NSS snapshot"
step "zoe, a directory user never on this machine: getent passwd zoe -> $(wrapped getent passwd zoe)"
printf 'pw-zoe\n' | wrapped pamtester orra-demo zoe authenticate >/dev/null 2>&1 ||
  fail "zoe's first sign-in through pam_orra.so failed"
grep -q '^zoe:' "$ROOT/etc/passwd" || fail "zoe's account was not made"
step "zoe signs in through pam_orra.so (pamtester): account made $(grep '^zoe:' "$ROOT/etc/passwd"), home /home/zoe owned by uid $(stat -c '%u' "$ROOT/home/zoe")"

# The same through a real sshd on a loopback port, under the same wrappers. Root only: sshd's
# unprivileged half changes uid into its own folder, /run/sshd, which sshd was built to use.
if [ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/sshd ] && command -v sshpass >/dev/null; then
  sim user-set --username yuki --id u-yuki --display-name "Yuki Demo" --uid 50043 --gid 50043 \
    --password pw-yuki
  sim license --assign u-yuki
  live push --channel licenseChanged --data '{"assigned_list":["u-zoe","u-yuki"]}'
  until_ok 20 grep -q '^yuki:' "$ORRA_NSS_SNAPSHOT" || fail "yuki did not reach the NSS snapshot"
  echo 'sshd:x:101:65534::/run/sshd:/usr/sbin/nologin' >>"$ROOT/etc/passwd"
  mkdir -p /run/sshd "$WORK/sshd"
  ssh-keygen -q -t ed25519 -N '' -f "$WORK/sshd/host_key"
  PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf '%s\n' "Port $PORT" "ListenAddress 127.0.0.1" "HostKey $WORK/sshd/host_key" "PidFile none" \
    "UsePAM yes" "KbdInteractiveAuthentication yes" "PasswordAuthentication yes" \
    "PubkeyAuthentication no" "AuthorizedKeysFile none" "UseDNS no" >"$WORK/sshd/sshd_config"
  printf '%s\n' "auth required $LIB/test-only/pam_orra.so socket=$ORRA_PIPE_PATH" \
    "auth required pam_permit.so" "account required pam_permit.so" \
    "session required pam_permit.so" >"$WORK/pam.d/sshd"
  # env execs sshd, so $! is sshd itself.
  env "${WRAPPERS[@]}" /usr/sbin/sshd -D -e -f "$WORK/sshd/sshd_config" >"$WORK/sshd/log" 2>&1 &
  SSHD=$!
  until_ok 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT" || fail "sshd did not start ($WORK/sshd/log)"
  ID=$(SSHPASS=pw-yuki sshpass -e ssh -F /dev/null -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no -o LogLevel=ERROR -p "$PORT" \
    yuki@127.0.0.1 'id -u' 2>/dev/null | tail -n 1) || fail "yuki's login over SSH failed"
  step "yuki, never on this machine, logs in over SSH (sshd on 127.0.0.1:$PORT): id -u -> $ID; account made $(grep '^yuki:' "$ROOT/etc/passwd")"
  kill -TERM "$SSHD" && wait "$SSHD" 2>/dev/null || true
  SSHD=""
else
  step "SSH login not shown: it needs root, /usr/sbin/sshd and sshpass"
fi

# A session of bob's: its leader is a process of the demo's own, outside this shell's jobs,
# running as bob's uid (the agent signals only a leader that still belongs to the user).
BOB_IDS=$(awk -F: '$1 == "bob" { print $3 ":" $4 }' "$ROOT/etc/passwd")
SESSION=$(setpriv --reuid="${BOB_IDS%:*}" --regid="${BOB_IDS#*:}" --clear-groups \
  sleep 300 >/dev/null 2>&1 & echo $!)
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
