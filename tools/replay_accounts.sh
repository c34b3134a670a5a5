#!/usr/bin/env bash
# Replays, against the built agent, what a fleet's administrator sees on real Linux accounts:
# the real shadow-utils on an /etc of this script's own (never this machine's), the cloud
# simulator as the directory. Each replay prints its lines of the agent's log and what the
# account files say afterwards; the script fails when an account does not end as expected.
set -euo pipefail
BIN=${1:?usage: replay_accounts.sh BIN_DIR}
WORK=$(mktemp -d /tmp/orra-replay-XXXXXX)
ROOT=$WORK/root TOOLS=$WORK/tools
export PROGRAMDATA=$WORK/programdata ORRA_PIPE_PATH=$WORK/agent.sock ORRA_REGISTRY_ROOT=$WORK/etc
FOLDER=$PROGRAMDATA/Kavolane/OrraIdentityAgent LOG=$PROGRAMDATA/Kavolane/OrraIdentityAgent/log/service.log
SIM_DIR=$WORK/cloud SIM_STATE=$WORK/cloud-state.json TENANT=tenant-replay
AGENT="" SIM=""
# shellcheck source=tools/story_helpers.sh
. "$(dirname "$0")/story_helpers.sh"
cleanup() {
  stop_story_programs
  # The session processes, recorded by session() (which runs in a command substitution).
  [ -f "$WORK/pids" ] && while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$WORK/pids"
  echo "replay: every file is in $WORK"
}
trap cleanup EXIT
fail() {
  echo "replay FAILED: $*" >&2
  exit 1
}
sim() { "$BIN/orra-cloud-sim" "$@" --state "$SIM_STATE" --tenant "$TENANT" >/dev/null; }
live() { "$BIN/orra-cloud-sim" "$@" --dir "$SIM_DIR" >/dev/null; }
fullsync() { live push --channel notifyDevice --data '{"action":"fullsync"}'; }
tool() { "/usr/sbin/$1" --prefix "$ROOT" "${@:2}"; }
field() { awk -F: -v n="$1" -v f="$2" '$1 == n { print $f }' "$ROOT/etc/$3"; }
disabled() { [ "$(field "$1" 8 shadow)" = 1 ]; }
in_group() { field "$2" 4 group | tr ',' '\n' | grep -qx "$1"; }
# Log lines written since mark, those matching the pattern.
mark() { MARK=$(wc -l <"$LOG"); }
since() { tail -n +"$((MARK + 1))" "$LOG" | grep -E "$1" | sed -E 's/^[^ ]+ //' || true; }
# A process running as the account, with a utmp record of an interactive session of `as`.
session() {
  local user=$1 as=${2:-$1} pid
  pid=$(setpriv --reuid="$(field "$user" 3 passwd)" --regid="$(field "$user" 4 passwd)" \
    --clear-groups sleep 600 >/dev/null 2>&1 & echo $!)
  echo "$pid" >>"$WORK/pids"
  add_utmp_session "$ROOT/run/utmp" "$as" "$pid"
  echo "$pid"
}
rename_in_directory() {
  python3 - "$SIM_STATE" "$1" "$2" <<'PY'
import json, sys
path, uid, name = sys.argv[1:]
state = json.load(open(path))
for tenant in state["tenants"].values() if isinstance(state["tenants"], dict) else state["tenants"]:
    for user in tenant["users"]:
        if user["id"] == uid:
            user["username"], user["version"] = name, user["version"] + 1
json.dump(state, open(path, "w"))
PY
}
activities() {
  "$BIN/orra-cloud-sim" journal --dir "$SIM_DIR" | python3 -c '
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if e.get("channel") == "log" and e.get("event") == "message":
        for a in e.get("data") or []:
            print(a.get("event", ""), " ".join(a.get("args") or a.get("displayArgs") or []))' |
    grep -E "$1" || true
}

