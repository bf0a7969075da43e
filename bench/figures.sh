#!/usr/bin/env bash
# Figures of the real game in its real window, beside references measured
# in the same run:
#   bare    bench/bare.cpp: the same window and a 1 ms nanosleep frame loop
#           with nothing else (the graphics library alone)
#   fill4   bench/fill.c 4: a plain Xlib client whose whole answer to a key
#           press is one 4 x 4 fill (the least any client can show)
#   fill    bench/fill.c: the same with a fill of its whole window (what a
#           client that repaints everything makes the server paint)
#   floor   bench/floor.c: a plain Xlib client that converts and uploads its
#           whole frame on a key press (shared memory where the server has
#           it, else over the socket)
#
#   - before the rounds, the game's present into its window of a one-piece
#     move and turn beside a whole-window one, as time and as bytes sent,
#     with MIT-SHM and without
#   - start-up (launch to window shown) and resident memory after it, and
#     processor use on the title screen and in an idle round beside bare in
#     its loop, over the same 10 s, each on an Xvfb of its own with its own
#     X server's use beside it
#   - key-to-window latency on three kinds of X server: Xvfb; Xvfb without
#     MIT-SHM, as a remote display is (every byte crosses the socket); and
#     the X.Org server with its dummy video driver, the server of a desktop
#     session, started with a configuration of its own and no input devices
#     but XTEST's. All five programs on one server at a time, windows side
#     by side, their presses interleaved one window and one press at a time,
#     each pass over the windows in a new random order (bench/latency.c),
#     so all meet the same server and the same seconds;
#     the turn and the moves each, every press timed until the whole
#     changed picture has reached the X server
#   - the trace of a press through the game, from a build made for it
#     (RORUVIR_TRACE), in place of the game among the same references on
#     Xvfb: each stage's time since the press was sent and since the game
#     read it off the connection
#   - resident memory after MINUTES of scripted play
#
#   bench/figures.sh [MINUTES]     default 2; 0 leaves the memory run out
#
# Starts X servers of its own and stops exactly those. Set BUILD_DIR to
# build elsewhere than build-bench (the trace build goes to BUILD_DIR-trace),
# FIRST_DISPLAY to search for free displays from another number than 150
# (XVFB_RANGE="FIRST LAST" overrides it, for the X.Org server too), ROUNDS
# for more rounds than one (the table then shows their medians), PRESSES for
# another number of presses a window than 400, TRACE_PRESSES for the trace
# run than 300.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
minutes=${1:-2}
rounds=${ROUNDS:-1}
presses=${PRESSES:-400}   # a window's: half turns, half moves, so p99 is not one of a few slowest
build=${BUILD_DIR:-build-bench}
trace_build=$build-trace
sample_seconds=10
rest_ms=17     # before each press; not a multiple of 10 ms, so presses drift against the library's tick
screen_size=1920x1080   # room for the five windows side by side
trace_presses=${TRACE_PRESSES:-300}   # a window's

