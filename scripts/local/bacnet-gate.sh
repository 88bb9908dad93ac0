# Sourced by run-local.sh before bacnet-gate starts. bacnet-gate speaks BACnet/IP on an interface named
# end0, which only a network namespace of its own can give without touching the machine's interfaces:
# as root, the hook makes one whose end0 is a veth to this machine (198.51.100.1 in the namespace,
# 198.51.100.2 here), and forwarders that let the program reach the broker and the stand-in ChirpStack
# on this machine's loopback as if they were on its own. Without root, bacnet-gate is left out.
if [ "$(id -u)" -ne 0 ]; then
  echo "run-local: bacnet-gate not started: it serves BACnet/IP on an interface named end0, which needs a network namespace (run the script as root)"
  skip=1
elif ! command -v ip >/dev/null || ! command -v socat >/dev/null; then
  echo "run-local: bacnet-gate not started: ip and socat are needed for its network namespace"
  skip=1
else
  bacnet_ns=gw-local-bacnet-$$
  bacnet_host_if=gwbac$$
  bacnet_remove_ns() { ip link del "$bacnet_host_if" 2>/dev/null; ip netns del "$bacnet_ns" 2>/dev/null; true; }
  cleanup_hooks+=(bacnet_remove_ns)
  ip netns add "$bacnet_ns"
  ip link add end0 netns "$bacnet_ns" type veth peer name "$bacnet_host_if"
  ip -n "$bacnet_ns" addr add 198.51.100.1/24 dev end0
  ip addr add 198.51.100.2/24 dev "$bacnet_host_if"
  ip -n "$bacnet_ns" link set lo up
  ip -n "$bacnet_ns" link set end0 up
  ip link set "$bacnet_host_if" up
  # The namespace's loopback ports lead to this machine's, through the veth.
  for bacnet_port in "$mqtt_port" "$chirp_port"; do
    start "bacnet-fwd-$bacnet_port" socat "TCP-LISTEN:$bacnet_port,bind=198.51.100.2,fork,reuseaddr" "TCP:127.0.0.1:$bacnet_port"
    start "bacnet-ns-fwd-$bacnet_port" ip netns exec "$bacnet_ns" \
      socat "TCP-LISTEN:$bacnet_port,bind=127.0.0.1,fork,reuseaddr" "TCP:198.51.100.2:$bacnet_port"
  done
  launcher=(ip netns exec "$bacnet_ns")
  echo "run-local: bacnet-gate will answer BACnet/IP on 198.51.100.1:47808 (device 10000), reachable from this machine:"
  echo "    python3 $top/scripts/local/bacnet-probe.py 198.51.100.1 --read ai:1000   (object mode: the first sensor's first Analog Input)"
fi
