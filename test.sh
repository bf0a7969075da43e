#!/usr/bin/env bash
# Sets up, builds and runs every test. Starts its own Xvfb when no display
# is set, and stops exactly that one when done.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
source scripts/xvfb.sh
scripts/install-deps.sh test

xvfb_pid=
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT

if [[ -z "${DISPLAY:-}" ]]; then
  start_xvfb 90 140 || { echo "error: could not start Xvfb" >&2; exit 1; }
  echo "Started Xvfb on $DISPLAY"
fi

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRORUVIR_TESTS=ON -DRORUVIR_BENCH=ON -DRORUVIR_WERROR=ON >/dev/null
cmake --build build-test -j"$(nproc)"
(cd build-test && ctest --output-on-failure -j"$(nproc)")

# The .deb, installed with dpkg, and the installed game's title screen.
scripts/check-deb.sh

# The whole suite once more with AddressSanitizer and UndefinedBehaviorSanitizer
# (no valgrind run there: the two do not mix).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRORUVIR_TESTS=ON -DRORUVIR_WERROR=ON -DRORUVIR_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
(cd build-asan && LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
  ctest --output-on-failure -j"$(nproc)")

# A minute of fuzzing the title picture (clang, libFuzzer).
tests/fuzz/run.sh "$root/build-fuzz" 60
