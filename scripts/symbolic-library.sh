#!/usr/bin/env bash
# The input tests against the graphics library as other distributions link
# it. Ubuntu's build tools, for one, link every shared library with
# -Wl,-Bsymbolic-functions: the library's calls to its own functions are
# then bound inside it, and a program can no longer stand in for any of
# them. Debian's build does not, so the system library cannot show whether
# the game's input depends on that.
#
# This fetches the library's source (Debian's source package allegro4.4:
# its orig tarball, checked against the archive's signed index), builds the
# core shared library alone with the library's own CMake and that flag,
# checks in its code that the flag took, and runs the input tests against
# it through LD_LIBRARY_PATH: the platform layer's tests (platform_test,
# ending_test, keys_test, input_test) and the desktop test's tap, held-key
# and pointer cases, checking that they loaded this library and not the
# system's.
#
#   scripts/symbolic-library.sh [BUILD-DIR]   builds the library if needed,
#                                             then runs BUILD-DIR's tests
#                                             (default: build-test)
#   scripts/symbolic-library.sh build         only builds it, and prints
#                                             the folder of liballeg.so.4.4
#
# Nothing outside the cache folder changes: apt reads a sources list of the
# cache's own and keeps its lists and downloads there; the machine's apt
# configuration, lists and packages stay as they are, and nothing is
# installed. The cache is $RORUVIR_SYMBOLIC_CACHE, by default build-symbolic
# in the project. The source is fetched once and the library built once per
# source version and build settings; remove the cache to fetch it again.
# What the build needs (cmake, a C compiler, the X11 headers) is in
# scripts/install-deps.sh's test list. JOBS sets the parallelism.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
cache=$(realpath -m "${RORUVIR_SYMBOLIC_CACHE:-$root/build-symbolic}")
package=allegro4.4
linker_flags="-Wl,-Bsymbolic-functions"
# Only the core library: no add-ons, examples, tools, tests, documentation
# or driver modules (the X11 driver is in the core).
cmake_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHARED=ON
  -DWANT_ALLEGROGL=OFF -DWANT_LOADPNG=OFF -DWANT_LOGG=OFF -DWANT_JPGALLEG=OFF
  -DWANT_EXAMPLES=OFF -DWANT_TOOLS=OFF -DWANT_TESTS=OFF -DWANT_DOCS=OFF
  -DWANT_MODULES=OFF -DWANT_ALSA=OFF -DWANT_JACK=OFF -DWANT_OSS=OFF -DWANT_SGIAUDIO=OFF
  -DWANT_LINUX_CONSOLE=OFF -DWANT_X11=ON
  "-DCMAKE_SHARED_LINKER_FLAGS=$linker_flags")

fail() { echo "FAIL: symbolic library: $*" >&2; exit 1; }
# logged LOG COMMAND...: the command's output goes to LOG, its end is shown
# when it fails.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 && return 0
  tail -n 40 "$log" >&2
  echo "    (the whole output is in $log)" >&2
  return 1
}

# --- Where the source comes from ----------------------------------------------
# debian_mirror: "URI SUITE KEYRING" of the machine's own Debian archive,
# from its apt sources (scripts/apt-sources.sh): the entry for the release
# itself (its codename, or failing that the first suite without a dash:
# not -updates, -security or -backports).
source "$root/scripts/apt-sources.sh"
debian_mirror() {
  local codename
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  apt_sources | awk -v codename="$codename" '
      { entry = $2 " " $3 " " $4 }
      $3 == codename && !exact { exact = entry }
      $3 !~ /-/ && !plain { plain = entry }
      END { if (exact) print exact; else if (plain) print plain; else exit 1 }'
}

apt_options() {
  echo -o "Dir::Etc::SourceList=$cache/apt/sources.list" -o "Dir::Etc::SourceParts=$cache/apt/none" \
    -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache"
}

