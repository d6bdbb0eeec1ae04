#!/usr/bin/env bash
# Soak of server switches in "tun" mode: the whole program, connected in "tun" mode in a client
# network namespace whose only way out is a veth pair to a server namespace, carries six
# parallel `curl -m1` loops to a far host while the user switches between two SOCKS servers
# (microsocks) every second: each switch closes the running instance and starts another while
# connections are being admitted. At the end it prints the switches asked and seen done (a new
# TUN device), the switches that left the program disconnected (it is then connected again, as
# a user would), the requests, and the crashes (the program ending on its own or by a signal,
# not ending on SIGTERM, or a sanitizer report in its terminal or log); the exit status is 1
# after a crash.
#
# The switches are clicks on the server list of the window (on a private Xvfb display, through
# the XTest extension), as a user makes them: the shipped program has no other way in.
# Needs root, Xvfb, ip, microsocks, nginx, curl and python3. Everything it makes is removed on
# exit, and nothing runs in (or routes) the machine's own network namespace.
#   tun_switch_soak [path to quorvanta]   (default: the release build, else the dev build)
#   TUN_SOAK_SECONDS (600), TUN_SOAK_INTERVAL (1 s between switches), TUN_SOAK_STACK (gvisor),
#   TUN_SOAK_SHOT (a PNG of the window at the end), TUN_SOAK_KEEP (keep the work folder)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../find_quorvanta.sh"
bench_quorvanta tun_switch_soak "${1:-}"
bench_needs tun_switch_soak Xvfb ip microsocks nginx curl python3
[ "$(id -u)" = 0 ] || { echo "tun_switch_soak: needs root"; exit 0; }
[ -e /dev/net/tun ] || { echo "tun_switch_soak: needs /dev/net/tun"; exit 0; }
secs=${TUN_SOAK_SECONDS:-600}
interval=${TUN_SOAK_INTERVAL:-1}
stack=${TUN_SOAK_STACK:-gvisor}