scripts/install-deps.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRORUVIR_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target roruvir bare fill floor latency game_bench >/dev/null
cmake -S . -B "$trace_build" -DCMAKE_BUILD_TYPE=Release -DRORUVIR_TRACE=ON >/dev/null
cmake --build "$trace_build" -j"$(nproc)" --target roruvir >/dev/null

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
# and its process id. The later -screen replaces start_xvfb's own.
source scripts/xvfb.sh
start_xvfb_at() {
  XVFB_ARGS="${XVFB_ARGS:-} -screen 0 ${screen_size}x24" start_xvfb "$1" $(($1 + 40)) ||
    { echo "error: could not start Xvfb" >&2; return 1; }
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
        Virtual 1920 1080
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


# Starts program $3... on display $1 in its own folder and waits until its
# window, named $2, is shown (focus cannot go to it before); sets app_pid,
# app_window and app_startup_ms (launch to window shown, to within the
# 10 ms of the look). A program that shows none in 20 s ends the run with
# what it said. Its environment gets the words of $app_env.
launch() {
  local display=$1 name=$2; shift 2
  local dir t0 until; dir=$(mktemp -d -p "$work")
  t0=$(date +%s%N); until=$(( t0 / 1000000000 + 20 ))
  # shellcheck disable=SC2086 # app_env is words
  (cd "$dir" && DISPLAY=":$display" exec env ${app_env:-} "$@") >/dev/null 2>"$dir/stderr" &
  app_pid=$!; pids+=("$app_pid"); app_dir=$dir
  app_window=
  while [[ -z "$app_window" ]] && (( $(date +%s) < until )); do
    app_window=$(DISPLAY=":$display" xdotool search --onlyvisible --name "^$name\$" 2>/dev/null | head -1) || true
    [[ -n "$app_window" ]] || sleep 0.01
  done
  if [[ -z "$app_window" ]]; then
    echo "error: $name showed no window; it said: $(cat "$dir/stderr")" >&2
    return 1
  fi
  app_startup_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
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

# Appends figure $2 of program $1 for this round; the median of the rounds'.
note() { echo "$3" >> "$work/$1.$2"; }
median() { sort -g "$work/$1.$2" 2>/dev/null | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# Appends to ratio.$1 this round's figure $3 of the game over the same figure
# of reference $2. A reference of nothing counts the game as equal if it too
# used nothing, and as far over if it did not.
note_ratio() {
  awk -v g="$(tail -1 "$work/game.$3")" -v b="$(tail -1 "$work/$2.$3")" \
    'BEGIN { if (b > 0) printf "%.3f\n", g / b; else print (g > 0 ? 1e9 : 1) }' >> "$work/ratio.$1"
}

# The five programs of the latency figures, started on display $1 and set
# side by side, three to a row; sets the *_pid and *_window of each. The
# game is $game_binary, its environment the words of $game_env.
programs=(game bare fill4 fill floor)
game_binary=$root/$build/roruvir
start_programs() {
  local display=$1 i=0 p
  app_env=${game_env:-} launch "$display" roruvir "$game_binary"; game_pid=$app_pid; game_window=$app_window
  sleep 1
  start_round "$display" "$game_pid"
  launch "$display" bare "$root/$build/bench/bare"; bare_pid=$app_pid; bare_window=$app_window
  launch "$display" "fill 4x4" "$root/$build/bench/fill" 4; fill4_pid=$app_pid; fill4_window=$app_window
  launch "$display" "fill 640x400" "$root/$build/bench/fill"; fill_pid=$app_pid; fill_window=$app_window
  launch "$display" floor "$root/$build/bench/floor"; floor_pid=$app_pid; floor_window=$app_window
  for p in "${programs[@]}"; do
    local w=${p}_window
    DISPLAY=":$display" xdotool windowmove --sync "${!w}" $(( i % 3 * 640 )) $(( i / 3 * 440 ))
    i=$((i + 1))
  done
  sleep 1
}
stop_programs() { local p v; for p in "${programs[@]}"; do v=${p}_pid; stop "${!v}"; done; }

# Nanoseconds that process $1's threads have waited, ready, for a core, and
# the times they were given one: "WAIT SLICES".
sched_wait() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ w += $2; n += $3 } END { printf "%.0f %.0f\n", w, n }'; }

# The five programs started on display $1, $2 presses each interleaved,
# stopped; the meter's lines to $3, its log of every press to $4 if given.
# Beside each program's line, how long its threads waited for a core each
# time they were given one over the presses (us): where the machine's load
# falls.
interleaved_latency() {
  start_programs "$1"
  local p v before=()
  for p in "${programs[@]}"; do v=${p}_pid; before+=("$(sched_wait "${!v}")"); done
  DISPLAY=":$1" "$build/bench/latency" ${4:+-l "$4"} "$2" "$rest_ms" \
    "game=$game_window:game" "bare=$bare_window:turn" "fill4=$fill4_window" "fill=$fill_window" \
    "floor=$floor_window" > "$3.meter" || true
  local i=0 line wait_a slices_a wait_b slices_b
  while read -r line; do
    v=${programs[i]}_pid
    read -r wait_a slices_a <<< "${before[i]}"; read -r wait_b slices_b <<< "$(sched_wait "${!v}")"
    echo "$line wait $(awk -v w=$((wait_b - wait_a)) -v n=$((slices_b - slices_a)) \
      'BEGIN { printf "%.1f", (n > 0 ? w / n / 1e3 : 0) }')"
    i=$((i + 1))
  done < "$3.meter" > "$3"
  stop_programs
}

# Key-to-window latency of the five programs on display $1, of kind $2:
# every figure noted for this round under the kind's name, and printed.
measure_latency() {
  local display=$1 kind=$2 out=$work/latency.$2
  interleaved_latency "$display" "$presses" "$out" "$out.log"
  local name n missed unchanged p50 p90 p99 max first tn t50 t99 mn m50 m99 wait
  while read -r name _ _ n _ missed _ unchanged _ p50 _ p90 _ p99 _ max _ first _ _ tn _ t50 _ t99 _ _ mn _ m50 _ m99 _ wait; do
    note "$name" "$kind.p50" "$p50"; note "$name" "$kind.p90" "$p90"; note "$name" "$kind.p99" "$p99"
    note "$name" "$kind.first" "$first"; note "$name" "$kind.turn50" "$t50"; note "$name" "$kind.turn99" "$t99"
    note "$name" "$kind.move50" "$m50"; note "$name" "$kind.move99" "$m99"; note "$name" "$kind.wait" "$wait"
    printf "  %-6s %-6s p50 %s, p90 %s, p99 %s, max %s ms; turn p50 %s p99 %s (%s); move p50 %s p99 %s (%s); %s missed, %s unchanged; %s us a wait for a core\n" \
      "$kind" "$name:" "$p50" "$p90" "$p99" "$max" "$t50" "$t99" "$tn" "$m50" "$m99" "$mn" "$missed" "$unchanged" "$wait"
  done < "$out"
  [[ -s "$out" ]] || { echo "error: no latency figures on $kind" >&2; return 1; }
  # Where in the run the game's missed presses fell, should any: the meter
  # starts the game's round afresh every few dozen presses, so that no
  # move meets locked cells.
  awk '$1 == "game" { n++ } $1 == "game" && $6 == "missed" { printf "%s%d (%s)", (m++ ? ", " : "  game missed its presses "), n, $2 }
       END { if (m) printf " of %d\n", n }' "$out.log"
  local f
  for f in p50 p99 turn50 turn99 move50 move99; do
    note_ratio "$kind.$f.fill4" fill4 "$kind.$f"; note_ratio "$kind.$f.fill" fill "$kind.$f"
  done
}

# Processor use of the game in an idle round and of bare in its loop, each on
# its own Xvfb, over the same $sample_seconds.
measure_processor() {
  local out=$work/cpu c x w s1 s2
  cpu_percent "$game_pid" "$x1" > "$out.game" & s1=$!
  cpu_percent "$bare_pid" "$x2" > "$out.bare" & s2=$!
  wait "$s1" "$s2"
  for name in game bare; do
    read -r c x w < "$out.$name"
    note "$name" cpu "$c"; note "$name" x "$x"; note "$name" wakes "$w"
    printf "  %-6s processor %s %% (its X server %s %%), %s wake-ups a second\\n" "$name:" "$c" "$x" "$w"
  done
  note_ratio cpu bare cpu; note_ratio x bare x
}

# Two Xvfbs for the processor figures, and one server of each kind for the
# latency figures.
read -r d1 x1 < <(start_xvfb_at "${FIRST_DISPLAY:-150}")
read -r d2 x2 < <(start_xvfb_at $((d1 + 1)))
read -r d3 x3 < <(start_xvfb_at $((d2 + 1)))
pids+=("$x1" "$x2" "$x3")   # started in subshells, so recorded here
read -r n1 y1 < <(XVFB_ARGS="-extension MIT-SHM" start_xvfb_at $((d3 + 1)))
pids+=("$y1")
read -r o1 z1 < <(start_xorg_at $((n1 + 1)))
pids+=("$z1")
for server in "$d1" "$d2" "$d3" "$n1" "$o1"; do
  [[ -n "$server" ]] || { echo "error: not every X server started (see above)" >&2; exit 1; }
done
load_start=$(uptime | sed 's/.*load average/load average/')
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "load at start: $load_start"
echo "$rounds round(s); ${sample_seconds} s samples, $presses presses a window with ${rest_ms} ms rests, ${minutes} min of play"
echo "servers: Xvfb :$d1 :$d2 (processor) :$d3, Xvfb without MIT-SHM :$n1, X.Org (dummy) :$o1"

# The present alone, into the game's real window (the benchmark's), each up
# to the server's answer: the medians of five repetitions, with MIT-SHM and
# without.
echo
echo "== the present into the window: a one-piece move and turn beside the whole window =="
printf "%-36s %12s %12s %12s %8s\\n" "present" "wall, us" "CPU, us" "bytes sent" "rows"
for server in "$d3 Xvfb" "$n1 Xvfb-noshm"; do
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

for r in $(seq "$rounds"); do
  echo "round $r"
  launch "$d1" roruvir "$root/$build/roruvir"; game_pid=$app_pid; note game startup "$app_startup_ms"
  launch "$d2" bare "$root/$build/bench/bare"; bare_pid=$app_pid; note bare startup "$app_startup_ms"
  sleep 2
  note game rss "$(rss_kb "$game_pid")"; note bare rss "$(rss_kb "$bare_pid")"
  read -r c x _ < <(cpu_percent "$game_pid" "$x1"); note game title_cpu "$c"; note game title_x "$x"
  echo "  game:  title screen $c % (X $x %)"
  start_round "$d1" "$game_pid"
  sleep 1
  measure_processor
  stop "$game_pid"; stop "$bare_pid"
  measure_latency "$d3" xvfb
  measure_latency "$n1" noshm
  measure_latency "$o1" xorg
done
echo "load at end: $(uptime | sed 's/.*load average/load average/')"

echo
echo "== medians of $rounds round(s) (processor in % of one core, latency in ms) =="
printf "%-40s %9s %9s %9s %9s %9s\\n" "" game bare fill4 fill floor
row() {
  printf "%-40s %9s %9s %9s %9s %9s\\n" "$1" "$(median game "$2")" "$(median bare "$2")" \
    "$(median fill4 "$2")" "$(median fill "$2")" "$(median floor "$2")"
}
row "processor (game: idle round)" cpu
row "X server beside it" x
row "wake-ups a second" wakes
row "start-up to window shown, ms" startup
row "resident memory after start-up, kB" rss
for kind in "xvfb Xvfb" "noshm Xvfb without MIT-SHM" "xorg X.Org, dummy"; do
  read -r k name <<< "$kind"
  row "p50, $name" "$k.p50"
  row "p90, $name" "$k.p90"
  row "p99, $name" "$k.p99"
  row "p50 first damage, $name" "$k.first"
  row "turn p50, $name" "$k.turn50"
  row "turn p99, $name" "$k.turn99"
  row "move p50, $name" "$k.move50"
  row "move p99, $name" "$k.move99"
  row "wait for a core per slice (us), $name" "$k.wait"
done
printf "%-40s %9s\\n" "processor, title screen" "$(median game title_cpu)"
printf "%-40s %9s\\n" "X server beside it" "$(median game title_x)"

echo
echo "== the game over each reference (median of the rounds' ratios) =="
printf "%-28s %8s %8s %8s %8s %8s %8s\\n" "" "p50/4x4" "p50/fill" "p99/4x4" "p99/fill" "turn50/4" "move50/4"
for kind in "xvfb Xvfb" "noshm Xvfb without MIT-SHM" "xorg X.Org, dummy"; do
  read -r k name <<< "$kind"
  printf "%-28s %8s %8s %8s %8s %8s %8s\\n" "$name" "$(median ratio "$k.p50.fill4")" "$(median ratio "$k.p50.fill")" \
    "$(median ratio "$k.p99.fill4")" "$(median ratio "$k.p99.fill")" "$(median ratio "$k.turn50.fill4")" \
    "$(median ratio "$k.move50.fill4")"
done

echo
echo "== targets =="
target() {   # text, ratio file, limit
  awk -v t="$1" -v v="$(median ratio "$2")" -v l="$3" -v all="$(paste -sd' ' "$work/ratio.$2")" \
    'BEGIN { printf "%-52s %6.2f  limit %4.2f  %-6s (rounds: %s)\n", t, v, l, (v <= l ? "met" : "MISSED"), all }'
}
target "processor, idle round: game / bare" cpu 1.0
target "X server: game's / bare's" x 1.0
for kind in "xvfb Xvfb" "noshm Xvfb without MIT-SHM" "xorg X.Org, dummy"; do
  read -r k name <<< "$kind"
  target "key to window p50, $name: game / 4x4 fill" "$k.p50.fill4" 1.6
  target "key to window p99, $name: game / whole fill" "$k.p99.fill" 1.0
done

# The trace: the game of the trace build in place of the game, with the
# references on the Xvfb as for the figures above, its presses logged by
# the meter; each press it traced is matched with the last press sent
# before the game read it. Stages as time since the press was sent and
# since the read, and to the last damage the meter saw.
echo
echo "== where a press's time goes: the trace build, $trace_presses presses a window on Xvfb (us) =="
trace_file=$work/trace.txt
game_binary=$root/$trace_build/roruvir game_env="RORUVIR_TRACE_FILE=$trace_file" \
  interleaved_latency "$d3" "$trace_presses" "$work/trace.latency" "$work/trace.log"
awk '{ printf "  %-6s p50 %s, p99 %s ms; %s missed, %s unchanged; %s us a wait for a core\n", $1 ":", $10, $14, $6, $8, $NF }' "$work/trace.latency"
awk 'FNR == 1 { file++ } file == 1 && $1 == "game" && $6 == "shown" { sent[++s] = $3; last[s] = $5 }
     file == 2 && $1 ~ /^#/ { print "  trace " $0 > "/dev/stderr" }
     file == 2 && $1 !~ /^#/ {
       while (i < s && sent[i + 1] <= $2) i++
       if (i == 0 || $2 - sent[i] > 30e6) next   # read 30 ms after the last press sent: not its
       printf "%.1f", ($2 - sent[i]) / 1e3
       for (f = 3; f <= 8; f++) printf " %.1f %.1f", ($f - sent[i]) / 1e3, ($f - $2) / 1e3
       printf " %.1f %.1f %s\n", (last[i] - sent[i]) / 1e3, (last[i] - $2) / 1e3, $1
     }' "$work/trace.log" "$trace_file" > "$work/trace.stages" 2> "$work/trace.notes" || true
cat "$work/trace.notes"
# p$2 of column $1 of the stages, of the presses read by $3 (any if none).
pct() {
  awk -v by="${3:-}" 'by == "" || $NF == by' "$work/trace.stages" | cut -d' ' -f"$1" | sort -g |
    awk -v p="$2" '{ v[NR] = $1 } END { i = int(p * NR + 0.999999); if (i < 1) i = 1; if (NR) print v[i] }'
}
printf "  %-34s %9s %9s %11s %11s\n" stage "p50 sent" "p99 sent" "p50 read" "p99 read"
printf "  %-34s %9s %9s\n" "read off the connection" "$(pct 1 0.5)" "$(pct 1 0.99)"
col=2
for stage in "end of the step that took it" "frame that read it" "end of the redraw" "end of the present" \
             "start of the flush" "end of the flush" "last damage seen by the meter"; do
  printf "  %-34s %9s %9s %11s %11s\n" "$stage" "$(pct $col 0.5)" "$(pct $col 0.99)" "$(pct $((col + 1)) 0.5)" "$(pct $((col + 1)) 0.99)"
  col=$((col + 2))
done
for reader in pause library; do
  echo "  read by the $reader: $(awk -v r="$reader" '$NF == r' "$work/trace.stages" | wc -l) presses," \
    "the start of their flush p50 $(pct 10 0.5 "$reader"), p99 $(pct 10 0.99 "$reader") us since sent"
done
echo "  presses matched: $(wc -l < "$work/trace.stages")"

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
launch "$d1" roruvir "$root/$build/roruvir"; game_pid=$app_pid
start_round "$d1" "$game_pid"
launch "$d2" bare "$root/$build/bench/bare"; bare_pid=$app_pid
sleep 2
until=$(( $(date +%s) + minutes * 60 ))
play "$d1" "$until" & player1=$!
play "$d2" "$until" & player2=$!
watch_memory "$game_pid" "$until" > "$work/game.mem" & w1=$!
watch_memory "$bare_pid" "$until" > "$work/bare.mem" & w2=$!
wait "$player1" "$player2" "$w1" "$w2"
read -r g0 g1 g2 gmax < "$work/game.mem"
read -r b0 b1 b2 bmax < "$work/bare.mem"
kill -0 "$game_pid" 2>/dev/null || echo "error: the game ended during play" >&2
echo "game: ${g0} kB at start, ${g1} kB after 1 min, ${g2} kB at the end (largest ${gmax} kB)"
echo "bare: ${b0} kB at start, ${b1} kB after 1 min, ${b2} kB at the end (largest ${bmax} kB)"
stop "$game_pid"; stop "$bare_pid"
