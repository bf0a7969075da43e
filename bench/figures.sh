#!/usr/bin/env bash
# Figures of the real game in its real window under Xvfb, each beside the
# bare reference (bench/bare.cpp: the same window and 1 ms frame loop with
# nothing else) measured in the same run:
#   - processor use over 10 s on the title screen and over 10 s of an idle round
#   - key-to-window latency, p50 and p99 over 200 presses of SPACE
#   - resident memory after start-up and after MINUTES of scripted play
#
#   bench/figures.sh [MINUTES]     default 10; a shorter run for trying it out
#
# Starts Xvfb servers of its own and stops exactly those. Set BUILD_DIR to
# build elsewhere than build-bench, FIRST_DISPLAY to search for free displays
# from another number than 150.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
minutes=${1:-10}
build=${BUILD_DIR:-build-bench}
sample_seconds=10
presses=200
rest_ms=37   # not a multiple of 10 ms, so presses drift against the library's tick

scripts/install-deps.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRORUVIR_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target roruvir bare latency >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts an Xvfb on the first free display from $1 and prints its number
# and its process id.
source scripts/xvfb.sh
start_xvfb_at() {
  start_xvfb "$1" $(($1 + 40)) || { echo "error: could not start Xvfb" >&2; return 1; }
  echo "${DISPLAY#:} $xvfb_pid"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Percent of one core that process $1 (and, beside it, the X server $2) used
# over $sample_seconds.
cpu_percent() {
  local a b xa xb hz
  hz=$(getconf CLK_TCK)
  a=$(cpu_ticks "$1"); xa=$(cpu_ticks "$2")
  sleep "$sample_seconds"
  b=$(cpu_ticks "$1"); xb=$(cpu_ticks "$2")
  awk -v d=$((b - a)) -v x=$((xb - xa)) -v hz="$hz" -v s="$sample_seconds" \
    'BEGIN { printf "%.1f %% (X server %.1f %%)", 100 * d / hz / s, 100 * x / hz / s }'
}

# Starts program $2... on display $1 in its own folder, waits for its window;
# sets app_pid and app_window.
launch() {
  local display=$1; shift
  local dir; dir=$(mktemp -d -p "$work")
  (cd "$dir" && DISPLAY=":$display" exec "$@") >/dev/null 2>&1 &
  app_pid=$!; pids+=("$app_pid")
  app_window=$(DISPLAY=":$display" timeout 20 xdotool search --sync --name "^$(basename "$1")\$" | head -1)
  DISPLAY=":$display" xdotool windowfocus --sync "$app_window"
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

latency() { DISPLAY=":$1" "$build/bench/latency" "$2" "$presses" "$rest_ms" space || true; }

read -r d1 x1 < <(start_xvfb_at "${FIRST_DISPLAY:-150}")
pids+=("$x1")   # started in a subshell, so recorded here
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "figures over ${sample_seconds} s samples, $presses presses with ${rest_ms} ms rests, ${minutes} min of play"
echo

echo "== the game =="
launch "$d1" "$root/$build/roruvir"
game=$app_pid; game_window=$app_window
sleep 2
echo "resident memory after start-up: $(rss_kb "$game") kB"
echo "processor, title screen:        $(cpu_percent "$game" "$x1")"
DISPLAY=":$d1" xdotool key Return
sleep 1
echo "processor, idle round:          $(cpu_percent "$game" "$x1")"
echo "latency (SPACE rotates):        $(latency "$d1" "$game_window")"
stop "$game"

for variant in "" --plain-pause; do
  echo
  if [[ -z "$variant" ]]; then echo "== bare reference (the game's own pause) =="
  else echo "== bare reference, plain 1 ms nanosleep: the library alone =="; fi
  launch "$d1" "$root/$build/bench/bare" $variant
  bare=$app_pid
  sleep 2
  echo "resident memory after start-up: $(rss_kb "$bare") kB"
  echo "processor, frame loop:          $(cpu_percent "$bare" "$x1")"
  echo "latency (SPACE repaints):       $(latency "$d1" "$app_window")"
  stop "$bare"
done

# Random keys as a player might press them, never a quit key; ENTER and
# SPACE also start the next round whenever one ends. P writes dumps now and
# then, so their path is in the memory figure too.
play() {
  local display=$1 until=$2
  local keys=(Left Right Left Right Down space Return Down p)
  while (( $(date +%s) < until )); do
    local k=${keys[RANDOM % ${#keys[@]}]}
    DISPLAY=":$display" xdotool keydown "$k" sleep "0.0$((RANDOM % 9 + 1))" keyup "$k" 2>/dev/null || true
    sleep "0.0$((RANDOM % 7 + 2))"
  done
}

# Prints "kB at start-up, after 1 min, at the end, largest seen".
watch_memory() {
  local pid=$1 until=$2 first last max one=
  first=$(rss_kb "$pid"); max=$first; last=$first
  local minute=$(( $(date +%s) + 60 ))
  while (( $(date +%s) < until )); do
    sleep 5
    last=$(rss_kb "$pid"); (( last > max )) && max=$last
    [[ -z "$one" ]] && (( $(date +%s) >= minute )) && one=$last
  done
  echo "$first ${one:-$last} $last $max"
}

echo
echo "== resident memory over ${minutes} min of scripted play (game and bare side by side) =="
read -r d2 x2 < <(start_xvfb_at $((d1 + 1)))
pids+=("$x2")
launch "$d1" "$root/$build/roruvir"; game=$app_pid
DISPLAY=":$d1" xdotool key Return
launch "$d2" "$root/$build/bench/bare"; bare=$app_pid
sleep 2
until=$(( $(date +%s) + minutes * 60 ))
play "$d1" "$until" & player1=$!
play "$d2" "$until" & player2=$!
watch_memory "$game" "$until" > "$work/game.mem" & w1=$!
watch_memory "$bare" "$until" > "$work/bare.mem" & w2=$!
wait "$player1" "$player2" "$w1" "$w2"
read -r g0 g1 g2 gmax < "$work/game.mem"
read -r b0 b1 b2 bmax < "$work/bare.mem"
kill -0 "$game" 2>/dev/null || echo "error: the game ended during play" >&2
echo "game: ${g0} kB at start, ${g1} kB after 1 min, ${g2} kB at the end (largest ${gmax} kB)"
echo "bare: ${b0} kB at start, ${b1} kB after 1 min, ${b2} kB at the end (largest ${bmax} kB)"
stop "$game"; stop "$bare"