# The machine: root, nobody, the sudo and users groups, default home folders under /home.
mkdir -p "$ROOT/etc/default" "$ROOT/run" "$ROOT/home" "$WORK/etc" "$SIM_DIR" "$TOOLS"
printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n' >"$ROOT/etc/passwd"
printf 'root:*:20000:0:99999:7:::\nnobody:*:20000:0:99999:7:::\n' >"$ROOT/etc/shadow"
printf 'root:x:0:\nsudo:x:27:\nusers:x:100:\nnogroup:x:65534:\n' >"$ROOT/etc/group"
printf 'root:*::\nsudo:*::\nusers:*::\nnogroup:*::\n' >"$ROOT/etc/gshadow"
printf 'UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\nUSERGROUPS_ENAB yes\n' >"$ROOT/etc/login.defs"
printf 'HOME=/home\n' >"$ROOT/etc/default/useradd"
chmod 600 "$ROOT/etc/shadow" "$ROOT/etc/gshadow"
if [ -r /etc/machine-id ]; then cp /etc/machine-id "$WORK/etc/"; else openssl rand -hex 16 >"$WORK/etc/machine-id"; fi
# The account tools: the real ones, and a usermod that refuses one rename (exit 8, as on a
# machine where the user still runs a process) once armed.
for t in useradd userdel groupmod chpasswd; do ln -s "/usr/sbin/$t" "$TOOLS/$t"; done
cat >"$TOOLS/usermod" <<SH
#!/bin/sh
case " \$* " in *" -l "*)
  if [ -e "$TOOLS/busy" ]; then rm -f "$TOOLS/busy"; echo "usermod: user is currently used by process 4242" >&2; exit 8; fi;;
esac
exec /usr/sbin/usermod "\$@"
SH
chmod 700 "$TOOLS/usermod"

"$BIN/orra-cloud-sim" serve --state "$SIM_STATE" --dir "$SIM_DIR" >"$WORK/cloud.out" 2>&1 &
SIM=$!
until_ok 10 test -s "$SIM_DIR/port" || fail "the simulator did not start"
PORT=$(head -n 1 "$SIM_DIR/port")
export SSL_CERT_FILE=$SIM_DIR/ca.pem
"$BIN/orra-cloud-sim" provision --tenant "$TENANT" --domain "127.0.0.1:$PORT" --status init \
  --state "$SIM_STATE" >/dev/null
echo "linux:$ROOT" >"$FOLDER/account_backend"
echo "$TOOLS" >"$FOLDER/account_tools"
sim device-status --status approved

# Local accounts as an administrator made them (Debian refuses capitals in new names), and the
# directory's users.
for name in ops.lead lee pat sam sue max root2 tia kim; do tool useradd -m "$name"; done
for name in ops.lead lee; do tool usermod -a -G sudo "$name"; done
# A second kim that differs only in case, written by hand as an older tool allowed.
echo "Kim:x:1900:1900::/home/Kim:/bin/sh" >>"$ROOT/etc/passwd"
echo "Kim:!:20000:0:99999:7:::" >>"$ROOT/etc/shadow"
user() { sim user-set --username "$1" --id "u-$2" --display-name "$3" --status Active --privilege "$4" --password "pw-$2"; sim license --assign "u-$2"; }
user Ops.Lead ops "Ops Lead" administrator
user lee lee "Last, First" administrator
user pat pat "Pat" general
user sam sam "Sam" general
user sue sue "Sue" sudo
user max max "Max" general
user tia tia "Tia" general
user KIM kim "Kim" general

"$BIN/orra-agent" >"$WORK/agent.out" 2>&1 &
AGENT=$!
until_ok 30 grep -q "Websocket connected (approved)" "$LOG" || fail "the agent did not connect"
until_ok 30 in_group sue sudo || fail "the first sync did not finish"
sleep 1

echo "== sudo privilege: a directory 'sudo' user is in the sudo group"
echo "   group line: $(grep '^sudo:' "$ROOT/etc/group")"

