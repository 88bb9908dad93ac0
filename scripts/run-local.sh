#!/usr/bin/env bash
# Runs the gateway locally on a temporary root, never the machine's own folders: a mosquitto broker on a
# free loopback port, the stand-in ChirpStack with a few seeded sensors that send simulated uplinks,
# the sensors stored in the register store, then core-gate and every other program of the gateway that
# is built. Ctrl+C stops everything and removes the root; so does `kill <pid>` (SIGTERM, or SIGINT or
# SIGHUP) from another shell, or from a script that started the run in the background:
#
#   scripts/run-local.sh & pid=$!; ...; kill $pid; wait $pid
#
#   ./scripts/run-local.sh [--keep] [--uplink-interval SECONDS] [--sensors N]
#
#   --keep                 leave the temporary root (databases, logs) behind at the end
#   --uplink-interval N    seconds between two simulated uplinks of each sensor (default 10)
#   --sensors N            N sensors in place of the three of scripts/local/seed.json, to try the limits
#                          and the register map at scale: half of them (rounded up) the maker's own
#                          temperature sensors (70b3d57ed0000001 on), the others third-party door
#                          contacts (a84041000000d001 on), each sending the uplinks of the seed's first
#                          sensor of its brand. They are stored past the API: above 500 the run holds
#                          more than the gateway takes (POST /api/v1/sensors refuses the 501st)
#
# Environment: GW_BUILD_DIR (default build/local), GW_JOBS (default nproc). For a run of programs built
# elsewhere (scripts/test-armhf.sh runs the board's under an emulator with its clock in 2040):
# GW_LOCAL_PREBUILT=1 finds them built in GW_BUILD_DIR (no set-up, no build); GW_LOCAL_LAUNCHER names a
# command that every program and tool of the run is started through (words separated by spaces);
# GW_LOCAL_CHECK names a script sourced once the gateway is up, whose status ends the run.
# A program is added to the run by listing it in PROGRAMS below; a file scripts/local/<program>.sh, when
# present, is sourced just before the program starts (it may write settings with `conf_set KEY VALUE`
# and print how to reach the program; it may set `skip=1` to leave the program out, `launcher=(...)` to
# start it through another command, and add a function to `cleanup_hooks` that runs at the end).
# The appliance's reboot (POST /api/v1/reboot) runs the root's usr/bin/reboot, which here stops the
# gateway's programs and starts them again with the settings as they are then (a changed BACnet mode,
# for one); the broker, the stand-in ChirpStack and the hooks' set-up stay as they are.
set -euo pipefail

# A background job of a non-interactive shell starts with SIGINT ignored, and bash can neither trap nor
# reset a signal that was ignored when it started: the script then runs itself again with SIGINT at its
# default action, so that `kill -INT` stops the run as Ctrl+C does.
if [ "$(trap -p INT)" = "trap -- '' SIGINT" ] && env --default-signal=INT true 2>/dev/null; then
  exec env --default-signal=INT "$BASH" "$0" "$@"
fi

top=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BUILD_DIR:-$top/build/local}
jobs=${GW_JOBS:-$(nproc)}
keep=0
interval=10
sensors=
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --uplink-interval) interval=${2:?--uplink-interval needs a number of seconds}; shift ;;
    --sensors)
      sensors=${2:?--sensors needs a number of sensors}; shift
      [[ $sensors =~ ^[1-9][0-9]*$ ]] || { echo "run-local: --sensors needs a number of sensors, 1 or more" >&2; exit 2; } ;;
    -h|--help) sed -n '2,/^[^#]/p' "$0" | sed -n 's/^# \{0,1\}//p'; exit 0 ;;
    *) echo "run-local: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# The gateway's long-running programs, in start order; core-gate is required, the others run when built.
PROGRAMS=(core-gate panel-server modbus-gate bacnet-gate hmi-agent)
TOOLS=(chirpstack-standin gw-local-setup)
read -r -a launch <<<"${GW_LOCAL_LAUNCHER:-}"

