#!/usr/bin/env bash
# Sets up, builds and runs every test, one stage after another, each with a
# header and its time; ends with one line: all passed, or the stage that
# failed. Everything runs on an Xvfb of its own whatever DISPLAY says
# (RORUVIR_REAL_DISPLAY=1 uses $DISPLAY instead), and stops exactly that one.
# Builds, the static analysis and fuzzing write to logs, shown when they
# fail. JOBS sets the parallelism (default: every core).
set -uo pipefail
cd "$(dirname "$0")"
root=$PWD
source scripts/xvfb.sh
jobs=${JOBS:-$(nproc)}
logs=$root/build-logs
mkdir -p "$logs"

xvfb_pid=
fuzz_pid=
cleanup() {
  [[ -n "$fuzz_pid" ]] && kill "$fuzz_pid" 2>/dev/null
  stop_processes "$xvfb_pid"
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM   # clean up then too

began=$SECONDS
passed=()
clock() { local s=$((SECONDS - began)); printf '%d:%02d' $((s / 60)) $((s % 60)); }

# stage NAME COMMAND...: runs one stage; on failure stops with the verdict.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "==> [$(clock)] $name"
  if "$@"; then
    echo "    $name: passed in $((SECONDS - start)) s"
    passed+=("$name")
  else
    echo "FAILED: stage \"$name\" after $(clock) (passed before it: ${passed[*]:-none})"
    exit 1
  fi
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

suite() {   # suite DIR [ENV...]
  local dir=$1
  shift
  (cd "$dir" && env "$@" ctest --output-on-failure -j"$jobs")
}

# The static analysis reads how build-test compiles each file.
analyze() {
  logged "$logs/clang-tidy.log" scripts/static-analysis.sh build-test "$jobs" \
    && tail -n 1 "$logs/clang-tidy.log" | sed 's/^/    /'
}

# The fuzzer's own progress lines ("#N ... exec/s: M") show that it runs.
fuzz() {
  local log=$logs/fuzz.log seconds=60 progress=$root/build-fuzz/title_fuzz-run/fuzz.log
  rm -f "$progress"
  tests/fuzz/run.sh "$root/build-fuzz" "$seconds" >"$log" 2>&1 &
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
stage "display" use_own_display 90 140
echo "    tests run on DISPLAY=$DISPLAY"
stage "build (build-test)" build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRORUVIR_TESTS=ON -DRORUVIR_BENCH=ON -DRORUVIR_WERROR=ON
stage "static analysis (clang-tidy: clang's analyzer, bugprone checks)" analyze
stage "unit, game, end-to-end and valgrind tests" suite build-test
stage "input tests against the graphics library linked with -Wl,-Bsymbolic-functions (build-symbolic)" \
  scripts/symbolic-library.sh build-test
stage "the start-up signal and desktop tests, ${REPEAT_RUNS:-60} and ${REPEAT_DESKTOP_RUNS:-4} times over" repeat
stage "package: source and binary packages built in a fresh Debian root, lintian, hardening, second build, autopkgtest" scripts/check-package.sh
stage "build with sanitizers (build-asan)" build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRORUVIR_TESTS=ON -DRORUVIR_WERROR=ON -DRORUVIR_SANITIZE=ON
stage "the suite again with AddressSanitizer and UndefinedBehaviorSanitizer" suite build-asan \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
stage "fuzzing the title picture for 60 s (clang, libFuzzer)" fuzz

echo "ALL PASSED: ${#passed[@]} stages in $(clock)"
