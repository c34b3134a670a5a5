# Helpers shared by the scripts that tell a story against the built agent (demo.sh,
# replay_accounts.sh). Sourced, never run.

# until_ok SECONDS COMMAND...: retries the command every 0.1 s.
until_ok() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# add_utmp_session UTMP_FILE USER PID: a utmp record of an interactive session of USER led by
# process PID.
add_utmp_session() {
  python3 - "$1" "$2" "$3" <<'PY'
import struct, sys, time
path, user, pid = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
record = struct.pack("<h2xi32s4s32s256shhiii16s20s", 7, pid, b"pts/%d" % (pid % 100), b"ts",
                     user, b"story", 0, 0, 0, int(time.time()), 0, b"", b"")
with open(path, "ab") as f:
    f.write(record)
PY
}

# stop_story_programs: ends the agent and the simulator a story started ($AGENT, $SIM), if any.
stop_story_programs() {
  [ -n "$AGENT" ] && kill -TERM "$AGENT" 2>/dev/null && wait "$AGENT" 2>/dev/null || true
  [ -n "$SIM" ] && kill -TERM "$SIM" 2>/dev/null && wait "$SIM" 2>/dev/null || true
}
