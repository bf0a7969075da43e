#!/usr/bin/env bash
# Sets up, builds and runs every test, each stage with a header and its time;
# ends with one line: all passed, or the stage that failed. With 4 cores or
# more the stages that do not wait on one another run side by side, each
# with its output in a log of its own (build-logs/stage-*.log), shown when
# it ends; with fewer they run one after another, their output as it comes.
# JOBS sets the parallelism of each build and suite (default: every core);
# RORUVIR_SERIAL=1 runs the stages one after another anyway.
# Every suite runs on an Xvfb of its own, in namespaces no other program
# sees, whatever DISPLAY says (RORUVIR_REAL_DISPLAY=1 uses $DISPLAY
# instead). Builds, the static analysis and fuzzing write to logs, shown
# when they fail.
set -uo pipefail
cd "$(dirname "$0")"
root=$PWD
source scripts/xvfb.sh
jobs=${JOBS:-$(nproc)}
logs=$root/build-logs
mkdir -p "$logs"
side_by_side=yes
(( $(nproc) >= 4 )) && [[ ${RORUVIR_SERIAL:-} != 1 ]] || side_by_side=

fuzz_pid=
declare -A running=()   # stages running side by side: process group -> id
# stop_running: ends every stage still running, its whole process group,
# with SIGTERM, and outright only after a minute: the package stage's
# mmdebstrap unmounts its root's /proc, /sys and /dev before it ends.
stop_running() {
  local g
  for g in "${!running[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for _ in $(seq 600); do
    local left=
    for g in "${!running[@]}"; do kill -0 -- "-$g" 2>/dev/null && left=yes; done
    [[ -z $left ]] && break
    sleep 0.1
  done
  for g in "${!running[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
  running=()
}
cleanup() {
  [[ -n "$fuzz_pid" ]] && kill "$fuzz_pid" 2>/dev/null
  stop_running
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM   # clean up then too

began=$SECONDS
passed=()
clock() { local s=$((SECONDS - began)); printf '%d:%02d' $((s / 60)) $((s % 60)); }

# stage NAME COMMAND...: runs one stage in the foreground, its output as it
# comes; on failure stops with the verdict.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "==> [$(clock)] $name"
  if "$@"; then
    echo "    $name: passed in $((SECONDS - start)) s"
    passed+=("$name")
  else
    failed "$name"
  fi
}
failed() {   # failed NAME: the verdict, once the others are ended
  stop_running
  echo "FAILED: stage \"$1\" after $(clock) (passed before it: ${passed[*]:-none})"
  exit 1
}

