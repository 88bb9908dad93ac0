#!/usr/bin/env bash
# Interoperability run of the routed network layer and COV: the routed test server (the gateway and
# three virtual devices on network 2) on end0 in one network namespace, @bacnet-js/client and raw
# datagrams in the other, every frame captured and decoded by tshark. Needs root.
# Usage: run_routed_peer_test.sh <bacnet_routed_test_server> <work folder>
set -euo pipefail

server_bin=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../../testing/netns_pair.sh
. "$here/../../../../testing/netns_pair.sh"
# shellcheck source=peer_lib.sh
. "$here/peer_lib.sh"
mkdir -p "$work"
peer_require_tools
peer_install_client

netns_pair_up bacnet-rt || fail "the routed run needs root and ip netns"
in_server=(ip netns exec "$NETNS_SERVER")
in_client=(ip netns exec "$NETNS_CLIENT")
server_ip=$NETNS_SERVER_IP

peer_start_server env BACNET_DATALINK=bip BACNET_IFACE=end0 BACNET_IP_PORT=47808 "$server_bin" 100
echo "routed server on $server_ip:$port"
peer_start_capture end0

"${in_client[@]}" env NODE_PATH="$npm_dir/node_modules" timeout 100 \
  node "$here/routed_client.js" "$server_ip" "$port" "$NETNS_BROADCAST" "$NETNS_CLIENT_IP" \
  "$work/server.in" "$work/server.out" >"$work/client.out" 2>&1 ||
  { cat "$work/client.out"; tail -20 "$work/server.err"; fail "the BACnet client's checks failed"; }
cat "$work/client.out"
sleep 0.5
peer_stop_capture
peer_check_well_formed

# I-Ams: four for the first global Who-Is, one for the local one, three after the slot was freed.
iams=$(decode -Y "ip.src == $server_ip && bacapp.unconfirmed_service == 0" -T fields -e bacapp.instance_number \
  -e bacnet.snet -e bacnet.sadr_tmp | tr '\t' ',' | tr '\n' ';')
echo "I-Ams (instance, SNET, SADR): $iams"
want="10000,,;10001,2,00002711;10002,2,00002712;10003,2,00002713;10000,,;10000,,;10001,2,00002711;10002,2,00002712;"
[ "$iams" = "$want" ] || fail "the I-Ams in the capture: $iams"
count() { decode -Y "ip.src == $server_ip && ($1)" | wc -l; }
[ "$(count 'bacnet.mesgtyp == 0x01')" -ge 1 ] || fail "no I-Am-Router-To-Network"
[ "$(count 'bacnet.mesgtyp == 0x03 && bacnet.rejectreason == 1')" -eq 1 ] || fail "not one Reject-Message-To-Network no-route"
[ "$(count 'bacnet.mesgtyp == 0x03 && bacnet.rejectreason == 3')" -eq 1 ] || fail "not one Reject-Message-To-Network unknown-message-type"
[ "$(count 'bacnet.mesgtyp == 0x07')" -eq 1 ] || fail "not one Initialize-Routing-Table-Ack"
[ "$(count 'bacnet.mesgtyp == 0x13')" -ge 3 ] || fail "too few Network-Number-Is"
[ "$(count 'bacapp.type == 7 && bacapp.abort_reason == 4')" -eq 1 ] || fail "the segmented SubscribeCOV was not aborted"
[ "$(count 'bacapp.type == 6')" -eq 0 ] || fail "a Reject was sent"
[ "$(count 'bacapp.unconfirmed_service == 2 && bacnet.snet == 2')" -ge 4 ] || fail "too few routed unconfirmed notifications"
[ "$(count 'bacapp.confirmed_service == 1 && bacapp.type == 0')" -ge 4 ] || fail "too few confirmed notifications"
grep -q "SubscribeCOV: Segmented message.  Sending Abort!" "$work/server.err" || fail "no line for the segmented SubscribeCOV"
[ "$(count 'bacapp.type == 5 && bacapp.error_class == 2 && bacapp.error_code == 49')" -eq 3 ] ||
  fail "not three errors property / duplicate-object-id"
for line in "Object_Identifier of device 10002 not changed: instance 10000 is in use by stack index 0" \
            "Object_Identifier of device 10002 not changed: instance 10001 is in use by stack index 1" \
            "Object_Identifier of device 10000 not changed: instance 10001 is in use by stack index 1"; do
  grep -qF "$line" "$work/server.err" || fail "no line: $line"
done
echo "PASS"
