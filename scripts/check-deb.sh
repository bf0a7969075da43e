#!/usr/bin/env bash
# Builds the .deb and checks it the way Debian would: its fields and files,
# the programs' hardening (hardening-check), lintian (no tag at any level),
# the menu entry (desktop-file-validate), the software-centre metadata
# (appstreamcli), that a second build of the same sources in another folder
# gives the same bytes, its dependencies (apt), and the packaged game
# started on an Xvfb of its own until its title screen shows. One line per
# check; exits non-zero on the first failure.
#
# Outside CI it leaves the system alone: the package is unpacked into a
# scratch folder and run from there, and apt only simulates installing it.
# With CI=true it is installed for real with apt (as root or with sudo),
# started from /usr/games, and removed again unless it was installed before.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# cpack gives the package's folders and archive members the builder's
# umask: Debian's own is 022.
umask 022
source scripts/xvfb.sh
build=$root/build-deb
cream='EFEBBE'   # the title background as the window shows it
real_install=
[[ "${CI:-}" == true ]] && real_install=yes

fail() { echo "FAIL: package: $*" >&2; exit 1; }
ok() { echo "    ok: $*"; }
# show_log FILE: the log's tail, for a failure's reason.
show_log() { tail -n 40 "$1" | sed 's/^/    | /' >&2; echo "    (whole log: $1)" >&2; }

