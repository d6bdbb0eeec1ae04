#!/usr/bin/env bash
# Throughput and CPU of "tun" mode, each stack against the same transfer without the tunnel, in
# one run; and the rate of new TCP connections through the tunnel, also with a process rule in
# the configuration (an application bypass), which looks up every new connection's program. Two
# network namespaces made here: a client running `quorvanta --connect` in "tun" mode with a SOCKS
# profile (dante, which also relays UDP) in a server namespace that runs iperf3. Every
# connection-rate figure gets a fresh pair of namespaces. Needs root, Xvfb, iperf3 and danted.
# Everything it makes is removed on exit.
#   tun_bench [path to quorvanta]   (default: the release build, else the dev build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../find_quorvanta.sh"
bench_quorvanta tun_bench "${1:-}"
bench_needs tun_bench iperf3 danted Xvfb ip
[ "$(id -u)" = 0 ] || { echo "tun_bench: needs root"; exit 0; }
secs=${TUN_BENCH_SECONDS:-5}

id=$$
work=$(mktemp -d /tmp/qv-tunbench.XXXXXX)
pids=()     # processes for the whole run
netpids=()  # processes inside the current pair of namespaces
gen=0
srv= cli=
drop_net() {
  for p in "${netpids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${netpids[@]}"; do wait "$p" 2>/dev/null || true; done
  netpids=()
  [ -n "$srv" ] && ip netns del "$srv" 2>/dev/null || true
  [ -n "$cli" ] && ip netns del "$cli" 2>/dev/null || true
  srv= cli=
}
cleanup() {
  drop_net
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/danted.conf" <<CONF
logoutput: /dev/null
internal: 10.0.0.1 port = 1080
external: 10.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: root
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: bind connect udpassociate bindreply udpreply }
CONF

# A fresh pair of namespaces with the servers in one: every connection-rate figure is measured
# in namespaces of its own, so that none starts with the TIME_WAIT sockets (thousands after a
# rate run) that an earlier one left behind, which slow new connections down.
new_net() {
  drop_net
  gen=$((gen + 1))
  srv=qvbs$id-$gen cli=qvbc$id-$gen
  ip netns add "$srv"
  ip netns add "$cli"
  ip -n "$srv" link set lo up
  ip -n "$cli" link set lo up
  ip link add qvbs$id netns "$srv" type veth peer name qvbc$id netns "$cli"
  ip -n "$srv" addr add 10.0.0.1/24 dev qvbs$id
  ip -n "$cli" addr add 10.0.0.2/24 dev qvbc$id
  ip -n "$srv" link set qvbs$id up
  ip -n "$cli" link set qvbc$id up
  ip -n "$srv" addr add 198.51.100.10/32 dev lo
  ip -n "$cli" route add default via 10.0.0.1
  ip netns exec "$srv" danted -f "$work/danted.conf" -p "$work/danted-$gen.pid" >/dev/null 2>&1 &
  netpids+=($!)
  ip netns exec "$srv" iperf3 -s -B 198.51.100.10 -p 5201 >/dev/null 2>&1 &
  netpids+=($!)
  # Accepts and closes connections, for the connection rate.
  ip netns exec "$srv" python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.51.100.10", 5202))
s.listen(4096)
while True:
    c, _ = s.accept()
    c.close()
' >/dev/null 2>&1 &
  netpids+=($!)
  sleep 1
}
# TCP sockets in TIME_WAIT in the client namespace.
time_wait() { ip netns exec "$cli" ss -Htan state time-wait 2>/dev/null | wc -l; }
new_net

display=:$((200 + id % 500))
Xvfb "$display" -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display QUORVANTA_INSTANCE=tunbench-$id

# CPU seconds (user + system) of a process so far.
cpu() { awk '{print ($14 + $15) / 100}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# One iperf3 run from the client namespace: prints "Mbit/s bytes". run_wrapped puts a program
# (socksify) in front of iperf3.
run() { run_wrapped "" "$@"; }
run_wrapped() {
  local out wrap=$1
  shift
  out=$(ip netns exec "$cli" $wrap iperf3 -c 198.51.100.10 -p 5201 -t "$secs" -J "$@" 2>/dev/null) || { echo "fail 0"; return; }
  python3 - "$out" <<'PY'
import json, sys
d = json.loads(sys.argv[1])
e = d["end"]
s = e.get("sum_received") or e.get("sum")
print("%.0f %d" % (s["bits_per_second"] / 1e6, s["bytes"]))
PY
}

# New TCP connections per second from the client namespace: 32 clients, each connecting and
# closing again for the run's length. Prints "connections/s failures".
connect_rate() {
  ip netns exec "$cli" python3 - "$secs" <<'PY'
import socket, sys, threading, time
secs = float(sys.argv[1])
stop = time.time() + secs
done, failed = [0] * 32, [0] * 32
def client(i):
    while time.time() < stop:
        try:
            s = socket.create_connection(("198.51.100.10", 5202), timeout=5)
            s.close()
            done[i] += 1
        except OSError:
            failed[i] += 1
threads = [threading.Thread(target=client, args=(i,)) for i in range(32)]
start = time.time()
for t in threads: t.start()
for t in threads: t.join()
print("%.0f %d" % (sum(done) / (time.time() - start), sum(failed)))
PY
}

# The transfers: name and iperf3 arguments.
transfers=("tcp" "tcp-R" "tcp-P16" "udp")
args_of() {
  case $1 in
    tcp) ;;
    tcp-R) echo "-R" ;;
    tcp-P16) echo "-P 16" ;;
    udp) echo "-u -b 2G -l 1400" ;;
  esac
}