if [ "${GW_LOCAL_PREBUILT:-0}" != 1 ]; then
  "$top/scripts/setup.sh"

  echo "run-local: building in $build"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_BUILD_BENCH=OFF -DGW_BUILD_TESTS=OFF >/dev/null
  # Makefiles list "... target", Ninja "target: phony".
  available=$(cmake --build "$build" --target help | sed -n -e 's/^\.\.\. \([^ ]*\).*/\1/p' -e 's/^\([^ :]*\): .*/\1/p')
  targets=()
  for t in "${TOOLS[@]}" "${PROGRAMS[@]}"; do
    if grep -qx "$t" <<<"$available"; then targets+=("$t"); fi
  done
  for t in "${TOOLS[@]}" core-gate; do
    if ! grep -qx "$t" <<<"$available"; then
      echo "run-local: the target $t is not part of this tree" >&2
      exit 1
    fi
  done
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
fi

binary() {  # where a target's program was built
  find "$build" -type f -name "$1" -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {  # wait_for SECONDS COMMAND...: true once the command succeeds
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

# The temporary root, laid out as the appliance's filesystem.
root=$(mktemp -d -t gw-local-XXXXXX)
mkdir -p "$root"/{share,etc,tmp,dev,usr/bin,logs,sys/class/net/end0,sys/class/leds,mnt/data/conf,mnt/data/bridges}
ln -s "$top/share" "$root/share/tavrin"
echo "0.0.0-local" >"$root/etc/swrev"
echo "02:00:00:00:00:01" >"$root/sys/class/net/end0/address"
export GW_FS_ROOT=$root
conf_db=$root/mnt/data/conf/configuration.db
bridge_db=$root/mnt/data/bridges/core-gate.db

pids=()
names=()
cleanup_hooks=()
stopping=0
check_pid=
descendants() {  # the processes a process started, and theirs, by their ids
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}
cleanup() {
  [ "$stopping" -eq 1 ] && return
  stopping=1
  trap - INT TERM HUP EXIT
  # The processes must be stopped even when the terminal is gone: no step here may end the script.
  set +e
  { echo; echo "run-local: stopping"; } 2>/dev/null
  # A check still running, and what it started (a background subshell ignores SIGINT).
  if [ -n "${check_pid:-}" ]; then
    local started_by_check
    mapfile -t started_by_check < <(descendants "$check_pid")
    kill -TERM "${started_by_check[@]}" "$check_pid" 2>/dev/null || true
    wait "$check_pid" 2>/dev/null || true
  fi
  # Programs first (SIGINT: their own graceful stop), then the stand-in ChirpStack and the broker.
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    local pid=${pids[$i]}
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for hook in "${cleanup_hooks[@]}"; do "$hook" || true; done
  if [ "$keep" -eq 1 ]; then
    echo "run-local: the root is kept: $root" 2>/dev/null
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Every process runs in a session of its own, so that Ctrl+C reaches only this script, which then stops
# them in order; their output goes through a pipe that ignores Ctrl+C, so their last lines get through.
start() {  # start NAME COMMAND...: runs it with its output in logs/NAME.log and on the terminal
  local name=$1; shift
  setsid "$@" > >(trap '' INT; tee -a "$root/logs/$name.log" | sed -u "s/^/$name | /") 2>&1 &
  pids+=($!)
  names+=("$name")
}

running() { kill -0 "$1" 2>/dev/null; }

# Broker: loopback only, every line logged, so that the script can see the programs subscribe.
mqtt_port=$(free_port)
cat >"$root/mosquitto.conf" <<EOF
listener $mqtt_port 127.0.0.1
allow_anonymous true
set_tcp_nodelay true
EOF
# -v: every line, on standard error, which is not buffered.
setsid mosquitto -c "$root/mosquitto.conf" -v >"$root/logs/mosquitto.log" 2>&1 &
pids+=($!); names+=(mosquitto)
wait_for 10 grep -qF "Opening ipv4 listen socket on port $mqtt_port" "$root/logs/mosquitto.log" ||
  { echo "run-local: the broker did not start:" >&2; cat "$root/logs/mosquitto.log" >&2; exit 1; }

# Stand-in ChirpStack, seeded with the sensors of scripts/local/seed.json, or with --sensors N made from
# its first sensor of each brand (its profiles' files named by their full paths, as the copy is elsewhere).
seed=$top/scripts/local/seed.json
if [ -n "$sensors" ]; then
  seed=$root/seed.json
  python3 - "$top/scripts/local/seed.json" "$sensors" >"$seed" <<'SEED'
import copy, json, os, sys
source, count = sys.argv[1], int(sys.argv[2])
seed = json.load(open(source))
base = os.path.dirname(os.path.abspath(source))
brands = {}
for profile in seed["deviceProfiles"]:
    for key in ("descriptionFile", "payloadCodecScriptFile"):
        if key in profile:
            profile[key] = os.path.normpath(os.path.join(base, profile[key]))
    brands[profile["name"]] = profile["tags"]["BRAND"]
first = {}
for device in seed["devices"]:
    first.setdefault(brands[device["deviceProfileName"]], device)
own = (count + 1) // 2
made = []
for brand, number, eui, key in (("TAVRIN", own, "70b3d57ed0{:06x}", "1{:031x}"),
                                ("THIRD", count - own, "a8404100{:08x}", "2{:031x}")):
    for i in range(1, number + 1):
        device = copy.deepcopy(first[brand])
        index = i if brand == "TAVRIN" else 0xd000 + i
        device["device"]["devEui"] = eui.format(index)
        device["device"]["name"] = "{} {}".format(first[brand]["device"]["name"], i)
        device["device"]["tags"] = {"LOCATION": "{} {}".format(first[brand]["device"]["tags"]["LOCATION"], i)}
        device["keys"] = {"nwkKey": key.format(i)}
        made.append(device)
seed["devices"] = made
json.dump(seed, sys.stdout, indent=1)
SEED
  echo "run-local: the stand-in ChirpStack holds $sensors sensors: $(( (sensors + 1) / 2 )) temperature sensors, $(( sensors / 2 )) door contacts ($seed)"
  # The API's limit, both brands together (SensorsManager::kMaxSensors).
  api_limit=500
  if [ "$sensors" -gt "$api_limit" ]; then
    echo "run-local: $sensors sensors are more than the gateway takes: it holds at most $api_limit in all and" \
      "POST /api/v1/sensors refuses the $((api_limit + 1))st (code 6); this run stores them past the API, to try the register map"
  fi
fi
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$seed")
start chirpstack "${launch[@]}" "$(binary chirpstack-standin)" --seed "$seed" \
  --port-file "$root/chirpstack.port" --mqtt-host 127.0.0.1 --mqtt-port "$mqtt_port" \
  --uplink-interval "$interval"
wait_for 120 test -s "$root/chirpstack.port" || { echo "run-local: the stand-in ChirpStack did not start" >&2; exit 1; }
chirp_port=$(cat "$root/chirpstack.port")

# Settings and sensors, as an operator would have entered them.
local_setup=("${launch[@]}" "$(binary gw-local-setup)" --chirpstack "127.0.0.1:$chirp_port" --token "$token"
  --mqtt-host 127.0.0.1 --mqtt-port "$mqtt_port")
"${local_setup[@]}" | sed "s/^/setup | /"

conf_set() {  # conf_set KEY VALUE: for the hooks of scripts/local/<program>.sh; numbers stay numbers
  local value
  if [[ $2 =~ ^-?[0-9]+$ ]]; then value=$2; else value="'${2//\'/\'\'}'"; fi
  # The programs started before may be writing the store: wait for its lock.
  sqlite3 -cmd ".timeout 30000" "$conf_db" "UPDATE settings SET value = $value WHERE key = '$1';"
}

declare -A commands=()  # each started program's command line, quoted, for a restart
for program in "${PROGRAMS[@]}"; do
  bin=$(binary "$program")
  if [ -z "$bin" ]; then
    echo "run-local: $program is not built in this tree, skipped"
    continue
  fi
  hook="$top/scripts/local/$program.sh"
  skip=0
  launcher=()
  # shellcheck source=/dev/null
  [ -f "$hook" ] && source "$hook"
  [ "$skip" -eq 1 ] && continue
  start "$program" "${launcher[@]}" "${launch[@]}" "$bin"
  commands[$program]=$(printf '%q ' "${launcher[@]}" "${launch[@]}" "$bin")
  [ "$program" = core-gate ] && core_pid=${pids[-1]}
done

# The reboot stand-in: it asks this script (SIGUSR1) to restart the programs.
reboot_requested=0
trap 'reboot_requested=1' USR1
cat >"$root/usr/bin/reboot" <<REBOOT
#!/bin/sh
echo "run-local: reboot: the gateway's programs stop and start again"
kill -USR1 $$
REBOOT
chmod +x "$root/usr/bin/reboot"

restart_programs() {  # in reverse start order, each stopped as at the end; then started in order
  local i last pid program
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    [ -n "${commands[${names[$i]}]:-}" ] || continue
    pid=${pids[$i]}
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for program in "${PROGRAMS[@]}"; do
    for i in "${!names[@]}"; do
      [ "${names[$i]}" = "$program" ] && [ -n "${commands[$program]:-}" ] || continue
      eval "start $program ${commands[$program]}"
      # The new process takes the old one's place in the list.
      last=$(( ${#pids[@]} - 1 ))
      pids[$i]=${pids[$last]}
      unset "pids[$last]" "names[$last]"
      [ "$program" = core-gate ] && core_pid=${pids[$i]}
      local kept=() r
      for r in "${reported[@]}"; do [ "$r" = "$i" ] || kept+=("$r"); done
      reported=("${kept[@]}")
      break
    done
  done
  echo "run-local: the programs started again"
}

# core-gate is up once the broker has its uplink subscription.
if ! wait_for 120 grep -qF "kesto-lorawan-shared 1 application/+/device/+/event/up" "$root/logs/mosquitto.log"; then
  running "$core_pid" || echo "run-local: core-gate ended at start, see its lines above" >&2
  exit 1
fi

cat <<EOF

run-local: the gateway runs on the temporary root $root
  configuration database  $conf_db
  register database       $bridge_db
      sqlite3 -readonly $bridge_db 'SELECT dev_eui, codec_key, value FROM regs'
  program logs            $root/logs/
  watch the bus           mosquitto_sub -h 127.0.0.1 -p $mqtt_port -t 'bridge/#' -v
                          (register ids in hexadecimal: add -F '%t %x')
  ChirpStack's uplinks    mosquitto_sub -h 127.0.0.1 -p $mqtt_port -t 'application/#' -F '%t %l bytes'
                          (the events are protobuf, not text: -v would print raw bytes)
  stand-in ChirpStack     gRPC on 127.0.0.1:$chirp_port, token "$token"; an uplink of every sensor each ${interval} s
  the appliance's reboot  POST /api/v1/reboot (or $root/usr/bin/reboot) restarts the programs, which then
                          read the settings again (a BACnet mode changed with PUT /api/v1/bacnet/settings)
Press Ctrl+C (or kill $$) to stop everything.

EOF

if [ -n "${GW_LOCAL_CHECK:-}" ]; then
  # In the background, so that a signal's trap runs at once rather than once the check has ended (bash
  # runs traps only between commands; the wait builtin returns for one).
  # shellcheck source=/dev/null
  ( source "$GW_LOCAL_CHECK" ) &
  check_pid=$!
  wait "$check_pid" && status=0 || status=$?
  check_pid=
  exit "$status"
fi

# Wait until Ctrl+C. The broker, the stand-in ChirpStack and core-gate are the run: when one of them
# ends, everything stops. Another program that ends is only reported.
reported=()
while true; do
  if [ "$reboot_requested" -eq 1 ]; then
    reboot_requested=0
    restart_programs
  fi
  for i in "${!pids[@]}"; do
    if ! running "${pids[$i]}" && [[ " ${reported[*]} " != *" $i "* ]]; then
      case "${names[$i]}" in
        mosquitto|chirpstack|core-gate)
          echo "run-local: ${names[$i]} ended by itself, see $root/logs/${names[$i]}.log" >&2
          keep=1
          exit 1 ;;
        *)
          echo "run-local: ${names[$i]} ended by itself, see $root/logs/${names[$i]}.log" >&2
          reported+=("$i") ;;
      esac
    fi
  done
  sleep 1
done