id=$$
srv=qvss$id cli=qvsc$id
work=$(mktemp -d /tmp/qv-tunsoak.XXXXXX)
pids=()
program=""
cleanup() {
  [ -n "$program" ] && kill -KILL "$program" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  [ -n "${TUN_SOAK_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

far=198.51.100.10
dns=198.51.100.53
ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip link add qvss$id netns "$srv" type veth peer name qvsc$id netns "$cli"
ip -n "$srv" addr add 10.0.0.1/24 dev qvss$id
ip -n "$cli" addr add 10.0.0.2/24 dev qvsc$id
ip -n "$srv" link set qvss$id up
ip -n "$cli" link set qvsc$id up
ip -n "$srv" addr add $far/32 dev lo
ip -n "$srv" addr add $dns/32 dev lo
ip -n "$cli" route add default via 10.0.0.1

# The far host, and the two servers the user switches between.
mkdir -p "$work/www"
cat >"$work/www/nginx.conf" <<CONF
daemon off;
user root;
pid $work/www/nginx.pid;
error_log $work/www/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/www;
  proxy_temp_path $work/www;
  fastcgi_temp_path $work/www;
  uwsgi_temp_path $work/www;
  scgi_temp_path $work/www;
  server { listen $far:80; location / { return 200 "far\n"; } }
}
CONF
ip netns exec "$srv" nginx -c "$work/www/nginx.conf" >/dev/null 2>&1 &
pids+=($!)
for port in 1080 1082; do
  ip netns exec "$srv" microsocks -i 10.0.0.1 -p $port >/dev/null 2>&1 &
  pids+=($!)
done

display=:$((300 + id % 500))
mkdir -p "$work/fb"
Xvfb "$display" -nolisten tcp -screen 0 1024x768x24 -fbdir "$work/fb" >/dev/null 2>&1 &
pids+=($!)
mkdir -p "$work/home/run"
chmod 700 "$work/home/run"
export DISPLAY=$display QUORVANTA_INSTANCE=tunsoak-$id HOME=$work/home \
  XDG_CACHE_HOME=$work/home/cache XDG_DATA_HOME=$work/home/data XDG_RUNTIME_DIR=$work/home/run \
  NO_AT_BRIDGE=1 QUORVANTA_GPU=0
# A sanitizer build's leak check ignores what the toolkit libraries keep for the process's life.
for supp in "$here/../../tests/window/lsan.supp" "$here/../../../../tests/window/lsan.supp"; do
  [ -f "$supp" ] && export LSAN_OPTIONS=suppressions=$(cd "$(dirname "$supp")" && pwd)/lsan.supp
done
for _ in $(seq 50); do [ -S /tmp/.X11-unix/X${display#:} ] && break; sleep 0.1; done

# Two SOCKS profiles; the window is the size the clicks below expect.
mkdir -p "$work/data"
profile() {
  echo "{\"id\": \"$1\", \"name\": \"soak $1\", \"type\": \"socks\", \"server\": \"10.0.0.1\"," \
    "\"port\": $2, \"outbound\": {\"type\": \"socks\", \"server\": \"10.0.0.1\"," \
    "\"server_port\": $2, \"version\": \"5\"}}"
}
cat >"$work/data/state.json" <<STATE
{
  "settings": {"mode": "tun", "stack": "$stack", "mixedPort": 2080, "bypassLan": true,
               "directDns": "$dns", "remoteDns": "tcp://$dns"},
  "settingsRev": 6,
  "profiles": [$(profile p1 1080), $(profile p2 1082)],
  "subscriptions": [],
  "selectedId": "p1",
  "ui": {"width": 420, "height": 700}
}
STATE

ip netns exec "$cli" "$bin" --data "$work/data" --connect >"$work/terminal.log" 2>&1 &
program=$!

# Input through XTest: `xtest click X Y` or `xtest escape`.
xtest() {
  /usr/bin/python3 - "$display" "$@" <<'PY'
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x11.XOpenDisplay(sys.argv[1].encode()))
if not d:
    sys.exit(1)
if sys.argv[2] == "click":
    xtst.XTestFakeMotionEvent(d, -1, int(sys.argv[3]), int(sys.argv[4]), 0)
    xtst.XTestFakeButtonEvent(d, 1, 1, 0)
    xtst.XTestFakeButtonEvent(d, 1, 0, 0)
else:
    code = x11.XKeysymToKeycode(d, ctypes.c_ulong(0xFF1B))
    xtst.XTestFakeKeyEvent(d, code, 1, 0)
    xtst.XTestFakeKeyEvent(d, code, 0, 0)
x11.XFlush(d)
x11.XCloseDisplay(d)
PY
}
# The screen as a PNG (Xvfb keeps it as an XWD file), for a look at what the clicks met.
shot() {
  /usr/bin/python3 - "$work/fb/Xvfb_screen0" "$1" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
size, width, height, lsb, bpl, ncolors = h[0], h[4], h[5], h[7] == 0, h[12], h[19]
px = data[size + ncolors * 12:]
rows = bytearray()
for y in range(height):
    rows += b"\0"
    row = px[y * bpl:y * bpl + width * 4]
    for x in range(0, width * 4, 4):
        b, g, r = (row[x], row[x + 1], row[x + 2]) if lsb else (row[x + 3], row[x + 2], row[x + 1])
        rows += bytes((r, g, b))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
open(sys.argv[2], "wb").write(b"\x89PNG\r\n\x1a\n" +
    chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
    chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
PY
}
routed() { ip -n "$cli" rule show | grep -q '^900'; }
# The TUN device's index: a new one after every reconnect.
tun_index() { ip -n "$cli" -o link show 2>/dev/null | awk -F': ' '$2 ~ /^tun/ {print $1; exit}'; }
alive() { kill -0 "$program" 2>/dev/null; }

for _ in $(seq 900); do routed && break; alive || break; sleep 0.1; done
if ! routed; then
  echo "tun_switch_soak: the program did not connect"
  tail -20 "$work/terminal.log"
  exit 1
fi
sleep 2

# The load: six curl loops to the far host, each request ended after a second.
for n in 1 2 3 4 5 6; do
  ip netns exec "$cli" bash -c "while :; do curl -s -m1 -o /dev/null -w '%{http_code}\n' \
    http://$far/ >>'$work/curl.$n' 2>/dev/null; done" &
  pids+=($!)
done

# Where the window (420 x 700 at the screen's corner) shows what the clicks need: the selected
# server's card opens the server list, whose rows are the two profiles; the power button.
card=(210 505)
row_p1=(120 179)
row_p2=(120 230)
power=(210 150)
requested=0 seen=0 dropped=0 unrouted=0 last=$(tun_index) target=p2
start=$(date +%s)
end=$((start + secs))
crash=""
interval_ms=$(awk -v s="$interval" 'BEGIN { printf "%d", s * 1000 }')
ms() { echo $(($(date +%s%N) / 1000000)); }
while [ "$(date +%s)" -lt "$end" ]; do
  alive || { crash=exited; break; }
  next=$(($(ms) + interval_ms))
  xtest click "${card[@]}"
  sleep 0.4
  if [ $target = p2 ]; then
    xtest click "${row_p2[@]}"
    target=p1
  else
    xtest click "${row_p1[@]}"
    target=p2
  fi
  requested=$((requested + 1))
  # The next switch comes `interval` after this one began, whether or not this one has ended.
  rest=$((next - $(ms)))
  [ $rest -gt 0 ] && sleep "$(awk -v m=$rest 'BEGIN { printf "%.3f", m / 1000 }')"
  # A switch that left the program disconnected (an error toast) for 5 s is counted, and the
  # user connects again to go on.
  if routed; then
    unrouted=0
  else
    unrouted=$((unrouted + 1))
  fi
  if [ $unrouted -ge $((5000 / interval_ms + 1)) ]; then
    alive || { crash=exited; break; }
    dropped=$((dropped + 1))
    xtest escape
    sleep 0.5
    xtest click "${power[@]}"
    for _ in $(seq 150); do routed && break; sleep 0.1; done
    unrouted=0
  fi
  now=$(tun_index)
  if [ -n "$now" ] && [ "$now" != "$last" ]; then
    seen=$((seen + 1))
    last=$now
  fi
  if [ $((requested % 60)) = 0 ]; then
    echo "  $(($(date +%s) - start)) s: $requested switches asked, $seen seen done," \
      "$dropped left it disconnected"
  fi
done
[ -n "${TUN_SOAK_SHOT:-}" ] && shot "$TUN_SOAK_SHOT"

ok=$(cat "$work"/curl.* 2>/dev/null | grep -c '^200$' || true)
failed=$(cat "$work"/curl.* 2>/dev/null | grep -vc '^200$' || true)
status="running"
if alive; then
  kill -TERM "$program"
  for _ in $(seq 200); do alive || break; sleep 0.1; done
  if alive; then
    status="did not end on SIGTERM"
    crash=${crash:-hung}
    kill -KILL "$program"
  fi
fi
set +e
wait "$program"
code=$?
set -e
program=""
[ "$status" = running ] && status="exit status $code"
[ $code -gt 128 ] && status="ended by signal $((code - 128))"
[ -z "$crash" ] && [ "$code" != 0 ] && crash="exit $code"
# The program's log also gets what it writes to its standard error.
log=$work/data/cache/quorvanta.log
if cat "$work/terminal.log" "$log" 2>/dev/null |
  grep -qE 'Sanitizer|runtime error:|Segmentation fault|terminate called|Aborted'; then
  crash=${crash:-report}
fi
echo "tun_switch_soak ($stack, $bin):" \
  "$requested switches asked over $(($(date +%s) - start)) s, $seen seen done (a new TUN device)," \
  "$dropped left the program disconnected (connected again by hand); requests: $ok ok, $failed" \
  "failed; program: $status"
if [ -n "$crash" ]; then
  echo "CRASH ($crash); the program's terminal and log end with:"
  tail -20 "$work/terminal.log"
  grep -vE 'dns: exchange|context canceled|closed network' "$log" 2>/dev/null | tail -40
  exit 1
fi
echo "no crash"
