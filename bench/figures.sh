#!/usr/bin/env bash
# Figures of the real game in its real window, beside references measured
# in the same run, each program on an X server of its own:
#   bare   bench/bare.cpp: the same window and a 1 ms nanosleep frame loop
#          with nothing else (the graphics library alone)
#   fill   bench/fill.c: a plain Xlib client whose whole answer to a key
#          press is one fill of its window (the limit any client meets)
#   floor  bench/floor.c: a plain Xlib client that converts and uploads its
#          whole frame on a key press (shared memory where the server has
#          it, else over the socket)
# on three kinds of X server: Xvfb; Xvfb without MIT-SHM, as a remote
# display is (every byte crosses the socket); and the X.Org server with its
# dummy video driver, the server of a desktop session, started with a
# configuration of its own and no input devices but XTEST's.
# Three rounds; in each, every program is started afresh and the programs
# of one kind of server are measured together, so a change in the
# machine's load falls on all of them alike. The table shows the median of
# the rounds; the targets are ratios of the game to a reference, taken
# within each round and reported as the median of the rounds' ratios.
#   - processor use of the game on its title screen, then of the game in an
#     idle round, bare in its loop and the floor waiting, over the same 10 s,
#     each with its own X server's beside it (on Xvfb)
#   - key-to-window latency over 400 presses of SPACE, the game, the fill
#     and the floor together (each on its own X server), on each kind of
#     server, then the bare reference on Xvfb; each timed until the whole
#     changed picture has reached the X server (the game sends only what
#     changed; a press of the game's that changes nothing, a square piece
#     turned, is no sample: the next 20 presses move the piece left and
#     right, then SPACE again)
#   - before the rounds, the game's present into its window of a one-piece
#     move and turn beside a whole-window one, as time and as bytes sent,
#     with MIT-SHM and without
#   - resident memory after start-up and after MINUTES of scripted play
#
#   bench/figures.sh [MINUTES]     default 10; 0 leaves the memory run out
#
# Starts X servers of its own and stops exactly those. Set BUILD_DIR to
# build elsewhere than build-bench, FIRST_DISPLAY to search for free displays
# from another number than 150 (XVFB_RANGE="FIRST LAST" overrides it, for
# the X.Org servers too), ROUNDS for another number of rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
minutes=${1:-10}
rounds=${ROUNDS:-3}
build=${BUILD_DIR:-build-bench}
sample_seconds=10
presses=400   # so that p99 is not one of a few slowest presses
rest_ms=37   # not a multiple of 10 ms, so presses drift against the library's tick

scripts/install-deps.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRORUVIR_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target roruvir bare fill floor latency game_bench >/dev/null

