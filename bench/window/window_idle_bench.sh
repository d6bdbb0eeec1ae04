#!/usr/bin/env bash
# What the program costs while nobody uses it, as a user sees it: a private Xvfb display with a
# window manager (openbox), the window at the size a new user gets (the program's default,
# 1040x640) unless IDLE_WINDOW names one, the page rendered in software. For each
# state it reports the CPU time of the program itself, of the web view's page process and of the
# web view's other processes over a quiet interval, per minute as well (a cost that appears only
# minutes after a connect shows there), and the memory the whole tree holds (proportional set
# size, so pages shared between the processes count once). States:
#   hidden       started with the window hidden (--hidden), disconnected
#   shown        window shown, disconnected
#   connected    window shown, connected in "mixed" mode to a local SOCKS server (microsocks)
#   trickle      connected, with the trickle of traffic a desktop always has (a small request
#                through the proxy port every second): the rates, totals and chart then change
# The data folder holds what a subscriber's has: a subscription group of five servers with a
# traffic bar and an update time (so the group card is on screen), and a selected server of it.
#   window_idle_bench [path to quorvanta]   (default: the release build, else the dev build)
#   IDLE_SECONDS (300): the measured interval; IDLE_SETTLE (20): seconds left to start first;
#   IDLE_STATES ("hidden shown connected trickle"): the states measured;
#   IDLE_SCREEN (1920x1080) and IDLE_WINDOW (the program's default): the display's and the
#   window's size.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../find_quorvanta.sh"
bench_quorvanta window_idle_bench "${1:-}"
bench_needs window_idle_bench Xvfb openbox microsocks python3 curl
secs=${IDLE_SECONDS:-300}
settle=${IDLE_SETTLE:-20}
screen=${IDLE_SCREEN:-1920x1080}
win=${IDLE_WINDOW:-}
[[ $screen =~ ^[0-9]+x[0-9]+$ && (-z $win || $win =~ ^([0-9]+)x([0-9]+)$) ]] ||
  { echo "window_idle_bench: IDLE_SCREEN and IDLE_WINDOW are WIDTHxHEIGHT"; exit 2; }
# The window's size as the program keeps it; none: the program's default.
win_size=""
[ -z "$win" ] || win_size=", \"width\": ${BASH_REMATCH[1]}, \"height\": ${BASH_REMATCH[2]}"
work=$(mktemp -d /tmp/qv-idle.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to the descriptor.
exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 "${screen}x24" -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
read -r -t 10 -u "$dfd" disp || { echo "window_idle_bench: Xvfb did not start"; exit 1; }
export DISPLAY=:$disp

# A window manager, as on a desktop: it frames, places and focuses the window. Its own
# configuration folder, so the user's (if any) plays no part.
mkdir -p "$work/xdg"
XDG_CONFIG_HOME=$work/xdg openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  python3 - <<'PY' 2>/dev/null && break
import ctypes, ctypes.util, sys
x = ctypes.CDLL(ctypes.util.find_library('X11'))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
d = x.XOpenDisplay(None)
# The manager announces itself by owning the selection WM_S0.
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
sys.exit(0 if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b'WM_S0', 0)) else 1)
PY
  sleep 0.1
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port=$(free_port)
# The program's own proxy port, and an instance of its own: a copy already running on this
# machine (a user's, another benchmark's) neither takes the launch over nor holds the port.
mixed=$(free_port)
export QUORVANTA_INSTANCE=-bench-$$
microsocks -i 127.0.0.1 -p "$port" >/dev/null 2>&1 &
pids+=($!)
# What the trickle fetches: a page of 2 KiB.
web=$(free_port)
mkdir -p "$work/www" && head -c 2048 /dev/zero | tr '\0' x >"$work/www/index.html"
python3 -m http.server -b 127.0.0.1 -d "$work/www" "$web" >/dev/null 2>&1 &
pids+=($!)

# CPU ticks (user + system) of the program, of its page process (WebKitWebProcess) and of its
# other descendants, then the PSS (KiB) of the whole tree.
tree_stats() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
kids = {}
for d in os.listdir('/proc'):
    if not d.isdigit(): continue
    try:
        with open(f'/proc/{d}/stat') as f: s = f.read()
    except OSError: continue
    ppid = int(s[s.rindex(')') + 2:].split()[1])
    kids.setdefault(ppid, []).append(int(d))
