# Two network namespaces joined by a veth pair, for tests that need broadcasts and the interface name
# "end0" without touching any real network. Source this file, then:
#   netns_pair_up <tag>    creates "<tag>-srv-<pid>-<n>" and "<tag>-cli-<pid>-<n>" (unique per call), the
#                          server's side end0 192.0.2.1/24, the client's peer0 192.0.2.2/24, and sets
#                          NETNS_SERVER, NETNS_CLIENT, NETNS_SERVER_IP, NETNS_CLIENT_IP, NETNS_BROADCAST
#   netns_pair_down        deletes both; safe to call again, and called on exit by netns_pair_up's trap
# Needs root. Returns non-zero, with a line on standard error, when the pair cannot be made (and then
# leaves nothing behind).

NETNS_SERVER=""
NETNS_CLIENT=""
NETNS_SERVER_IP=192.0.2.1
NETNS_CLIENT_IP=192.0.2.2
NETNS_BROADCAST=192.0.2.255
_netns_pair_count=0

netns_pair_down() {
  [ -n "$NETNS_SERVER" ] && ip netns del "$NETNS_SERVER" 2>/dev/null
  [ -n "$NETNS_CLIENT" ] && ip netns del "$NETNS_CLIENT" 2>/dev/null
  NETNS_SERVER=""
  NETNS_CLIENT=""
  return 0
}

netns_pair_up() {
  local tag=${1:-gw}
  if [ "$(id -u)" -ne 0 ]; then
    echo "netns_pair_up: network namespaces need root" >&2
    return 1
  fi
  _netns_pair_count=$((_netns_pair_count + 1))
  local suffix="$$-$_netns_pair_count-$RANDOM"
  NETNS_SERVER="$tag-srv-$suffix"
  NETNS_CLIENT="$tag-cli-$suffix"
  # The caller's own exit trap runs first; the pair goes in any case.
  local previous
  previous=$(trap -p EXIT | sed "s/^trap -- '\(.*\)' EXIT$/\1/")
  # shellcheck disable=SC2064
  trap "${previous:+$previous; }netns_pair_down" EXIT
  if ! ip netns add "$NETNS_SERVER" || ! ip netns add "$NETNS_CLIENT" ||
     ! ip link add end0 netns "$NETNS_SERVER" type veth peer name peer0 netns "$NETNS_CLIENT"; then
    echo "netns_pair_up: cannot create the namespaces and their veth pair" >&2
    netns_pair_down
    return 1
  fi
  ip -n "$NETNS_SERVER" addr add "$NETNS_SERVER_IP/24" dev end0 &&
    ip -n "$NETNS_CLIENT" addr add "$NETNS_CLIENT_IP/24" dev peer0 &&
    ip -n "$NETNS_SERVER" link set lo up && ip -n "$NETNS_CLIENT" link set lo up &&
    ip -n "$NETNS_SERVER" link set end0 up && ip -n "$NETNS_CLIENT" link set peer0 up ||
    { echo "netns_pair_up: cannot configure the veth pair" >&2; netns_pair_down; return 1; }
}
