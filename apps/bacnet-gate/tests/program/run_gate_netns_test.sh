#!/usr/bin/env bash
# The real bacnet-gate program in a network namespace whose Ethernet side is a veth named end0, with a
# mosquitto broker and the stand-in ChirpStack on that namespace's loopback, configuration and register
# databases on a temporary root; @bacnet-js/client and raw datagrams in a second namespace; every frame
# captured on end0 and decoded by tshark. Needs root (CI has it); both namespaces are deleted afterwards.
# The part runs one piece of it, so that each stays well inside its test's time: "starts" (the starts
# that end by themselves), "served-term" (served, then SIGTERM), "served-int" (served without a gateway
# network, then SIGINT); "all", the default, runs them one after the other.
# Usage: run_gate_netns_test.sh <bacnet-gate> <chirpstack-standin> <gw-local-setup> <work folder> [part]
set -euo pipefail

gate_bin=$1
standin_bin=$2
setup_bin=$3
part=${5:-all}
case "$part" in
  all|starts|served-term|served-int) ;;
  *) echo "FAIL: unknown part $part" >&2; exit 1 ;;
esac
# The pieces may run at once: each has a folder of its own; the client is installed once, under a lock.
work=$4/$part
npm_dir=$4/npm
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../.." && pwd)
instance=10000
port=47808
network=5
token=bacnet-gate-test-token-Wd5
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in node npm tshark ip mosquitto mosquitto_sub sqlite3 python3 flock; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/setup.sh installs it)"
done
[ "$(id -u)" -eq 0 ] || fail "the network namespaces need root"

# The pinned client, installed once per build tree.
mkdir -p "$npm_dir"
(
  flock 9
  if [ ! -f "$npm_dir/node_modules/@bacnet-js/client/package.json" ] ||
     ! cmp -s "$here/package.json" "$npm_dir/package.json"; then
    cp "$here/package.json" "$npm_dir/package.json"
    (cd "$npm_dir" && timeout 600 npm install --no-audit --no-fund --loglevel=error) ||
      fail "npm could not install @bacnet-js/client"
  fi
) 9>"$npm_dir.lock"

