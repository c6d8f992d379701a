#!/usr/bin/env bash
# The running terminal measured from outside, against the fake DXtrade platform with a day of
# orders (bench/live_platform): it connects, shows the orders, sits idle, and then takes the
# whole list pushed again five times, each with one order more.
#
#   bench/live_measure.sh [PROGRAM [PLATFORM]]
#     PROGRAM   quillterm-tui to measure (default build/tui/quillterm-tui)
#     PLATFORM  the fake platform (default build/bench/live_platform)
#   ORDERS=10000 IDLE_S=30 PUSHES=5 in the environment change the set-up.
#   PERF_OUT=FILE records the UI thread's idle stretch with `perf record -g` into FILE.
#
# Reported, all from /proc/<pid>:
#   - per thread over the idle stretch: its name, the times it went to sleep (voluntary
#     context switches: each is one wake-up later), the times it was preempted, and its CPU
#     time; then the whole program's CPU share;
#   - VmRSS once the connect's orders are on the screen, and after the pushes (each seen on
#     the screen by its order count), and VmHWM.
# Needs tmux. The program runs in a home directory of its own and stores its credentials under
# the platform's own key-store service, which the platform empties when it ends.
set -euo pipefail

program=$(realpath "${1:-build/tui/quillterm-tui}")
platform=$(realpath "${2:-build/bench/live_platform}")
orders=${ORDERS:-10000}
idle_s=${IDLE_S:-30}
pushes=${PUSHES:-5}

home=$(mktemp -d)
sock="qt-live-$$"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  if [[ -n "${PLAT_PID:-}" ]]; then
    echo quit >&"${PLAT[1]}" 2>/dev/null || true
    wait "$PLAT_PID" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

coproc PLAT { exec "$platform" "$orders"; }
read -r -u "${PLAT[0]}" _ base_url
read -r -u "${PLAT[0]}" _ service

cat >"$home/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "$base_url"
username = "live"
password = "live-pass"
[account]
allow_live = false
TOML

tmux -L "$sock" -f /dev/null new-session -d -x 200 -y 60 \
  "exec env HOME='$home' QUILLTERM_KEYRING_SERVICE='$service' '$program' -c '$home/config.toml' 2>'$home/stderr'"
pid=$(tmux -L "$sock" list-panes -F '#{pane_pid}')

screen_has() { tmux -L "$sock" capture-pane -p | grep -qF -- "$1"; }
wait_for() {  # text, seconds
  local until=$((SECONDS + $2))
  while ! screen_has "$1"; do
    if ((SECONDS >= until)); then
      echo "gave up waiting for \"$1\"; the screen:" >&2
      tmux -L "$sock" capture-pane -p >&2
      exit 1
    fi
    sleep 0.1
  done
}
rss_mb() { awk -v f="$1:" '$1 == f { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }
# One line per thread: id, voluntary and involuntary switches, CPU time in ns, name. The CPU
# time comes from schedstat, to the nanosecond: the clock ticks of stat count 10 ms each, as
# coarse as the whole idle cost of some threads.
threads() {
  local t
  for t in /proc/"$pid"/task/*; do
    local vol invol ns name
    vol=$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$t/status")
    invol=$(awk '$1 == "nonvoluntary_ctxt_switches:" { print $2 }' "$t/status")
    # utime and stime are the 14th and 15th fields, counted after the name in parentheses.
    ns=$(awk '{ print $1 }' "$t/schedstat")
    name=$(cat "$t/comm")
    echo "${t##*/} $vol $invol $ns $name"
  done
}

wait_for "c:connect" 20
tmux -L "$sock" send-keys c
wait_for "Orders ($orders)" 120
sleep 2
rss_connected=$(rss_mb VmRSS)

before=$(threads)
if [[ -n "${PERF_OUT:-}" ]]; then perf record -q -g -t "$pid" -o "$PERF_OUT" -- sleep "$idle_s" 2>/dev/null; else sleep "$idle_s"; fi
after=$(threads)
echo "idle for ${idle_s} s with ${orders} orders on the screen, per thread:"
printf '  %-16s %8s %10s %10s %8s\n' thread tid wake-ups preempted cpu_ms
total_ns=0
while read -r tid vol invol ns name; do
  read -r _ vol0 invol0 ns0 _ < <(grep "^$tid " <<<"$before") || continue
  dt=$((ns - ns0))
  total_ns=$((total_ns + dt))
  printf '  %-16s %8s %10s %10s %8s\n' "$name" "$tid" $((vol - vol0)) $((invol - invol0)) \
    "$(awk -v d="$dt" 'BEGIN { printf "%.1f", d / 1e6 }')"
done <<<"$after"
awk -v t="$total_ns" -v s="$idle_s" \
  'BEGIN { printf "  the program: %.3f %% of one CPU\n", 100 * t / 1e9 / s }'

each=()
for ((k = 1; k <= pushes; ++k)); do
  echo push >&"${PLAT[1]}"
  read -r -u "${PLAT[0]}" reply
  wait_for "Orders (${reply#pushed })" 120
  sleep 1
  each+=("$(rss_mb VmRSS)")
done
right_after=$(rss_mb VmRSS)
# Settled: past the stream's next quiet read (5 s), when it hands back what decoding left free.
sleep 7
echo "resident memory (MB): at connect $rss_connected; after $pushes whole pushes" \
  "$right_after (a second after each: ${each[*]}), settled $(rss_mb VmRSS); at most $(rss_mb VmHWM)"

tmux -L "$sock" send-keys q
for _ in $(seq 100); do
  [[ -d /proc/$pid ]] || break
  sleep 0.1
done