# fetch: the source package's .dsc and orig tarball into $cache/source,
# each checked against the checksums of the archive's index, whose
# signature apt checks with the machine's keyring. Only the orig tarball is
# needed; the Debian part may be missing from the mirror.
fetch() {
  [[ -s $cache/source/verified ]] && return 0
  local mirror uri suite keyring
  mirror=$(debian_mirror) || fail "no Debian archive found in /etc/apt/sources.list or /etc/apt/sources.list.d/"
  read -r uri suite keyring <<<"$mirror"
  rm -rf "$cache/apt" "$cache/source"
  mkdir -p "$cache/apt/none" "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/source"
  if [[ $keyring == - ]]; then
    echo "deb-src $uri $suite main" >"$cache/apt/sources.list"
  else
    echo "deb-src [signed-by=$keyring] $uri $suite main" >"$cache/apt/sources.list"
  fi
  echo "    source: $(<"$cache/apt/sources.list") (a list of the cache's own)"
  local -a options
  read -r -a options <<<"$(apt_options)"
  logged "$cache/apt/update.log" apt-get "${options[@]}" update || fail "apt-get update with the cache's own list failed"
  (cd "$cache/source" && apt-get "${options[@]}" source --download-only "$package") >"$cache/apt/source.log" 2>&1
  # The index entry (from the signed index) names each file's checksum.
  local entry
  entry=$(apt-cache "${options[@]}" showsrc "$package" 2>/dev/null |
    awk '/^Package:/ { n++ } n == 1') || true
  local version
  version=$(awk '/^Version:/ { print $2; exit }' <<<"$entry")
  [[ -n $version ]] || { cat "$cache/apt/source.log" >&2; fail "the archive's index names no $package"; }
  # The .dsc is checked where the mirror has it; the orig tarball must come.
  local checked=0 sum size name
  while read -r sum size name; do
    [[ $name == *.dsc || $name == *.orig.tar.* ]] || continue
    if [[ ! -s $cache/source/$name ]]; then
      [[ $name == *.dsc ]] && { rm -f "$cache/source/$name"; continue; }
      cat "$cache/apt/source.log" >&2
      fail "$name was not downloaded"
    fi
    [[ $(sha256sum <"$cache/source/$name" | cut -d' ' -f1) == "$sum" ]] ||
      fail "$name does not match the checksum of the archive's signed index"
    [[ $name == *.orig.tar.* ]] && checked=$((checked + 1))
  done < <(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $1, $2, $3 }' <<<"$entry")
  (( checked == 1 )) || fail "expected one orig tarball in the index entry, checked $checked"
  echo "$version" >"$cache/source/verified"
  # The index is needed no more (20 MB).
  rm -rf "$cache/apt/lists" "$cache/apt/cache"
  echo "    fetched $package $version: $(cd "$cache/source" && ls *.dsc *.orig.tar.* 2>/dev/null | tr '\n' ' ')(checksums match the signed index)"
}