todo, ticks, pss = [root], {'prog': 0, 'web': 0, 'other': 0}, 0
while todo:
    p = todo.pop(); todo += kids.get(p, [])
    try:
        with open(f'/proc/{p}/stat') as f: s = f.read()
        comm = s[s.index('(') + 1:s.rindex(')')]
        fields = s[s.rindex(')') + 2:].split()
        kind = 'prog' if p == root else 'web' if comm.startswith('WebKitWebProces') else 'other'
        ticks[kind] += int(fields[11]) + int(fields[12])
        with open(f'/proc/{p}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'): pss += int(line.split()[1])
    except OSError: pass
print(ticks['prog'], ticks['web'], ticks['other'], pss)
PY
}

hz=$(getconf CLK_TCK)
pct() { python3 -c "print('%.2f' % (($2 - $1) / $hz / $3 * 100))"; }
measure() {
  local name=$1; shift
  local data=$work/data-$name now profiles="" i
  mkdir -p "$data"
  now=$(date +%s)
  for i in 1 2 3 4 5; do
    profiles+="${profiles:+,}
  {\"id\": \"p$i\", \"name\": \"bench $i\", \"type\": \"socks\", \"server\": \"127.0.0.1\",
   \"port\": $port, \"group\": \"http://127.0.0.1:9/sub\", \"description\": \"local SOCKS server\",
   \"outbound\": {\"type\": \"socks\", \"server\": \"127.0.0.1\", \"server_port\": $port, \"version\": \"5\"}}"
  done
  cat >"$data/state.json" <<STATE
{"settings": {"mode": "mixed", "mixedPort": $mixed, "disableSubAutoUpdate": true}, "settingsRev": 6,
 "profiles": [$profiles],
 "subscriptions": [{"id": "s1", "name": "Bench subscription", "url": "http://127.0.0.1:9/sub",
   "expire": "31.12.2099", "expireTs": 4102358400, "upload": 1073741824, "download": 9663676416,
   "total": 107374182400, "updatedAt": $((now - 30))}],
 "selectedId": "p1", "ui": {"activeSubUrl": "http://127.0.0.1:9/sub"$win_size}}
STATE
  "$bin" --data "$data" "$@" >"$work/$name.log" 2>&1 &
  local qpid=$!
  pids+=($qpid)
  sleep "$settle"
  kill -0 $qpid 2>/dev/null || { echo "window_idle_bench: the program ended in state $name"; tail -5 "$work/$name.log"; exit 1; }
  if [ "$name" != hidden ] && [ "$name" != shown ] && ! python3 -c "import socket; socket.create_connection(('127.0.0.1', $mixed), 2)" 2>/dev/null; then
    echo "window_idle_bench: not connected (nothing listens on the proxy port $mixed)"
    tail -3 "$data/cache/quorvanta.log" 2>/dev/null
    exit 1
  fi
  if [ "$name" = trickle ]; then
    ( while sleep 1; do
        curl -s -o /dev/null -m 5 -x "socks5h://127.0.0.1:$mixed" "http://127.0.0.1:$web/" && echo ok >>"$work/trickle.log"
      done ) &
    pids+=($!)
  fi
  local p0 w0 o0 p1 w1 o1 pss mp mw mo left=$secs step minutes=()
  read -r p0 w0 o0 _ < <(tree_stats $qpid)
  local pa=$p0 wa=$w0
  while ((left > 0)); do
    step=$((left < 60 ? left : 60))
    sleep "$step"
    left=$((left - step))
    read -r mp mw mo _ < <(tree_stats $qpid)
    minutes+=("$(pct "$wa" "$mw" "$step")/$(pct "$pa" "$mp" "$step")")
    pa=$mp wa=$mw
  done
  read -r p1 w1 o1 pss < <(tree_stats $qpid)
  printf '%-10s cpu %% of a core: page %6s  program %6s  other %6s   pss %7.1f MiB\n' "$name" \
    "$(pct "$w0" "$w1" "$secs")" "$(pct "$p0" "$p1" "$secs")" "$(pct "$o0" "$o1" "$secs")" \
    "$(python3 -c "print($pss / 1024)")"
  printf '%-10s per minute (page/program): %s\n' "" "${minutes[*]}"
  [ "$name" != trickle ] || echo "           requests through the proxy: $(wc -l <"$work/trickle.log" 2>/dev/null || echo 0)"
  kill -TERM $qpid 2>/dev/null || true
  wait $qpid 2>/dev/null || true
}

echo "window_idle_bench: $bin, ${secs}s each, display :$disp ${screen} with openbox, window ${win:-at its default size}"
for state in ${IDLE_STATES:-hidden shown connected trickle}; do
  case $state in
    hidden) measure hidden --hidden ;;
    shown) measure shown ;;
    connected) measure connected --connect ;;
    trickle) measure trickle --connect ;;
    *) echo "window_idle_bench: unknown state $state"; exit 2 ;;
  esac
done
