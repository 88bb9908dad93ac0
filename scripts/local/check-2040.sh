# Sourced by run-local.sh (GW_LOCAL_CHECK) once the gateway is up, when scripts/test-armhf.sh runs the
# board's programs under qemu-arm with the clock at 2040-07-01 (scripts/armhf-root.sh, faked_qemu_up):
# each of core-gate, panel-server, modbus-gate and bacnet-gate reaches its ready line and keeps running,
# a login's token carries 2040 times, an uplink is stored with a 2040 last_seen, the databases, their
# files' times moved to 2040, open again (gw-local-setup opens both, as the programs do at start), and,
# with the stand-in stopped and the clock moved on 600 s, modbus-gate's "minutes since last uplink" of the
# first sensor reads 10: the gateway's own clock, not the stand-in's event time.
set -euo pipefail

from2040=2224627200  # 2040-06-30T00:00:00Z
to2040=2224886400    # 2040-07-03T00:00:00Z
in2040() { [ "$1" -ge "$from2040" ] && [ "$1" -lt "$to2040" ]; }
failed() { echo "2040: FAILED: $*" >&2; exit 1; }

# core-gate is ready once its uplink subscription reaches the broker (run-local.sh waited for it).
ready_lines=(
  "mosquitto:kesto-lorawan-shared 1 application/+/device/+/event/up"
  "panel-server:Panel-server ready"
  "modbus-gate:Modbus services started"
  "bacnet-gate:BACnet bridge started"
)
# (An ended process that run-local.sh has not reaped yet counts as ended.)
ended() { ! running "$1" || [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
pid_of() {
  local i
  for i in "${!names[@]}"; do
    [ "${names[$i]}" != "$1" ] || { echo "${pids[$i]}"; return; }
  done
}
# Waiting for a ready line ends as soon as it is there or its program has ended.
ready_or_ended() { grep -qF "$2" "$root/logs/$1.log" || { [ -n "$3" ] && ended "$3"; }; }
for entry in "${ready_lines[@]}"; do
  log=${entry%%:*}
  line=${entry#*:}
  pid=$(pid_of "$log")
  wait_for 600 ready_or_ended "$log" "$line" "$pid" || true
  if ! grep -qF "$line" "$root/logs/$log.log"; then
    [ -n "$pid" ] && ended "$pid" && failed "$log ended before its \"$line\"; its last lines:
$(tail -n 20 "$root/logs/$log.log" 2>/dev/null)"
    failed "no \"$line\" in $log's log after 600 s: $(tail -n 5 "$root/logs/$log.log" 2>/dev/null)"
  fi
  echo "2040: $log: \"$line\""
done
for i in "${!pids[@]}"; do
  ! ended "${pids[$i]}" || failed "${names[$i]} ended (its log: $(tail -n 5 "$root/logs/${names[$i]}.log"))"
done

# A login: the token's issue and expiry times.
answer=$(curl -s --max-time 120 -X POST "$panel_api/login" -d "{\"password\": \"$local_password\"}")
read -r iat exp < <(python3 -c '
import base64, json, sys
token = json.loads(sys.argv[1])["token"]
claims = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
print(claims["iat"], claims["exp"])' "$answer") || failed "no token in the login's answer: $answer"
in2040 "$iat" && in2040 "$exp" || failed "the token's iat $iat and exp $exp are not in 2040"
echo "2040: a login's token: iat $(date -u -d "@$iat" +%FT%TZ), exp $(date -u -d "@$exp" +%FT%TZ)"

# An uplink of the stand-in ChirpStack, stored by core-gate.
seen() { sqlite3 -readonly "$bridge_db" "SELECT max(last_seen) FROM devices;"; }
seen_in_2040() {
  local last
  last=$(seen)
  [ -n "$last" ] && [ "$last" -ge "$from2040" ]
}
wait_for 300 seen_in_2040 || failed "no uplink stored with a 2040 last_seen (latest: $(seen))"
last=$(seen)
in2040 "$last" || failed "the latest last_seen $last is not in 2040"
echo "2040: an uplink stored with last_seen $(date -u -d "@$last" +%FT%TZ)"

# The database files with 2040 times, opened again.
dbs=("$conf_db"* "$bridge_db"*)
touch -d "2040-07-01 12:00:00 UTC" "${dbs[@]}"
for db in "${dbs[@]}"; do
  in2040 "$(stat -c %Y "$db")" || failed "$db's time is not in 2040"
done
output=$("${local_setup[@]}" 2>&1) || failed "gw-local-setup did not open the databases with 2040 times: $output"
if grep -q "Failed to restrict\|Value too large" <<<"$output"; then
  failed "gw-local-setup: $output"
fi
echo "2040: ${#dbs[@]} database files with 2040 times open again ($(basename "$conf_db"), $(basename "$bridge_db"))"

# No uplink after this: the stand-in ChirpStack stops. Then the faked clock of every program moves on.
for i in "${!names[@]}"; do
  [ "${names[$i]}" = chirpstack ] || continue
  kill -INT "${pids[$i]}"
  wait_for 30 ended "${pids[$i]}" || kill -KILL "${pids[$i]}"
  wait_for 30 ended "${pids[$i]}" || failed "the stand-in ChirpStack did not stop"
done
# The first sensor's minutesSinceLastRx (Modbus address 6, function 03, unit 1).
minutes() {
  python3 - "$modbus_port" <<'READ'
import socket, struct, sys
answer = b""
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60) as s:
        s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 6, 1))
        while len(answer) < 11:
            chunk = s.recv(11 - len(answer))
            if not chunk:
                break
            answer += chunk
except OSError:
    pass
print(struct.unpack(">H", answer[9:11])[0] if len(answer) == 11 and answer[7] == 3 else "no answer")
READ
}
before=$(minutes)
[ "$before" = 0 ] || failed "the first sensor's minutes since its last uplink read $before before the clock moved, not 0"
offset=$(tr -d '+' </opt/qemu-faked/faketime)
echo "+$((offset + 600))" >/opt/qemu-faked/faketime.new && mv /opt/qemu-faked/faketime.new /opt/qemu-faked/faketime
# libfaketime reads the offset again about every 10 s.
reads_ten() { [ "$(minutes)" = 10 ]; }
wait_for 120 reads_ten || failed "600 s on, the first sensor's minutes since its last uplink read $(minutes), not 10"
echo "2040: the stand-in stopped and the clock moved on 600 s: the first sensor's minutes since its last uplink read 10"
echo "2040: passed"
