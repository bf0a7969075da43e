#!/usr/bin/env bash
# The static analysis: clang-tidy with the checks in .clang-tidy (clang's
# static analyzer and a chosen set of bugprone checks) over every file of
# src/ and tools/ in a build's compile database, the files in parallel. Any
# finding fails; its report is printed.
#   scripts/static-analysis.sh BUILD-DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:?usage: $0 build-dir [jobs]}")
jobs=${2:-$(nproc)}
db=$build/compile_commands.json
[[ -f "$db" ]] || { echo "error: $db is missing: configure $build with CMake first" >&2; exit 1; }
pattern="^$root/(src|tools)/[^/]*\.cpp$"
files=$(grep -oE '"file": "[^"]*"' "$db" | cut -d'"' -f4 | grep -E "$pattern" | sort -u | wc -l)
(( files > 0 )) || { echo "error: $db names no file of src/ or tools/" >&2; exit 1; }

status=0
# run-clang-tidy colours its reports whatever they go to.
run-clang-tidy -p "$build" -j "$jobs" -quiet "$pattern" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' || status=$?
if (( status == 0 )); then
  echo "clang-tidy: no findings in the $files files of src/ and tools/"
else
  echo "clang-tidy: findings in src/ or tools/ (above)"
fi
exit "$status"