echo "== letter case and a comma in the full name: Ops.Lead and lee disabled and demoted"
mark
sim user-set --username Ops.Lead --status Disabled --privilege general
sim user-set --username lee --status Disabled --privilege general
fullsync
until_ok 20 disabled lee || fail "lee was not disabled"
until_ok 20 disabled ops.lead || fail "ops.lead was not disabled"
sleep 0.5
since "Ops.Lead|ops.lead|'lee'| lee" | grep -v "Insert '" | sed 's/^/   /'
in_group ops.lead sudo && fail "ops.lead is still in the sudo group"
in_group lee sudo && fail "lee is still in the sudo group"
echo "   ops.lead: expiry $(field ops.lead 8 shadow), sudo: $(grep '^sudo:' "$ROOT/etc/group"), users: $(grep '^users:' "$ROOT/etc/group")"
echo "   lee: GECOS '$(field lee 5 passwd)', expiry $(field lee 8 shadow)"

echo "== a busy rename: pat becomes patricia; usermod refuses once (8), the next sync finishes it"
mark
: >"$TOOLS/busy"
rename_in_directory u-pat patricia
fullsync
until_ok 20 bash -c "grep -q 'ForceRename from pat to patricia' '$LOG'" || fail "no busy rename"
sleep 0.5
fullsync
until_ok 20 bash -c "grep -q '^patricia:' '$ROOT/etc/passwd'" || fail "pat was not renamed"
sleep 0.5
since "pat|Pat" | grep -v "Insert '" | sed 's/^/   /'
echo "   passwd: $(grep '^patricia:' "$ROOT/etc/passwd"); group: $(grep '^patricia:' "$ROOT/etc/group"); home: $(ls "$ROOT/home" | tr '\n' ' ')"
[ -d "$ROOT/home/patricia" ] && [ ! -e "$ROOT/home/pat" ] || fail "the home folder did not move"

echo "== sessions: sam has two sessions; tia's utmp record names a pid that another user now runs"
mark
S1=$(session sam) S2=$(session sam) FOREIGN=$(session nobody tia)
sim user-set --username sam --status Disabled
sim user-set --username tia --status Disabled
fullsync
until_ok 20 bash -c "! kill -0 $S1 && ! kill -0 $S2" || fail "sam's sessions were not ended"
until_ok 20 disabled tia || fail "tia was not disabled"
sleep 0.5
fullsync
sleep 2
since "sam|tia|Logout" | grep -v "Insert '" | sed 's/^/   /'
kill -0 "$FOREIGN" || fail "another user's process was signalled"
echo "   sam's two session leaders ended; the process of pid $FOREIGN (nobody's) still runs"

echo "== an unmanaged account holds the new name: max to root2 waits, root2 is never taken"
mark
rename_in_directory u-max root2
fullsync
until_ok 20 bash -c "grep -q 'ForceRename from max to root2' '$LOG'" || fail "no conflict"
sleep 0.5
since "max|root2" | grep -v "Insert '" | sed 's/^/   /'
grep -q '^root2:' "$ROOT/etc/passwd" && grep -q '^max:' "$ROOT/etc/passwd" || fail "root2 was taken"
grep -q '^root2-1:' "$ROOT/etc/passwd" && fail "root2 was moved aside"

echo "== two local accounts, kim and Kim, that differ only in case: neither is touched"
mark
sim user-set --username KIM --status Disabled
fullsync
sleep 2
since "KIM|Kim|kim" | sed 's/^/   /'
disabled kim && fail "kim was changed"
disabled Kim && fail "Kim was changed"

until_ok 30 bash -c "'$BIN/orra-cloud-sim' journal --dir '$SIM_DIR' | grep -q 'forced to sign out'" || true
echo "== activities uploaded for sam, Ops.Lead, lee and pat"
activities "sam|Ops.Lead|lee|pat" | sed 's/^/   /'
echo "replay: every account ended as the directory says"
