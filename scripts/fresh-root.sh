#!/usr/bin/env bash
# Runs a command from a clean clone of the current commit inside a brand-new
# minimal root of a Debian release, the way a newcomer's fresh machine or CI
# would see the project:
#   scripts/fresh-root.sh [--plain-chroot] RELEASE [COMMAND...]
# RELEASE is 12 or bookworm, 13 or trixie; COMMAND defaults to ./test.sh and
# runs in the clone with CI=true and no standard input. Only what is
# committed is cloned. The root has what a minimal machine has, plus git and
# ca-certificates; everything else the command must install itself.
# Needs root (or sudo) and Debian's mmdebstrap, installed when missing.
# The root is made under $FRESH_ROOT_PARENT (default /var/tmp) and unmounted
# and removed on every exit, Ctrl+C included. Ends with the command's status.
# The root is bind-mounted onto itself, so that / is a mount point of its own
# inside; --plain-chroot leaves that out, as many build chroots are, where
# mounts made in a namespace cannot be made private (the scripts then say
# so in a "note:" line and go on without).
set -euo pipefail

usage() { echo "usage: $0 [--plain-chroot] 12|13|bookworm|trixie [COMMAND...]" >&2; exit 2; }
plain=()
[[ ${1:-} == --plain-chroot ]] && { plain=(--plain-chroot); shift; }
case "${1:-}" in
  12 | bookworm) suite=bookworm ;;
  13 | trixie) suite=trixie ;;
  *) usage ;;
esac
shift
(( $# > 0 )) || set -- ./test.sh

if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || { echo "error: needs root or sudo" >&2; exit 1; }
  exec sudo -- "$0" "${plain[@]}" "$suite" "$@"
fi

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse HEAD)
if ! command -v mmdebstrap >/dev/null 2>&1; then
  echo "Installing mmdebstrap with apt"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q mmdebstrap </dev/null >/dev/null
fi

# The mirrors the host's apt uses for Debian itself and for its security
# updates (scripts/apt-sources.sh), so that the root reaches the archive the
# way this machine does.
source "$repo/scripts/apt-sources.sh"
host_uris() { apt_sources | awk '{ print $2 }'; }
mirror=$(host_uris | grep -E '/debian$' | head -1 || true)
security=$(host_uris | grep -E '/debian-security$' | head -1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
security=${security:-http://deb.debian.org/debian-security}

started=$SECONDS
root=$(mktemp -d "${FRESH_ROOT_PARENT:-/var/tmp}/fresh-$suite-XXXXXX")
mounted=()

# Every process still running inside the root, by its id.
inside() {
  local p
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/root" 2>/dev/null)" == "$root" ]] && echo "${p#/proc/}"
  done
  return 0
}

cleanup() {
  local status=$? i pids elapsed=$((SECONDS - started))
  trap - EXIT INT TERM HUP
  printf '==> Debian %s: "%s" ended with status %d after %d min %02d s (making the root and cloning included)\n' \
    "$suite" "$*" "$status" $((elapsed / 60)) $((elapsed % 60))
  pids=$(inside)
  if [[ -n "$pids" ]]; then
    kill -TERM $pids 2>/dev/null || true
    sleep 2
    pids=$(inside)
    [[ -n "$pids" ]] && kill -KILL $pids 2>/dev/null
  fi
  # What the command mounted below the root and left (in a plain chroot the
  # package stage's root mounts among the machine's), deepest first, then ours.
  local left
  for left in $(awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/self/mounts | sort -r); do
    umount "$left" 2>/dev/null || umount -l "$left" || true
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    mountpoint -q "${mounted[i]}" || continue
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  # Nothing may still be mounted below the root before it is removed.
  if grep -qF " $root/" /proc/self/mounts; then
    echo "error: left $root in place: something is still mounted below it" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap 'cleanup "$@"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

on() {   # on TARGET MOUNT-ARGS...: mounts below the root and remembers it
  local target=$root$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

echo "==> making a minimal Debian $suite root in $root (mirror $mirror)"
sources=("deb $mirror $suite main" "deb $mirror $suite-updates main" "deb $security $suite-security main")
mmdebstrap --variant=minbase --include=git,ca-certificates --quiet "$suite" "$root" "${sources[@]}" </dev/null
cp /etc/resolv.conf "$root/etc/resolv.conf"

echo "==> cloning $commit"
git clone --quiet --no-local --no-checkout "$repo" "$root/root/roruvir"
git -C "$root/root/roruvir" checkout --quiet --detach "$commit"

# The root a mount point of its own, so that inside it the test scripts can
# make every mount of their namespaces private (a chroot into a plain folder
# cannot change the propagation of the mount it lies in).
if (( ${#plain[@]} )); then echo "==> a plain chroot: the root is no mount point of its own"; else on / --bind "$root"; fi
on /proc -t proc proc
on /sys -t sysfs sysfs
on /dev --bind /dev
on /dev/pts --bind /dev/pts
on /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs
on /tmp -t tmpfs -o mode=1777,nosuid,nodev tmpfs
on /run -t tmpfs -o mode=755,nosuid,nodev tmpfs

echo "==> running in the root: $*"
set +e
# Job control gives the command a process group of its own, so the signals
# it sees are as at any shell's prompt; Ctrl+C reaches it through cleanup.
set -m
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 TERM="${TERM:-dumb}" CI=true \
  /bin/bash -c 'cd /root/roruvir && exec "$@"' fresh-root "$@" </dev/null &
wait $!
status=$?
exit "$status"
