#!/usr/bin/env bash
# What the program costs while nobody uses it: the CPU time of its whole process tree (the
# program and the web view's processes) over a quiet interval, and the memory the tree holds
# (proportional set size, so pages shared between the processes count once), in three states:
#   hidden       started in the tray (--hidden), disconnected
#   shown        window shown, disconnected
#   connected    window shown, connected in "mixed" mode to a SOCKS server (microsocks)
# The window is on a private Xvfb display, so the page renders in software, like on a machine
# without a GPU. Prints one line per state: CPU as percent of one core, PSS in MiB.
#   window_idle_bench [path to quorvanta]   (default: the release build, else the dev build)
#   IDLE_SECONDS (30): the measured interval; IDLE_SETTLE (15): seconds left to start first;
#   IDLE_STATES ("hidden shown connected"): the states measured.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../find_quorvanta.sh"
bench_quorvanta window_idle_bench "${1:-}"
bench_needs window_idle_bench Xvfb microsocks python3
secs=${IDLE_SECONDS:-30}
settle=${IDLE_SETTLE:-15}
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
Xvfb -displayfd "$dfd" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
read -r -t 10 -u "$dfd" disp || { echo "window_idle_bench: Xvfb did not start"; exit 1; }
export DISPLAY=:$disp

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
microsocks -i 127.0.0.1 -p "$port" >/dev/null 2>&1 &
pids+=($!)

# CPU ticks (user + system) and PSS (KiB) of a process and all its descendants.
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
todo, ticks, pss = [root], 0, 0
while todo:
    p = todo.pop(); todo += kids.get(p, [])
    try:
        with open(f'/proc/{p}/stat') as f: s = f.read()
        fields = s[s.rindex(')') + 2:].split()
        ticks += int(fields[11]) + int(fields[12])
        with open(f'/proc/{p}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'): pss += int(line.split()[1])
    except OSError: pass
print(ticks, pss)
PY
}

hz=$(getconf CLK_TCK)
measure() {
  local name=$1; shift
  local data=$work/data-$name
  mkdir -p "$data"
  cat >"$data/state.json" <<STATE
{"settings": {"mode": "mixed"}, "settingsRev": 6,
 "profiles": [{"id": "p1", "name": "bench", "type": "socks", "server": "127.0.0.1", "port": $port,
   "outbound": {"type": "socks", "server": "127.0.0.1", "server_port": $port, "version": "5"}}],
 "subscriptions": [], "selectedId": "p1"}
STATE
  "$bin" --data "$data" "$@" >"$work/$name.log" 2>&1 &
  local qpid=$!
  pids+=($qpid)
  sleep "$settle"
  kill -0 $qpid 2>/dev/null || { echo "window_idle_bench: the program ended in state $name"; tail -5 "$work/$name.log"; exit 1; }
  read -r t0 _ < <(tree_stats $qpid)
  sleep "$secs"
  read -r t1 pss < <(tree_stats $qpid)
  python3 -c "print(f'%-10s cpu %6.2f %% of a core   pss %7.1f MiB' % ('$name', ($t1-$t0)/$hz/$secs*100, $pss/1024))"
  kill -TERM $qpid 2>/dev/null || true
  wait $qpid 2>/dev/null || true
}

echo "window_idle_bench: $bin, ${secs}s each, display :$disp"
for state in ${IDLE_STATES:-hidden shown connected}; do
  case $state in
    hidden) measure hidden --hidden ;;
    shown) measure shown ;;
    connected) measure connected --connect ;;
    *) echo "window_idle_bench: unknown state $state"; exit 2 ;;
  esac
done
