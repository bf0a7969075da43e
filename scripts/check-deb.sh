#!/usr/bin/env bash
# Builds the .deb, installs it with dpkg as a player would, and starts the
# installed /usr/bin/roruvir on an Xvfb of its own until its title screen
# shows. Prints PASS or FAIL with the reason; exits non-zero on failure.
# Needs root or sudo. A roruvir package that was not installed before is
# removed again afterwards; one that was stays, upgraded to this build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/xvfb.sh
build=$root/build-deb
cream='EFEBBE'   # the title background as the window shows it

fail() { echo "FAIL: installed game: $*" >&2; exit 1; }

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  fail "installing the .deb needs root or sudo"
fi

# Two runs at once would share build-deb and the one installed package.
exec 9>/tmp/roruvir-check-deb.lock
flock 9

work=$(mktemp -d)
xvfb_pid=
game_pid=
installed_before=
cleanup() {
  [[ -n "$game_pid" ]] && kill "$game_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null || true
  if [[ -z "$installed_before" ]] && dpkg-query -W roruvir >/dev/null 2>&1; then
    "${as_root[@]}" dpkg -r roruvir >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target roruvir >/dev/null
rm -f "$build"/roruvir_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(ls "$build"/roruvir_*.deb 2>/dev/null | head -1)
[[ -n "$deb" ]] || fail "cpack made no .deb"
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *liballegro4.4* ]] || fail "the .deb does not depend on liballegro4.4 (Depends: $depends)"
dpkg-deb -x "$deb" "$work/contents"
for f in usr/bin/roruvir usr/share/applications/roruvir.desktop \
         usr/share/icons/hicolor/scalable/apps/roruvir.svg usr/share/icons/hicolor/48x48/apps/roruvir.png; do
  [[ -f "$work/contents/$f" ]] || fail "the .deb lacks /$f"
done
desktop-file-validate "$work/contents/usr/share/applications/roruvir.desktop" || fail "the desktop entry does not validate"

# Installing it, fetching missing dependencies the way a player would.
status=$(dpkg-query -W -f='${Status}' roruvir 2>/dev/null || true)
[[ "$status" == "install ok installed" ]] && installed_before=yes
if ! "${as_root[@]}" dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -f -y -q >>"$work/dpkg.log" 2>&1 \
    || { cat "$work/dpkg.log" >&2; fail "dpkg -i and apt-get -f install could not install $deb"; }
fi
[[ -x /usr/bin/roruvir ]] || fail "/usr/bin/roruvir is missing after dpkg -i"

# A display of its own, so no other window can be mistaken for the game's.
start_xvfb 150 199 || fail "could not start Xvfb"

# The game, started from an empty folder: no title.raw, so the text title on
# the cream background.
(cd "$work" && exec /usr/bin/roruvir) >"$work/game.log" 2>&1 &
game_pid=$!
seen=
for _ in $(seq 100); do
  kill -0 "$game_pid" 2>/dev/null || { cat "$work/game.log" >&2; fail "the game ended before its title showed"; }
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

echo "PASS: installed game: $(basename "$deb") installed, /usr/bin/roruvir showed its title screen ($creams cream pixels of 256000)"
