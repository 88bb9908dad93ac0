# Sourced by run-local.sh before bacnet-gate starts. bacnet-gate speaks BACnet/IP on an interface named
# end0, which only a network namespace of its own can give without touching the machine's interfaces:
# as root, the hook makes two, both the run's own: the gateway's, whose end0 (198.51.100.1) is a veth to
# the other, the site's (198.51.100.2), where a BACnet client of the run is started (bacnet-probe.py).
# Neither end has an address on this machine's interfaces, so that runs at once (another checkout's, the
# board's test) each have their own network. Forwarders through Unix sockets in the run's root let the
# program reach the broker and the stand-in ChirpStack on this machine's loopback as if they were on its
# own. Without root, bacnet-gate is left out.
if [ "$(id -u)" -ne 0 ]; then
  echo "run-local: bacnet-gate not started: it serves BACnet/IP on an interface named end0, which needs a network namespace (run the script as root)"
  skip=1
elif ! command -v ip >/dev/null || ! command -v socat >/dev/null; then
  echo "run-local: bacnet-gate not started: ip and socat are needed for its network namespace"
  skip=1
else
  bacnet_ns=gw-local-bacnet-$$
  bacnet_site_ns=gw-local-site-$$
  bacnet_remove_ns() { ip netns del "$bacnet_ns" 2>/dev/null; ip netns del "$bacnet_site_ns" 2>/dev/null; true; }
  cleanup_hooks+=(bacnet_remove_ns)
  ip netns add "$bacnet_ns"
  ip netns add "$bacnet_site_ns"
  ip -n "$bacnet_ns" link add end0 type veth peer name site0 netns "$bacnet_site_ns"
  ip -n "$bacnet_ns" addr add 198.51.100.1/24 dev end0
  ip -n "$bacnet_site_ns" addr add 198.51.100.2/24 dev site0
  for bacnet_in in "$bacnet_ns" "$bacnet_site_ns"; do ip -n "$bacnet_in" link set lo up; done
  ip -n "$bacnet_ns" link set end0 up
  ip -n "$bacnet_site_ns" link set site0 up
  # The namespace's loopback ports lead to this machine's, through a Unix socket each.
  bacnet_listens() { ip netns exec "$bacnet_ns" ss -Hltn "sport = :$1" | grep -q .; }
  for bacnet_port in "$mqtt_port" "$chirp_port"; do
    bacnet_socket=$root/bacnet-fwd-$bacnet_port.sock
    start "bacnet-fwd-$bacnet_port" socat "UNIX-LISTEN:$bacnet_socket,fork" "TCP:127.0.0.1:$bacnet_port"
    start "bacnet-ns-fwd-$bacnet_port" ip netns exec "$bacnet_ns" \
      socat "TCP-LISTEN:$bacnet_port,bind=127.0.0.1,fork,reuseaddr" "UNIX-CONNECT:$bacnet_socket"
    wait_for 10 test -S "$bacnet_socket" && wait_for 10 bacnet_listens "$bacnet_port" ||
      { echo "run-local: the forwarder of port $bacnet_port into bacnet-gate's namespace did not start" >&2; exit 1; }
  done
  launcher=(ip netns exec "$bacnet_ns")
  echo "run-local: bacnet-gate will answer BACnet/IP on 198.51.100.1:47808 (device 10000), reachable from the run's site namespace $bacnet_site_ns:"
  echo "    ip netns exec $bacnet_site_ns python3 $top/scripts/local/bacnet-probe.py 198.51.100.1 --read ai:1000   (object mode: the first sensor's first Analog Input)"
fi
