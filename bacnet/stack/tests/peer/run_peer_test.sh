#!/usr/bin/env bash
# Interoperability run: the library's test server on loopback, driven by @bacnet-js/client (installed
# from npm into the build tree), with every frame captured and decoded by tshark.
# Usage: run_peer_test.sh <bacnet_test_server> <work folder>
#
# The server sits on 127.0.0.2 and the client on 0.0.0.0 with the same port: an I-Am is a broadcast to
# the server's port, which only a socket on the broadcast address or the wildcard receives, and the
# client's own address must differ from the server's.
set -euo pipefail

server_bin=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
instance=10000
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in node npm tshark; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/setup.sh installs it)"
done

# The pinned client, installed once per build tree.
npm_dir=$work/npm
if [ ! -f "$npm_dir/node_modules/@bacnet-js/client/package.json" ] ||
   ! cmp -s "$here/package.json" "$npm_dir/package.json"; then
  mkdir -p "$npm_dir"
  cp "$here/package.json" "$npm_dir/package.json"
  (cd "$npm_dir" && timeout 120 npm install --no-audit --no-fund --loglevel=error) ||
    fail "npm could not install @bacnet-js/client"
fi

server_pid=""
capture_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The server runs until its standard input closes.
rm -f "$work/server.in" "$work/server.out" "$work/cap.pcap" "$work/tshark.log"
mkfifo "$work/server.in"
BACNET_DATALINK=bip BACNET_IFACE=127.0.0.2 BACNET_IP_PORT=0 \
  "$server_bin" "$instance" <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/server.in"

port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "server ended: $(cat "$work/server.err")"
  sleep 0.1
done
[ -n "$port" ] && [ "$port" != 0 ] || fail "server did not report its port"
echo "server on 127.0.0.2:$port"

# Bounded capture of this test's port only; it stops by itself after 90 s at the latest.
tshark -i lo -f "udp port $port" -w "$work/cap.pcap" -F pcap -a duration:90 >"$work/tshark.log" 2>&1 &
capture_pid=$!
for _ in $(seq 100); do
  grep -q "Capturing on" "$work/tshark.log" && break
  kill -0 "$capture_pid" 2>/dev/null || fail "tshark cannot capture: $(cat "$work/tshark.log")"
  sleep 0.1
done
grep -q "Capturing on" "$work/tshark.log" || fail "tshark did not start capturing"

NODE_PATH="$npm_dir/node_modules" timeout 60 node "$here/client.js" 127.0.0.2 "$port" "$instance" ||
  fail "the BACnet client's checks failed"

# Let the capture take in the last reply (the raw Reject), then stop it.
decode() { tshark -r "$work/cap.pcap" -d "udp.port==$port,bvlc" "$@" 2>/dev/null; }
for _ in $(seq 30); do
  decode -Y "bacapp.type == 6 && udp.dstport != $port" | grep -q . && break
  sleep 0.1
done
kill -INT "$capture_pid"
wait "$capture_pid" || true
capture_pid=""

malformed=$(decode -Y "_ws.malformed || _ws.expert.severity == error" | wc -l)
[ "$malformed" -eq 0 ] || { decode -Y "_ws.malformed || _ws.expert.severity == error"; fail "$malformed malformed frames"; }

ours=$(decode -Y "ip.src == 127.0.0.2" -T fields -e bvlc.function -e bacapp.type -e bacapp.confirmed_service \
  -e bacapp.unconfirmed_service -e bacapp.reject_reason -e bacapp.abort_reason)
echo "frames we sent (bvlc function, pdu type, confirmed, unconfirmed, reject, abort):"
echo "$ours"
count() { echo "$ours" | awk -F'\t' "$1" | wc -l; }
[ "$(count '$2 == ""')" -eq 0 ] || fail "a frame we sent has no BACnet application layer"
[ "$(count '$2 == 1 && $4 == 0')" -ge 1 ] || fail "no I-Am"
[ "$(count '$2 == 3 && $3 == 12')" -eq 20 ] || fail "not 20 ReadProperty acknowledgements"
[ "$(count '$2 == 3 && $3 == 14')" -eq 1 ] || fail "no ReadPropertyMultiple acknowledgement"
[ "$(count '$2 == 6 && $5 == 9')" -eq 2 ] || fail "not two Rejects with unrecognized-service"
[ "$(count '$2 == 7')" -eq 0 ] || fail "an Abort was sent"
[ "$(count '$2 == 5')" -eq 0 ] || fail "an Error was sent"
echo "PASS"
