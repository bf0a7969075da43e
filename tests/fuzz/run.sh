#!/usr/bin/env bash
# Builds the fuzz target with clang and fuzzes the title picture for a
# bounded time, starting from our seed corpus (copied, so the run's finds
# never land in the repository). Any crash, leak or sanitizer report fails.
#   tests/fuzz/run.sh [build dir] [seconds]      (needs DISPLAY)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:-$root/build-fuzz}")
seconds=${2:-60}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRORUVIR_FUZZ=ON -DRORUVIR_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target title_fuzz

work=$build/title_fuzz-run
rm -rf "$work"
mkdir -p "$work/corpus"
cp "$here"/corpus/* "$work/corpus/"
cd "$work"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
if ! "$build/tests/fuzz/title_fuzz" -max_total_time="$seconds" -max_len=70000 \
    -artifact_prefix="$work/" -print_final_stats=1 corpus >fuzz.log 2>&1; then
  tail -40 fuzz.log >&2
  echo "error: the title fuzzer found a failure; the input is in $work/ (crash-*, leak-*)" >&2
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units)' fuzz.log || true