as_root=()
if [[ -n "$real_install" && $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || fail "installing the .deb (CI=true) needs root or sudo"
  as_root=(sudo)
fi

# Two runs at once would share build-deb (and, in CI, the one installed package).
exec 9>/tmp/roruvir-check-deb-$(id -u).lock
flock 9

work=$(mktemp -d)
logs=$build/logs
xvfb_pid=
game_pid=
installed_before=
installed_here=
cleanup() {
  [[ -n "$game_pid" ]] && kill "$game_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null || true
  if [[ -n "$installed_here" && -z "$installed_before" ]]; then
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get remove -y -q roruvir >>"$logs/apt.log" 2>&1 </dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# build_deb SOURCE BUILD LOG: the package, built as the README says, with
# warnings fatal (the hardening's _FORTIFY_SOURCE adds some of its own).
build_deb() {
  mkdir -p "$2"
  { cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DRORUVIR_WERROR=ON \
      && cmake --build "$2" -j"${JOBS:-$(nproc)}" \
      && rm -f "$2"/roruvir_*.deb && (cd "$2" && cpack -G DEB); } >"$3" 2>&1 \
    || { show_log "$3"; fail "building the .deb in $2 failed"; }
  ls "$2"/roruvir_*.deb 2>/dev/null | head -1
}
rm -rf "$logs" && mkdir -p "$logs"
deb=$(build_deb "$root" "$build" "$logs/build.log") || exit 1
[[ -n "$deb" ]] || fail "cpack made no .deb"
ok "built $(basename "$deb")"

# Its fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == roruvir && "$(field Section)" == games ]] \
  || fail "Package/Section are '$(field Package)'/'$(field Section)', not roruvir/games"
depends=$(field Depends)
for lib in liballegro4.4 libpng16-16; do
  [[ "$depends" == *"$lib"* ]] || fail "the .deb does not depend on $lib (Depends: $depends)"
done
ok "fields (Depends: $depends)"

# Its files.
contents=$work/contents
dpkg-deb -x "$deb" "$contents"
metainfo=$(ls "$contents"/usr/share/metainfo/*.metainfo.xml 2>/dev/null | head -1)
[[ -n "$metainfo" ]] || fail "the .deb has no metainfo file in /usr/share/metainfo"
for f in usr/games/roruvir usr/games/png2title usr/share/applications/roruvir.desktop \
         usr/share/icons/hicolor/scalable/apps/roruvir.svg usr/share/icons/hicolor/48x48/apps/roruvir.png \
         usr/share/man/man6/roruvir.6.gz usr/share/man/man6/png2title.6.gz \
         usr/share/doc/roruvir/copyright usr/share/doc/roruvir/changelog.gz; do
  [[ -f "$contents/$f" ]] || fail "the .deb lacks /$f"
done
ok "files ($(dpkg-deb -c "$deb" | grep -vc '/$') of them)"

# Debian's own checkers. hardening-check leaves out control-flow protection:
# Debian 12's C library start files are not marked for it, so no program
# linked on Debian 12, Debian's own neither, has it.
hardening-check --nocfprotection "$contents/usr/games/roruvir" "$contents/usr/games/png2title" \
  >"$logs/hardening.log" 2>&1 || { show_log "$logs/hardening.log"; fail "hardening-check finds a program unhardened"; }
ok "hardening-check: PIE, stack protector, _FORTIFY_SOURCE, RELRO, immediate binding on both programs"
# Any tag at all fails, the informational and pedantic ones included.
lintian --display-info --pedantic --display-experimental \
  --fail-on error,warning,info,pedantic,experimental "$deb" >"$logs/lintian.log" 2>&1 \
  && ! grep -qE '^[EWIPXO]: ' "$logs/lintian.log" \
  || { show_log "$logs/lintian.log"; fail "lintian reports tags"; }
ok "lintian: no tag at any level, info and pedantic included"
desktop-file-validate "$contents/usr/share/applications/roruvir.desktop" >"$logs/desktop.log" 2>&1 \
  && [[ ! -s "$logs/desktop.log" ]] || { show_log "$logs/desktop.log"; fail "the desktop entry does not validate"; }
ok "desktop-file-validate: clean"
{ appstreamcli validate --no-net "$metainfo" && appstreamcli validate-tree --no-net "$contents"; } \
  >"$logs/appstream.log" 2>&1 || { show_log "$logs/appstream.log"; fail "the metainfo does not validate"; }
ok "appstreamcli validate: $(basename "$metainfo") valid"

# The same sources again, copied to another folder (so other file times too)
# and built there a moment later, must give the same bytes. The copy's
# commit, for the package's file times, is the one checked out here.
elsewhere=$work/elsewhere
mkdir -p "$elsewhere/src"
tar -C "$root" -c --exclude=./.git --exclude='./build*' . | tar -x -C "$elsewhere/src"
git_dir=$(git -C "$root" rev-parse --absolute-git-dir 2>/dev/null || true)
second=$(GIT_DIR=${git_dir:-$elsewhere/no-git} build_deb "$elsewhere/src" "$elsewhere/out" "$logs/build-elsewhere.log") || exit 1
[[ -n "$second" ]] || fail "the second build made no .deb"
# explain_difference A B: where two .debs differ, for a failure's reason:
# the archive's members, the file list (names, modes, times), and which
# unpacked files differ.
explain_difference() {
  local a=$work/first b=$work/second
  diff <(ar tv "$1") <(ar tv "$2") | sed 's/^/    ar: /' || true
  diff <(dpkg-deb -c "$1") <(dpkg-deb -c "$2") | sed 's/^/    files: /' || true
  dpkg-deb -R "$1" "$a" && dpkg-deb -R "$2" "$b" \
    && { diff -rq "$a" "$b" | sed "s|$work/||g; s/^/    contents: /" || true; }
}
cmp -s "$deb" "$second" || { explain_difference "$deb" "$second" >&2; \
  fail "a second build in $elsewhere/out gives another .deb (differences above)"; }
ok "reproducible: a second build in another folder gives the same $(stat -c %s "$deb") bytes"
rm -rf "$elsewhere"

# Its dependencies: apt must be able to install it in one step. Outside CI
# only simulated, so nothing on this system changes.
status=$(dpkg-query -W -f='${Status}' roruvir 2>/dev/null || true)
[[ "$status" == "install ok installed" ]] && installed_before=yes
if [[ -n "$real_install" ]]; then
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q "$deb" >"$logs/apt.log" 2>&1 </dev/null \
    || { show_log "$logs/apt.log"; fail "apt-get install $deb failed"; }
  installed_here=yes
  game=/usr/games/roruvir
  tool=/usr/games/png2title
  [[ -x "$game" && -x "$tool" ]] || fail "$game or $tool is missing after installing"
  ok "installed with apt-get install $(basename "$deb")"
else
  apt-get install --simulate -q "$deb" >"$logs/apt.log" 2>&1 </dev/null \
    || { show_log "$logs/apt.log"; fail "apt-get install --simulate $deb failed: its dependencies cannot be met"; }
  game=$contents/usr/games/roruvir
  tool=$contents/usr/games/png2title
  # The package brings no libraries of its own today; should it, they are
  # found beside the unpacked programs.
  export LD_LIBRARY_PATH=$contents/usr/lib/x86_64-linux-gnu:$contents/usr/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  ok "apt-get install --simulate: its dependencies can be met (nothing installed)"
fi
missing=$(ldd "$game" "$tool" | grep 'not found' || true)
[[ -z "$missing" ]] || fail "libraries not found: $missing"

# The packaged tool makes the repository's own title picture from its source.
(cd "$work" && "$tool" "$root/docs/title-source.png" title.raw) >"$logs/png2title.log" 2>&1 \
  || { show_log "$logs/png2title.log"; fail "the packaged png2title failed"; }
cmp -s "$work/title.raw" "$root/docs/title.raw" || fail "the packaged png2title made a title.raw unlike docs/title.raw"
rm "$work/title.raw"
ok "png2title: docs/title-source.png gives docs/title.raw"

# A display of its own, so no other window can be mistaken for the game's.
use_own_display 150 199 >/dev/null || fail "no display to start the game on"

# The game, started from an empty folder: no title.raw, so the text title on
# the cream background.
(cd "$work" && exec "$game") >"$logs/game.log" 2>&1 &
game_pid=$!
seen=
for _ in $(seq 100); do
  kill -0 "$game_pid" 2>/dev/null || { show_log "$logs/game.log"; fail "the game ended before its title showed"; }
  wid=$(xdotool search --name '^roruvir$' 2>/dev/null | head -1 || true)
  if [[ -n "$wid" ]] && import -window "$wid" "$work/shot.png" 2>/dev/null; then
    size=$(identify -format '%wx%h' "$work/shot.png")
    creams=$(convert "$work/shot.png" -format %c histogram:info:- | awk -v c="#$cream" '$3 == c { sub(":", "", $1); print $1 }')
    # Most of the 640 x 400 window is the background, the rest the text.
    if [[ "$size" == 640x400 && "${creams:-0}" -gt 200000 ]]; then seen=yes; break; fi
  fi
  sleep 0.1
done
[[ -n "$seen" ]] || fail "no title screen in the window (size ${size:-none}, cream pixels ${creams:-0})"
kill -0 "$game_pid" 2>/dev/null || fail "the game ended on its title screen"
kill "$game_pid"
wait "$game_pid" 2>/dev/null || true
game_pid=
ok "$game showed its title screen ($creams cream pixels of 256000)"

echo "PASS: package: $(basename "$deb") $([[ -n "$real_install" ]] && echo "installed and started" || echo "unpacked and started, the system untouched")"
