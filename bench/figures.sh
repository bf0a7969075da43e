#!/usr/bin/env bash
# Figures of the real game in its real window under Xvfb, beside two
# references measured in the same run, on the same X server:
#   bare   bench/bare.cpp: the same window and a 1 ms nanosleep frame loop
#          with nothing else (the graphics library alone)
#   floor  bench/floor.c: a plain Xlib client that shows a key press with one
#          shared-memory upload (the least this X server allows)
# Three rounds, the programs one after the other in each round, so a change
# in the machine's load falls on all of them alike; the table shows the
# median of the rounds and the ratios the targets are set in.
#   - processor use over 10 s (idle round, bare loop, floor waiting; the
#     title screen beside them), with the X server's beside each
#   - key-to-window latency over 200 presses of SPACE, until the whole
#     changed picture has reached the X server
#   - resident memory after start-up and after MINUTES of scripted play
#
#   bench/figures.sh [MINUTES]     default 10; 0 leaves the memory run out
#
# Starts Xvfb servers of its own and stops exactly those. Set BUILD_DIR to
# build elsewhere than build-bench, FIRST_DISPLAY to search for free displays
# from another number than 150, ROUNDS for another number of rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
minutes=${1:-10}
rounds=${ROUNDS:-3}
build=${BUILD_DIR:-build-bench}
sample_seconds=10
presses=200
rest_ms=37   # not a multiple of 10 ms, so presses drift against the library's tick

scripts/install-deps.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRORUVIR_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target roruvir bare floor latency >/dev/null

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

# Nanoseconds of processor time that process $1 has used in all its threads,
# as the scheduler counts it (the tick counts of /proc/PID/stat are too
# coarse for a few percent of a core).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Percent of one core that process $1 and, beside it, the X server $2 used
# over $sample_seconds: prints the two numbers.
cpu_percent() {
  local a b xa xb t0 t1
  t0=$(date +%s%N); a=$(cpu_ns "$1"); xa=$(cpu_ns "$2")
  sleep "$sample_seconds"
  t1=$(date +%s%N); b=$(cpu_ns "$1"); xb=$(cpu_ns "$2")
  awk -v d=$((b - a)) -v x=$((xb - xa)) -v t=$((t1 - t0)) \
    'BEGIN { printf "%.2f %.2f\n", 100 * d / t, 100 * x / t }'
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

# Prints "p50 p90 p99 max first-p50" in ms and the number of presses missed.
latency() {
  DISPLAY=":$1" "$build/bench/latency" "$2" "$presses" "$rest_ms" space |
    awk '{ print $6, $8, $10, $12, $17, $4 }' || true
}

# Appends figure $2 of program $1 for this round.
note() { echo "$3" >> "$work/$1.$2"; }
median() { sort -g "$work/$1.$2" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

measure_game() {
  launch "$d1" "$root/$build/roruvir"
  local game=$app_pid c l
  sleep 2
  note game rss "$(rss_kb "$game")"
  read -r c x < <(cpu_percent "$game" "$x1"); note game title_cpu "$c"; note game title_x "$x"
  DISPLAY=":$d1" xdotool key Return
  sleep 1
  read -r c x < <(cpu_percent "$game" "$x1"); note game cpu "$c"; note game x "$x"
  l=$(latency "$d1" "$app_window")
  echo "  game:  idle round $c % (X $x %), latency p50 p90 p99 max first: ${l:-missed} ms"
  [[ -n "$l" ]] && read -r a b p m f miss <<< "$l" && note game p50 "$a" && note game p90 "$b" && note game p99 "$p" && note game first "$f"
  stop "$game"
}

# The bare reference and the floor: processor use while nothing happens,
# then latency.
measure_reference() {
  local name=$1; shift
  launch "$d1" "$@"
  local pid=$app_pid c x l
  sleep 2
  note "$name" rss "$(rss_kb "$pid")"
  read -r c x < <(cpu_percent "$pid" "$x1"); note "$name" cpu "$c"; note "$name" x "$x"
  l=$(latency "$d1" "$app_window")
  printf "  %-6s processor %s %% (X %s %%), latency p50 p90 p99 max first: %s ms\n" "$name:" "$c" "$x" "${l:-missed}"
  [[ -n "$l" ]] && read -r a b p m f miss <<< "$l" && note "$name" p50 "$a" && note "$name" p90 "$b" && note "$name" p99 "$p" && note "$name" first "$f"
  stop "$pid"
}

read -r d1 x1 < <(start_xvfb_at "${FIRST_DISPLAY:-150}")
pids+=("$x1")   # started in a subshell, so recorded here
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load at start: $(uptime | sed 's/.*load average/load average/')"
echo "$rounds rounds; ${sample_seconds} s samples, $presses presses with ${rest_ms} ms rests, ${minutes} min of play"

for r in $(seq "$rounds"); do
  echo "round $r"
  measure_game
  measure_reference bare "$root/$build/bench/bare"
  measure_reference floor "$root/$build/bench/floor"
done
echo "load at end: $(uptime | sed 's/.*load average/load average/')"

echo
echo "== medians of $rounds rounds (processor in % of one core, latency in ms) =="
printf "%-36s %10s %10s %10s\n" "" game bare floor
row() {
  printf "%-36s %10s %10s %10s\n" "$1" "$(median game "$2" 2>/dev/null)" \
    "$(median bare "$2" 2>/dev/null)" "$(median floor "$2" 2>/dev/null)"
}
row "processor (game: idle round)" cpu
row "X server beside it" x
row "latency p50" p50
row "latency p90" p90
row "latency p99" p99
row "latency p50, first damage" first
row "resident memory after start-up, kB" rss
printf "%-36s %10s\n" "processor, title screen" "$(median game title_cpu)"
printf "%-36s %10s\n" "X server beside it" "$(median game title_x)"

echo
echo "== targets =="
target() {   # text, value, limit
  awk -v t="$1" -v v="$2" -v l="$3" 'BEGIN { printf "%-48s %7.2f  limit %6.2f  %s\n", t, v, l, (v <= l ? "met" : "MISSED") }'
}
gc=$(median game cpu); bc_=$(median bare cpu); gx=$(median game x); bx=$(median bare x)
target "idle round / bare, processor" "$(echo "$gc / $bc_" | bc -l)" 1.15
target "X server under the game, % of a core" "$gx" "$(echo "1.5 * $bx + 1" | bc -l)"
target "latency p50, game / floor" "$(echo "$(median game p50) / $(median floor p50)" | bc -l)" 2
target "latency p99, game / floor" "$(echo "$(median game p99) / $(median floor p99)" | bc -l)" 2.5

(( minutes > 0 )) || exit 0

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
