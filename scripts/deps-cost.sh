#!/usr/bin/env bash
# What ./play.sh and ./test.sh would install on a fresh Debian 12 or 13
# machine: a brand-new minimal root of that release (mmdebstrap's minbase,
# what a fresh minimal install has, plus git to have cloned the project, as
# in scripts/fresh-root.sh) is made, and inside it apt simulates
# installing each list of scripts/install-deps.sh, so nothing is installed
# there either; the root is thrown away at the end.
#   scripts/deps-cost.sh [12|13]   prints packages, download and installed size
# Runs as root or through sudo (mmdebstrap needs it); default: 12.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-12}" in
  12|bookworm) suite=bookworm ;;
  13|trixie)   suite=trixie ;;
  *) echo "usage: $0 [12|13]" >&2; exit 2 ;;
esac

if [[ $(id -u) -ne 0 ]]; then
  exec sudo "$0" "$@"
fi
if ! command -v mmdebstrap >/dev/null; then
  echo "Installing mmdebstrap with apt, to make the minimal root"
  apt-get install -y -q --no-install-recommends mmdebstrap >/dev/null
fi

mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp scripts/install-deps.sh "$work/"

# The lists are read inside the root, since they may name packages by
# release; apt's simulation prints one "Inst" line for each package it
# would unpack, and apt-cache has the sizes from the same package lists.
cat >"$work/cost.sh" <<'SH'
set -euo pipefail
for list in build test; do
  pk=$(apt-get -s install --no-install-recommends $(/tmp/cost/install-deps.sh "list-$list") \
         | sed -nE 's/^Inst ([^ ]+) (\[[^]]*\] )?\(([^ ]+) .*/\1=\3/p')
  apt-cache show $pk |
    awk -v list="$list" -v n="$(wc -w <<<"$pk")" \
      '/^Installed-Size:/ { i += $2 } /^Size:/ { s += $2 }
       END { printf "%s: %d packages, %.0f MB to download, %.0f MB installed\n", list, n, s / 1e6, i / 1024 }'
done
SH

echo "Debian $suite, minimal root with git (mmdebstrap --variant=minbase):"
# shellcheck disable=SC2016 # mmdebstrap gives each hook the root's path as $1
mmdebstrap --quiet --variant=minbase --include=git,ca-certificates \
  --customize-hook="mkdir -p \"\$1/tmp/cost\" && cp '$work/install-deps.sh' '$work/cost.sh' \"\$1/tmp/cost/\"" \
  --customize-hook='chroot "$1" bash /tmp/cost/cost.sh' \
  "$suite" /dev/null \
  "deb $mirror $suite main" "deb $mirror $suite-updates main" "deb $security $suite-security main"
