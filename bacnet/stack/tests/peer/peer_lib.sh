# Shared steps of the peer runs, sourced by run_peer_test.sh and run_routed_peer_test.sh after
# testing/netns_pair.sh; sourcing it sets the exit trap that cleans up. They work on
# the caller's variables: work (the folder), here (this folder), in_server (the command prefix that
# runs a program beside the server, empty on loopback), and set npm_dir, server_pid, port, capture_pid.

fail() { echo "FAIL: $*" >&2; exit 1; }

server_pid=""
capture_pid=""
# Ends what the run started, by its pids, and deletes the namespace pair if there is one.
peer_cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  netns_pair_down
}
trap peer_cleanup EXIT

peer_require_tools() {
  local tool
  for tool in node npm tshark ip; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/setup.sh installs it)"
  done
}

# The pinned client, installed once per build tree.
peer_install_client() {
  npm_dir=$work/npm
  if [ ! -f "$npm_dir/node_modules/@bacnet-js/client/package.json" ] ||
     ! cmp -s "$here/package.json" "$npm_dir/package.json"; then
    mkdir -p "$npm_dir"
    cp "$here/package.json" "$npm_dir/package.json"
    (cd "$npm_dir" && timeout 120 npm install --no-audit --no-fund --loglevel=error) ||
      fail "npm could not install @bacnet-js/client"
  fi
}

# Starts the server command (after in_server) with its standard input on the fifo server.in, held open
# on descriptor 3 until the run ends, and waits for the "PORT <n>" it prints.
peer_start_server() {
  rm -f "$work/server.in" "$work/server.out" "$work/cap.pcap" "$work/tshark.log"
  mkfifo "$work/server.in"
  "${in_server[@]}" "$@" <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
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
}

# Bounded capture of the server's port only on the interface; it stops by itself after 90 s at the latest.
peer_start_capture() {
  "${in_server[@]}" tshark -i "$1" -f "udp port $port" -w "$work/cap.pcap" -F pcap -a duration:90 \
    >"$work/tshark.log" 2>&1 &
  capture_pid=$!
  # tshark loads its dissectors first: on a loaded machine that takes tens of seconds.
  for _ in $(seq 600); do
    grep -q "Capturing on" "$work/tshark.log" && break
    kill -0 "$capture_pid" 2>/dev/null || fail "tshark cannot capture: $(cat "$work/tshark.log")"
    sleep 0.1
  done
  grep -q "Capturing on" "$work/tshark.log" || fail "tshark did not start capturing"
}

peer_stop_capture() {
  kill -INT "$capture_pid"
  wait "$capture_pid" || true
  capture_pid=""
}

decode() { tshark -r "$work/cap.pcap" -d "udp.port==$port,bvlc" "$@" 2>/dev/null; }

# Fails when tshark finds a malformed frame or an error in the capture.
peer_check_well_formed() {
  local malformed
  malformed=$(decode -Y "_ws.malformed || _ws.expert.severity == error" | wc -l)
  [ "$malformed" -eq 0 ] || { decode -Y "_ws.malformed || _ws.expert.severity == error"; fail "$malformed malformed frames"; }
}