printf "%-12s %-10s %10s %14s %12s\n" "path" "transfer" "Mbit/s" "program CPU s" "CPU s/GB"
for what in "${transfers[@]}"; do
  read -r rate _ < <(run $(args_of "$what"))
  printf "%-12s %-10s %10s %14s %12s\n" "direct" "$what" "$rate" "-" "-"
done

# The SOCKS server alone, reached without the tunnel (dante's socksify wraps iperf3): what the
# profile's server can carry, the ceiling of every tunnelled figure below.
if command -v socksify >/dev/null; then
  cat >"$work/socks.conf" <<CONF
route { from: 0.0.0.0/0 to: 0.0.0.0/0 via: 10.0.0.1 port = 1080
        proxyprotocol: socks_v5
        method: none }
CONF
  for what in tcp tcp-R tcp-P16; do
    read -r rate _ < <(SOCKS_CONF=$work/socks.conf run_wrapped socksify $(args_of "$what"))
    printf "%-12s %-10s %10s %14s %12s\n" "socks-only" "$what" "$rate" "-" "-"
  done
fi

# The program in "tun" mode with a SOCKS profile; `apps`: the applications its rules bypass.
start_program() {
  local stack=$1 apps=$2 data=$work/data-$1-${3:-plain}
  mkdir -p "$data"
  cat >"$data/state.json" <<STATE
{"settings": {"mode": "tun", "stack": "$stack", "mtu": 1500, "bypassLan": false,
  "directDns": "10.0.0.1", "remoteDns": "tcp://10.0.0.1", "bypassApps": [$apps]},
 "settingsRev": 6,
 "profiles": [{"id": "p1", "name": "bench", "type": "socks", "server": "10.0.0.1", "port": 1080,
   "outbound": {"type": "socks", "server": "10.0.0.1", "server_port": 1080, "version": "5"}}],
 "subscriptions": [], "selectedId": "p1"}
STATE
  # In the tray: a shown window keeps Xvfb redrawing on the same two cores.
  ip netns exec "$cli" "$bin" --data "$data" --connect --hidden >/dev/null 2>&1 &
  qpid=$!
  # Ready once the capturing rule and the device's routes are both there: rules alone may be
  # the ones a killed copy left behind, which the new copy removes as it starts.
  for _ in $(seq 100); do
    ip -n "$cli" rule show | grep -q '^9005' && ip -n "$cli" route show table 2022 | grep -q . && break
    sleep 0.2
  done
}
stop_program() {
  kill -TERM $qpid 2>/dev/null || true
  wait $qpid 2>/dev/null || true
}

new_net
tw=$(time_wait)
read -r rate failed < <(connect_rate)
printf "%-12s %-10s %10s %14s %12s  (TIME_WAIT before: %s)\n" "direct" "connect/s" "$rate" "-" \
  "failed $failed" "$tw"

# Each stack, and each stack with the process rule, in namespaces of its own.
for stack in ${TUN_BENCH_STACKS:-gvisor system}; do
  new_net
  start_program "$stack" ""
  for what in "${transfers[@]}"; do
    before=$(cpu $qpid)
    read -r rate bytes < <(run $(args_of "$what"))
    after=$(cpu $qpid)
    used=$(echo "$after - $before" | bc)
    per_gb=-
    [ "${bytes:-0}" -gt 0 ] && per_gb=$(echo "scale=2; $used / ($bytes / 1000000000)" | bc)
    printf "%-12s %-10s %10s %14s %12s\n" "tun-$stack" "$what" "$rate" "$used" "$per_gb"
  done
  stop_program
  new_net
  start_program "$stack" ""
  tw=$(time_wait)
  read -r rate failed < <(connect_rate)
  printf "%-12s %-10s %10s %14s %12s  (TIME_WAIT before: %s)\n" "tun-$stack" "connect/s" \
    "$rate" "-" "failed $failed" "$tw"
  stop_program
  # A process rule: every new connection's program is looked up before it is answered.
  new_net
  start_program "$stack" '"no-such-app"' process
  tw=$(time_wait)
  read -r rate failed < <(connect_rate)
  printf "%-12s %-10s %10s %14s %12s  (TIME_WAIT before: %s)\n" "tun-$stack" "conn+proc/s" \
    "$rate" "-" "failed $failed" "$tw"
  stop_program
done
