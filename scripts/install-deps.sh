#!/usr/bin/env bash
# Installs the Debian packages that are missing, and only those.
#   scripts/install-deps.sh build   what building the game needs
#   scripts/install-deps.sh test    that, plus what the tests need
#   scripts/install-deps.sh bench   that, plus what the benchmarks and figures need
# Works as root or as a user with sudo; stops with the reason when it cannot.
set -euo pipefail

build_packages=(cmake g++ make pkg-config liballegro4-dev libx11-dev)
test_packages=(libgtest-dev xvfb xdotool imagemagick x11-utils libpng-dev desktop-file-utils libbenchmark-dev libxtst-dev libxdamage-dev libxcomposite-dev libxext-dev valgrind clang libclang-rt-14-dev)
bench_packages=(libbenchmark-dev libxtst-dev libxdamage-dev libxext-dev xvfb xdotool)

case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  test)  wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  bench) wanted=("${build_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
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

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get update -q; then
  echo "error: apt-get update failed; cannot install ${missing[*]}" >&2
  exit 1
fi
if ! "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "error: apt-get install failed for: ${missing[*]}" >&2
  exit 1
fi