work=$(mktemp -d)
pids=()
# The X servers were started in subshells: each is waited for until it has
# ended (an X.Org server takes a moment), and killed if it does not.
# The run's own status stands, whatever the ending of a server says.
cleanup() {
  local status=$?
  set +e
  if declare -F stop_processes >/dev/null; then stop_processes "${pids[@]}"; else
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  fi
  wait 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Starts an Xvfb on the first free display from $1 and prints its number
# and its process id.
source scripts/xvfb.sh
start_xvfb_at() {
  start_xvfb "$1" $(($1 + 40)) || { echo "error: could not start Xvfb" >&2; return 1; }
  echo "${DISPLAY#:} $xvfb_pid"
}

# Starts an X.Org server with the dummy video driver on the first free
# display from $1, with a configuration and a log in a folder of its own
# (no input devices but XTEST's, which the server always has, and no
# switching of consoles), and prints its number and its process id.
xorg_config() {
  cat <<'EOF'
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 16384
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 1024 768
    EndSubSection
EndSection
EOF
}
start_xorg_at() {
  local n first=$1 last=$(($1 + 40)) dir pid
  if [[ -n "${XVFB_RANGE:-}" ]]; then read -r first last <<<"$XVFB_RANGE"; fi
  for n in $(seq "$first" "$last"); do
    display_is_free "$n" || continue
    dir=$work/xorg-$n; mkdir -p "$dir"; xorg_config > "$dir/xorg.conf"
    Xorg ":$n" -config "$dir/xorg.conf" -noreset -nolisten tcp -logfile "$dir/log" >"$dir/out" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
      serves "$pid" "$n" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if serves "$pid" "$n" && [[ "$(lock_owner "/tmp/.X$n-lock")" == "$pid" ]] && abstract_is_ours "$n" "$pid"; then
      echo "$n $pid"
      return 0
    fi
    stop_processes "$pid"
  done
  echo "error: could not start the X.Org server (log: $dir/log)" >&2
  return 1
}

# Nanoseconds of processor time that process $1 has used in all its threads,
# as the scheduler counts it (the tick counts of /proc/PID/stat are too
# coarse for a few percent of a core).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Times process $1 has been switched out, in all its threads: how often it
# woke, which on an idle program is most of what its processor use is.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }

# Percent of one core that process $1 and, beside it, the X server $2 used
# over $sample_seconds, and the times a second process $1 was switched out:
# prints the three numbers.
cpu_percent() {
  local a b xa xb t0 t1 sa sb
  t0=$(date +%s%N); a=$(cpu_ns "$1"); xa=$(cpu_ns "$2"); sa=$(switches "$1")
  sleep "$sample_seconds"
  t1=$(date +%s%N); b=$(cpu_ns "$1"); xb=$(cpu_ns "$2"); sb=$(switches "$1")
  awk -v d=$((b - a)) -v x=$((xb - xa)) -v t=$((t1 - t0)) -v w=$((sb - sa)) \
    'BEGIN { printf "%.2f %.2f %.0f\n", 100 * d / t, 100 * x / t, w / (t / 1e9) }'
}

# Starts program $2... on display $1 in its own folder and waits until its
# window is shown (focus cannot go to it before); sets app_pid and app_window.
# A program that shows none in 20 s ends the run with what it said.
launch() {
  local display=$1; shift
  local dir; dir=$(mktemp -d -p "$work")
  (cd "$dir" && DISPLAY=":$display" exec "$@") >/dev/null 2>"$dir/stderr" &
  app_pid=$!; pids+=("$app_pid")
  if ! app_window=$(DISPLAY=":$display" timeout 20 xdotool search --sync --onlyvisible --name "^$(basename "$1")\$" | head -1); then
    echo "error: $(basename "$1") showed no window; it said: $(cat "$dir/stderr")" >&2
    return 1
  fi
  DISPLAY=":$display" xdotool windowfocus --sync "$app_window"
}

# Starts a round on display $1 from the title screen of game $2, ENTER held
# as a player holds it (a press and its release sent together can both be
# taken before the title screen looks), and makes sure the round began: the
# title screen polls without pause and takes a whole core, a round pauses
# every frame.
start_round() {
  local a b t0 t1
  for _ in 1 2 3 4 5; do
    DISPLAY=":$1" xdotool keydown Return sleep 0.05 keyup Return
    sleep 0.5
    t0=$(date +%s%N); a=$(cpu_ns "$2"); sleep 0.5; t1=$(date +%s%N); b=$(cpu_ns "$2")
    (( 2 * (b - a) < t1 - t0 )) && return 0
  done
  echo "error: the game stayed on its title screen" >&2
  return 1
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Prints "p50 p90 p99 max first-p50" in ms, the number of presses missed
# and the number that changed nothing, for window $2 on display $1; move
# keys $3 and $4 where a press may change nothing.
latency() {
  DISPLAY=":$1" "$build/bench/latency" "$2" "$presses" "$rest_ms" space ${3:-} ${4:-} |
    awk '{ print $6, $8, $10, $12, $17, $4, $20 }' || true
}

# Appends figure $2 of program $1 for this round.
note() { echo "$3" >> "$work/$1.$2"; }
median() { sort -g "$work/$1.$2" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Notes for this round the latency figures $2 of program $1, their names
# prefixed with $3.
report_latency() {
  local a b p m f miss same
  read -r a b p m f miss same <<< "$2"
  note "$1" "${3:-}p50" "$a"; note "$1" "${3:-}p90" "$b"; note "$1" "${3:-}p99" "$p"; note "$1" "${3:-}first" "$f"
  printf "  %-6s %-6s latency p50 %s, p90 %s, p99 %s, max %s ms; first damage p50 %s ms; %s missed, %s unchanged\n" \
    "${3:-}" "$1:" "$a" "$b" "$p" "$m" "$f" "$miss" "$same"
}

# Latency of program $1 in window $3 on display $2, noted for this round.
measure_latency() { report_latency "$1" "$(latency "$2" "$3")"; }

# The latency of the game, the fill and the floor over the same seconds,
# each on its own X server of kind $1 (displays $2, $4 and $6, windows $3,
# $5 and $7), so that a burst of the machine's waiting falls on all alike,
# as for the processor figures; noted under the kind's name.
measure_latency_together() {
  local kind=$1 s1 s2 s3
  latency "$2" "$3" Left Right > "$work/latency.game" & s1=$!
  latency "$4" "$5" > "$work/latency.fill" & s2=$!
  latency "$6" "$7" > "$work/latency.floor" & s3=$!
  wait "$s1" "$s2" "$s3"
  for name in game fill floor; do report_latency "$name" "$(<"$work/latency.$name")" "$kind."; done
  note_ratio "$kind.p50" fill "$kind.p50"; note_ratio "$kind.p99" floor "$kind.p99"
}

# Processor use of the three programs, each on its own X server, over the
# same $sample_seconds, so that the load of the machine falls on all alike.
measure_processor() {
  local out=$work/cpu c x s1 s2 s3
  cpu_percent "$game" "$x1" > "$out.game" & s1=$!
  cpu_percent "$bare" "$x2" > "$out.bare" & s2=$!
  cpu_percent "$floor" "$x4" > "$out.floor" & s3=$!
  wait "$s1" "$s2" "$s3"
  for name in game bare floor; do
    read -r c x w < "$out.$name"
    note "$name" cpu "$c"; note "$name" x "$x"; note "$name" wakes "$w"
    printf "  %-6s processor %s %% (its X server %s %%), %s wake-ups a second\n" "$name:" "$c" "$x" "$w"
  done
  note_ratio cpu bare cpu; note_ratio x bare x
}

# Appends to ratio.$1 this round's figure $3 of the game over the same figure
# of reference $2. A reference of nothing counts the game as equal if it too
# used nothing, and as far over if it did not.
note_ratio() {
  awk -v g="$(tail -1 "$work/game.$3")" -v b="$(tail -1 "$work/$2.$3")" \
    'BEGIN { if (b > 0) printf "%.3f\n", g / b; else print (g > 0 ? 1e9 : 1) }' >> "$work/ratio.$1"
}

# The game, bare, the fill and the floor on Xvfbs; the game, the fill and
# the floor on Xvfbs without MIT-SHM, and on X.Org servers.
read -r d1 x1 < <(start_xvfb_at "${FIRST_DISPLAY:-150}")
read -r d2 x2 < <(start_xvfb_at $((d1 + 1)))
read -r d3 x3 < <(start_xvfb_at $((d2 + 1)))
read -r d4 x4 < <(start_xvfb_at $((d3 + 1)))
pids+=("$x1" "$x2" "$x3" "$x4")   # started in subshells, so recorded here
read -r n1 y1 < <(XVFB_ARGS="-extension MIT-SHM" start_xvfb_at $((d4 + 1)))
read -r n2 y2 < <(XVFB_ARGS="-extension MIT-SHM" start_xvfb_at $((n1 + 1)))
read -r n3 y3 < <(XVFB_ARGS="-extension MIT-SHM" start_xvfb_at $((n2 + 1)))
pids+=("$y1" "$y2" "$y3")
read -r o1 z1 < <(start_xorg_at $((n3 + 1)))
pids+=("$z1")
read -r o2 z2 < <(start_xorg_at $((o1 + 1)))
pids+=("$z2")
read -r o3 z3 < <(start_xorg_at $((o2 + 1)))
pids+=("$z3")
for server in "$d1" "$d2" "$d3" "$d4" "$n1" "$n2" "$n3" "$o1" "$o2" "$o3"; do
  [[ -n "$server" ]] || { echo "error: not every X server started (see above)" >&2; exit 1; }
done
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load at start: $(uptime | sed 's/.*load average/load average/')"
echo "$rounds rounds; ${sample_seconds} s samples, $presses presses with ${rest_ms} ms rests, ${minutes} min of play"
echo "servers: Xvfb :$d1 :$d2 :$d3 :$d4, Xvfb without MIT-SHM :$n1 :$n2 :$n3, X.Org (dummy) :$o1 :$o2 :$o3"

# The present alone, into the game's real window (the benchmark's), each up
# to the server's answer: the medians of five repetitions, with MIT-SHM and
# without.
echo
echo "== the present into the window: a one-piece move and turn beside the whole window =="
printf "%-36s %12s %12s %12s %8s\n" "present" "wall, us" "CPU, us" "bytes sent" "rows"
for server in "$d1 Xvfb" "$n1 Xvfb-noshm"; do
  read -r display name <<< "$server"
  (cd "$work" && DISPLAY=":$display" "$root/$build/bench/game_bench" \
    --benchmark_filter='PresentToWindow(OnePieceChange|OnePieceMove|WholeWindow)$' --benchmark_repetitions=5 \
    --benchmark_out="$work/present.csv" --benchmark_out_format=csv >/dev/null 2>&1) ||
    echo "error: the present benchmark failed on $name" >&2
  awk -F, -v server="$name" '$1 ~ /_median"$/ {
    name = $1; gsub(/"|BM_PresentToWindow|_median/, "", name)
    printf "%-36s %12.1f %12.1f %12.0f %8.0f\n", name " (" server ")", $3 / 1e3, $4 / 1e3, $11, $12 }' \
    "$work/present.csv" 2>/dev/null || true
done
echo

# Starts the game on display $1 and takes it into a round; sets game and
# game_window.
launch_game_in_round() {
  launch "$1" "$root/$build/roruvir"; game=$app_pid; game_window=$app_window
  sleep 1
  start_round "$1" "$game"
}

# The game, the fill and the floor on displays $2, $3 and $4, of kind $1:
# started, their latency measured together, stopped.
latency_round() {
  local fill fill_window
  launch_game_in_round "$2"
  launch "$3" "$root/$build/bench/fill"; fill=$app_pid; fill_window=$app_window
  launch "$4" "$root/$build/bench/floor"; floor=$app_pid; floor_window=$app_window
  sleep 1
  measure_latency_together "$1" "$2" "$game_window" "$3" "$fill_window" "$4" "$floor_window"
  stop "$game"; stop "$fill"; stop "$floor"
}

for r in $(seq "$rounds"); do
  echo "round $r"
  launch "$d1" "$root/$build/roruvir"; game=$app_pid; game_window=$app_window
  sleep 2
  note game rss "$(rss_kb "$game")"
  read -r c x _ < <(cpu_percent "$game" "$x1"); note game title_cpu "$c"; note game title_x "$x"
  echo "  game:  title screen $c % (X $x %)"
  start_round "$d1" "$game"
  launch "$d2" "$root/$build/bench/bare"; bare=$app_pid; bare_window=$app_window
  launch "$d4" "$root/$build/bench/floor"; floor=$app_pid; floor_window=$app_window
  sleep 2
  note bare rss "$(rss_kb "$bare")"; note floor rss "$(rss_kb "$floor")"
  measure_processor
  stop "$floor"
  launch "$d3" "$root/$build/bench/fill"; fill=$app_pid; fill_window=$app_window
  launch "$d4" "$root/$build/bench/floor"; floor=$app_pid; floor_window=$app_window
  sleep 1
  measure_latency_together xvfb "$d1" "$game_window" "$d3" "$fill_window" "$d4" "$floor_window"
  measure_latency bare "$d2" "$bare_window"
  stop "$game"; stop "$bare"; stop "$fill"; stop "$floor"
  latency_round noshm "$n1" "$n2" "$n3"
  latency_round xorg "$o1" "$o2" "$o3"
done
echo "load at end: $(uptime | sed 's/.*load average/load average/')"

echo
echo "== medians of $rounds rounds (processor in % of one core, latency in ms) =="
printf "%-44s %10s %10s %10s %10s\n" "" game bare fill floor
row() {
  printf "%-44s %10s %10s %10s %10s\n" "$1" "$(median game "$2" 2>/dev/null)" "$(median bare "$2" 2>/dev/null)" \
    "$(median fill "$2" 2>/dev/null)" "$(median floor "$2" 2>/dev/null)"
}
row "processor (game: idle round)" cpu
row "X server beside it" x
row "wake-ups a second" wakes
for kind in "xvfb Xvfb" "noshm Xvfb without MIT-SHM" "xorg X.Org, dummy driver"; do
  read -r k name <<< "$kind"
  row "latency p50, $name" "$k.p50"
  row "latency p90, $name" "$k.p90"
  row "latency p99, $name" "$k.p99"
  row "latency p50 first damage, $name" "$k.first"
done
row "latency p50, bare, Xvfb" p50
row "resident memory after start-up, kB" rss
printf "%-44s %10s\n" "processor, title screen" "$(median game title_cpu)"
printf "%-44s %10s\n" "X server beside it" "$(median game title_x)"

echo
echo "== targets (median of the $rounds rounds' ratios, each round's own beside it) =="
target() {   # text, ratio file, limit
  awk -v t="$1" -v v="$(median ratio "$2")" -v l="$3" -v all="$(paste -sd' ' "$work/ratio.$2")" \
    'BEGIN { printf "%-48s %6.2f  limit %4.2f  %-6s (rounds: %s)\n", t, v, l, (v <= l ? "met" : "MISSED"), all }'
}
target "processor, idle round: game / bare" cpu 1.0
target "X server: game's / bare's" x 1.0
for kind in "xvfb Xvfb" "noshm Xvfb without MIT-SHM" "xorg X.Org, dummy driver"; do
  read -r k name <<< "$kind"
  target "key to window p50, $name: game / fill" "$k.p50" 1.10
  target "key to window p99, $name: game / floor" "$k.p99" 1.0
done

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
launch "$d1" "$root/$build/roruvir"; game=$app_pid
start_round "$d1" "$game"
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
