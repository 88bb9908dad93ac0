#!/usr/bin/env bash
# Interoperability run: the library's test server driven by @bacnet-js/client (installed from npm into
# the build tree), with every frame captured and decoded by tshark.
# Usage: run_peer_test.sh <bacnet_test_server> <work folder> [loopback|netns]
#
# loopback: the server sits on 127.0.0.2 and the client on 0.0.0.0 with the same port: an I-Am is a
#   broadcast to the server's port, which only a socket on the broadcast address or the wildcard
#   receives, and the client's own address must differ from the server's.
# netns: two network namespaces joined by a veth pair, the server's side named end0 (192.0.2.1/24),
#   the client's peer0 (192.0.2.2/24), port 47808; needs root. Both are deleted afterwards.
set -euo pipefail

server_bin=$1
work=$2
mode=${3:-loopback}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../../testing/netns_pair.sh
. "$here/../../../../testing/netns_pair.sh"
# shellcheck source=peer_lib.sh
. "$here/peer_lib.sh"
instance=10000
mkdir -p "$work"

peer_require_tools
peer_install_client

case "$mode" in
  loopback)
    server_ip=127.0.0.2; broadcast_ip=127.255.255.255; client_ip=127.0.0.1
    iface=127.0.0.2; want_port=0; capture_iface=lo
    in_server=(); in_client=()
    ;;
  netns)
    netns_pair_up bacnet || fail "the network-namespace run needs root and ip netns"
    server_ip=$NETNS_SERVER_IP; broadcast_ip=$NETNS_BROADCAST; client_ip=$NETNS_CLIENT_IP
    iface=end0; want_port=47808; capture_iface=end0
    in_server=(ip netns exec "$NETNS_SERVER"); in_client=(ip netns exec "$NETNS_CLIENT")
    ;;
  *) fail "unknown mode $mode" ;;
esac

# The server runs until its standard input closes.
# Every debug switch on: the DeviceCommunicationControl password must still appear nowhere.
peer_start_server env BACNET_DATALINK=bip BACNET_IFACE="$iface" BACNET_IP_PORT="$want_port" BACNET_IP_DEBUG=1 \
  "$server_bin" "$instance"
echo "server on $server_ip:$port ($mode)"
peer_start_capture "$capture_iface"

"${in_client[@]}" env NODE_PATH="$npm_dir/node_modules" timeout 60 \
  node "$here/client.js" "$server_ip" "$port" "$instance" "$broadcast_ip" "$client_ip" >"$work/client.out" 2>&1 ||
  { cat "$work/client.out"; fail "the BACnet client's checks failed"; }
cat "$work/client.out"

# Let the capture take in the last reply (the raw Reject), then stop it.
for _ in $(seq 30); do
  decode -Y "bacapp.type == 6 && udp.dstport != $port" | grep -q . && break
  sleep 0.1
done
peer_stop_capture
peer_check_well_formed

ours=$(decode -Y "ip.src == $server_ip" -T fields -e bvlc.function -e bacapp.type -e bacapp.confirmed_service \
  -e bacapp.unconfirmed_service -e bacapp.reject_reason -e bacapp.abort_reason)
echo "frames we sent (bvlc function, pdu type, confirmed, unconfirmed, reject, abort):"
echo "$ours"
count() { echo "$ours" | awk -F'\t' "$1" | wc -l; }
[ "$(count '$2 == ""')" -eq 0 ] || fail "a frame we sent has no BACnet application layer"
[ "$(count '$2 == 1 && $4 == 0')" -ge 1 ] || fail "no I-Am"
[ "$(count '$2 == 3 && $3 == 12')" -ge 100 ] || fail "too few ReadProperty acknowledgements"
[ "$(count '$2 == 3 && $3 == 14')" -eq 10 ] || fail "not ten ReadPropertyMultiple acknowledgements"
[ "$(count '$2 == 2 && $3 == 15')" -eq 7 ] || fail "not seven WriteProperty Simple-ACKs"
[ "$(count '$2 == 2 && $3 == 17')" -eq 2 ] || fail "not two DeviceCommunicationControl Simple-ACKs"
[ "$(count '$2 == 1 && $4 == 1')" -ge 2 ] || fail "not two I-Haves"
[ "$(count '$2 == 6 && $5 == 9')" -eq 2 ] || fail "not two Rejects with unrecognized-service"
[ "$(count '$2 == 6')" -eq 2 ] || fail "another Reject was sent"
[ "$(count '$2 == 7 && $6 == 4')" -eq 1 ] || fail "no Abort segmentation-not-supported for the segmented request"
[ "$(count '$2 == 7')" -eq 1 ] || fail "another Abort was sent"
errors=$(decode -Y "ip.src == $server_ip && bacapp.type == 5" -T fields -e bacapp.confirmed_service \
  -e bacapp.error_class -e bacapp.error_code | sort | tr '\t\n' ',;')
[ "$errors" = "15,2,37;15,2,40;17,5,29;" ] || fail "Errors sent: $errors"
grep -q "^TIMESYNC 2024-05-17 12:00:00 UTC$" "$work/server.out" || fail "the time synchronisation did not arrive"
for f in server.out server.err client.out tshark.log; do
  ! grep -qi "secret" "$work/$f" || fail "the password appears in $f"
done
echo "PASS"