ns_server=bgate-srv-$$
ns_client=bgate-cli-$$
root=$(mktemp -d -p "$work" root-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns_server" 2>/dev/null || true
  ip netns del "$ns_client" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
# Arrays, not functions: a function sent to the background runs in a subshell, whose pid is not the
# program's, so the program would outlive its kill.
srv=(ip netns exec "$ns_server")
cli=(ip netns exec "$ns_client")
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

# The server's namespace has only its loopback at first: the start without end0 runs there.
ip netns add "$ns_server" || fail "cannot create network namespaces"
"${srv[@]}" ip link set lo up

# The root, laid out as the appliance's filesystem; the clock script is a stub that records its argument.
mkdir -p "$root"/{share,etc,tmp,usr/bin,sys/class/net/end0,mnt/data/conf,mnt/data/bridges}
ln -s "$top/share" "$root/share/tavrin"
echo "0.0.0-test" >"$root/etc/swrev"
echo "02:00:00:00:00:01" >"$root/sys/class/net/end0/address"
cat >"$root/usr/bin/time-set-save.sh" <<STUB
#!/bin/sh
printf '%s\n' "\$1" >>"$root/clock.log"
STUB
chmod +x "$root/usr/bin/time-set-save.sh"
export GW_FS_ROOT=$root
conf_db=$root/mnt/data/conf/configuration.db

"${srv[@]}" mosquitto -p 1883 -v >"$work/mosquitto.log" 2>&1 &
pids+=($!)
"${srv[@]}" "$standin_bin" --token "$token" --listen 127.0.0.1:0 --port-file "$root/chirpstack.port" \
  >"$work/standin.log" 2>&1 &
pids+=($!)
wait_for 120 test -s "$root/chirpstack.port" || fail "the stand-in ChirpStack did not start: $(cat "$work/standin.log")"
chirp_port=$(cat "$root/chirpstack.port")
"${srv[@]}" "$setup_bin" --chirpstack "127.0.0.1:$chirp_port" --token "$token" --mqtt-host 127.0.0.1 \
  --mqtt-port 1883 >"$work/setup.log" 2>&1 || fail "set-up failed: $(cat "$work/setup.log")"

conf_set() {  # conf_set KEY VALUE (NULL: no value)
  local value=$2
  [[ $value =~ ^-?[0-9]+$ || $value == NULL ]] || value="'$value'"
  sqlite3 "$conf_db" "UPDATE settings SET value = $value WHERE key = '$1';"
}
conf_set product.variant 1
conf_set bacnet.gateway.network "$network"
# Every line at TRACE, and so the datalink's debug switch on: no password may show.
conf_set logs.console.verbosity 0
conf_set chirpstack.mqtt.logs.verbosity 0

run_gate() {  # run_gate NAME: the program in the server's namespace, its output in NAME.out
  # A BBMD address in the environment, which the node ignores.
  "${srv[@]}" env TZ=Etc/GMT-2 BACNET_BBMD_ADDRESS=192.0.2.200 BACNET_BBMD_PORT=47808 "$gate_bin" >"$work/$1.out" 2>&1 &
  gate_pid=$!
  pids+=($gate_pid)
}
# expect_exit NAME STATUS LINE: the run ends by itself with STATUS and wrote LINE.
expect_exit() {
  run_gate "$1"
  local status=0
  timeout 120 tail --pid="$gate_pid" -f /dev/null || fail "$1: bacnet-gate did not end"
  wait "$gate_pid" || status=$?
  [ "$status" -eq "$2" ] || { cat "$work/$1.out"; fail "$1: exit status $status, not $2"; }
  grep -qF -- "$3" "$work/$1.out" || { cat "$work/$1.out"; fail "$1: no line \"$3\""; }
  echo "$1: exit $status, \"$3\""
}
no_fatal() {  # no_fatal NAME: the run wrote no FATAL line and was no boot failure
  ! grep -qF -e "[FATAL]" -e "boot failure" "$work/$1.out" || { cat "$work/$1.out"; fail "$1 wrote a FATAL line"; }
}
no_bacnet() {  # no_bacnet NAME: the run opened no BACnet datalink
  ! grep -q "Setting up BACnet IP data link service" "$work/$1.out" || fail "$1 set up the BACnet datalink"
}

starts() {
# A short deadline, which the start that finds a ChirpStack that never answers waits out; the served
# runs keep the program's own.
conf_set chirpstack.grpc.timeout-ms 2000
conf_set product.variant 0
expect_exit variant-modbus 0 "Current product variant modbus is not compatible with bacnet app"
no_bacnet variant-modbus
conf_set product.variant NULL
expect_exit variant-unset 0 "Current product variant undefined is not compatible with bacnet app"
no_bacnet variant-unset
conf_set product.variant 1

expect_exit no-end0 1 "[ERROR] BACnet manager start failed - aborting"

# ChirpStack not there, then a server that takes the connection and never answers: neither holds the
# start, which goes on to the BACnet start without a FATAL line (and, without end0, ends there as above).
conf_set chirpstack.grpc.uri 127.0.0.1:1
expect_exit chirpstack-unreachable 1 "[ERROR] BACnet manager start failed - aborting"
no_fatal chirpstack-unreachable
"${srv[@]}" python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open("'"$root"'/hung.port", "w").write(str(s.getsockname()[1]))
conns = []
while True:
    c, _ = s.accept(); conns.append(c)
' &
pids+=($!)
wait_for 60 test -s "$root/hung.port" || fail "the silent server did not start"
conf_set chirpstack.grpc.uri "127.0.0.1:$(cat "$root/hung.port")"
expect_exit chirpstack-hung 1 "[ERROR] BACnet manager start failed - aborting"
no_fatal chirpstack-hung
conf_set chirpstack.grpc.uri "127.0.0.1:$chirp_port"
conf_set chirpstack.grpc.timeout-ms NULL
}
if [ "$part" = all ] || [ "$part" = starts ]; then
  starts
fi
if [ "$part" = starts ]; then
  echo "PASS"
  exit 0
fi

# Now end0: a veth pair to the client's namespace.
ip netns add "$ns_client" || fail "cannot create network namespaces"
ip link add end0 netns "$ns_server" type veth peer name peer0 netns "$ns_client" || fail "cannot create the veth pair"
"${srv[@]}" ip addr add 192.0.2.1/24 dev end0
"${cli[@]}" ip addr add 192.0.2.2/24 dev peer0
"${cli[@]}" ip link set lo up
"${srv[@]}" ip link set end0 up
"${cli[@]}" ip link set peer0 up

subscribed_more() { [ "$(grep -cF "bridge/com/rx (QoS" "$work/mosquitto.log")" -gt "$1" ]; }

# serve NAME SIGNAL NETWORK: bacnet-gate with the client's checks, then the stop by SIGNAL.
serve() {
  local name=$1 signal=$2 net=$3
  rm -f "$work/$name.pcap" "$root/clock.log"
  "${srv[@]}" tshark -i end0 -f "udp port $port" -w "$work/$name.pcap" -F pcap -a duration:1200 >"$work/$name.tshark.log" 2>&1 &
  local capture_pid=$!
  pids+=($capture_pid)
  wait_for 120 grep -q "Capturing on" "$work/$name.tshark.log" || fail "tshark cannot capture: $(cat "$work/$name.tshark.log")"
  local subscribed
  subscribed=$(grep -cF "bridge/com/rx (QoS" "$work/mosquitto.log" || true)
  "${srv[@]}" mosquitto_sub -h 127.0.0.1 -p 1883 -t bridge/com/rx -v >"$work/$name.comrx" 2>&1 &
  local sub_pid=$!
  pids+=($sub_pid)
  wait_for 60 subscribed_more "$subscribed" ||
    fail "the bus watcher did not subscribe"

  run_gate "$name"
  wait_for 180 grep -qF "[INFO] BACnet bridge started" "$work/$name.out" ||
    { cat "$work/$name.out"; fail "$name: bacnet-gate did not start"; }
  "${cli[@]}" env NODE_PATH="$npm_dir/node_modules" timeout 300 \
    node "$here/gate_client.js" 192.0.2.1 "$port" "$instance" 192.0.2.255 192.0.2.2 "$net" >"$work/$name.client" 2>&1 ||
    { cat "$work/$name.client" "$work/$name.out"; fail "$name: the BACnet client's checks failed"; }
  cat "$work/$name.client"

  kill "-$signal" "$gate_pid"
  local status=0
  timeout 60 tail --pid="$gate_pid" -f /dev/null || fail "$name: bacnet-gate did not stop on SIG$signal"
  wait "$gate_pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/$name.out"; fail "$name: exit status $status after SIG$signal"; }
  for line in "[INFO] Shutdown signal received, stopping BACnet bridge..." "[INFO] BACnet bridge stopped"; do
    grep -qF -- "$line" "$work/$name.out" || fail "$name: no line \"$line\""
  done
  kill -INT "$capture_pid"; wait "$capture_pid" || true
  kill "$sub_pid"; wait "$sub_pid" || true

  decode() { tshark -r "$work/$name.pcap" -d "udp.port==$port,bvlc" "$@" 2>/dev/null; }
  local malformed
  malformed=$(decode -Y "_ws.malformed || _ws.expert.severity == error" | wc -l)
  [ "$malformed" -eq 0 ] || { decode -Y "_ws.malformed || _ws.expert.severity == error"; fail "$name: $malformed malformed frames"; }
  [ "$(decode -Y "ip.src == 192.0.2.1 && bacapp.unconfirmed_service == 0 && bacapp.instance_number == $instance" | wc -l)" -ge 1 ] ||
    fail "$name: no I-Am of the gateway"
  [ "$(decode -Y "ip.src == 192.0.2.1 && bacnet.mesgtyp == 1" | wc -l)" -eq 0 ] || fail "$name: an I-Am-Router-To-Network in object mode"
  [ "$(decode -Y "ip.src == 192.0.2.1 && bacapp.type == 2 && bacapp.confirmed_service == 17" | wc -l)" -eq 2 ] ||
    fail "$name: not two DeviceCommunicationControl Simple-ACKs"
  local received published
  received=$(decode -Y "ip.src == 192.0.2.2 && udp.dstport == $port" | wc -l)
  published=$(grep -c "^bridge/com/rx" "$work/$name.comrx" || true)
  # Folded: at least one notice, never more than frames.
  [ "$published" -ge 1 ] && [ "$published" -le "$received" ] ||
    fail "$name: $received frames received, $published bridge/com/rx published"
  echo "$name: $received frames received, $published bridge/com/rx"

  # The UTC time shown in the zone two hours ahead, the local one as it came, the wildcard not at all.
  printf '2024-05-17 14:00:00\n2024-05-17 09:30:00\n' | cmp -s - "$root/clock.log" ||
    fail "$name: the clock script got: $(cat "$root/clock.log" 2>/dev/null)"
  grep -qF "[WARN] [bridge/bacnet/ip] Ignoring BACNET_BBMD_ADDRESS, BACNET_BBMD_PORT: the node registers as no foreign device and is never a BBMD" "$work/$name.out" ||
    fail "$name: no line on the ignored BBMD variables"
  grep -qF "[DEBUG] [bridge/bacnet/ip] Forcing environment variable BACNET_IP_DEBUG=1" "$work/$name.out" ||
    fail "$name: the datalink's debug switch is not on at TRACE"
  [ "$(decode -Y "ip.dst == 192.0.2.200 || bvlc.function == 0x05" | wc -l)" -eq 0 ] || fail "$name: a foreign-device registration went out"
  grep -qF "[WARN] [bridge/bacnet/timesync] Ignoring time synchronisation" "$work/$name.out" ||
    fail "$name: the wildcard date was not refused"
  for f in "$work/$name.out" "$work/$name.client" "$work/mosquitto.log" "$work/$name.comrx"; do
    ! grep -qe "dcc-pw-K3" -e "reinit-pw-Q7" "$f" || fail "$name: a password appears in $(basename "$f")"
  done
}

if [ "$part" = all ] || [ "$part" = served-term ]; then
  serve served-term TERM "$network"
fi
if [ "$part" = all ] || [ "$part" = served-int ]; then
  # Without the gateway network no Network-Number-Is, and the start says so.
  conf_set bacnet.gateway.network NULL
  serve served-int INT none
  grep -qF "[ERROR] [bridge/bacnet] Failed to register BACnet handlers" "$work/served-int.out" ||
    fail "no handler-registration failure without a gateway network"
fi
echo "PASS"
