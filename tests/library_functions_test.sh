#!/usr/bin/env bash
# library_functions_test.sh PROGRAM: the program defines none of the
# functions the graphics library exports. A library linked with
# -Wl,-Bsymbolic-functions calls its own copy of each, so a definition in
# the program would be called on some builds of the library and not on
# others. The library's variables that the linker copies into the program
# (key, screen, _xwin) are how every program uses its data: only functions
# count (nm's T, W and i), not data (B, D, V, R).
set -uo pipefail
program=${1:?usage: library_functions_test.sh PROGRAM}

# The library the program loads here, LD_LIBRARY_PATH included.
library=$(ldd "$program" | awk '$1 ~ /^liballeg\.so/ && $3 ~ /^\// { print $3; exit }')
if [[ -z "$library" ]]; then
  echo "FAIL: $program loads no graphics library (ldd found no liballeg)" >&2
  exit 1
fi

functions() { nm -D --defined-only "$1" | awk '$2 ~ /^[TWi]$/ { sub(/@.*/, "", $3); print $3 }' | sort -u; }
libraryFunctions=$(functions "$library") || exit 1
if [[ -z "$libraryFunctions" ]]; then
  echo "FAIL: nm found no functions in $library" >&2
  exit 1
fi
both=$(comm -12 <(functions "$program") <(echo "$libraryFunctions"))
if [[ -n "$both" ]]; then
  echo "FAIL: $program defines functions of $library:" >&2
  echo "$both" | sed 's/^/  /' >&2
  exit 1
fi
echo "PASS: $program defines none of the $(wc -l <<<"$libraryFunctions") functions of $library"