# --- The library ----------------------------------------------------------------
# build: the library into $lib (set here), once per source version and
# build settings.
build() {
  fetch
  local version key
  version=$(<"$cache/source/verified")
  key=$(printf '%s\n' "$version" "${cmake_options[@]}" | sha256sum | cut -c1-12)
  lib=$cache/lib-${version//[:~]/_}-$key
  [[ -e $lib/liballeg.so.4.4 && -s $lib/built ]] && { echo "    reused the library built before: $lib"; return 0; }
  local tree=$cache/tree-$key
  # A library of other settings or of an older source is not needed again.
  rm -rf "$tree" "$cache"/lib-*
  mkdir -p "$tree/source" "$lib"
  tar -xf "$cache/source/"*.orig.tar.* -C "$tree/source" --strip-components=1 || fail "cannot unpack the orig tarball"
  local start=$SECONDS
  logged "$tree/cmake.log" cmake -S "$tree/source" -B "$tree/build" "${cmake_options[@]}" || fail "configuring the library failed"
  logged "$tree/make.log" cmake --build "$tree/build" --target allegro -j"$jobs" || fail "building the library failed"
  local built
  built=$(find "$tree/build" -name 'liballeg.so.4.4.*' -type f | head -1)
  [[ -n $built ]] || fail "the build made no liballeg.so.4.4.*"
  cp "$built" "$lib/liballeg.so.4.4"
  cp "$tree/cmake.log" "$tree/make.log" "$lib/"
  echo "$version $linker_flags" >"$lib/built"
  rm -rf "$tree"
  echo "    built the core library $version with $linker_flags in $((SECONDS - start)) s: $lib"
}

# calls_of LIBRARY FUNCTION: "PLT DIRECT", how many calls in LIBRARY's code
# go to FUNCTION through the procedure linkage table and how many straight.
calls_of() {
  objdump -d --no-show-raw-insn "$1" | awk -v f="$2" '
    $0 ~ "call +[0-9a-f]+ <" f "@plt>" { plt++ }
    $0 ~ "call +[0-9a-f]+ <" f ">" { direct++ }
    END { print plt + 0, direct + 0 }'
}

# The driver's input step calls its key handler through the procedure
# linkage table in a plain build, and straight in a flagged one.
prove_flag() {
  local plt direct
  read -r plt direct <<<"$(calls_of "$lib/liballeg.so.4.4" _xwin_keyboard_handler)"
  (( plt == 0 && direct > 0 )) ||
    fail "the built library calls _xwin_keyboard_handler $plt times through its PLT and $direct times straight: the flag did not take"
  echo "    the flag took: the built library calls _xwin_keyboard_handler straight $direct times, never through its PLT"
  local system
  system=$(ldconfig -p | awk '$1 == "liballeg.so.4.4" { print $NF; exit }')
  if [[ -n $system ]]; then
    read -r plt direct <<<"$(calls_of "$system" _xwin_keyboard_handler)"
    echo "    (the system's $system: $plt through its PLT, $direct straight)"
  fi
}

# --- The tests --------------------------------------------------------------------
# loaded_ours DIR: every process whose loader wrote to DIR and loaded the
# graphics library loaded ours; and at least one did.
loaded_ours() {
  local ours others
  ours=$(cat "$1"/ld.* 2>/dev/null | grep -F "calling init: $lib/liballeg.so.4.4" | grep -c 'liballeg\.so\.4\.4$')
  others=$(cat "$1"/ld.* 2>/dev/null | grep "calling init: .*liballeg\.so" | grep -v -F "$lib/liballeg.so.4.4" | sort -u)
  [[ -z $others ]] || { echo "    the system's library was loaded: $others"; return 1; }
  (( ours > 0 )) || { echo "    no process loaded the built library"; return 1; }
  echo "    $ours processes loaded $lib/liballeg.so.4.4, none another"
}

# against_ours NAME COMMAND...: runs COMMAND in $work with the built
# library first on the loader's path, its output in $work/NAME.log and the
# loader's record of what it loaded in a folder of its own; passes when
# COMMAND passes and loaded only ours.
against_ours() {
  local name=$1 record=$work/$1.loader status
  shift
  rm -rf "$record" && mkdir -p "$record" "$work/$name"
  (cd "$work/$name" && LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
     LD_DEBUG=libs LD_DEBUG_OUTPUT=$record/ld "$@" >"$work/$name.log" 2>&1)
  status=$?
  loaded_ours "$record" || status=1
  return $status
}

# The platform layer's tests, a binary for each of its rooms, all run
# against the built library.
platform_tests=(platform_test ending_test keys_test input_test)

run_tests() {
  local dir
  dir=$(realpath "$1") || fail "no build folder $1"
  local game=$dir/roruvir tap=$dir/tests/tap test f
  for f in "${platform_tests[@]/#/$dir/tests/}" "$game" "$tap"; do
    [[ -x $f ]] || fail "$f is missing: build $1 with -DRORUVIR_TESTS=ON first"
  done
  # The loader's choice, before anything runs.
  local resolved
  for test in "${platform_tests[@]}"; do
    resolved=$(LD_LIBRARY_PATH=$lib ldd "$dir/tests/$test" | awk '$1 == "liballeg.so.4.4" { print $3 }')
    [[ $resolved == "$lib/liballeg.so.4.4" ]] || fail "$test would load $resolved, not the built library"
  done
  work=$dir/symbolic-library
  rm -rf "$work" && mkdir -p "$work"
  local failed=()
  for test in "${platform_tests[@]}"; do
    echo "    $test (its output in $work/$test.log)"
    against_ours "$test" bash "$root/tests/own_display.sh" "$dir/tests/$test" || failed+=("$test")
    # gtest's summary: how many passed, and the list of those that failed.
    awk '/^\[  (PASSED|FAILED) +\] [0-9]+ test/ { print; list = /listed below/; next }
         list && /^\[  FAILED  \] / { sub(/, where GetParam\(\).*/, ""); print }' \
      "$work/$test.log" | sed 's/^/      /'
  done
  echo "    the desktop test's tap, held-key and pointer cases (its output in $work/desktop_test.log)"
  DESKTOP_TEST_CASES="taps held pointer" against_ours desktop_test \
    bash "$root/tests/e2e/desktop_test.sh" "$game" "$tap" || failed+=(desktop_test)
  grep -E '^(== |FAIL|ok$)' "$work/desktop_test.log" | sed 's/^/      /'
  if (( ${#failed[@]} )); then
    echo "FAIL: symbolic library: against a library linked with $linker_flags: ${failed[*]} failed" >&2
    return 1
  fi
  echo "    every input test passed against the library linked with $linker_flags"
}

case "${1:-build-test}" in
  build) build >&2 && prove_flag >&2 && echo "$lib" ;;
  -h | --help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//' ;;
  *) build && prove_flag && run_tests "${1:-build-test}" ;;
esac
