#!/usr/bin/env bash
# Installs the Debian packages that are missing, and only those.
#   scripts/install-deps.sh build   what building the game and png2title needs
#   scripts/install-deps.sh test    that, plus what the tests and the package checks need
#   scripts/install-deps.sh bench   that, plus what the benchmarks and figures need
# Works as root or as a user with sudo; stops with the reason when it cannot.
# apt's own output goes to a log file ($APT_LOG, by default one in /tmp),
# shown when something fails.
set -euo pipefail

build_packages=(cmake g++ make pkg-config liballegro4-dev libx11-dev libpng-dev)
test_packages=(libgtest-dev xvfb xdotool imagemagick librsvg2-bin x11-utils x11-xserver-utils openbox wmctrl libxpm-dev libxcomposite-dev libxext-dev libxcursor-dev libxxf86vm-dev desktop-file-utils libbenchmark-dev libxtst-dev libxdamage-dev valgrind clang libclang-rt-dev lintian appstream devscripts clang-tidy dpkg-dev mmdebstrap)
bench_packages=(libbenchmark-dev libxtst-dev libxdamage-dev libxext-dev xvfb xdotool xserver-xorg-core xserver-xorg-video-dummy)

case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  test)  wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  bench) wanted=("${build_packages[@]}" "${bench_packages[@]}") ;;
  list-build) echo "${build_packages[*]}"; exit 0 ;;
  list-test)  echo "${build_packages[*]} ${test_packages[*]}"; exit 0 ;;
  *) echo "usage: $0 build|test|bench|list-build|list-test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "error: these packages are missing and I am neither root nor able to sudo: ${missing[*]}" >&2
  exit 1
fi

log=${APT_LOG:-/tmp/roruvir-apt-$(id -u).log}
: >"$log"
failed() {
  echo "error: $1; the last lines of apt's output ($log):" >&2
  tail -n 40 "$log" >&2
  exit 1
}
echo "Installing ${#missing[@]} packages with apt: ${missing[*]} (apt's output in $log)"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q >>"$log" 2>&1 </dev/null || failed "apt-get update failed; cannot install ${missing[*]}"
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1 </dev/null \
  || failed "apt-get install failed for: ${missing[*]}"
