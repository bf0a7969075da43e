#!/usr/bin/env bash
# Builds and runs the benchmarks, in a Release build of their own, and prints
# each result beside the lower bound measured in the same run. Runs on an
# Xvfb of its own whatever DISPLAY says (the game's start-up opens its
# window; RORUVIR_REAL_DISPLAY=1 uses $DISPLAY), and stops exactly that one. Arguments go to the benchmark program, e.g.
#   bench/run.sh --benchmark_repetitions=5
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/xvfb.sh
build=${BUILD_DIR:-build-bench}
scripts/install-deps.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRORUVIR_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target game_bench >/dev/null

xvfb_pid=
work=$(mktemp -d)
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
use_own_display 150 190 >/dev/null || exit 1
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
# The screen dump benchmark writes scrdump.pcx into the working folder.
cd "$work" && "$root/$build/bench/game_bench" --benchmark_color=false "$@"
