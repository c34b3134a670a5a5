#!/usr/bin/env bash
# The agent under stress: the simulated cloud, the agent and its tools from BIN_DIR (a
# ThreadSanitizer build), SOAK_CLIENTS (50) logon clients signing in and calling actions in loops
# while the cloud pushes a storm of messages and drops the connection every
# SOAK_DROP_SECONDS (3), for SOAK_STRESS_SECONDS (60). Then the agent is stopped and checked: no
# ThreadSanitizer report, every client run answered or ended on a closed connection it names,
# the stop within 5 s. Prints the figures; exits non-zero when a check fails.
set -uo pipefail
BIN=${1:?usage: soak.sh BIN_DIR}
SECONDS_TO_RUN=${SOAK_STRESS_SECONDS:-60}
CLIENTS=${SOAK_CLIENTS:-50}
DROP_EVERY=${SOAK_DROP_SECONDS:-3}
USERS=10

WORK=$(mktemp -d /tmp/orra-soak-XXXXXX)
export PROGRAMDATA=$WORK/programdata ORRA_PIPE_PATH=$WORK/agent.sock ORRA_REGISTRY_ROOT=$WORK/etc
export TSAN_OPTIONS="second_deadlock_stack=1 log_path=$WORK/tsan ${TSAN_OPTIONS:-}"
FOLDER=$PROGRAMDATA/Kavolane/OrraIdentityAgent
SIM_DIR=$WORK/cloud SIM_STATE=$WORK/cloud-state.json TENANT=tenant-demo
AGENT="" SIM="" KEEP=1
cleanup() {
  [ -n "$AGENT" ] && kill -KILL "$AGENT" 2>/dev/null
  [ -n "$SIM" ] && kill -TERM "$SIM" 2>/dev/null && wait "$SIM" 2>/dev/null
  if ((KEEP)); then echo "soak: files kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

fail() {
  echo "soak: $*" >&2
  exit 1
}
wait_for() { # wait_for FILE TEXT SECONDS
  local end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
sim() { "$BIN/orra-cloud-sim" "$@" --dir "$SIM_DIR" >/dev/null 2>&1; }

# A made-up machine (firmware tables with a system UUID, a disk serial under "/"), so the device
# signature does not depend on what this machine exposes.
export ORRA_SYSFS_ROOT=$WORK/sys
python3 - "$ORRA_SYSFS_ROOT" <<'PY'
import os, sys
root = sys.argv[1]
tables = os.path.join(root, "firmware/dmi/tables")
os.makedirs(tables)
entry = bytearray(b"_SM3_".ljust(0x18, b"\0"))
entry[7], entry[8] = 3, 2
open(os.path.join(tables, "smbios_entry_point"), "wb").write(entry)
dmi = bytes([1, 27, 1, 0, 1, 2, 3, 4]) + bytes(range(16)) + bytes([6, 0, 0])
dmi += b"Orra\0Soak Machine\0" b"1\0SN-SOAK\0\0" + bytes([127, 4, 2, 0, 0, 0])
open(os.path.join(tables, "DMI"), "wb").write(dmi)
dev = os.stat("/").st_dev
disk = os.path.join(root, "dev/block", "%d:%d" % (os.major(dev), os.minor(dev)))
os.makedirs(disk)
open(os.path.join(disk, "serial"), "w").write("SOAK-DISK-0001\n")
PY

mkdir -p "$SIM_DIR"
"$BIN/orra-cloud-sim" serve --state "$SIM_STATE" --dir "$SIM_DIR" >"$WORK/cloud.out" 2>&1 &
SIM=$!
wait_for "$SIM_DIR/port" . 60 || fail "the simulator did not start"
export SSL_CERT_FILE=$SIM_DIR/ca.pem
unset HTTPS_PROXY https_proxy http_proxy NO_PROXY no_proxy
"$BIN/orra-cloud-sim" provision --tenant "$TENANT" --domain "127.0.0.1:$(tr -d '\n' <"$SIM_DIR/port")" \
  --state "$SIM_STATE" --status init >/dev/null || fail "provisioning failed"
BACKEND=simulated:$WORK/machine.json
"$BIN/orra-accounts" --backend "$BACKEND" init SOAK-PC >/dev/null
for ((u = 0; u < USERS; u++)); do
  "$BIN/orra-accounts" --backend "$BACKEND" add "u$u" >/dev/null
  "$BIN/orra-cloud-sim" user-set --state "$SIM_STATE" --tenant "$TENANT" --username "u$u" \
    --id "u-$u" --password "soak-password-$u" >/dev/null
  "$BIN/orra-cloud-sim" license --assign "u-$u" --state "$SIM_STATE" --tenant "$TENANT" >/dev/null
  echo "soak-password-$u" >"$WORK/password$u"
done
echo "$BACKEND" >"$FOLDER/account_backend"
echo 100 >"$FOLDER/test_backoff_unit_ms"
echo 1000 >"$FOLDER/test_answer_wait_ms"
echo 500 >"$FOLDER/test_upload_pause_ms"
echo 2 >"$FOLDER/login_timeout"

"$BIN/orra-agent" >"$WORK/agent.out" 2>&1 &
AGENT=$!
wait_for "$FOLDER/log/service.log" "Websocket connected (approved)" 120 ||
  fail "the agent did not come online"
wait_for "$FOLDER/log/service.log" "Verifier db ready" 60 || fail "no verifier database"

END=$((SECONDS + SECONDS_TO_RUN))
EVENT='{"level":1,"log_time":1700000000000,"actor":"soak","event":"user_login_succeeded","display_args":["soak","SOAK-PC"]}'
# One client: runs of sign-in and actions until the end; one line per run: exit status and output.
client() {
  local i=$1 u=$(($1 % USERS)) out rc
  while ((SECONDS < END)); do
    out=$("$BIN/orra-logon" --timeout 20 --password-file "$WORK/password$u" login "u$u" \
      call check_websocket_connected call check_master_key call get_random_key '{}' \
      call add_activity "$EVENT" 2>&1)
    rc=$?
    printf '%s\t%s\n' "$rc" "${out//$'\n'/|}" >>"$WORK/client$i.log"
  done
}
for ((i = 0; i < CLIENTS; i++)); do client "$i" & done

# The cloud's side: a storm of pushed messages, and a dropped connection every few seconds.
STORM='{"id":"u-1","username":"u1","event":"update","meta":"","version":1}'
COMMAND='{"uuid":"soak","script":"","action":"none","timestamp":0}'
pushes=0 drops=0 next_drop=$((SECONDS + DROP_EVERY))
while ((SECONDS < END)); do
  sim push --channel userChangedEvent --data "$STORM" --count 5 && ((pushes += 5))
  sim push --channel command --data "$COMMAND" --count 20 && ((pushes += 20))
  sim push --channel notifyDevice --data '{"action":"fullsync"}' && ((pushes += 1))
  if ((SECONDS >= next_drop)); then
    sim drop && ((drops += 1))
    next_drop=$((SECONDS + DROP_EVERY))
  fi
  sleep 0.2
done
wait $(jobs -p | grep -v "^$SIM\$" | grep -v "^$AGENT\$") 2>/dev/null

start=$(date +%s%N)
kill -TERM "$AGENT"
wait "$AGENT"
status=$?
stop_ms=$((($(date +%s%N) - start) / 1000000))
AGENT=""

# A run is answered when every command printed its line (a login line, then one JSON per call);
# closed when the client names the connection's end; anything else lost an answer.
cat "$WORK"/client*.log >"$WORK/runs.log"
read -r runs answered closed lost signins answers < <(awk -F'\t' '
  { runs++; n = split($2, lines, "|"); good = 0
    for (k = 1; k <= n; k++) {
      if (lines[k] ~ /^login ok/) signins++
      if (lines[k] ~ /^(login |\{)/) { good++; answers++ }
    }
    if (good == 5) answered++
    else if ($2 ~ /orra-logon: .*(closed|EOF|end of file|reset|broken pipe)/) closed++
    else { lost++; print > "/dev/stderr" } }
  END { print runs + 0, answered + 0, closed + 0, lost + 0, signins + 0, answers + 0 }' \
  "$WORK/runs.log" 2>"$WORK/lost.log")
reports=$(cat "$WORK"/tsan* "$WORK/agent.out" "$FOLDER/log/stderr.txt" 2>/dev/null |
  grep -c "WARNING: ThreadSanitizer")
connections=$(grep -c '"event":"connected"' "$SIM_DIR/journal.jsonl")

echo "soak stress: ${SECONDS_TO_RUN} s, $CLIENTS clients: runs $runs, sign-ins $signins," \
  "answers $answers, runs answered $answered, ended on a closed connection $closed, lost $lost"
echo "soak stress: cloud pushed $pushes messages, dropped $drops times, agent connected" \
  "$connections times"
echo "soak stress: stop took $stop_ms ms (exit status $status), ThreadSanitizer reports $reports"
ok=1
((reports == 0)) || { echo "soak: ThreadSanitizer reports in $WORK" >&2; ok=0; }
((lost == 0)) || { echo "soak: runs without an answer (first ones):" >&2; head -5 "$WORK/lost.log" >&2; ok=0; }
((runs > 0 && signins > 0)) || { echo "soak: no sign-in went through" >&2; ok=0; }
((stop_ms < 5000 && status == 0)) || { echo "soak: the stop took too long or failed" >&2; ok=0; }
((ok)) || exit 1
KEEP=0