# Stages side by side. later ID "NAME" "AFTER" COMMAND...: a stage that may
# start once the stages of the ids in AFTER (space-separated) have passed.
# run_later: runs them all, each as soon as what it waits on has passed,
# with its output in build-logs/stage-ID.log, shown whole when it ends, under
# its header; the first failure ends the others and stops with the verdict.
# With side_by_side off, each runs in the foreground in the order given.
declare -a later_ids=()
declare -A later_name=() later_after=() later_command=() started_at=()
later() {
  local id=$1 name=$2 after=$3
  shift 3
  later_ids+=("$id")
  later_name[$id]=$name later_after[$id]=$after later_command[$id]=$(printf '%q ' "$@")
}
declare -A done_ids=()
ready() {   # ready ID: what ID waits on has passed
  local a
  for a in ${later_after[$1]}; do [[ -n ${done_ids[$a]:-} ]] || return 1; done
}
run_later() {
  local id
  if [[ -z $side_by_side ]]; then
    for id in "${later_ids[@]}"; do eval "stage \"\${later_name[\$id]}\" ${later_command[$id]}"; done
    return
  fi
  declare -A waiting=()
  for id in "${later_ids[@]}"; do waiting[$id]=1; done
  while (( ${#waiting[@]} + ${#running[@]} > 0 )); do
    for id in "${later_ids[@]}"; do
      [[ -n ${waiting[$id]:-} ]] && ready "$id" || continue
      unset "waiting[$id]"
      echo "==> [$(clock)] ${later_name[$id]} (beside the others; output in build-logs/stage-$id.log)"
      set -m   # a process group of its own, to be ended whole
      eval "${later_command[$id]}" >"$logs/stage-$id.log" 2>&1 </dev/null &
      set +m
      running[$!]=$id started_at[$id]=$SECONDS
    done
    local pid= status
    wait -n -p pid; status=$?
    [[ -n $pid && -n ${running[$pid]:-} ]] || continue
    id=${running[$pid]}
    unset "running[$pid]"
    echo "--- [$(clock)] ${later_name[$id]}, ended: its output"
    cat "$logs/stage-$id.log"
    (( status == 0 )) || failed "${later_name[$id]}"
    echo "    ${later_name[$id]}: passed in $((SECONDS - started_at[$id])) s"
    passed+=("${later_name[$id]}")
    done_ids[$id]=1
  done
}

# logged LOG COMMAND...: the command's output goes to LOG, its tail is shown
# on failure.
logged() {
  local log=$1
  shift
  if "$@" >"$log" 2>&1; then return 0; fi
  tail -n 60 "$log"
  echo "    (the whole output is in $log)"
  return 1
}

build() {   # build DIR CMAKE-OPTIONS...
  local dir=$1
  shift
  logged "$logs/$(basename "$dir").log" bash -c \
    'cmake -S . -B "$0" "${@:2}" && cmake --build "$0" -j"$1"' "$dir" "$jobs" "$@"
}

# on_display COMMAND...: COMMAND on an Xvfb of its own, in namespaces of
# its own (private_x), so that suites side by side, here or in another
# checkout, never meet; on $DISPLAY with RORUVIR_REAL_DISPLAY=1.
on_display() {
  if [[ "${RORUVIR_REAL_DISPLAY:-}" == 1 ]]; then use_own_display 90 140 && "$@"; return; fi
  private_x bash -c 'source "$1/scripts/xvfb.sh"; shift
    xvfb_pid=; trap "stop_processes \$xvfb_pid" EXIT
    use_own_display 90 140 || exit 1
    echo "    on DISPLAY=$DISPLAY$([[ $RORUVIR_PRIVATE_X == yes ]] && echo ", in namespaces of its own")"
    "$@"' on-display "$root" "$@"
}

suite() {   # suite DIR [ENV...]
  local dir=$1
  shift
  (cd "$dir" && on_display env "$@" ctest --output-on-failure -j"$jobs")
}

# display: that a suite's display starts, and where.
display() { on_display true; }

# The static analysis reads how build-test compiles each file; the
# documents' links and test map are checked beside it.
analyze() {
  logged "$logs/clang-tidy.log" scripts/static-analysis.sh build-test "$jobs" \
    && tail -n 1 "$logs/clang-tidy.log" | sed 's/^/    /' \
    && scripts/check-docs.sh build-test | sed 's/^/    /'
}

# The fuzzer's own progress lines ("#N ... exec/s: M") show that it runs.
fuzz() {
  local log=$logs/fuzz.log seconds=60 progress=$root/build-fuzz/title_fuzz-run/fuzz.log
  rm -f "$progress"
  on_display tests/fuzz/run.sh "$root/build-fuzz" "$seconds" >"$log" 2>&1 &
  fuzz_pid=$!
  local waited=0 last
  while kill -0 "$fuzz_pid" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
    (( waited % 10 == 0 )) || continue
    if [[ -f "$progress" ]]; then
      last=$(grep -aE '^#[0-9]+' "$progress" | tail -1 | sed -E 's/^#([0-9]+).*exec\/s: ([0-9]+).*/\1 inputs so far, \2 a second/')
      echo "    fuzzing: ${last:-starting}"
    else
      echo "    building the fuzzer (${waited} s; output in $log)"
    fi
  done
  wait "$fuzz_pid"
  local status=$?
  fuzz_pid=
  if [[ $status -ne 0 ]]; then tail -n 60 "$log"; return 1; fi
  grep -E '^Done' "$log" | sed 's/^/    fuzzer: /'
}

# The tests that start X servers of their own, run over and over
# (REPEAT_RUNS start-up signal runs, REPEAT_DESKTOP_RUNS desktop runs, four
# at once): they must all pass and leave nothing behind. About 3 minutes.
repeat() {
  local dir=$root/build-test/work-repeat-many
  rm -rf "$dir" && mkdir -p "$dir" && (cd "$dir" && bash "$root/tests/e2e/repeat_test.sh" \
    "$root/build-test/roruvir" "$root/build-test/tests/silent_wm" "$root/build-test/tests/tap" \
    "${REPEAT_RUNS:-60}" "${REPEAT_DESKTOP_RUNS:-4}" 4)
}

stage "setup: packages the tests need" scripts/install-deps.sh test
stage "display" display
later build "build (build-test)" "" build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRORUVIR_TESTS=ON -DRORUVIR_BENCH=ON -DRORUVIR_WERROR=ON
later analysis "static analysis (clang-tidy: clang's analyzer, bugprone checks)" build analyze
later suite "unit, game, end-to-end and valgrind tests" build suite build-test
later symbolic "input tests against the graphics library linked with -Wl,-Bsymbolic-functions (build-symbolic)" build \
  scripts/symbolic-library.sh build-test
later repeat "the start-up signal and desktop tests, ${REPEAT_RUNS:-60} and ${REPEAT_DESKTOP_RUNS:-4} times over" build repeat
later package "package: source and binary packages built in a fresh Debian root, lintian, hardening, second build, autopkgtest" "" \
  scripts/check-package.sh
later asan-build "build with sanitizers (build-asan)" "" build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRORUVIR_TESTS=ON -DRORUVIR_WERROR=ON -DRORUVIR_SANITIZE=ON
later asan "the suite again with AddressSanitizer and UndefinedBehaviorSanitizer" asan-build suite build-asan \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
later fuzz "fuzzing the title picture for 60 s (clang, libFuzzer)" "" fuzz
# The package stage asks sudo once, here, where it can ask, for a plain user.
[[ -n $side_by_side && $(id -u) -ne 0 ]] && { sudo -v || failed "package: sudo"; }
run_later

echo "ALL PASSED: ${#passed[@]} stages in $(clock)"
