#!/usr/bin/env bash
# Sets up, builds and runs every test. Starts its own Xvfb when no display
# is set, and stops exactly that one when done.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
scripts/install-deps.sh test

xvfb_pid=
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT

if [[ -z "${DISPLAY:-}" ]]; then
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
    if kill -0 "$xvfb_pid" 2>/dev/null && [[ -e /tmp/.X11-unix/X$n ]]; then
      export DISPLAY=":$n"; break
    fi
    xvfb_pid=
  done
  [[ -n "$xvfb_pid" ]] || { echo "error: could not start Xvfb" >&2; exit 1; }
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
