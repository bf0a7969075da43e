#!/usr/bin/env bash
# Builds the Debian source and binary packages of the committed tree the way
# Debian's build machines do, and checks them the way Debian does, all in a
# brand-new minimal root of one Debian release (mmdebstrap), so the machine
# it runs on is left as it was:
#   - dpkg-buildpackage as a plain user, with only Build-Depends installed;
#     no compiler warning in its log;
#   - lintian on the .changes (source and binary), no tag at any level, the
#     informational and pedantic ones included;
#   - hardening-check on both programs;
#   - desktop-file-validate and appstreamcli on the menu entry and metainfo;
#   - a second build in another folder, under another umask, a moment later,
#     gives byte-identical .debs;
#   - autopkgtest (debian/tests) against the .deb built first, with a /tmp
#     of the root's own, so that the play test's X server is in namespaces
#     of its own, where no program outside sees it.
# Usage: scripts/check-package.sh [RELEASE]; RELEASE (or RORUVIR_RELEASE) is
# a Debian code name, by default this machine's own. Needs root or sudo.
# One line per check; the logs are in build-package/RELEASE/logs, and the
# failing one's tail is shown.
set -euo pipefail
self=$(realpath "$0")

# inside ROOT: the checks, run by mmdebstrap once the fresh root is made,
# with /proc, /sys and /dev mounted there (and unmounted after).
inside() {
  local r=$1 out=$RORUVIR_PACKAGE_OUT
  local logs=$out/logs summary=$out/summary
  ok() { echo "    ok: $*" >>"$summary"; }
  fail() { echo "FAIL: package ($RORUVIR_PACKAGE_RELEASE): $*" >>"$summary"; exit 1; }
  # in_root [--user] LOG COMMAND: a shell command in the root, as root or as
  # the builder, with a clean environment; its output goes to LOG, whose
  # last $shown (60) lines are shown on a failure.
  in_root() {
    local as_builder=() home=/root
    if [[ $1 == --user ]]; then as_builder=(--userspec=builder:builder); home=/home/builder; shift; fi
    local log=$logs/$1
    shift
    chroot "${as_builder[@]}" "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" \
      LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/sh -ec "$1" >>"$log" 2>&1 </dev/null \
      || { tail -n "${shown:-60}" "$log" | sed 's/^/    | /' >>"$summary"; echo "    (whole log: $log)" >>"$summary"; return 1; }
  }

  # Debian's build machines build as a user of their own, not as root.
  echo 'builder:x:1000:1000::/home/builder:/bin/sh' >>"$r/etc/passwd"
  echo 'builder:x:1000:' >>"$r/etc/group"
  mkdir -p "$r/home/builder" "$r/build/first" "$r/build/elsewhere/a/longer/path"
  tar -C "$r/build/first" -xf "$out/source.tar"
  tar -C "$r/build/elsewhere/a/longer/path" -xf "$out/source.tar"
  chroot "$r" chown -R builder:builder /home/builder /build

  in_root build-deps.log 'apt-get build-dep -y -q --no-install-recommends /build/first/roruvir' \
    || fail "installing the Build-Depends failed"
  ok "Build-Depends installed ($(grep -c '^Setting up' "$logs/build-deps.log") packages)"

  # build DIR UMASK LOG: the source and binary packages, unsigned.
  build() {
    in_root --user "$3" "umask $2 && cd $1/roruvir && dpkg-buildpackage -us -uc -J$RORUVIR_PACKAGE_JOBS" \
      || fail "dpkg-buildpackage in $1 failed"
  }
  build /build/first 022 build.log
  local warnings
  warnings=$(grep -E '^[^ ]+:[0-9]+(:[0-9]+)?: warning: ' "$logs/build.log" || true)
  [[ -z "$warnings" ]] || { echo "$warnings" | sed 's/^/    | /' >>"$summary"; fail "the build has compiler warnings"; }
  cp "$r"/build/first/roruvir?* "$out/"
  local debs
  debs=$(cd "$r/build/first" && ls ./*.deb)
  ok "dpkg-buildpackage: $(cd "$r/build/first" && ls -- *.dsc *.tar.* *.deb | tr '\n' ' ')(no warnings)"
  ok "Depends: $(dpkg-deb -f "$r/build/first/roruvir_"*"_amd64.deb" Depends)"

  # The same commit again a moment later, in a folder of another name and
  # depth and under another umask, must give the same bytes.
  sleep 1
  build /build/elsewhere/a/longer/path 002 build-elsewhere.log
  local deb
  for deb in $debs; do
    if ! cmp -s "$r/build/first/$deb" "$r/build/elsewhere/a/longer/path/$deb"; then
      diff <(dpkg-deb -c "$r/build/first/$deb") <(dpkg-deb -c "$r/build/elsewhere/a/longer/path/$deb") \
        | sed 's/^/    | /' >>"$summary" || true
      fail "a second build in another folder gives another $deb"
    fi
  done
  ok "reproducible: a second build in another folder, umask 002, gives the same $(echo $debs | wc -w) .debs"

  # Only now the checkers (hardening-check is devscripts'), so the builds saw
  # the Build-Depends alone.
  in_root checkers.log "apt-get install -y -q --no-install-recommends lintian devscripts desktop-file-utils appstream autopkgtest" \
    || fail "installing lintian, hardening-check, desktop-file-utils, appstream and autopkgtest failed"

  # The package follows the current Policy, whose version Debian 12's lintian
  # (it knows up to 4.6.2) calls too new: it is the one tag let pass, as an
  # override in the package would be an unused one on Debian 13.
  in_root --user lintian.log "lintian --display-info --pedantic --fail-on error,warning,info,pedantic --suppress-tags newer-standards-version /build/first/roruvir_*.changes" \
    && ! grep -E '^[EWIPXO]: ' "$logs/lintian.log" >>"$summary" || fail "lintian reports tags"
  ok "lintian $(chroot "$r" dpkg-query -W -f '${Version}' lintian) --display-info --pedantic: no tag"

  local contents=/build/contents
  in_root unpack.log "dpkg-deb -x /build/first/roruvir_*_amd64.deb $contents" || fail "unpacking the .deb failed"
  # Control-flow protection needs every object of a program marked for it,
  # the C library's start files among them. The compiler marks ours (Debian
  # 13's dpkg-buildflags pass -fcf-protection), but crt1.o carries no such
  # mark on Debian 12 nor on 13 (readelf -n shows only "x86 ISA needed:
  # x86-64-baseline"), so the linker drops it and no program linked there
  # has it: hardening-check leaves it out where the release's crt1.o lacks it.
  local skip=(--nocfprotection)
  grep -q 'IBT' <(chroot "$r" readelf -n /usr/lib/x86_64-linux-gnu/crt1.o) && skip=()
  # Debian 13's hardening-check looks for AArch64 branch protection on every
  # architecture; this package is built for amd64.
  grep -q nobranchprotection "$r/usr/bin/hardening-check" && skip+=(--nobranchprotection)
  in_root hardening.log "hardening-check ${skip[*]} $contents/usr/games/roruvir $contents/usr/games/png2title" \
    || fail "hardening-check finds a program unhardened"
  ok "hardening-check ${skip[*]:-with control-flow protection}, both programs: $(grep ': yes' "$logs/hardening.log" \
    | sed 's/^ *//; s/:.*//' | sort -u | paste -sd, | sed 's/,/, /g')"

  in_root desktop.log "desktop-file-validate $contents/usr/share/applications/roruvir.desktop" \
    && ! grep . "$logs/desktop.log" >>"$summary" || fail "the desktop entry does not validate"
  in_root appstream.log "appstreamcli validate --no-net $contents/usr/share/metainfo/*.metainfo.xml && appstreamcli validate-tree --no-net $contents" \
    || fail "the metainfo does not validate"
  ok "desktop-file-validate and appstreamcli validate: clean"

  # The play test's X server is kept where no other program sees it: the
  # root shares the machine's abstract X sockets, and its test script takes
  # namespaces of its own only where /tmp is a mount point of its own.
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/tmp" || fail "cannot mount a /tmp of the root's own"
  local tested=0
  shown=0 in_root autopkgtest.log "autopkgtest --output-dir /build/autopkgtest /build/first/roruvir_*.changes -- null" || tested=1
  umount "$r/tmp" || umount -l "$r/tmp"
  # On a failure the failed tests' own output is shown, not apt's.
  if (( tested )); then
    cp -r "$r/build/autopkgtest" "$logs/" 2>/dev/null || true
    grep -E '^[a-z0-9]+ +(FAIL|SKIP)' "$logs/autopkgtest.log" | sed 's/^/    | /' >>"$summary"
    local part
    for part in "$logs"/autopkgtest/*-std*; do
      [[ -s "$part" ]] && { echo "    $(basename "$part"):"; tail -n 20 "$part" | sed 's/^/    | /'; } >>"$summary"
    done
    fail "autopkgtest failed"
  fi
  local where="its X server in namespaces of its own"
  grep -q '^note: no namespaces' "$logs/autopkgtest.log" && where="its X server among the machine's (no namespaces here)"
  ok "autopkgtest: $(grep -E '^[a-z0-9]+ +PASS' "$logs/autopkgtest.log" | awk '{ print $1 }' | sort -u | tr '\n' ' ')passed, $where"
}
if [[ ${1:-} == --inside ]]; then
  # The root's /tmp of its own goes even when the checks are cut short.
  trap 'echo "    (the checks in the root ended with status $?)" >>"$RORUVIR_PACKAGE_OUT/logs/inside.log"
    mountpoint -q "$2/tmp" && umount -l "$2/tmp"' EXIT
  inside "$2"
  exit
fi

cd "$(dirname "$self")/.."
release=${1:-${RORUVIR_RELEASE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}}
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || { echo "FAIL: package: making a Debian root needs root or sudo" >&2; exit 1; }
  exec sudo RORUVIR_RELEASE="$release" JOBS="${JOBS:-}" "$self"
fi
command -v mmdebstrap >/dev/null || { echo "FAIL: package: mmdebstrap is not installed (scripts/install-deps.sh test)" >&2; exit 1; }

out=$PWD/build-package/$release
rm -rf "$out" && mkdir -p "$out/logs"
: >"$out/summary"
# What is committed, as a clean clone would have it.
git archive --format=tar --prefix=roruvir/ HEAD >"$out/source.tar"
echo "    source: $(git rev-parse --short HEAD) (committed files only), Debian $release"

export RORUVIR_PACKAGE_OUT=$out RORUVIR_PACKAGE_RELEASE=$release RORUVIR_PACKAGE_JOBS=${JOBS:-$(nproc)}
# The checks' lines as they come.
tail -n +1 -f "$out/summary" &
tail_pid=$!
trap 'kill "$tail_pid" 2>/dev/null' EXIT
status=0
# The root is made in build-package too (and removed by mmdebstrap), not in
# /tmp, which Debian 13 keeps in memory. mmdebstrap mounts /proc, /sys and
# /dev in it: in a mount namespace of its own they go with it however it
# ends, even killed in the middle (test.sh ends this stage when a stage
# beside it fails). In a chroot whose / is no mount point of its own, the
# namespace's mounts cannot be made private (EINVAL): there mmdebstrap
# mounts among the machine's, as it unmounts them itself when it ends in
# order, and the run says so.
namespace=(unshare --mount --propagation private)
if ! why=$("${namespace[@]}" true 2>&1); then
  echo "note: package: no mount namespace of its own here (${why:-unshare failed}): mmdebstrap mounts /proc, /sys and /dev of its root among the machine's mounts, and one ended outright may leave them"
  namespace=()
fi
TMPDIR=$out "${namespace[@]}" mmdebstrap --variant=buildd --format=null --customize-hook="\"$self\" --inside \"\$1\"" \
  "$release" /dev/null >"$out/logs/mmdebstrap.log" 2>&1 </dev/null || status=$?
sleep 0.5
if [[ $status -ne 0 ]]; then
  grep -q '^FAIL' "$out/summary" || { tail -n 30 "$out/logs/mmdebstrap.log" | sed 's/^/    | /'; \
    echo "FAIL: package ($release): mmdebstrap failed with status $status (whole log: $out/logs/mmdebstrap.log)"; }
  exit 1
fi
echo "PASS: package ($release): $(cd "$out" && ls -- *.deb | tr '\n' ' ')in $out"
